#include "DtlBenchUv.h"

// Built where libuv is not: the benchmark leaves its column out.
bool DtlUvAvailable() { return false; }
void DtlUvStartEchoServer() {}
void DtlUvStopEchoServer() {}
bool DtlUvConnect() { return false; }
double DtlUvRoundTrips(uint32_t, uint32_t) { return -1; }
