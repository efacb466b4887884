// Waiting on the pipe: the watchdog, and the endpoint that connects or
// listens within the command's budget.
#include "KaldtlConnection.h"

#include "KaldtlMessages.h"
#include "KaldtlPlatform.h"

#include <cstdio>
#include <cstdlib>

WaitLimit NoLimit() { return {false, 0, 0, ""}; }

WaitLimit TimeoutLimit(const Options &options) {
    return {options.timeoutSeconds != 0, options.timeoutSeconds, KALDTL_EXIT_TIMED_OUT, ""};
}

namespace {

constexpr std::chrono::seconds NoticeAfter{2};

// The watchdog is told of a wait just before and after a library call, and
// its lock may change the thread's OS error value (winpthreads does); the
// value the call left is what the failure is told by, so it is kept.
class KeptLastError {
public:
    KeptLastError() : error_(KaldtlLastError()) {}
    ~KeptLastError() { KaldtlSetLastError(error_); }
    KeptLastError(const KeptLastError &) = delete;
    KeptLastError &operator=(const KeptLastError &) = delete;

private:
    const unsigned long error_;
};

} // namespace

Watchdog::Watchdog(const Options &options)
    : options_(options), terminal_(KaldtlStderrIsTerminal()), limit_(NoLimit()),
      thread_(&Watchdog::Watch, this) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    thread_.join();
}

void Watchdog::Begin(const std::string &what, const std::string &hint, const WaitLimit &limit) {
    const KeptLastError kept;
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    hint_ = hint;
    limit_ = limit;
    noticed_ = false;
    waiting_ = true;
    since_ = Clock::now();
}

void Watchdog::Update(const std::string &hint, const std::string &ending) {
    const KeptLastError kept;
    std::lock_guard<std::mutex> lock(mutex_);
    hint_ = hint;
    limit_.ending = ending;
}

void Watchdog::End() {
    const KeptLastError kept;
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = false;
}

void Watchdog::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) {
        if (!waiting_)
            continue;
        const auto waited = Clock::now() - since_;
        if (limit_.limited && waited >= std::chrono::seconds(limit_.seconds))
            TimedOut();
        if (terminal_ && !noticed_ && waited >= NoticeAfter) {
            noticed_ = true;
            Say(options_, "still waiting for " + what_ + " after " +
                              Plural(std::chrono::duration_cast<std::chrono::seconds>(waited).count(),
                                     "second", "seconds") +
                              ": " + hint_);
        }
    }
}

void Watchdog::TimedOut() {
    Say(options_, limit_.ending.empty() ? "timed out after " +
                                              Plural(limit_.seconds, "second", "seconds") +
                                              " waiting for " + what_ + ": " + hint_
                                        : limit_.ending);
    std::fflush(stdout);
    std::fflush(stderr);
    // The blocked call cannot be called off; ending the process ends it.
    std::_Exit(limit_.exitCode);
}

bool AwaitClient(DtlHandle instance) {
    KaldtlClearLastError();
    return KalDtlWaitForConnect(instance) != nullptr || KaldtlIsPeerClosed(KaldtlLastError());
}

Endpoint::Endpoint(const Options &options, Watchdog &watchdog, const char *awaitedClient,
                   const char *server)
    : options_(options), watchdog_(watchdog), awaitedClient_(awaitedClient), server_(server) {}

Endpoint::~Endpoint() {
    if (handle_ != nullptr && options_.listen)
        KalDtlClose(handle_);
    else if (handle_ != nullptr)
        KalDtlDisconnect(handle_);
}

namespace {

// Without --wait a busy server is waited for as long as the library's own
// one wait for a free instance; an absent one is not waited for.
constexpr uint32_t BusyWaitSeconds = 20;

} // namespace

// The library's connect gives up on a busy server after a few lost races
// for a free instance, which a crowd of clients spends in milliseconds; so
// a busy server is tried again, and with --wait an absent one, until the
// budget is spent. Any other failure is told at once.
int Endpoint::Connect() {
    const bool waited = options_.Given("--wait");
    const uint32_t budget = waited ? options_.waitSeconds : BusyWaitSeconds;
    const auto start = Clock::now();
    const auto absentUntil = start + std::chrono::seconds(waited ? budget : 0);
    const auto busyUntil = start + std::chrono::seconds(budget);
    const std::string question = ServerQuestion(server_);
    // Said when the budget ends inside the library's own wait for a free
    // instance, which only ending the process cuts short.
    const std::string busy = "KalDtlConnect failed: still waiting after " +
                             Plural(budget, "second", "seconds") + "; " +
                             BusyAdvice(waited, budget);
    // A connect that blocks has found a server, busy: the library waits in it.
    watchdog_.Begin("a server", BusyServer, {true, budget, KALDTL_EXIT_NO_SERVER, busy});
    for (;;) {
        KaldtlClearLastError();
        if ((handle_ = KalDtlConnect(nullptr)) != nullptr)
            break;
        const KaldtlConnectFailure failure = KaldtlConnectFailureOf(KaldtlLastError());
        const auto now = Clock::now();
        if (failure == KaldtlConnectFailure::NoServer && now < absentUntil) {
            watchdog_.Update(question, "KalDtlConnect failed: " +
                                           ConnectAdvice(KaldtlLastError(), server_, waited,
                                                         budget));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (failure == KaldtlConnectFailure::Busy && now < busyUntil) {
            watchdog_.Update(BusyServer, busy);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 10 + 1));
        } else {
            break;
        }
    }
    watchdog_.End();
    if (handle_ != nullptr)
        return 0;
    return Failed(options_, "KalDtlConnect", KALDTL_EXIT_NO_SERVER,
                  ConnectAdvice(KaldtlLastError(), server_, waited, budget));
}

int Endpoint::Accept() {
    KaldtlClearLastError();
    if ((handle_ = KalDtlCreate()) == nullptr)
        return Failed(options_, "KalDtlCreate", KALDTL_EXIT_NO_CLIENT);
    // --wait bounds the wait for a client as it bounds the wait for a server.
    const WaitLimit limit =
        options_.Given("--wait")
            ? WaitLimit{true, options_.waitSeconds, KALDTL_EXIT_NO_CLIENT,
                        "no client came within the " +
                            Plural(options_.waitSeconds, "second", "seconds") + " of --wait: " +
                            awaitedClient_}
            : TimeoutLimit(options_);
    watchdog_.Begin("a client", awaitedClient_, limit);
    const bool connected = AwaitClient(handle_);
    watchdog_.End();
    return connected ? 0 : Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT);
}
