// Windows pipe services: a thin pass-through to kernel32, plus the security
// descriptor every instance is created with.
#include "../DtlPipeServices.h"

#include <windows.h>

namespace {

constexpr DWORD DTL_GRANTED_ACCOUNTS = 3; // this user, SYSTEM, Administrators

// Everything CreateNamedPipeA needs for an owner-only DACL, on the stack:
// the library allocates nothing.
struct DtlInstanceSecurity {
    SECURITY_DESCRIPTOR descriptor;
    alignas(DWORD) BYTE acl[sizeof(ACL) +
                            DTL_GRANTED_ACCOUNTS * (sizeof(ACCESS_ALLOWED_ACE) +
                                                    SECURITY_MAX_SID_SIZE)];
    SECURITY_ATTRIBUTES attributes;
};

bool DtlGrantWellKnown(PACL acl, WELL_KNOWN_SID_TYPE account) {
    alignas(DWORD) BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    return CreateWellKnownSid(account, nullptr, sid, &sidSize) &&
           AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid);
}

bool DtlGrantCurrentUser(PACL acl) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    alignas(void *) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD userSize = 0;
    const bool granted =
        GetTokenInformation(token, TokenUser, user, sizeof user, &userSize) &&
        AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL,
                            reinterpret_cast<TOKEN_USER *>(user)->User.Sid);
    CloseHandle(token);
    return granted;
}

// The OS default also lets Everyone and anonymous read the pipe.
bool DtlBuildInstanceSecurity(DtlInstanceSecurity &security) {
    const PACL acl = reinterpret_cast<PACL>(security.acl);
    if (!InitializeAcl(acl, sizeof security.acl, ACL_REVISION) ||
        !DtlGrantCurrentUser(acl) ||
        !DtlGrantWellKnown(acl, WinLocalSystemSid) ||
        !DtlGrantWellKnown(acl, WinBuiltinAdministratorsSid) ||
        !InitializeSecurityDescriptor(&security.descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE))
        return false;
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = &security.descriptor;
    security.attributes.bInheritHandle = FALSE;
    return true;
}

DtlHandle DtlFromOsHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

} // namespace

// The load entry does nothing: loading does not initialise the library and
// unloading does not clean it up.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

DtlHandle DtlPipeCreateInstance(const char *name, uint32_t bufferSize) {
    DtlInstanceSecurity security;
    if (!DtlBuildInstanceSecurity(security))
        return nullptr;
    // Byte stream, blocking, and never reachable over the network.
    return DtlFromOsHandle(CreateNamedPipeA(
        name, PIPE_ACCESS_DUPLEX,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
            PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, bufferSize, bufferSize, 0,
        &security.attributes));
}

bool DtlPipeWaitForClient(DtlHandle instance) {
    // A client that opened the instance first is connected all the same.
    return ConnectNamedPipe(instance, nullptr) ||
           GetLastError() == ERROR_PIPE_CONNECTED;
}

void DtlPipeFlush(DtlHandle instance) { FlushFileBuffers(instance); }

void DtlPipeDisconnectClient(DtlHandle instance) {
    DisconnectNamedPipe(instance);
}

int32_t DtlPipeCloseEnd(DtlHandle end) { return CloseHandle(end); }

DtlHandle DtlPipeOpenClientEnd(const char *name) {
    // Identification level: a server squatting on the name cannot act as us.
    return DtlFromOsHandle(CreateFileA(
        name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr));
}

bool DtlPipeOpenFoundBusy(void) { return GetLastError() == ERROR_PIPE_BUSY; }

bool DtlPipeWaitForFreeInstance(const char *name, uint32_t timeoutMs) {
    return WaitNamedPipeA(name, timeoutMs) != 0;
}

bool DtlPipeSetByteReadMode(DtlHandle client) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    return SetNamedPipeHandleState(client, &mode, nullptr, nullptr) != 0;
}

bool DtlPipeWrite(DtlHandle end, const void *data, uint32_t count,
                  uint32_t *written) {
    DWORD moved = 0;
    const BOOL ok = WriteFile(end, data, count, &moved, nullptr);
    *written = moved;
    return ok != 0;
}

bool DtlPipeRead(DtlHandle end, void *buffer, uint32_t count, uint32_t *read) {
    DWORD moved = 0;
    const BOOL ok = ReadFile(end, buffer, count, &moved, nullptr);
    *read = moved;
    return ok != 0;
}
