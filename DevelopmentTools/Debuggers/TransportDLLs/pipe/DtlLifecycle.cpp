#include "DtlTransport.h"
#include "KalDtlPipe.h"

// Zero-initialised: there is no runtime to run constructors.
int32_t DtlInitialized = 0;

int32_t KALDTL_CALL KalDtlInit(void) {
    DtlStoreFlag(1);
    return 1;
}

int32_t KALDTL_CALL KalDtlCleanup(void) {
    const int32_t wasInitialized = DtlLoadFlag();
    if (wasInitialized != 0)
        DtlStoreFlag(0);
    return wasInitialized;
}
