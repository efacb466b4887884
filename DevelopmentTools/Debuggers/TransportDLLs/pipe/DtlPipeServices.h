// The platform pipe services the role files stand on: one file per platform
// implements them, and the build picks the file.
//
// Contract shared by every function:
//  - it makes its OS call(s) on the calling thread and blocks until they end;
//    it starts no thread, takes no lock and allocates nothing;
//  - a call that yields a handle yields null on failure, never the OS's
//    invalid-handle value;
//  - bool results are true for success and false for any failure;
//  - after a failure the OS error value (last error, errno) is exactly what
//    the failing call left; nothing here sets it on its own account, except
//    where a platform must stand in for a failure the OS has no call for.
#ifndef DTL_PIPE_SERVICES_H
#define DTL_PIPE_SERVICES_H

#include "KalDtlPipe.h"

#include <stdint.h>

// Creates one more instance of the named pipe, byte stream both ways, with
// the given buffer size each way, local clients only, open to this user,
// SYSTEM and Administrators.
DtlHandle DtlPipeCreateInstance(const char *name, uint32_t bufferSize);

// Blocks until a client has opened the instance; one that came first counts.
bool DtlPipeWaitForClient(DtlHandle instance);

// Returns once the client has read everything written on the instance.
void DtlPipeFlush(DtlHandle instance);

// Ends the client's connection to the instance.
void DtlPipeDisconnectClient(DtlHandle instance);

// Releases either end; returns the OS result, nonzero on success.
int32_t DtlPipeCloseEnd(DtlHandle end);

// Opens a free instance as a client end, synchronous, identification only.
DtlHandle DtlPipeOpenClientEnd(const char *name);

// Right after a failed open: true when instances exist but none is free.
bool DtlPipeOpenFoundBusy(void);

// Waits up to timeoutMs for an instance to become free; reserves nothing.
bool DtlPipeWaitForFreeInstance(const char *name, uint32_t timeoutMs);

// Puts a client end into byte read mode with blocking calls.  A platform
// whose open cannot refuse a server of a stranger refuses it here, as a
// failure the OS has no call for.
bool DtlPipeSetByteReadMode(DtlHandle client);

// One blocking write; *written receives the count the OS moved.
bool DtlPipeWrite(DtlHandle end, const void *data, uint32_t count,
                  uint32_t *written);

// One blocking read of up to count bytes; *read receives the count moved.
bool DtlPipeRead(DtlHandle end, void *buffer, uint32_t count, uint32_t *read);

#endif
