// Windows pipe services: a thin pass-through to kernel32, plus the security
// descriptor every instance is created with and the owner a client accepts.
#include "../DtlPipeServices.h"

#include <windows.h>

#include <stddef.h>

namespace {

constexpr DWORD DTL_TRUSTED_ACCOUNTS = 3; // this user, SYSTEM, Administrators

// Room for one SID the token holds: TOKEN_USER and TOKEN_OWNER both begin
// with its address, and the SID follows in the same buffer.
using DtlTokenSidBuffer = BYTE[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];

// One SID of an open token, or null with the OS's error.
PSID DtlReadTokenSid(HANDLE token, TOKEN_INFORMATION_CLASS piece,
                     DtlTokenSidBuffer &into) {
    DWORD size = 0;
    if (!GetTokenInformation(token, piece, into, sizeof into, &size))
        return nullptr;
    return *reinterpret_cast<PSID *>(into);
}

HANDLE DtlOpenOwnToken() {
    HANDLE token;
    return OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ? token
                                                                      : nullptr;
}

// The two accounts of this process's token that the library grants and
// trusts: the owner its own objects get by default, and its user.
struct DtlOwnAccounts {
    alignas(DWORD) BYTE defaultOwner[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE user[SECURITY_MAX_SID_SIZE];
};

// Byte by byte through a volatile destination: the DLL links no C runtime,
// and a compiler would make a plain loop a call to its memcpy.
void DtlCopyBytes(void *to, const void *from, size_t count) {
    volatile BYTE *into = static_cast<volatile BYTE *>(to);
    const BYTE *bytes = static_cast<const BYTE *>(from);
    for (size_t i = 0; i < count; ++i)
        into[i] = bytes[i];
}

// A SID's length from its own header, so copying it needs no other import.
void DtlCopySid(BYTE (&to)[SECURITY_MAX_SID_SIZE], PSID sid) {
    const SID *fields = static_cast<const SID *>(sid);
    DtlCopyBytes(to, sid,
                 offsetof(SID, SubAuthority) + fields->SubAuthorityCount * sizeof(DWORD));
}

// Both SIDs from one token handle, or false with the failing call's error.
bool DtlReadOwnAccounts(DtlOwnAccounts &into) {
    const HANDLE token = DtlOpenOwnToken();
    if (token == nullptr)
        return false;
    alignas(void *) DtlTokenSidBuffer held;
    PSID sid = DtlReadTokenSid(token, TokenOwner, held);
    if (sid != nullptr) {
        DtlCopySid(into.defaultOwner, sid);
        sid = DtlReadTokenSid(token, TokenUser, held);
    }
    if (sid != nullptr)
        DtlCopySid(into.user, sid);
    CloseHandle(token);
    return sid != nullptr;
}

// The token is read once per process: each read is several wineserver or
// kernel round trips, and its user never changes.  A default owner changed
// later is not seen: the first one read stands.  A failed read is not kept.
enum : LONG { DTL_ACCOUNTS_UNREAD, DTL_ACCOUNTS_STORING, DTL_ACCOUNTS_STORED };
// Interlocked calls, as every toolchain's headers give them: a DLL with no
// C++ library has no std::atomic under every compiler.
volatile LONG OwnAccountsState = DTL_ACCOUNTS_UNREAD;
DtlOwnAccounts OwnAccounts;

// The stored accounts, or those read now into `read`; null when the token
// cannot be read.  Threads that come before the store read for themselves
// and the first of them stores, so no thread waits for another.
const DtlOwnAccounts *DtlOwnAccountsOnce(DtlOwnAccounts &read) {
    // A compare that changes nothing reads the state with a full barrier.
    if (InterlockedCompareExchange(&OwnAccountsState, DTL_ACCOUNTS_UNREAD, DTL_ACCOUNTS_UNREAD) ==
        DTL_ACCOUNTS_STORED)
        return &OwnAccounts;
    if (!DtlReadOwnAccounts(read))
        return nullptr;
    if (InterlockedCompareExchange(&OwnAccountsState, DTL_ACCOUNTS_STORING, DTL_ACCOUNTS_UNREAD) ==
        DTL_ACCOUNTS_UNREAD) {
        DtlCopyBytes(&OwnAccounts, &read, sizeof read);
        InterlockedExchange(&OwnAccountsState, DTL_ACCOUNTS_STORED);
    }
    return &read;
}

bool DtlMakeWellKnownSid(WELL_KNOWN_SID_TYPE account,
                         BYTE (&sid)[SECURITY_MAX_SID_SIZE]) {
    DWORD sidSize = sizeof sid;
    return CreateWellKnownSid(account, nullptr, sid, &sidSize) != 0;
}

// SYSTEM and Administrators, on the stack: the library allocates nothing.
struct DtlWellKnownAccounts {
    alignas(DWORD) BYTE system[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE];
};

bool DtlMakeWellKnownAccounts(DtlWellKnownAccounts &accounts) {
    return DtlMakeWellKnownSid(WinLocalSystemSid, accounts.system) &&
           DtlMakeWellKnownSid(WinBuiltinAdministratorsSid,
                               accounts.administrators);
}

// Everything CreateNamedPipeA needs for an owner-only DACL.
struct DtlInstanceSecurity {
    DtlOwnAccounts own;
    DtlWellKnownAccounts accounts;
    SECURITY_DESCRIPTOR descriptor;
    alignas(DWORD) BYTE acl[sizeof(ACL) +
                            DTL_TRUSTED_ACCOUNTS * (sizeof(ACCESS_ALLOWED_ACE) +
                                                    SECURITY_MAX_SID_SIZE)];
    SECURITY_ATTRIBUTES attributes;
};

bool DtlGrant(PACL acl, PSID account) {
    return AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, account) != 0;
}

// The OS default also lets Everyone and anonymous read the pipe.
bool DtlBuildInstanceSecurity(DtlInstanceSecurity &security) {
    DtlWellKnownAccounts &accounts = security.accounts;
    const PACL acl = reinterpret_cast<PACL>(security.acl);
    if (!InitializeAcl(acl, sizeof security.acl, ACL_REVISION))
        return false;
    const DtlOwnAccounts *own = DtlOwnAccountsOnce(security.own);
    if (own == nullptr || !DtlMakeWellKnownAccounts(accounts) ||
        !DtlGrant(acl, const_cast<BYTE *>(own->user)) ||
        !DtlGrant(acl, accounts.system) ||
        !DtlGrant(acl, accounts.administrators) ||
        !InitializeSecurityDescriptor(&security.descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE))
        return false;
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = &security.descriptor;
    security.attributes.bInheritHandle = FALSE;
    return true;
}

// Whoever creates the first instance of the name gets our clients, so the
// client accepts an instance only from an owner our own DACL lets in (an
// elevated server's objects belong to Administrators), or the one our own
// objects get.  The well-known accounts come first: an owner that is one of
// them needs no token read.  No OS call fails for a stranger's instance, so
// the refusal is ours to report.
bool DtlServedByTrustedOwner(HANDLE client) {
    // The header and at most one SID: only the owner is asked for.
    alignas(void *) BYTE descriptor[sizeof(SECURITY_DESCRIPTOR_RELATIVE) +
                                    SECURITY_MAX_SID_SIZE];
    DWORD descriptorSize = 0;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetKernelObjectSecurity(client, OWNER_SECURITY_INFORMATION, descriptor,
                                 sizeof descriptor, &descriptorSize) ||
        !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted))
        return false;
    // Windows gives every object an owner, so an instance without one is no
    // stranger's; Wine gives none to an instance made without a descriptor.
    if (owner == nullptr)
        return true;
    DtlWellKnownAccounts accounts;
    if (!DtlMakeWellKnownAccounts(accounts))
        return false;
    if (EqualSid(owner, accounts.system) ||
        EqualSid(owner, accounts.administrators))
        return true;
    // The default owner comes first: it owns the instances a server of the
    // same user and elevation makes (on Windows the user, or Administrators
    // when elevated; under Wine the user's primary group, which it gives every
    // instance whose descriptor names no owner).
    DtlOwnAccounts read;
    const DtlOwnAccounts *own = DtlOwnAccountsOnce(read);
    if (own == nullptr)
        return false;
    if (EqualSid(owner, const_cast<BYTE *>(own->defaultOwner)) ||
        EqualSid(owner, const_cast<BYTE *>(own->user)))
        return true;
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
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
    // The open cannot say who serves the instance; the end is checked here,
    // before the host sends anything on it.
    return SetNamedPipeHandleState(client, &mode, nullptr, nullptr) &&
           DtlServedByTrustedOwner(client);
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
