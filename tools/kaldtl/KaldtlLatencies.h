// Latency statistics for ping: round-trip times kept in buckets 1% wide, so
// memory stays the same for any --count, and figures shown to three places.
#ifndef KALDTL_LATENCIES_H
#define KALDTL_LATENCIES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// A percentile read from the buckets is within 1% of the exact one.
class Latencies {
public:
    void Add(double microseconds);
    double Min() const { return min_; }
    double Max() const { return max_; }
    // The value at rank fraction * count in sorted order.
    double Percentile(double fraction) const;

private:
    static constexpr double Lowest = 0.01, Growth = 1.01; // 0.01 us up to about a day
    static constexpr size_t BucketCount = 3000;
    static size_t BucketOf(double microseconds);
    std::array<uint64_t, BucketCount> buckets_{};
    uint64_t count_ = 0;
    double min_ = 0, max_ = 0;
};

// Three significant figures, so that a slow rate does not show as 0.
std::string Figure(double value);

#endif
