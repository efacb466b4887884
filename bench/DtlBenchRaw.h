// The raw OS calls the library is measured against: the same kind of
// channel, without the library.  Blocking, whole transfers.
#ifndef DTL_BENCH_RAW_H
#define DTL_BENCH_RAW_H

#include <cstdint>

using DtlRawEnd = intptr_t; // 0 is no end

// Server side: makes the raw listening point (once per run) and accepts one
// client on it; the next accept is already possible when Accept returns.
bool DtlRawListen();
DtlRawEnd DtlRawAccept();
// Client side: 0 while the server is not there.
DtlRawEnd DtlRawConnect();
bool DtlRawSend(DtlRawEnd end, const void *data, uint32_t count);
bool DtlRawReceive(DtlRawEnd end, void *buffer, uint32_t count);
// Server side: waits until the client has read, then ends the connection.
void DtlRawCloseServer(DtlRawEnd end);
void DtlRawCloseClient(DtlRawEnd end);
void DtlRawUnlisten();

// What the raw side is, and the library/raw ratios this platform aims at.
struct DtlRawTargets {
    const char *name;
    double transfer;      // round trips up to the pipe's 1002-byte buffer
    double largeTransfer; // larger round trips and one-way blocks
    double connect;
};
DtlRawTargets DtlRawDescription();

// Lets this process hold the ends of a few hundred instances at once.
void DtlRawAllowManyEnds();

#endif
