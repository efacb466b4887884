#include "DtlBenchRaw.h"

#include <windows.h>

namespace {

// Another name, the same parameters as the library's instances.
constexpr char RawPipeName[] = "\\\\.\\pipe\\KalDbgBenchRawPipe";
HANDLE Next = INVALID_HANDLE_VALUE;

HANDLE CreateInstance() {
    return CreateNamedPipeA(RawPipeName, PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 1002, 1002, 0, nullptr);
}

} // namespace

bool DtlRawListen() {
    Next = CreateInstance();
    return Next != INVALID_HANDLE_VALUE;
}

// The classic server loop: a new instance for each client, made just
// before waiting on it (the first one by DtlRawListen).
DtlRawEnd DtlRawAccept() {
    const HANDLE instance = Next != INVALID_HANDLE_VALUE ? Next : CreateInstance();
    Next = INVALID_HANDLE_VALUE;
    if (!ConnectNamedPipe(instance, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
        return 0;
    return reinterpret_cast<DtlRawEnd>(instance);
}

// One attempt: the caller retries while the server has no free instance.
DtlRawEnd DtlRawConnect() {
    const HANDLE end = CreateFileA(RawPipeName, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    return end == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<DtlRawEnd>(end);
}

bool DtlRawSend(DtlRawEnd end, const void *data, uint32_t count) {
    DWORD moved = 0;
    return WriteFile(reinterpret_cast<HANDLE>(end), data, count, &moved, nullptr) &&
           moved == count;
}

bool DtlRawReceive(DtlRawEnd end, void *buffer, uint32_t count) {
    for (DWORD got = 0; got < count;) {
        DWORD moved = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(end), static_cast<char *>(buffer) + got,
                      count - got, &moved, nullptr))
            return false;
        got += moved;
    }
    return true;
}

void DtlRawCloseServer(DtlRawEnd end) {
    const HANDLE instance = reinterpret_cast<HANDLE>(end);
    FlushFileBuffers(instance);
    DisconnectNamedPipe(instance);
    CloseHandle(instance);
}

void DtlRawCloseClient(DtlRawEnd end) { CloseHandle(reinterpret_cast<HANDLE>(end)); }

void DtlRawUnlisten() {}

DtlRawTargets DtlRawDescription() { return {"raw kernel32", 1.02, 1.02, 1.4}; }

void DtlRawAllowManyEnds() {} // handles have no per-process limit this low

// WaitNamedPipe is the OS's own wait, the library's too: nothing to compare.
bool DtlRawHoldBusy() { return false; }
bool DtlRawIsBusy() { return false; }
void DtlRawWaitWhileBusy() {}
void DtlRawEndBusy() {}

double DtlProcessCpuMs() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ms = [](const FILETIME &time) {
        return double((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}
