// The little the tests need from the OS besides the library: loading it,
// starting peer processes, and the thread's last OS error.
#ifndef DTL_TEST_PLATFORM_H
#define DTL_TEST_PLATFORM_H

#include <cstdint>
#include <string>
#include <vector>

// Directory of the running executable, with a trailing separator.
std::string DtlTestExecutableDir();

// Where this run keeps its scratch files, with a trailing separator: a
// directory of its own, so that runs side by side never read each other's.
std::string DtlTestScratchDir();

// The shipped library's file name on this platform.
const char *DtlTestLibraryFileName();

void *DtlTestLoadLibrary(const std::string &path);
void *DtlTestFindSymbol(void *library, const char *name);
void DtlTestUnloadLibrary(void *library);

// The OS's per-thread error value: GetLastError / errno.
uint32_t DtlTestLastError();
void DtlTestSetLastError(uint32_t value);

// What that value is after the library's failures, by meaning: the Windows
// error codes, or the errno the Linux build documents.
struct DtlTestErrors {
    uint32_t peerGoneOnRead;
    uint32_t peerGoneOnWrite;
    uint32_t notAHandle;
    uint32_t clientGoneBeforeWait; // the wait for a client that came and went
};
extern const DtlTestErrors DtlTestOsErrors;

// Files for a started process's standard streams; empty ones are inherited,
// and DtlTestClosed starts the process with that stream closed.
extern const char *const DtlTestClosed;
// A device every write to fails as full, and a directory to read as a
// file; null where the platform has none that a process can start with.
extern const char *const DtlTestFullDevice;
extern const char *const DtlTestDirectory;
struct DtlTestStdio {
    std::string input, output, error;
};

class DtlTestProcess {
public:
    // Starts an executable that sits beside the test, with these arguments.
    static DtlTestProcess Start(const std::string &program,
                                const std::vector<std::string> &arguments,
                                const DtlTestStdio &stdio = {});
    DtlTestProcess(DtlTestProcess &&other) noexcept;
    DtlTestProcess(const DtlTestProcess &) = delete;
    DtlTestProcess &operator=(DtlTestProcess &&) = delete;
    ~DtlTestProcess();

    // Exit code, or -1 if the process was still running after timeoutMs.
    int Wait(uint32_t timeoutMs);
    void Kill();

private:
    explicit DtlTestProcess(intptr_t handle) : handle_(handle) {}
    intptr_t handle_; // process handle or id; 0 once released
    int exitCode_ = -1;
};

#endif
