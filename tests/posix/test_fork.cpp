// A child made by fork() holds copies of its parent's handles: releasing
// them releases only the child's descriptors, returns at once, and leaves
// the parent's connections and instances as they were.
#include "DtlConnectedPair.h"
#include "DtlRendezvousFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Runs release in a forked child; its exit status, or -1 if it had not
// returned after a few seconds (it is killed then).
int InAChild(const std::function<int()> &release) {
    const pid_t child = fork();
    if (child == 0)
        _exit(release()); // no exit handlers: they belong to the parent
    const auto deadline = std::chrono::steady_clock::now() + 5s;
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

TEST_F(Fork, AChildReleasingInheritedEndsLeavesTheParentsConnected) {
    EXPECT_EQ(InAChild([this] {
                  const bool released = dtl.Disconnect(client) != 0;
                  dtl.Close(server);
                  return released ? 0 : 1;
              }),
              0);
    ExpectStillConnected();
}

TEST_F(Fork, AChildReleasesAnEndThatAParentThreadIsReading) {
    char byte = 0;
    std::thread reader([&] { EXPECT_EQ(dtl.WaitForData(client, &byte, 1), 1); });
    std::this_thread::sleep_for(100ms); // the reader is inside its call at the fork
    EXPECT_EQ(InAChild([this] { return dtl.Disconnect(client) != 0 ? 0 : 1; }), 0)
        << "the child's release waited for the parent's read";
    ASSERT_EQ(dtl.SendData(server, "r", 1), 1);
    reader.join();
    EXPECT_EQ(byte, 'r');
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

} // namespace
