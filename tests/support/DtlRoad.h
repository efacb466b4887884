// A host protocol for tests, run over the library like any host's: a request
// is a 16-byte header then the payload, and the reply is a byte stream both
// sides derive from the header and the payload's checksum, so a single wrong,
// lost or extra byte in either direction shows.
#ifndef DTL_ROAD_H
#define DTL_ROAD_H

#include "DtlTestLibrary.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

struct DtlRoadHeader {
    uint32_t requestSize;
    uint32_t replySize;
    uint32_t requestChecksum;
    uint32_t replySeed;
};

uint32_t DtlRoadChecksum(const uint8_t *bytes, size_t count);
void DtlRoadFill(uint8_t *bytes, size_t count, uint32_t seed);

// One round trip with a random payload of the given sizes; true when the
// transfer succeeded and the reply is byte-exact.
bool DtlRoadRoundTrip(const DtlLibrary &library, DtlHandle end,
                      std::mt19937 &random, uint32_t requestSize,
                      uint32_t replySize);

struct DtlRoadServed {
    uint32_t requests;
    uint32_t corrupt; // requests whose payload did not match its checksum
};

// Answers requests until the peer closes its end.
DtlRoadServed DtlRoadServe(const DtlLibrary &library, DtlHandle end);

// Connects, retrying while the peer's instance does not exist yet.
DtlHandle DtlConnectWithin(const DtlLibrary &library, uint32_t timeoutMs);

#endif
