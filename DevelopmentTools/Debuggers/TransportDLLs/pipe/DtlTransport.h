// What the role files share: the one pipe name and the initialised flag.
#ifndef DTL_TRANSPORT_H
#define DTL_TRANSPORT_H

#include <stdint.h>

// The only pipe name the library uses; server and client meet on it.
inline constexpr char DtlPipeName[] = "\\\\.\\pipe\\KalDbgLocalCtrlPipe";

// Set by KalDtlInit, cleared by KalDtlCleanup; gates connection creation.
// One aligned 32-bit word, read and written whole with no lock and no
// ordering. The compiler's own atomics do that without a C++ library, which
// a DLL with no runtime does not have under every compiler.
extern int32_t DtlInitialized;

#if defined(__GNUC__) || defined(__clang__)

inline int32_t DtlLoadFlag(void) {
    return __atomic_load_n(&DtlInitialized, __ATOMIC_RELAXED);
}
inline void DtlStoreFlag(int32_t value) {
    __atomic_store_n(&DtlInitialized, value, __ATOMIC_RELAXED);
}

#elif defined(_MSC_VER)

#include <intrin.h>

// Plain accesses without the barriers /volatile:ms would add on ARM; an
// aligned 32-bit access is whole on every target the compiler has.
inline int32_t DtlLoadFlag(void) {
    return __iso_volatile_load32(&DtlInitialized);
}
inline void DtlStoreFlag(int32_t value) {
    __iso_volatile_store32(&DtlInitialized, value);
}

#else
#error "DtlTransport.h: no relaxed 32-bit atomic for this compiler"
#endif

inline bool DtlIsInitialized(void) { return DtlLoadFlag() != 0; }

#endif
