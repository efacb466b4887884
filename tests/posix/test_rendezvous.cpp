// The per-user rendezvous directory: private, checked before use, and left
// with no file behind, even by a server that was killed.
#include "DtlRendezvousFiles.h"
#include "DtlTestLibrary.h"
#include "DtlTestPlatform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

mode_t ModeOf(const std::string &path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode;
}

class Rendezvous : public ::testing::Test {
protected:
    const DtlLibrary &dtl = DtlLibrary::Shared();
    const std::string decoy = "/tmp/kaldtl-decoy-" + std::to_string(getpid());

    void SetUp() override {
        dtl.Init();
        dtl.Connect(nullptr); // clears what a killed earlier run left behind
        RemovePlanted();
        ASSERT_FALSE(Exists(DtlRootDirectory())) << "another user of the pipe is running";
    }
    void TearDown() override {
        RemovePlanted();
        dtl.Cleanup();
    }
    static bool Exists(const std::string &path) {
        struct stat status;
        return lstat(path.c_str(), &status) == 0;
    }
    // Whatever a test planted, and the empty directories the library made.
    void RemovePlanted() {
        DtlRemoveEmptyPlaces();
        for (const std::string &path : {DtlEntryDirectory(), DtlRootDirectory()})
            if (S_ISDIR(ModeOf(path)))
                rmdir(path.c_str());
            else
                unlink(path.c_str());
        rmdir(decoy.c_str());
    }
};

TEST_F(Rendezvous, InstancesArePrivateSocketsThatCloseRemoves) {
    const DtlHandle first = dtl.Create();
    const DtlHandle second = dtl.Create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (const std::string &directory : {DtlRootDirectory(), DtlEntryDirectory()}) {
        struct stat status {};
        ASSERT_EQ(lstat(directory.c_str(), &status), 0) << directory;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << directory;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << directory;
        EXPECT_EQ(status.st_uid, geteuid()) << directory;
    }
    const std::vector<std::string> files = DtlInstanceFiles();
    ASSERT_EQ(files.size(), 2u);
    for (const std::string &file : files) {
        const mode_t mode = ModeOf(DtlEntryDirectory() + "/" + file);
        EXPECT_TRUE(S_ISSOCK(mode)) << file;
        EXPECT_EQ(mode & 07777, 0600u) << file;
    }
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    dtl.Disconnect(client);
    dtl.Close(first);
    dtl.Close(second);
    EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
}

TEST_F(Rendezvous, AnUnsafeDirectoryIsRefusedAndLeftAsItWas) {
    const std::string root = DtlRootDirectory(), entry = DtlEntryDirectory();
    struct Case {
        const char *what;
        std::function<void()> plant;
    };
    std::vector<Case> cases = {
        {"root is a symlink", [&] { mkdir(decoy.c_str(), 0700); symlink(decoy.c_str(), root.c_str()); }},
        {"root is a file", [&] { close(open(root.c_str(), O_CREAT | O_WRONLY, 0600)); }},
        {"root open to others", [&] { mkdir(root.c_str(), 0700); chmod(root.c_str(), 0755); }},
        {"root open to its group", [&] { mkdir(root.c_str(), 0700); chmod(root.c_str(), 0710); }},
        {"entry is a symlink", [&] { mkdir(root.c_str(), 0700); mkdir(decoy.c_str(), 0700);
                                     symlink(decoy.c_str(), entry.c_str()); }},
        {"entry open to others", [&] { mkdir(root.c_str(), 0700); mkdir(entry.c_str(), 0700);
                                       chmod(entry.c_str(), 0777); }},
    };
    if (geteuid() == 0)
        cases.push_back({"root owned by another user", [&] {
                             mkdir(root.c_str(), 0700);
                             EXPECT_EQ(chown(root.c_str(), 65534, 65534), 0);
                         }});
    for (const Case &c : cases) {
        c.plant();
        const mode_t rootBefore = ModeOf(root), entryBefore = ModeOf(entry);
        errno = 0;
        EXPECT_EQ(dtl.Create(), nullptr) << c.what;
        EXPECT_EQ(errno, EACCES) << c.what;
        errno = 0;
        EXPECT_EQ(dtl.Connect(nullptr), nullptr) << c.what;
        EXPECT_EQ(errno, EACCES) << c.what;
        EXPECT_EQ(ModeOf(root), rootBefore) << c.what;
        EXPECT_EQ(ModeOf(entry), entryBefore) << c.what;
        EXPECT_EQ(rmdir(decoy.c_str()) == 0 || errno == ENOENT, true)
            << c.what << ": something was created through the symlink";
        RemovePlanted();
    }
}

// Modes are exact whatever the creator's umask, and a private directory
// of ours that lost its owner bits under one is repaired, not refused.
TEST_F(Rendezvous, AStrictUmaskLeavesAUsablePipe) {
    const mode_t before = umask(0277);
    const DtlHandle instance = dtl.Create();
    umask(before);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(ModeOf(DtlRootDirectory()) & 07777, 0700u);
    EXPECT_EQ(ModeOf(DtlEntryDirectory()) & 07777, 0700u);
    ASSERT_EQ(DtlInstanceFiles().size(), 1u);
    EXPECT_EQ(ModeOf(DtlEntryDirectory() + "/" + DtlInstanceFiles()[0]) & 07777, 0600u);
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    dtl.Disconnect(client);
    dtl.Close(instance);

    for (const std::string &directory : {DtlRootDirectory(), DtlEntryDirectory()}) {
        ASSERT_EQ(chmod(directory.c_str(), 0500), 0);
        const DtlHandle again = dtl.Create();
        EXPECT_NE(again, nullptr) << directory;
        EXPECT_EQ(ModeOf(directory) & 07777, 0700u) << directory;
        dtl.Close(again);
    }
}

// A killed server leaves its socket file; the next client finds that nobody
// answers there, removes it, and reports no instance at once.
TEST_F(Rendezvous, AKilledServersFileBlocksNobodyAndIsRemoved) {
    for (const bool connected : {false, true}) {
        DtlTestProcess server = DtlTestProcess::Start("dtl_peer", {"road-server"});
        ASSERT_TRUE(DtlFreeInstanceFilesBecome(1, std::chrono::seconds(10)));
        const DtlHandle client = connected ? dtl.Connect(nullptr) : nullptr;
        EXPECT_EQ(client != nullptr, connected);
        server.Kill();
        EXPECT_EQ(DtlInstanceFiles().size(), 1u);
        const auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(dtl.Connect(nullptr), nullptr) << "connected " << connected;
        EXPECT_EQ(errno, ENOENT) << "connected " << connected;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "it waited";
        EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
        if (client != nullptr)
            dtl.Disconnect(client);
    }
}

} // namespace
