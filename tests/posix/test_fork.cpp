// A child made by fork() inherits no handle, as a Windows child is never
// given one: every call it makes on its parent's handles fails with EBADF,
// nothing it does reaches the parent's ends, whatever its pid, and a parent
// that dies takes its connections with it even while its child lives.
#include "DtlConnectedPair.h"
#include "DtlRendezvousFiles.h"
#include "DtlRoad.h"
#include "DtlTestPlatform.h"
#include "DtlWithin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;

// Runs body in a forked child; its exit status, or -1 if it had not
// returned after limit (it is killed then: a hang, not a slow child).
int InAChild(const std::function<int()> &body, std::chrono::seconds limit = 20s) {
    const pid_t child = fork();
    if (child == 0)
        _exit(body()); // no exit handlers: they belong to the parent
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The thread's state letter from /proc: 'S' once it sleeps in a call.
char ThreadState(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// A thread blocked inside WaitForData on an end, until the test feeds it.
class BlockedReader {
public:
    BlockedReader(const DtlLibrary &dtl, DtlHandle end)
        : thread_([this, &dtl, end] {
              thread_id_ = gettid();
              result_ = dtl.WaitForData(end, &byte_, 1);
          }) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((thread_id_ == 0 || ThreadState(thread_id_) != 'S') &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (thread_id_ == 0 || ThreadState(thread_id_) != 'S')
            ADD_FAILURE() << "the reader never blocked in its call: the fork shows nothing";
    }
    // Joins after the test wrote its byte; what the reader got.
    std::pair<int32_t, char> Join() {
        thread_.join();
        return {result_, byte_};
    }

private:
    std::atomic<pid_t> thread_id_{0};
    int32_t result_ = -1;
    char byte_ = 0;
    std::thread thread_;
};

// The highest descriptor open in this process.
int HighestDescriptor() {
    int highest = 2;
    if (DIR *listing = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(listing))
            highest = std::max(highest, std::atoi(entry->d_name));
        closedir(listing);
    }
    return highest;
}

// What a daemon does on its way: every descriptor above the standard ones.
void CloseAllDescriptors() {
    const long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int descriptor = 3; descriptor < limit; ++descriptor)
        close(descriptor);
}

class Fork : public DtlConnectedPair {
protected:
    void ExpectStillConnected() {
        char byte = 0;
        ASSERT_EQ(dtl.SendData(client, "p", 1), 1);
        ASSERT_EQ(dtl.WaitForData(server, &byte, 1), 1);
        EXPECT_EQ(byte, 'p');
        ASSERT_EQ(dtl.SendData(server, "q", 1), 1);
        ASSERT_EQ(dtl.WaitForData(client, &byte, 1), 1);
        EXPECT_EQ(byte, 'q');
    }
};

// Each export on an inherited handle, as on a released one: the failure
// result and EBADF.  The child's exit status is the first case that did
// otherwise, counted from 1.
TEST_F(Fork, AChildsCallsOnInheritedHandlesFailWithBadHandle) {
    struct Case {
        const char *name;
        std::function<bool()> failed; // the export's failure result
    };
    char byte = 0;
    const Case cases[] = {
        {"SendData on the client", [&] { return dtl.SendData(client, "c", 1) == 0; }},
        {"SendData on the server", [&] { return dtl.SendData(server, "c", 1) == 0; }},
        {"WaitForData", [&] { return dtl.WaitForData(server, &byte, 1) == 0; }},
        {"SendAndWait", [&] { return dtl.SendAndWait(client, "c", 1, &byte, 1) == 0; }},
        {"WaitForConnect", [&] { return dtl.WaitForConnect(server) == nullptr; }},
        {"Disconnect", [&] { return dtl.Disconnect(client) == 0; }},
        {"Close", [&] {
             dtl.Close(server);
             return true;
         }},
    };
    const int status = InAChild([&] {
        for (size_t c = 0; c < std::size(cases); ++c) {
            errno = 0;
            if (!cases[c].failed() || errno != EBADF)
                return int(c + 1);
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << (status > 0 ? cases[status - 1].name : "the child hung")
                         << " did not fail with EBADF in the child";
    ExpectStillConnected();
}

TEST_F(Fork, AChildReleasesAnEndThatAParentThreadIsReading) {
    BlockedReader reader(dtl, client);
    EXPECT_EQ(InAChild([this] {
                  errno = 0;
                  return dtl.Disconnect(client) == 0 && errno == EBADF ? 0 : 1;
              }),
              0)
        << "the child's release waited for the parent's read, or went through";
    ASSERT_EQ(dtl.SendData(server, "r", 1), 1);
    EXPECT_EQ(reader.Join(), std::make_pair(int32_t(1), 'r'));
    ExpectStillConnected();
}

TEST_F(Fork, AChildClosingAnInheritedInstanceLeavesItToTheParent) {
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    const size_t files = DtlInstanceFiles().size();
    EXPECT_EQ(InAChild([&] {
                  dtl.Close(instance);
                  return 0;
              }),
              0);
    EXPECT_EQ(DtlInstanceFiles().size(), files) << "the child removed the parent's file";
    const DtlHandle next = dtl.Connect(nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(dtl.WaitForConnect(instance), instance);
    ASSERT_EQ(dtl.SendData(next, "n", 1), 1);
    char byte = 0;
    EXPECT_EQ(dtl.WaitForData(instance, &byte, 1), 1);
    EXPECT_EQ(byte, 'n');
    dtl.Disconnect(next);
    dtl.Close(instance);
}

// Forked while a parent thread is inside a call, the child closes every
// descriptor as a daemon does, then makes and closes an instance on each
// descriptor number the parent had: no close may wait for the parent's
// call, which no thread of the child will ever end.
TEST_F(Fork, AChildThatClosedItsDescriptorsClosesNewHandlesOnTheirSlots) {
    BlockedReader reader(dtl, client);
    const int highest = HighestDescriptor();
    EXPECT_EQ(InAChild([&] {
                  CloseAllDescriptors();
                  // Each filler moves the next instance one descriptor up.
                  do {
                      const DtlHandle instance = dtl.Create();
                      if (instance == nullptr)
                          return 2;
                      dtl.Close(instance);
                  } while (open("/dev/null", O_RDONLY) <= highest);
                  return 0;
              }),
              0)
        << "a close in the child hung (-1) or a create failed (2)";
    ASSERT_EQ(dtl.SendData(server, "r", 1), 1);
    EXPECT_EQ(reader.Join(), std::make_pair(int32_t(1), 'r'));
    ExpectStillConnected();
}

// Pids are reused.  In a PID namespace of its own the test gives a child
// the pid of the process that made a connection and has died since: that
// child's release of what it inherited must change nothing for the
// process that carries on with it.
using ForkPids = DtlInitialised;

// Enters a new PID namespace: as root, or as the user in a user namespace
// of its own; an empty answer, or why it could not.
std::string EnterPidNamespace() {
    if (unshare(CLONE_NEWPID) == 0)
        return "";
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
        return std::string("no PID namespace: ") + std::strerror(errno);
    const std::pair<const char *, std::string> maps[] = {
        {"/proc/self/setgroups", "deny"},
        {"/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"},
        {"/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"},
    };
    for (const auto &[file, text] : maps) {
        std::ofstream out(file);
        if (!(out << text << std::flush))
            return std::string("cannot write ") + file;
    }
    return "";
}

void Report(int output, const std::string &line) {
    const std::string text = line + "\n";
    (void)!write(output, text.data(), text.size());
}

// One byte each way on the pair: "ok", or the errno of the first failure.
std::string Exchange(const DtlLibrary &dtl, DtlHandle server, DtlHandle client) {
    char byte = 0;
    errno = 0;
    if (dtl.SendData(client, "x", 1) != 1 || dtl.WaitForData(server, &byte, 1) != 1 ||
        dtl.SendData(server, "y", 1) != 1 || dtl.WaitForData(client, &byte, 1) != 1)
        return "errno " + std::to_string(errno);
    return "ok";
}

// The carrier: the issuer's child, which outlives it.  It forks a child
// with the issuer's pid, which releases its copies, and tells what the
// pair did before and after.
void Carry(const DtlLibrary &dtl, DtlHandle server, DtlHandle client, pid_t issuer,
           int output) {
    for (int tries = 0; kill(issuer, 0) == 0 && tries < 10000; ++tries)
        usleep(1000); // until the namespace's first process has reaped it
    const std::string before = Exchange(dtl, server, client);
    {
        std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
        if (!(lastPid << issuer - 1 << std::flush)) {
            Report(output, "skip: cannot set the namespace's next pid");
            return;
        }
    }
    const pid_t namesake = fork();
    if (namesake == 0) {
        if (getpid() != issuer) {
            Report(output, "skip: the child was not given the issuer's pid");
            _exit(0);
        }
        errno = 0;
        const int32_t disconnected = dtl.Disconnect(client);
        const int disconnectError = errno;
        errno = 0;
        dtl.Close(server);
        Report(output, "namesake: Disconnect " + std::to_string(disconnected) + " errno " +
                           std::to_string(disconnectError) + ", Close errno " +
                           std::to_string(errno));
        _exit(0);
    }
    waitpid(namesake, nullptr, 0);
    Report(output, "before " + before + ", after " + Exchange(dtl, server, client));
}

// The namespace's first process reaps whatever ends in it.
[[noreturn]] void BeFirstProcess(const DtlLibrary &dtl, int output) {
    const pid_t issuer = fork();
    if (issuer == 0) {
        const DtlHandle server = dtl.Create();
        const DtlHandle client = dtl.Connect(nullptr);
        if (server == nullptr || client == nullptr || dtl.WaitForConnect(server) != server) {
            Report(output, "skip: no pair in the namespace");
            _exit(0);
        }
        const pid_t self = getpid(); // the carrier's parent may be gone before it asks
        if (fork() == 0) {
            Carry(dtl, server, client, self, output);
            _exit(0);
        }
        _exit(0);
    }
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    _exit(0);
}

TEST_F(ForkPids, AChildWithTheDeadIssuersPidReleasesNothingOfItsParents) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t outer = fork();
    if (outer == 0) {
        close(report[0]);
        const std::string refused = EnterPidNamespace();
        if (!refused.empty()) {
            Report(report[1], "skip: " + refused);
            _exit(0);
        }
        if (fork() == 0)
            BeFirstProcess(dtl, report[1]);
        int status = 0;
        wait(&status);
        _exit(0);
    }
    close(report[1]);
    std::string lines;
    for (;;) {
        pollfd readable{report[0], POLLIN, 0};
        char chunk[256];
        if (poll(&readable, 1, 30000) != 1) {
            ADD_FAILURE() << "the namespace's processes hung; reported so far:\n" << lines;
            kill(outer, SIGKILL);
            break;
        }
        const ssize_t got = read(report[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        lines.append(chunk, size_t(got));
    }
    close(report[0]);
    waitpid(outer, nullptr, 0);
    if (lines.rfind("skip: ", 0) == 0 || lines.find("\nskip: ") != std::string::npos)
        GTEST_SKIP() << lines;
    // Released handles, and the carrier's own calls unchanged by the release.
    EXPECT_NE(lines.find("namesake: Disconnect 0 errno " + std::to_string(EBADF) +
                         ", Close errno " + std::to_string(EBADF)),
              std::string::npos)
        << lines;
    const size_t before = lines.find("before ");
    const size_t after = lines.find(", after ");
    ASSERT_NE(before, std::string::npos) << lines;
    ASSERT_NE(after, std::string::npos) << lines;
    EXPECT_EQ(lines.substr(before + 7, after - before - 7),
              lines.substr(after + 8, lines.find('\n', after) - after - 8))
        << "the namesake's release changed what its parent's calls do: " << lines;
}

// A peer that forks a helper and is then killed: the helper must not keep
// the dead peer's end open, or the test's next call would wait for ever.
class ForkedPeerDeath : public DtlInitialised {
protected:
    std::string helperFile = "/tmp/dtl-fork-helper-" + std::to_string(getpid());
    pid_t helper = 0;

    void TearDown() override {
        if (helper > 0)
            kill(helper, SIGKILL);
        unlink(helperFile.c_str());
        DtlInitialised::TearDown();
    }

    DtlTestProcess Start(const std::string &role) {
        unlink(helperFile.c_str());
        return DtlTestProcess::Start("dtl_fork_peer", {role, helperFile});
    }

    // Once the peer's helper runs, kills the peer and leaves the helper.
    void KillLeavingItsHelper(DtlTestProcess &peer) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (helper == 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(helperFile);
            if (!(in >> helper))
                std::this_thread::sleep_for(5ms);
        }
        ASSERT_GT(helper, 0) << "the peer forked no helper";
        peer.Kill();
        ASSERT_EQ(kill(helper, 0), 0) << "the helper died with the peer";
    }
};

using Outcome = std::pair<int32_t, int>; // the result, and errno after it

TEST_F(ForkedPeerDeath, AClientFindsNoInstanceOfAKilledServer) {
    DtlTestProcess server = Start("idle-server");
    ASSERT_NO_FATAL_FAILURE(KillLeavingItsHelper(server));
    const std::optional<Outcome> outcome = DtlWithin<Outcome>(30s, [this] {
        errno = 0;
        const DtlHandle end = dtl.Connect(nullptr);
        const Outcome got{end != nullptr, errno};
        dtl.Disconnect(end);
        return got;
    });
    EXPECT_EQ(outcome, Outcome(0, ENOENT)) << "a handle (1) into an instance nobody serves";
}

TEST_F(ForkedPeerDeath, AClientWaitingOnAKilledServerGetsBrokenPipe) {
    DtlTestProcess server = Start("stall-server");
    const DtlHandle client = DtlConnectWithin(dtl, 30000);
    ASSERT_NE(client, nullptr);
    ASSERT_NO_FATAL_FAILURE(KillLeavingItsHelper(server));
    char reply[4];
    EXPECT_EQ(DtlWithin<Outcome>(30s,
                                 [&] {
                                     errno = 0;
                                     const int32_t got = dtl.SendAndWait(client, "?", 1, reply, 4);
                                     return Outcome(got, errno);
                                 }),
              Outcome(0, EPIPE))
        << "empty: the call waited for the server's helper";
    kill(helper, SIGKILL); // ends a call still waiting on the old code
    dtl.Disconnect(client);
}

TEST_F(ForkedPeerDeath, AServerReadingFromAKilledClientGetsBrokenPipe) {
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    DtlTestProcess client = Start("hold-client");
    ASSERT_EQ(dtl.WaitForConnect(instance), instance);
    ASSERT_NO_FATAL_FAILURE(KillLeavingItsHelper(client));
    char byte;
    EXPECT_EQ(DtlWithin<Outcome>(30s,
                                 [&] {
                                     errno = 0;
                                     const int32_t got = dtl.WaitForData(instance, &byte, 1);
                                     return Outcome(got, errno);
                                 }),
              Outcome(0, EPIPE))
        << "empty: the call waited for the client's helper";
    kill(helper, SIGKILL);
    dtl.Close(instance);
}

// The library's child handler leaves with it: a host that unloaded the
// library forks as before.
TEST(ForkAfterUnload, TheChildOfAHostThatUnloadedTheLibraryLives) {
    DtlTestProcess host = DtlTestProcess::Start("dtl_fork_peer", {"unloaded-fork"});
    const int status = host.Wait(60000);
    if (status == 6)
        GTEST_SKIP() << "the library stayed mapped after its unload";
    EXPECT_EQ(status, 0) << "7: the child died at the fork";
}

} // namespace
