// The runners: a command line read against the option table, the help and
// the overview printed from it, and the command run.
#ifndef KALDTL_RUN_H
#define KALDTL_RUN_H

#include "KaldtlCommands.h"

#include <cstdio>
#include <string>

const Command *FindCommand(const std::string &name);
void PrintOverview(FILE *to);
int UnknownCommand(const std::string &name);

// Reads a command's arguments and runs it; returns its exit code.
int Run(const Command &command, int argc, char **argv);

// "kaldtl help [command]": the overview, one command's help, or its own.
int Help(int argc, char **argv);

#endif
