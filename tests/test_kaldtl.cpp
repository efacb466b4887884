// kaldtl, the command-line host: its argument checks and help, its exit
// codes, the request/reply road through 'serve --echo', 'request' and
// 'ping', what it says when the two sides do not agree or no server can be
// had, and a server that outlives a wrong client.
#include "DtlKaldtl.h"
#include "DtlTestLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// An empty part is found in any text, so a row with an empty expectation would check nothing
// through this.
bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// An OS error shown as "text (number)"; a failure that had none shows none.
bool ShowsAnOsError(const std::string &text) {
    // Only digits directly between parentheses count: "(2)" matches, while "(2 of 3)" does not. A
    // message that put a bare number in parentheses for another purpose would be taken for an OS
    // error.
    return std::regex_search(text, std::regex("\\([0-9]+\\)"));
}

// These values are a contract with scripts that run the tool, so they are written out here instead
// of taken from it. Code 6, for stream failures and short input, appears as a plain number in the
// tests that expect it.
constexpr int ExitUsage = 2, ExitNoServer = 3, ExitNoClient = 4, ExitTransfer = 5,
              ExitTimedOut = 7;

// No server is started for these runs, so exit 2 instead of 3 also shows that the arguments are
// checked before any attempt to connect.
TEST(Kaldtl, WrongArgumentsAreRefusedWithAMessage) {
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
    };
    // The rows cover both spellings, "--size 0" and "--size=0", and each way a number can be bad:
    // absent, empty, below the range, negative, followed by letters, or too large. 99999999999
    // does not fit in 32 bits, so a parser that cut it down instead of refusing it would be
    // caught.
    const Case cases[] = {
        {{}, "usage: kaldtl <command>"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"help", "bogus"}, "unknown command 'bogus'"},
        {{"help", "serve", "extra"}, "one command at a time, not 'serve extra'"},
        {{"serve", "--echo=1"}, "--echo takes no value, not '1'"},
        {{"serve", "--size=0"}, "from 1 to 268435456, not '0'"},
        {{"serve", "--size="}, "from 1 to 268435456, not ''"},
        {{"serve", "--frob=1"}, "unknown option '--frob'"},
        {{"serve", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"serve", "extra"}, "unexpected argument 'extra': serve takes options only"},
        {{"recv", "--size", "4", "4"}, "unexpected argument '4'"},
        {{"serve", "--size"}, "--size needs a whole number from 1 to 268435456"},
        {{"serve", "--size", "0"}, "from 1 to 268435456, not '0'"},
        {{"serve", "--size", "12abc"}, "not '12abc'"},
        {{"serve", "--size", "-5"}, "not '-5'"},
        {{"recv", "--size", "99999999999"}, "not '99999999999'"},
        {{"ping", "--count", "0"}, "--count needs a whole number from 1 to 4294967295"},
        {{"ping", "--wait", "forever"}, "--wait needs a whole number from 0 to 3600"},
        {{"ping", "--timeout", "0"}, "--timeout needs a whole number from 1 to 3600"},
        {{"request"}, "--size N is required"},
        {{"request", "--size", "4"}, "--reply-size M is required"},
        {{"request", "--reply-size", "4"}, "--size N is required"},
        {{"send", "--echo"}, "unknown option '--echo'"},
        {{"request", "--listen"}, "unknown option '--listen'"},
        {{"ping", "--listen"}, "unknown option '--listen'"},
    };
    for (const Case &c : cases) {
        const Outcome outcome = Kaldtl(c.arguments);
        EXPECT_EQ(outcome.exitCode, ExitUsage) << Joined(c.arguments);
        EXPECT_TRUE(Contains(outcome.error, c.says)) << Joined(c.arguments) << "\n" << outcome.error;
        EXPECT_TRUE(Contains(outcome.error, "usage: kaldtl")) << outcome.error;
        // Usage after an error belongs on standard error; anything on standard output would end up
        // in the data of a pipeline.
        EXPECT_EQ(outcome.output, "") << Joined(c.arguments);
    }
}

// The options a help text lists: "--name" and its value's placeholder, if any.
std::vector<std::vector<std::string>> ListedOptions(const std::string &help) {
    std::vector<std::vector<std::string>> listed;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, value;
        // Only lines starting with exactly two spaces and "--" name an option, so deeper-indented
        // continuation lines are passed over. --help is left out because the caller adds it
        // itself, where its position matters.
        if (line.rfind("  --", 0) != 0 || !(words >> name) || name == "--help")
            continue;
        words >> value;
        // A placeholder is one capital letter, repeated or not: "N" or "NN" qualifies, "Print"
        // does not. A description starting with the lone word "A" would therefore be misread as a
        // placeholder. The cast is needed because isupper is undefined for negative char values.
        const bool takesValue = !value.empty() && value == std::string(value.size(), value[0]) &&
                                std::isupper(static_cast<unsigned char>(value[0]));
        // The value 1 lies inside the ranges that the usage errors above give for --size, --count,
        // --wait and --timeout, so an option is never refused here for its value.
        listed.push_back(takesValue ? std::vector<std::string>{name, "1"}
                                    : std::vector<std::string>{name});
    }
    return listed;
}

// The help text is the source of the expected options, so an option added to the parser's help
// needs no change here. Two loops are needed: the refusals in the second compare a command with
// the options of all the others, which are known only once the first has read every help text.
TEST(Kaldtl, EachCommandsHelpListsExactlyWhatItAccepts) {
    const std::vector<std::string> commands = {"serve", "request", "send", "recv", "ping"};
    std::vector<std::vector<std::vector<std::string>>> listed;
    std::set<std::vector<std::string>> everyOption;
    for (const std::string &command : commands) {
        const Outcome help = Kaldtl({command, "--help"});
        EXPECT_EQ(help.exitCode, 0) << command;
        // rfind with position 0 can match only at the start, so the usage line has to be the very
        // first thing printed.
        EXPECT_EQ(help.output.rfind("usage: kaldtl " + command, 0), 0u) << help.output;
        listed.push_back(ListedOptions(help.output));
        EXPECT_FALSE(listed.back().empty()) << help.output;
        std::istringstream lines(help.output);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 79u) << command << ": " << line;
        // Each value's limits are in its help, wherever the lines wrap.
        const std::string words = std::regex_replace(help.output, std::regex("\\s+"), " ");
        // The help was folded to single spaces first, so a limit broken across two lines, such as
        // "1 to" and "268435456", is still found.
        EXPECT_TRUE(Contains(words, "N: 1 to 268435456")) << help.output;
        everyOption.insert(listed.back().begin(), listed.back().end());
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        // All it lists at once: any one refused fails the run before --help.
        std::vector<std::string> all = {commands[i]};
        for (const std::vector<std::string> &option : listed[i])
            all.insert(all.end(), option.begin(), option.end());
        // --help goes last so that the parser has to get through each listed option before it;
        // placed first, it could end the run with success before they were looked at.
        all.push_back("--help");
        const Outcome accepted = Kaldtl(all);
        EXPECT_EQ(accepted.exitCode, 0) << Joined(all) << "\n" << accepted.error;
        // What another command lists and this one does not is refused.
        for (const std::vector<std::string> &option : everyOption) {
            // Entries are compared whole, name and sample value together, so an option that takes
            // a value in one command and none in another counts as two different options.
            if (std::find(listed[i].begin(), listed[i].end(), option) != listed[i].end())
                continue;
            std::vector<std::string> arguments = {commands[i]};
            arguments.insert(arguments.end(), option.begin(), option.end());
            // For example, --echo, which serve takes, is tried on send and must be refused by
            // name. No server is running, so an option wrongly accepted would show up as some
            // other exit code.
            const Outcome refused = Kaldtl(arguments);
            EXPECT_EQ(refused.exitCode, ExitUsage) << Joined(arguments);
            EXPECT_TRUE(Contains(refused.error, "unknown option '" + option[0] + "'"))
                << refused.error;
        }
    }
}

// The different ways of asking for help must agree: "help" prints the same text as "--help", and
// "help ping" the same as "ping --help", so the texts cannot drift apart.
TEST(Kaldtl, OverviewHelpCommandAndVersion) {
    const Outcome overview = Kaldtl({"--help"});
    EXPECT_EQ(overview.exitCode, 0);
    EXPECT_TRUE(Contains(overview.output, "kaldtl ping")) << overview.output;
    // The overview lists the exit codes, and this entry ties its text to the value of
    // ExitTimedOut.
    EXPECT_TRUE(Contains(overview.output, "7 --timeout")) << overview.output;
    const Outcome help = Kaldtl({"help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output, overview.output);
    std::istringstream lines(overview.output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << line;
    const Outcome helpOfHelp = Kaldtl({"help", "help"});
    EXPECT_EQ(helpOfHelp.exitCode, 0) << helpOfHelp.error;
    // The newline is part of the match, so nothing may follow "[command]" on the usage line.
    EXPECT_EQ(helpOfHelp.output.rfind("usage: kaldtl help [command]\n", 0), 0u)
        << helpOfHelp.output;
    const Outcome pingHelp = Kaldtl({"help", "ping"});
    EXPECT_EQ(pingHelp.exitCode, 0);
    EXPECT_EQ(pingHelp.output, Kaldtl({"ping", "--help"}).output);
    const Outcome version = Kaldtl({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The three pieces are joined by literal concatenation, so DTL_EXPECTED_VERSION has to be a
    // macro for a string literal, not a variable.
    EXPECT_EQ(version.output, "kaldtl " DTL_EXPECTED_VERSION "\n");
    // The header's macros, which the tool prints, come from the same version.
    EXPECT_STREQ(KALDTL_VERSION, DTL_EXPECTED_VERSION);
    // The numeric macros joined by dots must give the whole version string, so a version with a
    // suffix after the third number would fail here.
    EXPECT_EQ(std::to_string(KALDTL_VERSION_MAJOR) + "." + std::to_string(KALDTL_VERSION_MINOR) +
                  "." + std::to_string(KALDTL_VERSION_PATCH),
              DTL_EXPECTED_VERSION);
}

// No server at all: the step, the OS error, and the command to start, which
// is the one this command's peer is.
TEST(Kaldtl, NoServerHasItsOwnExitCodeAndNamesThePeerToStart) {
    struct Case {
        std::vector<std::string> arguments;
        std::string start;
    };
    // The advice depends on the direction of the data: request and ping need a peer that replies,
    // recv needs one that sends, and send needs one that receives.
    const Case cases[] = {
        {{"request", "--size", "3", "--reply-size", "3"}, "start 'kaldtl serve --echo'"},
        {{"ping"}, "start 'kaldtl serve --echo'"},
        {{"recv"}, "start 'kaldtl send --listen'"},
        {{"send"}, "start 'kaldtl serve' or 'kaldtl recv --listen'"},
    };
    for (const Case &c : cases) {
        // Three bytes are exactly what the request row's --size 3 asks for. With fewer, request
        // would stop with exit 6 over its short input before it found that there was no server.
        const Outcome outcome = Kaldtl(c.arguments, "abc");
        EXPECT_EQ(outcome.exitCode, ExitNoServer) << Joined(c.arguments);
        for (const std::string &part :
             {std::string("KalDtlConnect failed: "), std::string("no server is running"), c.start,
              std::string("--wait S")})
            EXPECT_TRUE(Contains(outcome.error, part)) << part << " not in\n" << outcome.error;
    }
}

// A server whose one instance is taken is busy, not missing: the client
// waits the library's 20 s and is told so, and what helps.
TEST(Kaldtl, ABusyServerIsToldApartFromAMissingOne) {
    // Without --echo, serve writes the block it receives to its output and sends nothing back. The
    // holder's ping therefore stays connected, waiting for a reply, for up to its 120 seconds,
    // which outlasts both busy attempts below.
    Tool server("serve", {"serve", "--once", "--size", "4"});
    Tool holder("holder", {"ping", "--size", "4", "--wait", "20", "--timeout", "120"});
    // The ping's four bytes on serve's output prove that the holder is connected. Without this
    // wait, the next ping could take the instance first.
    ASSERT_EQ(server.AwaitOutput(4).size(), 4u) << "the holder never got the instance";
    // No --wait is given, so this run lasts as long as the library's own retry.
    const Outcome busy = Kaldtl({"ping", "--count", "1"});
    EXPECT_EQ(busy.exitCode, ExitNoServer) << busy.error;
    EXPECT_TRUE(Contains(busy.error, "KalDtlConnect failed: ")) << busy.error;
    EXPECT_TRUE(Contains(busy.error, "the server is busy")) << busy.error;
    EXPECT_TRUE(Contains(busy.error, "--wait S keeps trying")) << busy.error;
    EXPECT_FALSE(Contains(busy.error, "no server")) << busy.error;
    // --wait S waits S seconds for a free instance, and is not advised again.
    const auto start = std::chrono::steady_clock::now();
    const Outcome waited = Kaldtl({"ping", "--count", "1", "--wait", "3"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(waited.exitCode, ExitNoServer) << waited.error;
    EXPECT_GE(took, std::chrono::seconds(3));
    // The upper limit lies between the 3 seconds asked for and the library's 20, so it fails if
    // --wait does not cut the built-in retry short.
    EXPECT_LT(took, std::chrono::seconds(10)) << "the library's 20 s wait ran on";
    EXPECT_TRUE(Contains(waited.error, "the server is busy")) << waited.error;
    EXPECT_TRUE(Contains(waited.error, "none came free within the 3 seconds of --wait"))
        << waited.error;
    // The capital S appears only in the advice. The sentence about the elapsed wait says "of
    // --wait" and does not match.
    EXPECT_FALSE(Contains(waited.error, "--wait S")) << waited.error;
    // Both are killed because neither ends soon by itself: the holder would wait out its time-out,
    // and serve stays until its one client has gone.
    holder.Kill();
    server.Kill();
}

// No server through all of --wait: said so, without advising --wait again.
TEST(Kaldtl, AWaitForAnAbsentServerIsToldAsSuch) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = Kaldtl({"ping", "--wait", "1"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(outcome.exitCode, ExitNoServer) << outcome.error;
    // The singular "1 second" is part of the check; the busy test covers the plural with 3
    // seconds.
    EXPECT_TRUE(Contains(outcome.error, "no server came within the 1 second of --wait: start "
                                        "'kaldtl serve --echo'"))
        << outcome.error;
    EXPECT_FALSE(Contains(outcome.error, "--wait S")) << outcome.error;
}

// Many clients at once, with default options: serve keeps enough instances
// free, and each client tries a busy server again within its budget.
TEST(Kaldtl, ServeServesACrowdOfClientsAtOnce) {
    // Wine's pipes are slower to make; a smaller crowd there.
    const int crowd = std::string(DtlTestLibraryFileName()) == "KalDtlPipe.dll" ? 32 : 64;
    Tool server("serve", {"serve", "--echo"});
    // The crowd is started without --wait, so a client that came before the server would fail with
    // exit 3. This ping has --wait and returns only once serve has answered it.
    ASSERT_EQ(Kaldtl({"ping", "--count", "1", "--wait", "20"}).exitCode, 0) << "serve never came";
    std::vector<std::unique_ptr<Tool>> clients;
    // All clients are started before any is waited for, so that they overlap; finishing each
    // inside this loop would serve them one at a time.
    for (int client = 0; client < crowd; ++client)
        clients.push_back(std::make_unique<Tool>("crowd-" + std::to_string(client),
                                                 std::vector<std::string>{"ping", "--count", "100"}));
    int served = 0;
    for (std::unique_ptr<Tool> &client : clients) {
        const Outcome outcome = client->Finish(120000);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
        // The comparison adds 1 for a success and 0 otherwise, so the total below shows how many
        // of the crowd were served when some fail.
        served += outcome.exitCode == 0;
    }
    EXPECT_EQ(served, crowd);
    EXPECT_TRUE(server.Running()) << server.Finish(0).error;
}

// Every failure of standard input or output is exit 6 with the OS's reason,
// whatever the command; a directory or a closed input is a read error.
TEST(Kaldtl, EveryStreamFailureIsExit6WithItsReason) {
    // input and output are plain pointers because null and "" mean different things: null skips
    // the row, while "" selects an ordinary scratch file.
    struct Case {
        std::vector<std::string> arguments;
        const char *input, *output; // "": a scratch file; null: none on this platform
        std::string says;
    };
    const std::string reads = "cannot read standard input: ", writes = "cannot write standard output: ";
    const Case cases[] = {
        {{"--version"}, "", DtlTestClosed, writes},
        {{"help"}, "", DtlTestClosed, writes},
        {{"ping", "--help"}, "", DtlTestClosed, writes},
        {{"ping", "--count", "3", "--wait", "20"}, "", DtlTestClosed, writes},
        {{"request", "--size", "4", "--reply-size", "4", "--wait", "20"}, "", DtlTestClosed,
         writes},
        {{"send", "--wait", "20"}, DtlTestClosed, "", reads},
        {{"request", "--size", "4", "--reply-size", "4"}, DtlTestClosed, "", reads},
        {{"--version"}, "", DtlTestFullDevice, writes},
        {{"help", "serve"}, "", DtlTestFullDevice, writes},
        {{"ping", "--count", "3", "--wait", "20"}, "", DtlTestFullDevice, writes},
        {{"send", "--wait", "20"}, DtlTestDirectory, "", reads},
        {{"request", "--size", "4", "--reply-size", "4"}, DtlTestDirectory, "", reads},
    };
    // One server without --once serves all the rows that connect, one after another, so it also
    // has to outlive clients that fail halfway. The check after the loop confirms that it did.
    Tool server("serve", {"serve", "--echo", "--size", "4"});
    for (const Case &c : cases) {
        // Where the platform has no such stream, the row does not apply.
        if (c.input == nullptr || c.output == nullptr)
            continue;
        // Only the pings that connect need the server's block size. {"ping", "--help"} has two
        // arguments and is left as it is; the others have five and get --size 4, since a
        // default-size block would disagree with the server's 4 bytes and could fail for that
        // reason instead.
        const bool ping = c.arguments[0] == "ping" && c.arguments.size() > 2;
        std::vector<std::string> arguments = c.arguments;
        if (ping)
            arguments.insert(arguments.end(), {"--size", "4"});
        // The text "abcd" is exactly one block of 4, so where the input is an ordinary file, a
        // request gets past reading it and reaches the output failure under test.
        Tool tool("streams", arguments, "abcd", {c.input, c.output, ""});
        const Outcome outcome = tool.Finish();
        EXPECT_EQ(outcome.exitCode, 6) << Joined(arguments) << "\n" << outcome.error;
        EXPECT_TRUE(Contains(outcome.error, c.says)) << Joined(arguments) << "\n" << outcome.error;
        // Unlike a disagreement between peers, a stream failure has an OS cause, so its number
        // must be shown.
        EXPECT_TRUE(ShowsAnOsError(outcome.error)) << Joined(arguments) << "\n" << outcome.error;
    }
    EXPECT_TRUE(server.Running()) << server.Finish(0).error;
}

// send into serve --echo whose echoes nobody reads fills the pipe: --timeout
// ends the wait for the peer to read.
TEST(Kaldtl, SendHasATimeoutForAPeerThatStopsReading) {
    // send never reads, so the echoes pile up until serve blocks writing one. serve then stops
    // reading, and send blocks in turn on its own write.
    Tool server("serve", {"serve", "--echo", "--size", "4096", "--once"});
    // The input is 64 MiB, or 16384 blocks of 4096 bytes, so that it is far more than the pipe
    // holds; a small input could be written completely and send would end with success.
    const Outcome outcome = Kaldtl({"send", "--size", "4096", "--wait", "20", "--timeout", "2"},
                                   std::string(64u << 20, 's'));
    EXPECT_EQ(outcome.exitCode, ExitTimedOut) << outcome.error;
    EXPECT_TRUE(Contains(outcome.error, "timed out after 2 seconds waiting for the peer to read"))
        << outcome.error;
}

// The block holds a zero byte, and the length 11 is passed explicitly because a std::string made
// from the literal alone would stop at "hello". The "=" spelling of the options is used here on a
// run that succeeds.
TEST(Kaldtl, ARequestIsAnsweredByServeEcho) {
    Tool server("serve", {"serve", "--echo", "--size", "11", "--once"});
    const Outcome outcome =
        Kaldtl({"request", "--size=11", "--reply-size=11", "--wait=20"},
               std::string("hello\0pipe!", 11));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
    EXPECT_EQ(outcome.output, std::string("hello\0pipe!", 11));
    // With --once, serve ends by itself after its client has gone, so a clean exit here shows that
    // it took the disconnect as a normal end.
    const Outcome served = server.Finish(20000);
    EXPECT_EQ(served.exitCode, 0) << served.error;
}

// No server is running, so exit 6 instead of 3 shows that request reads its whole block before it
// connects. A peer therefore never receives part of a request because the input ran out.
TEST(Kaldtl, ShortInputIsRefusedBeforeAnythingIsSent) {
    const Outcome outcome = Kaldtl({"request", "--size", "8", "--reply-size", "1"}, "abc");
    EXPECT_EQ(outcome.exitCode, 6);
    EXPECT_TRUE(Contains(outcome.error, "3 of the 8 bytes")) << outcome.error;
}

// Either side can be the server. In the first half the receiver listens; in the second the sender
// does. Both cut the input into blocks: 8 bytes make two of 4, and 6 bytes make two of 3.
TEST(Kaldtl, SendAndServeCarryBlocksOneWay) {
    // The server is only just starting when the client runs, which is why the connecting side has
    // --wait; without it the order of the two would be left to chance.
    Tool server("serve", {"serve", "--size", "4", "--once"});
    const Outcome outcome = Kaldtl({"send", "--size", "4", "--wait", "20"}, "abcdefgh");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
    const Outcome served = server.Finish(20000);
    EXPECT_EQ(served.exitCode, 0) << served.error;
    EXPECT_EQ(served.output, "abcdefgh");

    Tool sender("send", {"send", "--size", "3", "--listen"}, "xyz123");
    // The count of 2 lets recv end with success after 2 x 3 = 6 bytes, instead of going on to a
    // read that finds the sender gone.
    const Outcome received = Kaldtl({"recv", "--size", "3", "--count", "2", "--wait", "20"});
    EXPECT_EQ(received.exitCode, 0) << received.error;
    EXPECT_EQ(received.output, "xyz123");
    EXPECT_EQ(sender.Finish(20000).exitCode, 0);
}

// The counts 1 and 300 check both the singular and the plural wording.
TEST(Kaldtl, PingPrintsItsSummary) {
    struct Case {
        std::string count, says;
    };
    for (const Case &c : {Case{"1", "1 round trip of 100 bytes\n"},
                          Case{"300", "300 round trips of 100 bytes\n"}}) {
        // Each count needs a new server because --once ends serve after one client.
        Tool server("serve", {"serve", "--echo", "--size", "100", "--once"});
        const Outcome outcome =
            Kaldtl({"ping", "--size", "100", "--count", c.count, "--wait", "20"});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
        for (const std::string &field : {c.says, std::string("min "), std::string("median "),
                                         std::string("p99 "), std::string("max "),
                                         std::string("round trips/s"), std::string("MB/s")})
            EXPECT_TRUE(Contains(outcome.output, field)) << field << "\n" << outcome.output;
        // A progress line that redraws itself uses carriage returns. Standard error is captured
        // here, not shown on a terminal, so none may appear.
        EXPECT_EQ(outcome.error.find('\r'), std::string::npos) << "progress on a file";
        EXPECT_EQ(server.Finish(20000).exitCode, 0);
    }
}

// Two sides that do not agree: each must say what went wrong, in words
// that point at the cause, never with an OS error an earlier call left.
TEST(Kaldtl, PeersThatDisagreeAreToldWhy) {
    // An empty says is itself an expectation: that side must print nothing at all on standard
    // error.
    struct Side {
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
        std::vector<std::string> says;
    };
    struct Case {
        const char *name;
        Side listening, connecting; // the connecting side gets --wait 20
    };
    // In the first row, ping sends 100 bytes; serve reads 64 and echoes them, which is short of
    // ping's 100, and serve's next read finds only the remaining 36, short of its 64. Both sides
    // fail. A sender of short blocks, by contrast, exits 0: its write succeeded, and only the
    // reader can notice the difference.
    const Case cases[] = {
        {"ping of 100 bytes against an echo of 64",
         {{"serve", "--echo", "--once"}, "", ExitTransfer,
          {"short read", "shorter than the 64 bytes expected", "same --size"}},
         {{"ping", "--size", "100"}, "", ExitTransfer,
          {"short read", "shorter than the 100 bytes expected", "same --size"}}},
        {"request of 100 bytes against an echo of 64",
         {{"serve", "--echo", "--once"}, "", ExitTransfer, {"short read", "64 bytes expected"}},
         {{"request", "--size", "100", "--reply-size", "100"}, std::string(100, 'r'),
          ExitTransfer, {"short read", "shorter than the 100 bytes expected", "--reply-size"}}},
        {"send of 4-byte blocks into serve of 64",
         {{"serve", "--once"}, "", ExitTransfer,
          {"short read", "shorter than the 64 bytes expected", "same --size"}},
         {{"send", "--size", "4"}, "abcd", 0, {}}},
        {"recv --listen of 8-byte blocks from a send of 4",
         {{"recv", "--listen", "--size", "8"}, "", ExitTransfer,
          {"short read", "shorter than the 8 bytes expected", "same --size"}},
         {{"send", "--size", "4"}, "abcd", 0, {}}},
        {"recv of two blocks from a sender of one",
         {{"send", "--listen", "--size", "4"}, "abcd", 0, {}},
         {{"recv", "--size", "4", "--count", "2"}, "", ExitTransfer,
          {"the peer closed its end after 1 of 2 blocks"}}},
        {"ping beyond the blocks an echo serves",
         {{"serve", "--echo", "--count", "2", "--once"}, "", 0, {}},
         {{"ping", "--count", "5"}, "", ExitTransfer,
          {"the peer closed its end after 2 round trips"}}},
        {"request of a recv of the same size, which does not reply",
         {{"recv", "--listen", "--size", "4"}, "", 0, {}},
         {{"request", "--size", "4", "--reply-size", "4"}, "abcd", ExitTransfer,
          {"the peer closed its end", "recv and send do not reply"}}},
        {"ping against a server that does not echo",
         {{"serve", "--once"}, "", 0, {}},
         {{"ping", "--timeout", "2"}, "", ExitTimedOut,
          {"timed out after 2 seconds waiting for a reply", "kaldtl serve --echo"}}},
    };
    for (const Case &c : cases) {
        Tool listening("listening", c.listening.arguments, c.listening.input);
        std::vector<std::string> connectingArguments = c.connecting.arguments;
        // The wait is added here instead of in each row, so that a listening side that is slow to
        // start does not turn the expected disagreement into exit 3.
        connectingArguments.insert(connectingArguments.end(), {"--wait", "20"});
        Tool connecting("connecting", connectingArguments, c.connecting.input);
        // A braced list is evaluated from left to right, so the connecting side is finished first.
        // The Side is held by reference to the table, which outlives the pair.
        const std::pair<const Side &, Outcome> sides[] = {
            {c.connecting, connecting.Finish()}, {c.listening, listening.Finish()}};
        for (const auto &side : sides) {
            const std::string shown = std::string(c.name) + ": " + Joined(side.first.arguments);
            EXPECT_EQ(side.second.exitCode, side.first.exitCode) << shown << "\n" << side.second.error;
            for (const std::string &part : side.first.says)
                EXPECT_TRUE(Contains(side.second.error, part))
                    << shown << ": '" << part << "' not in\n" << side.second.error;
            if (side.first.says.empty()) {
                EXPECT_EQ(side.second.error, "") << shown;
            }
            // This holds for the failing sides as well: a short read or a closed peer is explained
            // in words, and a number here would be left over from some earlier call.
            EXPECT_FALSE(ShowsAnOsError(side.second.error)) << shown << "\n" << side.second.error;
        }
    }
}

// The server runs without --once, so it has to keep a further instance ready while one client
// holds another. AwaitOutput is given the total length so far, not the number of new bytes: 4,
// then 12, then 16.
TEST(Kaldtl, ServeTakesASecondClientWhileTheFirstIsConnected) {
    Tool server("serve", {"serve", "--size", "4"});
    // A ping against a server that writes blocks out stays connected,
    // waiting for a reply that never comes.
    Tool first("first", {"ping", "--size", "4", "--wait", "20", "--timeout", "60"});
    // These are the four bytes ping sends. Finding them in the server's output shows that the
    // first client is connected before the second one starts.
    const std::string pingBlock = {char(7), char(138), char(13), char(144)};
    EXPECT_EQ(server.AwaitOutput(4), pingBlock);
    // No --wait: an instance must be free at once.
    const Outcome second = Kaldtl({"send", "--size", "4"}, "efghijkl");
    EXPECT_EQ(second.exitCode, 0) << second.error;
    EXPECT_EQ(server.AwaitOutput(12), pingBlock + "efghijkl");
    // If the first client had already gone, the second could have reused its instance and the test
    // would prove nothing about two at once.
    EXPECT_TRUE(first.Running()) << "both clients were to be connected at once";
    EXPECT_TRUE(server.Running()) << server.Finish(0).error;
    // And once both have gone, the next client is served as well.
    first.Kill();
    // This client is started right after the first is killed, so the server must take the broken
    // connection as the end of that client only.
    const Outcome third = Kaldtl({"send", "--size", "4"}, "mnop");
    EXPECT_EQ(third.exitCode, 0) << third.error;
    EXPECT_EQ(server.AwaitOutput(16), pingBlock + "efghijklmnop");
}

// One wrong client, whose block is shorter than serve's --size, is closed
// alone: a ping in progress and the next clients are served on, and both
// sides are told the likely cause.
TEST(Kaldtl, ServeClosesOnlyTheClientWhoseBlockWasShort) {
    // serve is left at its default block of 64 bytes, which the pings share; the request below
    // sends 2.
    Tool server("serve", {"serve", "--echo"});
    ASSERT_EQ(Kaldtl({"ping", "--count", "1", "--wait", "20"}).exitCode, 0) << "serve never came";
    // Ten million round trips are meant to outlast the rest of the test, so a ping that has
    // stopped was cut off and did not simply finish.
    Tool ping("ping", {"ping", "--count", "10000000"});
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the ping is under way
    ASSERT_TRUE(ping.Running()) << ping.Finish(0).error;
    // serve reads 2 bytes where it wants 64, closes this client, and request then finds its peer
    // gone while it waits for the reply.
    const Outcome wrong = Kaldtl({"request", "--size", "2", "--reply-size", "2"}, "ab");
    EXPECT_EQ(wrong.exitCode, ExitTransfer) << wrong.error;
    EXPECT_TRUE(Contains(wrong.error, "the peer closed its end")) << wrong.error;
    EXPECT_TRUE(Contains(wrong.error, "serve closes a client whose block is shorter than its own"))
        << wrong.error;
    EXPECT_TRUE(server.Running()) << server.Finish(0).error;
    EXPECT_TRUE(ping.Running()) << ping.Finish(0).error;
    const Outcome next = Kaldtl({"ping", "--count", "3"});
    EXPECT_EQ(next.exitCode, 0) << next.error;
    ping.Kill();
    server.Kill();
    // The server is finished only after the kill because its message is read from the collected
    // standard error.
    const std::string said = server.Finish(0).error;
    // In this regular expression "." does not match a line break, so the hint about --size has to
    // stand on the same line as the client it concerns.
    EXPECT_TRUE(std::regex_search(said, std::regex("closing client [0-9]+: KalDtlWaitForData: "
                                                   "short read.*same --size")))
        << said;
}

// The largest count the parser takes is a long ping, not an allocation.
TEST(Kaldtl, PingOfTheLargestCountRuns) {
    // The count is 2^32 - 1. Setting aside even 8 bytes for each round trip would take about 34
    // GB, so a ping that reserved room for every timing in advance would be likely to fail soon
    // after starting.
    Tool server("serve", {"serve", "--echo", "--once"});
    Tool ping("ping", {"ping", "--count", "4294967295", "--wait", "20"});
    // Four seconds give a failure at the start time to show; the ping is then killed, since it
    // would not finish in any useful time.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(ping.Running()) << ping.Finish(0).error;
    EXPECT_TRUE(server.Running()) << server.Finish(0).error;
    ping.Kill();
}

// With --listen, --wait bounds the wait for a client as it bounds the wait
// for a server; --timeout alone bounds it as any other wait. Each says which.
TEST(Kaldtl, AListeningSideWaitsForAClientOnlyForItsWait) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string says;
    };
    // The second row gives both limits, and the shorter --wait has to win over the 600 seconds of
    // --timeout. The third gives --timeout alone and so ends with exit 7 instead of 4. The advice
    // names the opposite command: recv for a sender, send for a receiver.
    const Case cases[] = {
        {{"send", "--listen", "--wait", "1"}, ExitNoClient,
         "no client came within the 1 second of --wait: start 'kaldtl recv'"},
        {{"recv", "--listen", "--wait", "1", "--timeout", "600"}, ExitNoClient,
         "no client came within the 1 second of --wait: start 'kaldtl send'"},
        {{"recv", "--listen", "--timeout", "1"}, ExitTimedOut,
         "timed out after 1 second waiting for a client"},
    };
    for (const Case &c : cases) {
        const Outcome outcome = Kaldtl(c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << Joined(c.arguments) << "\n" << outcome.error;
        EXPECT_TRUE(Contains(outcome.error, c.says)) << outcome.error;
    }
}

// probe looks for a server without connecting: a listener waiting for its
// one client keeps it.
TEST(Kaldtl, ProbeFindsAServerWithoutTakingItsInstance) {
    // This must run before the listener starts, since it needs a moment when no server exists.
    const Outcome none = Kaldtl({"probe"});
    EXPECT_EQ(none.exitCode, ExitNoServer) << none.error;
    EXPECT_EQ(none.output, "no server is running\n");

    Tool listener("listener", {"recv", "--listen", "--size", "4"});
    Outcome seen = Kaldtl({"probe"});
    // The listener needs time to create its pipe, so the probe is repeated up to 200 times with 50
    // ms between, at least 10 seconds in all. Each repeat is also another chance for a probe that
    // did connect to use up the listener's one client.
    for (int look = 0; look < 200 && seen.exitCode != 0; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = Kaldtl({"probe"});
    }
    EXPECT_EQ(seen.output, "a server is running, with an instance free\n") << seen.error;
    EXPECT_TRUE(listener.Running()) << listener.Finish(0).error;
    // No --wait is given, so this succeeds only if the probes left the instance free.
    const Outcome sent = Kaldtl({"send", "--size", "4"}, "abcd");
    EXPECT_EQ(sent.exitCode, 0) << sent.error;
    const Outcome received = listener.Finish(20000);
    EXPECT_EQ(received.exitCode, 0) << received.error;
    EXPECT_EQ(received.output, "abcd");

    Tool server("serve", {"serve", "--once", "--size", "4"});
    Tool holder("holder", {"ping", "--size", "4", "--wait", "20", "--timeout", "120"});
    ASSERT_EQ(server.AwaitOutput(4).size(), 4u) << "the holder never got the instance";
    const Outcome busy = Kaldtl({"probe"});
    // Busy still counts as found: the exit code says whether a server exists, and only the text
    // says whether an instance is free.
    EXPECT_EQ(busy.exitCode, 0) << busy.error;
    EXPECT_EQ(busy.output, "a server is running, with all its instances busy\n");
    holder.Kill();
    server.Kill();
}

// A rate below one round trip a second is shown as what it is, not as 0.
TEST(Kaldtl, ASlowServersThroughputIsNotShownAsZero) {
    // The test plays the server itself through the library, because the delay has to fall between
    // receiving the block and echoing it.
    const DtlLibrary &dtl = DtlLibrary::Shared();
    dtl.Init();
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    std::thread slowEcho([&dtl, instance] {
        char block[64];
        // The order matters: data can be read only once a client has connected, and && skips the
        // read if the wait fails. The 64 bytes match ping's default block.
        if (dtl.WaitForConnect(instance) != nullptr && dtl.WaitForData(instance, block, 64) == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            dtl.SendData(instance, block, 64);
        }
    });
    const Outcome outcome = Kaldtl({"ping", "--count", "1", "--wait", "20"});
    // The thread uses the instance until its reply is sent, so it must have ended before the
    // handle is closed.
    slowEcho.join();
    dtl.Close(instance);
    dtl.Cleanup();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.error;
    // One round trip in about 2.5 seconds is about 0.4 a second, so a bare "0" is rejected. The
    // data rate is a tiny fraction of a megabyte, so its pattern also admits an exponent such as
    // e-05.
    EXPECT_TRUE(std::regex_search(outcome.output,
                                  std::regex("throughput: 0\\.[0-9]+ round trips/s, [0-9.e-]+ MB/s")))
        << outcome.output;
}

} // namespace
