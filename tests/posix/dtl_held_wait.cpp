// Preloaded into a kaldtl process by a test: each wait for a client is held
// until the file DTL_HELD_WAIT names is gone, so a client can come and go
// before the wait begins.
#include "KalDtlPipe.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" KALDTL_API DtlHandle KALDTL_CALL KalDtlWaitForConnect(DtlHandle instance) {
    using Wait = DtlHandle (*)(DtlHandle);
    static const Wait library = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "KalDtlWaitForConnect"));
    if (const char *held = getenv("DTL_HELD_WAIT"))
        while (access(held, F_OK) == 0)
            usleep(1000);
    return library(instance);
}
