// Calls the OS refuses on the way to a connection: a move that a sandbox or
// an old kernel does not offer falls back to one that cannot replace
// either, and an accept without a descriptor free fails that wait alone,
// leaving the client queued for the next one.
#include "DtlInitialised.h"
#include "DtlRendezvousFiles.h"
#include "posix/DtlInterposedCalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class RefusedCalls : public DtlInitialised {
protected:
    void TearDown() override {
        DtlDisarmFaults();
        DtlInitialised::TearDown();
    }
};

TEST_F(RefusedCalls, AMoveRefusedAsUnavailableFallsBackToALink) {
    // A filter returning EPERM or ENOSYS, or a file system without the flag.
    for (const int refusal : {EINVAL, ENOSYS, EPERM}) {
        DtlArmFaults({{DtlCall::Rename, 1, refusal, SIZE_MAX, 0, false, ""}});
        const DtlHandle instance = dtl.Create();
        ASSERT_NE(instance, nullptr) << "refused with " << refusal << ": errno " << errno;
        EXPECT_EQ(DtlEntriesOf("", false).size(), 1u) << refusal << ": not published";
        EXPECT_EQ(DtlEntriesOf("setup/", false).size(), 0u) << refusal << ": left in set-up";
        const DtlHandle client = dtl.Connect(nullptr);
        ASSERT_NE(client, nullptr) << refusal;
        ASSERT_EQ(dtl.WaitForConnect(instance), instance) << refusal;
        EXPECT_EQ(DtlEntriesOf("", false).size(), 0u) << refusal << ": still looks free";
        EXPECT_GT(DtlCallsSinceArming(DtlCall::Rename), 0u) << refusal << ": never refused";
        ASSERT_EQ(dtl.SendData(client, "m", 1), 1);
        char byte = 0;
        EXPECT_EQ(dtl.WaitForData(instance, &byte, 1), 1);
        EXPECT_EQ(byte, 'm');
        dtl.Disconnect(client);
        dtl.Close(instance);
        DtlDisarmFaults();
        EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{}) << refusal;
    }
}

TEST_F(RefusedCalls, AnAcceptWithNoDescriptorFreeFailsThatWaitOnly) {
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(dtl.SendData(client, "a", 1), 1);
    DtlArmFaults({{DtlCall::Accept4, 1, EMFILE}});
    errno = 0;
    EXPECT_EQ(dtl.WaitForConnect(instance), nullptr);
    EXPECT_EQ(errno, EMFILE);
    DtlDisarmFaults();
    ASSERT_EQ(dtl.WaitForConnect(instance), instance) << "errno " << errno;
    char byte = 0;
    ASSERT_EQ(dtl.WaitForData(instance, &byte, 1), 1) << "the client's block was lost";
    EXPECT_EQ(byte, 'a');
    ASSERT_EQ(dtl.SendData(instance, "b", 1), 1);
    EXPECT_EQ(dtl.WaitForData(client, &byte, 1), 1);
    EXPECT_EQ(byte, 'b');
    dtl.Disconnect(client);
    dtl.Close(instance);
    EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
}

} // namespace
