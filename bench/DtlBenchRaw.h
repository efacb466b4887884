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

// A raw listening point of another name whose one place is held, so that
// raw clients wait in the OS's own wait: HoldBusy makes it (false where the
// platform has no such wait to compare with), IsBusy tells another process
// that it is there, WaitWhileBusy blocks one client until the point ends,
// and EndBusy ends it.
bool DtlRawHoldBusy();
bool DtlRawIsBusy();
void DtlRawWaitWhileBusy();
void DtlRawEndBusy();

// The processor time this process has used so far, in milliseconds.
double DtlProcessCpuMs();

#endif
