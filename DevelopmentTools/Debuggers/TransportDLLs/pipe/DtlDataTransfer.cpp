#include "DtlPipeServices.h"
#include "KalDtlPipe.h"

// One OS call per direction: a short transfer is a failure, never completed
// by a second call, because the host's protocol fixes every count.
static bool DtlWriteExactly(DtlHandle end, const void *data, uint32_t count) {
    uint32_t written = 0;
    return DtlPipeWrite(end, data, count, &written) && written == count;
}

static bool DtlReadExactly(DtlHandle end, void *buffer, uint32_t count) {
    uint32_t read = 0;
    return DtlPipeRead(end, buffer, count, &read) && read == count;
}

int32_t KALDTL_CALL KalDtlSendData(DtlHandle end, const void *data,
                                   uint32_t count) {
    if (end == nullptr || data == nullptr)
        return 0;
    return DtlWriteExactly(end, data, count) ? 1 : 0;
}

int32_t KALDTL_CALL KalDtlWaitForData(DtlHandle end, void *buffer,
                                      uint32_t count) {
    if (end == nullptr || buffer == nullptr)
        return 0;
    return DtlReadExactly(end, buffer, count) ? 1 : 0;
}

int32_t KALDTL_CALL KalDtlSendAndWait(DtlHandle end, const void *request,
                                      uint32_t requestCount, void *reply,
                                      uint32_t replyCount) {
    // The reply pointer is tested before anything is sent.
    if (end == nullptr || request == nullptr || reply == nullptr)
        return 0;
    if (!DtlWriteExactly(end, request, requestCount))
        return 0;
    return DtlReadExactly(end, reply, replyCount) ? 1 : 0;
}
