// kaldtl: the KalDtl pipe by hand and from scripts, as socat is for sockets.
// A host like any other: it uses only the public header and the library.
#include "KalDtlPipe.h"
#include "KaldtlCommands.h"
#include "KaldtlPlatform.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum KaldtlExit {
    KALDTL_EXIT_OK = 0,
    KALDTL_EXIT_USAGE = 2,
    KALDTL_EXIT_NO_SERVER = 3,    // connecting failed
    KALDTL_EXIT_NO_CLIENT = 4,    // creating an instance or waiting for a client failed
    KALDTL_EXIT_TRANSFER = 5,     // a send or receive failed, or an echo differed
    KALDTL_EXIT_INPUT_OUTPUT = 6, // standard input or output
    KALDTL_EXIT_TIMED_OUT = 7,    // --timeout passed while waiting on the pipe
};

using Clock = std::chrono::steady_clock;

std::string Plural(uint64_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// ---- messages ----------------------------------------------------------------

// Set while ping's progress line is on the terminal, so whatever else is
// printed (a notice, ^C) ends it first.
std::atomic<bool> progressLineOpen{false};

void EndProgressLine() {
    if (progressLineOpen.exchange(false))
        std::fputc('\n', stderr);
}

void Say(const Options &options, const std::string &text) {
    EndProgressLine();
    std::fprintf(stderr, "kaldtl %s: %s\n", options.command, text.c_str());
}

// The OS's word on the failure, when the failing call left one.
std::string OsErrorText(unsigned long error) {
    std::string text = KaldtlErrorText(error) + " (" + std::to_string(error) + ")";
    const std::string reason = KaldtlRefusalReason(error);
    return reason.empty() ? text : text + ": " + reason;
}

int Failed(const Options &options, const std::string &step, int exitCode,
           const std::string &hint = "") {
    const unsigned long error = KaldtlLastError();
    std::string text = step + " failed";
    if (error != 0)
        text += ": " + OsErrorText(error);
    if (!hint.empty())
        text += "; " + hint;
    Say(options, text);
    return exitCode;
}

// Waits for a client on instance. A client that came and closed before the
// wait fails it with the OS's "peer closed" error; it is a client all the
// same, and what it wrote is still there to read.
bool AwaitClient(DtlHandle instance) {
    KaldtlClearLastError();
    return KalDtlWaitForConnect(instance) != nullptr || KaldtlIsPeerClosed(KaldtlLastError());
}

// Why a transfer failed, from the OS error it left: none at all means a
// short read (fewer bytes came than were asked for), which is no OS error.
enum class TransferEnd { PeerClosed, ShortRead, OsError };

TransferEnd HowTransferFailed() {
    const unsigned long error = KaldtlLastError();
    if (error == 0)
        return TransferEnd::ShortRead;
    return KaldtlIsPeerClosed(error) ? TransferEnd::PeerClosed : TransferEnd::OsError;
}

// Says why a transfer failed; question names the likely cause of a short
// read, progress how far the command had come, closedQuestion the likely
// cause of the peer closing its end.
int TransferFailed(const Options &options, const std::string &step, uint32_t expected,
                   const char *question, const std::string &progress = "",
                   const char *closedQuestion = nullptr) {
    const std::string after = progress.empty() ? "" : " after " + progress;
    switch (HowTransferFailed()) {
    case TransferEnd::PeerClosed:
        Say(options, step + ": the peer closed its end" + after +
                         (closedQuestion ? std::string(": ") + closedQuestion : ""));
        break;
    case TransferEnd::ShortRead:
        Say(options, step + ": short read" + after +
                         ": the peer's block was shorter than the " +
                         Plural(expected, "byte", "bytes") + " expected: " + question);
        break;
    case TransferEnd::OsError:
        Failed(options, step, KALDTL_EXIT_TRANSFER);
        break;
    }
    return KALDTL_EXIT_TRANSFER;
}

int InputOutputFailed(const Options &options, const std::string &what) {
    Say(options, what);
    return KALDTL_EXIT_INPUT_OUTPUT;
}

// ---- waiting on the pipe -------------------------------------------------------

// How long one wait on the pipe may last, and the exit code once it has.
struct WaitLimit {
    bool limited;
    uint32_t seconds;
    int exitCode;
};

constexpr WaitLimit NoLimit = {false, 0, 0};

WaitLimit TimeoutLimit(const Options &options) {
    return {options.timeoutSeconds != 0, options.timeoutSeconds, KALDTL_EXIT_TIMED_OUT};
}

// The library's calls block with no time limit, so the tool keeps the time:
// a blocking call is bracketed by Begin and End, and a thread of its own says
// on a terminal what is awaited once it takes long, and ends the command
// when the wait's limit passes.
class Watchdog {
public:
    explicit Watchdog(const Options &options)
        : options_(options), terminal_(KaldtlStderrIsTerminal()),
          thread_(&Watchdog::Watch, this) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // what is awaited ("a reply"), hint its likely cause.
    void Begin(const char *what, const char *hint, WaitLimit limit) {
        what_.store(what);
        hint_.store(hint);
        limitSeconds_.store(limit.limited ? int64_t(limit.seconds) : -1);
        limitExitCode_.store(limit.exitCode);
        serial_.fetch_add(1);
        since_.store(Clock::now().time_since_epoch().count());
    }
    void End() { since_.store(0); }

private:
    void Watch() {
        uint64_t noticed = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) {
            const Clock::rep since = since_.load();
            if (since == 0)
                continue;
            const uint64_t serial = serial_.load();
            const auto waited = Clock::now() - Clock::time_point(Clock::duration(since));
            const int64_t limit = limitSeconds_.load();
            if (limit >= 0 && waited >= std::chrono::seconds(limit))
                TimedOut(uint32_t(limit));
            if (terminal_ && serial != noticed && waited >= NoticeAfter) {
                noticed = serial;
                Say(options_, std::string("still waiting for ") + what_.load() + " after " +
                                  Plural(std::chrono::duration_cast<std::chrono::seconds>(waited).count(),
                                         "second", "seconds") +
                                  ": " + hint_.load());
            }
        }
    }
    [[noreturn]] void TimedOut(uint32_t seconds) {
        Say(options_, "timed out after " + Plural(seconds, "second", "seconds") +
                          " waiting for " + what_.load() + ": " + hint_.load());
        std::fflush(stdout);
        std::fflush(stderr);
        // The blocked call cannot be called off; ending the process ends it.
        std::_Exit(limitExitCode_.load());
    }

    static constexpr std::chrono::seconds NoticeAfter{2};
    const Options &options_;
    const bool terminal_;
    std::atomic<Clock::rep> since_{0}; // when the wait began; 0 when none
    std::atomic<uint64_t> serial_{0};  // one notice per wait
    std::atomic<const char *> what_{""}, hint_{""};
    std::atomic<int64_t> limitSeconds_{-1}; // -1: no limit
    std::atomic<int> limitExitCode_{0};
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

// Reads up to count bytes of standard input; fewer only at its end.
size_t ReadInput(std::vector<char> &block) {
    size_t got = 0;
    while (got < block.size()) {
        const size_t n = std::fread(block.data() + got, 1, block.size() - got, stdin);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

bool WriteOutput(const std::vector<char> &block) {
    return std::fwrite(block.data(), 1, block.size(), stdout) == block.size() &&
           std::fflush(stdout) == 0;
}

// The question a wait for a server, or a connect that failed for no known
// reason, asks; server is the command that serves this one.
std::string ServerQuestion(const std::string &server) { return "is '" + server + "' running?"; }

// What to do about a failed connect, by what the OS said.
std::string ConnectAdvice(unsigned long error, const std::string &server) {
    switch (KaldtlConnectFailureOf(error)) {
    case KaldtlConnectFailure::NoServer:
        return "no server is running: start '" + server + "', or wait for one with --wait S";
    case KaldtlConnectFailure::Busy:
        return "the server is busy: other clients hold all its instances; --wait S keeps "
               "trying for S seconds";
    case KaldtlConnectFailure::Refused:
        return ""; // the OS text says why, with its reason
    case KaldtlConnectFailure::Other:
        break;
    }
    return ServerQuestion(server);
}

// One end of a connection: a client end, or with --listen a server instance.
class Endpoint {
public:
    // awaitedClient: what brings a client (with --listen); server: the
    // command a client of this command connects to.
    Endpoint(const Options &options, Watchdog &watchdog, const char *awaitedClient,
             const char *server)
        : options_(options), watchdog_(watchdog), awaitedClient_(awaitedClient),
          server_(server), serverQuestion_(ServerQuestion(server_)) {}
    ~Endpoint() {
        if (handle_ != nullptr && options_.listen)
            KalDtlClose(handle_);
        else if (handle_ != nullptr)
            KalDtlDisconnect(handle_);
    }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // Returns 0, or the exit code after saying what failed.
    int Open() { return options_.listen ? Accept() : Connect(); }
    DtlHandle Handle() const { return handle_; }

private:
    int Connect() {
        // With --wait, a server that is still starting, or busy, is waited
        // for; the library's own wait for a busy server has its limit.
        const auto deadline = Clock::now() + std::chrono::seconds(options_.waitSeconds);
        watchdog_.Begin("a server", serverQuestion_.c_str(), NoLimit);
        for (;;) {
            KaldtlClearLastError();
            if ((handle_ = KalDtlConnect(nullptr)) != nullptr || Clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        watchdog_.End();
        if (handle_ != nullptr)
            return 0;
        return Failed(options_, "KalDtlConnect", KALDTL_EXIT_NO_SERVER,
                      ConnectAdvice(KaldtlLastError(), server_));
    }
    int Accept() {
        KaldtlClearLastError();
        if ((handle_ = KalDtlCreate()) == nullptr)
            return Failed(options_, "KalDtlCreate", KALDTL_EXIT_NO_CLIENT);
        // --wait bounds the wait for a client as it bounds the wait for a server.
        const WaitLimit limit = options_.Given("--wait")
                                    ? WaitLimit{true, options_.waitSeconds, KALDTL_EXIT_NO_CLIENT}
                                    : TimeoutLimit(options_);
        watchdog_.Begin("a client", awaitedClient_, limit);
        const bool connected = AwaitClient(handle_);
        watchdog_.End();
        return connected ? 0 : Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT);
    }
    const Options &options_;
    Watchdog &watchdog_;
    const char *awaitedClient_;
    const std::string server_, serverQuestion_;
    DtlHandle handle_ = nullptr;
};

constexpr const char *SameSize = "do both sides use the same --size?";
// A client's first block that is shorter than the server's --size makes
// serve close that client.
constexpr const char *ClosedOnASize =
    "serve closes a client whose block is shorter than its --size: do both sides use the "
    "same --size?";

// ---- serve ------------------------------------------------------------------------

// Serves every client on a thread of its own, with an instance free for the
// next client at all times; output blocks are written whole, one at a time.
class Server {
public:
    explicit Server(const Options &options) : options_(options) {}

    int ServeOneClient() {
        KaldtlClearLastError();
        const DtlHandle instance = KalDtlCreate();
        if (instance == nullptr)
            return Failed(options_, "KalDtlCreate", KALDTL_EXIT_NO_CLIENT);
        const int result = !AwaitClient(instance)
                               ? Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT)
                               : ServeClient(instance, "");
        KalDtlClose(instance);
        return result;
    }

    // Ends only when the pipe or standard output fails; returns that exit code.
    int ServeEveryClient() {
        // Two listeners: while one takes a client, the other is still free.
        for (int listener = 0; listener < 2; ++listener)
            std::thread(&Server::Listen, this).detach();
        std::unique_lock<std::mutex> lock(mutex_);
        failed_.wait(lock, [this] { return exitCode_ != KALDTL_EXIT_OK; });
        // The other clients' threads may be blocked in the library; ending
        // the process ends them, and the lock held keeps any block whole.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exitCode_);
    }

private:
    void Listen() {
        KaldtlClearLastError();
        const DtlHandle instance = KalDtlCreate();
        if (instance == nullptr)
            return Stop(Failed(options_, "KalDtlCreate", KALDTL_EXIT_NO_CLIENT));
        if (!AwaitClient(instance))
            return Stop(Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT));
        const uint64_t client = ++clients_;
        std::thread(&Server::Listen, this).detach(); // the next client's instance
        // A failed transfer is that client's alone: its connection is closed
        // and the others are served on.
        const int result = ServeClient(instance, "closing client " + std::to_string(client) + ": ");
        KalDtlClose(instance);
        if (result != KALDTL_EXIT_OK && result != KALDTL_EXIT_TRANSFER)
            Stop(result);
    }

    void Stop(int exitCode) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exitCode_ == KALDTL_EXIT_OK)
            exitCode_ = exitCode;
        failed_.notify_one();
    }

    // Serves one client until it leaves or --count blocks have passed;
    // client names it in messages.
    int ServeClient(DtlHandle instance, const std::string &client) {
        std::vector<char> block(options_.size);
        for (uint32_t served = 0; !options_.Given("--count") || served < options_.count;
             ++served) {
            KaldtlClearLastError();
            if (KalDtlWaitForData(instance, block.data(), options_.size) != 1)
                return HowTransferFailed() == TransferEnd::PeerClosed
                           ? KALDTL_EXIT_OK // the client left
                           : TransferFailed(options_, client + "KalDtlWaitForData", options_.size,
                                            SameSize);
            if (options_.echo) {
                KaldtlClearLastError();
                if (KalDtlSendData(instance, block.data(), options_.size) != 1)
                    return HowTransferFailed() == TransferEnd::PeerClosed
                               ? KALDTL_EXIT_OK
                               : Failed(options_, client + "KalDtlSendData", KALDTL_EXIT_TRANSFER);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (!WriteOutput(block))
                return InputOutputFailed(options_, "cannot write standard output");
        }
        return KALDTL_EXIT_OK;
    }

    const Options &options_;
    std::atomic<uint64_t> clients_{0};
    std::mutex mutex_; // standard output, and the exit code
    std::condition_variable failed_;
    int exitCode_ = KALDTL_EXIT_OK;
};

int Serve(const Options &options) {
    Server server(options);
    return options.once ? server.ServeOneClient() : server.ServeEveryClient();
}

// ---- the client-side commands ---------------------------------------------------

int Request(const Options &options) {
    std::vector<char> request(options.size), reply(options.replySize);
    const size_t got = ReadInput(request);
    if (got < request.size())
        return InputOutputFailed(options, "standard input has " + std::to_string(got) +
                                              " of the " + std::to_string(options.size) +
                                              " bytes --size asks for");
    Watchdog watchdog(options);
    Endpoint client(options, watchdog, "", "kaldtl serve --echo");
    if (const int failed = client.Open())
        return failed;
    watchdog.Begin("the reply",
                   "does the server answer each --size block with --reply-size bytes?",
                   TimeoutLimit(options));
    KaldtlClearLastError();
    const bool answered = KalDtlSendAndWait(client.Handle(), request.data(), options.size,
                                            reply.data(), options.replySize) == 1;
    watchdog.End();
    if (!answered)
        return TransferFailed(options, "KalDtlSendAndWait", options.replySize,
                              "does the server reply with --reply-size bytes?", "",
                              ClosedOnASize);
    return WriteOutput(reply) ? KALDTL_EXIT_OK
                              : InputOutputFailed(options, "cannot write standard output");
}

int Send(const Options &options) {
    Watchdog watchdog(options);
    Endpoint end(options, watchdog, "start 'kaldtl recv' in another terminal",
                 "kaldtl serve' or 'kaldtl recv --listen");
    if (const int failed = end.Open())
        return failed;
    std::vector<char> block(options.size);
    for (uint64_t sent = 0;; ++sent) {
        const size_t got = ReadInput(block);
        if (got == 0)
            return KALDTL_EXIT_OK;
        if (got < block.size())
            return InputOutputFailed(options, "standard input ended " + std::to_string(got) +
                                                  " bytes into a block of --size " +
                                                  std::to_string(options.size));
        watchdog.Begin("the peer to read", "the pipe is full until the peer reads", NoLimit);
        KaldtlClearLastError();
        const bool written = KalDtlSendData(end.Handle(), block.data(), options.size) == 1;
        watchdog.End();
        if (!written)
            return HowTransferFailed() == TransferEnd::PeerClosed
                       ? TransferFailed(options, "KalDtlSendData", options.size, SameSize,
                                        Plural(sent, "block", "blocks"))
                       : Failed(options, "KalDtlSendData", KALDTL_EXIT_TRANSFER);
    }
}

int Receive(const Options &options) {
    Watchdog watchdog(options);
    Endpoint end(options, watchdog, "start 'kaldtl send' in another terminal",
                 "kaldtl send --listen");
    if (const int failed = end.Open())
        return failed;
    const uint32_t count = options.Given("--count") ? options.count : 1;
    std::vector<char> block(options.size);
    for (uint32_t received = 0; received < count; ++received) {
        watchdog.Begin("a block", "has the peer sent anything?", TimeoutLimit(options));
        KaldtlClearLastError();
        const bool delivered = KalDtlWaitForData(end.Handle(), block.data(), options.size) == 1;
        watchdog.End();
        if (!delivered)
            return TransferFailed(options, "KalDtlWaitForData", options.size, SameSize,
                                  received == 0 ? ""
                                                : std::to_string(received) + " of " +
                                                      Plural(count, "block", "blocks"));
        if (!WriteOutput(block))
            return InputOutputFailed(options, "cannot write standard output");
    }
    return KALDTL_EXIT_OK;
}

// Round-trip times in buckets 1% wide, so that memory stays the same for any
// --count; a percentile read from them is within 1% of the exact one.
class Latencies {
public:
    void Add(double microseconds) {
        min_ = count_ == 0 ? microseconds : std::min(min_, microseconds);
        max_ = count_ == 0 ? microseconds : std::max(max_, microseconds);
        ++buckets_[BucketOf(microseconds)];
        ++count_;
    }
    double Min() const { return min_; }
    double Max() const { return max_; }
    // The value at rank fraction * count in sorted order.
    double Percentile(double fraction) const {
        const uint64_t rank = std::min(count_ - 1, uint64_t(fraction * double(count_)));
        uint64_t seen = 0;
        for (size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
            seen += buckets_[bucket];
            if (seen > rank)
                return std::min(max_, std::max(min_, Lowest * std::pow(Growth, bucket + 0.5)));
        }
        return max_;
    }

private:
    static constexpr double Lowest = 0.01, Growth = 1.01; // 0.01 us up to about a day
    static size_t BucketOf(double microseconds) {
        if (microseconds <= Lowest)
            return 0;
        return std::min(BucketCount - 1,
                        size_t(std::log(microseconds / Lowest) / std::log(Growth)));
    }
    static constexpr size_t BucketCount = 3000;
    std::array<uint64_t, BucketCount> buckets_{};
    uint64_t count_ = 0;
    double min_ = 0, max_ = 0;
};

// Three significant figures, so that a slow rate does not show as 0.
std::string Figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.3g", value);
    return text;
}

int Ping(const Options &options) {
    Watchdog watchdog(options);
    Endpoint client(options, watchdog, "", "kaldtl serve --echo");
    if (const int failed = client.Open())
        return failed;
    const uint32_t count = options.Given("--count") ? options.count : 1000;
    std::vector<char> request(options.size), reply(options.size);
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = char(i * 131 + 7);
    Latencies latencies;
    const bool progress = KaldtlStderrIsTerminal();
    if (progress)
        KaldtlEndLineOnInterrupt(&progressLineOpen);
    const WaitLimit timeout = TimeoutLimit(options);
    const auto start = Clock::now();
    auto shown = start;
    for (uint32_t trip = 0; trip < count; ++trip) {
        const auto sent = Clock::now();
        watchdog.Begin("a reply",
                       "is the server running 'kaldtl serve --echo' with the same --size?",
                       timeout);
        KaldtlClearLastError();
        const bool answered = KalDtlSendAndWait(client.Handle(), request.data(), options.size,
                                                reply.data(), options.size) == 1;
        watchdog.End();
        const auto back = Clock::now();
        if (!answered)
            return TransferFailed(options, "KalDtlSendAndWait", options.size, SameSize,
                                  trip == 0 ? "" : Plural(trip, "round trip", "round trips"),
                                  trip == 0 ? ClosedOnASize : nullptr);
        if (reply != request) {
            Say(options, "the echo differs from the request");
            return KALDTL_EXIT_TRANSFER;
        }
        latencies.Add(std::chrono::duration<double, std::micro>(back - sent).count());
        if (progress && back - shown > std::chrono::milliseconds(100)) {
            std::fprintf(stderr, "\r%u/%s", trip + 1,
                         Plural(count, "round trip", "round trips").c_str());
            progressLineOpen.store(true);
            shown = back;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (progressLineOpen.exchange(false))
        std::fprintf(stderr, "\r%60s\r", "");
    std::printf("kaldtl ping: %s of %s\n", Plural(count, "round trip", "round trips").c_str(),
                Plural(options.size, "byte", "bytes").c_str());
    std::printf("latency (us): min %.1f  median %.1f  p99 %.1f  max %.1f\n", latencies.Min(),
                latencies.Percentile(0.5), latencies.Percentile(0.99), latencies.Max());
    std::printf("throughput: %s round trips/s, %s MB/s each way\n", Figure(count / seconds).c_str(),
                Figure(double(count) * options.size / seconds / 1e6).c_str());
    return KALDTL_EXIT_OK;
}

// ---- options ---------------------------------------------------------------------

struct Runner {
    const char *command;
    int (*run)(const Options &);
};

const Runner Runners[] = {
    {"serve", Serve}, {"request", Request}, {"send", Send}, {"recv", Receive}, {"ping", Ping},
};

int RunCommand(const Options &options) {
    for (const Runner &runner : Runners)
        if (std::strcmp(runner.command, options.command) == 0)
            return runner.run(options);
    std::abort(); // the table lists a command that nothing runs
}

void PrintHelp(const Command &command) {
    std::printf("usage: %s\n\n%s\n\noptions:\n", Synopsis(command).c_str(), command.description);
    for (const CommandOption &option : command.options)
        std::printf("  %-16s %s\n", Written(option).c_str(), option.help);
    std::printf("  %-16s %s\n", "--help", "show this help");
}

void PrintOverview(FILE *to) {
    std::fprintf(to, "usage: kaldtl <command> [options]\n\ncommands:\n");
    for (const Command &command : Commands)
        std::fprintf(to, "  %s\n", Synopsis(command).c_str());
    std::fprintf(to,
                 "  %s\n  kaldtl --version\n\n"
                 "Options take their value as '--size 64' or '--size=64'.\n"
                 "'kaldtl help <command>' tells more.\nexit codes: %s\n",
                 HelpSynopsis, ExitCodes);
}

int UsageError(const Command &command, const std::string &problem) {
    std::fprintf(stderr, "kaldtl %s: %s\nusage: %s\nTry 'kaldtl help %s'.\n", command.name,
                 problem.c_str(), Synopsis(command).c_str(), command.name);
    return KALDTL_EXIT_USAGE;
}

// A whole decimal number within [minimum, maximum], nothing else.
bool ParseNumber(const char *text, uint32_t minimum, uint32_t maximum, uint32_t &value) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > 10)
        return false;
    uint64_t number = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        number = number * 10 + uint64_t(*c - '0');
    }
    if (number < minimum || number > maximum)
        return false;
    value = uint32_t(number);
    return true;
}

const CommandOption *Accepted(const Command &command, const std::string &name) {
    for (const CommandOption &option : command.options)
        if (name == option.name)
            return &option;
    return nullptr;
}

int Run(const Command &command, int argc, char **argv) {
    Options options;
    options.command = command.name;
    for (int i = 0; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            PrintHelp(command);
            return KALDTL_EXIT_OK;
        }
        // "--size=64", as GNU tools take it, is "--size 64".
        const size_t equals = name.rfind("--", 0) == 0 ? name.find('=') : std::string::npos;
        const bool inlineValue = equals != std::string::npos;
        std::string value = inlineValue ? name.substr(equals + 1) : "";
        name = name.substr(0, equals);
        const CommandOption *accepted = Accepted(command, name);
        if (accepted == nullptr)
            return UsageError(command, "unknown option '" + name + "'");
        const OptionKind &kind = KindOf(accepted->name);
        if (kind.flag != nullptr && inlineValue)
            return UsageError(command, name + " takes no value, not '" + value + "'");
        if (kind.flag != nullptr) {
            options.*kind.flag = true;
        } else {
            const bool hasValue = inlineValue || i + 1 < argc;
            if (!inlineValue && hasValue)
                value = argv[++i];
            if (!ParseNumber(hasValue ? value.c_str() : nullptr, kind.minimum, kind.maximum,
                             options.*kind.number))
                return UsageError(command, name + " needs a whole number from " +
                                               std::to_string(kind.minimum) + " to " +
                                               std::to_string(kind.maximum) +
                                               (hasValue ? ", not '" + value + "'" : ""));
        }
        options.given.push_back(name);
    }
    for (const CommandOption &option : command.options)
        if (option.required && !options.Given(option.name))
            return UsageError(command, Written(option) + " is required");
    KalDtlInit();
    const int result = RunCommand(options);
    KalDtlCleanup();
    return result;
}

const Command *Find(const std::string &name) {
    for (const Command &command : Commands)
        if (name == command.name)
            return &command;
    return nullptr;
}

int UnknownCommand(const std::string &name) {
    std::fprintf(stderr, "kaldtl: unknown command '%s'\n", name.c_str());
    PrintOverview(stderr);
    return KALDTL_EXIT_USAGE;
}

// "kaldtl help [command]": the overview, one command's help, or its own.
int Help(int argc, char **argv) {
    if (argc == 0) {
        PrintOverview(stdout);
        return KALDTL_EXIT_OK;
    }
    const std::string name = argv[0];
    if (argc > 1) {
        std::fprintf(stderr, "kaldtl help: one command at a time, not '%s %s'\nusage: %s\n",
                     argv[0], argv[1], HelpSynopsis);
        return KALDTL_EXIT_USAGE;
    }
    if (name == "help" || name == "--help" || name == "-h") {
        std::printf("usage: %s\n\n%s\n", HelpSynopsis, HelpDescription);
        return KALDTL_EXIT_OK;
    }
    const Command *command = Find(name);
    if (command == nullptr)
        return UnknownCommand(name);
    PrintHelp(*command);
    return KALDTL_EXIT_OK;
}

} // namespace

int main(int argc, char **argv) {
    KaldtlPrepareStdio();
    if (argc < 2) {
        PrintOverview(stderr);
        return KALDTL_EXIT_USAGE;
    }
    const std::string name = argv[1];
    if (name == "--version") {
        std::printf("kaldtl %s\n", KALDTL_VERSION);
        return KALDTL_EXIT_OK;
    }
    if (name == "--help" || name == "-h")
        return Help(0, nullptr);
    if (name == "help")
        return Help(argc - 2, argv + 2);
    const Command *command = Find(name);
    return command != nullptr ? Run(*command, argc - 2, argv + 2) : UnknownCommand(name);
}
