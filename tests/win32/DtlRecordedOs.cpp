#include "DtlRecordedOs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct DtlShimEntry {
    const char *function;
    void *shim;
    void **original;
    void (*reset)();
};

#define DTL_ENTRY(function)                                                    \
    DtlShimEntry {                                                             \
        #function, reinterpret_cast<void *>(&DtlOs_##function::Call),          \
            reinterpret_cast<void **>(&DtlOs_##function::original),           \
            [] { DtlOs_##function::behaviour = nullptr; }                      \
    }

const DtlShimEntry DtlShims[] = {
    DTL_ENTRY(CreateNamedPipeA),   DTL_ENTRY(ConnectNamedPipe),
    DTL_ENTRY(FlushFileBuffers),   DTL_ENTRY(DisconnectNamedPipe),
    DTL_ENTRY(CloseHandle),        DTL_ENTRY(CreateFileA),
    DTL_ENTRY(GetLastError),       DTL_ENTRY(WaitNamedPipeA),
    DTL_ENTRY(SetNamedPipeHandleState), DTL_ENTRY(WriteFile),
    DTL_ENTRY(ReadFile),           DTL_ENTRY(GetCurrentProcess),
    DTL_ENTRY(OpenProcessToken),   DTL_ENTRY(GetTokenInformation),
    DTL_ENTRY(CreateWellKnownSid), DTL_ENTRY(InitializeAcl),
    DTL_ENTRY(AddAccessAllowedAce), DTL_ENTRY(InitializeSecurityDescriptor),
    DTL_ENTRY(SetSecurityDescriptorDacl), DTL_ENTRY(GetKernelObjectSecurity),
    DTL_ENTRY(GetSecurityDescriptorOwner), DTL_ENTRY(EqualSid),
    DTL_ENTRY(SetLastError),
};

std::mutex DtlCallsLock;
std::vector<DtlOsCall> DtlCalls;

const DtlShimEntry &DtlShimFor(const char *function) {
    for (const DtlShimEntry &entry : DtlShims)
        if (std::strcmp(entry.function, function) == 0)
            return entry;
    std::fprintf(stderr, "the library imports %s, which has no shim\n", function);
    std::abort();
}

void DtlWriteSlot(ULONG_PTR *slot, ULONG_PTR value) {
    DWORD protection;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

} // namespace

void DtlRecordOsCall(const char *function, std::vector<uintptr_t> arguments) {
    std::lock_guard<std::mutex> hold(DtlCallsLock);
    DtlCalls.push_back({function, std::move(arguments)});
}

DtlRecordedOs::DtlRecordedOs(void *module) : module_(module) {
    Clear();
    Patch(true);
}

DtlRecordedOs::~DtlRecordedOs() {
    Patch(false);
    Reset();
}

void DtlRecordedOs::Reset() {
    for (const DtlShimEntry &entry : DtlShims)
        entry.reset();
    Clear();
}

void DtlRecordedOs::Patch(bool install) {
    BYTE *const base = static_cast<BYTE *>(module_);
    const auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(
             base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(
            base + dll->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            const auto *byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(
                base + names->u1.AddressOfData);
            const DtlShimEntry &entry =
                DtlShimFor(reinterpret_cast<const char *>(byName->Name));
            auto *slot = reinterpret_cast<ULONG_PTR *>(&slots->u1.Function);
            if (install) {
                *entry.original = reinterpret_cast<void *>(*slot);
                DtlWriteSlot(slot, reinterpret_cast<ULONG_PTR>(entry.shim));
            } else {
                DtlWriteSlot(slot, reinterpret_cast<ULONG_PTR>(*entry.original));
            }
        }
    }
}

std::vector<DtlOsCall> DtlRecordedOs::Calls() const {
    std::lock_guard<std::mutex> hold(DtlCallsLock);
    return DtlCalls;
}

std::vector<std::string> DtlRecordedOs::Functions() const {
    std::vector<std::string> functions;
    for (const DtlOsCall &call : Calls())
        functions.push_back(call.function);
    return functions;
}

void DtlRecordedOs::Clear() {
    std::lock_guard<std::mutex> hold(DtlCallsLock);
    DtlCalls.clear();
}
