// A peer that plays one side of connecting and can die at a chosen libc
// call, as a kill between two system calls would end it:
//   dtl_fault_peer server|client|pid-one-server [CALL NTH]
// server: creates an instance, waits for its client and reads until it goes;
// client: connects once and holds the end; pid-one-server: a server as
// process 1 of a new PID namespace, as after a container restart.  It never
// exits by itself but at the armed call (status 137) or on failure (3).
#include "DtlTestLibrary.h"
#include "posix/DtlInterposedCalls.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int DTL_PEER_FAILED = 3;

[[noreturn]] void HoldForever() {
    for (;;)
        pause();
}

int Serve(const DtlLibrary &dtl) {
    const DtlHandle instance = dtl.Create();
    if (instance == nullptr || dtl.WaitForConnect(instance) != instance)
        return DTL_PEER_FAILED;
    char byte;
    while (dtl.WaitForData(instance, &byte, 1) == 1) {
    }
    HoldForever();
}

int Hold(const DtlLibrary &dtl) {
    if (dtl.Connect(nullptr) == nullptr)
        return DTL_PEER_FAILED;
    HoldForever();
}

// Serves as pid 1 of a namespace of its own, and dies with its parent.
int ServeAsPidOne(const DtlLibrary &dtl) {
    if (unshare(CLONE_NEWPID) != 0)
        return DTL_PEER_FAILED;
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(Serve(dtl));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Not a return: exit handlers (a sanitizer's leak check among them) would
    // start processes in the namespace whose process 1 is gone.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

} // namespace

int main(int argc, char **argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    DtlCall call;
    if ((role != "server" && role != "client" && role != "pid-one-server") ||
        (argc != 2 && argc != 4) || (argc == 4 && !DtlCallNamed(argv[2], call))) {
        std::fprintf(stderr, "usage: dtl_fault_peer server|client|pid-one-server [CALL NTH]\n");
        return 2;
    }
    const DtlLibrary &dtl = DtlLibrary::Shared();
    dtl.Init();
    if (argc == 4)
        DtlArmFaults({{call, unsigned(std::strtoul(argv[3], nullptr, 10)), 0, SIZE_MAX, 0, true}});
    if (role == "server")
        return Serve(dtl);
    if (role == "client")
        return Hold(dtl);
    return ServeAsPidOne(dtl);
}
