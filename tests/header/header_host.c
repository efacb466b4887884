/* A host that uses every export as the public header declares it, compiled
   as C and as C++: each export goes through a pointer of the type the header
   documents, so a declaration that loses KALDTL_CALL (under another default
   calling convention) or changes a type stops compiling. */
#include "KalDtlPipe.h"

typedef int32_t(KALDTL_CALL *DtlInitFunction)(void);
typedef int32_t(KALDTL_CALL *DtlCleanupFunction)(void);
typedef DtlHandle(KALDTL_CALL *DtlCreateFunction)(void);
typedef DtlHandle(KALDTL_CALL *DtlWaitForConnectFunction)(DtlHandle);
typedef void(KALDTL_CALL *DtlCloseFunction)(DtlHandle);
typedef DtlHandle(KALDTL_CALL *DtlConnectFunction)(void *);
typedef int32_t(KALDTL_CALL *DtlDisconnectFunction)(DtlHandle);
typedef int32_t(KALDTL_CALL *DtlSendDataFunction)(DtlHandle, const void *, uint32_t);
typedef int32_t(KALDTL_CALL *DtlWaitForDataFunction)(DtlHandle, void *, uint32_t);
typedef int32_t(KALDTL_CALL *DtlSendAndWaitFunction)(DtlHandle, const void *, uint32_t,
                                                      void *, uint32_t);

int32_t DtlHeaderHost(void);

int32_t DtlHeaderHost(void) {
    DtlInitFunction init = KalDtlInit;
    DtlCleanupFunction cleanup = KalDtlCleanup;
    DtlCreateFunction create = KalDtlCreate;
    DtlWaitForConnectFunction waitForConnect = KalDtlWaitForConnect;
    DtlCloseFunction closeInstance = KalDtlClose;
    DtlConnectFunction connect = KalDtlConnect;
    DtlDisconnectFunction disconnect = KalDtlDisconnect;
    DtlSendDataFunction sendData = KalDtlSendData;
    DtlWaitForDataFunction waitForData = KalDtlWaitForData;
    DtlSendAndWaitFunction sendAndWait = KalDtlSendAndWait;
    unsigned char request[4] = {1, 2, 3, 4};
    unsigned char reply[4];
    DtlHandle instance;
    DtlHandle client;
    int32_t done;

    init();
    instance = create();
    closeInstance(waitForConnect(instance));
    client = connect(request);
    done = sendData(client, request, 4) & waitForData(client, reply, 4) &
           sendAndWait(client, request, 4, reply, 4);
    done &= disconnect(client);
    return done & cleanup();
}
