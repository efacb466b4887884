// A first run beside a server the user left running: dtl_bench would send
// its clients to that server and wait for them for ever; it says so in one
// line, with the way out, and stops, leaving the user's server alone.
#include "DtlKaldtl.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(FirstRuns, TheBenchmarkStopsBesideARunningServer) {
    Tool server("serve", {"serve", "--echo"});
    ASSERT_EQ(Kaldtl({"ping", "--count", "1", "--wait", "20"}).exitCode, 0) << "serve never came";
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
}

} // namespace
