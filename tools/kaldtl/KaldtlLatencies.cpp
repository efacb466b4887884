// Latency statistics for ping.
#include "KaldtlLatencies.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

void Latencies::Add(double microseconds) {
    min_ = count_ == 0 ? microseconds : std::min(min_, microseconds);
    max_ = count_ == 0 ? microseconds : std::max(max_, microseconds);
    ++buckets_[BucketOf(microseconds)];
    ++count_;
}

double Latencies::Percentile(double fraction) const {
    // The rank counts from 0 and is capped at the last sample: with 100 samples, 0.5 gives rank 50
    // and 1.0 gives 99. Before any Add, count_ - 1 wraps round to a huge value, so the rank is 0,
    // no bucket passes it and the result is max_, still 0.
    const uint64_t rank = std::min(count_ - 1, uint64_t(fraction * double(count_)));
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
        seen += buckets_[bucket];
        if (seen > rank)
            return std::min(max_, std::max(min_, Lowest * std::pow(Growth, bucket + 0.5)));
    }
    return max_;
}

size_t Latencies::BucketOf(double microseconds) {
    if (microseconds <= Lowest)
        return 0;
    // 1 us is 100 times Lowest: log(100) / log(1.01) is about 462.8, so it goes to bucket 462,
    // which Percentile reads back as its geometric middle, about 0.997 us.
    return std::min(BucketCount - 1, size_t(std::log(microseconds / Lowest) / std::log(Growth)));
}

std::string Figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.3g", value);
    return text;
}
