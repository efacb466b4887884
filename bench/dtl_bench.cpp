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

constexpr uint32_t RoundTripSizes[] = {1, 64, 1002, 4096, 65536};
constexpr int Batches = 7;
constexpr uint32_t OneWayBlockSize = 1u << 20, OneWayBlocks = 16;
constexpr uint32_t ConnectCycles = 200, ConnectServers = 4;

uint32_t TripsFor(uint32_t size) { return size >= 65536 ? 200 : 1000; }

uint32_t ConnectCyclesInAll() { return Batches * ConnectCycles; }

// The measuring side's peer, so that a failure does not leave it running.
DtlTestProcess *Peer = nullptr;

[[noreturn]] void Stop(const char *what) {
    std::fprintf(stderr, "dtl_bench: %s failed (errno %d)\n", what, errno);
    if (Peer != nullptr)
        Peer->Kill();
    std::exit(1);
}

// Opens within 30 s; with mayStall, gives up with nothing instead of stopping.
template <typename Open> auto Retry(const char *what, Open open, bool mayStall = false) {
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
                if (KalDtlWaitForConnect(instance) != nullptr)
                    KalDtlWaitForData(instance, &none, 1);
                KalDtlClose(instance);
            }
        });
    }
    for (std::thread &server : servers)
        server.join();
    return {rawCalls.load(), libraryCalls.load()};
}

int ServeAsPeer() {
    KalDtlInit();
    if (!DtlRawListen())
        Stop("raw listen");
    if (DtlUvAvailable())
        DtlUvStartEchoServer();
    const DtlHandle lib = KalDtlCreate();
    if (lib == nullptr || KalDtlWaitForConnect(lib) == nullptr)
        Stop("the library's instance");
    const DtlRawEnd raw = DtlRawAccept();
    if (raw == 0)
        Stop("raw accept");
    std::vector<char> buffer(OneWayBlockSize);
    char ack = 1;
    for (int batch = 0; batch < Batches; ++batch) {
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
        DtlRawSend(raw, &ack, 1);
        for (uint32_t block = 0; block < OneWayBlocks; ++block)
            if (KalDtlWaitForData(lib, buffer.data(), OneWayBlockSize) != 1)
                Stop("library one-way");
        KalDtlSendData(lib, &ack, 1);
    }
    DtlRawCloseServer(raw);
    KalDtlClose(lib);
    const std::array<uint64_t, 2> serverCalls = PeerServeConnects();
    // The measuring side prints them: one more raw client takes them.
    const DtlRawEnd report = DtlRawAccept();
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
    double target;
    std::vector<double> rawTimes, libraryTimes, uvTimes;
    std::string calls; // OS calls per operation, where counted
};

double Microseconds(Clock::time_point start, uint32_t operations) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / operations;
}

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
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "dtl_bench: not done after %d minutes; is another KalDtl pipe server "
                             "running?\n", int(limit.count()));
        if (Peer != nullptr)
            Peer->Kill();
        std::_Exit(1);
    }).detach();
}

int Measure() {
    StopBesideARunningServer();
    StopAfter(std::chrono::minutes(30));
    const DtlRawTargets targets = DtlRawDescription();
    DtlTestProcess peer = DtlTestProcess::Start("dtl_bench", {"--peer"});
    Peer = &peer;
    KalDtlInit();
    const DtlHandle lib = Retry("KalDtlConnect", [] { return KalDtlConnect(nullptr); });
    const DtlRawEnd raw = Retry("the raw connect", [] { return DtlRawConnect(); });
    const bool uv = DtlUvAvailable() && DtlUvConnect();
    std::vector<char> request(OneWayBlockSize, 'q'), reply(OneWayBlockSize);

    std::vector<Case> cases;
    for (const uint32_t size : RoundTripSizes) {
        const uint32_t trips = TripsFor(size);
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
    Case connect{"connect + disconnect",
                 [&rawCalls] {
                     const DtlCallsCountedInto counted(rawCalls);
                     const auto start = Clock::now();
                     for (uint32_t c = 0; c < ConnectCycles; ++c) {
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
    for (int batch = 0; batch < Batches && !connectStalled; ++batch) {
        std::fprintf(stderr, "batch %d/%d: %s\n", batch + 1, Batches, connect.name.c_str());
        connect.rawTimes.push_back(connect.raw());
        connect.libraryTimes.push_back(connect.library());
        connectStalled = connect.rawTimes.back() < 0 || connect.libraryTimes.back() < 0;
    }
    if (!connectStalled) {
        std::array<uint64_t, 2> serverCalls{};
        const DtlRawEnd report = Retry("the raw connect", [] { return DtlRawConnect(); });
        if (!DtlRawReceive(report, serverCalls.data(), sizeof serverCalls))
            Stop("receiving the servers' calls");
        DtlRawCloseClient(report);
        const auto perCycle = [](uint64_t calls) { return double(calls) / ConnectCyclesInAll(); };
        char calls[96];
        std::snprintf(calls, sizeof calls, "OS calls raw/library: client %.1f/%.1f, server %.1f/%.1f",
                      perCycle(rawCalls), perCycle(libraryCalls), perCycle(serverCalls[0]),
                      perCycle(serverCalls[1]));
        connect.calls = calls;
    }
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
        if (std::min(*std::min_element(c.rawTimes.begin(), c.rawTimes.end()),
                     *std::min_element(c.libraryTimes.begin(), c.libraryTimes.end())) < 0) {
            std::printf("%-22s not measured: a connect did not succeed within 30 s\n",
                        c.name.c_str());
            continue;
        }
        const double rawMedian = Median(c.rawTimes), libraryMedian = Median(c.libraryTimes);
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
    std::vector<std::pair<DtlHandle, DtlHandle>> pairs;
    explicit TakenInstances(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const DtlHandle instance = KalDtlCreate();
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
        batches.push_back(Microseconds(start, ScaleCycles));
    }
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
            client = KalDtlConnect(nullptr);
            connected = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const DtlHandle instance = KalDtlCreate();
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
    DtlRawAllowManyEnds();
    std::fprintf(stderr, "rendezvous at scale\n");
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

} // namespace

int main(int argc, char **argv) {
    DtlStartCountingCalls();
    if (argc == 2 && std::string(argv[1]) == "--peer")
        return ServeAsPeer();
    if (argc != 1) {
        std::fprintf(stderr, "usage: dtl_bench\n");
        return 2;
    }
    const int measured = Measure();
    MeasureAtScale();
    return measured;
}
