#include "DtlBenchCalls.h"
#include "DtlImportSlots.h"
#include "DtlTestPlatform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The threads counting now, each with its total.  The shims look a thread
// up by its id: reading a thread-local goes through GetLastError and
// SetLastError, which are counted functions themselves.
struct CountingThread {
    std::atomic<DWORD> id{0};
    std::atomic<uint64_t> *total = nullptr;
};
CountingThread CountingThreads[16]; // the bench counts on nine at most

CountingThread *CountingThreadFor(DWORD id) {
    for (CountingThread &thread : CountingThreads)
        if (thread.id.load(std::memory_order_acquire) == id)
            return &thread;
    return nullptr;
}

template <typename Tag, typename Signature> struct Counted;
template <typename Tag, typename R, typename... A> struct Counted<Tag, R(WINAPI *)(A...)> {
    static inline R(WINAPI *original)(A...) = nullptr;
    static R WINAPI Call(A... arguments) {
        if (CountingThread *thread = CountingThreadFor(GetCurrentThreadId()))
            thread->total->fetch_add(1, std::memory_order_relaxed);
        return original(arguments...);
    }
};

struct Entry {
    const char *function;
    void *counted;
    void **original;
};

#define DTL_COUNTED(function)                                                                \
    [] {                                                                                     \
        struct Tag {};                                                                       \
        using Shim = Counted<Tag, decltype(&::function)>;                                    \
        return Entry{#function, reinterpret_cast<void *>(&Shim::Call),                       \
                     reinterpret_cast<void **>(&Shim::original)};                            \
    }()

// Every function the library imports; the raw side's are among them.
#define DTL_COUNTED_OF_LIST(function) DTL_COUNTED(function),
const Entry Entries[] = {DTL_LIBRARY_IMPORTS(DTL_COUNTED_OF_LIST)};

const Entry *EntryFor(const char *function) {
    for (const Entry &entry : Entries)
        if (function != nullptr && std::strcmp(entry.function, function) == 0)
            return &entry;
    return nullptr;
}

// Sends the module's calls to the listed functions through their counters;
// with `all`, a function not listed stops the bench.
void Redirect(void *module, bool all) {
    DtlForEachImport(module, [all](const char *function, ULONG_PTR *slot) {
        const Entry *entry = EntryFor(function);
        if (entry == nullptr && all) {
            std::fprintf(stderr, "dtl_bench: the library imports %s, which is not counted\n",
                         function != nullptr ? function : "a function by ordinal");
            std::exit(1);
        }
        if (entry == nullptr)
            return;
        *entry->original = reinterpret_cast<void *>(*slot);
        DtlWriteImportSlot(slot, reinterpret_cast<ULONG_PTR>(entry->counted));
    });
}

} // namespace

void DtlStartCountingCalls() {
    Redirect(GetModuleHandleA(DtlTestLibraryFileName()), true);
    Redirect(GetModuleHandleA(nullptr), false);
}

DtlCallsCountedInto::DtlCallsCountedInto(std::atomic<uint64_t> &total) {
    for (CountingThread &thread : CountingThreads) {
        DWORD free = 0;
        if (thread.id.compare_exchange_strong(free, GetCurrentThreadId())) {
            thread.total = &total;
            return;
        }
    }
    std::fprintf(stderr, "dtl_bench: more threads counting than it has room for\n");
    std::exit(1);
}

DtlCallsCountedInto::~DtlCallsCountedInto() {
    CountingThreadFor(GetCurrentThreadId())->id.store(0, std::memory_order_release);
}
