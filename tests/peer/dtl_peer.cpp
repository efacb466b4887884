// The other process of the two-process tests: a host of the shipped library
// that plays one scripted role, chosen by its first argument, and reports
// through its exit code.
#include "DtlRoad.h"
#include "DtlTestLibrary.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

enum DtlPeerExit {
    DTL_PEER_OK = 0,
    DTL_PEER_USAGE = 2,
    DTL_PEER_NO_CONNECTION = 3,
    DTL_PEER_TRANSFER_FAILED = 4,
    DTL_PEER_CORRUPT = 5,
};

constexpr uint32_t DTL_PEER_CONNECT_TIMEOUT_MS = 30000;

uint32_t Number(const char *text) {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

[[noreturn]] void SleepForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// road-server: one connection, answering requests until the client goes.
int RoadServer(const DtlLibrary &dtl) {
    const DtlHandle instance = dtl.Create();
    if (instance == nullptr || dtl.WaitForConnect(instance) != instance)
        return DTL_PEER_NO_CONNECTION;
    const DtlRoadServed served = DtlRoadServe(dtl, instance);
    dtl.Close(instance);
    return served.corrupt == 0 ? DTL_PEER_OK : DTL_PEER_CORRUPT;
}

// road-client SEED ROUNDS MAXSIZE: random sizes from 1 to MAXSIZE both ways.
int RoadClient(const DtlLibrary &dtl, uint32_t seed, uint32_t rounds,
               uint32_t maxSize) {
    const DtlHandle client = DtlConnectWithin(dtl, DTL_PEER_CONNECT_TIMEOUT_MS);
    if (client == nullptr)
        return DTL_PEER_NO_CONNECTION;
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> size(1, maxSize);
    int result = DTL_PEER_OK;
    for (uint32_t round = 0; round < rounds && result == DTL_PEER_OK; ++round) {
        const uint32_t requestSize = size(random);
        if (!DtlRoadRoundTrip(dtl, client, random, requestSize, size(random)))
            result = DTL_PEER_CORRUPT;
    }
    dtl.Disconnect(client);
    return result;
}

// soak-client CONNECTIONS TRIPS SEED: that many clients at once, each on its
// own thread and connection.
int SoakClient(const DtlLibrary &dtl, uint32_t connections, uint32_t trips,
               uint32_t seed) {
    std::vector<int> results(connections, DTL_PEER_OK);
    std::vector<std::thread> clients;
    for (uint32_t c = 0; c < connections; ++c)
        clients.emplace_back([&, c] {
            results[c] = RoadClient(dtl, seed + c, trips, 1002);
        });
    for (std::thread &client : clients)
        client.join();
    for (int result : results)
        if (result != DTL_PEER_OK)
            return result;
    return DTL_PEER_OK;
}

// slow-reader DELAYMS COUNT SEED: connects, waits, then reads one block
// that must match the fill of SEED.
int SlowReader(const DtlLibrary &dtl, uint32_t delayMs, uint32_t count,
               uint32_t seed) {
    const DtlHandle client = DtlConnectWithin(dtl, DTL_PEER_CONNECT_TIMEOUT_MS);
    if (client == nullptr)
        return DTL_PEER_NO_CONNECTION;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::vector<uint8_t> block(count), expected(count);
    DtlRoadFill(expected.data(), count, seed);
    const int32_t received = dtl.WaitForData(client, block.data(), count);
    dtl.Disconnect(client);
    if (received != 1)
        return DTL_PEER_TRANSFER_FAILED;
    return block == expected ? DTL_PEER_OK : DTL_PEER_CORRUPT;
}

// hold-client: connects and stays, until the test kills it.
int HoldClient(const DtlLibrary &dtl) {
    if (DtlConnectWithin(dtl, DTL_PEER_CONNECT_TIMEOUT_MS) == nullptr)
        return DTL_PEER_NO_CONNECTION;
    SleepForever();
}

// stall-server: accepts one client and never reads or answers.
int StallServer(const DtlLibrary &dtl) {
    const DtlHandle instance = dtl.Create();
    if (instance == nullptr || dtl.WaitForConnect(instance) != instance)
        return DTL_PEER_NO_CONNECTION;
    SleepForever();
}

// blocks-server, blocks-client: a fixed series of blocks each way that both
// ends know, so peers of two builds (another processor, the other byte
// order) check each other without sending a number of their own.  A block
// goes as its writes and is taken as its reads; the last one's second read
// straddles its two writes.  The empty block is written but not read: a
// zero-count read waits until something arrives, as a pipe's does.
struct DtlPeerBlock {
    std::vector<uint32_t> writes, reads;
    uint32_t Size() const { return std::accumulate(writes.begin(), writes.end(), 0u); }
};
const DtlPeerBlock DtlPeerBlocks[] = {
    {{0}, {}}, {{1}, {1}}, {{1002}, {1002}}, {{65536}, {65536}}, {{700, 700}, {1, 1001, 398}},
};

// A read that asks for more than has been written is short, and nothing but
// time tells the reader that the writer's next write has been made: once a
// block's first byte is in, the reader gives the writer this long.
constexpr uint32_t DTL_PEER_STRADDLE_DELAY_MS = 1000;

int SendBlock(const DtlLibrary &dtl, DtlHandle end, const DtlPeerBlock &block, uint32_t seed) {
    std::vector<uint8_t> bytes(block.Size() + 1); // never a null buffer, even when empty
    DtlRoadFill(bytes.data(), block.Size(), seed);
    uint32_t at = 0;
    for (uint32_t count : block.writes) {
        if (dtl.SendData(end, bytes.data() + at, count) != 1)
            return DTL_PEER_TRANSFER_FAILED;
        at += count;
    }
    return DTL_PEER_OK;
}

int ReceiveBlock(const DtlLibrary &dtl, DtlHandle end, const DtlPeerBlock &block, uint32_t seed) {
    // One byte more than the block: never a null buffer, and one that
    // must stay as it was.
    std::vector<uint8_t> bytes(block.Size() + 1), expected(block.Size() + 1);
    DtlRoadFill(expected.data(), block.Size(), seed);
    uint32_t at = 0;
    for (uint32_t count : block.reads) {
        if (dtl.WaitForData(end, bytes.data() + at, count) != 1)
            return DTL_PEER_TRANSFER_FAILED;
        if (at == 0 && block.writes.size() > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(DTL_PEER_STRADDLE_DELAY_MS));
        at += count;
    }
    return bytes == expected ? DTL_PEER_OK : DTL_PEER_CORRUPT;
}

// Each block goes from client to server, then back with another fill.
int Blocks(const DtlLibrary &dtl, DtlHandle end, bool serving) {
    const char *role = serving ? "blocks-server" : "blocks-client";
    uint32_t seed = 1;
    for (const DtlPeerBlock &block : DtlPeerBlocks) {
        for (bool receiving : {serving, !serving}) {
            const int result = receiving ? ReceiveBlock(dtl, end, block, seed)
                                         : SendBlock(dtl, end, block, seed);
            if (result != DTL_PEER_OK) {
                const char *what = !receiving                  ? "was not sent"
                                   : result == DTL_PEER_CORRUPT ? "arrived changed"
                                                                : "did not arrive whole";
                std::fprintf(stderr, "%s: the %u-byte block %s\n", role, block.Size(), what);
                return result;
            }
            ++seed;
        }
    }
    return DTL_PEER_OK;
}

int BlocksServer(const DtlLibrary &dtl) {
    const DtlHandle instance = dtl.Create();
    if (instance == nullptr || dtl.WaitForConnect(instance) != instance)
        return DTL_PEER_NO_CONNECTION;
    const int result = Blocks(dtl, instance, true);
    dtl.Close(instance);
    return result;
}

int BlocksClient(const DtlLibrary &dtl) {
    const DtlHandle client = DtlConnectWithin(dtl, DTL_PEER_CONNECT_TIMEOUT_MS);
    if (client == nullptr)
        return DTL_PEER_NO_CONNECTION;
    const int result = Blocks(dtl, client, false);
    dtl.Disconnect(client);
    return result;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: dtl_peer road-server | road-client SEED ROUNDS MAXSIZE"
                 " | soak-client CONNECTIONS TRIPS SEED"
                 " | slow-reader DELAYMS COUNT SEED | hold-client"
                 " | stall-server | blocks-server | blocks-client\n");
    return DTL_PEER_USAGE;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return Usage();
    const std::string role = argv[1];
    const DtlLibrary &dtl = DtlLibrary::Shared();
    dtl.Init();
    if (role == "road-server" && argc == 2)
        return RoadServer(dtl);
    if (role == "road-client" && argc == 5)
        return RoadClient(dtl, Number(argv[2]), Number(argv[3]), Number(argv[4]));
    if (role == "soak-client" && argc == 5)
        return SoakClient(dtl, Number(argv[2]), Number(argv[3]), Number(argv[4]));
    if (role == "slow-reader" && argc == 5)
        return SlowReader(dtl, Number(argv[2]), Number(argv[3]), Number(argv[4]));
    if (role == "hold-client" && argc == 2)
        return HoldClient(dtl);
    if (role == "stall-server" && argc == 2)
        return StallServer(dtl);
    if (role == "blocks-server" && argc == 2)
        return BlocksServer(dtl);
    if (role == "blocks-client" && argc == 2)
        return BlocksClient(dtl);
    return Usage();
}
