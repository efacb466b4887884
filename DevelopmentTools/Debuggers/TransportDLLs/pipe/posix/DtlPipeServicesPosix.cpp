// The pipe services on POSIX: each joins a handle (DtlPosixHandles) to the
// rendezvous directory (DtlPosixRendezvous) or to the wire form on its
// connection (DtlPosixStream).
#include "../DtlPipeServices.h"
#include "DtlPosixHandles.h"
#include "DtlPosixLibc.h"
#include "DtlPosixRendezvous.h"
#include "DtlPosixStream.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int DtlNewStreamSocket() {
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return descriptor >= 0 && DtlFitsHandle(descriptor) ? descriptor : -1;
}

// Blocks until a client is queued on the listener, or its instance is torn
// down; cameFirst tells whether the client was there before the call.
bool DtlClientQueued(int listener, bool &cameFirst) {
    pollfd queued{listener, POLLIN, 0};
    int ready = poll(&queued, 1, 0);
    cameFirst = ready > 0;
    while (ready == 0 || (ready < 0 && errno == EINTR))
        ready = poll(&queued, 1, -1);
    return ready > 0;
}

// Fails with EPIPE once the client has closed its end, as a pipe whose client
// has gone reports it.
bool DtlClientStillThere(int connection) {
    pollfd closed{connection, 0, 0};
    if (poll(&closed, 1, 0) == 1 && (closed.revents & POLLHUP) != 0) {
        errno = EPIPE;
        return false;
    }
    return true;
}

// What the peer has not read yet of what was written on the connection.  A
// sandbox may refuse the ioctl; the socket's memory report counts the same
// bytes (the kernel's SK_MEMINFO_WMEM_ALLOC is its third word).
bool DtlUnreadBytes(int connection, int &unread) {
    if (ioctl(connection, DTL_UNREAD_BYTES, &unread) == 0)
        return true;
    uint32_t memory[9] = {};
    socklen_t size = sizeof memory;
    if (getsockopt(connection, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0 || size < 3 * 4)
        return false;
    unread = int(memory[2]);
    return true;
}

// Once the calls still using the end have left.
int32_t DtlCloseDescriptors(const DtlEnd &end) {
    DtlAwaitLastUse(end);
    if (end.listener >= 0)
        close(end.listener);
    return close(end.connection) == 0 ? 1 : 0;
}

} // namespace

DtlHandle DtlPipeCreateInstance(const char *name, uint32_t /* bufferSize */) {
    // Socket buffers stay the kernel's: the flush on close, not a small
    // buffer, is what makes the server wait for its client.
    const int listener = DtlNewStreamSocket();
    if (listener < 0)
        return nullptr;
    // Stands in for the client's connection until one comes: a copy of the
    // listener costs less than a socket of its own.
    const int connection = DtlDescriptorControl(listener, F_DUPFD_CLOEXEC, 0);
    if (connection < 0 || !DtlFitsHandle(connection)) {
        DtlCloseKeepingError(listener);
        return nullptr;
    }
    if (DtlPublishInstance(name, listener))
        return DtlIssueHandle(connection, listener);
    DtlCloseKeepingError(connection);
    DtlCloseKeepingError(listener);
    return nullptr;
}

bool DtlPipeWaitForClient(DtlHandle instance) {
    DtlUse use(instance);
    if (!use)
        return false;
    const DtlEnd &end = use.end;
    if (end.listener < 0) {
        errno = EBADF;
        return false;
    }
    const DtlInstanceState state = DtlInstanceState(DtlKeptWord(end, end.listener));
    // Asked again once connected: connected it stays, until its client leaves.
    if (state == DtlInstanceState::Taken)
        return DtlClientStillThere(end.connection);
    // The backlog holds one client, so while it waits there nobody else gets
    // in; shut before accepting, nobody gets in after it either.  After a
    // failed accept the client is still queued: the next wait takes it.
    bool cameFirst = true;
    if (state != DtlInstanceState::Shut) {
        if (!DtlClientQueued(end.listener, cameFirst))
            return false;
        if (use.Retired()) {
            errno = EBADF;
            return false;
        }
        // Marked taken first, while the full backlog still keeps others out, so
        // that the next client looking meets it in its place as seldom as can be.
        DtlMarkInstanceTaken(end.listener);
        DtlKeepWord(end, end.listener, uint32_t(DtlInstanceState::Shut));
        shutdown(end.listener, SHUT_RDWR);
    }
    int client;
    do
        client = accept4(end.listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (client < 0 && errno == EINTR);
    if (client < 0)
        return false;
    DtlKeepWord(end, end.listener, uint32_t(DtlInstanceState::Taken));
    if (!DtlPeerIsTrusted(client, geteuid())) {
        DtlCloseKeepingError(client);
        return false;
    }
    const bool placed = dup3(client, end.connection, O_CLOEXEC) == end.connection;
    DtlCloseKeepingError(client);
    // A client that came and went before the wait has used the instance up;
    // what it wrote stays readable on it.  One that came while we waited is
    // connected, whatever it has done since.
    return placed && (!cameFirst || DtlClientStillThere(end.connection));
}

void DtlPipeFlush(DtlHandle instance) {
    DtlUse use(instance);
    // Unread bytes stay counted against the writer until the peer reads
    // them or goes away; a teardown from another thread ends the wait too.
    for (uint32_t pause = 1; use && !use.Retired(); pause = pause < 8 ? pause * 2 : pause) {
        int unread = 0;
        if (!DtlUnreadBytes(use.end.connection, unread) || unread <= 0)
            return;
        poll(nullptr, 0, int(pause)); // a sleep of that many milliseconds
    }
}

void DtlPipeDisconnectClient(DtlHandle instance) {
    DtlUse use(instance);
    if (use)
        shutdown(use.end.connection, SHUT_RDWR);
}

int32_t DtlPipeCloseEnd(DtlHandle handle) {
    DtlEnd end;
    uint32_t instanceState;
    if (!DtlRetire(handle, end, instanceState))
        return 0;
    // Shutting down wakes every thread still blocked on this end; its
    // descriptors are closed once the last of them has left.
    if (end.listener >= 0) {
        DtlWithdrawInstance(end.listener, DtlInstanceState(instanceState));
        // A taken instance's listener was shut before it accepted.
        if (DtlInstanceState(instanceState) == DtlInstanceState::Free)
            shutdown(end.listener, SHUT_RDWR);
    }
    shutdown(end.connection, SHUT_RDWR);
    return DtlCloseDescriptors(end);
}

DtlHandle DtlPipeOpenClientEnd(const char *name) {
    const uid_t uid = geteuid();
    const int client = DtlTakeFreeInstance(name, uid);
    if (client < 0)
        return nullptr;
    if (DtlDescriptorControl(client, F_SETFL, 0) != 0 || !DtlPeerIsTrusted(client, uid)) {
        DtlCloseKeepingError(client);
        return nullptr;
    }
    if (!DtlFitsHandle(client))
        return nullptr;
    return DtlIssueHandle(client, -1);
}

bool DtlPipeOpenFoundBusy(void) { return errno == EBUSY; }

bool DtlPipeWaitForFreeInstance(const char *name, uint32_t timeoutMs) {
    return DtlAwaitFreeInstance(name, timeoutMs);
}

bool DtlPipeSetByteReadMode(DtlHandle) {
    return true; // a stream socket is a blocking byte stream already
}

bool DtlPipeWrite(DtlHandle handle, const void *data, uint32_t count, uint32_t *written) {
    *written = 0;
    DtlUse use(handle);
    return use && DtlSendWrite(use.end.connection, data, count, written);
}

bool DtlPipeRead(DtlHandle handle, void *buffer, uint32_t count, uint32_t *read) {
    *read = 0;
    DtlUse use(handle);
    if (!use)
        return false;
    const uint32_t owedBefore = DtlKeptWord(use.end, use.end.connection);
    uint32_t owed = owedBefore;
    const bool received = DtlReceiveBytes(use.end.connection, owed, buffer, count, read);
    if (owed != owedBefore) // the common read ends where a write ends
        DtlKeepWord(use.end, use.end.connection, owed);
    return received;
}
