// After a failure the host reads GetLastError: it must hold what the real
// failing OS call left, untouched by the library.
#include "DtlInitialised.h"
#include "DtlTestLibrary.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

constexpr DWORD Untouched = 0x2000BEEF;

using OsErrors = DtlInitialised;

TEST_F(OsErrors, NoInstanceLeavesFileNotFound) {
    SetLastError(Untouched);
    EXPECT_EQ(dtl.Connect(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(OsErrors, ABrokenPipeIsWhatTheHostSees) {
    const DtlHandle server = dtl.Create();
    const DtlHandle client = dtl.Connect(nullptr);
    ASSERT_EQ(dtl.WaitForConnect(server), server);
    dtl.Disconnect(client);
    char buffer[4];
    SetLastError(Untouched);
    EXPECT_EQ(dtl.WaitForData(server, buffer, 4), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
    SetLastError(Untouched);
    EXPECT_EQ(dtl.SendData(server, buffer, 4), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_DATA));
    dtl.Close(server);
}

// A client that opened and closed before the wait is no connection; the
// instance stays the host's to close.
TEST_F(OsErrors, AClientThatCameAndWentFailsTheWaitWithNoData) {
    const DtlHandle server = dtl.Create();
    ASSERT_NE(dtl.Disconnect(dtl.Connect(nullptr)), 0);
    SetLastError(Untouched);
    EXPECT_EQ(dtl.WaitForConnect(server), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_DATA));
    dtl.Close(server);
}

// The client that came first leaves ERROR_PIPE_CONNECTED from the OS: that
// too is the OS's value, passed on as it stands.
TEST_F(OsErrors, SuccessLeavesTheValueTheOsCallsLeft) {
    const DtlHandle server = dtl.Create();
    const DtlHandle client = dtl.Connect(nullptr);
    SetLastError(Untouched);
    ASSERT_EQ(dtl.WaitForConnect(server), server);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
    SetLastError(Untouched);
    char buffer[2];
    EXPECT_EQ(dtl.SendData(client, "hi", 2), 1);
    EXPECT_EQ(dtl.WaitForData(server, buffer, 2), 1);
    EXPECT_EQ(dtl.Init(), 1);
    EXPECT_EQ(dtl.Cleanup(), 1);
    EXPECT_EQ(GetLastError(), Untouched);
    dtl.Disconnect(client);
    dtl.Close(server);
}

} // namespace
