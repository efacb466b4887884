// A wait for a free instance of one millisecond: it connects nothing, so
// the instance stays the next client's. (A wait of 0 would be the pipe's
// default wait.)
#include "KaldtlProbe.h"

#include <windows.h>

bool KaldtlLookForServer(KaldtlServerSeen &seen) {
    if (WaitNamedPipeA("\\\\.\\pipe\\KalDbgLocalCtrlPipe", 1)) {
        seen = KaldtlServerSeen::Free;
        return true;
    }
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
        seen = KaldtlServerSeen::None;
        return true;
    case ERROR_SEM_TIMEOUT:
        seen = KaldtlServerSeen::Busy;
        return true;
    default:
        return false;
    }
}
