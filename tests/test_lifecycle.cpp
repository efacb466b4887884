// The initialised flag: what sets and clears it, what it gates, and what
// leaves it alone.
#include "DtlTestLibrary.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Each test holds its own reference, so the module really leaves between
// tests and every test starts from a fresh load.
class Lifecycle : public ::testing::Test {
protected:
    DtlLibrary dtl = DtlLibrary::Load();
    void TearDown() override { dtl.Unload(); }
};

TEST_F(Lifecycle, InitAndCleanupFollowTheFlag) {
    struct Step {
        bool init;
        int32_t expected;
    };
    // Cleanup before init, repeated init, repeated cleanup.
    const Step steps[] = {{false, 0}, {true, 1}, {true, 1},
                          {false, 1}, {false, 0}, {true, 1}, {false, 1}};
    for (const Step &step : steps)
        EXPECT_EQ(step.init ? dtl.Init() : dtl.Cleanup(), step.expected);
}

TEST_F(Lifecycle, ConnectionsNeedInitAndCreateNothingWithout) {
    EXPECT_EQ(dtl.Create(), nullptr);
    EXPECT_EQ(dtl.Connect(nullptr), nullptr);
    dtl.Init();
    // The refused create made no instance: a client finds none to open.
    EXPECT_EQ(dtl.Connect(nullptr), nullptr);
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    dtl.Cleanup();
    EXPECT_EQ(dtl.Create(), nullptr);
    EXPECT_EQ(dtl.Connect(nullptr), nullptr);
    dtl.Close(instance);
}

TEST_F(Lifecycle, HandlesKeepWorkingAfterCleanup) {
    dtl.Init();
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(dtl.Cleanup(), 1);

    EXPECT_EQ(dtl.WaitForConnect(instance), instance);
    char request[] = "ping", reply[] = "pong", received[5] = {};
    EXPECT_EQ(dtl.SendData(client, request, 4), 1);
    EXPECT_EQ(dtl.WaitForData(instance, received, 4), 1);
    EXPECT_STREQ(received, "ping");
    EXPECT_EQ(dtl.SendData(instance, reply, 4), 1);
    EXPECT_EQ(dtl.SendAndWait(client, request, 0, received, 4), 1);
    EXPECT_STREQ(received, "pong");
    EXPECT_NE(dtl.Disconnect(client), 0);
    dtl.Close(instance);
}

TEST_F(Lifecycle, LoadingUnloadingAndThreadsLeaveTheFlag) {
    for (const int32_t initialised : {0, 1}) {
        if (initialised)
            dtl.Init();
        DtlLibrary second = DtlLibrary::Load(); // another reference, same module
        std::thread([] {}).join();
        second.Unload();
        std::thread([] {}).join();
        EXPECT_EQ(dtl.Cleanup(), initialised);
    }
}

TEST_F(Lifecycle, AFreshLoadStartsNotInitialised) {
    dtl.Init();
    dtl.Unload();
    dtl = DtlLibrary::Load();
    EXPECT_EQ(dtl.Cleanup(), 0);
}

} // namespace
