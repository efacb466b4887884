#include "DtlRecordedOs.h"
#include "DtlImportSlots.h"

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
        if (function != nullptr && std::strcmp(entry.function, function) == 0)
            return entry;
    std::fprintf(stderr, "the library imports %s, which has no shim\n",
                 function != nullptr ? function : "a function by ordinal");
    std::abort();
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
    DtlForEachImport(module_, [install](const char *function, ULONG_PTR *slot) {
        const DtlShimEntry &entry = DtlShimFor(function);
        if (install) {
            *entry.original = reinterpret_cast<void *>(*slot);
            DtlWriteImportSlot(slot, reinterpret_cast<ULONG_PTR>(entry.shim));
        } else {
            DtlWriteImportSlot(slot, reinterpret_cast<ULONG_PTR>(*entry.original));
        }
    });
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
