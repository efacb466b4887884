// Reads see the stream a byte pipe delivers: every byte written so far,
// across writes, and the whole of a write in progress, up to the count; a
// read is short only when fewer bytes were written in all.
#include "DtlConnectedPair.h"
#include "DtlTestPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using ByteStream = DtlConnectedPair;
using Clock = std::chrono::steady_clock;

struct Read {
    // The number of bytes asked for, which may be more than the writes supplied; result is then 0
    // instead of 1.
    uint32_t count;
    int32_t result;
    std::string bytes; // what the buffer starts with afterwards
};

// The writes are all sent before the first read. The cases share one connection, so the reads of a
// case must take everything its writes sent, or the rest would turn up in the next case.
struct Case {
    const char *what;
    std::vector<std::string> writes;
    std::vector<Read> reads;
};

TEST_F(ByteStream, OneReadTakesEveryByteWrittenSoFar) {
    const std::string body = "0123456789abcdef";
    const std::vector<Case> cases = {
        {"three writes, one read", {"ab", "cd", "ef"}, {{6, 1, "abcdef"}}},
        {"reads across write boundaries",
         {"0123456789", "ABCDEFGHIJ"},
         {{5, 1, "01234"}, {10, 1, "56789ABCDE"}, {5, 1, "FGHIJ"}}},
        {"a header, then its body", {"HDR1", body}, {{2, 1, "HD"}, {18, 1, "R1" + body}}},
        {"more asked than written", {"abc", "de"}, {{8, 0, "abcde"}}},
        {"many small writes", {"a", "b", "c", "d", "e", "f", "g", "h"}, {{3, 1, "abc"}, {5, 1, "defgh"}}},
    };
    for (const Case &c : cases) {
        for (const std::string &write : c.writes)
            ASSERT_EQ(dtl.SendData(client, write.data(), uint32_t(write.size())), 1) << c.what;
        for (const Read &read : c.reads) {
            // No case writes a dot, so dots show which part of the buffer was left alone. When 8
            // bytes are asked for and 5 were written, positions 5 to 7 must still be dots.
            std::string buffer(read.count, '.');
            EXPECT_EQ(dtl.WaitForData(server, &buffer[0], read.count), read.result) << c.what;
            EXPECT_EQ(buffer.substr(0, read.bytes.size()), read.bytes) << c.what;
            EXPECT_EQ(buffer.find_first_not_of('.', read.bytes.size()), std::string::npos)
                << c.what << ": bytes beyond what was written";
        }
    }
}

uint32_t Seed() {
    // A fixed seed is read as a decimal number, and text that is not a number gives 0.
    if (const char *fixed = std::getenv("DTL_SEED"))
        return uint32_t(std::strtoul(fixed, nullptr, 10));
    return std::random_device{}();
}

// A byte pipe as a model: the bytes written and not yet read, in order.
class ModelPipe {
public:
    // Adds random bytes, zero bytes included, to the model and returns the same bytes for the test
    // to send, so the model and the pipe hold equal data.
    std::string Write(std::mt19937 &random, uint32_t size) {
        std::string bytes(size, '\0');
        for (char &byte : bytes)
            byte = char(random());
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        return bytes;
    }
    // What a read of count takes, and whether it is complete.
    std::string Read(uint32_t count) {
        // Takes no more than is there: with 5 bytes pending, a read of 8 returns those 5 and
        // leaves none. The caller compares the counts itself to know whether the read was
        // complete.
        const size_t take = count < pending_.size() ? count : pending_.size();
        std::string bytes(pending_.begin(), pending_.begin() + long(take));
        pending_.erase(pending_.begin(), pending_.begin() + long(take));
        return bytes;
    }
    size_t Pending() const { return pending_.size(); }

private:
    std::deque<char> pending_;
};

// Both ends are included, so Between(random, 0, 3) == 0 holds about once in four.
uint32_t Between(std::mt19937 &random, uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(random);
}

// Random writes and reads against the model, run on both builds: under Wine
// it checks the model against a real pipe, natively the library against it.
TEST_F(ByteStream, ReadsMatchAModelOfAByteStream) {
    const uint32_t seed = Seed();
    std::printf("seed %u (DTL_SEED=%u repeats this run)\n", seed, seed);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    ModelPipe model;
    // Whichever comes first, 400 rounds or four seconds, ends the test. Time is checked between
    // rounds only, so a repeated seed gives the same sequence but perhaps a different number of
    // rounds.
    const auto end = Clock::now() + std::chrono::seconds(4);
    for (int round = 0; round < 400 && Clock::now() < end; ++round) {
        const bool inProgress = Between(random, 0, 3) == 0;
        std::thread writer;
        std::string first;
        if (inProgress) {
            // The reader waits first; the write may be far larger than the
            // pipe's buffer, so its writer blocks until it is all read.
            const uint32_t size = Between(random, 1, 48 * 1024);
            // The count may exceed the write by up to 8 bytes, so this branch also meets reads
            // that must come back short with result 0.
            const uint32_t count = Between(random, 1, size + 8);
            std::string buffer(count, '\0');
            std::thread reader([&] { first = std::to_string(dtl.WaitForData(server, &buffer[0], count)); });
            // Gives the reader time to block in WaitForData before anything is written.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The model and the generator are used by this thread alone; the writer gets its own
            // copy of the bytes.
            const std::string bytes = model.Write(random, size);
            writer = std::thread([this, bytes] {
                EXPECT_EQ(dtl.SendData(client, bytes.data(), uint32_t(bytes.size())), 1);
            });
            // Only the reader is joined here. The writer may still be blocked on bytes that nobody
            // has taken, so joining it before the loop below has read the rest could wait forever.
            reader.join();
            const std::string expected = model.Read(count);
            ASSERT_EQ(first, count <= size ? "1" : "0") << "seed " << seed << " round " << round;
            ASSERT_EQ(buffer.substr(0, expected.size()), expected) << "seed " << seed;
        } else {
            // Nothing reads while this thread writes, so a write that filled the pipe would never
            // return. This caps the round's total at 1002 bytes, and since a size is never above
            // what is left, the subtraction cannot wrap.
            uint32_t left = 1002;
            for (uint32_t writes = Between(random, 1, 6); writes > 0 && left > 0; --writes) {
                const uint32_t size = Between(random, 1, left < 400 ? left : 400);
                left -= size;
                const std::string bytes = model.Write(random, size);
                ASSERT_EQ(dtl.SendData(client, bytes.data(), size), 1);
            }
        }
        // Empties the pipe along with the model, so the next round starts with no bytes left over.
        while (model.Pending() > 0) {
            const uint32_t pending = uint32_t(model.Pending());
            // One read in five may ask for up to 8 bytes more than are pending. With 10 pending, a
            // count of 14 must deliver the 10 and return 0, while a count of 7 must return 1 and
            // leave 3.
            const uint32_t count = Between(random, 1, pending + (Between(random, 0, 4) == 0 ? 8 : 0));
            std::string buffer(count, '\0');
            const int32_t result = dtl.WaitForData(server, &buffer[0], count);
            const std::string expected = model.Read(count);
            ASSERT_EQ(result, count <= pending ? 1 : 0)
                << "seed " << seed << " round " << round << ": read " << count << " of " << pending;
            ASSERT_EQ(buffer.substr(0, expected.size()), expected) << "seed " << seed << " round " << round;
        }
        if (writer.joinable())
            writer.join();
    }
}

TEST_F(ByteStream, ZeroCountsSucceedOnALiveConnectionAndFailOnADeadOne) {
    char byte = 'x';
    EXPECT_EQ(dtl.SendData(client, &byte, 0), 1);
    EXPECT_EQ(dtl.SendData(server, &byte, 0), 1);
    ASSERT_EQ(dtl.SendData(client, "ab", 2), 1);
    EXPECT_EQ(dtl.WaitForData(server, &byte, 0), 1);
    char two[2];
    // Both bytes must still be there, which shows that the zero-count read before it consumed
    // nothing.
    EXPECT_EQ(dtl.WaitForData(server, two, 2), 1) << "a zero-count read took bytes";

    EXPECT_NE(dtl.Disconnect(client), 0);
    client = nullptr;
    // Clearing the error first means that the value checked afterwards was set by this call and is
    // not left from an earlier one.
    DtlTestSetLastError(0);
    EXPECT_EQ(dtl.SendData(server, &byte, 0), 0);
    EXPECT_EQ(DtlTestLastError(), DtlTestOsErrors.peerGoneOnWrite);
    DtlTestSetLastError(0);
    EXPECT_EQ(dtl.WaitForData(server, &byte, 0), 0);
    EXPECT_EQ(DtlTestLastError(), DtlTestOsErrors.peerGoneOnRead);
}

TEST_F(ByteStream, AZeroCountReadWaitsUntilSomethingArrives) {
    constexpr auto delay = std::chrono::milliseconds(500);
    std::thread writer([&] {
        std::this_thread::sleep_for(delay);
        EXPECT_EQ(dtl.SendData(client, "z", 1), 1);
    });
    const auto start = std::chrono::steady_clock::now();
    char byte = 0;
    EXPECT_EQ(dtl.WaitForData(server, &byte, 0), 1);
    // The writer's delay may begin a little before start is taken, so 400 of the 500 milliseconds
    // are enough to show that the read waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, delay * 4 / 5) << "it did not wait";
    writer.join();
    // The byte that ended the wait must still be in the pipe for this read.
    EXPECT_EQ(dtl.WaitForData(server, &byte, 1), 1);
    EXPECT_EQ(byte, 'z') << "the zero-count read took the byte";
}

TEST_F(ByteStream, APeerThatClosedWithDataUnreadIsAPeerGone) {
    // These six bytes are never read by the client, so it disconnects with data waiting for it,
    // while its own two bytes are still waiting for the server. Those two must arrive before the
    // server sees the peer as gone.
    ASSERT_EQ(dtl.SendData(server, "unread", 6), 1);
    ASSERT_EQ(dtl.SendData(client, "ok", 2), 1);
    EXPECT_NE(dtl.Disconnect(client), 0);
    client = nullptr;
    char buffer[4];
    EXPECT_EQ(dtl.WaitForData(server, buffer, 2), 1) << "what the peer wrote before it left";
    DtlTestSetLastError(0);
    // With the two bytes taken nothing is left, so this read must fail with the peer-gone error,
    // and the write after it must do the same.
    EXPECT_EQ(dtl.WaitForData(server, buffer, 4), 0);
    EXPECT_EQ(DtlTestLastError(), DtlTestOsErrors.peerGoneOnRead);
    DtlTestSetLastError(0);
    EXPECT_EQ(dtl.SendData(server, "more", 4), 0);
    EXPECT_EQ(DtlTestLastError(), DtlTestOsErrors.peerGoneOnWrite);
}

} // namespace
