// Whatever state other processes leave the rendezvous directory in, or put
// it in while a client looks: a busy instance is never reported missing nor
// given up on at once, a failing look reports its own error, a thinned
// directory works as a whole one, foreign sockets and stray files are passed
// over, and servers of one pid in two PID namespaces each keep their instance.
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
#include <fcntl.h>
#include <functional>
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

std::string Entry(const std::string &name) { return DtlEntryDirectory() + "/" + name; }

sockaddr_un AddressOf(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// A socket bound at path, listening; shut, it refuses connections as a
// busy instance does.  -1 if it could not be made.
int ListenAt(const std::string &path, int type, bool shut) {
    const int listener = socket(AF_UNIX, type, 0);
    const sockaddr_un address = AddressOf(path);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 0) != 0) {
        close(listener);
        return -1;
    }
    if (shut)
        shutdown(listener, SHUT_RDWR);
    return listener;
}

// The file a socket leaves when its process dies without removing it.
bool DeadSocketAt(const std::string &path) {
    const int dead = ListenAt(path, SOCK_STREAM, false);
    close(dead);
    return dead >= 0;
}

std::string OwnPid() { return std::to_string(getpid()); }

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

// A second client of a held instance: it must still be waiting after a
// while, and take the next instance as soon as there is one.
void ExpectASecondClientWaits(const DtlLibrary &dtl, const std::string &way) {
    std::atomic<bool> done{false};
    DtlHandle waiter = nullptr;
    int error = 0;
    std::thread second([&] {
        waiter = dtl.Connect(nullptr);
        error = errno;
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done) << way << ": it gave up instead of waiting (errno " << error << ")";
    const DtlHandle next = dtl.Create();
    second.join();
    ASSERT_NE(waiter, nullptr) << way << ": errno " << error;
    EXPECT_EQ(dtl.WaitForConnect(next), next) << way;
    dtl.Disconnect(waiter);
    dtl.Close(next);
}

// Ways the taken instance's file stays at the top, where a client that
// finds it busy cannot move it, or finds it there twice.
TEST_F(DirectoryStates, ABusyInstanceWhoseFileStaysFreeLookingIsWaitedFor) {
    struct Way {
        const char *name;
        std::function<void(DirectoryStates &)> before, after, undo;
    };
    const std::string ownPlace = "taken/" + OwnPid();
    const std::vector<Way> ways = {
        {"a mover killed between its link and its unlink",
         [](DirectoryStates &) {},
         [&](DirectoryStates &) {
             const std::vector<std::string> taken = DtlEntriesOf(ownPlace + "/", false);
             ASSERT_EQ(taken.size(), 1u);
             const std::string top = "L" + taken[0].substr(taken[0].rfind("/B") + 2);
             ASSERT_EQ(link(Entry(taken[0]).c_str(), Entry(top).c_str()), 0);
         },
         [](DirectoryStates &) {}},
        {"no inodes left for the server's place of taken files",
         [&](DirectoryStates &) {
             DtlRemoveEmptyPlaces();
             DtlArmFaults({{DtlCall::Mkdir, 1, ENOSPC, SIZE_MAX, 0, false, "/taken"}});
         },
         [](DirectoryStates &) {},
         [](DirectoryStates &) { DtlDisarmFaults(); }},
        {"a regular file named taken",
         [](DirectoryStates &) {
             DtlRemoveEmptyPlaces();
             close(open(Entry("taken").c_str(), O_CREAT | O_WRONLY, 0600));
         },
         [](DirectoryStates &) {},
         [](DirectoryStates &) { unlink(Entry("taken").c_str()); }},
    };
    for (const Way &way : ways) {
        way.before(*this);
        HoldABusyInstance();
        way.after(*this);
        ASSERT_FALSE(HasFatalFailure()) << way.name;
        ExpectASecondClientWaits(dtl, way.name);
        dtl.Disconnect(busyClient);
        dtl.Close(busy);
        busy = nullptr;
        way.undo(*this);
        EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{}) << way.name;
    }
}

// A /tmp that survived a reboot: a dead socket of this pid and socket
// number already holds the name the instance is to be marked taken under;
// it is cleared for the move.  A file that is no socket is foreign: it stays,
// and so does the instance's file at the top.
TEST_F(DirectoryStates, ANamesakeInTheTakenPlaceIsClearedOnlyWhenADeadSocket) {
    for (const bool socketFile : {true, false}) {
        const DtlHandle instance = dtl.Create();
        ASSERT_NE(instance, nullptr);
        const std::vector<std::string> free = DtlEntriesOf("", false);
        ASSERT_EQ(free.size(), 1u);
        const std::string place = "taken/" + OwnPid();
        mkdir(Entry("taken").c_str(), 0700);
        mkdir(Entry(place).c_str(), 0700);
        const std::string taken = place + "/B" + free[0].substr(1);
        if (socketFile)
            ASSERT_TRUE(DeadSocketAt(Entry(taken)));
        else
            close(open(Entry(taken).c_str(), O_CREAT | O_WRONLY, 0600));
        const DtlHandle client = dtl.Connect(nullptr);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(dtl.WaitForConnect(instance), instance);
        struct stat status {};
        ASSERT_EQ(lstat(Entry(taken).c_str(), &status), 0);
        EXPECT_EQ(S_ISSOCK(status.st_mode), socketFile) << "the namesake was not what it should be";
        EXPECT_EQ(DtlEntriesOf("", false).size(), socketFile ? 0u : 1u) << socketFile;
        busy = instance;
        busyClient = client;
        ExpectASecondClientWaits(dtl, socketFile ? "a dead namesake" : "a file at the name");
        dtl.Disconnect(busyClient);
        dtl.Close(busy);
        busy = nullptr;
        if (!socketFile)
            unlink(Entry(taken).c_str());
        EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
    }
}

// Files of the user's own that are not what the layout names: with no
// server a client reports none at once, and they are left as they were;
// with a free instance it connects.
TEST_F(DirectoryStates, StrayFilesAreForeignOrStandForTheMissingPlace) {
    const std::string target = "/tmp/kaldtl-stray-target";
    struct Stray {
        const char *name;
        std::function<int()> make; // a descriptor to hold, or -1
        std::function<void()> remove;
        std::vector<std::string> left; // what must still be there afterwards
        bool serves = true; // false: no instance can be made beside it, clearly
    };
    const std::vector<Stray> strays = {
        {"a busy-looking socket named L without a pid",
         [&] { return ListenAt(Entry("L"), SOCK_STREAM, true); },
         [&] { unlink(Entry("L").c_str()); }, {Entry("L")}},
        {"a live sequenced-packet socket in setup/",
         [&] {
             mkdir(Entry("setup").c_str(), 0700);
             return ListenAt(Entry("setup/T1-abc"), SOCK_SEQPACKET, false);
         },
         [&] { unlink(Entry("setup/T1-abc").c_str()); }, {Entry("setup/T1-abc")}},
        {"a regular file in place of setup/",
         [&] {
             rmdir(Entry("setup").c_str());
             close(open(Entry("setup").c_str(), O_CREAT | O_WRONLY, 0600));
             return -1;
         },
         [&] { unlink(Entry("setup").c_str()); }, {Entry("setup")}, false},
        {"a regular file in place of taken/",
         [&] {
             DtlRemoveEmptyPlaces();
             close(open(Entry("taken").c_str(), O_CREAT | O_WRONLY, 0600));
             return -1;
         },
         [&] { unlink(Entry("taken").c_str()); }, {Entry("taken")}},
        {"a regular file inside taken/",
         [&] {
             mkdir(Entry("taken").c_str(), 0700);
             close(open(Entry("taken/123").c_str(), O_CREAT | O_WRONLY, 0600));
             return -1;
         },
         [&] { unlink(Entry("taken/123").c_str()); }, {Entry("taken/123")}},
        {"taken/ a link to another directory of the user's",
         [&] {
             DtlRemoveEmptyPlaces();
             rmdir(Entry("taken").c_str());
             mkdir(target.c_str(), 0700);
             mkdir((target + "/5").c_str(), 0700);
             mkdir((target + "/6").c_str(), 0700);
             DeadSocketAt(target + "/5/B5-abc");
             symlink(target.c_str(), Entry("taken").c_str());
             return -1;
         },
         [&] {
             unlink(Entry("taken").c_str());
             unlink((target + "/5/B5-abc").c_str());
             rmdir((target + "/5").c_str());
             rmdir((target + "/6").c_str());
             rmdir(target.c_str());
         },
         {target + "/5/B5-abc", target + "/6"}},
    };
    for (const Stray &stray : strays) {
        const int held = stray.make();
        errno = 0;
        const auto start = Clock::now();
        EXPECT_EQ(dtl.Connect(nullptr), nullptr) << stray.name;
        EXPECT_EQ(errno, ENOENT) << stray.name;
        EXPECT_LT(Clock::now() - start, 1s) << stray.name << ": it waited";
        const DtlHandle instance = dtl.Create();
        if (stray.serves) {
            const DtlHandle client = dtl.Connect(nullptr);
            EXPECT_NE(client, nullptr) << stray.name << ": errno " << errno;
            EXPECT_EQ(dtl.WaitForConnect(instance), instance) << stray.name;
            dtl.Disconnect(client);
            dtl.Close(instance);
        } else {
            EXPECT_EQ(instance, nullptr) << stray.name;
            EXPECT_EQ(errno, ENOTDIR) << stray.name;
        }
        for (const std::string &path : stray.left) {
            struct stat status {};
            EXPECT_EQ(lstat(path.c_str(), &status), 0) << stray.name << ": " << path << " went";
        }
        if (held >= 0)
            close(held);
        stray.remove();
    }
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
