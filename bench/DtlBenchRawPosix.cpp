#include "DtlBenchRaw.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cstdio>
#include <thread>

namespace {

int Listener = -1;

sockaddr_un Address() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/kaldtl-bench-raw-%u.sock",
                  unsigned(getuid()));
    return address;
}

} // namespace

bool DtlRawListen() {
    const sockaddr_un address = Address();
    unlink(address.sun_path);
    Listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return bind(Listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
           listen(Listener, 16) == 0;
}

DtlRawEnd DtlRawAccept() {
    const int client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    return client < 0 ? 0 : client + 1;
}

DtlRawEnd DtlRawConnect() {
    const sockaddr_un address = Address();
    const int end = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(end, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return end + 1;
    close(end);
    return 0;
}

bool DtlRawSend(DtlRawEnd end, const void *data, uint32_t count) {
    for (uint32_t sent = 0; sent < count;) {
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
        if (n <= 0)
            return false;
        got += uint32_t(n);
    }
    return true;
}

void DtlRawCloseServer(DtlRawEnd end) {
    int unread = 0;
    while (ioctl(int(end - 1), SIOCOUTQ, &unread) == 0 && unread > 0)
        std::this_thread::yield();
    close(int(end - 1));
}

void DtlRawCloseClient(DtlRawEnd end) { close(int(end - 1)); }

void DtlRawUnlisten() {
    close(Listener);
    unlink(Address().sun_path);
}

DtlRawTargets DtlRawDescription() { return {"raw AF_UNIX", 1.03, 1.05, 2.5}; }

void DtlRawAllowManyEnds() {
    // Each instance taken holds three descriptors, and its client one more.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}
