// Preloaded into a kaldtl process by a test: each wait for a client is held
// until the file DTL_HELD_WAIT names is gone, so a client can come and go
// before the wait begins. Each held wait adds a byte to that file.
#include "KalDtlPipe.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" KALDTL_API DtlHandle KALDTL_CALL KalDtlWaitForConnect(DtlHandle instance) {
    using Wait = DtlHandle (*)(DtlHandle);
    static const Wait library = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "KalDtlWaitForConnect"));
    if (const char *held = getenv("DTL_HELD_WAIT")) {
        // A byte in the file tells the test that a wait is being held; "r+"
        // so that a wait after the test's removal makes no file again.
        if (FILE *file = fopen(held, "r+")) {
            fseek(file, 0, SEEK_END);
            fputc('w', file);
            fclose(file);
        }
        while (access(held, F_OK) == 0)
            usleep(1000);
    }
    return library(instance);
}
