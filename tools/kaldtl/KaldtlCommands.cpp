/*
 * Holds the option and command tables and turns their rows into help text. The tables are joined
 * by option name: a command's row says how that command uses an option, and KindOf finds the row
 * with the placeholder and limits. Synopsis builds on Written, which like HelpOf goes through
 * KindOf, so a changed limit reaches the help without a second edit. An option needs its row in
 * OptionKinds before a command may list it.
 */
#include "KaldtlCommands.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Compares the text, dashes included, as in "--count". This tells an explicit --wait 0 from no
// --wait at all, which the number alone cannot.
bool Options::Given(const char *name) const {
    return std::find(given.begin(), given.end(), name) != given.end();
}

namespace {

// 268435456 bytes, the upper limit of both --size and --reply-size; a command may hold a request
// and a reply of this size at once.
constexpr uint32_t KALDTL_MAX_BLOCK = 256u << 20; // a block lives in memory

// The 20 s repeats BusyWaitSeconds in KaldtlConnection.cpp, so the two must change together.
const char *const WaitHelp =
    "keep trying for S seconds while no server is running or all its instances are busy "
    "(default: no wait for a server, 20 s for a busy one)";
const char *const WaitOrListenHelp =
    "keep trying for S seconds while no server is running or all its instances are busy "
    "(default: no wait for a server, 20 s for a busy one); with --listen, wait S seconds for "
    "a client, then exit 4 (default: for ever)";
// Does not end in a parenthesis, so HelpOf appends one of its own: "(S: 1 to 3600)".
const char *const TimeoutHelp =
    "give up (exit 7) when one wait on the peer passes S seconds (default: no limit); the "
    "connect is bounded by --wait";
const char *const ListenHelp = "be the server: create an instance, wait for a client";

} // namespace

// Each row sets one of the two member pointers: flags have no placeholder and unused limits,
// numbers have no flag. --wait may be 0, as Given tells whether it was set; --timeout starts at 1
// because TimeoutLimit takes 0 seconds to mean no limit.
const std::vector<OptionKind> OptionKinds = {
    {"--echo", nullptr, 0, 0, &Options::echo, nullptr},
    {"--once", nullptr, 0, 0, &Options::once, nullptr},
    {"--listen", nullptr, 0, 0, &Options::listen, nullptr},
    {"--size", "N", 1, KALDTL_MAX_BLOCK, nullptr, &Options::size},
    {"--reply-size", "M", 1, KALDTL_MAX_BLOCK, nullptr, &Options::replySize},
    {"--count", "K", 1, UINT32_MAX, nullptr, &Options::count},
    {"--wait", "S", 0, 3600, nullptr, &Options::waitSeconds},
    {"--timeout", "S", 1, 3600, nullptr, &Options::timeoutSeconds},
};

// The defaults named in these texts are set elsewhere, 64 in Options and the counts in Receive and
// Ping, and must be kept in step by hand. The last value of an option's row marks it as required,
// as for both sizes of request.
const std::vector<Command> Commands = {
    {"serve",
     "Creates instances of the pipe and serves each client on a thread of its\n"
     "own, keeping an instance free for the next client. With --echo, sends each\n"
     "N-byte request back; without, writes each N-byte block it receives to\n"
     "standard output, whole. A client is served until it leaves, or for K\n"
     "blocks. A client whose block is shorter than N bytes is closed and named\n"
     "on standard error; the other clients are served on. With --once, that\n"
     "ends serve with exit code 5.",
     {{"--echo", "send each block back instead of writing it out", false},
      {"--size", "bytes in each block (default 64)", false},
      {"--count", "serve each client for K blocks, then close its instance", false},
      {"--once", "serve one client, then exit", false}}},
    {"request",
     "Reads N bytes of standard input, sends them, waits for an M-byte reply\n"
     "and writes it to standard output.",
     {{"--size", "bytes of the request", true},
      {"--reply-size", "bytes of the reply", true},
      {"--wait", WaitHelp, false},
      {"--timeout", TimeoutHelp, false}}},
    {"send",
     "Sends standard input in blocks of N bytes (its length must be a multiple\n"
     "of N).",
     {{"--size", "bytes in each block (default 64)", false},
      {"--listen", ListenHelp, false},
      {"--wait", WaitOrListenHelp, false},
      {"--timeout", TimeoutHelp, false}}},
    {"recv",
     "Receives K blocks of N bytes and writes them to standard output.",
     {{"--size", "bytes in each block (default 64)", false},
      {"--count", "blocks to receive (default 1)", false},
      {"--listen", ListenHelp, false},
      {"--wait", WaitOrListenHelp, false},
      {"--timeout", TimeoutHelp, false}}},
    {"ping",
     "Makes K round trips of N bytes against 'kaldtl serve --echo --size N',\n"
     "then prints min, median, p99 and max latency and the throughput. Shows\n"
     "progress when standard error is a terminal.",
     {{"--size", "bytes in each request and reply (default 64)", false},
      {"--count", "round trips to make (default 1000)", false},
      {"--wait", WaitHelp, false},
      {"--timeout", TimeoutHelp, false}}},
    {"probe",
     "Says whether a server is running, without connecting to it, so that a\n"
     "server waiting for its one client keeps it: exit code 0 when one is, 3\n"
     "when none is.",
     {}},
};

const char *const HelpSynopsis = "kaldtl help [command]";

const char *const HelpDescription =
    "Lists the commands, or with a command's name tells what it does and the\n"
    "options it takes (as 'kaldtl <command> --help' does).";

// Written out by hand, so this text must follow any change to the KALDTL_EXIT constants.
const char *const ExitCodes =
    "0 success, 2 wrong arguments, 3 no server (connecting failed), 4 creating\n"
    "an instance or waiting for a client failed, 5 a transfer failed, 6 standard\n"
    "input or output, 7 --timeout passed.";

// Compares the characters, since the names in the two tables are separate literals. The reference
// points into the constant table and so stays valid after the call.
const OptionKind &KindOf(const char *name) {
    for (const OptionKind &kind : OptionKinds)
        if (std::strcmp(kind.name, name) == 0)
            return kind;
    std::abort(); // a command lists an option the table lacks
}

std::string Written(const CommandOption &option) {
    const OptionKind &kind = KindOf(option.name);
    return kind.value ? std::string(option.name) + " " + kind.value : option.name;
}

std::string HelpOf(const CommandOption &option) {
    const OptionKind &kind = KindOf(option.name);
    // A flag has no value and so no limits to add.
    if (kind.value == nullptr)
        return option.help;
    // The help must not be empty, as back() is called on it below.
    const std::string help = option.help;
    // Carries the closing parenthesis only; the opening one is the help's own or is added with the
    // space.
    const std::string limits = std::string(kind.value) + ": " + std::to_string(kind.minimum) +
                               " to " + std::to_string(kind.maximum) + ")";
    // "(default 64)" becomes "(default 64; N: 1 to 268435456)".
    return help.back() == ')' ? help.substr(0, help.size() - 1) + "; " + limits
                              : help + " (" + limits;
}

// Options keep the order of the table, optional ones in brackets: "kaldtl request --size N
// --reply-size M [--wait S] [--timeout S]". A command without options, such as probe, gives just
// its name.
std::string Synopsis(const Command &command) {
    std::string synopsis = std::string("kaldtl ") + command.name;
    for (const CommandOption &option : command.options)
        synopsis += option.required ? " " + Written(option) : " [" + Written(option) + "]";
    return synopsis;
}
