#include "DtlPipeServices.h"
#include "DtlTransport.h"
#include "KalDtlPipe.h"

static constexpr int32_t DTL_CONNECT_ATTEMPTS = 5;
static constexpr uint32_t DTL_PIPE_BUSY_WAIT_MS = 20000;

// A client end the host cannot use in byte mode, or one a stranger serves,
// is closed, not handed out.
static DtlHandle DtlInByteReadMode(DtlHandle client) {
    if (DtlPipeSetByteReadMode(client))
        return client;
    DtlPipeCloseEnd(client);
    return nullptr;
}

DtlHandle KALDTL_CALL KalDtlConnect(void * /* never read */) {
    if (!DtlIsInitialized())
        return nullptr;
    int32_t attemptsLeft = DTL_CONNECT_ATTEMPTS;
    do {
        --attemptsLeft;
        const DtlHandle client = DtlPipeOpenClientEnd(DtlPipeName);
        if (client != nullptr)
            return DtlInByteReadMode(client);
        // No instance at all, or any other failure: do not wait for one.
        if (!DtlPipeOpenFoundBusy())
            return nullptr;
        // A free instance is not reserved; the next open may be busy again.
        if (!DtlPipeWaitForFreeInstance(DtlPipeName, DTL_PIPE_BUSY_WAIT_MS))
            return nullptr;
    } while (attemptsLeft > 0);
    return nullptr;
}

int32_t KALDTL_CALL KalDtlDisconnect(DtlHandle client) {
    if (client == nullptr)
        return 0;
    return DtlPipeCloseEnd(client);
}
