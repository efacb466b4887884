// The wire form on a connected AF_UNIX stream socket, and reading it as a
// reader of a Windows byte pipe sees its bytes.
//
// Each write goes on the socket as a 4-byte little-endian length, then
// exactly those bytes; a write of 0 bytes sends nothing.  The length is what
// lets a read take the whole of a write in progress, even one the kernel
// splits or one larger than the socket's buffer.
#ifndef DTL_POSIX_STREAM_H
#define DTL_POSIX_STREAM_H

#include <stdint.h>

// One write, header and bytes; *written is the count of the host's bytes
// that left.  A write stopped part-way shuts the sending direction down, so
// the peer sees what arrived and then the end, never a later write's header
// as data.  A count of 0 only checks that the peer is still there.
bool DtlSendWrite(int connection, const void *data, uint32_t count, uint32_t *written);

// One read of up to count bytes: waits only while nothing has arrived, then
// takes every byte written so far, the rest of a write in progress included,
// until count.  owed carries, from one read to the next, what the write in
// progress still has to deliver.  A count of 0 only checks the peer.
bool DtlReceiveBytes(int connection, uint32_t &owed, void *buffer, uint32_t count,
                     uint32_t *read);

#endif
