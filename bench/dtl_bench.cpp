// dtl_bench: the library against the raw OS calls with the same parameters,
// in one run, in interleaved batches, between two processes.  Prints the
// median of each case and the ratio library/raw (and, where libuv is built,
// the ratio library/libuv).  Not a test: it reports, it does not judge.
#include "DtlBenchCalls.h"
#include "DtlBenchRaw.h"
#include "DtlBenchUv.h"
#include "KaldtlProbe.h"
#include "DtlTestPlatform.h"
#include "KalDtlPipe.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Messages carry no size or count: the peer knows what comes next only from these constants and
// its own copy of the loops. Any change to the schedule in Measure needs the same change in
// ServeAsPeer, or one side waits for bytes that the other does not send.
constexpr uint32_t RoundTripSizes[] = {1, 64, 1002, 4096, 65536};
constexpr int Batches = 7;
constexpr uint32_t OneWayBlockSize = 1u << 20, OneWayBlocks = 16;
constexpr uint32_t ConnectCycles = 200, ConnectServers = 4;

// The largest size gets fewer trips to keep a batch short: 200 trips of 65536 bytes still move
// 13,107,200 bytes each way.
uint32_t TripsFor(uint32_t size) { return size >= 65536 ? 200 : 1000; }

// 7 batches of 200 cycles make 1400 connects for the raw servers and as many for the library's.
// The servers stop by this count, and the calls per cycle are divided by it.
uint32_t ConnectCyclesInAll() { return Batches * ConnectCycles; }

// The measuring side's peer, so that a failure does not leave it running.
DtlTestProcess *Peer = nullptr;

// The message is printed before the kill, which could change errno.
[[noreturn]] void Stop(const char *what) {
    std::fprintf(stderr, "dtl_bench: %s failed (errno %d)\n", what, errno);
    if (Peer != nullptr)
        Peer->Kill();
    std::exit(1);
}

// Opens within 30 s; with mayStall, gives up with nothing instead of stopping.
template <typename Open> auto Retry(const char *what, Open open, bool mayStall = false) {
    // The result of open must convert to bool, with null or 0 meaning "not yet". The clock is read
    // only between attempts, so at least one attempt is made, and an open that blocks can overrun
    // the 30 s.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (auto end = open())
            return end;
        if (Clock::now() > deadline && mayStall)
            return decltype(open()){};
        if (Clock::now() > deadline)
            Stop(what);
        std::this_thread::yield();
    }
}

// ---- the peer: mirrors the schedule below ----------------------------------

// Both servers keep several connections waiting, each on its own thread, so
// a client finds a free one without waiting for the server (for the raw
// socket this is its listener's backlog); each serves its client until the
// client leaves.  Returns the OS calls the servers made, raw then library.
std::array<uint64_t, 2> PeerServeConnects() {
    // These counters hand out turns. The four threads of a kind share turns 0 to 1399, and each
    // thread ends when it draws a higher one, so the counter finishes at 1404. A turn is used up
    // even if its accept or wait fails.
    std::atomic<uint32_t> rawServed{0}, libraryServed{0};
    std::atomic<uint64_t> rawCalls{0}, libraryCalls{0};
    std::vector<std::thread> servers;
    for (uint32_t t = 0; t < ConnectServers; ++t) {
        servers.emplace_back([&rawServed, &rawCalls] {
            const DtlCallsCountedInto counted(rawCalls);
            while (rawServed.fetch_add(1) < ConnectCyclesInAll())
                if (const DtlRawEnd end = DtlRawAccept()) {
                    char none;
                    DtlRawReceive(end, &none, 1); // returns when the client leaves
                    DtlRawCloseServer(end);
                }
        });
        servers.emplace_back([&libraryServed, &libraryCalls] {
            const DtlCallsCountedInto counted(libraryCalls);
            while (libraryServed.fetch_add(1) < ConnectCyclesInAll()) {
                const DtlHandle instance = KalDtlCreate();
                char none;
                // The benchmark's client sends nothing here, so this wait ends when the client
                // disconnects.
                if (KalDtlWaitForConnect(instance) != nullptr)
                    KalDtlWaitForData(instance, &none, 1);
                KalDtlClose(instance);
            }
        });
    }
    for (std::thread &server : servers)
        server.join();
    // Read after the joins, when the counting objects of the threads have gone out of scope.
    return {rawCalls.load(), libraryCalls.load()};
}

int ServeAsPeer() {
    KalDtlInit();
    if (!DtlRawListen())
        Stop("raw listen");
    if (DtlUvAvailable())
        DtlUvStartEchoServer();
    // The raw side already listens at this point, so a raw client has something to reach while
    // this thread still waits for the library's client. Measure connects in the same order,
    // library first.
    const DtlHandle lib = KalDtlCreate();
    if (lib == nullptr || KalDtlWaitForConnect(lib) == nullptr)
        Stop("the library's instance");
    const DtlRawEnd raw = DtlRawAccept();
    if (raw == 0)
        Stop("raw accept");
    // One buffer of 1 MiB serves for both the echoes and the one-way blocks; smaller messages use
    // its beginning.
    std::vector<char> buffer(OneWayBlockSize);
    char ack = 1;
    for (int batch = 0; batch < Batches; ++batch) {
        // Raw comes before library for each size, as Measure calls them. The libuv batches have no
        // place in this loop because their server runs on its own thread.
        for (const uint32_t size : RoundTripSizes) {
            for (uint32_t trip = 0; trip < TripsFor(size); ++trip)
                if (!DtlRawReceive(raw, buffer.data(), size) || !DtlRawSend(raw, buffer.data(), size))
                    Stop("raw echo");
            for (uint32_t trip = 0; trip < TripsFor(size); ++trip)
                if (KalDtlWaitForData(lib, buffer.data(), size) != 1 ||
                    KalDtlSendData(lib, buffer.data(), size) != 1)
                    Stop("library echo");
        }
        for (uint32_t block = 0; block < OneWayBlocks; ++block)
            if (!DtlRawReceive(raw, buffer.data(), OneWayBlockSize))
                Stop("raw one-way");
        // One byte after the 16 blocks tells the sender that they have all been read, so its clock
        // covers delivery and not just the sending.
        DtlRawSend(raw, &ack, 1);
        for (uint32_t block = 0; block < OneWayBlocks; ++block)
            if (KalDtlWaitForData(lib, buffer.data(), OneWayBlockSize) != 1)
                Stop("library one-way");
        KalDtlSendData(lib, &ack, 1);
    }
    // The two long connections end before the connect servers start; Measure likewise runs its
    // connect case only after closing its own ends.
    DtlRawCloseServer(raw);
    KalDtlClose(lib);
    const std::array<uint64_t, 2> serverCalls = PeerServeConnects();
    // The measuring side prints them: one more raw client takes them.
    const DtlRawEnd report = DtlRawAccept();
    // Two counters, 16 bytes, go over as they lie in memory, raw first. Both ends are the same
    // program on one machine, so they agree on the layout.
    if (report == 0 || !DtlRawSend(report, serverCalls.data(), sizeof serverCalls))
        Stop("reporting the servers' calls");
    DtlRawCloseServer(report);
    DtlRawUnlisten();
    DtlUvStopEchoServer();
    return 0;
}

// ---- the measuring side ----------------------------------------------------

struct Case {
    std::string name;
    std::function<double()> raw, library, uv; // microseconds per operation
    // The highest library/raw ratio that still counts as met.
    double target;
    // One entry per batch. A negative raw or library entry marks a batch that stalled, and uvTimes
    // stays empty for a case without a libuv counterpart.
    std::vector<double> rawTimes, libraryTimes, uvTimes;
    std::string calls; // OS calls per operation, where counted
};

double Microseconds(Clock::time_point start, uint32_t operations) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / operations;
}

// Takes a copy, so the caller's values keep their batch order. The list must not be empty. Seven
// values give index 3, the true middle; an even count would give the upper of the two middle
// values.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A server already running would take the benchmark's clients while its own
// peer waits for them for ever. It is looked for without connecting, so a
// server waiting for its one client keeps it.
void StopBesideARunningServer() {
    KaldtlServerSeen seen = KaldtlServerSeen::None;
    if (!KaldtlLookForServer(seen)) {
        std::fprintf(stderr, "dtl_bench: cannot look for a running KalDtl pipe server\n");
        std::exit(1);
    }
    if (seen == KaldtlServerSeen::None)
        return;
    std::fprintf(stderr, "dtl_bench: a KalDtl pipe server is already running (kaldtl serve?); "
                         "stop it, then run dtl_bench again\n");
    std::exit(1);
}

// A batch that never ends waits for something that will not come (a server
// started meanwhile took a client), so the whole run has a bound.
void StopAfter(std::chrono::minutes limit) {
    // The detached thread outlives Measure, so the limit also covers the scale and waiter
    // measurements that follow it.
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "dtl_bench: not done after %d minutes; is another KalDtl pipe server "
                             "running?\n", int(limit.count()));
        if (Peer != nullptr)
            Peer->Kill();
        // Ends the process without running exit handlers or static destructors, since the main
        // thread may be blocked in the middle of a call.
        std::_Exit(1);
    }).detach();
}

int Measure() {
    // Has to come before the peer is started, because the peer's own server would be found as
    // well.
    StopBesideARunningServer();
    StopAfter(std::chrono::minutes(30));
    const DtlRawTargets targets = DtlRawDescription();
    DtlTestProcess peer = DtlTestProcess::Start("dtl_bench", {"--peer"});
    // Points at a local variable, so it is set back to nullptr before this function returns.
    Peer = &peer;
    KalDtlInit();
    const DtlHandle lib = Retry("KalDtlConnect", [] { return KalDtlConnect(nullptr); });
    const DtlRawEnd raw = Retry("the raw connect", [] { return DtlRawConnect(); });
    const bool uv = DtlUvAvailable() && DtlUvConnect();
    std::vector<char> request(OneWayBlockSize, 'q'), reply(OneWayBlockSize);

    std::vector<Case> cases;
    for (const uint32_t size : RoundTripSizes) {
        const uint32_t trips = TripsFor(size);
        // The size and trip count are captured by value because they end with this loop pass. The
        // connections and buffers are captured by reference and outlive the calls, which are made
        // further down in this function.
        cases.push_back({"round trip " + std::to_string(size) + " B",
                         [&, size, trips] {
                             const auto start = Clock::now();
                             for (uint32_t t = 0; t < trips; ++t)
                                 if (!DtlRawSend(raw, request.data(), size) ||
                                     !DtlRawReceive(raw, reply.data(), size))
                                     Stop("raw round trip");
                             return Microseconds(start, trips);
                         },
                         [&, size, trips] {
                             const auto start = Clock::now();
                             for (uint32_t t = 0; t < trips; ++t)
                                 if (KalDtlSendAndWait(lib, request.data(), size, reply.data(), size) != 1)
                                     Stop("library round trip");
                             return Microseconds(start, trips);
                         },
                         [size, trips] { return DtlUvRoundTrips(size, trips); },
                         size <= 1002 ? targets.transfer : targets.largeTransfer, {}, {}, {}, {}});
    }
    // The time is that of 16 blocks and the peer's one-byte answer, divided by 16.
    cases.push_back({"one-way 1 MiB block",
                     [&] {
                         const auto start = Clock::now();
                         for (uint32_t b = 0; b < OneWayBlocks; ++b)
                             DtlRawSend(raw, request.data(), OneWayBlockSize);
                         DtlRawReceive(raw, reply.data(), 1);
                         return Microseconds(start, OneWayBlocks);
                     },
                     [&] {
                         const auto start = Clock::now();
                         for (uint32_t b = 0; b < OneWayBlocks; ++b)
                             KalDtlSendData(lib, request.data(), OneWayBlockSize);
                         KalDtlWaitForData(lib, reply.data(), 1);
                         return Microseconds(start, OneWayBlocks);
                     },
                     nullptr, targets.largeTransfer, {}, {}, {}, {}});
    std::atomic<uint64_t> rawCalls{0}, libraryCalls{0};
    // Kept out of the list until it has run: the peer serves connects only after the last transfer
    // batch, so running it among the other cases would leave both sides waiting for each other.
    Case connect{"connect + disconnect",
                 [&rawCalls] {
                     const DtlCallsCountedInto counted(rawCalls);
                     const auto start = Clock::now();
                     for (uint32_t c = 0; c < ConnectCycles; ++c) {
                         // Asks Retry to give up rather than stop the program, so the transfer
                         // figures already gathered can still be printed. The -1 returned below
                         // marks the batch.
                         const DtlRawEnd end = Retry("the raw connect", [] { return DtlRawConnect(); }, true);
                         if (end == 0)
                             return -1.0;
                         DtlRawCloseClient(end);
                     }
                     return Microseconds(start, ConnectCycles);
                 },
                 [&libraryCalls] {
                     const DtlCallsCountedInto counted(libraryCalls);
                     const auto start = Clock::now();
                     for (uint32_t c = 0; c < ConnectCycles; ++c) {
                         const DtlHandle end = Retry("KalDtlConnect", [] { return KalDtlConnect(nullptr); }, true);
                         if (end == nullptr)
                             return -1.0;
                         KalDtlDisconnect(end);
                     }
                     return Microseconds(start, ConnectCycles);
                 },
                 nullptr, targets.connect, {}, {}, {}, {}};

    // Each batch goes through the cases once, so a slow change in the machine's load falls on raw
    // and library alike instead of on whichever ran last. The peer follows exactly this order.
    for (int batch = 0; batch < Batches; ++batch)
        for (Case &c : cases) {
            std::fprintf(stderr, "batch %d/%d: %s\n", batch + 1, Batches, c.name.c_str());
            c.rawTimes.push_back(c.raw());
            c.libraryTimes.push_back(c.library());
            if (uv && c.uv)
                c.uvTimes.push_back(c.uv());
        }
    DtlRawCloseClient(raw);
    KalDtlDisconnect(lib);
    // A case that stalls is reported as not measured, not taken for a figure.
    bool connectStalled = false;
    // A stall ends the loop, as the batches left would most likely wait out their 30 s too. The
    // library half of the stalled batch still runs, so both lists keep the same length.
    for (int batch = 0; batch < Batches && !connectStalled; ++batch) {
        std::fprintf(stderr, "batch %d/%d: %s\n", batch + 1, Batches, connect.name.c_str());
        connect.rawTimes.push_back(connect.raw());
        connect.libraryTimes.push_back(connect.library());
        connectStalled = connect.rawTimes.back() < 0 || connect.libraryTimes.back() < 0;
    }
    // The peer sends its report only after its servers have used up all their turns. After a stall
    // that point is not reached, so nothing is asked for here and the peer is killed below instead
    // of waited for.
    if (!connectStalled) {
        std::array<uint64_t, 2> serverCalls{};
        const DtlRawEnd report = Retry("the raw connect", [] { return DtlRawConnect(); });
        if (!DtlRawReceive(report, serverCalls.data(), sizeof serverCalls))
            Stop("receiving the servers' calls");
        DtlRawCloseClient(report);
        // For example, 4200 calls over 1400 cycles print as 3.0.
        const auto perCycle = [](uint64_t calls) { return double(calls) / ConnectCyclesInAll(); };
        char calls[96];
        std::snprintf(calls, sizeof calls, "OS calls raw/library: client %.1f/%.1f, server %.1f/%.1f",
                      perCycle(rawCalls), perCycle(libraryCalls), perCycle(serverCalls[0]),
                      perCycle(serverCalls[1]));
        connect.calls = calls;
    }
    // The list takes a copy, so the text with the call counts has to be filled in before this.
    cases.push_back(connect);
    if (connectStalled)
        peer.Kill();
    else if (peer.Wait(60000) != 0)
        Stop("the peer");
    Peer = nullptr;

    std::printf("KalDtl pipe against %s: median of %d interleaved batches, per operation\n\n",
                targets.name, Batches);
    std::printf("%-22s %12s %12s %9s %7s %6s", "case", "raw", "library", "lib/raw", "target", "");
    if (uv)
        std::printf(" %12s %8s", "libuv", "lib/uv");
    std::printf("\n");
    for (const Case &c : cases) {
        // Both lists have at least one entry here, even after a stall in the first connect batch,
        // so the minimum exists.
        if (std::min(*std::min_element(c.rawTimes.begin(), c.rawTimes.end()),
                     *std::min_element(c.libraryTimes.begin(), c.libraryTimes.end())) < 0) {
            std::printf("%-22s not measured: a connect did not succeed within 30 s\n",
                        c.name.c_str());
            continue;
        }
        const double rawMedian = Median(c.rawTimes), libraryMedian = Median(c.libraryTimes);
        // A raw median of 10.00 us and a library median of 10.15 us give 1.015, which meets a
        // target of 1.02.
        const double ratio = libraryMedian / rawMedian;
        std::printf("%-22s %9.2f us %9.2f us %9.3f %7.2f %6s", c.name.c_str(), rawMedian,
                    libraryMedian, ratio, c.target, ratio <= c.target ? "met" : "MISSED");
        if (uv && !c.uvTimes.empty())
            std::printf(" %9.2f us %8.3f", Median(c.uvTimes), libraryMedian / Median(c.uvTimes));
        if (!c.calls.empty())
            std::printf(" %s", c.calls.c_str());
        std::printf("\n");
    }
    return 0;
}

// ---- the rendezvous at scale, library only, in this process ---------------

constexpr uint32_t ScaleInstances = 255, ScaleCycles = 200, ScaleWaits = 15;

// Instances taken by clients held here, so that only the ones made later are free.
struct TakenInstances {
    // Both ends of each connection are held in this process.
    std::vector<std::pair<DtlHandle, DtlHandle>> pairs;
    explicit TakenInstances(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const DtlHandle instance = KalDtlCreate();
            // The instance made just above should be the only free one, so that this client takes
            // it. That is why the instances are taken before any other server starts. The connect
            // can come before the wait on the same thread because the instance already exists.
            const DtlHandle client = KalDtlConnect(nullptr);
            if (instance == nullptr || client == nullptr || KalDtlWaitForConnect(instance) == nullptr)
                Stop("taking an instance");
            pairs.emplace_back(instance, client);
        }
    }
    ~TakenInstances() {
        for (const auto &[instance, client] : pairs) {
            KalDtlDisconnect(client);
            KalDtlClose(instance);
        }
    }
};

// Connect + disconnect while `taken` instances are busy and servers on
// their own threads keep more free, making a new one for each client.
double ConnectAmong(uint32_t taken) {
    // Declared before the threads, so the taken instances are released only after the servers have
    // been joined.
    const TakenInstances busy(taken);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> running{ConnectServers};
    std::vector<std::thread> servers;
    for (uint32_t t = 0; t < ConnectServers; ++t)
        servers.emplace_back([&stop, &running] {
            while (!stop) {
                const DtlHandle instance = KalDtlCreate();
                char none;
                if (KalDtlWaitForConnect(instance) != nullptr)
                    KalDtlWaitForData(instance, &none, 1);
                KalDtlClose(instance);
            }
            --running;
        });
    std::vector<double> batches;
    for (int batch = 0; batch < Batches; ++batch) {
        const auto start = Clock::now();
        for (uint32_t c = 0; c < ScaleCycles; ++c)
            KalDtlDisconnect(Retry("KalDtlConnect", [] { return KalDtlConnect(nullptr); }));
        // Pairs of connect and disconnect are timed 200 at a time, so a single slow one is
        // averaged within its batch before the median is taken.
        batches.push_back(Microseconds(start, ScaleCycles));
    }
    // A server blocked in its wait does not see this flag until a client comes. The loop below
    // keeps connecting until the running count is 0; joining straight away could wait for ever.
    stop = true;
    while (running > 0) // a server still waiting for a client is released by one
        KalDtlDisconnect(KalDtlConnect(nullptr));
    for (std::thread &server : servers)
        server.join();
    return Median(batches);
}

// Every instance busy and a client waiting: how long after a new instance
// appears the waiter has connected.
double WaiterGetsAFreedInstance(uint32_t taken) {
    const TakenInstances busy(taken);
    std::vector<double> delays;
    for (uint32_t trial = 0; trial < ScaleWaits; ++trial) {
        Clock::time_point connected;
        DtlHandle client = nullptr;
        std::thread waiter([&] {
            // Both variables are written by this thread and read only after the join, so they need
            // no lock.
            client = KalDtlConnect(nullptr);
            connected = Clock::now();
        });
        // Gives the waiter time to start waiting; otherwise the connect might find the new
        // instance without having waited.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const DtlHandle instance = KalDtlCreate();
        // Read after the create returns, so the delay leaves out the cost of making the instance.
        // It can come out slightly negative if the waiter connects before this line runs.
        const auto created = Clock::now();
        waiter.join();
        if (client == nullptr || KalDtlWaitForConnect(instance) == nullptr)
            Stop("the waiting client");
        delays.push_back(std::chrono::duration<double, std::micro>(connected - created).count());
        KalDtlDisconnect(client);
        KalDtlClose(instance);
    }
    return Median(delays);
}

void MeasureAtScale() {
    // Comes first because 251 taken instances keep 502 ends open in this process, and 255 keep
    // 510.
    DtlRawAllowManyEnds();
    std::fprintf(stderr, "rendezvous at scale\n");
    // 255 less the 4 servers leaves 251 taken instances, so taken and free ones together come to
    // about 255.
    const double amongOne = ConnectAmong(0), amongMany = ConnectAmong(ScaleInstances - ConnectServers);
    const double waiter = WaiterGetsAFreedInstance(ScaleInstances);
    std::printf("\nThe rendezvous at scale, library only, median of %d batches\n\n", Batches);
    std::printf("%-44s %12s %9s %7s\n", "case", "time", "ratio", "target");
    std::printf("%-44s %9.2f us\n", "connect + disconnect, 4 servers", amongOne);
    std::printf("%-44s %9.2f us %9.3f %7.2f %6s\n", "the same beside 251 taken instances", amongMany,
                amongMany / amongOne, 2.0, amongMany / amongOne <= 2.0 ? "met" : "MISSED");
    std::printf("%-44s %9.2f us %9s %7s %6s\n", "a waiter gets a new instance, 255 busy", waiter, "",
                "2 ms", waiter <= 2000 ? "met" : "MISSED");
}

// ---- waiting clients, library and raw -------------------------------------

constexpr uint32_t WaiterCounts[] = {1, 10, 100};
constexpr uint32_t WakeWaiters = 10;
constexpr int WaitBatches = 3, Kills = 5;
constexpr auto Settle = std::chrono::milliseconds(300);
constexpr auto IdleWindow = std::chrono::seconds(2);

// Clients that wait, each on a thread of its own, and when each returned.
class Waiters {
public:
    // The result list gets its full size before any thread starts, so each thread writes its own
    // element without a lock. The callable is copied into each thread because the caller's may be
    // a temporary.
    Waiters(uint32_t count, const std::function<void()> &wait) : returned_(count) {
        for (uint32_t i = 0; i < count; ++i)
            threads_.emplace_back([this, i, wait] {
                wait();
                returned_[i] = Clock::now();
            });
    }
    // Milliseconds from `since` until the last returned, once all have; a
    // waiter back before it is a wait that did not happen.
    double LastReturnedAfter(Clock::time_point since) {
        // The joins happen here and not in a destructor, so this must be called once for each
        // Waiters object: destroying a thread that was not joined ends the program.
        for (std::thread &thread : threads_)
            thread.join();
        // With returns 3, 5 and 9 ms after the event, the result is 9.
        const Clock::time_point last = *std::max_element(returned_.begin(), returned_.end());
        if (*std::min_element(returned_.begin(), returned_.end()) < since)
            Stop("a waiter that did not wait");
        return std::chrono::duration<double, std::milli>(last - since).count();
    }

private:
    std::vector<Clock::time_point> returned_;
    std::vector<std::thread> threads_;
};

// A connect that fails is a valid end of the wait too, as when the instance closes with no
// successor, so nothing is reported.
void LibraryWait() {
    if (const DtlHandle end = KalDtlConnect(nullptr))
        KalDtlDisconnect(end);
}

// Processor time per second of this process while the waiters wait.
double IdleCpuPerSecond() {
    std::this_thread::sleep_for(Settle);
    // The first reading is taken after the settling time, so starting the threads is left out. A
    // rise from 100 to 106 ms over the 2 s window gives 3 ms per second. The figure is for the
    // whole process, not per waiter.
    const double before = DtlProcessCpuMs();
    std::this_thread::sleep_for(IdleWindow);
    return (DtlProcessCpuMs() - before) / std::chrono::duration<double>(IdleWindow).count();
}

struct WaitFigures {
    double idle; // ms of processor time per second
    double closed; // ms until the last waiter returned after the busy one ended
};

// `count` library clients wait for this process's one taken instance,
// which then closes with no successor.
WaitFigures LibraryWaitersOnAClosingInstance(uint32_t count) {
    const DtlHandle instance = KalDtlCreate();
    const DtlHandle holder = KalDtlConnect(nullptr);
    if (instance == nullptr || holder == nullptr || KalDtlWaitForConnect(instance) == nullptr)
        Stop("taking an instance");
    // Started only once the instance is taken, so that no waiter can connect to it.
    Waiters waiters(count, LibraryWait);
    WaitFigures figures{IdleCpuPerSecond(), 0};
    // Read before the close, since a waiter may return before the close itself does;
    // LastReturnedAfter would take such a return for a wait that did not happen.
    const auto closed = Clock::now();
    KalDtlClose(instance);
    figures.closed = waiters.LastReturnedAfter(closed);
    // Released after the waiters are back, so that the close of the instance alone is what wakes
    // them.
    KalDtlDisconnect(holder);
    return figures;
}

WaitFigures RawWaitersOnAClosingPoint(uint32_t count) {
    if (!DtlRawHoldBusy())
        Stop("the raw busy point");
    Waiters waiters(count, DtlRawWaitWhileBusy);
    WaitFigures figures{IdleCpuPerSecond(), 0};
    const auto closed = Clock::now();
    DtlRawEndBusy();
    figures.closed = waiters.LastReturnedAfter(closed);
    return figures;
}

// The peer for the kills: holds a library instance and the raw busy point,
// both taken by itself, until it is killed.
int HoldBusyAsPeer() {
    KalDtlInit();
    const DtlHandle instance = KalDtlCreate();
    // The raw point is taken last on purpose: WaitersOnAKilledServer watches only that one and
    // takes it as the sign that the library's instance is held too.
    if (instance == nullptr || KalDtlConnect(nullptr) == nullptr ||
        KalDtlWaitForConnect(instance) == nullptr || !DtlRawHoldBusy())
        Stop("holding busy");
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Ten library and ten raw clients wait for one server process; how long
// after it is killed the last of each has returned.
std::array<double, 2> WaitersOnAKilledServer() {
    DtlTestProcess server = DtlTestProcess::Start("dtl_bench", {"--hold-busy"});
    Peer = &server;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!DtlRawIsBusy()) {
        if (Clock::now() > deadline)
            Stop("the busy server");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Both groups wait at the same time, so one kill is the event for both and their figures share
    // a starting point.
    Waiters library(WakeWaiters, LibraryWait), raw(WakeWaiters, DtlRawWaitWhileBusy);
    std::this_thread::sleep_for(Settle);
    const auto killed = Clock::now();
    server.Kill();
    Peer = nullptr;
    // Joining the raw group first does not lengthen the library's figure, as each waiter notes its
    // own time of return.
    return {raw.LastReturnedAfter(killed), library.LastReturnedAfter(killed)};
}

void MeasureWaiters() {
    // A trial hold, to learn whether this platform has a raw busy point at all. It is released
    // again below, before the real measurements take it.
    if (!DtlRawHoldBusy()) {
        std::printf("\nWaiting clients: not measured here, where a client waits in the OS's "
                    "own call\n");
        return;
    }
    DtlRawEndBusy();
    std::fprintf(stderr, "waiting clients\n");
    // For each waiter count, four lists: raw idle, library idle, raw closed, library closed. The
    // numbers paired with the values below are these positions.
    std::vector<std::array<std::vector<double>, 4>> byCount(std::size(WaiterCounts));
    for (int batch = 0; batch < WaitBatches; ++batch)
        for (size_t c = 0; c < std::size(WaiterCounts); ++c) {
            const WaitFigures raw = RawWaitersOnAClosingPoint(WaiterCounts[c]);
            const WaitFigures library = LibraryWaitersOnAClosingInstance(WaiterCounts[c]);
            for (const auto &[at, value] : {std::pair{0, raw.idle}, {1, library.idle},
                                            {2, raw.closed}, {3, library.closed}})
                byCount[c][size_t(at)].push_back(value);
        }
    std::array<std::vector<double>, 2> killed;
    for (int kill = 0; kill < Kills; ++kill) {
        const std::array<double, 2> after = WaitersOnAKilledServer();
        killed[0].push_back(after[0]);
        killed[1].push_back(after[1]);
    }
    std::printf("\nWaiting clients, one busy server, library against raw clients blocked in "
                "connect(),\nmedian of %d batches (%d kills)\n\n", WaitBatches, Kills);
    std::printf("%-46s %10s %10s %9s %6s\n", "case", "raw", "library", "target", "");
    const auto row = [](const std::string &name, const char *unit, double raw, double library,
                        double target) {
        std::printf("%-46s %7.2f %-2s %7.2f %-2s", name.c_str(), raw, unit, library, unit);
        // A target of 0 means that none is set, and the row shows just the two figures.
        if (target > 0)
            std::printf(" %6.1f %-2s %6s", target, unit, library <= target ? "met" : "MISSED");
        std::printf("\n");
    };
    for (size_t c = 0; c < std::size(WaiterCounts); ++c) {
        const uint32_t count = WaiterCounts[c];
        // Only the row for 100 waiters has a target, 10 ms of processor time per second; the
        // smaller counts are printed for comparison.
        row("idle processor time per s, " + std::to_string(count) +
                (count == 1 ? " waiter" : " waiters"),
            "ms", Median(byCount[c][0]), Median(byCount[c][1]), count == 100 ? 10.0 : 0);
    }
    // The position of 10 in WaiterCounts, to be changed along with that list.
    const size_t ten = 1;
    row("last of 10 back after the busy one closed", "ms", Median(byCount[ten][2]),
        Median(byCount[ten][3]), 0);
    row("last of 10 back after the server was killed", "ms", Median(killed[0]), Median(killed[1]),
        5.0);
}

} // namespace

int main(int argc, char **argv) {
    // Comes before the modes part ways, because the peer process counts its servers' calls as
    // well.
    DtlStartCountingCalls();
    if (argc == 2 && std::string(argv[1]) == "--peer")
        return ServeAsPeer();
    if (argc == 2 && std::string(argv[1]) == "--hold-busy")
        return HoldBusyAsPeer();
    if (argc != 1) {
        std::fprintf(stderr, "usage: dtl_bench\n");
        return 2;
    }
    // Runs first and is done with its peer process before the next two, which make library servers
    // in this process and need the clients to reach those. A missed target is only printed and
    // does not change the exit code.
    const int measured = Measure();
    MeasureAtScale();
    MeasureWaiters();
    return measured;
}
