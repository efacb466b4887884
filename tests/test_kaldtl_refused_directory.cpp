// kaldtl names the Linux rendezvous directory and the check it fails when
// the library refuses it, since the library itself only sets EACCES.
#include "DtlKaldtl.h"
#include "posix/DtlRendezvousFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string Root = "/tmp/kaldtl-" + std::to_string(geteuid());
const std::string Decoy = Root + "-decoy";

bool Exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

class RefusedDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // A connect clears the instances a killed server left; then the
        // directories are empty unless someone is using the pipe.
        Kaldtl({"ping"});
        DtlRemoveEmptyPlaces();
        rmdir((Root + "/KalDbgLocalCtrlPipe").c_str());
        rmdir(Root.c_str());
        ASSERT_FALSE(Exists(Root)) << Root << " is in use: another user of the pipe is running";
    }
    void TearDown() override {
        unlink(Root.c_str());
        rmdir(Root.c_str());
        rmdir(Decoy.c_str());
    }
};

TEST_F(RefusedDirectory, TheToolSaysWhichCheckFailed) {
    struct Case {
        const char *planted;
        std::function<bool()> plant;
        std::string says;
    };
    std::vector<Case> cases = {
        {"open to others", [] { return mkdir(Root.c_str(), 0700) == 0 && chmod(Root.c_str(), 0755) == 0; },
         Root + " has mode 0755, open to group or others (it must be 0700)"},
        {"a symlink",
         [] { return mkdir(Decoy.c_str(), 0700) == 0 && symlink(Decoy.c_str(), Root.c_str()) == 0; },
         Root + " is a symbolic link"},
        {"a file", [] { return WriteFile(Root, "x"), Exists(Root); }, Root + " is not a directory"},
    };
    if (geteuid() == 0)
        cases.push_back({"another user's",
                         [] { return mkdir(Root.c_str(), 0700) == 0 && chown(Root.c_str(), 1, 1) == 0; },
                         Root + " belongs to uid 1, not to you (uid 0)"});
    for (const Case &c : cases) {
        ASSERT_TRUE(c.plant()) << c.planted;
        // --wait keeps trying only while no server is there: a refusal is
        // told at once.
        for (const std::vector<std::string> &arguments :
             {std::vector<std::string>{"ping"}, std::vector<std::string>{"ping", "--wait", "30"},
              std::vector<std::string>{"recv", "--listen"}}) {
            const auto start = std::chrono::steady_clock::now();
            const Outcome outcome = Kaldtl(arguments);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
                << Joined(arguments);
            EXPECT_EQ(outcome.exitCode, arguments[0] == "ping" ? 3 : 4) << c.planted;
            EXPECT_NE(outcome.error.find("the rendezvous directory is refused: " + c.says),
                      std::string::npos)
                << c.planted << "\n" << outcome.error;
            EXPECT_EQ(outcome.error.find("is 'kaldtl serve' running?"), std::string::npos)
                << outcome.error;
        }
        TearDown();
    }
}

} // namespace
