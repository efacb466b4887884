// Waiting on the pipe, and one end of a connection: the watchdog that keeps
// the time of the library's blocking calls, and the endpoint that connects
// (trying again while the server is absent or busy, within the command's
// budget) or, with --listen, waits for a client.
#ifndef KALDTL_CONNECTION_H
#define KALDTL_CONNECTION_H

#include "KalDtlPipe.h"
#include "KaldtlCommands.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;

// How long one wait on the pipe may last, the exit code once it has, and
// all that is said then (empty: "timed out after S seconds waiting for
// <what>: <hint>").
struct WaitLimit {
    bool limited;
    uint32_t seconds;
    int exitCode;
    std::string ending;
};

WaitLimit NoLimit();
// --timeout's limit, exit code 7.
WaitLimit TimeoutLimit(const Options &options);

// The library's calls block with no time limit, so the tool keeps the time:
// a blocking call is bracketed by Begin and End, and a thread of its own says
// on a terminal what is awaited once it takes long, and ends the command
// when the wait's limit passes.
class Watchdog {
public:
    explicit Watchdog(const Options &options);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // what is awaited ("a reply"), hint its likely cause.
    void Begin(const std::string &what, const std::string &hint, const WaitLimit &limit);
    // What the wait under way now finds, as it learns more.
    void Update(const std::string &hint, const std::string &ending);
    void End();

private:
    void Watch();
    [[noreturn]] void TimedOut();

    const Options &options_;
    const bool terminal_;
    std::mutex mutex_; // everything below
    bool waiting_ = false, noticed_ = false, stopping_ = false;
    Clock::time_point since_;
    std::string what_, hint_;
    WaitLimit limit_;
    std::condition_variable stop_;
    std::thread thread_;
};

// Waits for a client on instance. A client that came and closed before the
// wait fails it with the OS's "peer closed" error; it is a client all the
// same, and what it wrote is still there to read.
bool AwaitClient(DtlHandle instance);

// One end of a connection: a client end, or with --listen a server instance.
class Endpoint {
public:
    // awaitedClient: what brings a client (with --listen); server: the
    // command a client of this command connects to.
    Endpoint(const Options &options, Watchdog &watchdog, const char *awaitedClient,
             const char *server);
    ~Endpoint();
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // Returns 0, or the exit code after saying what failed.
    int Open() { return options_.listen ? Accept() : Connect(); }
    DtlHandle Handle() const { return handle_; }

private:
    int Connect();
    int Accept();

    const Options &options_;
    Watchdog &watchdog_;
    const char *awaitedClient_;
    const std::string server_;
    DtlHandle handle_ = nullptr;
};

#endif
