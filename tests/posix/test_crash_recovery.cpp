// Connecting survives crashes and races: a process killed at any step of
// connecting or creating strands nothing, a slow claimer keeps its instance,
// waiters learn fast that the busy servers died, and no file of a dead
// process outlives the next process that meets it.
#include "DtlConnectedPair.h"
#include "DtlJoinedThread.h"
#include "DtlRendezvousFiles.h"
#include "DtlTestPlatform.h"
#include "DtlWithin.h"
#include "posix/DtlInterposedCalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "At once": no wait for a free instance (those last seconds); this leaves
// room for a loaded machine.
constexpr auto AtOnce = 1000ms;
// What a waiter may take to notice a change, including the machine's noise.
constexpr auto Promptly = 100ms;

std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class CrashRecovery : public DtlInitialised {
protected:
    void SetUp() override {
        DtlInitialised::SetUp();
        // The directory exists, so the steps counted below are the same each time.
        dtl.Close(dtl.Create());
        ASSERT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
    }
    void TearDown() override {
        DtlDisarmFaults();
        DtlInitialised::TearDown();
    }

    // A byte the client sends reaches this instance: they are each other's.
    void ExpectPaired(DtlHandle client, DtlHandle instance, char byte) {
        ASSERT_EQ(dtl.SendData(client, &byte, 1), 1);
        char received = 0;
        ASSERT_EQ(dtl.WaitForData(instance, &received, 1), 1);
        EXPECT_EQ(received, byte) << "the instance went to another client";
    }

    // A fresh pair connects at once, and then the directory holds its
    // instance alone.
    void ExpectAFreshPairConnectsAtOnce(const std::string &what) {
        const DtlHandle server = dtl.Create();
        ASSERT_NE(server, nullptr) << what;
        const auto start = Clock::now();
        const DtlHandle client = dtl.Connect(nullptr);
        EXPECT_LT(Since(start), AtOnce) << what;
        ASSERT_NE(client, nullptr) << what;
        ASSERT_EQ(dtl.WaitForConnect(server), server) << what;
        EXPECT_EQ(DtlInstanceFiles().size(), 1u) << what << ": a dead process's file is left";
        ASSERT_EQ(dtl.SendData(server, "ok", 2), 1) << what;
        char reply[2];
        EXPECT_EQ(dtl.WaitForData(client, reply, 2), 1) << what;
        dtl.Disconnect(client);
        dtl.Close(server);
        EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{}) << what;
    }
};

struct Step {
    const char *call;
    unsigned nth;
    bool afterItsConnect; // the instance was already the dead client's
};

TEST_F(CrashRecovery, AClientKilledAtAnyStepOfConnectingStrandsNothing) {
    const Step steps[] = {{"socket", 1, false}, {"connect", 1, false}, {"fcntl", 1, true},
                          {"getsockopt", 1, true}};
    for (const Step &step : steps) {
        const std::string what = std::string("client killed at ") + step.call;
        const DtlHandle instance = dtl.Create();
        DtlTestProcess client = DtlTestProcess::Start(
            "dtl_fault_peer", {"client", step.call, std::to_string(step.nth)});
        ASSERT_EQ(client.Wait(10000), 137) << what << ": it did not reach that call";
        if (step.afterItsConnect) {
            // As on Windows: its client came and went, and the instance is used up.
            errno = 0;
            EXPECT_EQ(dtl.WaitForConnect(instance), nullptr) << what;
            EXPECT_EQ(errno, EPIPE) << what;
            char byte;
            EXPECT_EQ(dtl.WaitForData(instance, &byte, 1), 0) << what;
        } else {
            const auto start = Clock::now();
            const DtlHandle next = dtl.Connect(nullptr);
            EXPECT_LT(Since(start), AtOnce) << what;
            ASSERT_NE(next, nullptr) << what << ": the instance was stranded";
            EXPECT_EQ(dtl.WaitForConnect(instance), instance) << what;
            dtl.Disconnect(next);
        }
        dtl.Close(instance);
        ExpectAFreshPairConnectsAtOnce(what);
    }
}

TEST_F(CrashRecovery, AServerKilledAtAnyStepLeavesNoInstanceToWaitFor) {
    const Step steps[] = {{"socket", 1, false}, {"fcntl", 1, false}, {"bind", 1, false},
                          {"chmod", 1, false},  {"listen", 1, false}, {"renameat2", 1, false},
                          {"poll", 1, false}};
    for (const Step &step : steps) {
        const std::string what = std::string("server killed at ") + step.call + " " +
                                 std::to_string(step.nth);
        DtlTestProcess server = DtlTestProcess::Start(
            "dtl_fault_peer", {"server", step.call, std::to_string(step.nth)});
        ASSERT_EQ(server.Wait(10000), 137) << what << ": it did not reach that call";
        const auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(dtl.Connect(nullptr), nullptr) << what;
        EXPECT_EQ(errno, ENOENT) << what;
        EXPECT_LT(Since(start), AtOnce) << what << ": it waited for a dead instance";
        ExpectAFreshPairConnectsAtOnce(what);
    }
}

TEST_F(CrashRecovery, AFailingClaimLeavesItsOwnErrorAndTheInstanceFree) {
    const DtlHandle instance = dtl.Create();
    for (const DtlFault &fault : {DtlFault{DtlCall::Socket, 1, EMFILE}, DtlFault{DtlCall::Connect, 1, ENOBUFS}}) {
        DtlArmFaults({fault});
        errno = 0;
        EXPECT_EQ(dtl.Connect(nullptr), nullptr) << DtlCallName(fault.call);
        EXPECT_EQ(errno, fault.error) << DtlCallName(fault.call);
    }
    DtlDisarmFaults();
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(dtl.WaitForConnect(instance), instance);
    dtl.Disconnect(client);
    dtl.Close(instance);
}

// Held between its connect and its next step, across a second boundary:
// another client waits meanwhile, and never takes the instance.
TEST_F(CrashRecovery, ASlowClaimerKeepsItsInstance) {
    const DtlHandle first = dtl.Create();
    DtlHandle accepted = nullptr;
    DtlJoinedThread server([&] { accepted = dtl.WaitForConnect(first); });
    std::this_thread::sleep_for(200ms);
    DtlArmFaults({{DtlCall::Fcntl, 1, 0, SIZE_MAX, 1500}});
    DtlHandle slow = nullptr, other = nullptr;
    DtlJoinedThread slowClient([&] { slow = dtl.Connect(nullptr); });
    std::this_thread::sleep_for(200ms);
    DtlJoinedThread otherClient([&] { other = dtl.Connect(nullptr); });
    server.Join();
    ASSERT_EQ(accepted, first);
    slowClient.Join();
    ASSERT_NE(slow, nullptr);
    ExpectPaired(slow, first, 'S');

    const DtlHandle second = dtl.Create();
    otherClient.Join();
    ASSERT_NE(other, nullptr) << "the other client did not wait";
    ASSERT_EQ(dtl.WaitForConnect(second), second);
    ExpectPaired(other, second, 'O');
    for (DtlHandle end : {slow, other})
        dtl.Disconnect(end);
    dtl.Close(first);
    dtl.Close(second);
}

TEST_F(CrashRecovery, AWaiterLearnsFastThatTheBusyServersDied) {
    DtlTestProcess server = DtlTestProcess::Start("dtl_peer", {"road-server"});
    ASSERT_TRUE(DtlFreeInstanceFilesBecome(1, 10s));
    const DtlHandle holder = dtl.Connect(nullptr);
    ASSERT_NE(holder, nullptr);
    auto waiter = std::async(std::launch::async, [this] {
        errno = 0;
        const DtlHandle end = dtl.Connect(nullptr);
        return std::pair{end, errno};
    });
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "it did not wait";
    server.Kill(); // returns once the server is gone
    const auto died = Clock::now();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    const auto released = Since(died);
    std::printf("waiter released %lld ms after the server died\n", (long long)released.count());
    EXPECT_LT(released, Promptly);
    const auto [end, error] = waiter.get();
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(error, ENOENT);
    dtl.Disconnect(holder);
    EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
}

TEST_F(CrashRecovery, AWaiterTakesANewInstanceFast) {
    const DtlHandle taken = dtl.Create();
    const DtlHandle holder = dtl.Connect(nullptr);
    ASSERT_EQ(dtl.WaitForConnect(taken), taken);
    auto waiter = std::async(std::launch::async, [this] { return dtl.Connect(nullptr); });
    std::this_thread::sleep_for(500ms);
    const DtlHandle fresh = dtl.Create();
    const auto created = Clock::now();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    const auto took = Since(created);
    std::printf("waiter connected %lld ms after the instance appeared\n", (long long)took.count());
    EXPECT_LT(took, Promptly);
    const DtlHandle client = waiter.get();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(dtl.WaitForConnect(fresh), fresh);
    for (DtlHandle end : {holder, client})
        dtl.Disconnect(end);
    dtl.Close(taken);
    dtl.Close(fresh);
}

// An instance whose one place is held by a client its server has not
// accepted yet is busy: the next client marks it taken and waits for an
// instance, as on Windows, instead of trying it again and again.
TEST_F(CrashRecovery, AnInstanceWithAQueuedClientIsWaitedFor) {
    const DtlHandle queued = dtl.Create();
    const DtlHandle first = dtl.Connect(nullptr);
    ASSERT_NE(first, nullptr);
    auto waiter = std::async(std::launch::async, [this] { return dtl.Connect(nullptr); });
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "it did not wait";
    EXPECT_EQ(DtlEntriesOf("taken/" + std::to_string(getpid()) + "/", false).size(), 1u)
        << "the queued instance is not marked taken";
    const DtlHandle fresh = dtl.Create();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    const DtlHandle second = waiter.get();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dtl.WaitForConnect(queued), queued);
    EXPECT_EQ(dtl.WaitForConnect(fresh), fresh);
    ExpectPaired(first, queued, '1');
    ExpectPaired(second, fresh, '2');
    for (DtlHandle end : {first, second})
        dtl.Disconnect(end);
    dtl.Close(queued);
    dtl.Close(fresh);
}

// A server of the same pid as a dead one (a new PID namespace, as after a
// container restart) meets the dead one's file, named after its own pid.
TEST_F(CrashRecovery, ADeadNamesakeDoesNotFailCreate) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for a PID namespace";
    DtlTestProcess dead = DtlTestProcess::Start("dtl_fault_peer", {"pid-one-server", "renameat2", "1"});
    ASSERT_EQ(dead.Wait(10000), 137);
    ASSERT_EQ(DtlInstanceFiles().size(), 1u) << "the dead server's file";
    DtlTestProcess server = DtlTestProcess::Start("dtl_fault_peer", {"pid-one-server"});
    ASSERT_TRUE(DtlWithin<bool>(10s, [this] {
        for (;;) {
            if (const DtlHandle client = dtl.Connect(nullptr)) {
                dtl.Disconnect(client);
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
    }).value_or(false)) << "the second server never made its instance";
    EXPECT_EQ(server.Wait(0), -1) << "the second server failed";
    server.Kill(); // its process 1 dies with it, a moment later
    EXPECT_TRUE(DtlWithin<bool>(10s, [this] {
        for (;;) {
            dtl.Close(dtl.Create()); // sweeps what the killed one left
            if (DtlInstanceFiles().empty())
                return true;
            std::this_thread::sleep_for(10ms);
        }
    }).value_or(false)) << "the killed server's file stayed";
}

// Servers and clients killed at random moments of their lives, a few
// hundred times: each time a fresh pair connects at once and the directory
// then holds its instance alone.
TEST_F(CrashRecovery, RandomKillsLeaveNothingBehind) {
    const uint32_t seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    const auto end = Clock::now() + 40s;
    int trials = 0;
    for (; trials < 300 && Clock::now() < end; ++trials) {
        DtlTestProcess server = DtlTestProcess::Start("dtl_peer", {"road-server"});
        DtlTestProcess client = DtlTestProcess::Start("dtl_peer", {"road-client", "1", "1000000", "64"});
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
        if (random() % 2 == 0)
            server.Kill();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        client.Kill();
        server.Kill();
        ExpectAFreshPairConnectsAtOnce("trial " + std::to_string(trials) + " seed " +
                                       std::to_string(seed));
        if (HasFailure())
            break;
    }
    std::printf("%d trials\n", trials);
}

} // namespace
