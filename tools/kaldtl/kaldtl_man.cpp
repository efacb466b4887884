// Writes kaldtl's manual page (roff) to standard output from the table the
// help comes from. The argument is the version to show.
#include "KaldtlCommands.h"

#include <cstdio>
#include <string>

namespace {

// Text as roff reads it: backslashes and hyphens escaped, lines joined.
std::string Roff(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '-')
            out += "\\-";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    // A line that starts with a dot or quote would read as a request.
    return !out.empty() && (out[0] == '.' || out[0] == '\'') ? "\\&" + out : out;
}

void Line(const std::string &text) { std::printf("%s\n", text.c_str()); }

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kaldtl_man VERSION > kaldtl.1\n");
        return 2;
    }
    Line(".TH KALDTL 1 \"\" \"KalDtl pipe " + Roff(argv[1]) + "\" \"User Commands\"");
    Line(".SH NAME");
    Line("kaldtl \\- the KalDtl pipe by hand and from scripts");
    Line(".SH SYNOPSIS");
    for (const Command &command : Commands) {
        Line(".br");
        Line(Roff(Synopsis(command)));
    }
    Line(".br");
    Line(Roff(HelpSynopsis));
    Line(".br");
    Line("kaldtl \\-\\-version");
    Line(".SH DESCRIPTION");
    Line("kaldtl is a host of the KalDtl pipe library like any other: it serves, sends, "
         "receives and measures blocks of bytes on the local control channel, one well-known "
         "named pipe. Options take their value as \\fB\\-\\-size 64\\fR or "
         "\\fB\\-\\-size=64\\fR.");
    Line(".SH COMMANDS");
    for (const Command &command : Commands) {
        Line(".SS " + Roff(Synopsis(command)));
        Line(Roff(command.description));
        for (const CommandOption &option : command.options) {
            Line(".TP");
            Line(".B " + Roff(Written(option)));
            Line(Roff(HelpOf(option)) + (option.required ? " (required)" : ""));
        }
    }
    Line(".SS " + Roff(HelpSynopsis));
    Line(Roff(HelpDescription));
    Line(".SH EXIT STATUS");
    Line(Roff(ExitCodes));
    Line(".SH SEE ALSO");
    Line("The README and docs/ of KalDtl pipe, and the header KalDtlPipe.h.");
    return 0;
}
