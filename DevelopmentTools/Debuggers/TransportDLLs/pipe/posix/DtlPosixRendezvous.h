// What happens in the rendezvous directory (its places: DtlPosixPlaces.h):
// servers publish instances there, clients find and take them, waiters
// sleep on a doorbell, and files of dead processes are removed.
//
// The kernel arbitrates: a listener's backlog holds one connection, so of
// clients connecting at once exactly one gets in and the others are told the
// instance is busy, and a server shuts its listener down before it accepts,
// so nobody gets in after its client.  Liveness is asked with a datagram
// connect, which a live stream socket refuses as the wrong type and a dead
// one as refused: it can never be taken for a client.  A file whose socket
// is dead is removed by whoever meets it.
#ifndef DTL_POSIX_RENDEZVOUS_H
#define DTL_POSIX_RENDEZVOUS_H

#include "DtlPosixHandles.h"

#include <stdint.h>
#include <sys/types.h>

// The listener becomes a free instance of the pipe, its file named after this
// process and the socket.  Files of dead instances met on the way are removed.
bool DtlPublishInstance(const char *pipeName, int listener);

// The instance's client has been accepted: its file says so to others.
void DtlMarkInstanceTaken(int listener);

// Removes the instance's file before its listener closes.
void DtlWithdrawInstance(int listener, DtlInstanceState state);

// Connects to a free instance, which its server marks taken; -1 when none is,
// with errno EBUSY (instances exist, all taken), ENOENT (none), or what the
// failing call left.  The socket returned is non-blocking.
int DtlTakeFreeInstance(const char *pipeName, uid_t uid);

// Waits up to timeoutMs until an instance looks free, reserving nothing;
// fails with ENOENT as soon as no live instance is left, ETIMEDOUT at the
// end.  On success errno is left as it was.
bool DtlAwaitFreeInstance(const char *pipeName, uint32_t timeoutMs);

// A peer is trusted when it runs as uid (this process's effective one) or
// as root; EACCES otherwise.
bool DtlPeerIsTrusted(int connection, uid_t uid);

#endif
