// A copy of the shipped DLL under a name of its own.  Loaded, it is a module
// apart, so its process-wide state is as a new process finds it: the tests
// of what the library reads once see that first read.  Windows only.
#ifndef DTL_LIBRARY_COPY_H
#define DTL_LIBRARY_COPY_H

#include "DtlTestLibrary.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

class DtlLibraryCopy {
public:
    DtlLibraryCopy() : path_(NewPath()) {
        if (!CopyFileA(DtlLibraryPath().c_str(), path_.c_str(), FALSE)) {
            std::fprintf(stderr, "cannot copy the library to %s (error %lu)\n", path_.c_str(),
                         GetLastError());
            std::abort();
        }
        library = DtlLibrary::LoadFrom(path_);
    }
    ~DtlLibraryCopy() {
        library.Unload();
        DeleteFileA(path_.c_str());
    }
    DtlLibraryCopy(const DtlLibraryCopy &) = delete;
    DtlLibraryCopy &operator=(const DtlLibraryCopy &) = delete;

    DtlLibrary library;

private:
    static std::string NewPath() {
        static std::atomic<unsigned> copies{0};
        char directory[MAX_PATH];
        GetTempPathA(sizeof directory, directory);
        return std::string(directory) + "KalDtlPipe-copy-" +
               std::to_string(GetCurrentProcessId()) + "-" + std::to_string(copies++) + ".dll";
    }
    std::string path_;
};

#endif
