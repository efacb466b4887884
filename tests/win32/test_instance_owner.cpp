// Who owns the instance a client opens, on the real pipe: whoever creates
// the first instance of the name gets the clients, so the client keeps an
// end only when the owner is its user, SYSTEM, Administrators or the owner
// its own objects get.  The
// instances here are made with an explicit owner and a DACL open to all, as
// a squatter of another account would make them.
#include "DtlInitialised.h"
#include "DtlSids.h"
#include "DtlTestLibrary.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr char PipeName[] = "\\\\.\\pipe\\KalDbgLocalCtrlPipe";
constexpr DWORD Untouched = 0x2000BEEF;

// An instance of the well-known name owned by the given account; the
// invalid handle, with the OS's error, where the OS refuses that owner.
HANDLE CreateInstanceOwnedBy(Sid owner) {
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&descriptor, owner.data(), FALSE);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE); // everyone in
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    return CreateNamedPipeA(PipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 1002, 1002, 0, &attributes);
}

using InstanceOwner = DtlInitialised;

TEST_F(InstanceOwner, AClientKeepsOnlyAnInstanceOfAnOwnerItTrusts) {
    const Sid user = CurrentUserSid();
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(OwnDefaultOwner().empty());
    const struct {
        const char *what;
        Sid owner;
        bool kept;
    } cases[] = {
        {"the user", user, true},
        {"SYSTEM", WellKnownSid(WinLocalSystemSid), true},
        {"Administrators", WellKnownSid(WinBuiltinAdministratorsSid), true},
        {"the default owner of this process's objects", OwnDefaultOwner(), true},
        {"the user's neighbour", NeighbourOf(user), false},
        {"Everyone", WellKnownSid(WinWorldSid), false},
        {"LocalService", WellKnownSid(WinLocalServiceSid), false},
    };
    for (const auto &c : cases) {
        const HANDLE squatter = CreateInstanceOwnedBy(c.owner);
        if (squatter == INVALID_HANDLE_VALUE) {
            // Windows gives an object only an owner its creator may assign;
            // Wine takes any, which is what lets this run.
            ASSERT_EQ(GetLastError(), DWORD(ERROR_INVALID_OWNER)) << c.what;
            std::printf("owner %s cannot be assigned here: not tried\n", c.what);
            continue;
        }
        SetLastError(Untouched);
        const DtlHandle client = dtl.Connect(nullptr);
        if (c.kept) {
            ASSERT_NE(client, nullptr) << c.what << ": error " << GetLastError();
            EXPECT_EQ(ConnectNamedPipe(squatter, nullptr), FALSE) << c.what;
            EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED)) << c.what;
            char request[4] = {};
            DWORD read = 0;
            EXPECT_EQ(dtl.SendData(client, "ping", 4), 1) << c.what;
            EXPECT_TRUE(ReadFile(squatter, request, 4, &read, nullptr)) << c.what;
            EXPECT_EQ(read, 4u) << c.what;
            dtl.Disconnect(client);
        } else {
            EXPECT_EQ(client, nullptr) << c.what;
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << c.what;
            // The client came and went: its end is closed, nothing was sent.
            EXPECT_EQ(ConnectNamedPipe(squatter, nullptr), FALSE) << c.what;
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_DATA)) << c.what;
        }
        DisconnectNamedPipe(squatter);
        CloseHandle(squatter);
    }
}

} // namespace
