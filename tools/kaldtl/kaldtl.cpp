// kaldtl: the KalDtl pipe by hand and from scripts, as socat is for sockets.
// A host like any other: it uses only the public header and the library.
// This file is the entry point; the commands, the server, the messages and
// the runners each have a file of their own.
#include "KalDtlPipe.h"
#include "KaldtlMessages.h"
#include "KaldtlPlatform.h"
#include "KaldtlRun.h"
#include "KaldtlStreams.h"

#include <cstdio>
#include <string>

namespace {

int Dispatch(int argc, char **argv) {
    if (argc < 2) {
        PrintOverview(stderr);
        return KALDTL_EXIT_USAGE;
    }
    const std::string name = argv[1];
    if (name == "--version") {
        std::printf("kaldtl %s\n", KALDTL_VERSION);
        return KALDTL_EXIT_OK;
    }
    if (name == "--help" || name == "-h")
        return Help(0, nullptr);
    if (name == "help")
        return Help(argc - 2, argv + 2);
    const Command *command = FindCommand(name);
    return command != nullptr ? Run(*command, argc - 2, argv + 2) : UnknownCommand(name);
}

} // namespace

int main(int argc, char **argv) {
    KaldtlPrepareStdio();
    const std::string name = argc >= 2 ? argv[1] : "";
    const char *command = FindCommand(name) != nullptr || name == "help" ? argv[1] : "";
    return FinishOutput(command, Dispatch(argc, argv));
}
