#include "KaldtlPlatform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void KaldtlClearLastError() { errno = 0; }

unsigned long KaldtlLastError() { return static_cast<unsigned long>(errno); }

void KaldtlSetLastError(unsigned long error) { errno = static_cast<int>(error); }

std::string KaldtlErrorText(unsigned long error) {
    return std::strerror(static_cast<int>(error));
}

bool KaldtlIsPeerClosed(unsigned long error) { return error == EPIPE || error == ECONNRESET; }

KaldtlConnectFailure KaldtlConnectFailureOf(unsigned long error) {
    switch (error) {
    case ENOENT:
        return KaldtlConnectFailure::NoServer;
    case ETIMEDOUT: // every instance stayed busy through the wait
    case EBUSY:     // the one that came free went to another client
        return KaldtlConnectFailure::Busy;
    case EACCES:
        return KaldtlConnectFailure::Refused;
    default:
        return KaldtlConnectFailure::Other;
    }
}

namespace {

std::string Octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// The checks the library makes on each level of the rendezvous directory,
// said in words; empty when the directory passes them or does not exist.
std::string DirectoryProblem(const std::string &path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return "";
    if (S_ISLNK(status.st_mode))
        return path + " is a symbolic link";
    if (!S_ISDIR(status.st_mode))
        return path + " is not a directory";
    if (status.st_uid != geteuid())
        return path + " belongs to uid " + std::to_string(status.st_uid) + ", not to you (uid " +
               std::to_string(geteuid()) + ")";
    if ((status.st_mode & 077) != 0)
        return path + " has mode " + Octal(status.st_mode & 07777) +
               ", open to group or others (it must be 0700)";
    return "";
}

} // namespace

std::string KaldtlRefusalReason(unsigned long error) {
    if (error != EACCES)
        return "";
    const std::string root = "/tmp/kaldtl-" + std::to_string(geteuid());
    for (const std::string &path : {root, root + "/KalDbgLocalCtrlPipe"}) {
        const std::string problem = DirectoryProblem(path);
        if (!problem.empty())
            return "the rendezvous directory is refused: " + problem;
    }
    return "the peer runs as another user";
}

bool KaldtlStderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void KaldtlPrepareStdio() {
    // A closed stream's number holds /dev/null opened the other way round,
    // so each use fails with EBADF, the closed stream's own error.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

const std::atomic<bool> *interruptedLine = nullptr;

void EndLineAndStop(int signal) {
    if (interruptedLine->load())
        (void)!write(STDERR_FILENO, "\n", 1);
    // Ends as interrupted, as the shell expects of ^C.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

void KaldtlEndLineOnInterrupt(const std::atomic<bool> *lineOpen) {
    interruptedLine = lineOpen;
    std::signal(SIGINT, EndLineAndStop);
}
