// A client that finds every instance busy sleeps until something can end
// its wait: a busy instance closing rings it, the death of the last busy
// server wakes it, and what nobody announces (no pidfd_open, a peer that removes its
// file without ringing) its slow look of its own still finds.
#include "DtlInitialised.h"
#include "DtlRendezvousFiles.h"
#include "DtlTestPlatform.h"
#include "posix/DtlInterposedCalls.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Well before the waiter's own look, which comes about once a second: a
// waiter released within this was woken by what ended its wait.
constexpr auto Promptly = 400ms;
// Long enough for the waiter's own look, on a loaded machine.
constexpr auto ByItsOwnLook = 10s;

using Waiter = std::future<std::pair<DtlHandle, int>>;

class BusyWait : public DtlInitialised {
protected:
    void TearDown() override {
        DtlDisarmFaults();
        DtlInitialised::TearDown();
    }

    // A client that finds every instance busy, once it is waiting.
    Waiter StartWaiter() {
        Waiter waiter = std::async(std::launch::async, [this] {
            errno = 0;
            const DtlHandle end = dtl.Connect(nullptr);
            return std::pair{end, errno};
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "it did not wait";
        return waiter;
    }

    // An instance of this process, taken by a client of this process.
    std::pair<DtlHandle, DtlHandle> TakeAnInstance() {
        const DtlHandle instance = dtl.Create();
        const DtlHandle holder = dtl.Connect(nullptr);
        EXPECT_NE(holder, nullptr);
        EXPECT_EQ(dtl.WaitForConnect(instance), instance);
        return {instance, holder};
    }
};

void ExpectNoInstanceLeft(Waiter &waiter, std::chrono::milliseconds within, const char *what) {
    ASSERT_EQ(waiter.wait_for(within), std::future_status::ready) << what;
    const auto [end, error] = waiter.get();
    EXPECT_EQ(end, nullptr) << what;
    EXPECT_EQ(error, ENOENT) << what;
}

// Whichever server's instance closes first, the waiter waits on while one
// is busy and is released by the close of the last.
TEST_F(BusyWait, ABusyInstanceClosingWakesTheWaiterAndOnlyTheLastEndsTheWait) {
    for (const bool otherProcessFirst : {false, true}) {
        const char *what = otherProcessFirst ? "another process's instance closes first"
                                             : "two instances of this process";
        std::optional<DtlTestProcess> other;
        std::pair<DtlHandle, DtlHandle> first{nullptr, nullptr};
        if (otherProcessFirst) {
            other.emplace(DtlTestProcess::Start("dtl_peer", {"road-server"}));
            ASSERT_TRUE(DtlFreeInstanceFilesBecome(1, 10s)) << what;
            first.second = dtl.Connect(nullptr);
            ASSERT_NE(first.second, nullptr) << what;
            ASSERT_TRUE(DtlFreeInstanceFilesBecome(0, 10s)) << what;
        } else {
            first = TakeAnInstance();
        }
        const auto second = TakeAnInstance();
        Waiter waiter = StartWaiter();
        if (otherProcessFirst) {
            dtl.Disconnect(first.second); // its server closes its instance and ends
            EXPECT_EQ(other->Wait(10000), 0) << what;
        } else {
            dtl.Close(first.first);
        }
        EXPECT_EQ(waiter.wait_for(Promptly), std::future_status::timeout)
            << what << ": released while an instance was still busy";
        // Past the waiter's first look of its own: unrung, it would not look
        // again for most of a second.
        std::this_thread::sleep_for(400ms);
        const auto closed = std::chrono::steady_clock::now();
        dtl.Close(second.first);
        ExpectNoInstanceLeft(waiter, ByItsOwnLook, what);
        EXPECT_LT(std::chrono::steady_clock::now() - closed, Promptly) << what << ": nobody rang";
        if (!otherProcessFirst)
            dtl.Disconnect(first.second);
        dtl.Disconnect(second.second);
    }
}

// Ten waiters wait for the busy servers' instances; only the death of the
// last releases them, and it releases them all.
TEST_F(BusyWait, EveryWaiterLearnsPromptlyThatTheLastBusyServerDied) {
    for (const size_t count : {1u, 2u}) {
        const std::string what = std::to_string(count) + " busy servers";
        std::vector<DtlTestProcess> servers;
        std::vector<DtlHandle> holders;
        for (size_t i = 0; i < count; ++i) {
            servers.push_back(DtlTestProcess::Start("dtl_peer", {"road-server"}));
            ASSERT_TRUE(DtlFreeInstanceFilesBecome(1, 10s)) << what;
            holders.push_back(dtl.Connect(nullptr));
            ASSERT_NE(holders.back(), nullptr) << what;
            ASSERT_TRUE(DtlFreeInstanceFilesBecome(0, 10s)) << what;
        }
        std::vector<Waiter> waiters;
        for (int i = 0; i < 10; ++i)
            waiters.push_back(std::async(std::launch::async, [this] {
                errno = 0;
                const DtlHandle end = dtl.Connect(nullptr);
                return std::pair{end, errno};
            }));
        // Long before the waiters' own look.
        std::this_thread::sleep_for(200ms);
        for (size_t i = 0; i + 1 < count; ++i) {
            servers[i].Kill();
            EXPECT_EQ(waiters[0].wait_for(100ms), std::future_status::timeout)
                << what << ": released while a busy server lived";
        }
        servers.back().Kill(); // returns once the server is gone
        const auto died = std::chrono::steady_clock::now();
        for (Waiter &waiter : waiters)
            ExpectNoInstanceLeft(waiter, ByItsOwnLook, what.c_str());
        EXPECT_LT(std::chrono::steady_clock::now() - died, Promptly)
            << what << ": a waiter was not woken";
        for (const DtlHandle holder : holders)
            dtl.Disconnect(holder);
    }
}

// The place of a server that lives stays, empty or not, so it is not made
// again for each client; a waiter that meets such places still ends its
// wait at once when its own busy instance closes.
TEST_F(BusyWait, EmptyPlacesOfLiveServersStay) {
    const auto ours = TakeAnInstance();
    ASSERT_TRUE(mkdir((DtlEntryDirectory() + "/taken").c_str(), 0700) == 0 || errno == EEXIST);
    std::vector<pid_t> servers;
    for (int i = 0; i < 3; ++i) {
        const pid_t child = fork();
        if (child == 0)
            for (;;)
                pause();
        ASSERT_GT(child, 0);
        servers.push_back(child);
        const std::string place = DtlEntryDirectory() + "/taken/" + std::to_string(child);
        ASSERT_EQ(mkdir(place.c_str(), 0700), 0) << place;
    }
    Waiter waiter = StartWaiter();
    const auto closed = std::chrono::steady_clock::now();
    dtl.Close(ours.first);
    ExpectNoInstanceLeft(waiter, ByItsOwnLook, "its busy instance closed");
    EXPECT_LT(std::chrono::steady_clock::now() - closed, Promptly) << "nobody rang";
    const auto placeOf = [](pid_t server) {
        struct stat status;
        return stat((DtlEntryDirectory() + "/taken/" + std::to_string(server)).c_str(),
                    &status) == 0;
    };
    for (const pid_t server : servers)
        EXPECT_TRUE(placeOf(server)) << "the place of live server " << server << " was removed";
    for (const pid_t server : servers) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    }
    dtl.Close(dtl.Create()); // a new instance's tidy
    for (const pid_t server : servers)
        EXPECT_FALSE(placeOf(server)) << "the place of ended server " << server << " stayed";
    dtl.Disconnect(ours.second);
}

// What the waiter cannot be told, it finds by its own look: it sleeps
// through the event, then is released all the same.
TEST_F(BusyWait, ItsOwnLookFindsWhatNobodyAnnounces) {
    struct Case {
        const char *what;
        int pidfdError; // pidfd_open fails with it; 0: it works
        bool serverKilled; // else this process's instance leaves without a ring
    };
    const Case cases[] = {
        {"the busy server killed, pidfd_open missing", ENOSYS, true},
        {"the busy server killed, pidfd_open refused", EPERM, true},
        {"the busy instance's file removed by a peer that does not ring", 0, false},
    };
    for (const Case &c : cases) {
        DtlDisarmFaults();
        if (c.pidfdError != 0)
            DtlArmFaults({{DtlCall::PidfdOpen, 0, c.pidfdError}});
        std::optional<DtlTestProcess> server;
        std::pair<DtlHandle, DtlHandle> ours{nullptr, nullptr};
        DtlHandle holder = nullptr;
        if (c.serverKilled) {
            server.emplace(DtlTestProcess::Start("dtl_peer", {"road-server"}));
            ASSERT_TRUE(DtlFreeInstanceFilesBecome(1, 10s)) << c.what;
            holder = dtl.Connect(nullptr);
            ASSERT_NE(holder, nullptr) << c.what;
        } else {
            ours = TakeAnInstance();
            holder = ours.second;
        }
        Waiter waiter = StartWaiter();
        if (c.serverKilled) {
            server->Kill();
        } else {
            std::vector<std::string> taken;
            for (const std::string &file : DtlInstanceFiles())
                if (file.rfind("taken/", 0) == 0)
                    taken.push_back(file);
            ASSERT_EQ(taken.size(), 1u) << c.what;
            ASSERT_EQ(unlink((DtlEntryDirectory() + "/" + taken[0]).c_str()), 0) << c.what;
        }
        EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout)
            << c.what << ": something announced it after all";
        ExpectNoInstanceLeft(waiter, ByItsOwnLook, c.what);
        dtl.Disconnect(holder);
        if (ours.first != nullptr)
            dtl.Close(ours.first);
    }
}

} // namespace
