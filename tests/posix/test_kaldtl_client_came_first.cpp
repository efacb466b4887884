// A client that connects, writes and closes before kaldtl's listening side
// has begun its wait is still that side's client: its blocks are taken, and
// a forking server goes on serving. The wait is held back by a preloaded
// wrapper until the client has gone.
#include "DtlKaldtl.h"
#include "DtlInitialised.h"
#include "posix/DtlTestLauncher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool Eventually(std::chrono::milliseconds limit, const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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

private:
    const char *name_;
    std::string old_;
    bool hadOld_ = false;
};

// The wrapper, preloaded into kaldtl (through the emulator on a cross build).
std::vector<ChildEnvironment> HoldingTheWait(const std::string &heldWhile) {
    std::vector<ChildEnvironment> set;
    set.reserve(3);
    const std::string wrapper = DtlTestExecutableDir() + "libdtl_held_wait.so";
    if (DtlTestCommandFor("kaldtl").size() > 1)
        set.emplace_back("QEMU_SET_ENV", "LD_PRELOAD=" + wrapper);
    else
        set.emplace_back("LD_PRELOAD", wrapper);
    // Under ASan the wrapper comes before the sanitizer's runtime.
    const char *asan = getenv("ASAN_OPTIONS");
    set.emplace_back("ASAN_OPTIONS",
                     std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    set.emplace_back("DTL_HELD_WAIT", heldWhile);
    return set;
}

class KaldtlClientCameFirst : public DtlInitialised {
protected:
    // Connects once the listening side's instance exists, writes block, leaves.
    void ComeAndGo(const std::string &block) {
        DtlHandle client = nullptr;
        ASSERT_TRUE(Eventually(10s, [&] { return (client = dtl.Connect(nullptr)) != nullptr; }));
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
            const auto environment = HoldingTheWait(held);
            return Tool("came-first", c.arguments);
        }();
        ASSERT_TRUE(Eventually(10s, [&] { return !ReadFile(held).empty(); }))
            << "kaldtl's wait for a client was not held";
        ComeAndGo("abcd");
        unlink(held.c_str()); // the wait begins only now
        if (c.servesOn) {
            EXPECT_TRUE(Eventually(10s, [&] { return listening.Output() == "abcd"; }))
                << listening.Output();
            ComeAndGo("efgh");
            EXPECT_TRUE(Eventually(10s, [&] { return listening.Output() == "abcdefgh"; }))
                << listening.Output();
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
