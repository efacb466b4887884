// Writing frames and reading them back as a byte stream.
#include "DtlPosixStream.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

constexpr uint32_t DTL_FRAME_HEADER_SIZE = 4;
// Up to this many bytes a transfer goes through a stack copy and one plain
// send or recv: copying up to a page costs less than the kernel's
// scatter-gather path.
constexpr uint32_t DTL_COPY_LIMIT = 4096;

void DtlPutLength(unsigned char *header, uint32_t length) {
    for (uint32_t i = 0; i < DTL_FRAME_HEADER_SIZE; ++i)
        header[i] = static_cast<unsigned char>(length >> (8 * i));
}

uint32_t DtlGetLength(const unsigned char *header) {
    uint32_t length = 0;
    for (uint32_t i = 0; i < DTL_FRAME_HEADER_SIZE; ++i)
        length |= uint32_t(header[i]) << (8 * i);
    return length;
}

// A peer gone is a broken pipe, however the socket happened to say it.
bool DtlFailPeerGone() {
    if (errno == ECONNRESET)
        errno = EPIPE;
    return false;
}

bool DtlFailAtEnd() {
    errno = EPIPE;
    return false;
}

// ---- writing -------------------------------------------------------------

ssize_t DtlSendSome(int connection, const iovec *parts, int count) {
    if (count == 1)
        return send(connection, parts->iov_base, parts->iov_len, MSG_NOSIGNAL);
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(parts);
    message.msg_iovlen = size_t(count);
    return sendmsg(connection, &message, MSG_NOSIGNAL);
}

void DtlSkipSent(iovec *&parts, int &count, size_t sent) {
    while (count > 0 && sent >= parts->iov_len) {
        sent -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<char *>(parts->iov_base) + sent;
        parts->iov_len -= sent;
    }
}

// Sends every part; total is what left, whatever happened.
bool DtlSendAll(int connection, iovec *parts, int count, size_t &total) {
    total = 0;
    while (count > 0) {
        const ssize_t sent = DtlSendSome(connection, parts, count);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return false;
        total += size_t(sent);
        DtlSkipSent(parts, count, size_t(sent));
    }
    return true;
}

// ---- reading -------------------------------------------------------------

// Blocks for exactly count bytes that a write already begun still owes.
bool DtlReceiveOwed(int connection, unsigned char *into, uint32_t count, uint32_t &delivered) {
    uint32_t got = 0;
    while (got < count) {
        const ssize_t n = recv(connection, into + got, count - got, MSG_WAITALL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            delivered += got;
            return n == 0 ? DtlFailAtEnd() : DtlFailPeerGone();
        }
        got += uint32_t(n);
    }
    delivered += got;
    return true;
}

// What one receive at a write boundary brought: a header, then region bytes
// that may hold further headers.
struct DtlBurst {
    unsigned char header[DTL_FRAME_HEADER_SIZE];
    unsigned char *region;
    uint32_t size;
};

enum class DtlReceived { Bytes, Nothing, Failed };

// Takes up to room bytes of data and the header before them.  Small reads go
// through the stack buffer, large ones straight into the host's buffer.
DtlReceived DtlReceiveBurst(int connection, unsigned char *into, uint32_t room, int flags,
                            unsigned char *stack, DtlBurst &burst) {
    ssize_t n;
    if (room <= DTL_COPY_LIMIT) {
        do
            n = recv(connection, stack, DTL_FRAME_HEADER_SIZE + room, flags);
        while (n < 0 && errno == EINTR);
        burst.region = stack + DTL_FRAME_HEADER_SIZE;
    } else {
        iovec parts[2] = {{burst.header, DTL_FRAME_HEADER_SIZE}, {into, room}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        do
            n = recvmsg(connection, &message, flags);
        while (n < 0 && errno == EINTR);
        burst.region = into;
    }
    // After the first bytes, a read takes only what is there; an end or an
    // error shows on the next read, as a pipe reports it.
    if (n <= 0 && flags != 0)
        return DtlReceived::Nothing;
    if (n <= 0) {
        if (n == 0)
            errno = EPIPE;
        DtlFailPeerGone();
        return DtlReceived::Failed;
    }
    const uint32_t have = uint32_t(n) < DTL_FRAME_HEADER_SIZE ? uint32_t(n) : DTL_FRAME_HEADER_SIZE;
    if (room <= DTL_COPY_LIMIT)
        std::memcpy(burst.header, stack, have);
    // The rest of a header is on its way with the write it starts.
    uint32_t unused = 0;
    if (have < DTL_FRAME_HEADER_SIZE &&
        !DtlReceiveOwed(connection, burst.header + have, DTL_FRAME_HEADER_SIZE - have, unused))
        return DtlReceived::Failed;
    if (have < DTL_FRAME_HEADER_SIZE)
        n = DTL_FRAME_HEADER_SIZE;
    burst.size = uint32_t(n) - DTL_FRAME_HEADER_SIZE;
    return DtlReceived::Bytes;
}

// Moves the burst's data into place, dropping the headers between writes;
// leaves in owed what the last write begun has still to deliver.
bool DtlUnframe(int connection, DtlBurst &burst, unsigned char *into, uint32_t &delivered,
                uint32_t &owed) {
    uint32_t length = DtlGetLength(burst.header);
    uint32_t scan = 0;
    for (;;) {
        const uint32_t left = burst.size - scan;
        const uint32_t take = length < left ? length : left;
        if (burst.region + scan != into + delivered)
            std::memmove(into + delivered, burst.region + scan, take);
        delivered += take;
        scan += take;
        owed = length - take;
        if (scan == burst.size)
            return true;
        unsigned char header[DTL_FRAME_HEADER_SIZE];
        const uint32_t have = burst.size - scan < DTL_FRAME_HEADER_SIZE ? burst.size - scan
                                                                         : DTL_FRAME_HEADER_SIZE;
        std::memcpy(header, burst.region + scan, have);
        scan += have;
        uint32_t unused = 0;
        if (have < DTL_FRAME_HEADER_SIZE &&
            !DtlReceiveOwed(connection, header + have, DTL_FRAME_HEADER_SIZE - have, unused))
            return false;
        length = DtlGetLength(header);
    }
}

// A zero-count read moves nothing: it waits until something has arrived, and
// fails only when the peer is gone and nothing is left to read, as a pipe's
// does.
bool DtlAwaitSomething(int connection) {
    const int error = errno;
    char byte;
    ssize_t n;
    do
        n = recv(connection, &byte, 1, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n == 0)
        return DtlFailAtEnd();
    if (n < 0)
        return DtlFailPeerGone();
    errno = error;
    return true;
}

} // namespace

bool DtlSendWrite(int connection, const void *data, uint32_t count, uint32_t *written) {
    *written = 0;
    if (count == 0)
        return send(connection, data, 0, MSG_NOSIGNAL) == 0 || DtlFailPeerGone();
    unsigned char header[DTL_FRAME_HEADER_SIZE];
    unsigned char copy[DTL_FRAME_HEADER_SIZE + DTL_COPY_LIMIT];
    iovec storage[2] = {{header, DTL_FRAME_HEADER_SIZE}, {const_cast<void *>(data), count}};
    int parts = 2;
    if (count <= DTL_COPY_LIMIT) {
        DtlPutLength(copy, count);
        std::memcpy(copy + DTL_FRAME_HEADER_SIZE, data, count);
        storage[0] = {copy, DTL_FRAME_HEADER_SIZE + count};
        parts = 1;
    } else {
        DtlPutLength(header, count);
    }
    size_t total = 0;
    const bool sent = DtlSendAll(connection, storage, parts, total);
    *written = total > DTL_FRAME_HEADER_SIZE ? uint32_t(total - DTL_FRAME_HEADER_SIZE) : 0;
    if (sent)
        return true;
    if (total > 0) {
        const int error = errno;
        shutdown(connection, SHUT_WR);
        errno = error;
    }
    return DtlFailPeerGone();
}

bool DtlReceiveBytes(int connection, uint32_t &owed, void *buffer, uint32_t count,
                     uint32_t *read) {
    *read = 0;
    if (count == 0)
        return DtlAwaitSomething(connection);
    unsigned char *const into = static_cast<unsigned char *>(buffer);
    unsigned char stack[DTL_FRAME_HEADER_SIZE + DTL_COPY_LIMIT];
    const int error = errno;
    uint32_t delivered = 0;
    int flags = 0; // wait only until something has arrived
    bool complete = true;
    while (delivered < count) {
        if (owed > 0) {
            const uint32_t take = owed < count - delivered ? owed : count - delivered;
            const uint32_t before = delivered;
            complete = DtlReceiveOwed(connection, into + delivered, take, delivered);
            owed -= delivered - before;
            if (!complete)
                break;
        } else {
            DtlBurst burst;
            const DtlReceived got =
                DtlReceiveBurst(connection, into + delivered, count - delivered, flags, stack, burst);
            if (got == DtlReceived::Nothing) {
                errno = error; // all that was written is taken: a short read, no error
                break;
            }
            complete = got == DtlReceived::Bytes &&
                       DtlUnframe(connection, burst, into, delivered, owed);
            if (!complete)
                break;
        }
        flags = MSG_DONTWAIT;
    }
    *read = delivered;
    // Bytes taken before an end or a failure are this read's short result, as
    // a pipe delivers them; the next read meets the end.
    if (!complete && delivered > 0) {
        errno = error;
        return true;
    }
    return complete;
}
