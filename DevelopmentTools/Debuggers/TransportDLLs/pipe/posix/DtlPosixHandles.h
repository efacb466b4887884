// What a handle is on POSIX, and the little the layer keeps per connection.
//
// A handle names the connection's descriptor, the listener's for a server
// instance, and a generation that ties it to one connection: descriptors
// are reused, generations are not, so a handle that was released (or never
// issued) is told apart from the connection that took its number next.
#ifndef DTL_POSIX_HANDLES_H
#define DTL_POSIX_HANDLES_H

#include "../KalDtlPipe.h"

#include <stdint.h>

struct DtlEnd {
    int connection;
    int listener; // -1 for a client end
    uint32_t generation;
};

// Per connection: the bytes of a write already begun that the reader has not
// taken yet.  Per listener: whether a client has taken the instance.
enum class DtlInstanceState : uint32_t { Free = 0, Taken = 1 };

// Closes descriptor and fails with EMFILE when it cannot fit in a handle.
bool DtlFitsHandle(int descriptor);

// Ties the descriptors to a new generation and returns their handle.
DtlHandle DtlIssueHandle(int connection, int listener);

// The end a handle names; false with EBADF for a handle not issued or
// already retired.
bool DtlResolve(DtlHandle handle, DtlEnd &end);

// From now on the handle resolves to nothing; what was kept for it is gone.
void DtlRetire(const DtlEnd &end);

uint32_t DtlKeptWord(const DtlEnd &end, int descriptor);

// Stores the word unless the handle was retired meanwhile, so a thread that
// wakes after a teardown cannot write into a later connection's slot.
void DtlKeepWord(const DtlEnd &end, int descriptor, uint32_t word);

#endif
