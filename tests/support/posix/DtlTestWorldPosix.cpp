// A private /tmp for the test process and its children: a mount namespace of
// its own with an empty tmpfs on /tmp. Root needs only the mount namespace;
// another user gets it through a user namespace that maps its own uid and gid
// to themselves, so the tests still see who they are.
#include "../DtlTestWorld.h"
#include "../DtlTestPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const char *const WorldVariable = "DTL_TEST_TMP"; // "private" inside one, "shared" to opt out

bool WriteProcFile(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    const int error = errno;
    close(fd);
    errno = error;
    return written;
}

[[noreturn]] void CannotEnter(const char *program, const std::string &why) {
    std::fprintf(stderr,
                 "%s: no private /tmp: %s; it would meet any KalDtl pipe server running in "
                 "/tmp/kaldtl-%u/ (DTL_TEST_TMP=shared runs it there knowingly)\n",
                 program, why.c_str(), unsigned(geteuid()));
    std::exit(1);
}

std::string Failed(const char *step) { return std::string(step) + ": " + std::strerror(errno); }

} // namespace

void DtlTestEnterOwnWorld(const char *program) {
    const char *world = std::getenv(WorldVariable);
    if (world != nullptr && (std::strcmp(world, "private") == 0 || std::strcmp(world, "shared") == 0))
        return; // a parent made it private already, or the user chose the real one
    if (DtlTestExecutableDir().rfind("/tmp/", 0) == 0)
        CannotEnter(program, "the build is under /tmp, which a private /tmp would hide");
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0)
        CannotEnter(program, Failed(uid == 0 ? "unshare(CLONE_NEWNS)"
                                             : "unshare(CLONE_NEWUSER | CLONE_NEWNS)"));
    if (uid != 0 && (!WriteProcFile("/proc/self/setgroups", "deny") ||
                     !WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " +
                                                              std::to_string(uid) + " 1") ||
                     !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " +
                                                              std::to_string(gid) + " 1")))
        CannotEnter(program, Failed("mapping the user namespace"));
    // Without this, the new /tmp would show in the user's namespace as well.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        CannotEnter(program, Failed(errno == EINVAL ? "making / private (is / not a mount point, "
                                                      "as in a chroot?)"
                                                    : "making / private"));
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        CannotEnter(program, Failed("mounting a tmpfs on /tmp"));
    setenv(WorldVariable, "private", 1);
}
