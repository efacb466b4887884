// A first run beside a server the user left running: dtl_bench would send
// its clients to that server and wait for them for ever; it says so in one
// line, with the way out, and stops, leaving the user's server alone: even
// one waiting for its one client keeps it.
#include "DtlKaldtl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

TEST(FirstRuns, TheBenchmarkStopsBesideARunningServer) {
    Tool server("listener", {"recv", "--listen", "--size", "4"});
    bool up = false;
    for (int look = 0; look < 200 && !up; ++look)
        if (!(up = Kaldtl({"probe"}).exitCode == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(up) << "the listener never came";
    const std::string output = Scratch("bench-out"), error = Scratch("bench-err");
    DtlTestProcess bench = DtlTestProcess::Start("dtl_bench", {}, {"", output, error});
    const int exitCode = bench.Wait(60000);
    EXPECT_EQ(exitCode, 1) << "-1: still running after 60 s";
    const std::string said = ReadFile(error);
    EXPECT_NE(said.find("dtl_bench: a KalDtl pipe server is already running"), std::string::npos)
        << said;
    EXPECT_NE(said.find("stop it"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(server.Running()) << server.Finish(0).error;
    EXPECT_EQ(Kaldtl({"send", "--size", "4"}, "abcd").exitCode, 0);
    const Outcome received = server.Finish(20000);
    EXPECT_EQ(received.exitCode, 0) << received.error;
    EXPECT_EQ(received.output, "abcd");
}

} // namespace
