// A peer process that dies mid-transfer makes the other side's blocked call
// return 0; nothing hangs.
#include "DtlInitialised.h"
#include "DtlRoad.h"
#include "DtlTestLibrary.h"
#include "DtlTestPlatform.h"
#include "DtlWithin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class PeerDeath : public DtlInitialised {
protected:

    // Starts call, kills the peer while the call blocks, and returns what
    // the call returned; empty if it never returned.
    std::optional<int32_t> KillDuring(DtlTestProcess &peer,
                                      std::function<int32_t()> call) {
        auto pending = std::async(std::launch::async, [call] {
            return DtlWithin<int32_t>(30s, call);
        });
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout)
            << "the call did not block while the peer was alive";
        peer.Kill();
        return pending.get();
    }
};

TEST_F(PeerDeath, AServerReadingFromAKilledClientGetsZero) {
    const DtlHandle instance = dtl.Create();
    DtlTestProcess client = DtlTestProcess::Start("dtl_peer", {"hold-client"});
    ASSERT_EQ(dtl.WaitForConnect(instance), instance);
    char buffer[16];
    EXPECT_EQ(KillDuring(client, [&] { return dtl.WaitForData(instance, buffer, 16); }),
              std::optional<int32_t>(0));
    dtl.Close(instance);
}

TEST_F(PeerDeath, AServerWritingToAKilledClientGetsZero) {
    const DtlHandle instance = dtl.Create();
    DtlTestProcess client = DtlTestProcess::Start("dtl_peer", {"hold-client"});
    ASSERT_EQ(dtl.WaitForConnect(instance), instance);
    // Far beyond the pipe's buffer, so the write blocks on the reader.
    std::vector<uint8_t> block(1u << 20);
    EXPECT_EQ(KillDuring(client, [&] {
                  return dtl.SendData(instance, block.data(), uint32_t(block.size()));
              }),
              std::optional<int32_t>(0));
    dtl.Close(instance);
}

TEST_F(PeerDeath, AClientWaitingForAReplyFromAKilledServerGetsZero) {
    DtlTestProcess server = DtlTestProcess::Start("dtl_peer", {"stall-server"});
    const DtlHandle client = DtlConnectWithin(dtl, 30000);
    ASSERT_NE(client, nullptr);
    char reply[16];
    EXPECT_EQ(KillDuring(server, [&] {
                  return dtl.SendAndWait(client, "request", 7, reply, 16);
              }),
              std::optional<int32_t>(0));
    EXPECT_NE(dtl.Disconnect(client), 0);
}

} // namespace
