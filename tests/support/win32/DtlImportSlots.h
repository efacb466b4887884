// The import table of a loaded module, slot by slot: redirecting a slot
// shows every call the module makes to that function.  Windows only.
#ifndef DTL_IMPORT_SLOTS_H
#define DTL_IMPORT_SLOTS_H

#include <windows.h>

#include <functional>

// Calls `visit` with each function the module imports and the slot the
// module's calls to it go through; the name is null for an import by
// ordinal.
void DtlForEachImport(void *module,
                      const std::function<void(const char *function, ULONG_PTR *slot)> &visit);

// Writes one slot, which the loader leaves read-only.
void DtlWriteImportSlot(ULONG_PTR *slot, ULONG_PTR value);

// Every function the library imports, for the fixtures that redirect them all:
// X(function) once each.
#define DTL_LIBRARY_IMPORTS(X)                                                   \
    X(CreateNamedPipeA) X(ConnectNamedPipe) X(FlushFileBuffers)                  \
    X(DisconnectNamedPipe) X(CloseHandle) X(CreateFileA) X(GetLastError)         \
    X(WaitNamedPipeA) X(SetNamedPipeHandleState) X(WriteFile) X(ReadFile)        \
    X(GetCurrentProcess) X(OpenProcessToken) X(GetTokenInformation)              \
    X(CreateWellKnownSid) X(InitializeAcl) X(AddAccessAllowedAce)                \
    X(InitializeSecurityDescriptor) X(SetSecurityDescriptorDacl)                 \
    X(GetKernelObjectSecurity) X(GetSecurityDescriptorOwner) X(EqualSid)         \
    X(SetLastError)

#endif
