// Releasing an end wakes every thread blocked on it, and no handle the
// library did not hand out (or took back) can move a byte or do harm.
#include "DtlConnectedPair.h"
#include "DtlTestPlatform.h"
#include "DtlWithin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Teardown = DtlConnectedPair;

// What a blocked call returned, together with the last error read on the same thread straight
// after it.
struct Outcome {
    int32_t result;
    uint32_t error;
};

// Starts a blocking call on its own thread and gives it time to block.
std::future<std::optional<Outcome>> Blocked(std::function<int32_t()> call) {
    // There are two layers. The inner one gives up after 10 seconds and yields an empty optional,
    // so a call that is never released fails the test instead of hanging it; the outer one lets
    // the test go on and release the handle meanwhile. The call is copied into both, but whatever
    // it captures by reference must outlive the returned future's get().
    auto pending = std::async(std::launch::async, [call] {
        return DtlWithin<Outcome>(10s, [call] {
            DtlTestSetLastError(0);
            const int32_t result = call();
            return Outcome{result, DtlTestLastError()};
        });
    });
    std::this_thread::sleep_for(300ms);
    // Without this check a call that returned early on its own would look like one that was
    // released.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the call did not block";
    return pending;
}

TEST_F(Teardown, DisconnectReleasesAReaderAndItsConnectionLeavesNothingBehind) {
    char stale[8] = {};
    // The handle is copied into the lambda because the test sets the client member to null while
    // the reader's thread may still be running.
    auto reader = Blocked([this, end = client, &stale] { return dtl.WaitForData(end, stale, 8); });
    EXPECT_NE(dtl.Disconnect(client), 0);
    client = nullptr;
    const std::optional<Outcome> read = reader.get();
    ASSERT_TRUE(read.has_value()) << "the reader was never released";
    EXPECT_EQ(read->result, 0);
    EXPECT_EQ(read->error, DtlTestOsErrors.peerGoneOnRead);

    // A new connection, likely on the descriptor or handle number just freed,
    // gets its own bytes and nothing of the old one's.
    const DtlHandle fresh = dtl.Create();
    const DtlHandle next = dtl.Connect(nullptr);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(dtl.WaitForConnect(fresh), fresh);
    EXPECT_EQ(dtl.SendData(server, "ABCDEFGH", 8), 0) << "the old server's client is gone";
    ASSERT_EQ(dtl.SendData(fresh, "abcdefgh", 8), 1);
    char received[8] = {};
    EXPECT_EQ(dtl.WaitForData(next, received, 8), 1);
    EXPECT_EQ(std::string(received, 8), "abcdefgh");
    EXPECT_NE(dtl.Disconnect(next), 0);
    dtl.Close(fresh);
}

TEST_F(Teardown, DisconnectReleasesAWriterBlockedOnAFullPipe) {
    // 4u << 20 is 4,194,304 bytes. Nothing reads on the server end, so the send fills the pipe and
    // blocks with most of the block unsent.
    std::vector<char> block(4u << 20);
    auto writer = Blocked([this, end = client, &block] { return dtl.SendData(end, block.data(), uint32_t(block.size())); });
    EXPECT_NE(dtl.Disconnect(client), 0);
    client = nullptr;
    const std::optional<Outcome> wrote = writer.get();
    ASSERT_TRUE(wrote.has_value()) << "the writer was never released";
    EXPECT_EQ(wrote->result, 0);
}

TEST_F(Teardown, CloseReleasesAThreadWaitingForAClient) {
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    // Blocked expects an integer, so the returned handle is mapped to one: 0 for null, 1 for a
    // connection. The expected 0 therefore means that the close made the wait fail.
    auto waiter = Blocked([&] { return dtl.WaitForConnect(instance) == nullptr ? 0 : 1; });
    dtl.Close(instance);
    const std::optional<Outcome> waited = waiter.get();
    ASSERT_TRUE(waited.has_value()) << "the waiting thread was never released";
    EXPECT_EQ(waited->result, 0);
}

TEST_F(Teardown, AHandleTheLibraryNeverReturnedFailsWithoutHarm) {
    // Values made up by the test: all bits set, one wider than 32 bits and one that fits in them.
    // Where uintptr_t has 32 bits, the second keeps only its low half and equals the third,
    // 0x12345678.
    const DtlHandle made[] = {reinterpret_cast<DtlHandle>(~uintptr_t(0)),
                              reinterpret_cast<DtlHandle>(uintptr_t(0x7f0012345678ull)),
                              reinterpret_cast<DtlHandle>(uintptr_t(0x12345678))};
    for (const DtlHandle handle : made) {
        char buffer[4] = {};
        // The error is cleared before each of the next two calls, so the second check cannot pass
        // on what the first call left behind.
        DtlTestSetLastError(0);
        EXPECT_EQ(dtl.WaitForData(handle, buffer, 4), 0) << handle;
        EXPECT_EQ(DtlTestLastError(), DtlTestOsErrors.notAHandle) << handle;
        DtlTestSetLastError(0);
        EXPECT_EQ(dtl.SendData(handle, "data", 4), 0) << handle;
        EXPECT_EQ(DtlTestLastError(), DtlTestOsErrors.notAHandle) << handle;
        EXPECT_EQ(dtl.SendAndWait(handle, "data", 4, buffer, 4), 0) << handle;
        EXPECT_EQ(dtl.WaitForConnect(handle), nullptr) << handle;
        // Close gives no result to check, so the test is that it returns and, as the transfer
        // after the loop shows, leaves the real pair working.
        dtl.Close(handle);
    }
    // The real pair is untouched.
    ASSERT_EQ(dtl.SendData(client, "okay", 4), 1);
    char received[4];
    ASSERT_EQ(dtl.WaitForData(server, received, 4), 1);
    EXPECT_EQ(std::string(received, 4), "okay");
}

} // namespace
