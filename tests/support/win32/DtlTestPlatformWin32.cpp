/*
 * Finds the files beside the test executable, loads the library under test and runs peer programs
 * through CreateProcess. A DtlTestProcess owns a process handle from Start until its destructor;
 * Wait and Kill leave the handle open, so the exit code can be read more than once. Redirected
 * streams are opened as inheritable files before the start and closed in the test afterwards.
 */
#include "../DtlTestPlatform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

std::string DtlTestExecutableDir() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string directory(path, length);
    // The last separator is kept, so a file name can be appended directly; either kind of slash
    // counts.
    return directory.substr(0, directory.find_last_of("\\/") + 1);
}

const char *const DtlTestClosed = "<closed>";
// Both are null here, so a caller has to test them before making a std::string from them.
const char *const DtlTestFullDevice = nullptr;
const char *const DtlTestDirectory = nullptr;

std::string DtlTestScratchDir() {
    // In the prefix's temporary directory, named after the process.
    static const std::string directory = [] {
        char temporary[MAX_PATH];
        const DWORD length = GetTempPathA(MAX_PATH, temporary);
        // GetTempPathA returns a path that ends in a backslash, so the name follows directly;
        // process 1234 gets "kaldtl-test-1234\" below it.
        const std::string path = std::string(temporary, length) + "kaldtl-test-" +
                                 std::to_string(GetCurrentProcessId()) + "\\";
        // Process ids are reused, so a directory left by an earlier run is accepted, along with
        // whatever it still holds.
        if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            std::fprintf(stderr, "cannot make the scratch directory %s\n", path.c_str());
            std::abort();
        }
        return path;
    }();
    return directory;
}

const char *DtlTestLibraryFileName() { return "KalDtlPipe.dll"; }

void *DtlTestLoadLibrary(const std::string &path) {
    return reinterpret_cast<void *>(LoadLibraryA(path.c_str()));
}

void *DtlTestFindSymbol(void *library, const char *name) {
    return reinterpret_cast<void *>(
        GetProcAddress(static_cast<HMODULE>(library), name));
}

void DtlTestUnloadLibrary(void *library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

uint32_t DtlTestLastError() { return GetLastError(); }
void DtlTestSetLastError(uint32_t value) { SetLastError(value); }

const DtlTestErrors DtlTestOsErrors = {ERROR_BROKEN_PIPE, ERROR_NO_DATA, ERROR_INVALID_HANDLE,
                                        ERROR_NO_DATA};

// An inheritable handle on a file, or the test's own stream.
static HANDLE DtlStdioFile(const std::string &path, bool input, DWORD inherited) {
    // STARTF_USESTDHANDLES sets the three streams together, so one that is not redirected still
    // needs a handle: the test's own.
    if (path.empty())
        return GetStdHandle(inherited);
    if (path == DtlTestClosed)
        return INVALID_HANDLE_VALUE;
    // The TRUE makes the handle inheritable; without it the child would not receive the file even
    // though inheritance is on for the process.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // Sharing for reading and writing lets the test open an output file while the child still has
    // it open. An output file starts empty, and an input file must exist.
    return CreateFileA(path.c_str(), input ? GENERIC_READ : GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                       input ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Wine reports ERROR_INTERNAL_ERROR when the new process dies before its start
// completes, which it rarely does on a busy machine; so it tries again.
// Returns 0 or the last attempt's error.
static DWORD DtlCreateProcess(const std::string &path, const std::string &commandLine,
                              bool inheritHandles, STARTUPINFOA &startup,
                              PROCESS_INFORMATION &process) {
    const int attempts = 3;
    // The loop has no condition because its returns end it: on success, on any error other than
    // ERROR_INTERNAL_ERROR, and on the third failure.
    for (int attempt = 1;; ++attempt) {
        std::string writable = commandLine; // CreateProcess may write to it
        if (CreateProcessA(path.c_str(), &writable[0], nullptr, nullptr, inheritHandles, 0,
                           nullptr, nullptr, &startup, &process))
            return 0;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == attempts)
            return error;
        std::fprintf(stderr, "starting %s failed (error %lu), trying again\n", path.c_str(),
                     error);
    }
}

DtlTestProcess DtlTestProcess::Start(const std::string &program,
                                     const std::vector<std::string> &arguments,
                                     const DtlTestStdio &stdio) {
    const std::string path = DtlTestExecutableDir() + program + ".exe";
    // The quotes keep a path with spaces in one piece. Arguments are appended as they are, so one
    // that contains spaces must arrive here already quoted.
    std::string commandLine = "\"" + path + "\"";
    for (const std::string &argument : arguments)
        commandLine += " " + argument;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Handles are inherited only when at least one stream is redirected; otherwise the startup
    // fields stay zero and unused.
    const bool redirected = !stdio.input.empty() || !stdio.output.empty() || !stdio.error.empty();
    if (redirected) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = DtlStdioFile(stdio.input, true, STD_INPUT_HANDLE);
        startup.hStdOutput = DtlStdioFile(stdio.output, false, STD_OUTPUT_HANDLE);
        startup.hStdError = DtlStdioFile(stdio.error, false, STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process{};
    const DWORD error = DtlCreateProcess(path, commandLine, redirected, startup, process);
    // The child holds its own copies now; the test's own streams stay open.
    const std::pair<const std::string &, HANDLE> opened[] = {
        {stdio.input, startup.hStdInput},
        {stdio.output, startup.hStdOutput},
        {stdio.error, startup.hStdError}};
    // An empty path means the handle is the test's own stream, which must stay open;
    // INVALID_HANDLE_VALUE is no file to close.
    for (const auto &file : opened)
        if (!file.first.empty() && file.second != INVALID_HANDLE_VALUE)
            CloseHandle(file.second);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s (error %lu)\n", path.c_str(), error);
        std::abort();
    }
    // The process handle is enough for waiting and killing, so the thread's handle is given up at
    // once.
    CloseHandle(process.hThread);
    return DtlTestProcess(reinterpret_cast<intptr_t>(process.hProcess));
}

DtlTestProcess::DtlTestProcess(DtlTestProcess &&other) noexcept
    : handle_(other.handle_), exitCode_(other.exitCode_) {
    // Zero marks the moved-from object as empty, so its destructor neither kills the process nor
    // closes the handle.
    other.handle_ = 0;
}

DtlTestProcess::~DtlTestProcess() {
    if (handle_ == 0)
        return;
    // A test that failed early must not leave its peer behind.
    Kill();
    // Closing comes after Kill, which still needs the handle to terminate the process and wait for
    // it.
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

int DtlTestProcess::Wait(uint32_t timeoutMs) {
    const HANDLE process = reinterpret_cast<HANDLE>(handle_);
    // A timeout and a failed wait both give -1. The handle stays open either way, so a later call
    // can wait again.
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

void DtlTestProcess::Kill() {
    const HANDLE process = reinterpret_cast<HANDLE>(handle_);
    // A process that has already ended keeps its own exit code; one terminated below reports 99
    // from Wait.
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
        return;
    TerminateProcess(process, 99);
    // TerminateProcess returns before the process is gone, so this waits until it has really ended
    // and its files are released.
    WaitForSingleObject(process, INFINITE);
}
