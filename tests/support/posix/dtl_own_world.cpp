// Runs a command in the tests' own world: "dtl_own_world command args...",
// for the tests that are scripts or programs of their own.
#include "../DtlTestWorld.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dtl_own_world command [argument...]\n");
        return 2;
    }
    DtlTestEnterOwnWorld(argv[1]);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "dtl_own_world: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
