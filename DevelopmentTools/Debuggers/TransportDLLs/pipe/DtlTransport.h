// What the role files share: the one pipe name and the initialised flag.
#ifndef DTL_TRANSPORT_H
#define DTL_TRANSPORT_H

#include <atomic>
#include <stdint.h>

// The only pipe name the library uses; server and client meet on it.
inline constexpr char DtlPipeName[] = "\\\\.\\pipe\\KalDbgLocalCtrlPipe";

// Set by KalDtlInit, cleared by KalDtlCleanup; gates connection creation.
// Relaxed atomic: read and written whole, with no lock and no ordering.
extern std::atomic<int32_t> DtlInitialized;

inline bool DtlIsInitialized(void) {
    return DtlInitialized.load(std::memory_order_relaxed) != 0;
}

#endif
