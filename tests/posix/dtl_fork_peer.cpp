// A peer that forks without exec, as pre-forking servers and helper-spawning
// hosts do:
//   dtl_fork_peer idle-server|stall-server|hold-client HELPERFILE
//   dtl_fork_peer unloaded-fork
// idle-server makes an instance and never waits; stall-server accepts one
// client and never answers; hold-client connects and stays.  Once its end
// is made each forks a helper that lives on, writes the helper's pid to
// HELPERFILE, and waits to be killed.  unloaded-fork loads the library,
// uses it, unloads it and forks: exit 0 when the child lived, 6 when the
// library stayed mapped (nothing shown), 7 when the child died.
#include "DtlRoad.h"
#include "DtlTestLibrary.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int DTL_PEER_FAILED = 3;
constexpr int DTL_PEER_STILL_LOADED = 6;
constexpr int DTL_PEER_CHILD_DIED = 7;
constexpr uint32_t DTL_PEER_CONNECT_TIMEOUT_MS = 30000;

[[noreturn]] void HoldForever() {
    for (;;)
        pause();
}

// The helper ends by itself after ten minutes, so one that a failed test
// left behind does not stay for ever.
void ForkHelper(const std::string &helperFile) {
    const pid_t helper = fork();
    if (helper == 0) {
        for (int second = 0; second < 600; ++second)
            sleep(1);
        _exit(0);
    }
    // Written aside and renamed, so the test never reads half a pid.
    const std::string part = helperFile + ".part";
    if (FILE *file = std::fopen(part.c_str(), "w")) {
        std::fprintf(file, "%ld\n", long(helper));
        std::fclose(file);
        std::rename(part.c_str(), helperFile.c_str());
    }
}

bool MakeEnd(const DtlLibrary &dtl, const std::string &role) {
    if (role == "hold-client")
        return DtlConnectWithin(dtl, DTL_PEER_CONNECT_TIMEOUT_MS) != nullptr;
    const DtlHandle instance = dtl.Create();
    return instance != nullptr &&
           (role == "idle-server" || dtl.WaitForConnect(instance) == instance);
}

int UnloadedFork() {
    DtlLibrary dtl = DtlLibrary::Load();
    dtl.Init();
    dtl.Close(dtl.Create());
    dtl.Cleanup();
    dtl.Unload();
    if (dlopen(DtlLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr)
        return DTL_PEER_STILL_LOADED;
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : DTL_PEER_CHILD_DIED;
}

} // namespace

int main(int argc, char **argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "unloaded-fork" && argc == 2)
        return UnloadedFork();
    if ((role != "idle-server" && role != "stall-server" && role != "hold-client") ||
        argc != 3) {
        std::fprintf(stderr, "usage: dtl_fork_peer idle-server|stall-server|hold-client"
                             " HELPERFILE | unloaded-fork\n");
        return 2;
    }
    const DtlLibrary &dtl = DtlLibrary::Shared();
    dtl.Init();
    if (!MakeEnd(dtl, role))
        return DTL_PEER_FAILED;
    ForkHelper(argv[2]);
    HoldForever();
}
