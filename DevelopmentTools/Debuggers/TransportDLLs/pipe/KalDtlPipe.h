/*
 * KalDtlPipe.h -- a local control channel between two processes over one
 * well-known named pipe.
 *
 * One process takes the server role: KalDtlCreate makes an instance of the
 * pipe and KalDtlWaitForConnect waits until a client opens it.  The other
 * takes the client role: KalDtlConnect opens the pipe.  Both ends then move
 * blocks of bytes of agreed length with KalDtlSendData, KalDtlWaitForData and
 * KalDtlSendAndWait, until the server calls KalDtlClose and the client calls
 * KalDtlDisconnect.
 *
 * Calling order for a host:
 *   KalDtlInit
 *   server: KalDtlCreate, KalDtlWaitForConnect     client: KalDtlConnect
 *   any number of KalDtlSendData / KalDtlWaitForData / KalDtlSendAndWait
 *   server: KalDtlClose                            client: KalDtlDisconnect
 *   KalDtlCleanup
 *
 * The library adds nothing to the bytes: no header, no length, no checksum.
 * The pipe is a byte stream, so the host's own protocol fixes how many bytes
 * each receive expects.  It has no threads, no locks, no configuration and
 * allocates no memory.  Every call blocks the calling thread; any export may
 * be called from any thread, and the host orders calls on one handle.
 *
 * Failures are reported only by the result (null or 0); the OS error value
 * then says why.  On Windows it is what the failing OS call left in
 * GetLastError; the library sets it only to ERROR_ACCESS_DENIED, when
 * KalDtlConnect refuses an instance of another owner (no OS call failed).
 * On Linux errno is what the failing system call left, except where the
 * failure is the library's own and it sets errno itself (docs/linux.md's
 * errno table has the details):
 *   ENOENT     KalDtlConnect: no instance exists
 *   ETIMEDOUT  KalDtlConnect: every instance stayed busy through the last
 *              wait
 *   EBUSY      KalDtlConnect: the last wait saw an instance free, but
 *              another client took it first (Windows: ERROR_PIPE_BUSY)
 *   EACCES     the rendezvous directory failed its checks, or the peer runs
 *              as another user
 *   EPIPE      a read or write after the peer closed its end; a wait for
 *              a client that came and went before it (ERROR_NO_DATA)
 *   EBADF      a handle the library never returned, or one already released
 * A short read is no OS failure and leaves the value as it was: a host that
 * clears it before the call and finds it still clear knows the peer's block
 * was shorter than the count.
 *
 * On Linux the pipe's name is private to each user: instances live in a
 * directory of the user's own, so a process of another user, root
 * included, does not see them.  On Windows one name serves the whole
 * machine.
 *
 * Where Linux and Windows still differ (docs/protocol.md has the figures):
 *  - On Windows a write blocks while more than 1002 bytes are unread; on
 *    Linux writes up to the socket buffer (about 128 KiB) complete at once.
 *    Two ends that both write more than 1002 bytes before either reads
 *    deadlock on Windows only: read on one side first, or keep each side's
 *    unread bytes at 1002 or fewer.
 *  - On Linux a read owed the rest of a write larger than the socket buffer
 *    waits while its writer is stopped (a breakpoint); Windows delivers it.
 *
 * A child made by fork() inherits no handle, as a Windows child is never
 * given one: on Linux the library closes its copies as the child starts, so
 * there every export fails on the parent's handles with EBADF, as on
 * released ones (KalDtlDisconnect returns 0), nothing the child does reaches
 * the parent's connections, and they end when the parent does even while
 * the child lives.  A host that daemonizes does so before its first
 * KalDtlCreate or KalDtlConnect; a child that needs the pipe makes or
 * connects its own.  Not covered: a fork while another thread is inside
 * KalDtlCreate or KalDtlConnect (the child may keep a copy of that one
 * descriptor), and a child made without the C library's fork handlers
 * (_Fork, a raw clone).
 *
 * The only checks made are null tests; byte counts go to the OS unchanged.
 */
#ifndef KALDTL_PIPE_H
#define KALDTL_PIPE_H

#include <stdint.h>

/* KALDTL_VERSION_MAJOR, KALDTL_VERSION_MINOR, KALDTL_VERSION_PATCH and
   KALDTL_VERSION ("1.0.0"): the version of the library this header came
   with, for a host to check at compile time. */
#include "KalDtlPipeVersion.h"

/* Calling convention of every export: __cdecl on Windows whatever the
   host's default, so hosts built with /Gz or /Gr still match. */
#if defined(_WIN32)
#  define KALDTL_CALL __cdecl
#else
#  define KALDTL_CALL
#endif

/* Linkage of every export: imported from the library by hosts, exported
   (through the export list) when the library itself is built. */
#if defined(_WIN32)
#  if defined(KALDTL_BUILDING_LIBRARY)
#    define KALDTL_API
#  else
#    define KALDTL_API __declspec(dllimport)
#  endif
#else
#  define KALDTL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One open end of the pipe: a server instance or a client end.  It is the
   OS handle itself, passed back unchanged.  Null means no connection and is
   the failure result of every export that returns a handle. */
typedef void *DtlHandle;

/* ---- Lifecycle ------------------------------------------------------- */

/* KalDtlInit: marks the library initialised.  Only KalDtlCreate and
   KalDtlConnect depend on it.  Cannot fail; always returns 1, also when
   already initialised. */
KALDTL_API int32_t KALDTL_CALL KalDtlInit(void);

/* KalDtlCleanup: marks the library not initialised and returns what the
   mark was on entry: 1 if KalDtlInit had been called, else 0.  It closes no
   handle; handles already obtained keep working for transfer and teardown. */
KALDTL_API int32_t KALDTL_CALL KalDtlCleanup(void);

/* ---- Server endpoint ------------------------------------------------- */

/* KalDtlCreate: creates one more instance of the pipe and returns its
   handle without waiting for a client.  Instances accept local clients
   only and are open to the current user, SYSTEM and Administrators.
   Returns null, and creates nothing, when the library is not initialised
   (no OS call is made) or when the OS refuses the instance. */
KALDTL_API DtlHandle KALDTL_CALL KalDtlCreate(void);

/* KalDtlWaitForConnect: blocks, with no time limit, until a client has
   opened the instance, then returns the same handle.  A client that opened
   it before this call is a good connection too, unless it has closed its
   end again: then null (ERROR_NO_DATA, on Linux EPIPE), the instance used
   up and what the client wrote still readable on it.  Called again on a
   connected instance it returns the handle.  Returns null at once for
   a null handle, and null on any OS failure; the instance then stays the
   host's, to release with KalDtlClose.  Each instance serves one client
   and is never reused: a new connection needs a new KalDtlCreate. */
KALDTL_API DtlHandle KALDTL_CALL KalDtlWaitForConnect(DtlHandle instance);

/* KalDtlClose: waits until the client has read everything written on the
   instance, disconnects it and releases the handle.  Each step is taken
   whatever the one before returned.  Does nothing for a null handle.  The
   wait has no time limit. */
KALDTL_API void KALDTL_CALL KalDtlClose(DtlHandle instance);

/* ---- Client endpoint ------------------------------------------------- */

/* KalDtlConnect: opens the pipe and returns the client end, in byte read
   mode.  The argument is never read.  While every instance is busy it
   waits up to 20000 ms for one to become free and tries again, making at
   most 5 attempts.  A wait that times out ends the call, so a server that
   stays busy makes it fail after about 20 s; up to 100 s only when
   instances keep coming free and other clients keep taking them first.
   Returns null when the library is not initialised (no OS call), when no
   instance exists (at once, no wait), when the open fails for any reason
   but busy, when a wait fails or times out, when setting the read mode
   fails (the end is closed first), or when the attempts are used up.  On
   Windows it also returns null, the end closed, when the instance it
   opened is owned by anyone but the current user, SYSTEM, Administrators
   or the default owner of the process's own objects (ERROR_ACCESS_DENIED),
   or when reading the owner fails; on Linux a server of another user is
   refused (EACCES). */
KALDTL_API DtlHandle KALDTL_CALL KalDtlConnect(void *unused);

/* KalDtlDisconnect: releases the client end.  Returns the OS close result:
   nonzero on success, 0 on failure, and 0 without any OS call for a null
   handle.  Unread data is not waited for. */
KALDTL_API int32_t KALDTL_CALL KalDtlDisconnect(DtlHandle client);

/* ---- Data transfer (either end) -------------------------------------- */

/* KalDtlSendData: one blocking write of count bytes.  Returns 1 if it wrote
   all of them, else 0 (no second write is made).  Returns 0 without any OS
   call if the handle or data is null.  A count of 0 still goes to the OS
   and gives 1 when the OS call succeeds. */
KALDTL_API int32_t KALDTL_CALL KalDtlSendData(DtlHandle end, const void *data,
                                              uint32_t count);

/* KalDtlWaitForData: one blocking read of up to count bytes, with no time
   limit.  Returns 1 if it delivered exactly count bytes, else 0: a short
   read is a failure, its bytes are in the buffer and gone from the pipe,
   and no second read is made.  Returns 0 when the peer has closed its end,
   and 0 without any OS call if the handle or buffer is null.  A count of 0
   waits until something has arrived, takes nothing and gives 1. */
KALDTL_API int32_t KALDTL_CALL KalDtlWaitForData(DtlHandle end, void *buffer,
                                                 uint32_t count);

/* KalDtlSendAndWait: one write of the whole request, then one read of
   exactly replyCount bytes, as KalDtlSendData then KalDtlWaitForData.
   Returns 1 only if both succeed.  Returns 0 without any OS call if the
   handle, request or reply pointer is null, and 0 without reading if the
   write fails or is short.  After a failure the pipe is left as it is; the
   host normally closes the connection. */
KALDTL_API int32_t KALDTL_CALL KalDtlSendAndWait(DtlHandle end,
                                                 const void *request,
                                                 uint32_t requestCount,
                                                 void *reply,
                                                 uint32_t replyCount);

#ifdef __cplusplus
}
#endif

#endif /* KALDTL_PIPE_H */
