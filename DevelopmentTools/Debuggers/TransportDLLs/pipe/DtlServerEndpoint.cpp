#include "DtlPipeServices.h"
#include "DtlTransport.h"
#include "KalDtlPipe.h"

// Each way; 1002 is what peers of this pipe have always been built against.
static constexpr uint32_t DTL_PIPE_BUFFER_SIZE = 1002;

DtlHandle KALDTL_CALL KalDtlCreate(void) {
    if (!DtlIsInitialized())
        return nullptr;
    return DtlPipeCreateInstance(DtlPipeName, DTL_PIPE_BUFFER_SIZE);
}

DtlHandle KALDTL_CALL KalDtlWaitForConnect(DtlHandle instance) {
    if (instance == nullptr)
        return nullptr;
    // On failure the instance stays the host's, to release with KalDtlClose.
    return DtlPipeWaitForClient(instance) ? instance : nullptr;
}

void KALDTL_CALL KalDtlClose(DtlHandle instance) {
    if (instance == nullptr)
        return;
    // Flush first so a disconnect cannot discard what the client has not read;
    // every step runs whatever the one before did.
    DtlPipeFlush(instance);
    DtlPipeDisconnectClient(instance);
    DtlPipeCloseEnd(instance);
}
