// Server instances: creating, waiting for a client, and the close that
// delivers what the client has not yet read.
#include "DtlRoad.h"
#include "DtlConnectedPair.h"
#include "DtlInitialised.h"
#include "DtlTestLibrary.h"
#include "DtlTestPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using ServerEndpoint = DtlInitialised;

TEST_F(ServerEndpoint, NullHandlesFailAtOnce) {
    EXPECT_EQ(dtl.WaitForConnect(nullptr), nullptr);
    dtl.Close(nullptr); // must simply return
}

TEST_F(ServerEndpoint, EachCreateAddsAnInstanceAndClientsTakeTheFreeOnes) {
    const DtlHandle first = dtl.Create();
    const DtlHandle second = dtl.Create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);

    // The wait on the first instance gets its own thread because it can block until a client
    // arrives, and this thread has to stay free to make the connects that end it. The second
    // instance is waited on inline further down: by then both clients are connected, so one is
    // already there and the wait has nothing to block on.
    std::thread waiter([&] { EXPECT_EQ(dtl.WaitForConnect(first), first); });
    const DtlHandle clientA = dtl.Connect(nullptr);
    const DtlHandle clientB = dtl.Connect(nullptr);
    waiter.join();
    ASSERT_NE(clientA, nullptr);
    ASSERT_NE(clientB, nullptr);
    EXPECT_EQ(dtl.WaitForConnect(second), second);

    // Each client reached a different instance.
    EXPECT_EQ(dtl.SendData(clientA, "A", 1), 1);
    EXPECT_EQ(dtl.SendData(clientB, "B", 1), 1);
    char fromFirst = 0, fromSecond = 0;
    EXPECT_EQ(dtl.WaitForData(first, &fromFirst, 1), 1);
    EXPECT_EQ(dtl.WaitForData(second, &fromSecond, 1), 1);
    // Which client lands on which instance is left open, so the bytes are compared as a set: B on
    // the first and A on the second passes as well. Had one byte turned up twice, say A and A, the
    // set would shrink to a single element and the comparison would fail.
    EXPECT_EQ((std::set<char>{fromFirst, fromSecond}), (std::set<char>{'A', 'B'}));

    dtl.Disconnect(clientA);
    dtl.Disconnect(clientB);
    dtl.Close(first);
    dtl.Close(second);
}

// A client in the busy-retry loop opens the new instance before the host
// gets to wait on it: that is a good connection, not a failure.
TEST_F(ServerEndpoint, AClientThatCameFirstIsConnected) {
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(dtl.WaitForConnect(instance), instance);
    // One byte more than is sent, zeroed, so that the two received bytes end in the terminator
    // EXPECT_STREQ needs.
    char reply[3] = {};
    EXPECT_EQ(dtl.SendData(instance, "ok", 2), 1);
    EXPECT_EQ(dtl.WaitForData(client, reply, 2), 1);
    EXPECT_STREQ(reply, "ok");
    dtl.Disconnect(client);
    dtl.Close(instance);
}

TEST_F(ServerEndpoint, AClosedInstanceIsGoneForGood) {
    const DtlHandle instance = dtl.Create();
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(dtl.WaitForConnect(instance), instance);
    dtl.Disconnect(client);
    dtl.Close(instance);
    // Null alone is not enough here. The connect must also give up promptly when no instance
    // exists, so the time it takes is bounded too.
    const auto start = Clock::now();
    EXPECT_EQ(dtl.Connect(nullptr), nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "it waited";
}

using ConnectedServer = DtlConnectedPair;

// Waiting on an instance that already has its client must hand back the same handle and leave the
// connection usable, which the one-byte transfer then shows.
TEST_F(ConnectedServer, AConnectedInstanceAskedAgainIsStillConnected) {
    EXPECT_EQ(dtl.WaitForConnect(server), server);
    char byte = 0;
    ASSERT_EQ(dtl.SendData(client, "c", 1), 1);
    EXPECT_EQ(dtl.WaitForData(server, &byte, 1), 1);
    EXPECT_EQ(byte, 'c');
}

TEST_F(ServerEndpoint, AClientGoneBeforeTheWaitFailsItAndLeavesItsBytes) {
    const DtlHandle instance = dtl.Create();
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(dtl.SendData(client, "bye", 3), 1);
    EXPECT_NE(dtl.Disconnect(client), 0);
    // Clears the last error first, so the value checked after the wait comes from that wait and
    // not from an earlier call.
    DtlTestSetLastError(0);
    EXPECT_EQ(dtl.WaitForConnect(instance), nullptr);
    EXPECT_EQ(DtlTestLastError(), DtlTestOsErrors.clientGoneBeforeWait);
    // The failed wait does not discard what the client sent before it left: the three bytes can
    // still be read from the instance, and it still has to be closed afterwards.
    char bytes[3] = {};
    EXPECT_EQ(dtl.WaitForData(instance, bytes, 3), 1);
    EXPECT_EQ(std::string(bytes, 3), "bye");
    dtl.Close(instance);
}

TEST_F(ServerEndpoint, CloseReturnsOnlyOnceTheClientHasReadEverything) {
    // The peer process is told to delay 1500 ms and is given the same count and seed used to fill
    // the block here, so its exit code can report whether the bytes arrived intact.
    constexpr uint32_t count = 500, seed = 77, readerDelayMs = 1500;
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    DtlTestProcess reader = DtlTestProcess::Start(
        "dtl_peer", {"slow-reader", std::to_string(readerDelayMs),
                     std::to_string(count), std::to_string(seed)});
    ASSERT_EQ(dtl.WaitForConnect(instance), instance);
    std::vector<uint8_t> block(count);
    DtlRoadFill(block.data(), count, seed);
    ASSERT_EQ(dtl.SendData(instance, block.data(), count), 1);
    const auto start = Clock::now();
    dtl.Close(instance);
    // The lower bound is half the delay, 750 ms, because the clock starts only after the connect
    // and the send, when part of the reader's delay may already have passed.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(readerDelayMs / 2))
        << "closed before the client read";
    EXPECT_EQ(reader.Wait(30000), 0) << "the client did not get the bytes intact";
}

// The counterpart of the slow reader: six bytes are still unread, but the client that could read
// them has gone, so a close that waited for them to be read would have nothing to end it.
TEST_F(ServerEndpoint, CloseDoesNotWaitForAClientThatLeft) {
    const DtlHandle instance = dtl.Create();
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(dtl.WaitForConnect(instance), instance);
    ASSERT_EQ(dtl.SendData(instance, "unread", 6), 1);
    dtl.Disconnect(client);
    const auto start = Clock::now();
    dtl.Close(instance);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

} // namespace
