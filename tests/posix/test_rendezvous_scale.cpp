// The rendezvous does not grow with the instances that are taken: a client
// takes a free one without touching the taken ones, and a server making a
// new instance passes over its own.
#include "DtlInitialised.h"
#include "DtlRendezvousFiles.h"
#include "posix/DtlInterposedCalls.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

class RendezvousScale : public DtlInitialised {
protected:
    std::vector<std::pair<DtlHandle, DtlHandle>> taken;

    void SetUp() override {
        DtlInitialised::SetUp();
        for (int i = 0; i < 40; ++i) {
            const DtlHandle instance = dtl.Create();
            const DtlHandle client = dtl.Connect(nullptr);
            ASSERT_EQ(dtl.WaitForConnect(instance), instance);
            taken.emplace_back(instance, client);
        }
    }
    void TearDown() override {
        DtlDisarmFaults();
        for (const auto &[instance, client] : taken) {
            dtl.Disconnect(client);
            dtl.Close(instance);
        }
        EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
        DtlInitialised::TearDown();
    }
};

TEST_F(RendezvousScale, NothingTakenIsProbedWhileAnInstanceIsFree) {
    DtlArmFaults({});
    const DtlHandle fresh = dtl.Create();
    EXPECT_EQ(DtlCallsSinceArming(DtlCall::Connect), 0u) << "the server probed its own instances";
    DtlArmFaults({});
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(DtlCallsSinceArming(DtlCall::Connect), 1u) << "only the connect that takes it";
    EXPECT_EQ(DtlCallsSinceArming(DtlCall::Socket), 1u);
    EXPECT_EQ(dtl.WaitForConnect(fresh), fresh);
    dtl.Disconnect(client);
    dtl.Close(fresh);
}

} // namespace
