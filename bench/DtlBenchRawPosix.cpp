/*
 * Moves bytes over plain blocking AF_UNIX stream sockets, as the measure for the library. An end
 * is the descriptor plus one, which frees 0 to mean no end, and each use takes the one off again.
 * DtlRawListen must succeed before clients can connect or be accepted. A second socket path, with
 * its queue kept full by a held client, serves the comparison of waiting clients.
 */
#include "DtlBenchRaw.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

// The busy pair must stay open from DtlRawHoldBusy to DtlRawEndBusy, as the listener's queue is
// what makes others wait.
int Listener = -1, BusyListener = -1, BusyHeld = -1;

// Processes of one user arrive at the same path without exchanging it, while other users get their
// own: "raw" for user 1000 ends in raw-1000.sock.
sockaddr_un AddressOf(const char *what) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/kaldtl-bench-%s-%u.sock", what,
                  unsigned(getuid()));
    return address;
}

sockaddr_un Address() { return AddressOf("raw"); }

const sockaddr *AsSockaddr(const sockaddr_un &address) {
    return reinterpret_cast<const sockaddr *>(&address);
}

} // namespace

bool DtlRawListen() {
    const sockaddr_un address = Address();
    // A socket file left behind by an earlier run would make bind fail with the address in use.
    unlink(address.sun_path);
    Listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return bind(Listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
           listen(Listener, 16) == 0;
}

DtlRawEnd DtlRawAccept() {
    const int client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Descriptor 0 is valid and becomes end 1; only a failed accept gives 0.
    return client < 0 ? 0 : client + 1;
}

DtlRawEnd DtlRawConnect() {
    const sockaddr_un address = Address();
    const int end = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(end, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return end + 1;
    // Closed on failure so that a caller retrying until the server is there does not use up
    // descriptors.
    close(end);
    return 0;
}

bool DtlRawSend(DtlRawEnd end, const void *data, uint32_t count) {
    for (uint32_t sent = 0; sent < count;) {
        // A send may take only part: if 600 of 1002 bytes go, the next starts at offset 600 with
        // 402 left. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
        const ssize_t n = send(int(end - 1), static_cast<const char *>(data) + sent,
                               count - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += uint32_t(n);
    }
    return true;
}

bool DtlRawReceive(DtlRawEnd end, void *buffer, uint32_t count) {
    for (uint32_t got = 0; got < count;) {
        const ssize_t n = recv(int(end - 1), static_cast<char *>(buffer) + got, count - got, 0);
        // A result of 0 is the peer's end of stream, so a transfer cut short is false even when
        // some bytes have arrived.
        if (n <= 0)
            return false;
        got += uint32_t(n);
    }
    return true;
}

void DtlRawCloseServer(DtlRawEnd end) {
    int unread = 0;
    // SIOCOUTQ reports what the peer has yet to read; a failing query also ends the wait.
    while (ioctl(int(end - 1), SIOCOUTQ, &unread) == 0 && unread > 0)
        std::this_thread::yield();
    close(int(end - 1));
}

void DtlRawCloseClient(DtlRawEnd end) { close(int(end - 1)); }

void DtlRawUnlisten() {
    close(Listener);
    // Closing a listener leaves its socket file in place.
    unlink(Address().sun_path);
}

DtlRawTargets DtlRawDescription() { return {"raw AF_UNIX", 1.03, 1.05, 2.5}; }

bool DtlRawHoldBusy() {
    const sockaddr_un address = AddressOf("busy");
    unlink(address.sun_path);
    BusyListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    BusyHeld = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Backlog 0 queues one connection, which the held client fills.
    return bind(BusyListener, AsSockaddr(address), sizeof address) == 0 &&
           listen(BusyListener, 0) == 0 &&
           connect(BusyHeld, AsSockaddr(address), sizeof address) == 0;
}

bool DtlRawIsBusy() {
    const sockaddr_un address = AddressOf("busy");
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Only a full queue gives EAGAIN; a missing or refusing listener gives another error and so
    // false. errno is read before close can change it.
    const bool busy = connect(probe, AsSockaddr(address), sizeof address) != 0 && errno == EAGAIN;
    close(probe);
    return busy;
}

// A blocking connect to a full backlog sleeps in the kernel until there is
// room or the listener has gone.
void DtlRawWaitWhileBusy() {
    const sockaddr_un address = AddressOf("busy");
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The result does not matter: success or failure, the wait is over.
    connect(client, AsSockaddr(address), sizeof address);
    close(client);
}

void DtlRawEndBusy() {
    // Closing the listener wakes the clients blocked in connect.
    close(BusyListener);
    close(BusyHeld);
    unlink(AddressOf("busy").sun_path);
}

double DtlProcessCpuMs() {
    timespec used;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    // Covers all threads of the process: 2 s and 500000000 ns give 2500 ms.
    return double(used.tv_sec) * 1e3 + double(used.tv_nsec) / 1e6;
}

void DtlRawAllowManyEnds() {
    // Each instance taken holds three descriptors, and its client one more.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // Raising the soft limit to the hard one needs no privilege; if it fails, the old limit
        // stands.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}
