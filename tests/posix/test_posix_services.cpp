// The POSIX pipe services themselves, against instances of real peer
// processes: free, busy and none told apart, the waits, the byte stream,
// and the peer checks.
#include "DtlPipeServices.h"
#include "DtlRendezvousFiles.h"
#include "DtlTestPlatform.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The name keeps the Windows pipe form, though on this platform the tests below reach an instance
// as an AF_UNIX socket whose file lies in DtlEntryDirectory().
constexpr char Name[] = "\\\\.\\pipe\\KalDbgLocalCtrlPipe";

// The elapsed time is handed back through the reference while the call's own result is returned.
// That result is stored first, so the call cannot return void; this is why the flush lambdas below
// end in "return 0".
template <typename Call> auto Timed(std::chrono::milliseconds &elapsed, Call call) {
    const auto start = Clock::now();
    auto result = call();
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

// Both ends live in one thread: members are initialised in declaration order, so the instance
// exists before the client opens it, and the client is already there when the server waits.
// Reordering the members would break this.
struct LocalPair {
    DtlHandle server = DtlPipeCreateInstance(Name, 1002);
    DtlHandle client = DtlPipeOpenClientEnd(Name);
    bool connected = server && client && DtlPipeWaitForClient(server);
    ~LocalPair() {
        // A test that closes an end itself sets the member to null, so that the end is not closed
        // a second time here.
        if (client)
            DtlPipeCloseEnd(client);
        if (server)
            DtlPipeCloseEnd(server);
    }
};

TEST(PosixServices, OpenAndWaitTellFreeBusyAndNoneApart) {
    std::chrono::milliseconds took{};
    errno = 0;
    EXPECT_EQ(Timed(took, [] { return DtlPipeOpenClientEnd(Name); }), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // With no instance at all the wait has to give up at once with ENOENT. The limit of 10000 ms
    // is far above the 1000 ms bound checked below, so sitting out the limit would show.
    EXPECT_FALSE(Timed(took, [] { return DtlPipeWaitForFreeInstance(Name, 10000); }));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(took, 1000ms) << "waited although no instance exists";

    // Another process's instance, free until we take it; it accepts at once.
    DtlTestProcess peer = DtlTestProcess::Start("dtl_peer", {"road-server"});
    // The peer runs concurrently, so its instance file must have appeared before the wait and the
    // open below can count on a free instance.
    ASSERT_TRUE(DtlFreeInstanceFilesBecome(1, 10s));
    // A wait that succeeds leaves the busy report before it, as Windows
    // leaves ERROR_PIPE_BUSY: a host whose last attempt lost the race sees it.
    errno = EBUSY;
    EXPECT_TRUE(DtlPipeWaitForFreeInstance(Name, 1000));
    EXPECT_EQ(errno, EBUSY);
    const DtlHandle connected = DtlPipeOpenClientEnd(Name);
    ASSERT_NE(connected, nullptr);

    // Ours, opened before its server waits for the client.
    const DtlHandle instance = DtlPipeCreateInstance(Name, 1002);
    ASSERT_NE(instance, nullptr);
    // This takes the only free instance left, as the peer's is held by connected. From here both
    // instances are busy, and the next open must report EBUSY where the empty directory gave
    // ENOENT.
    const DtlHandle early = DtlPipeOpenClientEnd(Name);
    ASSERT_NE(early, nullptr);

    errno = 0;
    EXPECT_EQ(Timed(took, [] { return DtlPipeOpenClientEnd(Name); }), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(DtlPipeOpenFoundBusy());
    EXPECT_LT(took, 1000ms);
    // The two files are the peer's and ours. A failed open must not take a busy instance for a
    // dead one and clear its file away.
    EXPECT_EQ(DtlInstanceFiles().size(), 2u) << "a live instance's file was removed";
    EXPECT_TRUE(DtlPipeWaitForClient(instance)) << "the client that came first";

    errno = 0;
    EXPECT_FALSE(Timed(took, [] { return DtlPipeWaitForFreeInstance(Name, 300); }));
    EXPECT_EQ(errno, ETIMEDOUT);
    // The lower bound sits a little under the 300 ms limit because Timed cuts to whole
    // milliseconds; the upper one catches a wait that overruns its limit.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2000ms);

    DtlHandle fresh = nullptr;
    // The new instance appears about 300 ms into the wait. Taking at least 250 ms shows that the
    // call really waited, and under 5000 ms that it noticed the instance instead of running
    // towards its 10000 ms limit. The variable fresh is read only after the join.
    std::thread server([&] {
        std::this_thread::sleep_for(300ms);
        fresh = DtlPipeCreateInstance(Name, 1002);
    });
    EXPECT_TRUE(Timed(took, [] { return DtlPipeWaitForFreeInstance(Name, 10000); }));
    server.join();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5000ms);
    // The wait reserved nothing: another client may take the instance first.
    const DtlHandle quicker = DtlPipeOpenClientEnd(Name);
    ASSERT_NE(quicker, nullptr);
    errno = 0;
    EXPECT_EQ(DtlPipeOpenClientEnd(Name), nullptr);
    EXPECT_EQ(errno, EBUSY);

    for (DtlHandle end : {quicker, early, connected})
        EXPECT_EQ(DtlPipeCloseEnd(end), 1);
    for (DtlHandle end : {fresh, instance})
        EXPECT_EQ(DtlPipeCloseEnd(end), 1);
    // The peer must have ended before the files are counted, since the empty list expected next
    // covers its instance as well as ours.
    EXPECT_EQ(peer.Wait(10000), 0);
    EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
}

TEST(PosixServices, ReadsTakeWhatArrivedAndAClosedPeerFails) {
    LocalPair pair;
    ASSERT_TRUE(pair.connected);
    uint32_t moved = 0;
    ASSERT_TRUE(DtlPipeWrite(pair.client, "abc", 3, &moved));
    EXPECT_EQ(moved, 3u);
    char buffer[10];
    // Ten bytes are asked for and three have arrived: the read returns those three and does not
    // wait for the buffer to fill.
    ASSERT_TRUE(DtlPipeRead(pair.server, buffer, 10, &moved));
    EXPECT_EQ(moved, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    ASSERT_TRUE(DtlPipeWrite(pair.client, "tail", 4, &moved));
    EXPECT_EQ(DtlPipeCloseEnd(pair.client), 1);
    pair.client = nullptr;
    // Bytes written before the client closed are still delivered. Only the read after them, with
    // nothing left, fails with EPIPE.
    ASSERT_TRUE(DtlPipeRead(pair.server, buffer, 4, &moved));
    errno = 0;
    EXPECT_FALSE(DtlPipeRead(pair.server, buffer, 4, &moved));
    EXPECT_EQ(errno, EPIPE);
    errno = 0;
    // The failure must come back as an error: a SIGPIPE at its default disposition would end the
    // whole test process here.
    EXPECT_FALSE(DtlPipeWrite(pair.server, "x", 1, &moved));
    EXPECT_EQ(errno, EPIPE);
}

TEST(PosixServices, DisconnectEndsTheClientAndCloseLeavesNoFile) {
    LocalPair pair;
    ASSERT_TRUE(pair.connected);
    uint32_t moved = 0;
    ASSERT_TRUE(DtlPipeWrite(pair.client, "unread", 6, &moved));
    DtlPipeDisconnectClient(pair.server);
    char buffer[6];
    EXPECT_FALSE(DtlPipeRead(pair.client, buffer, 6, &moved));
    EXPECT_FALSE(DtlPipeWrite(pair.client, "more", 4, &moved));
    // The client end is still open at this point, so the file's removal depends on the server end
    // alone.
    EXPECT_EQ(DtlPipeCloseEnd(pair.server), 1);
    pair.server = nullptr;
    EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
}

TEST(PosixServices, FlushWaitsUntilThePeerHasReadOrIsGone) {
    LocalPair pair;
    ASSERT_TRUE(pair.connected);
    uint32_t moved = 0;
    char block[1000] = {};
    // This write must return with nobody reading, because the reader thread starts only
    // afterwards.
    ASSERT_TRUE(DtlPipeWrite(pair.server, block, sizeof block, &moved));
    std::thread reader([&] {
        std::this_thread::sleep_for(500ms);
        char received[1000];
        uint32_t got = 0;
        EXPECT_TRUE(DtlPipeRead(pair.client, received, sizeof received, &got));
    });
    std::chrono::milliseconds took{};
    Timed(took, [&] { DtlPipeFlush(pair.server); return 0; });
    reader.join();
    // The bound is below the reader's 500 ms sleep because that sleep may begin before Timed takes
    // its start time.
    EXPECT_GE(took, 400ms);

    // Nobody reads this second block. Closing the client has to release the flush, which would
    // otherwise have no reader to wait for.
    ASSERT_TRUE(DtlPipeWrite(pair.server, block, sizeof block, &moved));
    DtlPipeCloseEnd(pair.client);
    pair.client = nullptr;
    Timed(took, [&] { DtlPipeFlush(pair.server); return 0; });
    EXPECT_LT(took, 1000ms);
}

// What a peer written in another language sees: each write is a 4-byte
// little-endian length, then the bytes.
TEST(PosixServices, TheWireFormIsALittleEndianLengthThenTheBytes) {
    const std::string entry = DtlEntryDirectory();
    const DtlHandle first = DtlPipeCreateInstance(Name, 1002); // makes the directory
    ASSERT_NE(first, nullptr);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/L1-f00d", entry.c_str());
    // The instance above is taken first, so leave it to a client of ours.
    const DtlHandle ours = DtlPipeOpenClientEnd(Name);
    // With the first instance occupied, the hand-made listener is the only one left for the next
    // client to reach.
    ASSERT_NE(ours, nullptr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // Connecting to a listening Unix socket completes before the accept, so one thread can open
    // the client here and accept it afterwards.
    const DtlHandle client = DtlPipeOpenClientEnd(Name);
    ASSERT_NE(client, nullptr);
    const int foreign = accept(listener, nullptr, nullptr);
    uint32_t moved = 0;
    ASSERT_TRUE(DtlPipeWrite(client, "hello", 5, &moved));
    unsigned char wire[9] = {};
    // MSG_WAITALL collects the full nine bytes, four of length and five of text, even if they
    // arrive in pieces.
    ASSERT_EQ(recv(foreign, wire, sizeof wire, MSG_WAITALL), 9);
    EXPECT_EQ(std::memcmp(wire, "\x05\x00\x00\x00hello", 9), 0);
    // The literal is split because a hex escape takes every hex digit that follows: "\x00abc"
    // would be read as one escape, as a, b and c are hex digits. The h of "hello" above ends its
    // escape by itself.
    ASSERT_EQ(send(foreign, "\x03\x00\x00\x00" "abc", 7, 0), 7);
    char reply[3];
    ASSERT_TRUE(DtlPipeRead(client, reply, 3, &moved));
    EXPECT_EQ(std::string(reply, 3), "abc");
    DtlPipeCloseEnd(client);
    DtlPipeCloseEnd(ours);
    DtlPipeCloseEnd(first);
    close(foreign);
    close(listener);
    EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{"L1-f00d"})
        << "a client marks nothing; the server marks its own";
    // No instance of the library owns this socket file, so the test removes it by hand; left
    // behind, it would upset later tests that expect an empty list.
    unlink((entry + "/L1-f00d").c_str());
}

// A child that becomes another user, keeping only the right to reach
// root's private directory, so that the uid check is what stops it.  It
// reports one status byte on ready, 0 when work succeeded, then waits to
// be killed.
pid_t StartAsOtherUser(int ready, const std::function<char()> &work) {
    const pid_t child = fork();
    if (child != 0)
        return child;
    char status = 0;
    // Leaving uid 0 normally clears the permitted capabilities. This flag keeps them, but the
    // effective set is still cleared, so capset has to raise the one capability again afterwards.
    prctl(PR_SET_KEEPCAPS, 1);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface takes two 32-bit halves. CAP_DAC_OVERRIDE is number 1, so its bit
    // lies in the first half, and the zeroed rest drops every other capability.
    __user_cap_data_struct capabilities[2] = {};
    capabilities[0].effective = capabilities[0].permitted = 1u << CAP_DAC_OVERRIDE;
    // The group goes first, since after the uid change the process would no longer be allowed to
    // change its gid.
    if (setresgid(1, 1, 1) != 0 || setresuid(1, 1, 1) != 0)
        status = 'u';
    else if (syscall(SYS_capset, &header, capabilities) != 0)
        status = 'c';
    else
        status = work();
    (void)!write(ready, &status, 1);
    // Staying alive keeps the child's sockets open, so the parent meets a live listener or a live
    // connection until it kills the child.
    pause();
    _exit(0);
}

TEST(PosixServices, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a peer under another uid";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // A failed ASSERT returns from the test, but this destructor still runs. The waitpid after the
    // kill leaves no zombie.
    struct Reaper { // an early failure must not leave the children behind
        std::vector<pid_t> children;
        ~Reaper() { for (pid_t child : children) { kill(child, SIGKILL); waitpid(child, nullptr, 0); } }
    } reaper;
    char signal = 0;

    // A server of uid 1 listening in our directory.
    const DtlHandle ours = DtlPipeCreateInstance(Name, 1002); // makes the directory
    ASSERT_NE(ours, nullptr);
    // Occupying our own instance leaves the other user's listener as the one the next open must
    // judge.
    const DtlHandle taker = DtlPipeOpenClientEnd(Name);
    ASSERT_NE(taker, nullptr);
    const std::string path = DtlEntryDirectory() + "/L1-bad";
    const pid_t server = StartAsOtherUser(ready[1], [&] {
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return 'b';
        return listen(listener, 0) == 0 ? '\0' : 'l';
    });
    reaper.children.push_back(server);
    // The read blocks until the child has reported, so the open below cannot run before the
    // listener is ready.
    ASSERT_EQ(read(ready[0], &signal, 1), 1);
    ASSERT_EQ(signal, '\0') << "the other user's server did not start";
    errno = 0;
    EXPECT_EQ(DtlPipeOpenClientEnd(Name), nullptr);
    EXPECT_EQ(errno, EACCES);
    unlink(path.c_str());
    DtlPipeCloseEnd(taker);
    DtlPipeCloseEnd(ours);

    // A client of uid 1 opening our instance.
    const DtlHandle instance = DtlPipeCreateInstance(Name, 1002);
    ASSERT_NE(instance, nullptr);
    const std::string entry = DtlEntryDirectory(); // ours, not the child's
    const pid_t client = StartAsOtherUser(ready[1], [&entry] {
        // Bypasses the library's own check of the server, which would
        // refuse root's directory for uid 1.
        DIR *listing = opendir(entry.c_str());
        // This value survives if the directory cannot be opened or holds no entry starting with L;
        // otherwise the last connect decides between '\0' and 'n'.
        char status = 'o';
        while (const dirent *file = listing ? readdir(listing) : nullptr) {
            if (file->d_name[0] != 'L')
                continue;
            const int socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
            const std::string path = entry + "/" + file->d_name;
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The path needs room for its terminating null as well, hence >= here and size() + 1
            // in the copy.
            if (path.size() >= sizeof address.sun_path)
                return 'p';
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            status = connect(socketFd, reinterpret_cast<sockaddr *>(&address),
                             sizeof address) == 0 ? '\0' : 'n';
        }
        return status;
    });
    reaper.children.push_back(client);
    ASSERT_EQ(read(ready[0], &signal, 1), 1);
    ASSERT_EQ(signal, '\0') << "the other user's client did not connect";
    errno = 0;
    // The foreign client is already connected at the socket level, so the refusal has to come from
    // the server's side, when the wait takes that client up.
    EXPECT_FALSE(DtlPipeWaitForClient(instance));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(DtlPipeCloseEnd(instance), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(DtlInstanceFiles(), std::vector<std::string>{});
}

} // namespace
