// kaldtl: the KalDtl pipe by hand and from scripts, as socat is for sockets.
// A host like any other: it uses only the public header and the library.
#include "KalDtlPipe.h"
#include "KaldtlPlatform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

struct Options {
    const char *command = "";
    bool echo = false, once = false, listen = false;
    uint32_t size = 64, replySize = 0, count = 0, waitSeconds = 0, timeoutSeconds = 0;
    std::vector<std::string> given;

    bool Given(const char *name) const {
        return std::find(given.begin(), given.end(), name) != given.end();
    }
};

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

int Failed(const Options &options, const char *step, int exitCode,
           const char *hint = nullptr) {
    const unsigned long error = KaldtlLastError();
    std::string text = std::string(step) + " failed";
    if (error != 0)
        text += ": " + OsErrorText(error);
    if (hint != nullptr)
        text += "; " + std::string(hint);
    Say(options, text);
    return exitCode;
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
// read, progress how far the command had come.
int TransferFailed(const Options &options, const char *step, uint32_t expected,
                   const char *question, const std::string &progress = "") {
    const std::string after = progress.empty() ? "" : " after " + progress;
    switch (HowTransferFailed()) {
    case TransferEnd::PeerClosed:
        Say(options, std::string(step) + ": the peer closed its end" + after);
        break;
    case TransferEnd::ShortRead:
        Say(options, std::string(step) + ": short read" + after +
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

// The library's calls block with no time limit, so the tool keeps the time:
// a blocking call is bracketed by Begin and End, and a thread of its own says
// on a terminal what is awaited once it takes long, and ends the command
// when --timeout passes.
class Watchdog {
public:
    explicit Watchdog(const Options &options)
        : options_(options), terminal_(KaldtlStderrIsTerminal()) {
        if (terminal_ || options_.timeoutSeconds != 0)
            thread_ = std::thread(&Watchdog::Watch, this);
    }
    ~Watchdog() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // what is awaited ("a reply"), hint its likely cause; timed: whether
    // --timeout ends this wait.
    void Begin(const char *what, const char *hint, bool timed = true) {
        what_.store(what);
        hint_.store(hint);
        timed_.store(timed);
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
            if (timed_.load() && options_.timeoutSeconds != 0 &&
                waited >= std::chrono::seconds(options_.timeoutSeconds))
                TimedOut();
            if (terminal_ && serial != noticed && waited >= NoticeAfter) {
                noticed = serial;
                Say(options_, std::string("still waiting for ") + what_.load() + " after " +
                                  Plural(std::chrono::duration_cast<std::chrono::seconds>(waited).count(),
                                         "second", "seconds") +
                                  ": " + hint_.load());
            }
        }
    }
    [[noreturn]] void TimedOut() {
        Say(options_, "timed out after " + Plural(options_.timeoutSeconds, "second", "seconds") +
                          " waiting for " + what_.load() + ": " + hint_.load());
        std::fflush(stdout);
        std::fflush(stderr);
        // The blocked call cannot be called off; ending the process ends it.
        std::_Exit(KALDTL_EXIT_TIMED_OUT);
    }

    static constexpr std::chrono::seconds NoticeAfter{2};
    const Options &options_;
    const bool terminal_;
    std::atomic<Clock::rep> since_{0}; // when the wait began; 0 when none
    std::atomic<uint64_t> serial_{0};  // one notice per wait
    std::atomic<const char *> what_{""}, hint_{""};
    std::atomic<bool> timed_{false};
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

// One end of a connection: a client end, or with --listen a server instance.
class Endpoint {
public:
    Endpoint(const Options &options, Watchdog &watchdog, const char *awaitedClient)
        : options_(options), watchdog_(watchdog), awaitedClient_(awaitedClient) {}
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
        // With --wait, a server that is still starting is waited for; the
        // library's own wait for a busy server has its limit, so no --timeout.
        const auto deadline = Clock::now() + std::chrono::seconds(options_.waitSeconds);
        watchdog_.Begin("a server", "is 'kaldtl serve' running?", false);
        for (;;) {
            KaldtlClearLastError();
            if ((handle_ = KalDtlConnect(nullptr)) != nullptr || Clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        watchdog_.End();
        if (handle_ != nullptr)
            return 0;
        // A refused directory or peer is its own answer; otherwise no server.
        const bool refused = !KaldtlRefusalReason(KaldtlLastError()).empty();
        return Failed(options_, "KalDtlConnect", KALDTL_EXIT_NO_SERVER,
                      refused ? nullptr : "is 'kaldtl serve' running?");
    }
    int Accept() {
        KaldtlClearLastError();
        if ((handle_ = KalDtlCreate()) == nullptr)
            return Failed(options_, "KalDtlCreate", KALDTL_EXIT_NO_CLIENT);
        watchdog_.Begin("a client", awaitedClient_);
        KaldtlClearLastError();
        const bool connected = KalDtlWaitForConnect(handle_) != nullptr;
        watchdog_.End();
        return connected ? 0 : Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT);
    }
    const Options &options_;
    Watchdog &watchdog_;
    const char *awaitedClient_;
    DtlHandle handle_ = nullptr;
};

constexpr const char *SameSize = "do both sides use the same --size?";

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
        KaldtlClearLastError();
        const int result = KalDtlWaitForConnect(instance) == nullptr
                               ? Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT)
                               : ServeClient(instance);
        KalDtlClose(instance);
        return result;
    }

    // Returns only the first failure's exit code.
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
        KaldtlClearLastError();
        if (KalDtlWaitForConnect(instance) == nullptr)
            return Stop(Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT));
        std::thread(&Server::Listen, this).detach(); // the next client's instance
        const int result = ServeClient(instance);
        KalDtlClose(instance);
        if (result != KALDTL_EXIT_OK)
            Stop(result);
    }

    void Stop(int exitCode) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exitCode_ == KALDTL_EXIT_OK)
            exitCode_ = exitCode;
        failed_.notify_one();
    }

    // Serves one client until it leaves or --count blocks have passed.
    int ServeClient(DtlHandle instance) {
        std::vector<char> block(options_.size);
        for (uint32_t served = 0; !options_.Given("--count") || served < options_.count;
             ++served) {
            KaldtlClearLastError();
            if (KalDtlWaitForData(instance, block.data(), options_.size) != 1)
                return HowTransferFailed() == TransferEnd::PeerClosed
                           ? KALDTL_EXIT_OK // the client left
                           : TransferFailed(options_, "KalDtlWaitForData", options_.size,
                                            SameSize);
            if (options_.echo) {
                KaldtlClearLastError();
                if (KalDtlSendData(instance, block.data(), options_.size) != 1)
                    return HowTransferFailed() == TransferEnd::PeerClosed
                               ? KALDTL_EXIT_OK
                               : Failed(options_, "KalDtlSendData", KALDTL_EXIT_TRANSFER);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (!WriteOutput(block))
                return InputOutputFailed(options_, "cannot write standard output");
        }
        return KALDTL_EXIT_OK;
    }

    const Options &options_;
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
    Endpoint client(options, watchdog, "");
    if (const int failed = client.Open())
        return failed;
    watchdog.Begin("the reply", "does the server answer each --size block with "
                                "--reply-size bytes?");
    KaldtlClearLastError();
    const bool answered = KalDtlSendAndWait(client.Handle(), request.data(), options.size,
                                            reply.data(), options.replySize) == 1;
    watchdog.End();
    if (!answered)
        return TransferFailed(options, "KalDtlSendAndWait", options.replySize,
                              "does the server reply with --reply-size bytes?");
    return WriteOutput(reply) ? KALDTL_EXIT_OK
                              : InputOutputFailed(options, "cannot write standard output");
}

int Send(const Options &options) {
    Watchdog watchdog(options);
    Endpoint end(options, watchdog, "start 'kaldtl recv' in another terminal");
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
        watchdog.Begin("the peer to read", "the pipe is full until the peer reads", false);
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
    Endpoint end(options, watchdog, "start 'kaldtl send' in another terminal");
    if (const int failed = end.Open())
        return failed;
    const uint32_t count = options.Given("--count") ? options.count : 1;
    std::vector<char> block(options.size);
    for (uint32_t received = 0; received < count; ++received) {
        watchdog.Begin("a block", "has the peer sent anything?");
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

double Percentile(const std::vector<double> &sorted, double fraction) {
    return sorted[std::min(sorted.size() - 1, size_t(fraction * double(sorted.size())))];
}

int Ping(const Options &options) {
    Watchdog watchdog(options);
    Endpoint client(options, watchdog, "");
    if (const int failed = client.Open())
        return failed;
    const uint32_t count = options.Given("--count") ? options.count : 1000;
    std::vector<char> request(options.size), reply(options.size);
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = char(i * 131 + 7);
    std::vector<double> latencies;
    latencies.reserve(count);
    const bool progress = KaldtlStderrIsTerminal();
    if (progress)
        KaldtlEndLineOnInterrupt(&progressLineOpen);
    const auto start = Clock::now();
    auto shown = start;
    for (uint32_t trip = 0; trip < count; ++trip) {
        const auto sent = Clock::now();
        watchdog.Begin("a reply",
                       "is the server running 'kaldtl serve --echo' with the same --size?");
        KaldtlClearLastError();
        const bool answered = KalDtlSendAndWait(client.Handle(), request.data(), options.size,
                                                reply.data(), options.size) == 1;
        watchdog.End();
        const auto back = Clock::now();
        if (!answered)
            return TransferFailed(options, "KalDtlSendAndWait", options.size, SameSize,
                                  trip == 0 ? "" : Plural(trip, "round trip", "round trips"));
        if (reply != request) {
            Say(options, "the echo differs from the request");
            return KALDTL_EXIT_TRANSFER;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(back - sent).count());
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
    std::sort(latencies.begin(), latencies.end());
    std::printf("kaldtl ping: %s of %s\n", Plural(count, "round trip", "round trips").c_str(),
                Plural(options.size, "byte", "bytes").c_str());
    std::printf("latency (us): min %.1f  median %.1f  p99 %.1f  max %.1f\n", latencies.front(),
                Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.back());
    std::printf("throughput: %.0f round trips/s, %.2f MB/s each way\n", count / seconds,
                double(count) * options.size / seconds / 1e6);
    return KALDTL_EXIT_OK;
}

// ---- options: one table for the parser and the help ------------------------------

constexpr uint32_t KALDTL_MAX_BLOCK = 256u << 20; // a block lives in memory

// How each option is read, and where its value goes.
struct OptionKind {
    const char *name;
    const char *value; // the value's placeholder; null for a flag
    uint32_t minimum, maximum;
    bool Options::*flag;
    uint32_t Options::*number;
};

const OptionKind OptionKinds[] = {
    {"--echo", nullptr, 0, 0, &Options::echo, nullptr},
    {"--once", nullptr, 0, 0, &Options::once, nullptr},
    {"--listen", nullptr, 0, 0, &Options::listen, nullptr},
    {"--size", "N", 1, KALDTL_MAX_BLOCK, nullptr, &Options::size},
    {"--reply-size", "M", 1, KALDTL_MAX_BLOCK, nullptr, &Options::replySize},
    {"--count", "K", 1, UINT32_MAX, nullptr, &Options::count},
    {"--wait", "S", 0, 3600, nullptr, &Options::waitSeconds},
    {"--timeout", "S", 1, 3600, nullptr, &Options::timeoutSeconds},
};

// An option as one command takes it.
struct CommandOption {
    const char *name;
    const char *help;
    bool required;
};

struct Command {
    const char *name;
    const char *description;
    std::vector<CommandOption> options;
    int (*run)(const Options &);
};

const char *const WaitHelp = "wait up to S seconds for a server to appear (default 0)";
const char *const TimeoutHelp = "give up (exit 7) when one wait on the peer passes S seconds";

const Command Commands[] = {
    {"serve",
     "Creates instances of the pipe and serves each client on a thread of its\n"
     "own, keeping an instance free for the next client. With --echo, sends each\n"
     "N-byte request back; without, writes each N-byte block it receives to\n"
     "standard output, whole. A client is served until it leaves, or for K\n"
     "blocks. A block shorter than N bytes ends serve with exit code 5.",
     {{"--echo", "send each block back instead of writing it out", false},
      {"--size", "bytes in each block (default 64)", false},
      {"--count", "serve each client for K blocks, then close its instance", false},
      {"--once", "serve one client, then exit", false}},
     Serve},
    {"request",
     "Reads N bytes of standard input, sends them, waits for an M-byte reply\n"
     "and writes it to standard output.",
     {{"--size", "bytes of the request", true},
      {"--reply-size", "bytes of the reply", true},
      {"--wait", WaitHelp, false},
      {"--timeout", TimeoutHelp, false}},
     Request},
    {"send",
     "Sends standard input in blocks of N bytes (its length must be a multiple\n"
     "of N).",
     {{"--size", "bytes in each block (default 64)", false},
      {"--listen", "be the server: create an instance, wait for a client", false},
      {"--wait", WaitHelp, false}},
     Send},
    {"recv",
     "Receives K blocks of N bytes and writes them to standard output.",
     {{"--size", "bytes in each block (default 64)", false},
      {"--count", "blocks to receive (default 1)", false},
      {"--listen", "be the server: create an instance, wait for a client", false},
      {"--wait", WaitHelp, false},
      {"--timeout", TimeoutHelp, false}},
     Receive},
    {"ping",
     "Makes K round trips of N bytes against 'kaldtl serve --echo --size N',\n"
     "then prints min, median, p99 and max latency and the throughput. Shows\n"
     "progress when standard error is a terminal.",
     {{"--size", "bytes in each request and reply (default 64)", false},
      {"--count", "round trips to make (default 1000)", false},
      {"--wait", WaitHelp, false},
      {"--timeout", TimeoutHelp, false}},
     Ping},
};

const OptionKind &KindOf(const char *name) {
    for (const OptionKind &kind : OptionKinds)
        if (std::strcmp(kind.name, name) == 0)
            return kind;
    std::abort(); // a command lists an option the table lacks
}

std::string Written(const CommandOption &option) {
    const OptionKind &kind = KindOf(option.name);
    return kind.value ? std::string(option.name) + " " + kind.value : option.name;
}

std::string Synopsis(const Command &command) {
    std::string synopsis = std::string("kaldtl ") + command.name;
    for (const CommandOption &option : command.options)
        synopsis += option.required ? " " + Written(option) : " [" + Written(option) + "]";
    return synopsis;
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
                 "  kaldtl help [command]\n  kaldtl --version\n\n"
                 "'kaldtl help <command>' tells more.\n"
                 "exit codes: 0 success, 2 wrong arguments, 3 no server, 4 creating an instance\n"
                 "or waiting for a client failed, 5 a transfer failed, 6 standard input or\n"
                 "output, 7 --timeout passed.\n");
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
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            PrintHelp(command);
            return KALDTL_EXIT_OK;
        }
        const CommandOption *accepted = Accepted(command, name);
        if (accepted == nullptr)
            return UsageError(command, "unknown option '" + name + "'");
        const OptionKind &kind = KindOf(accepted->name);
        if (kind.flag != nullptr) {
            options.*kind.flag = true;
        } else {
            const char *value = i + 1 < argc ? argv[++i] : nullptr;
            if (!ParseNumber(value, kind.minimum, kind.maximum, options.*kind.number))
                return UsageError(command, name + " needs a whole number from " +
                                               std::to_string(kind.minimum) + " to " +
                                               std::to_string(kind.maximum) +
                                               (value ? ", not '" + std::string(value) + "'"
                                                      : ""));
        }
        options.given.push_back(name);
    }
    for (const CommandOption &option : command.options)
        if (option.required && !options.Given(option.name))
            return UsageError(command, Written(option) + " is required");
    KalDtlInit();
    const int result = command.run(options);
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

} // namespace

int main(int argc, char **argv) {
    KaldtlUseBinaryStdio();
    if (argc < 2) {
        PrintOverview(stderr);
        return KALDTL_EXIT_USAGE;
    }
    const std::string name = argv[1];
    if (name == "--version") {
        std::printf("kaldtl %s\n", KALDTL_VERSION);
        return KALDTL_EXIT_OK;
    }
    if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
        PrintOverview(stdout);
        return KALDTL_EXIT_OK;
    }
    if (name == "help") {
        if (argc > 3)
            return UnknownCommand(std::string("help ") + argv[2] + " " + argv[3]);
        const Command *command = Find(argv[2]);
        if (command == nullptr)
            return UnknownCommand(argv[2]);
        PrintHelp(*command);
        return KALDTL_EXIT_OK;
    }
    const Command *command = Find(name);
    return command != nullptr ? Run(*command, argc - 2, argv + 2) : UnknownCommand(name);
}
