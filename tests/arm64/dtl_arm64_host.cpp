// The behaviours a host relies on, checked on the ARM64 DLL under arm64
// Wine, where there is no C runtime or C++ library to build the suites
// with: kernel32 and advapi32 only, our own entry point, output through
// WriteFile. Run without arguments it is the test and starts itself again,
// with a role as its argument, as the other process.
#include "KalDtlPipe.h"

#include <windows.h>

// The compiler may turn a copy or a clear into a call to these.
extern "C" void *memset(void *target, int value, size_t count) {
    auto *bytes = static_cast<volatile unsigned char *>(target);
    while (count-- != 0)
        *bytes++ = static_cast<unsigned char>(value);
    return target;
}
extern "C" void *memcpy(void *target, const void *source, size_t count) {
    auto *to = static_cast<volatile unsigned char *>(target);
    const auto *from = static_cast<const unsigned char *>(source);
    while (count-- != 0)
        *to++ = *from++;
    return target;
}

namespace {

struct Library {
    decltype(&KalDtlInit) Init;
    decltype(&KalDtlCleanup) Cleanup;
    decltype(&KalDtlCreate) Create;
    decltype(&KalDtlWaitForConnect) WaitForConnect;
    decltype(&KalDtlClose) Close;
    decltype(&KalDtlConnect) Connect;
    decltype(&KalDtlDisconnect) Disconnect;
    decltype(&KalDtlSendData) SendData;
    decltype(&KalDtlWaitForData) WaitForData;
    decltype(&KalDtlSendAndWait) SendAndWait;
};
Library dtl;

constexpr DWORD PEER_TIMEOUT_MS = 60000;
constexpr DWORD LARGEST = 65536;
constexpr DWORD UNTOUCHED = 0x2000BEEF;
constexpr char PIPE_NAME[] = "\\\\.\\pipe\\KalDbgLocalCtrlPipe";
// Set by the late client just before it connects to a busy pipe.
constexpr char LATE_CLIENT_READY[] = "KalDtlArm64HostLateClientReady";
// Static, not on the stack: a frame that large would need the runtime's
// stack probe.
unsigned char sent[LARGEST], received[LARGEST];

// --- output, formatted here: Wine's own formatting functions expect another
// argument layout when called from ARM64 code.

void Write(const char *text) {
    DWORD length = 0, written = 0;
    while (text[length] != 0)
        ++length;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

// The decimal digits of a value, in a buffer of the caller's.
const char *Digits(unsigned long long value, char (&digits)[24]) {
    int at = sizeof digits - 1;
    digits[at] = 0;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return digits + at;
}

void WriteNumber(unsigned long long value) {
    char digits[24];
    Write(Digits(value, digits));
}

int passed = 0, failed = 0;
const char *currentCase = "";
DWORD currentSize = 0; // the block size a case is at, if it has one

void Fail(int line, const char *what) {
    ++failed;
    Write("FAIL ");
    Write(currentCase);
    if (currentSize != 0) {
        Write(" [size ");
        WriteNumber(currentSize);
        Write("]");
    }
    Write(", line ");
    WriteNumber(static_cast<unsigned>(line));
    Write(": ");
    Write(what);
}

bool Check(bool holds, int line, const char *what) {
    if (!holds) {
        Fail(line, what);
        Write("\r\n");
    }
    return holds;
}

// Values as numbers, to be compared and shown.
unsigned long long Seen(int value) { return static_cast<unsigned long long>(static_cast<long long>(value)); }
unsigned long long Seen(long value) { return static_cast<unsigned long long>(static_cast<long long>(value)); }
unsigned long long Seen(unsigned long value) { return value; }
unsigned long long Seen(const void *value) { return reinterpret_cast<ULONG_PTR>(value); }
unsigned long long Seen(decltype(nullptr)) { return 0; }

bool CheckEqual(bool wantEqual, unsigned long long seen, unsigned long long wanted, int line,
                const char *what) {
    const bool holds = (seen == wanted) == wantEqual;
    if (!holds) {
        Fail(line, what);
        Write(" (saw ");
        WriteNumber(seen);
        Write(")\r\n");
    }
    return holds;
}
#define CHECK(condition) Check((condition), __LINE__, #condition)
#define CHECK_EQ(actual, wanted) \
    CheckEqual(true, Seen(actual), Seen(wanted), __LINE__, #actual " == " #wanted)
#define CHECK_NE(actual, unwanted) \
    CheckEqual(false, Seen(actual), Seen(unwanted), __LINE__, #actual " != " #unwanted)

using Case = void (*)();
void Run(const char *name, Case body) {
    currentCase = name;
    const int failedBefore = failed;
    body();
    if (failed == failedBefore) {
        ++passed;
        Write("ok   ");
        Write(name);
        Write("\r\n");
    }
}

// --- helpers

bool SameText(const char *a, const char *b) {
    while (*a != 0 && *a == *b)
        ++a, ++b;
    return *a == *b;
}

DWORD ParseNumber(const char *text) {
    DWORD value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + static_cast<DWORD>(*text++ - '0');
    return value;
}

// A block that shows a byte lost, doubled or moved; the reply is the
// request transformed, so an echo of the wrong bytes shows too.
void Fill(unsigned char *block, DWORD count, DWORD seed) {
    for (DWORD i = 0; i < count; ++i)
        block[i] = static_cast<unsigned char>((i * 31 + seed + (i >> 8)) & 0xFF);
}
void Reply(unsigned char *block, DWORD count) {
    for (DWORD i = 0; i < count; ++i)
        block[i] ^= 0xA5;
}
bool Same(const unsigned char *a, const unsigned char *b, DWORD count) {
    for (DWORD i = 0; i < count; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// The server's instance may not be there yet: try until it is.
DtlHandle ConnectWithin(DWORD limitMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        const DtlHandle client = dtl.Connect(nullptr);
        if (client != nullptr || GetTickCount() - start > limitMs)
            return client;
        Sleep(20);
    }
}

char *Append(char *at, const char *text) {
    while (*text != 0)
        *at++ = *text++;
    *at = 0;
    return at;
}

// The other process: this program again, with a role and its number.
HANDLE StartPeer(const char *role, DWORD number = 0) {
    static char self[MAX_PATH], line[2 * MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    char digits[24];
    char *at = Append(Append(Append(line, "\""), self), "\" ");
    Append(Append(Append(at, role), " "), Digits(number, digits));
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

// The peer's exit code, or 1000 if it had to be stopped.
DWORD FinishPeer(HANDLE peer) {
    DWORD code = 1000;
    if (WaitForSingleObject(peer, PEER_TIMEOUT_MS) == WAIT_OBJECT_0)
        GetExitCodeProcess(peer, &code);
    else
        TerminateProcess(peer, 1000);
    CloseHandle(peer);
    return code;
}

// A blocking call on a thread of its own, so one that never returns fails
// the case instead of hanging the run.
struct Blocked {
    HANDLE thread;
    DtlHandle handle;
    DWORD count;
    int result;
    DWORD error;
};
DWORD WINAPI ReadOnThread(void *argument) {
    auto *call = static_cast<Blocked *>(argument);
    SetLastError(0);
    call->result = dtl.WaitForData(call->handle, received, call->count);
    call->error = GetLastError();
    return 0;
}
bool StartBlocked(Blocked &call, LPTHREAD_START_ROUTINE body) {
    call.thread = CreateThread(nullptr, 0, body, &call, 0, nullptr);
    return call.thread != nullptr;
}
bool Returned(Blocked &call, DWORD limitMs) {
    const bool returned = WaitForSingleObject(call.thread, limitMs) == WAIT_OBJECT_0;
    if (returned)
        CloseHandle(call.thread);
    return returned;
}

// --- the peer's roles; each reports through its exit code.

enum PeerExit : DWORD { PEER_OK = 0, PEER_NO_CONNECTION = 3, PEER_TRANSFER = 4, PEER_CORRUPT = 5,
                        PEER_DID_NOT_WAIT = 6, PEER_USAGE = 2 };

// echo-client SIZE: one request of SIZE bytes and its reply.
DWORD EchoClient(DWORD size) {
    const DtlHandle client = ConnectWithin(PEER_TIMEOUT_MS);
    if (client == nullptr)
        return PEER_NO_CONNECTION;
    Fill(sent, size, size);
    DWORD exit = PEER_OK;
    if (!dtl.SendAndWait(client, sent, size, received, size))
        exit = PEER_TRANSFER;
    Reply(sent, size);
    if (exit == PEER_OK && !Same(sent, received, size))
        exit = PEER_CORRUPT;
    dtl.Disconnect(client);
    return exit;
}

// echo-server SIZE: answers one request of SIZE bytes, then closes.
DWORD EchoServer(DWORD size) {
    const DtlHandle instance = dtl.Create();
    if (instance == nullptr || dtl.WaitForConnect(instance) != instance)
        return PEER_NO_CONNECTION;
    DWORD exit = PEER_OK;
    Fill(sent, size, size);
    if (!dtl.WaitForData(instance, received, size))
        exit = PEER_TRANSFER;
    else if (!Same(sent, received, size))
        exit = PEER_CORRUPT;
    Reply(received, size);
    if (exit == PEER_OK && !dtl.SendData(instance, received, size))
        exit = PEER_TRANSFER;
    dtl.Close(instance);
    return exit;
}

// came-and-went: connects, leaves three bytes and goes.
DWORD CameAndWent() {
    const DtlHandle client = ConnectWithin(PEER_TIMEOUT_MS);
    if (client == nullptr)
        return PEER_NO_CONNECTION;
    const bool sentBytes = dtl.SendData(client, "bye", 3) == 1;
    return dtl.Disconnect(client) != 0 && sentBytes ? PEER_OK : PEER_TRANSFER;
}

// close-after MS: a server that says "up", waits MS, and closes.
DWORD CloseAfter(DWORD ms) {
    const DtlHandle instance = dtl.Create();
    if (instance == nullptr || dtl.WaitForConnect(instance) != instance)
        return PEER_NO_CONNECTION;
    const bool up = dtl.SendData(instance, "up", 2) == 1;
    Sleep(ms);
    dtl.Close(instance);
    return up ? PEER_OK : PEER_TRANSFER;
}

// late-client: every instance is taken when it connects; it waits for a
// free one, then sends one byte.
DWORD LateClient() {
    const HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, LATE_CLIENT_READY);
    if (ready == nullptr)
        return PEER_USAGE;
    SetEvent(ready);
    CloseHandle(ready);
    const DWORD start = GetTickCount();
    const DtlHandle client = dtl.Connect(nullptr);
    const DWORD waited = GetTickCount() - start;
    if (client == nullptr)
        return PEER_NO_CONNECTION;
    const bool sentByte = dtl.SendData(client, "2", 1) == 1;
    char answer = 0;
    const bool answered = dtl.WaitForData(client, &answer, 1) == 1 && answer == 'k';
    dtl.Disconnect(client);
    if (!sentByte || !answered)
        return PEER_TRANSFER;
    return waited >= 500 ? PEER_OK : PEER_DID_NOT_WAIT;
}

// --- the cases

void ExportsFollowTheFlagAndNullsFailWithoutTheOs() {
    CHECK_EQ(dtl.Cleanup(), 0);
    CHECK_EQ(dtl.Create(), nullptr);
    CHECK_EQ(dtl.Connect(nullptr), nullptr);
    CHECK_EQ(dtl.Init(), 1);
    CHECK_EQ(dtl.Init(), 1);
    CHECK_EQ(dtl.Cleanup(), 1);
    CHECK_EQ(dtl.Cleanup(), 0);
    CHECK_EQ(dtl.Init(), 1);

    // No OS call: the thread's last error stays as it was.
    const DtlHandle instance = dtl.Create();
    if (!CHECK_NE(instance, nullptr))
        return;
    char buffer[4] = {};
    SetLastError(UNTOUCHED);
    CHECK_EQ(dtl.WaitForConnect(nullptr), nullptr);
    CHECK_EQ(dtl.Disconnect(nullptr), 0);
    CHECK_EQ(dtl.SendData(nullptr, "data", 4), 0);
    CHECK_EQ(dtl.WaitForData(nullptr, buffer, 4), 0);
    CHECK_EQ(dtl.SendAndWait(nullptr, "data", 4, buffer, 4), 0);
    dtl.Close(nullptr);
    CHECK_EQ(dtl.SendData(instance, nullptr, 4), 0);
    CHECK_EQ(dtl.WaitForData(instance, nullptr, 4), 0);
    CHECK_EQ(dtl.SendAndWait(instance, nullptr, 4, buffer, 4), 0);
    CHECK_EQ(dtl.SendAndWait(instance, "data", 4, nullptr, 4), 0);
    CHECK_EQ(GetLastError(), UNTOUCHED);
    dtl.Close(instance);
}

// Each size both ways: this process the server and the peer the client,
// then the other way round.
void BlocksCrossWholeBothWays() {
    const DWORD sizes[] = {1, 1002, LARGEST};
    for (const DWORD size : sizes) {
        currentSize = size;
        const DtlHandle instance = dtl.Create();
        if (!CHECK_NE(instance, nullptr))
            return;
        HANDLE peer = StartPeer("echo-client", size);
        if (!CHECK_NE(peer, nullptr))
            return;
        if (CHECK_EQ(dtl.WaitForConnect(instance), instance)) {
            Fill(sent, size, size);
            CHECK_EQ(dtl.WaitForData(instance, received, size), 1);
            CHECK(Same(sent, received, size));
            Reply(received, size);
            CHECK_EQ(dtl.SendData(instance, received, size), 1);
        }
        dtl.Close(instance);
        CHECK_EQ(FinishPeer(peer), PEER_OK);

        // The other way: the peer serves.
        peer = StartPeer("echo-server", size);
        if (!CHECK_NE(peer, nullptr))
            return;
        const DtlHandle client = ConnectWithin(PEER_TIMEOUT_MS);
        if (CHECK_NE(client, nullptr)) {
            Fill(sent, size, size);
            CHECK_EQ(dtl.SendAndWait(client, sent, size, received, size), 1);
            Reply(sent, size);
            CHECK(Same(sent, received, size));
            CHECK_NE(dtl.Disconnect(client), 0);
        }
        CHECK_EQ(FinishPeer(peer), PEER_OK);
    }
    currentSize = 0;
}

// The wait fails with the OS's error, and the bytes the client left are
// still there to read.
void AClientThatCameAndWentLeavesItsBytes() {
    const DtlHandle instance = dtl.Create();
    if (!CHECK_NE(instance, nullptr))
        return;
    HANDLE peer = StartPeer("came-and-went");
    CHECK_EQ(FinishPeer(peer), PEER_OK);
    SetLastError(0);
    CHECK_EQ(dtl.WaitForConnect(instance), nullptr);
    CHECK_EQ(GetLastError(), ERROR_NO_DATA);
    char bytes[3] = {};
    CHECK_EQ(dtl.WaitForData(instance, bytes, 3), 1);
    CHECK(bytes[0] == 'b' && bytes[1] == 'y' && bytes[2] == 'e');
    dtl.Close(instance);
}

// A reader blocked on the client end wakes, failing, when the server
// process closes; and one blocked on an end this process disconnects.
void CloseWakesABlockedReader() {
    constexpr DWORD closeAfterMs = 1500;
    HANDLE peer = StartPeer("close-after", closeAfterMs);
    const DtlHandle client = ConnectWithin(PEER_TIMEOUT_MS);
    if (!CHECK_NE(client, nullptr)) {
        FinishPeer(peer);
        return;
    }
    char up[2] = {};
    CHECK(dtl.WaitForData(client, up, 2) == 1 && up[0] == 'u');
    Blocked reader = {};
    reader.handle = client;
    reader.count = 8;
    const DWORD start = GetTickCount();
    if (CHECK(StartBlocked(reader, ReadOnThread)) &&
        CHECK(Returned(reader, PEER_TIMEOUT_MS))) {
        const DWORD waited = GetTickCount() - start;
        CHECK(waited >= closeAfterMs / 2);
        CHECK_EQ(reader.result, 0);
        // Close disconnects the instance before it closes it.
        CHECK_EQ(reader.error, ERROR_PIPE_NOT_CONNECTED);
    }
    CHECK_EQ(FinishPeer(peer), PEER_OK);
    dtl.Disconnect(client);

    // Here: the end is released under the reader's feet.
    const DtlHandle instance = dtl.Create();
    const DtlHandle own = dtl.Connect(nullptr);
    if (!CHECK_NE(own, nullptr))
        return;
    CHECK_EQ(dtl.WaitForConnect(instance), instance);
    Blocked ownReader = {};
    ownReader.handle = own;
    ownReader.count = 8;
    if (CHECK(StartBlocked(ownReader, ReadOnThread))) {
        CHECK(!Returned(ownReader, 300));
        CHECK_NE(dtl.Disconnect(own), 0);
        if (CHECK(Returned(ownReader, PEER_TIMEOUT_MS)))
            CHECK_EQ(ownReader.result, 0);
    }
    dtl.Close(instance);
}

// Every instance is taken: a client process waits until one is added.
void ABusyClientWaitsForAFreeInstance() {
    const DtlHandle taken = dtl.Create();
    const DtlHandle first = dtl.Connect(nullptr);
    if (!CHECK_NE(first, nullptr))
        return;
    CHECK_EQ(dtl.WaitForConnect(taken), taken);
    const HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, LATE_CLIENT_READY);
    HANDLE peer = StartPeer("late-client");
    CHECK_EQ(WaitForSingleObject(ready, PEER_TIMEOUT_MS), WAIT_OBJECT_0);
    CloseHandle(ready);
    Sleep(700); // the peer is in its wait for a free instance by now
    const DtlHandle fresh = dtl.Create();
    if (CHECK_NE(fresh, nullptr) &&
        CHECK_EQ(dtl.WaitForConnect(fresh), fresh)) {
        char byte = 0;
        CHECK(dtl.WaitForData(fresh, &byte, 1) == 1 && byte == '2');
        CHECK_EQ(dtl.SendData(fresh, "k", 1), 1);
    }
    CHECK_EQ(FinishPeer(peer), PEER_OK);
    dtl.Disconnect(first);
    dtl.Close(taken);
    dtl.Close(fresh);
}

// An instance of the name owned by a stranger, as a squatter of another
// account would make it: the client opens it, finds the owner and refuses.
void AForeignOwnersInstanceIsRefused() {
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof everyone;
    if (!CHECK_NE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &sidSize), 0))
        return;
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&descriptor, everyone, FALSE);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    const HANDLE squatter = CreateNamedPipeA(PIPE_NAME, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                             PIPE_UNLIMITED_INSTANCES, 1002, 1002, 0, &attributes);
    if (squatter == INVALID_HANDLE_VALUE) {
        // Windows lets a creator assign only owners it may; Wine takes any.
        CHECK_EQ(GetLastError(), ERROR_INVALID_OWNER);
        Write("note: the owner cannot be assigned here: not tried\r\n");
        return;
    }
    SetLastError(UNTOUCHED);
    const DtlHandle client = dtl.Connect(nullptr);
    CHECK_EQ(client, nullptr);
    CHECK_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // It came and went: nothing was sent.
    CHECK_EQ(ConnectNamedPipe(squatter, nullptr), FALSE);
    CHECK_EQ(GetLastError(), ERROR_NO_DATA);
    if (client != nullptr)
        dtl.Disconnect(client);
    DisconnectNamedPipe(squatter);
    CloseHandle(squatter);
}

template <typename Function> bool Resolve(HMODULE module, const char *name, Function &function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    if (function != nullptr)
        return true;
    Write("FAIL export ");
    Write(name);
    Write(" not found\r\n");
    return false;
}

bool Load() {
    const HMODULE module = LoadLibraryA("KalDtlPipe.dll");
    if (module == nullptr) {
        Write("FAIL cannot load KalDtlPipe.dll, error ");
        WriteNumber(GetLastError());
        Write("\r\n");
        return false;
    }
    bool all = Resolve(module, "KalDtlInit", dtl.Init);
    all = Resolve(module, "KalDtlCleanup", dtl.Cleanup) && all;
    all = Resolve(module, "KalDtlCreate", dtl.Create) && all;
    all = Resolve(module, "KalDtlWaitForConnect", dtl.WaitForConnect) && all;
    all = Resolve(module, "KalDtlClose", dtl.Close) && all;
    all = Resolve(module, "KalDtlConnect", dtl.Connect) && all;
    all = Resolve(module, "KalDtlDisconnect", dtl.Disconnect) && all;
    all = Resolve(module, "KalDtlSendData", dtl.SendData) && all;
    all = Resolve(module, "KalDtlWaitForData", dtl.WaitForData) && all;
    all = Resolve(module, "KalDtlSendAndWait", dtl.SendAndWait) && all;
    return all;
}

// The command line's words after the program's own (quoted) name.
const char *SkipWord(const char *line) {
    const bool quoted = *line == '"';
    if (quoted)
        ++line;
    while (*line != 0 && (quoted ? *line != '"' : *line != ' '))
        ++line;
    if (quoted && *line == '"')
        ++line;
    while (*line == ' ')
        ++line;
    return line;
}

DWORD Peer(const char *arguments) {
    dtl.Init();
    char role[32];
    int length = 0;
    while (arguments[length] != 0 && arguments[length] != ' ' && length < 31) {
        role[length] = arguments[length];
        ++length;
    }
    role[length] = 0;
    const DWORD number = ParseNumber(SkipWord(arguments));
    if (SameText(role, "echo-client"))
        return EchoClient(number);
    if (SameText(role, "echo-server"))
        return EchoServer(number);
    if (SameText(role, "came-and-went"))
        return CameAndWent();
    if (SameText(role, "close-after"))
        return CloseAfter(number);
    if (SameText(role, "late-client"))
        return LateClient();
    return PEER_USAGE;
}

} // namespace

extern "C" void DtlHostMain() {
    if (!Load())
        ExitProcess(1);
    const char *arguments = SkipWord(GetCommandLineA());
    if (*arguments != 0)
        ExitProcess(Peer(arguments));
    Run("exports follow the flag, and nulls fail without the OS",
        ExportsFollowTheFlagAndNullsFailWithoutTheOs);
    Run("blocks of 1, 1002 and 65536 bytes cross whole, both ways", BlocksCrossWholeBothWays);
    Run("a client that came and went leaves its bytes", AClientThatCameAndWentLeavesItsBytes);
    Run("close wakes a blocked reader", CloseWakesABlockedReader);
    Run("a busy client waits for a free instance", ABusyClientWaitsForAFreeInstance);
    Run("an instance of a foreign owner is refused", AForeignOwnersInstanceIsRefused);
    dtl.Cleanup();
    WriteNumber(static_cast<unsigned>(passed));
    Write(" passed, ");
    WriteNumber(static_cast<unsigned>(failed));
    Write(" failed\r\n");
    ExitProcess(failed == 0 ? 0 : 1);
}
