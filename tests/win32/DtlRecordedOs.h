// Redirects the loaded library's imports to recording shims in this process,
// so tests see every OS call the shipped binary makes and can make any of
// them fail on demand.  Windows only: it patches the DLL's import table.
#ifndef DTL_RECORDED_OS_H
#define DTL_RECORDED_OS_H

#include "DtlImportSlots.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

struct DtlOsCall {
    std::string function;
    std::vector<uintptr_t> arguments;
};

void DtlRecordOsCall(const char *function, std::vector<uintptr_t> arguments);

template <typename T> uintptr_t DtlOsWord(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(value);
    else
        return static_cast<uintptr_t>(value);
}

// One shim per imported function.  It records the call, then runs the
// test's behaviour if one is set, else the real function.  The thread's last
// error is kept across the recording, so what the caller sees is exactly what
// the behaviour or the real call left.
template <typename Tag, typename Signature> struct DtlShim;
template <typename Tag, typename R, typename... A>
struct DtlShim<Tag, R(WINAPI *)(A...)> {
    static inline R(WINAPI *original)(A...) = nullptr;
    static inline std::function<R(A...)> behaviour;
    static R WINAPI Call(A... arguments) {
        const DWORD error = GetLastError();
        DtlRecordOsCall(Tag::name, {DtlOsWord(arguments)...});
        SetLastError(error);
        return behaviour ? behaviour(arguments...) : original(arguments...);
    }
};

#define DTL_SHIMMED(function)                                                  \
    struct DtlTag_##function {                                                 \
        static constexpr const char *name = #function;                         \
    };                                                                         \
    using DtlOs_##function = DtlShim<DtlTag_##function, decltype(&::function)>;

DTL_LIBRARY_IMPORTS(DTL_SHIMMED)

// While alive, every import of the module goes through its shim; an import
// with no shim aborts the test, so "no OS call" really means none.
class DtlRecordedOs {
public:
    explicit DtlRecordedOs(void *module);
    ~DtlRecordedOs();
    DtlRecordedOs(const DtlRecordedOs &) = delete;
    DtlRecordedOs &operator=(const DtlRecordedOs &) = delete;

    std::vector<DtlOsCall> Calls() const;
    std::vector<std::string> Functions() const; // names of Calls(), in order
    void Clear();
    // Clears the record and every behaviour: all calls reach the real OS.
    void Reset();

private:
    void Patch(bool install);
    void *module_;
};

#endif
