// A handle taken back, or never handed out, fails with EBADF on every
// export, even once its descriptor number belongs to a new connection.
#include "DtlConnectedPair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using StaleHandles = DtlConnectedPair;

TEST_F(StaleHandles, AReleasedHandleFailsEvenWhenItsDescriptorIsReused) {
    const DtlHandle released = client;
    EXPECT_NE(dtl.Disconnect(client), 0);
    // The next client end takes the lowest free descriptor: the one just freed.
    const DtlHandle fresh = dtl.Create();
    client = dtl.Connect(nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(dtl.WaitForConnect(fresh), fresh);
    EXPECT_NE(client, released);
    ASSERT_EQ(dtl.SendData(fresh, "new!", 4), 1);

    char buffer[4] = {};
    for (const DtlHandle handle : {released, reinterpret_cast<DtlHandle>(~uintptr_t(0))}) {
        errno = 0;
        EXPECT_EQ(dtl.WaitForData(handle, buffer, 4), 0);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(dtl.Disconnect(handle), 0);
        EXPECT_EQ(errno, EBADF);
        dtl.Close(handle);
    }
    ASSERT_EQ(dtl.WaitForData(client, buffer, 4), 1) << "the new connection lost its bytes";
    EXPECT_EQ(std::string(buffer, 4), "new!");
    dtl.Close(fresh);
}

} // namespace
