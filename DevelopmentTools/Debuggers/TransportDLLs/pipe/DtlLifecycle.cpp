#include "DtlTransport.h"
#include "KalDtlPipe.h"

// Constant-initialised: there is no runtime to run constructors.
std::atomic<int32_t> DtlInitialized{0};

int32_t KALDTL_CALL KalDtlInit(void) {
    DtlInitialized.store(1, std::memory_order_relaxed);
    return 1;
}

int32_t KALDTL_CALL KalDtlCleanup(void) {
    const int32_t wasInitialized =
        DtlInitialized.load(std::memory_order_relaxed);
    if (wasInitialized != 0)
        DtlInitialized.store(0, std::memory_order_relaxed);
    return wasInitialized;
}
