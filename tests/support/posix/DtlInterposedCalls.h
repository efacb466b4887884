// Faults on demand in the libc calls the shared library makes: the test
// executable exports these libc names, so the library's calls land here
// first and pass through to libc unless a fault is armed for them.  The
// calls the library makes through syscall() are told apart by number and
// keep their own names (renameat2, pidfd_open; fcntl on 32-bit glibc
// targets).  The shipped library is not rebuilt for it.
#ifndef DTL_INTERPOSED_CALLS_H
#define DTL_INTERPOSED_CALLS_H

#include <cstddef>
#include <cstdint>
#include <string>

enum class DtlCall {
    Socket, Connect, Bind, Chmod, Listen, Rename, Unlink, Accept4, Poll, Shutdown,
    Getsockopt, Fcntl, Dup3, Send, Sendmsg, Recv, Recvmsg, Open, Mkdir,
    PidfdOpen,
};

struct DtlFault {
    DtlCall call;
    unsigned nth = 1;     // which call of that function, counted from arming; 0: every one
    int error = 0;        // fail it with this errno
    size_t limit = SIZE_MAX; // or let a transfer move at most this many bytes
    unsigned delayMs = 0; // or hold the caller this long first
    bool die = false;     // or end the process there, as a kill would
    // For a call on a path: every call whose path ends so, whatever nth (""
    // for every call); a rename's path is where it moves to.
    const char *pathEnd = nullptr;
};

// Replaces what was armed; counting starts again from here.
void DtlArmFaults(std::initializer_list<DtlFault> faults);
void DtlDisarmFaults();
// How many calls of that function passed since arming.
unsigned DtlCallsSinceArming(DtlCall call);

// The name a test or a peer's command line uses for a call, and back.
const char *DtlCallName(DtlCall call);
bool DtlCallNamed(const std::string &name, DtlCall &call);

#endif
