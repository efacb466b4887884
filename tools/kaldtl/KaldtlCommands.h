// kaldtl's commands and options: one table for the parser, the help and the
// manual page, so the three never disagree.
#ifndef KALDTL_COMMANDS_H
#define KALDTL_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

struct Options {
    const char *command = "";
    bool echo = false, once = false, listen = false;
    uint32_t size = 64, replySize = 0, count = 0, waitSeconds = 0, timeoutSeconds = 0;
    std::vector<std::string> given;

    bool Given(const char *name) const;
};

// How each option is read, and where its value goes.
struct OptionKind {
    const char *name;
    const char *value; // the value's placeholder; null for a flag
    uint32_t minimum, maximum;
    bool Options::*flag;
    uint32_t Options::*number;
};

// An option as one command takes it.
struct CommandOption {
    const char *name;
    const char *help;
    bool required;
};

struct Command {
    const char *name;
    const char *description;
    std::vector<CommandOption> options;
};

extern const std::vector<OptionKind> OptionKinds;
extern const std::vector<Command> Commands;
extern const char *const HelpSynopsis; // "kaldtl help [command]"
extern const char *const HelpDescription;
extern const char *const ExitCodes;

const OptionKind &KindOf(const char *name);
// The option with its placeholder: "--size N".
std::string Written(const CommandOption &option);
std::string Synopsis(const Command &command);
// An option's help with the limits of its value: "... (1 to 3600)".
std::string HelpOf(const CommandOption &option);

#endif
