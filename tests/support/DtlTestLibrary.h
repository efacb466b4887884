// The shipped library, loaded at run time and driven through its exports,
// exactly as a host does.
#ifndef DTL_TEST_LIBRARY_H
#define DTL_TEST_LIBRARY_H

#include "KalDtlPipe.h"

#include <string>

struct DtlLibrary {
    decltype(&KalDtlInit) Init;
    decltype(&KalDtlCleanup) Cleanup;
    decltype(&KalDtlCreate) Create;
    decltype(&KalDtlWaitForConnect) WaitForConnect;
    decltype(&KalDtlClose) Close;
    decltype(&KalDtlConnect) Connect;
    decltype(&KalDtlDisconnect) Disconnect;
    decltype(&KalDtlSendData) SendData;
    decltype(&KalDtlWaitForData) WaitForData;
    decltype(&KalDtlSendAndWait) SendAndWait;
    void *module;

    // Loads one more reference of the library beside the executable and
    // resolves the ten exports; aborts with a message when it cannot.
    static DtlLibrary Load();
    // The same from a file at `path`, such as a copy of the library.
    static DtlLibrary LoadFrom(const std::string &path);
    void Unload();

    // The process-wide reference most tests share.
    static const DtlLibrary &Shared();
};

std::string DtlLibraryPath();

#endif
