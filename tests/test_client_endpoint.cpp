// Client ends: opening the pipe, the bounded retry while every instance is
// busy, and disconnecting.
#include "DtlInitialised.h"
#include "DtlTestLibrary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

using ClientEndpoint = DtlInitialised;

// Nothing here has called Create, so the connect must be refused outright instead of entering the
// busy retry.
TEST_F(ClientEndpoint, NoInstanceFailsAtOnceWithoutWaiting) {
    const auto start = Clock::now();
    EXPECT_EQ(dtl.Connect(nullptr), nullptr);
    // Five seconds leaves slack for a loaded machine, yet stays well below the 15 seconds that the
    // busy test treats as a full time-out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ClientEndpoint, AListeningInstanceConnectsAndReleasesTheServersWait) {
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    DtlHandle accepted = nullptr;
    std::thread server([&] { accepted = dtl.WaitForConnect(instance); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let it block
    const DtlHandle client = dtl.Connect(nullptr);
    // The join comes before the assertions because the thread writes accepted, and because an
    // ASSERT that returned with the thread still joinable would end the process through
    // std::terminate.
    server.join();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(accepted, instance);
    EXPECT_NE(dtl.Disconnect(client), 0);
    dtl.Close(instance);
}

TEST_F(ClientEndpoint, TheArgumentHasNoEffect) {
    int local = 0;
    // A library that wrote through the argument would change local, which the last check looks
    // for; one that followed a value such as 1 would most likely crash.
    void *const arguments[] = {nullptr, reinterpret_cast<void *>(1), &local,
                               reinterpret_cast<void *>(UINTPTR_MAX),
                               reinterpret_cast<void *>(0xDEADBEEF)};
    for (void *argument : arguments) {
        const DtlHandle instance = dtl.Create();
        const DtlHandle client = dtl.Connect(argument);
        EXPECT_NE(client, nullptr) << argument;
        // The client is already connected when this wait begins, so it must return the instance
        // without needing another client.
        EXPECT_EQ(dtl.WaitForConnect(instance), instance) << argument;
        dtl.Disconnect(client);
        dtl.Close(instance);
    }
    EXPECT_EQ(local, 0);
}

TEST_F(ClientEndpoint, DisconnectOfNullIsZeroAndOfAnEndIsNonzero) {
    EXPECT_EQ(dtl.Disconnect(nullptr), 0);
    const DtlHandle instance = dtl.Create();
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_NE(dtl.Disconnect(client), 0);
    dtl.Close(instance);
}

// Every instance is taken; the client waits until the server adds one,
// then takes it before the server waits on it.
TEST_F(ClientEndpoint, ABusyClientWaitsForAFreeInstance) {
    const DtlHandle taken = dtl.Create();
    const DtlHandle first = dtl.Connect(nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(dtl.WaitForConnect(taken), taken);

    DtlHandle second = nullptr;
    const auto start = Clock::now();
    std::thread client([&] { second = dtl.Connect(nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const DtlHandle fresh = dtl.Create();
    client.join();
    const auto waited = Clock::now() - start;
    ASSERT_NE(second, nullptr);
    // The clock starts before the thread does and fresh is created at least 700 ms later, so a
    // client that really waited cannot come in under 600 ms.
    EXPECT_GE(waited, std::chrono::milliseconds(600)) << "it did not wait";
    EXPECT_LT(waited, std::chrono::seconds(15)) << "it waited out the time-out";
    EXPECT_EQ(dtl.WaitForConnect(fresh), fresh);

    char received = 0;
    // A byte sent on second and received on fresh proves that the waiting client took the new
    // instance and not the one first holds.
    EXPECT_EQ(dtl.SendData(second, "2", 1), 1);
    EXPECT_EQ(dtl.WaitForData(fresh, &received, 1), 1);
    EXPECT_EQ(received, '2');
    dtl.Disconnect(first);
    dtl.Disconnect(second);
    dtl.Close(taken);
    dtl.Close(fresh);
}

} // namespace
