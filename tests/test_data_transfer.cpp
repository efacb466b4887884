// Moving bytes on a connected end: exact counts, one OS call per direction,
// nothing added, and the request/reply road between two processes.
#include "DtlConnectedPair.h"
#include "DtlInitialised.h"
#include "DtlRoad.h"
#include "DtlTestPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace {

using DataTransfer = DtlConnectedPair;

TEST_F(DataTransfer, NullPointersMoveNothing) {
    char buffer[4] = {};
    ASSERT_EQ(dtl.SendData(client, "abcd", 4), 1);
    EXPECT_EQ(dtl.WaitForData(nullptr, buffer, 4), 0);
    EXPECT_EQ(dtl.WaitForData(server, nullptr, 4), 0);
    // Nothing was read: the bytes are all still in the pipe.
    ASSERT_EQ(dtl.WaitForData(server, buffer, 4), 1);
    EXPECT_EQ(std::string(buffer, 4), "abcd");

    EXPECT_EQ(dtl.SendData(nullptr, "lost", 4), 0);
    EXPECT_EQ(dtl.SendData(client, nullptr, 4), 0);
    EXPECT_EQ(dtl.SendAndWait(nullptr, "lost", 4, buffer, 4), 0);
    EXPECT_EQ(dtl.SendAndWait(client, nullptr, 4, buffer, 4), 0);
    EXPECT_EQ(dtl.SendAndWait(client, "lost", 4, nullptr, 4), 0);
    // Nothing was sent: the next bytes the server sees are these.
    ASSERT_EQ(dtl.SendData(client, "wxyz", 4), 1);
    ASSERT_EQ(dtl.WaitForData(server, buffer, 4), 1);
    EXPECT_EQ(std::string(buffer, 4), "wxyz");
}

TEST_F(DataTransfer, BytesCrossUnchangedWithNothingAdded) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        all += static_cast<char>(byte);
    ASSERT_EQ(dtl.SendData(client, all.data(), 256), 1);
    char received[257] = {};
    // One byte more than was sent comes back short: no header, no terminator.
    EXPECT_EQ(dtl.WaitForData(server, received, 257), 0);
    EXPECT_EQ(std::string(received, 256), all);
}

TEST_F(DataTransfer, AZeroCountStillGoesToTheOsAndSucceeds) {
    char buffer[1] = {'x'};
    EXPECT_EQ(dtl.SendData(client, buffer, 0), 1);
    EXPECT_EQ(dtl.SendData(server, buffer, 0), 1);
    ASSERT_EQ(dtl.SendData(server, "r", 1), 1);
    EXPECT_EQ(dtl.SendAndWait(client, buffer, 0, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 'r');
}

TEST_F(DataTransfer, AShortReadFailsAndItsBytesAreGoneFromThePipe) {
    char buffer[8] = {};
    ASSERT_EQ(dtl.SendData(client, "abc", 3), 1);
    EXPECT_EQ(dtl.WaitForData(server, buffer, 8), 0);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    ASSERT_EQ(dtl.SendData(client, "defgh", 5), 1);
    ASSERT_EQ(dtl.WaitForData(server, buffer, 5), 1);
    EXPECT_EQ(std::string(buffer, 5), "defgh");
}

TEST_F(DataTransfer, AReplyWrittenInTwoPartsFailsAfterTheFirstPart) {
    std::thread peer([&] {
        char request[4];
        ASSERT_EQ(dtl.WaitForData(server, request, 4), 1);
        ASSERT_EQ(dtl.SendData(server, "re", 2), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(dtl.SendData(server, "ly", 2), 1);
    });
    char reply[4] = {};
    EXPECT_EQ(dtl.SendAndWait(client, "ask?", 4, reply, 4), 0);
    EXPECT_EQ(std::string(reply, 2), "re");
    peer.join();
    ASSERT_EQ(dtl.WaitForData(client, reply, 2), 1);
    EXPECT_EQ(std::string(reply, 2), "ly");
}

TEST_F(DataTransfer, AClosedPeerFailsReadsAndWrites) {
    char buffer[4];
    ASSERT_EQ(dtl.SendData(client, "last", 4), 1);
    dtl.Disconnect(client);
    client = nullptr;
    // What was written before the close can still be read; then nothing.
    EXPECT_EQ(dtl.WaitForData(server, buffer, 4), 1);
    EXPECT_EQ(dtl.WaitForData(server, buffer, 4), 0);
    EXPECT_EQ(dtl.SendData(server, "gone", 4), 0);
}

TEST_F(DataTransfer, TheServerClosingFailsTheClientsRoundTrip) {
    char buffer[4];
    dtl.Close(server);
    server = nullptr;
    EXPECT_EQ(dtl.SendAndWait(client, "ask?", 4, buffer, 4), 0);
    EXPECT_EQ(dtl.WaitForData(client, buffer, 4), 0);
}

TEST_F(DataTransfer, AWriteCanBeReadInPiecesAndWritesThatArrivedReadAsOne) {
    std::vector<uint8_t> block(100000), received(block.size());
    DtlRoadFill(block.data(), block.size(), 5);
    std::thread writer([&] {
        EXPECT_EQ(dtl.SendData(client, block.data(), uint32_t(block.size())), 1);
        EXPECT_EQ(dtl.SendData(client, "abc", 3), 1);
        EXPECT_EQ(dtl.SendData(client, "defgh", 5), 1);
    });
    uint32_t offset = 0;
    for (const uint32_t piece : {1u, 9u, 4096u, 65536u}) {
        ASSERT_EQ(dtl.WaitForData(server, received.data() + offset, piece), 1) << piece;
        offset += piece;
    }
    const uint32_t rest = 100000 - (1 + 9 + 4096 + 65536);
    ASSERT_EQ(dtl.WaitForData(server, received.data() + 100000 - rest, rest), 1);
    EXPECT_TRUE(received == block);
    writer.join();
    char joined[8];
    ASSERT_EQ(dtl.WaitForData(server, joined, 8), 1);
    EXPECT_EQ(std::string(joined, 8), "abcdefgh");
}

// This process as the client of a road-server peer process, which checks
// every request it gets and exits 0 only if none was corrupt.
class RoadToAServerProcess : public DtlInitialised {
protected:
    DtlTestProcess server = DtlTestProcess::Start("dtl_peer", {"road-server"});
    DtlHandle client = nullptr;

    void SetUp() override {
        DtlInitialised::SetUp();
        client = DtlConnectWithin(dtl, 30000);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        if (client != nullptr) {
            EXPECT_NE(dtl.Disconnect(client), 0);
            EXPECT_EQ(server.Wait(30000), 0) << "the server saw a corrupt request";
        }
        DtlInitialised::TearDown();
    }
};

// However the OS splits a large write, a reader that asks for all of it
// gets all of it in one receive.
TEST_F(RoadToAServerProcess, LargeWritesAreReadWholeByOneReceive) {
    std::mt19937 random(11);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(DtlRoadRoundTrip(dtl, client, random, 65536, 65536)) << i;
    for (const uint32_t size : {36543u, 36545u, 1u << 22, 16u << 20})
        ASSERT_TRUE(DtlRoadRoundTrip(dtl, client, random, size, size)) << size;
}

// Sizes that matter around the 1002-byte pipe buffer and either side of
// the 4 KiB up to which a block goes through one copy, then random ones.
std::vector<std::pair<uint32_t, uint32_t>> RoadSizes(std::mt19937 &random) {
    std::vector<std::pair<uint32_t, uint32_t>> sizes = {
        {1, 1}, {1002, 1002}, {1003, 1}, {1, 1003}, {4096, 4097}, {4097, 4096}, {4096, 65536},
        {1u << 20, 1}, {1, 1u << 20}, {1u << 20, 1u << 20}};
    std::uniform_int_distribution<uint32_t> size(1, 1u << 20);
    for (int i = 0; i < 24; ++i)
        sizes.emplace_back(size(random), size(random));
    return sizes;
}

TEST_F(RoadToAServerProcess, AClientHereAndTheServerAgreeOnEveryByte) {
    const uint32_t seed = std::random_device{}();
    std::mt19937 random(seed);
    for (const auto &size : RoadSizes(random))
        ASSERT_TRUE(DtlRoadRoundTrip(dtl, client, random, size.first, size.second))
            << "request " << size.first << " reply " << size.second << " seed "
            << seed;
}

TEST(RequestReplyRoad, AServerHereAndAClientProcessAgreeOnEveryByte) {
    const DtlLibrary &dtl = DtlLibrary::Shared();
    dtl.Init();
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    const uint32_t seed = std::random_device{}();
    constexpr uint32_t rounds = 32;
    DtlTestProcess client = DtlTestProcess::Start(
        "dtl_peer", {"road-client", std::to_string(seed), std::to_string(rounds),
                     std::to_string(1u << 20)});
    ASSERT_EQ(dtl.WaitForConnect(instance), instance);
    const DtlRoadServed served = DtlRoadServe(dtl, instance);
    dtl.Close(instance);
    EXPECT_EQ(served.requests, rounds) << "seed " << seed;
    EXPECT_EQ(served.corrupt, 0u) << "seed " << seed;
    EXPECT_EQ(client.Wait(30000), 0) << "the client saw a wrong reply, seed " << seed;
    dtl.Cleanup();
}

} // namespace
