// The runners: reading a command line against the option table, the help
// and overview printed from that table, and running the command.
#include "KaldtlRun.h"

#include "KalDtlPipe.h"
#include "KaldtlClients.h"
#include "KaldtlMessages.h"
#include "KaldtlServer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

struct Runner {
    const char *command;
    int (*run)(const Options &);
};

const Runner Runners[] = {
    {"serve", Serve}, {"request", Request}, {"send", Send}, {"recv", Receive}, {"ping", Ping},
    {"probe", Probe},
};

// Names are compared as text, not by pointer, since the option table and Runners each hold their
// own string.
int RunCommand(const Options &options) {
    for (const Runner &runner : Runners)
        if (std::strcmp(runner.command, options.command) == 0)
            return runner.run(options);
    std::abort(); // the table lists a command that nothing runs
}

// An option's line: its text beside the name, wrapped within 79 columns.
void PrintOption(const std::string &name, const std::string &text) {
    constexpr size_t Column = 19, Width = 79;
    std::string line = "  " + name;
    // Pads to column 19, but keeps at least one space after a long name: a line of 12 characters
    // becomes 19, one of 22 becomes 23.
    line.resize(std::max(line.size() + 1, Column), ' ');
    bool empty = true; // no word on this line yet
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // The 1 is the space before the word: at 70 characters a word of 8 still fits in 79 and
        // one of 9 wraps. A word too wide for any line is printed whole, because an empty line
        // takes its first word unchecked.
        if (!empty && line.size() + 1 + word.size() > Width) {
            std::printf("%s\n", line.c_str());
            line = std::string(Column, ' ');
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    std::printf("%s\n", line.c_str());
}

void PrintHelp(const Command &command) {
    std::printf("usage: %s\n\n%s\n\noptions:\n", Synopsis(command).c_str(), command.description);
    for (const CommandOption &option : command.options)
        PrintOption(Written(option), HelpOf(option));
    PrintOption("--help", "show this help");
}

} // namespace

// The stream is the caller's choice: standard output when the overview was asked for, standard
// error after an unknown command.
void PrintOverview(FILE *to) {
    std::fprintf(to, "usage: kaldtl <command> [options]\n\ncommands:\n");
    for (const Command &command : Commands)
        std::fprintf(to, "  %s\n", Synopsis(command).c_str());
    std::fprintf(to,
                 "  %s\n  kaldtl --version\n\n"
                 "Options take their value as '--size 64' or '--size=64'.\n"
                 "'kaldtl help <command>' tells more.\n\nexit codes:\n%s\n",
                 HelpSynopsis, ExitCodes);
}

namespace {

int UsageError(const Command &command, const std::string &problem) {
    std::fprintf(stderr, "kaldtl %s: %s\nusage: %s\nTry 'kaldtl help %s'.\n", command.name,
                 problem.c_str(), Synopsis(command).c_str(), command.name);
    return KALDTL_EXIT_USAGE;
}

// A whole decimal number within [minimum, maximum], nothing else.
bool ParseNumber(const char *text, uint32_t minimum, uint32_t maximum, uint32_t &value) {
    // Null stands for a value that was not given. Ten digits are enough for the largest uint32_t,
    // 4294967295, and keep the sum below far from overflowing 64 bits. Leading zeros count towards
    // the ten.
    if (text == nullptr || *text == '\0' || std::strlen(text) > 10)
        return false;
    uint64_t number = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        number = number * 10 + uint64_t(*c - '0');
    }
    // Compared in 64 bits before narrowing: cut to 32 bits first, 4294967297 would pass as 1. On
    // failure value is left as it was.
    if (number < minimum || number > maximum)
        return false;
    value = uint32_t(number);
    return true;
}

// The result points into command.options, so it is good only as long as the command is; null means
// the command does not take that option.
const CommandOption *Accepted(const Command &command, const std::string &name) {
    for (const CommandOption &option : command.options)
        if (name == option.name)
            return &option;
    return nullptr;
}

} // namespace

// Expects argv to start after the command's name. Arguments are handled left to right and the
// first bad one ends the run, so --help works only if nothing before it was wrong.
int Run(const Command &command, int argc, char **argv) {
    Options options;
    options.command = command.name;
    for (int i = 0; i < argc; ++i) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0 && name != "-h")
            return UsageError(command, "unexpected argument '" + name + "': " + command.name +
                                           " takes options only");
        if (name == "--help" || name == "-h") {
            PrintHelp(command);
            return KALDTL_EXIT_OK;
        }
        // "--size=64", as GNU tools take it, is "--size 64".
        const size_t equals = name.rfind("--", 0) == 0 ? name.find('=') : std::string::npos;
        const bool inlineValue = equals != std::string::npos;
        // "--size=64" splits into "--size" and "64". "--size=" gives an empty value that still
        // counts as given, so ParseNumber rejects it and the next argument is not taken in its
        // place.
        std::string value = inlineValue ? name.substr(equals + 1) : "";
        name = name.substr(0, equals);
        const CommandOption *accepted = Accepted(command, name);
        if (accepted == nullptr)
            return UsageError(command, "unknown option '" + name + "'");
        // An option is either a flag or a number. Its kind holds a pointer to the member of
        // Options to set, so a new option needs no branch here.
        const OptionKind &kind = KindOf(accepted->name);
        if (kind.flag != nullptr && inlineValue)
            return UsageError(command, name + " takes no value, not '" + value + "'");
        if (kind.flag != nullptr) {
            options.*kind.flag = true;
        } else {
            const bool hasValue = inlineValue || i + 1 < argc;
            // Takes the next argument whatever it looks like and moves i past it: "--size --count"
            // is reported as a bad value '--count' for --size.
            if (!inlineValue && hasValue)
                value = argv[++i];
            if (!ParseNumber(hasValue ? value.c_str() : nullptr, kind.minimum, kind.maximum,
                             options.*kind.number))
                return UsageError(command, name + " needs a whole number from " +
                                               std::to_string(kind.minimum) + " to " +
                                               std::to_string(kind.maximum) +
                                               (hasValue ? ", not '" + value + "'" : ""));
        }
        // Recorded under the bare name, without "=value", which is the form the required check
        // looks up. A repeated option is recorded again and its last value stands.
        options.given.push_back(name);
    }
    // Checked only after the whole line is read, so options may come in any order and --help works
    // without the required ones.
    for (const CommandOption &option : command.options)
        if (option.required && !options.Given(option.name))
            return UsageError(command, Written(option) + " is required");
    // Usage errors return before this point, so the library is set up only for a command that will
    // run, and cleaned up once it returns. A serve without --once ends the process inside
    // RunCommand and does not come back here.
    KalDtlInit();
    const int result = RunCommand(options);
    KalDtlCleanup();
    return result;
}

// An exact match, with no abbreviations. The pointer is into the Commands table, and null means
// there is no such command.
const Command *FindCommand(const std::string &name) {
    for (const Command &command : Commands)
        if (name == command.name)
            return &command;
    return nullptr;
}

int UnknownCommand(const std::string &name) {
    std::fprintf(stderr, "kaldtl: unknown command '%s'\n", name.c_str());
    PrintOverview(stderr);
    return KALDTL_EXIT_USAGE;
}

int Help(int argc, char **argv) {
    if (argc == 0) {
        PrintOverview(stdout);
        return KALDTL_EXIT_OK;
    }
    // argv[0] is the first word after "help", and is read only once argc is known not to be 0.
    const std::string name = argv[0];
    if (argc > 1) {
        std::fprintf(stderr, "kaldtl help: one command at a time, not '%s %s'\nusage: %s\n",
                     argv[0], argv[1], HelpSynopsis);
        return KALDTL_EXIT_USAGE;
    }
    // Answered before the table is searched, from texts of its own, because help is run by this
    // function and not through Runners.
    if (name == "help" || name == "--help" || name == "-h") {
        std::printf("usage: %s\n\n%s\n", HelpSynopsis, HelpDescription);
        return KALDTL_EXIT_OK;
    }
    const Command *command = FindCommand(name);
    if (command == nullptr)
        return UnknownCommand(name);
    PrintHelp(*command);
    return KALDTL_EXIT_OK;
}

