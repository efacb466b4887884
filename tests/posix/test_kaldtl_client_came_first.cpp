// A client that connects, writes and closes before kaldtl's listening side
// has begun its wait is still that side's client: its blocks are taken, and
// a forking server goes on serving. The wait is held back by a preloaded
// wrapper until the client has gone.
#include "DtlKaldtl.h"
#include "DtlInitialised.h"
#include "DtlRoad.h"
#include "posix/DtlTestLauncher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sets a variable for the processes started while it lives.
class ChildEnvironment {
public:
    ChildEnvironment(const char *name, const std::string &value) : name_(name) {
        if (const char *old = getenv(name))
            old_ = old, hadOld_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~ChildEnvironment() {
        if (hadOld_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ChildEnvironment(const ChildEnvironment &) = delete;
    ChildEnvironment &operator=(const ChildEnvironment &) = delete;

private:
    const char *name_;
    std::string old_;
    bool hadOld_ = false;
};

std::string Wrapper() { return DtlTestExecutableDir() + "libdtl_held_wait.so"; }
bool Emulated() { return DtlTestCommandFor("kaldtl").size() > 1; }
std::string AsanOptions() {
    const char *options = getenv("ASAN_OPTIONS");
    return options ? options : "";
}

// kaldtl's environment as it starts: the wrapper preloaded (through the
// emulator on a cross build; under ASan before the sanitizer's runtime), and
// the file that holds its waits.
struct HoldingTheWait {
    explicit HoldingTheWait(const std::string &heldWhile)
        : preload(Emulated() ? "QEMU_SET_ENV" : "LD_PRELOAD",
                  (Emulated() ? "LD_PRELOAD=" : "") + Wrapper()),
          asan("ASAN_OPTIONS", AsanOptions() + ":verify_asan_link_order=0"),
          held("DTL_HELD_WAIT", heldWhile) {}
    ChildEnvironment preload, asan, held;
};

class KaldtlClientCameFirst : public DtlInitialised {
protected:
    // Connects once the listening side's instance exists, writes block, leaves.
    void ComeAndGo(const std::string &block) {
        const DtlHandle client = DtlConnectWithin(dtl, 10000);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(dtl.SendData(client, block.data(), static_cast<uint32_t>(block.size())), 1);
        dtl.Disconnect(client);
    }
};

TEST_F(KaldtlClientCameFirst, ItsBlockIsTakenAndTheServerServesOn) {
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        bool servesOn; // a forking server: a second client follows
    };
    const Case cases[] = {
        {"recv --listen", {"recv", "--listen", "--size", "4"}, false},
        {"serve --once", {"serve", "--once", "--size", "4"}, false},
        {"serve", {"serve", "--size", "4"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string held = Scratch("held-wait");
        WriteFile(held, "");
        Tool listening = [&] {
            const HoldingTheWait holding(held);
            return Tool("came-first", c.arguments);
        }();
        ASSERT_FALSE(AwaitFileHolding(held, 1).empty()) << "kaldtl's wait for a client was not held";
        ComeAndGo("abcd");
        unlink(held.c_str()); // the wait begins only now
        if (c.servesOn) {
            EXPECT_EQ(listening.AwaitOutput(4), "abcd");
            ComeAndGo("efgh");
            EXPECT_EQ(listening.AwaitOutput(8), "abcdefgh");
            EXPECT_TRUE(listening.Running());
            listening.Kill();
            continue;
        }
        const Outcome outcome = listening.Finish();
        EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
        EXPECT_EQ(outcome.output, "abcd");
        EXPECT_EQ(outcome.error, "");
    }
}

} // namespace
