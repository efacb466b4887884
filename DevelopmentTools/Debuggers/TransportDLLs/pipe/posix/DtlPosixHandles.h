// What a handle is on POSIX, and the little the layer keeps per connection.
//
// A handle names the connection's descriptor and a generation that ties it
// to one connection (a server instance's listener is kept beside it, so a
// handle fits in 32 bits as well as in 64): descriptors
// are reused, generations are not, so a handle that was released (or never
// issued) is told apart from the connection that took its number next.
// A child made by fork() inherits no handle: its copies are closed as it
// starts, and the handles it was given fail there as released ones.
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
// taken yet.  Per listener: whether a client has taken the instance, and
// Shut once it is marked taken and shut but its client not yet accepted.
enum class DtlInstanceState : uint32_t { Free = 0, Taken = 1, Shut = 2 };

// Closes descriptor and fails with EMFILE when it cannot fit in a handle.
bool DtlFitsHandle(int descriptor);

// Releases what a failed call had opened, leaving the failure's errno.
void DtlCloseKeepingError(int descriptor);

// Ties the descriptors to a new generation and returns their handle.
DtlHandle DtlIssueHandle(int connection, int listener);

// Holds a handle for the length of one call, so that its teardown never
// closes a descriptor while a call still uses it; false with EBADF for a
// handle not issued or already taken back.
class DtlUse {
public:
    explicit DtlUse(DtlHandle handle);
    ~DtlUse();
    DtlUse(const DtlUse &) = delete;
    DtlUse &operator=(const DtlUse &) = delete;
    explicit operator bool() const { return held_; }
    // Whether the handle was taken back since this call began.
    bool Retired() const;
    DtlEnd end;

private:
    bool held_;
};

// Takes the handle back: from now on it resolves to nothing and what was kept
// for it is gone, but for the listener's word, given back in listenerWord.
// Returns false with EBADF when it was not a live handle.
bool DtlRetire(DtlHandle handle, DtlEnd &end, uint32_t &listenerWord);

// After a retire, and after the calls still using the end were woken: waits
// until they have left, so its descriptors can be closed.
void DtlAwaitLastUse(const DtlEnd &end);

uint32_t DtlKeptWord(const DtlEnd &end, int descriptor);

// Stores the word unless the handle was retired meanwhile, so a thread that
// wakes after a teardown cannot write into a later connection's slot.
void DtlKeepWord(const DtlEnd &end, int descriptor, uint32_t word);

#endif
