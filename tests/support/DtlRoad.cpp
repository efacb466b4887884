#include "DtlRoad.h"

#include <chrono>
#include <thread>

uint32_t DtlRoadChecksum(const uint8_t *bytes, size_t count) {
    uint32_t hash = 2166136261u; // FNV-1a
    for (size_t i = 0; i < count; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

void DtlRoadFill(uint8_t *bytes, size_t count, uint32_t seed) {
    uint32_t state = seed | 1u; // xorshift32 never leaves a nonzero state
    for (size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<uint8_t>(state >> 24);
    }
}

bool DtlRoadRoundTrip(const DtlLibrary &library, DtlHandle end,
                      std::mt19937 &random, uint32_t requestSize,
                      uint32_t replySize) {
    std::vector<uint8_t> request(requestSize);
    for (uint8_t &byte : request)
        byte = static_cast<uint8_t>(random());
    const DtlRoadHeader header{requestSize, replySize,
                               DtlRoadChecksum(request.data(), requestSize),
                               static_cast<uint32_t>(random())};
    std::vector<uint8_t> reply(replySize);
    if (library.SendData(end, &header, sizeof header) != 1 ||
        library.SendAndWait(end, request.data(), requestSize, reply.data(),
                            replySize) != 1)
        return false;
    std::vector<uint8_t> expected(replySize);
    DtlRoadFill(expected.data(), replySize,
                header.replySeed ^ header.requestChecksum);
    return reply == expected;
}

DtlRoadServed DtlRoadServe(const DtlLibrary &library, DtlHandle end) {
    DtlRoadServed served{0, 0};
    DtlRoadHeader header;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    while (library.WaitForData(end, &header, sizeof header) == 1) {
        request.resize(header.requestSize);
        if (library.WaitForData(end, request.data(), header.requestSize) != 1)
            break;
        const uint32_t checksum =
            DtlRoadChecksum(request.data(), header.requestSize);
        served.corrupt += checksum != header.requestChecksum;
        reply.resize(header.replySize);
        DtlRoadFill(reply.data(), header.replySize, header.replySeed ^ checksum);
        if (library.SendData(end, reply.data(), header.replySize) != 1)
            break;
        ++served.requests;
    }
    return served;
}

DtlHandle DtlConnectWithin(const DtlLibrary &library, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const DtlHandle client = library.Connect(nullptr);
        if (client != nullptr || std::chrono::steady_clock::now() > deadline)
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
