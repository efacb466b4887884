// Whatever state other processes leave the rendezvous directory in, or put
// it in while a client looks: a busy instance is never reported missing, a
// failing look reports its own error, a thinned directory works as a whole
// one, a foreign socket is passed over, and servers of one pid in two PID
// namespaces each keep their instance.
#include "DtlInitialised.h"
#include "DtlRendezvousFiles.h"
#include "DtlTestPlatform.h"
#include "DtlWithin.h"
#include "posix/DtlInterposedCalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DirectoryStates : public DtlInitialised {
protected:
    DtlHandle busy = nullptr, busyClient = nullptr;

    void SetUp() override {
        DtlInitialised::SetUp();
        dtl.Close(dtl.Create()); // the directory exists
        ASSERT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
    }
    void TearDown() override {
        DtlDisarmFaults();
        if (busy != nullptr) {
            dtl.Disconnect(busyClient);
            dtl.Close(busy);
        }
        DtlInitialised::TearDown();
    }
    // An instance taken by a client of this process, and held.
    void HoldABusyInstance() {
        busy = dtl.Create();
        ASSERT_NE(busy, nullptr);
        busyClient = dtl.Connect(nullptr);
        ASSERT_NE(busyClient, nullptr);
        ASSERT_EQ(dtl.WaitForConnect(busy), busy);
    }
};

// Forked churners: a server or a client, connecting and leaving until the
// deadline, in a process of its own.
pid_t StartChurner(const DtlLibrary &dtl, bool server, Clock::time_point until) {
    const pid_t child = fork();
    if (child != 0)
        return child;
    while (Clock::now() < until) {
        if (server) {
            const DtlHandle instance = dtl.Create();
            char byte;
            if (dtl.WaitForConnect(instance) == instance)
                dtl.WaitForData(instance, &byte, 1);
            dtl.Close(instance);
        } else if (const DtlHandle client = dtl.Connect(nullptr)) {
            dtl.SendData(client, "c", 1);
            dtl.Disconnect(client);
        }
    }
    _exit(0);
}

TEST_F(DirectoryStates, ABusyInstanceIsNeverMissingWhileOthersChurn) {
    HoldABusyInstance();
    const auto until = Clock::now() + 4s;
    std::vector<pid_t> churners;
    for (int i = 0; i < 3; ++i) {
        churners.push_back(StartChurner(dtl, true, until));
        churners.push_back(StartChurner(dtl, false, until));
    }
    int connects = 0, missing = 0;
    // Done before the churners are, so no connect is left waiting for them.
    while (Clock::now() < until - 1s) {
        errno = 0;
        const DtlHandle client = dtl.Connect(nullptr);
        ++connects;
        if (client != nullptr) {
            dtl.SendData(client, "t", 1);
            dtl.Disconnect(client);
        } else if (errno == ENOENT) {
            ++missing;
        }
    }
    for (const pid_t churner : churners) {
        kill(churner, SIGKILL);
        waitpid(churner, nullptr, 0);
    }
    std::printf("%d connects beside a busy instance\n", connects);
    EXPECT_EQ(missing, 0) << "of " << connects << " connects reported no instance";
}

TEST_F(DirectoryStates, APlaceThatCannotBeOpenedFailsWithItsOwnError) {
    struct Case {
        std::string placeEnd;
        bool busyHeld; // so the look reaches the taken places; else set-up
    };
    const std::string ownPlace = "/taken/" + std::to_string(getpid());
    for (const Case &c : {Case{"/taken", true}, Case{ownPlace, true}, Case{"/setup", false}}) {
        if (c.busyHeld && busy == nullptr)
            HoldABusyInstance();
        if (!c.busyHeld && busy != nullptr) {
            dtl.Disconnect(busyClient);
            dtl.Close(busy);
            busy = nullptr;
        }
        DtlArmFaults({{DtlCall::Open, 1, EMFILE, SIZE_MAX, 0, false, c.placeEnd.c_str()}});
        errno = 0;
        const auto start = Clock::now();
        EXPECT_EQ(dtl.Connect(nullptr), nullptr) << c.placeEnd;
        DtlDisarmFaults();
        EXPECT_EQ(errno, EMFILE) << c.placeEnd;
        EXPECT_LT(Clock::now() - start, 1s) << c.placeEnd;
    }
}

TEST_F(DirectoryStates, AThinnedDirectoryWorksAsAWholeOne) {
    // As another peer or a tmp cleaner may leave it: set-up files' place only.
    DtlRemoveEmptyPlaces();
    ASSERT_EQ(mkdir((DtlEntryDirectory() + "/setup").c_str(), 0700), 0);
    HoldABusyInstance();
    std::atomic<bool> done{false};
    DtlHandle waiter = nullptr;
    std::thread second([&] {
        waiter = dtl.Connect(nullptr);
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done) << "it gave up instead of waiting for the busy instance";
    for (const char *place : {"/taken", "/waiting"}) {
        struct stat status {};
        EXPECT_EQ(lstat((DtlEntryDirectory() + place).c_str(), &status), 0) << place;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << place;
    }
    EXPECT_EQ(DtlEntriesOf("waiting/", false).size(), 1u) << "the waiter has no doorbell";
    const DtlHandle next = dtl.Create();
    const auto start = Clock::now();
    second.join();
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_NE(waiter, nullptr);
    EXPECT_EQ(dtl.WaitForConnect(next), next);
    dtl.Disconnect(waiter);
    dtl.Close(next);
}

TEST_F(DirectoryStates, AForeignSocketNamedLikeAFreeInstanceIsPassedOver) {
    const int foreign = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = DtlEntryDirectory() + "/L1-ffff";
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(foreign, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    errno = 0;
    EXPECT_EQ(dtl.Connect(nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT) << "no instance of ours is there";
    const DtlHandle instance = dtl.Create();
    const DtlHandle client = dtl.Connect(nullptr);
    EXPECT_NE(client, nullptr);
    EXPECT_EQ(dtl.WaitForConnect(instance), instance);
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << "a live socket not ours was removed";
    dtl.Disconnect(client);
    dtl.Close(instance);
    close(foreign);
    unlink(path.c_str());
}

// Containers sharing /tmp: each server is process 1 of its own namespace.
TEST_F(DirectoryStates, ServersOfOnePidInTwoNamespacesEachKeepTheirInstance) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for a PID namespace";
    std::vector<DtlTestProcess> servers;
    for (int i = 0; i < 2; ++i)
        servers.push_back(DtlTestProcess::Start("dtl_fault_peer", {"pid-one-server"}));
    EXPECT_TRUE(DtlInstanceFilesBecome(2, 10s)) << "one replaced the other's file";
    std::vector<DtlHandle> clients;
    for (int i = 0; i < 2; ++i) {
        const auto start = Clock::now();
        clients.push_back(dtl.Connect(nullptr));
        EXPECT_NE(clients.back(), nullptr) << "client " << i;
        EXPECT_LT(Clock::now() - start, 1s) << "client " << i << " waited";
    }
    for (const DtlHandle client : clients)
        dtl.Disconnect(client);
    for (DtlTestProcess &server : servers)
        server.Kill();
    EXPECT_TRUE(DtlWithin<bool>(10s, [this] {
        while (!DtlInstanceFiles().empty()) {
            dtl.Close(dtl.Create()); // sweeps what the killed ones left
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }).value_or(false));
}

} // namespace
