// The exact OS calls the shipped DLL makes, and what it does when any of
// them fails: the cases the real OS cannot be made to produce on demand.
#include "DtlLibraryCopy.h"
#include "DtlRecordedOs.h"
#include "DtlSids.h"
#include "DtlTestLibrary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Functions = std::vector<std::string>;

constexpr char PipeName[] = "\\\\.\\pipe\\KalDbgLocalCtrlPipe";
// A value no real call leaves behind, to see whose last error survives.
constexpr DWORD Sentinel = 0x20001234;
// No real handle, only a value to recognise in the record. A test that passes it on to an OS call
// has to script that call, or the real OS would be handed it.
const DtlHandle FakeHandle = reinterpret_cast<DtlHandle>(0x4321);

// Converts as DtlOsWord does for pointers, so the result can be compared directly with a recorded
// argument.
uintptr_t Word(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Makes a callable that sets the last error and then returns the result, both captured by value.
// The shim restores the last error before it runs a behaviour, so the error set here is what the
// library sees. Some tests pass a successful result too, and then the error is set all the same.
// The behaviours take any arguments and call this at once, which lets one helper fit every
// signature.
template <typename R> std::function<R()> Failing(R result, DWORD error) {
    return [=] {
        SetLastError(error);
        return result;
    };
}

// The largest SID there is, so an owner that fills the library's buffer.
// Written field by field: Wine's InitializeSid refuses the largest count.
Sid LargestSid() {
    Sid sid(SECURITY_MAX_SID_SIZE);
    // The count is written before the loop because GetSidSubAuthority expects an index within the
    // SID's own count. Eight bytes of header and fifteen sub-authorities of four bytes make 68,
    // which is SECURITY_MAX_SID_SIZE.
    SID &fields = *reinterpret_cast<SID *>(sid.data());
    fields.Revision = SID_REVISION;
    fields.SubAuthorityCount = SID_MAX_SUB_AUTHORITIES;
    fields.IdentifierAuthority = SECURITY_NT_AUTHORITY;
    for (BYTE i = 0; i < SID_MAX_SUB_AUTHORITIES; ++i)
        *GetSidSubAuthority(sid.data(), i) = 1000u + i;
    return sid;
}

// The instance's owner as GetKernelObjectSecurity reports it: a
// self-relative descriptor in the caller's buffer, or the OS's
// insufficient-buffer failure when it does not fit.  An empty SID is no
// owner, as Wine reports.
void ReportOwner(const Sid &owner) {
    // The behaviour holds the owner by reference, so the SID must outlive every Connect made under
    // it. This is why callers pass a named variable or a table entry and not a temporary.
    DtlOs_GetKernelObjectSecurity::behaviour =
        [&owner](HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR out, DWORD length,
                 LPDWORD needed) {
            SECURITY_DESCRIPTOR absolute;
            InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
            // With no owner set, the descriptor is still valid, and GetSecurityDescriptorOwner
            // then succeeds with a null owner.
            if (!owner.empty())
                SetSecurityDescriptorOwner(&absolute, const_cast<BYTE *>(owner.data()), FALSE);
            *needed = length;
            // The length goes both ways: it enters as the size of the buffer, hence the assignment
            // above, and leaves as the size required when the buffer is too small.
            return MakeSelfRelativeSD(&absolute, out, needed);
        };
}

// Loads a private copy of the library, redirects its imports and initialises it before each test.
// Only the copy's import table is patched, so the OS calls the tests make themselves, such as
// GetLastError or those behind CurrentUserSid, are never recorded.
class OsCalls : public ::testing::Test {
protected:
    DtlLibraryCopy copy; // each test meets the library as a new process does
    const DtlLibrary &dtl = copy.library;
    // The order of these members matters. The copy must be loaded before its imports are patched,
    // and as members are destroyed in reverse, the imports are put back before the copy is
    // unloaded.
    DtlRecordedOs os{dtl.module};
    // Init already runs through the shims, so the record is emptied after it and a test sees only
    // the calls it causes itself.
    void SetUp() override { dtl.Init(); os.Clear(); }
    void TearDown() override { dtl.Cleanup(); }
};

TEST_F(OsCalls, NullInputsAndNoInitMakeNoOsCall) {
    char buffer[4] = {};
    struct Case {
        const char *what;
        std::function<intptr_t()> call;
    };
    // The two cases without initialisation stand last because they call Cleanup and nothing
    // initialises the library again. The record is emptied before each case, so that Cleanup is
    // itself held to making no OS call. Close returns nothing, so its case supplies the expected
    // 0.
    const Case cases[] = {
        {"WaitForConnect(null)", [&] { return intptr_t(dtl.WaitForConnect(nullptr)); }},
        {"Close(null)", [&] { dtl.Close(nullptr); return intptr_t(0); }},
        {"Disconnect(null)", [&] { return intptr_t(dtl.Disconnect(nullptr)); }},
        {"SendData(null, ...)", [&] { return intptr_t(dtl.SendData(nullptr, buffer, 4)); }},
        {"SendData(h, null)", [&] { return intptr_t(dtl.SendData(FakeHandle, nullptr, 4)); }},
        {"WaitForData(null, ...)", [&] { return intptr_t(dtl.WaitForData(nullptr, buffer, 4)); }},
        {"WaitForData(h, null)", [&] { return intptr_t(dtl.WaitForData(FakeHandle, nullptr, 4)); }},
        {"SendAndWait(null, ...)", [&] { return intptr_t(dtl.SendAndWait(nullptr, buffer, 4, buffer, 4)); }},
        {"SendAndWait(h, null, .., reply)", [&] { return intptr_t(dtl.SendAndWait(FakeHandle, nullptr, 4, buffer, 4)); }},
        {"SendAndWait(h, request, .., null)", [&] { return intptr_t(dtl.SendAndWait(FakeHandle, buffer, 4, nullptr, 4)); }},
        {"Create before init", [&] { dtl.Cleanup(); return intptr_t(dtl.Create()); }},
        {"Connect before init", [&] { dtl.Cleanup(); return intptr_t(dtl.Connect(nullptr)); }},
    };
    for (const Case &c : cases) {
        os.Clear();
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(os.Functions(), Functions{}) << c.what;
    }
}

// Lets the real CreateNamedPipeA run, but first reads the security attributes it is given. They
// have to be examined inside the behaviour, because the record keeps only their address and the
// descriptor is gone once Create returns.
TEST_F(OsCalls, CreateAsksForALocalByteInstanceOpenToItsOwnersOnly) {
    std::vector<std::vector<BYTE>> granted; // copies: the SIDs live on the DLL's stack
    // Starts as the opposite of the expected value, so the check below passes only if the
    // behaviour ran and saw FALSE.
    BOOL inheritable = TRUE;
    DtlOs_CreateNamedPipeA::behaviour = [&](LPCSTR name, DWORD openMode, DWORD pipeMode,
                                           DWORD instances, DWORD out, DWORD in,
                                           DWORD timeout, LPSECURITY_ATTRIBUTES attributes) {
        inheritable = attributes->bInheritHandle;
        BOOL present = FALSE, defaulted = TRUE;
        PACL acl = nullptr;
        GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &acl,
                                  &defaulted);
        // A descriptor with no DACL, or with a null one that lets everyone in, leaves the list of
        // granted SIDs empty, and the comparison further down then fails.
        for (DWORD i = 0; present && acl != nullptr && i < acl->AceCount; ++i) {
            ACCESS_ALLOWED_ACE *ace = nullptr;
            GetAce(acl, i, reinterpret_cast<void **>(&ace));
            EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(ace->Mask, DWORD(GENERIC_ALL));
            // The SID lies inside the entry itself, beginning at SidStart, and its length varies,
            // so GetLengthSid says how many bytes to copy.
            const BYTE *sid = reinterpret_cast<BYTE *>(&ace->SidStart);
            granted.emplace_back(sid, sid + GetLengthSid(const_cast<BYTE *>(sid)));
        }
        EXPECT_TRUE(present);
        return DtlOs_CreateNamedPipeA::original(name, openMode, pipeMode, instances,
                                                out, in, timeout, attributes);
    };
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    const std::vector<DtlOsCall> calls = os.Calls();
    // A successful Create has made at least one call, so back() has an element. Taking the last
    // one also requires that nothing follows the creation of the pipe.
    const DtlOsCall &create = calls.back();
    ASSERT_EQ(create.function, "CreateNamedPipeA");
    EXPECT_STREQ(reinterpret_cast<const char *>(create.arguments[0]), PipeName);
    EXPECT_EQ(std::strlen(PipeName), 28u);
    // Drops the name, compared above, and the address of the attributes, which the behaviour
    // examined. Six numbers remain: open mode, pipe mode, instances, output size, input size and
    // timeout.
    const std::vector<uintptr_t> parameters(create.arguments.begin() + 1,
                                            create.arguments.end() - 1);
    // Byte type, byte read mode and blocking wait are all zero bits, so a pipe mode of
    // PIPE_REJECT_REMOTE_CLIENTS alone asks for all three. The value 255 is
    // PIPE_UNLIMITED_INSTANCES.
    EXPECT_EQ(parameters, (std::vector<uintptr_t>{PIPE_ACCESS_DUPLEX,
                                                  PIPE_REJECT_REMOTE_CLIENTS, 255,
                                                  1002, 1002, 0}));
    EXPECT_EQ(inheritable, FALSE);

    // CurrentUserSid returns an empty SID when the test's own read of the token fails. Stopping
    // here keeps that from looking like a wrong DACL.
    ASSERT_FALSE(CurrentUserSid().empty());
    // The comparison is of ordered lists, so it fixes the order of the entries as well: the user,
    // SYSTEM, then Administrators. A further entry or a repeated one fails too.
    EXPECT_EQ(granted, (std::vector<Sid>{CurrentUserSid(), WellKnownSid(WinLocalSystemSid),
                                         WellKnownSid(WinBuiltinAdministratorsSid)}))
        << "anyone beyond user, SYSTEM and Administrators";

    // The descriptor was built without opening anything that stays open.
    int tokens = 0, closes = 0;
    for (const DtlOsCall &call : calls) {
        tokens += call.function == "OpenProcessToken";
        closes += call.function == "CloseHandle";
    }
    EXPECT_EQ(tokens, 1);
    EXPECT_EQ(closes, 1);
    dtl.Close(instance);
}

// Fails one step of building the descriptor at a time and expects the same outcome each time: no
// pipe, the failing step's error, and no token left open.
TEST_F(OsCalls, ADescriptorThatCannotBeBuiltCreatesNothing) {
    const std::vector<std::pair<const char *, std::function<void()>>> failures = {
        {"OpenProcessToken", [] { DtlOs_OpenProcessToken::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }},
        {"GetTokenInformation", [] { DtlOs_GetTokenInformation::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }},
        {"CreateWellKnownSid", [] { DtlOs_CreateWellKnownSid::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }},
        {"InitializeAcl", [] { DtlOs_InitializeAcl::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }},
        {"AddAccessAllowedAce", [] { DtlOs_AddAccessAllowedAce::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }},
        {"InitializeSecurityDescriptor", [] { DtlOs_InitializeSecurityDescriptor::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }},
        {"SetSecurityDescriptorDacl", [] { DtlOs_SetSecurityDescriptorDacl::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }},
    };
    for (const auto &failure : failures) {
        // Reset also removes the behaviour of the previous case, so exactly one call fails in each
        // round.
        os.Reset();
        failure.second();
        EXPECT_EQ(dtl.Create(), nullptr) << failure.first;
        // The sentinel has to survive the cleanup as well, including the closing of the token
        // after the failure.
        EXPECT_EQ(GetLastError(), Sentinel) << failure.first;
        int tokens = 0, closes = 0, creates = 0;
        for (const DtlOsCall &call : os.Calls()) {
            tokens += call.function == "OpenProcessToken";
            closes += call.function == "CloseHandle";
            creates += call.function == "CreateNamedPipeA";
        }
        EXPECT_EQ(creates, 0) << failure.first;
        // A failed open is recorded but yields nothing to close, so that case expects 0. The
        // others expect as many closes as opens and not a fixed 1, because a round may open no
        // token when the user is already known from an earlier one: one and one passes, and so
        // does none and none.
        EXPECT_EQ(closes, std::string(failure.first) == "OpenProcessToken" ? 0 : tokens)
            << failure.first << ": the token must be closed once it was opened";
    }
}

// The OS reports failure with INVALID_HANDLE_VALUE, which is not null. A caller that tests only
// for null would take it for a pipe, so Create has to translate it and keep the error.
TEST_F(OsCalls, ARefusedInstanceIsNullNotTheInvalidHandle) {
    DtlOs_CreateNamedPipeA::behaviour = [](auto...) {
        return Failing(INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED)();
    };
    EXPECT_EQ(dtl.Create(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(OsCalls, WaitForConnectTakesSuccessAndAClientThatCameFirst) {
    // A client may connect between the creation of the instance and the wait. ConnectNamedPipe
    // then returns FALSE with ERROR_PIPE_CONNECTED although the connection stands, so that one
    // failure counts as success. ERROR_NO_DATA means the client has already gone again, and it
    // yields null like the rest.
    const struct {
        BOOL result;
        DWORD error;
        DtlHandle expected;
    } cases[] = {
        {TRUE, 0, FakeHandle},
        {FALSE, ERROR_PIPE_CONNECTED, FakeHandle},
        {FALSE, ERROR_NO_DATA, nullptr},
        {FALSE, ERROR_INVALID_HANDLE, nullptr},
        {FALSE, ERROR_PIPE_LISTENING, nullptr},
    };
    for (const auto &c : cases) {
        os.Clear();
        DtlOs_ConnectNamedPipe::behaviour = [&](auto...) { return Failing(c.result, c.error)(); };
        EXPECT_EQ(dtl.WaitForConnect(FakeHandle), c.expected) << c.error;
        const std::vector<DtlOsCall> calls = os.Calls();
        ASSERT_FALSE(calls.empty());
        // Only the first call is fixed here, so the library may go on to ask for the last error.
        // The second argument is 0: no overlapped structure, so the wait blocks.
        EXPECT_EQ(calls[0].function, "ConnectNamedPipe");
        EXPECT_EQ(calls[0].arguments, (std::vector<uintptr_t>{Word(FakeHandle), 0}));
        if (c.expected == nullptr) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

// Runs all eight combinations of success and failure and expects the same three calls each time,
// so no failure may cut the sequence short. The flush has to come first, because disconnecting
// discards whatever the client has not read yet.
TEST_F(OsCalls, CloseFlushesDisconnectsAndClosesWhateverEachReturns) {
    for (const BOOL flushed : {TRUE, FALSE})
        for (const BOOL disconnected : {TRUE, FALSE})
            for (const BOOL closed : {TRUE, FALSE}) {
                os.Clear();
                DtlOs_FlushFileBuffers::behaviour = [&](HANDLE) { return Failing(flushed, ERROR_BROKEN_PIPE)(); };
                DtlOs_DisconnectNamedPipe::behaviour = [&](HANDLE) { return Failing(disconnected, ERROR_INVALID_HANDLE)(); };
                DtlOs_CloseHandle::behaviour = [&](HANDLE) { return Failing(closed, ERROR_INVALID_HANDLE)(); };
                dtl.Close(FakeHandle);
                const std::vector<DtlOsCall> calls = os.Calls();
                ASSERT_EQ(os.Functions(), (Functions{"FlushFileBuffers", "DisconnectNamedPipe", "CloseHandle"}));
                for (const DtlOsCall &call : calls)
                    EXPECT_EQ(call.arguments, std::vector<uintptr_t>{Word(FakeHandle)});
            }
}

TEST_F(OsCalls, ConnectOpensSynchronouslyForIdentificationThenSetsByteMode) {
    // Starts with a value the library should not pass, so the 0 expected below must have come from
    // the call. The mode is read inside the behaviour because the record keeps only its address.
    DWORD mode = 0xFFFF;
    bool collectionUnset = false;
    // Has to be a named variable, since ReportOwner keeps a reference to it. With no owner the
    // check ends after GetSecurityDescriptorOwner, which keeps accounts and token out of this
    // record.
    const Sid noOwner;
    ReportOwner(noOwner);
    DtlOs_CreateFileA::behaviour = [](auto...) { return HANDLE(FakeHandle); };
    DtlOs_SetNamedPipeHandleState::behaviour = [&](HANDLE, LPDWORD m, LPDWORD count, LPDWORD timeout) {
        mode = *m;
        collectionUnset = count == nullptr && timeout == nullptr;
        return TRUE;
    };
    EXPECT_EQ(dtl.Connect(nullptr), FakeHandle);
    const std::vector<DtlOsCall> calls = os.Calls();
    ASSERT_EQ(os.Functions(), (Functions{"CreateFileA", "SetNamedPipeHandleState",
                                         "GetKernelObjectSecurity",
                                         "GetSecurityDescriptorOwner"}));
    EXPECT_STREQ(reinterpret_cast<const char *>(calls[0].arguments[0]), PipeName);
    const std::vector<uintptr_t> open(calls[0].arguments.begin() + 1, calls[0].arguments.end());
    // After the name come access, sharing, security attributes, disposition, flags and template.
    // FILE_FLAG_OVERLAPPED is not among the flags, so the end is synchronous.
    // SECURITY_IDENTIFICATION takes effect only together with SECURITY_SQOS_PRESENT, and lets the
    // server learn who the client is without acting as it.
    EXPECT_EQ(open, (std::vector<uintptr_t>{GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, 0,
                                            OPEN_EXISTING,
                                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                            0}));
    EXPECT_EQ(calls[1].arguments[0], Word(FakeHandle));
    // Zero is PIPE_READMODE_BYTE together with PIPE_WAIT.
    EXPECT_EQ(mode, DWORD(0));
    EXPECT_TRUE(collectionUnset);
}

// The open has succeeded by the time the mode is refused, so the library owns a handle it will not
// return and must close it itself. The owner is not asked for, as the record shows.
TEST_F(OsCalls, AFailedReadModeClosesTheEndAndReturnsNull) {
    DtlOs_CreateFileA::behaviour = [](auto...) { return HANDLE(FakeHandle); };
    DtlOs_SetNamedPipeHandleState::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); };
    DtlOs_CloseHandle::behaviour = [](HANDLE) { return TRUE; };
    EXPECT_EQ(dtl.Connect(nullptr), nullptr);
    const std::vector<DtlOsCall> calls = os.Calls();
    ASSERT_EQ(os.Functions(), (Functions{"CreateFileA", "SetNamedPipeHandleState", "CloseHandle"}));
    EXPECT_EQ(calls[2].arguments, std::vector<uintptr_t>{Word(FakeHandle)});
}

// What the client asks for to judge the instance's owner, before any owner
// is compared: the owner, then SYSTEM and Administrators.
const Functions OwnerRead = {"CreateFileA",       "SetNamedPipeHandleState",
                             "GetKernelObjectSecurity", "GetSecurityDescriptorOwner",
                             "CreateWellKnownSid", "CreateWellKnownSid"};

// Where the first read of the token stands in a check's record: the open,
// the default owner's read, the user's read and the close.
constexpr size_t TokenOpenAt = 9, OwnDefaultReadAt = 10, UserReadAt = 11, TokenCloseAt = 12;

// The calls of a check that compares the owner with the first `comparisons`
// of SYSTEM, Administrators, the default owner of the client's own objects
// and the user.  The process's first check past the well-known two reads
// both from the token (`firstRead`); every later one uses what it read.
Functions CheckComparing(size_t comparisons, bool firstRead) {
    // Builds the record from its parts. For three comparisons with a first read that is six calls
    // of OwnerRead, two EqualSid, five calls for the token and one EqualSid, fourteen in all. The
    // token calls then take positions 8 to 12, which is where the constants above point. For four
    // comparisons without the read it is 6 + 2 + 2 = 10.
    Functions calls = OwnerRead;
    calls.insert(calls.end(), comparisons < 2 ? comparisons : 2, "EqualSid");
    if (comparisons < 3)
        return calls;
    if (firstRead)
        calls.insert(calls.end(), {"GetCurrentProcess", "OpenProcessToken", "GetTokenInformation",
                                   "GetTokenInformation", "CloseHandle"});
    calls.insert(calls.end(), comparisons - 2, "EqualSid");
    return calls;
}

// An opened end whose owner is scripted; the token is the real one but for
// its objects' default owner, which is the users' group as under Wine, and
// the end a fake that closes without touching the last error.
class ConnectOwner : public OsCalls {
protected:
    Sid ownDefault = UsersGroupOf(CurrentUserSid()); // what the scripted token reports
    std::vector<HANDLE> tokens; // as opened, in order
    std::vector<Sid> compared; // what the owner was compared with, in order
    // The address given as the first argument of each EqualSid call, kept to show that it lies
    // inside the descriptor that was just read.
    std::vector<uintptr_t> ownerPointers;

    // The base class initialises the library and empties the record first; the scripts are added
    // on top.
    void SetUp() override {
        OsCalls::SetUp();
        ScriptAnOpenedEnd();
    }

    // Stands apart from SetUp because os.Reset() removes these behaviours too, and a test that
    // resets and then connects again has to install them once more.
    void ScriptAnOpenedEnd() {
        DtlOs_CreateFileA::behaviour = [](auto...) { return HANDLE(FakeHandle); };
        DtlOs_SetNamedPipeHandleState::behaviour = [](auto...) { return TRUE; };
        DtlOs_CloseHandle::behaviour = [](HANDLE handle) {
            // Only the fake end is closed by pretence. The token is a real handle and goes to the
            // real CloseHandle, so it does not leak.
            return handle == FakeHandle ? TRUE : DtlOs_CloseHandle::original(handle);
        };
        DtlOs_OpenProcessToken::behaviour = [this](HANDLE process, DWORD access, PHANDLE out) {
            const BOOL opened = DtlOs_OpenProcessToken::original(process, access, out);
            tokens.push_back(*out);
            return opened;
        };
        DtlOs_GetTokenInformation::behaviour = [this](HANDLE token, TOKEN_INFORMATION_CLASS piece,
                                                      LPVOID out, DWORD length, PDWORD size) {
            // Only the default owner is scripted; the user comes from the real token.
            if (piece != TokenOwner)
                return DtlOs_GetTokenInformation::original(token, piece, out, length, size);
            *size = DWORD(sizeof(TOKEN_OWNER) + ownDefault.size());
            // Keeps the contract of the real call: the required size is reported whether or not
            // the data fits. A SID of 28 bytes behind an 8-byte TOKEN_OWNER needs 36.
            if (length < *size)
                return Failing(FALSE, DWORD(ERROR_INSUFFICIENT_BUFFER))();
            BYTE *const sid = static_cast<BYTE *>(out) + sizeof(TOKEN_OWNER);
            std::memcpy(sid, ownDefault.data(), ownDefault.size());
            // The SID is placed right behind the structure in the caller's own buffer, and the
            // pointer leads there, as in what the OS returns. It is therefore valid only as long
            // as that buffer.
            static_cast<TOKEN_OWNER *>(out)->Owner = sid;
            return TRUE;
        };
        // Relies on the library passing the instance's owner first and the account second. The
        // account is copied at once, since its storage need not last beyond the call. The verdict
        // is still that of the real EqualSid.
        DtlOs_EqualSid::behaviour = [this](PSID owner, PSID account) {
            ownerPointers.push_back(Word(owner));
            compared.push_back(CopyOfSid(account));
            return DtlOs_EqualSid::original(owner, account);
        };
    }

    // The descriptor buffer the library handed to GetKernelObjectSecurity.
    std::pair<uintptr_t, uintptr_t> DescriptorBuffer() const {
        // Arguments 2 and 3 are the buffer and its length, so the pair is a half-open range of
        // addresses. Without such a call the range is empty and no pointer lies in it.
        for (const DtlOsCall &call : os.Calls())
            if (call.function == "GetKernelObjectSecurity")
                return {call.arguments[2], call.arguments[2] + call.arguments[3]};
        return {0, 0};
    }
};

TEST_F(ConnectOwner, KeepsOnlyAnEndOwnedByItsUserSystemAdministratorsOrItsOwnDefault) {
    const Sid user = CurrentUserSid(), system = WellKnownSid(WinLocalSystemSid),
              administrators = WellKnownSid(WinBuiltinAdministratorsSid);
    ASSERT_FALSE(user.empty());
    const Sid largest = LargestSid();
    // Makes sure that the SID written by hand is a valid one of the full length, so its rejection
    // below is due to who it names and not to its form.
    ASSERT_TRUE(IsValidSid(const_cast<BYTE *>(largest.data())));
    ASSERT_EQ(GetLengthSid(const_cast<BYTE *>(largest.data())), DWORD(SECURITY_MAX_SID_SIZE));
    // The order in which the library compares. A case with n comparisons must have met exactly the
    // first n of these, and the last of them is the match if the end is kept.
    const std::vector<Sid> four = {system, administrators, ownDefault, user};
    struct Case {
        const char *what;
        Sid owner;
        size_t comparisons;
        bool kept;
    };
    // The user stands first so that the first check goes through all four accounts and reads the
    // token on its way. An unknown owner also costs four comparisons, since only the last can
    // settle that it matches none.
    const Case cases[] = {
        {"the user", user, 4, true},
        {"SYSTEM", system, 1, true},
        {"Administrators (an elevated server)", administrators, 2, true},
        {"the default owner of the client's objects", ownDefault, 3, true},
        {"the user's neighbour", NeighbourOf(user), 4, false},
        {"Everyone", WellKnownSid(WinWorldSid), 4, false},
        {"LocalService", WellKnownSid(WinLocalServiceSid), 4, false},
        {"the largest SID", largest, 4, false},
    };
    // The first case reads the token; the rest judge by what it read.
    bool firstRead = true;
    for (const Case &c : cases) {
        os.Clear();
        compared.clear();
        ownerPointers.clear();
        tokens.clear();
        ReportOwner(c.owner);
        EXPECT_EQ(dtl.Connect(nullptr), c.kept ? FakeHandle : nullptr) << c.what;
        // The first case makes 6 + 2 + 5 + 2 = 15 calls. SYSTEM later makes 7, and a rejected
        // owner makes 10 and then the two added below.
        Functions expected = CheckComparing(c.comparisons, firstRead);
        // The error is set before the end is closed. ERROR_ACCESS_DENIED reaches the caller
        // because the scripted close leaves the last error alone.
        if (!c.kept)
            expected.insert(expected.end(), {"SetLastError", "CloseHandle"});
        const std::vector<DtlOsCall> calls = os.Calls();
        EXPECT_EQ(os.Functions(), expected) << c.what;
        ASSERT_EQ(calls.size(), expected.size()) << c.what;

        const DtlOsCall &query = calls[2];
        EXPECT_EQ(query.arguments[0], Word(FakeHandle)) << c.what;
        EXPECT_EQ(query.arguments[1], uintptr_t(OWNER_SECURITY_INFORMATION)) << c.what;
        // The recorded arguments are addresses, so equality means that the owner is looked up in
        // the very buffer the query filled.
        EXPECT_EQ(calls[3].arguments[0], query.arguments[2])
            << c.what << ": the owner comes from the descriptor just read";
        EXPECT_EQ(tokens.size(), firstRead ? 1u : 0u) << c.what << ": the token is read once";
        // Updated only after the checks above have used it. A case that stops at one or two
        // comparisons would not have read the token and would leave the flag as it was.
        firstRead = firstRead && c.comparisons < 3;
        EXPECT_EQ(compared, std::vector<Sid>(four.begin(), four.begin() + c.comparisons))
            << c.what;
        const auto buffer = DescriptorBuffer();
        // An owner copied elsewhere before the comparison, or arguments in the other order, would
        // give an address outside the buffer and fail here.
        for (const uintptr_t owner : ownerPointers) {
            EXPECT_TRUE(owner >= buffer.first && owner < buffer.second)
                << c.what << ": compared something other than the instance's owner";
        }
        if (!c.kept) {
            EXPECT_EQ(calls.back().arguments, std::vector<uintptr_t>{Word(FakeHandle)})
                << c.what << ": the end is closed";
            EXPECT_EQ(calls[calls.size() - 2].arguments,
                      std::vector<uintptr_t>{uintptr_t(ERROR_ACCESS_DENIED)})
                << c.what;
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << c.what;
        }
    }
}

// The first check past SYSTEM and Administrators reads the default owner and
// the user through one token handle, which it closes; after it neither a
// check nor a new instance's DACL opens the token, and a default owner the
// token reports later is not the one the process is judged by.
TEST_F(ConnectOwner, TheTokenIsReadOncePerProcessAndItsFirstDefaultOwnerStands) {
    const Sid user = CurrentUserSid(), system = WellKnownSid(WinLocalSystemSid);
    // Comes first, while the token is still unread. SYSTEM matches at the first comparison, so
    // neither the default owner nor the user is needed.
    ReportOwner(system);
    ASSERT_EQ(dtl.Connect(nullptr), FakeHandle);
    EXPECT_TRUE(tokens.empty()) << "a well-known owner needs no token";

    os.Clear();
    ReportOwner(ownDefault);
    ASSERT_EQ(dtl.Connect(nullptr), FakeHandle);
    std::vector<DtlOsCall> calls = os.Calls();
    ASSERT_EQ(os.Functions(), CheckComparing(3, true));
    ASSERT_EQ(tokens.size(), 1u);
    const uintptr_t token = Word(tokens[0]);
    EXPECT_EQ(calls[TokenOpenAt].arguments[1], uintptr_t(TOKEN_QUERY));
    // Both reads must use the handle opened just before, the default owner at position 10 and the
    // user at position 11.
    for (const auto &read : {std::make_pair(OwnDefaultReadAt, TokenOwner),
                             std::make_pair(UserReadAt, TokenUser)}) {
        EXPECT_EQ(calls[read.first].arguments[0], token);
        EXPECT_EQ(calls[read.first].arguments[1], uintptr_t(read.second));
    }
    EXPECT_EQ(calls[TokenCloseAt].arguments, std::vector<uintptr_t>{token});

    // Keeps the owner the library has already read, then changes what the scripted token would
    // report. The new value differs from all four accounts, so it can be accepted only if the
    // token is read again.
    const Sid firstDefault = ownDefault;
    ownDefault = NeighbourOf(user);
    const struct {
        const char *what;
        Sid owner;
        size_t comparisons;
        bool kept;
    } later[] = {
        {"the first default owner", firstDefault, 3, true},
        {"the user", user, 4, true},
        {"a default owner set after the first read", ownDefault, 4, false},
    };
    for (const auto &c : later) {
        os.Clear();
        ReportOwner(c.owner);
        EXPECT_EQ(dtl.Connect(nullptr), c.kept ? FakeHandle : nullptr) << c.what;
        Functions expected = CheckComparing(c.comparisons, false);
        if (!c.kept)
            expected.insert(expected.end(), {"SetLastError", "CloseHandle"});
        EXPECT_EQ(os.Functions(), expected) << c.what;
    }
    // The list is not emptied between the cases, so a size of 1 covers all the checks since the
    // start of the test.
    EXPECT_EQ(tokens.size(), 1u) << "the token was opened again";

    // A new instance grants the user it read, without the token.
    os.Clear();
    // Removes the scripts, so Create makes a real instance and Close works on a real handle.
    os.Reset();
    const DtlHandle instance = dtl.Create();
    ASSERT_NE(instance, nullptr);
    for (const std::string &function : os.Functions())
        EXPECT_NE(function, "OpenProcessToken");
    dtl.Close(instance);
}

// A token that could not be read is read again by the next check: the
// failure is that call's, not the process's for good.
TEST_F(ConnectOwner, AFailedTokenReadIsNotKept) {
    const Sid user = CurrentUserSid();
    ReportOwner(user);
    // Replaces the scripted open from SetUp, so this attempt adds nothing to the list of tokens.
    DtlOs_OpenProcessToken::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); };
    EXPECT_EQ(dtl.Connect(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), Sentinel);
    // Takes away the failure together with all other scripts, the owner's included. Both the
    // opened end and the owner have to be scripted again before the next Connect.
    os.Reset();
    ScriptAnOpenedEnd();
    ReportOwner(user);
    EXPECT_EQ(dtl.Connect(nullptr), FakeHandle);
    // The second attempt makes the full first read, which shows that the failure left nothing
    // behind. The third, below, makes none, so the successful read was kept.
    EXPECT_EQ(os.Functions(), CheckComparing(4, true));
    os.Clear();
    EXPECT_EQ(dtl.Connect(nullptr), FakeHandle);
    EXPECT_EQ(os.Functions(), CheckComparing(4, false));
}

// Under Wine an instance made without a descriptor has no owner; Windows
// gives every object one, so no stranger's instance looks like this there.
TEST_F(ConnectOwner, KeepsAnEndWithNoOwnerWithoutAskingForAccounts) {
    const Sid noOwner;
    ReportOwner(noOwner);
    EXPECT_EQ(dtl.Connect(nullptr), FakeHandle);
    // The first four calls of OwnerRead are all there is: no well-known SID is made, nothing is
    // compared and the end is not closed.
    EXPECT_EQ(os.Functions(), Functions(OwnerRead.begin(), OwnerRead.begin() + 4));
}

TEST_F(ConnectOwner, AFailingCallOfTheCheckClosesTheEndWithThatCallsError) {
    // Matches none of the four accounts, so without a failure the check would run to its last
    // comparison and reach every call the cases make fail.
    const Sid stranger = WellKnownSid(WinWorldSid);
    ReportOwner(stranger);
    int wellKnownSids = 0;
    struct Case {
        const char *what;
        std::function<void()> fail;
        size_t callsMade; // of a check comparing all four, the failing call among them
        bool tokenOpen;   // the token was open when the call failed
    };
    // Each count is the position of the failing call in CheckComparing(4, true), plus one.
    // OpenProcessToken is at position 9, hence 10, and the two token reads at 10 and 11 give 11
    // and 12. A failed open leaves no token to close, so only the two reads set the flag.
    const Case cases[] = {
        {"GetKernelObjectSecurity",
         [] { DtlOs_GetKernelObjectSecurity::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }, 3, false},
        {"GetSecurityDescriptorOwner",
         [] { DtlOs_GetSecurityDescriptorOwner::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }, 4, false},
        {"OpenProcessToken",
         [] { DtlOs_OpenProcessToken::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }, 10, false},
        {"GetTokenInformation (the default owner)",
         [] { DtlOs_GetTokenInformation::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }, 11, true},
        {"GetTokenInformation (the user)",
         [] {
             DtlOs_GetTokenInformation::behaviour = [](HANDLE token, TOKEN_INFORMATION_CLASS piece,
                                                       LPVOID out, DWORD length, PDWORD size) {
                 // Fails only the read of the user, so the default owner before it is read
                 // successfully and the token is open at that point.
                 return piece == TokenUser
                            ? Failing(FALSE, Sentinel)()
                            : DtlOs_GetTokenInformation::original(token, piece, out, length, size);
             };
         },
         12, true},
        {"CreateWellKnownSid (SYSTEM)",
         [] { DtlOs_CreateWellKnownSid::behaviour = [](auto...) { return Failing(FALSE, Sentinel)(); }; }, 5, false},
        {"CreateWellKnownSid (Administrators)",
         [&] {
             DtlOs_CreateWellKnownSid::behaviour = [&](WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD *size) {
                 // The library makes the SID of SYSTEM first and that of Administrators second, so
                 // the second call is the one to fail. The counter is set back before each case.
                 return ++wellKnownSids == 2 ? Failing(FALSE, Sentinel)()
                                             : DtlOs_CreateWellKnownSid::original(type, domain, sid, size);
             };
         },
         6, false},
    };
    // No case reads the token whole, so each meets it unread.
    for (const Case &c : cases) {
        os.Reset();
        wellKnownSids = 0;
        tokens.clear();
        // The case's failure is installed after the common scripts, because it replaces one of the
        // behaviours and would otherwise be overwritten.
        ScriptAnOpenedEnd();
        ReportOwner(stranger);
        c.fail();
        // Clears the sentinel left by the previous case, so finding it afterwards proves that this
        // call set it.
        SetLastError(0);
        EXPECT_EQ(dtl.Connect(nullptr), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), Sentinel) << c.what << ": the failing call's error";
        // A token open at the failure is closed, then the end.
        const Functions all = CheckComparing(4, true);
        // Takes the calls up to and including the failing one, then adds the closes. When the read
        // of the user fails, that is 12 calls, the token's close and the end's close, 14 in all.
        // No SetLastError is expected, since the failing call's own error is the one to report.
        Functions expected(all.begin(), all.begin() + c.callsMade);
        if (c.tokenOpen)
            expected.push_back("CloseHandle");
        expected.push_back("CloseHandle");
        EXPECT_EQ(os.Functions(), expected) << c.what;
        const std::vector<DtlOsCall> calls = os.Calls();
        ASSERT_EQ(calls.size(), expected.size()) << c.what;
        EXPECT_EQ(calls.back().arguments, std::vector<uintptr_t>{Word(FakeHandle)})
            << c.what << ": the end is closed";
        if (c.tokenOpen) {
            ASSERT_EQ(tokens.size(), 1u) << c.what;
            // The call before the last closes the token, so the two closes can be told apart by
            // their handles and not only by their number.
            EXPECT_EQ(calls[calls.size() - 2].arguments, std::vector<uintptr_t>{Word(tokens[0])})
                << c.what << ": the token is closed";
        }
    }
}

TEST_F(OsCalls, ConnectRetriesOnlyWhileBusyAndAtMostFiveTimes) {
    // One round is a failed open, the look at its error and the wait for a free instance.
    // GetLastError appears because the library imports it like any other function and it has a
    // shim as well.
    const Functions busyRound = {"CreateFileA", "GetLastError", "WaitNamedPipeA"};
    struct Case {
        const char *what;
        std::vector<DWORD> openErrors; // one per open; 0 opens FakeHandle
        BOOL waitResult;
        DtlHandle expected;
        size_t rounds;     // busy rounds before the last open
        bool lastOpenDone; // the call ends on an open, not a wait
    };
    // Two busy rounds followed by a free instance make 2 × 3 calls, the last open and three calls
    // for mode and owner, ten in all. Five busy rounds make fifteen and end with the fifth wait:
    // the sixth error in that list is there for an open that must not happen.
    const Case cases[] = {
        {"no instance", {ERROR_FILE_NOT_FOUND}, TRUE, nullptr, 0, true},
        {"access denied", {ERROR_ACCESS_DENIED}, TRUE, nullptr, 0, true},
        {"busy, wait times out", {ERROR_PIPE_BUSY}, FALSE, nullptr, 1, false},
        {"busy twice, then free", {ERROR_PIPE_BUSY, ERROR_PIPE_BUSY, 0}, TRUE, FakeHandle, 2, true},
        {"busy five times", {ERROR_PIPE_BUSY, ERROR_PIPE_BUSY, ERROR_PIPE_BUSY, ERROR_PIPE_BUSY, ERROR_PIPE_BUSY, ERROR_PIPE_BUSY}, TRUE, nullptr, 5, false},
    };
    for (const Case &c : cases) {
        os.Clear();
        size_t opens = 0;
        DtlOs_CreateFileA::behaviour = [&](auto...) {
            // Each open takes the next error from the case's list, so the number of entries bounds
            // how often a case may open.
            const DWORD error = c.openErrors[opens++];
            return error == 0 ? HANDLE(FakeHandle) : Failing(INVALID_HANDLE_VALUE, error)();
        };
        DtlOs_WaitNamedPipeA::behaviour = [&](LPCSTR, DWORD) {
            return c.waitResult ? TRUE : Failing(FALSE, ERROR_SEM_TIMEOUT)();
        };
        DtlOs_SetNamedPipeHandleState::behaviour = [](auto...) { return TRUE; };
        // Lives for one round only, but each round installs its own before it connects.
        const Sid noOwner;
        ReportOwner(noOwner);
        EXPECT_EQ(dtl.Connect(nullptr), c.expected) << c.what;
        Functions expected;
        for (size_t r = 0; r < c.rounds; ++r)
            expected.insert(expected.end(), busyRound.begin(), busyRound.end());
        if (c.lastOpenDone)
            expected.push_back("CreateFileA");
        // A kept end goes on to the mode and the owner. An open that failed for another reason
        // than a busy pipe is followed only by the look at its error, and no wait.
        if (c.expected != nullptr)
            expected.insert(expected.end(), {"SetNamedPipeHandleState", "GetKernelObjectSecurity",
                                             "GetSecurityDescriptorOwner"});
        else if (c.lastOpenDone)
            expected.push_back("GetLastError");
        EXPECT_EQ(os.Functions(), expected) << c.what;
        for (const DtlOsCall &call : os.Calls())
            if (call.function == "WaitNamedPipeA") {
                EXPECT_STREQ(reinterpret_cast<const char *>(call.arguments[0]), PipeName);
                EXPECT_EQ(call.arguments[1], 20000u);
            }
        if (c.expected == nullptr) {
            // If the wait failed, its own error is reported. Otherwise it is that of the open,
            // which the successful waits leave alone. The first entry will do, because every case
            // that gets here has either one entry or only equal ones.
            EXPECT_EQ(GetLastError(), !c.waitResult && !c.lastOpenDone ? DWORD(ERROR_SEM_TIMEOUT) : c.openErrors[0])
                << c.what;
        }
    }
}

// A failed close is passed on with its error and not tried again: the record holds one CloseHandle
// either way.
TEST_F(OsCalls, DisconnectClosesOnceAndReturnsTheOsResult) {
    for (const BOOL closed : {TRUE, FALSE}) {
        os.Clear();
        DtlOs_CloseHandle::behaviour = [&](HANDLE) { return Failing(closed, Sentinel)(); };
        EXPECT_EQ(dtl.Disconnect(FakeHandle), closed);
        EXPECT_EQ(os.Functions(), Functions{"CloseHandle"});
        if (!closed) {
            EXPECT_EQ(GetLastError(), Sentinel);
        }
    }
}

// What the scripted OS moves per call; a negative moved count fails the call.
struct Transfer {
    // Signed and wider than a DWORD, so that -1 can mark a failing call beside any count the OS
    // could report.
    int64_t moved;
};

TEST_F(OsCalls, EachTransferIsOneOsCallAndOnlyAnExactCountSucceeds) {
    char data[8] = "request", reply[8] = {};
    struct Case {
        const char *what;
        Transfer write, read;
        std::function<int32_t()> call;
        Functions expected;
        int32_t result;
    };
    // The OS call succeeds in the short cases as well: 6 of 7 bytes moved is a failure by the
    // library's own rule. A length of 0 still goes to the OS and succeeds, since 0 moved equals 0
    // asked. In a round trip the reply is read only after the whole request went out.
    const Case cases[] = {
        {"send whole", {7}, {0}, [&] { return dtl.SendData(FakeHandle, data, 7); }, {"WriteFile"}, 1},
        {"send short", {6}, {0}, [&] { return dtl.SendData(FakeHandle, data, 7); }, {"WriteFile"}, 0},
        {"send fails", {-1}, {0}, [&] { return dtl.SendData(FakeHandle, data, 7); }, {"WriteFile"}, 0},
        {"send nothing", {0}, {0}, [&] { return dtl.SendData(FakeHandle, data, 0); }, {"WriteFile"}, 1},
        {"receive whole", {0}, {5}, [&] { return dtl.WaitForData(FakeHandle, reply, 5); }, {"ReadFile"}, 1},
        {"receive short", {0}, {4}, [&] { return dtl.WaitForData(FakeHandle, reply, 5); }, {"ReadFile"}, 0},
        {"receive fails", {0}, {-1}, [&] { return dtl.WaitForData(FakeHandle, reply, 5); }, {"ReadFile"}, 0},
        {"receive nothing", {0}, {0}, [&] { return dtl.WaitForData(FakeHandle, reply, 0); }, {"ReadFile"}, 1},
        {"round trip", {7}, {5}, [&] { return dtl.SendAndWait(FakeHandle, data, 7, reply, 5); }, {"WriteFile", "ReadFile"}, 1},
        {"short request is not followed by a read", {6}, {5}, [&] { return dtl.SendAndWait(FakeHandle, data, 7, reply, 5); }, {"WriteFile"}, 0},
        {"failed request is not followed by a read", {-1}, {5}, [&] { return dtl.SendAndWait(FakeHandle, data, 7, reply, 5); }, {"WriteFile"}, 0},
        {"short reply", {7}, {3}, [&] { return dtl.SendAndWait(FakeHandle, data, 7, reply, 5); }, {"WriteFile", "ReadFile"}, 0},
        {"failed reply", {7}, {-1}, [&] { return dtl.SendAndWait(FakeHandle, data, 7, reply, 5); }, {"WriteFile", "ReadFile"}, 0},
    };
    for (const Case &c : cases) {
        os.Clear();
        DtlOs_WriteFile::behaviour = [&](HANDLE, LPCVOID, DWORD, LPDWORD moved, LPOVERLAPPED) {
            *moved = c.write.moved < 0 ? 0 : DWORD(c.write.moved);
            // The last error is set on success too, which the library must not take for a failure.
            return Failing(BOOL(c.write.moved >= 0), ERROR_NO_DATA)();
        };
        DtlOs_ReadFile::behaviour = [&](HANDLE, LPVOID, DWORD, LPDWORD moved, LPOVERLAPPED) {
            *moved = c.read.moved < 0 ? 0 : DWORD(c.read.moved);
            return Failing(BOOL(c.read.moved >= 0), ERROR_BROKEN_PIPE)();
        };
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_EQ(os.Functions(), c.expected) << c.what;
        for (const DtlOsCall &call : os.Calls()) {
            const bool isWrite = call.function == "WriteFile";
            EXPECT_EQ(call.arguments[0], Word(FakeHandle)) << c.what;
            // Requests must come from the one buffer and replies go to the other, at their start,
            // without an intermediate copy.
            EXPECT_EQ(call.arguments[1], isWrite ? Word(data) : Word(reply)) << c.what;
            // The address of the moved count may not be null here, as WriteFile and ReadFile
            // require it when there is no overlapped structure.
            EXPECT_NE(call.arguments[3], 0u) << c.what;
            EXPECT_EQ(call.arguments[4], 0u) << c.what << ": no overlapped I/O";
        }
        if (c.write.moved < 0) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_DATA)) << c.what;
        } else if (c.read.moved < 0 && c.expected.back() == "ReadFile") {
            // Checked only if the read was reached. A failing read scripted behind a request that
            // never went out whole would leave no error of its own.
            EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE)) << c.what;
        }
    }
}

TEST_F(OsCalls, CountsGoToTheOsUnchanged) {
    char buffer[1] = {};
    // Covers both sides of the signed range: 0xFFFFFFFF would be -1 in a signed type and must
    // arrive as it was given. The one-byte buffer is enough because the scripted calls fail
    // without touching it.
    for (const uint32_t count : {0u, 1u, 1002u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        os.Clear();
        DtlOs_WriteFile::behaviour = [](auto...) { return FALSE; };
        DtlOs_ReadFile::behaviour = [](auto...) { return FALSE; };
        dtl.SendData(FakeHandle, buffer, count);
        dtl.WaitForData(FakeHandle, buffer, count);
        const std::vector<DtlOsCall> calls = os.Calls();
        // Two calls for every count, 0 included, so neither function returns early on an empty
        // transfer.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].arguments[2], count);
        EXPECT_EQ(calls[1].arguments[2], count);
    }
}

} // namespace
