/*
 * Redirects a module's import slots to shims and collects what the shims record. Construction
 * empties the call list, then Patch saves each slot's real address in its shim and writes the shim
 * over it; from then on every shim call lands in the list through DtlRecordOsCall. Destruction
 * restores the slots from the saved addresses, then drops behaviours and calls. The list, its lock
 * and the shims' state belong to the process, not to one object.
 */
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

#define DTL_ENTRY_OF_LIST(function) DTL_ENTRY(function),
const DtlShimEntry DtlShims[] = {DTL_LIBRARY_IMPORTS(DTL_ENTRY_OF_LIST)};

std::mutex DtlCallsLock;
std::vector<DtlOsCall> DtlCalls;

// Finds the entry by comparing names in turn. A null name, which stands for an import by ordinal,
// matches nothing and so also ends the process.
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
        // The real address must be saved before the slot is overwritten, since the shim calls
        // through it. A second install on a patched module would save the shim as its own
        // original.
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
    // Calls() hands back a copy made under the lock, so this loop runs without holding it.
    for (const DtlOsCall &call : Calls())
        functions.push_back(call.function);
    return functions;
}

void DtlRecordedOs::Clear() {
    std::lock_guard<std::mutex> hold(DtlCallsLock);
    DtlCalls.clear();
}
