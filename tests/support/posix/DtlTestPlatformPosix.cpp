/*
 * Finds the files beside the test executable, loads the library under test and runs peer programs
 * through posix_spawn. A DtlTestProcess owns one child through the pid in handle_: Start fills it,
 * a successful Wait reaps the child and sets it to zero, and from then on exitCode_ gives the
 * answer. Moving hands the pid over, and the destructor kills a child that is still held.
 */
#include "../DtlTestPlatform.h"
#include "DtlTestLauncher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

extern char **environ;

std::string DtlTestExecutableDir() {
    char path[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    // "/build/tests/run" gives "/build/tests/" with its slash, ready for a file name; a failed
    // readlink gives an empty string, because npos + 1 is 0.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    std::string directory(path, length > 0 ? size_t(length) : 0);
    return directory.substr(0, directory.find_last_of('/') + 1);
}

const char *const DtlTestClosed = "<closed>";
// On Linux, writes to this device fail with ENOSPC, as on a full disk.
const char *const DtlTestFullDevice = "/dev/full";
const char *const DtlTestDirectory = "/";

std::string DtlTestScratchDir() {
    // In the run's private /tmp, which goes with it.
    static const std::string directory = [] {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/kaldtl-test-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::perror("cannot make a scratch directory in /tmp");
            std::abort();
        }
        return std::string(name) + "/";
    }();
    return directory;
}

const char *DtlTestLibraryFileName() { return "libKalDtlPipe.so"; }

void *DtlTestLoadLibrary(const std::string &path) {
    // RTLD_NOW makes a missing symbol fail the load here and not at some later call; RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded afterwards.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        std::fprintf(stderr, "%s\n", dlerror());
    return library;
}

void *DtlTestFindSymbol(void *library, const char *name) {
    return dlsym(library, name);
}

void DtlTestUnloadLibrary(void *library) { dlclose(library); }

uint32_t DtlTestLastError() { return uint32_t(errno); }
void DtlTestSetLastError(uint32_t value) { errno = int(value); }

const DtlTestErrors DtlTestOsErrors = {EPIPE, EPIPE, EBADF, EPIPE};

// A cross build's programs cannot start by themselves (no binfmt_misc is
// assumed): the emulator's command, built in, goes in front of each one.
std::vector<std::string> DtlTestCommandFor(const std::string &program) {
    // The macro supplies the list's elements, so a launcher can bring options as separate words
    // ahead of the program's path.
    std::vector<std::string> command = {DTL_TEST_LAUNCHER};
    command.push_back(DtlTestExecutableDir() + program);
    return command;
}

// The pointers lead into the strings' own buffers, so words must not be changed afterwards; Start
// adds its arguments before calling this.
std::vector<char *> DtlTestArgv(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

DtlTestProcess DtlTestProcess::Start(const std::string &program,
                                     const std::vector<std::string> &arguments,
                                     const DtlTestStdio &stdio) {
    std::vector<std::string> command = DtlTestCommandFor(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv = DtlTestArgv(command);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::pair<int, const std::string &> streams[] = {
        {0, stdio.input}, {1, stdio.output}, {2, stdio.error}};
    // An empty path leaves the child with the test's own stream. The actions run in the child, so
    // the test's descriptors are untouched.
    for (const auto &[fd, path] : streams) {
        if (path == DtlTestClosed)
            posix_spawn_file_actions_addclose(&files, fd);
        else if (!path.empty())
            posix_spawn_file_actions_addopen(&files, fd, path.c_str(),
                                             fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
    }
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH
    // for argv[0].
    const int error = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s (errno %d)\n", argv[0], error);
        std::abort();
    }
    return DtlTestProcess(pid);
}

DtlTestProcess::DtlTestProcess(DtlTestProcess &&other) noexcept
    : handle_(other.handle_), exitCode_(other.exitCode_) {
    // Otherwise both objects would hold the pid, and the moved-from one would kill the child when
    // destroyed.
    other.handle_ = 0;
}

DtlTestProcess::~DtlTestProcess() {
    // A test that failed early must not leave its peer behind.
    if (handle_ != 0)
        Kill();
}

// Polls with WNOHANG every 5 ms, and checks at least once even with a timeout of zero. After a
// timeout it returns -1 and keeps the pid, so the caller may wait again.
int DtlTestProcess::Wait(uint32_t timeoutMs) {
    if (handle_ == 0)
        return exitCode_;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_t(handle_), &status, WNOHANG);
        if (done == pid_t(handle_)) {
            // Once reaped, the pid may be given to another process, so it must not be waited for
            // or signalled again.
            handle_ = 0;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void DtlTestProcess::Kill() {
    if (handle_ == 0)
        return;
    kill(pid_t(handle_), SIGKILL);
    // The signal alone would leave a zombie; waiting reaps it and records the exit code.
    Wait(60000);
}
