// libuv's pipe, the peer a user might pick instead, where it is built.
#ifndef DTL_BENCH_UV_H
#define DTL_BENCH_UV_H

#include <cstdint>

bool DtlUvAvailable();
// Peer side: an echo server on its own thread and loop.
void DtlUvStartEchoServer();
// Peer side, at the end: removes the server's socket file.
void DtlUvStopEchoServer();
// Measuring side: one connection, then batches of round trips on it.
bool DtlUvConnect();
// Microseconds per round trip, or a negative value on failure.
double DtlUvRoundTrips(uint32_t size, uint32_t trips);

#endif
