// kaldtl, the command-line host: its argument checks, its exit codes, and
// the request/reply road through 'serve --echo', 'request' and 'ping'.
#include "DtlTestPlatform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string Scratch(const std::string &name) {
    return DtlTestExecutableDir() + "kaldtl-test-" + name;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Outcome {
    int exitCode;
    std::string output, error;
};

Outcome Kaldtl(const std::vector<std::string> &arguments, const std::string &input = "",
               uint32_t timeoutMs = 60000) {
    WriteFile(Scratch("in"), input);
    DtlTestProcess tool = DtlTestProcess::Start(
        "kaldtl", arguments, {Scratch("in"), Scratch("out"), Scratch("err")});
    const int exitCode = tool.Wait(timeoutMs);
    return {exitCode, ReadFile(Scratch("out")), ReadFile(Scratch("err"))};
}

constexpr int ExitUsage = 2, ExitNoServer = 3;

TEST(Kaldtl, WrongArgumentsAreRefusedWithAMessage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"serve", "--frobnicate"},
        {"serve", "--size"},
        {"serve", "--size", "0"},
        {"serve", "--size", "12abc"},
        {"serve", "--size", "-5"},
        {"recv", "--size", "99999999999"},
        {"ping", "--count", "0"},
        {"ping", "--wait", "forever"},
        {"request"},
        {"request", "--size", "4"},
        {"request", "--reply-size", "4"},
        {"send", "--echo"},
    };
    for (const std::vector<std::string> &arguments : cases) {
        std::string shown;
        for (const std::string &argument : arguments)
            shown += argument + " ";
        const Outcome outcome = Kaldtl(arguments);
        EXPECT_EQ(outcome.exitCode, ExitUsage) << shown;
        EXPECT_NE(outcome.error.find("usage: kaldtl"), std::string::npos) << shown << outcome.error;
        EXPECT_EQ(outcome.output, "") << shown;
    }
}

TEST(Kaldtl, EveryCommandHasHelp) {
    for (const std::string command : {"serve", "request", "send", "recv", "ping"}) {
        const Outcome outcome = Kaldtl({command, "--help"});
        EXPECT_EQ(outcome.exitCode, 0) << command;
        EXPECT_EQ(outcome.output.rfind("usage: kaldtl " + command, 0), 0u) << outcome.output;
    }
    const Outcome overview = Kaldtl({"--help"});
    EXPECT_EQ(overview.exitCode, 0);
    EXPECT_NE(overview.output.find("kaldtl ping"), std::string::npos);
}

TEST(Kaldtl, NoServerHasItsOwnExitCodeAndSaysWhichStepFailed) {
    const std::vector<std::vector<std::string>> cases = {
        {"request", "--size", "3", "--reply-size", "3"}, {"ping"}, {"recv"}, {"send"}};
    for (const std::vector<std::string> &arguments : cases) {
        const Outcome outcome = Kaldtl(arguments, "abc");
        EXPECT_EQ(outcome.exitCode, ExitNoServer) << arguments[0];
        EXPECT_NE(outcome.error.find("KalDtlConnect failed: "), std::string::npos)
            << outcome.error;
    }
}

TEST(Kaldtl, ARequestIsAnsweredByServeEcho) {
    DtlTestProcess server = DtlTestProcess::Start(
        "kaldtl", {"serve", "--echo", "--size", "11", "--once"}, {"", "", Scratch("serve-err")});
    const Outcome outcome =
        Kaldtl({"request", "--size", "11", "--reply-size", "11", "--wait", "20"},
               std::string("hello\0pipe!", 11));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
    EXPECT_EQ(outcome.output, std::string("hello\0pipe!", 11));
    EXPECT_EQ(server.Wait(20000), 0) << ReadFile(Scratch("serve-err"));
}

TEST(Kaldtl, ShortInputIsRefusedBeforeAnythingIsSent) {
    const Outcome outcome = Kaldtl({"request", "--size", "8", "--reply-size", "1"}, "abc");
    EXPECT_EQ(outcome.exitCode, 6);
    EXPECT_NE(outcome.error.find("3 of the 8 bytes"), std::string::npos) << outcome.error;
}

TEST(Kaldtl, SendAndServeCarryBlocksOneWay) {
    DtlTestProcess server = DtlTestProcess::Start(
        "kaldtl", {"serve", "--size", "4", "--once"}, {"", Scratch("served"), ""});
    const Outcome outcome = Kaldtl({"send", "--size", "4", "--wait", "20"}, "abcdefgh");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
    EXPECT_EQ(server.Wait(20000), 0);
    EXPECT_EQ(ReadFile(Scratch("served")), "abcdefgh");

    WriteFile(Scratch("send-in"), "xyz123");
    DtlTestProcess sender = DtlTestProcess::Start(
        "kaldtl", {"send", "--size", "3", "--listen"}, {Scratch("send-in"), "", ""});
    const Outcome received = Kaldtl({"recv", "--size", "3", "--count", "2", "--wait", "20"});
    EXPECT_EQ(received.exitCode, 0) << received.error;
    EXPECT_EQ(received.output, "xyz123");
    EXPECT_EQ(sender.Wait(20000), 0);
}

TEST(Kaldtl, PingPrintsItsSummary) {
    DtlTestProcess server = DtlTestProcess::Start(
        "kaldtl", {"serve", "--echo", "--size", "100", "--once"});
    const Outcome outcome =
        Kaldtl({"ping", "--size", "100", "--count", "300", "--wait", "20"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
    for (const char *field : {"300 round trips of 100 bytes", "min ", "median ", "p99 ",
                              "max ", "round trips/s", "MB/s"})
        EXPECT_NE(outcome.output.find(field), std::string::npos) << field << "\n" << outcome.output;
    EXPECT_EQ(outcome.error.find('\r'), std::string::npos) << "progress on a file";
    EXPECT_EQ(server.Wait(20000), 0);
}

} // namespace
