// POSIX pipe services on AF_UNIX stream sockets.
//
// A pipe name is a directory inside a per-user rendezvous directory,
// /tmp/kaldtl-<uid>/<name>/, and each instance is one listening socket in it.
// The socket file's first letter tells its state, so clients can tell free
// from busy without disturbing anyone:
//   T  being set up (not yet listening; never probed)
//   L  listening with no client: free
//   C  claimed: a client renamed it from L, and only that client connects
//   B  bound: the claiming client is connected, or has been
// Renaming is the claim, so exactly one client gets an instance; a file is
// probed with a connect only once its client is queued (B), so a probe can
// never be taken for the client.
//
// Each write goes on the socket as a 4-byte little-endian length, then the
// bytes. That lets a read take what has arrived plus the rest of any write
// already begun, as a pipe reader sees the whole of a write in progress.
#include "../DtlPipeServices.h"

#include <linux/sockios.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr char DTL_RENDEZVOUS_PREFIX[] = "/tmp/kaldtl-";
constexpr uint32_t DTL_FRAME_HEADER_SIZE = 4;
constexpr char DTL_STATE_SETUP = 'T', DTL_STATE_FREE = 'L', DTL_STATE_CLAIMED = 'C',
               DTL_STATE_BOUND = 'B';
constexpr char DTL_INSTANCE_STATES[] = {DTL_STATE_FREE, DTL_STATE_CLAIMED, DTL_STATE_BOUND};
// A claim connects within microseconds; one older than this was abandoned.
constexpr time_t DTL_CLAIM_SETTLED_SECONDS = 1;
// Handles carry two descriptors, each in half of a pointer.
constexpr unsigned DTL_HANDLE_HALF_BITS = sizeof(uintptr_t) * 4;
constexpr int DTL_DESCRIPTOR_LIMIT = 65535;
constexpr uint32_t DTL_POLL_MS = 5; // when the directory cannot be watched

// Per connection, what a pipe keeps in the kernel: the bytes of a write
// already begun that the reader has not taken yet.  Indexed by descriptor.
std::atomic<uint32_t> DtlBytesOwed[DTL_DESCRIPTOR_LIMIT];

struct DtlPath {
    char text[sizeof(sockaddr_un::sun_path)];
};

// ---- handles -------------------------------------------------------------

DtlHandle DtlMakeHandle(int listener, int connection) {
    return reinterpret_cast<DtlHandle>(
        (static_cast<uintptr_t>(listener + 1) << DTL_HANDLE_HALF_BITS) |
        static_cast<uintptr_t>(connection + 1));
}

int DtlConnectionOf(DtlHandle end) {
    const uintptr_t low = (uintptr_t(1) << DTL_HANDLE_HALF_BITS) - 1;
    return static_cast<int>(reinterpret_cast<uintptr_t>(end) & low) - 1;
}

int DtlListenerOf(DtlHandle end) { // -1 for a client end
    return static_cast<int>(reinterpret_cast<uintptr_t>(end) >>
                            DTL_HANDLE_HALF_BITS) - 1;
}

bool DtlFitsHandle(int descriptor) {
    if (descriptor < DTL_DESCRIPTOR_LIMIT)
        return true;
    close(descriptor);
    errno = EMFILE;
    return false;
}

// Releases what a failed call had opened, leaving the failure's errno.
void DtlCloseKeepingError(int descriptor) {
    const int error = errno;
    close(descriptor);
    errno = error;
}

// ---- the rendezvous directory --------------------------------------------

// As tmux checks its socket directory: ours, a real directory, private.
bool DtlIsPrivateDirectory(const char *path) {
    struct stat status;
    if (lstat(path, &status) != 0)
        return false;
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool DtlPrivateDirectory(const char *path, bool create) {
    if (create && mkdir(path, S_IRWXU) != 0 && errno != EEXIST)
        return false;
    return DtlIsPrivateDirectory(path);
}

// The name's last component, after the Windows-style "\\.\pipe\" prefix.
const char *DtlBaseName(const char *pipeName) {
    const char *base = pipeName;
    for (const char *c = pipeName; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/')
            base = c + 1;
    return base;
}

bool DtlInstanceDirectory(const char *pipeName, bool create, DtlPath &directory) {
    const unsigned uid = geteuid();
    std::snprintf(directory.text, sizeof directory.text, "%s%u",
                  DTL_RENDEZVOUS_PREFIX, uid);
    if (!DtlPrivateDirectory(directory.text, create))
        return false;
    const size_t used = std::strlen(directory.text);
    std::snprintf(directory.text + used, sizeof directory.text - used, "/%s",
                  DtlBaseName(pipeName));
    return DtlPrivateDirectory(directory.text, create);
}

bool DtlJoin(const char *directory, const char *name, sockaddr_un &address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof address.sun_path,
                                     "%s/%s", directory, name);
    if (length < 0 || size_t(length) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The same instance's file in another state: only the first letter of the
// last component differs.
sockaddr_un DtlInState(sockaddr_un address, char state) {
    char *slash = std::strrchr(address.sun_path, '/');
    slash[1] = state;
    return address;
}

bool DtlBoundAddress(int listener, sockaddr_un &address) {
    socklen_t size = sizeof address;
    return getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) == 0;
}

const sockaddr *DtlAsSockaddr(const sockaddr_un &address) {
    return reinterpret_cast<const sockaddr *>(&address);
}

// ---- peers ---------------------------------------------------------------

bool DtlPeerIsTrusted(int connection) {
    ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    if (peer.uid == geteuid() || peer.uid == 0)
        return true;
    errno = EACCES;
    return false;
}

// ---- finding instances ---------------------------------------------------

// Refused: the rendezvous directory failed its checks; errno says why.
enum class DtlSurvey { None, Busy, Free, Refused };

// Probes or claims one instance file: a connect that nobody answers means
// its server is gone, and only then is the file removed.
struct DtlProbe {
    int claimed = -1;
    bool answered = false;
};

DtlProbe DtlKnock(const sockaddr_un &address, bool claim) {
    DtlProbe probe;
    const int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketFd < 0)
        return probe;
    const bool connected = connect(socketFd, DtlAsSockaddr(address), sizeof address) == 0;
    const int error = errno;
    if (connected && claim) {
        probe.claimed = socketFd;
        return probe;
    }
    close(socketFd);
    probe.answered = connected || error == EAGAIN;
    if (!connected && error == ECONNREFUSED)
        unlink(address.sun_path);
    return probe;
}

bool DtlClaimSettled(const sockaddr_un &address) {
    struct stat status;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return lstat(address.sun_path, &status) == 0 &&
           now.tv_sec - status.st_ctim.tv_sec >= DTL_CLAIM_SETTLED_SECONDS;
}

// Takes a free instance: the rename makes it ours alone, then we connect.
int DtlClaim(const sockaddr_un &free, bool &taken) {
    const sockaddr_un claimed = DtlInState(free, DTL_STATE_CLAIMED);
    taken = rename(free.sun_path, claimed.sun_path) != 0;
    if (taken)
        return -1; // another client was quicker
    const DtlProbe probe = DtlKnock(claimed, true);
    if (probe.claimed >= 0)
        rename(claimed.sun_path, DtlInState(free, DTL_STATE_BOUND).sun_path);
    return probe.claimed;
}

// Walks the instances of a pipe.  With claim, takes the first free one that
// answers and returns its socket; without, reports what is there, taking
// nothing.
DtlSurvey DtlWalkInstances(const char *pipeName, bool claim, int &claimed) {
    claimed = -1;
    DtlPath directory;
    if (!DtlInstanceDirectory(pipeName, false, directory))
        return errno == ENOENT ? DtlSurvey::None : DtlSurvey::Refused;
    DIR *listing = opendir(directory.text);
    if (listing == nullptr)
        return errno == ENOENT ? DtlSurvey::None : DtlSurvey::Refused;
    DtlSurvey found = DtlSurvey::None;
    while (const dirent *entry = readdir(listing)) {
        const char state = entry->d_name[0];
        sockaddr_un address;
        if (std::memchr(DTL_INSTANCE_STATES, state, sizeof DTL_INSTANCE_STATES) == nullptr ||
            !DtlJoin(directory.text, entry->d_name, address))
            continue;
        if (state == DTL_STATE_FREE && !claim) {
            found = DtlSurvey::Free;
            break;
        }
        if (state == DTL_STATE_FREE) {
            bool taken = false;
            claimed = DtlClaim(address, taken);
            if (claimed >= 0) {
                found = DtlSurvey::Free;
                break;
            }
            if (taken)
                found = DtlSurvey::Busy;
            continue;
        }
        if (state == DTL_STATE_CLAIMED && !DtlClaimSettled(address)) {
            found = DtlSurvey::Busy; // its client is connecting right now
            continue;
        }
        if (DtlKnock(address, false).answered)
            found = DtlSurvey::Busy;
    }
    closedir(listing);
    return found;
}

// ---- moving bytes --------------------------------------------------------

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

// Blocks for exactly count bytes of a write the peer has begun.
bool DtlReceiveAll(int connection, unsigned char *into, uint32_t count,
                   uint32_t &moved) {
    uint32_t got = 0;
    while (got < count) {
        const ssize_t n = recv(connection, into + got, count - got, MSG_WAITALL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EPIPE; // the peer closed its end
            moved += got;
            return false;
        }
        got += uint32_t(n);
    }
    moved += got;
    return true;
}

// Removes the headers of further writes that one receive took in along with
// the first, keeping their bytes in order.  Returns the bytes now in place
// and leaves in owed what the last write begun still has to deliver.
bool DtlUnframe(int connection, unsigned char *bytes, uint32_t arrived,
                uint32_t firstLength, uint32_t &delivered, uint32_t &owed) {
    delivered = firstLength < arrived ? firstLength : arrived;
    owed = firstLength - delivered;
    uint32_t scan = delivered;
    while (scan < arrived) {
        unsigned char header[DTL_FRAME_HEADER_SIZE];
        const uint32_t have = arrived - scan < DTL_FRAME_HEADER_SIZE
                                  ? arrived - scan
                                  : DTL_FRAME_HEADER_SIZE;
        std::memcpy(header, bytes + scan, have);
        scan += have;
        uint32_t unused = 0;
        if (have < DTL_FRAME_HEADER_SIZE &&
            !DtlReceiveAll(connection, header + have, DTL_FRAME_HEADER_SIZE - have, unused))
            return false;
        const uint32_t length = DtlGetLength(header);
        const uint32_t take = length < arrived - scan ? length : arrived - scan;
        std::memmove(bytes + delivered, bytes + scan, take);
        delivered += take;
        scan += take;
        owed = length - take;
    }
    return true;
}

// The common path: one receive takes the next header and what has arrived.
bool DtlReceiveFresh(int connection, unsigned char *bytes, uint32_t count,
                     uint32_t &delivered, uint32_t &owed) {
    unsigned char header[DTL_FRAME_HEADER_SIZE];
    iovec parts[2] = {{header, DTL_FRAME_HEADER_SIZE}, {bytes, count}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n;
    do
        n = recvmsg(connection, &message, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n == 0)
            errno = EPIPE;
        return false;
    }
    if (uint32_t(n) < DTL_FRAME_HEADER_SIZE) {
        uint32_t unused = 0;
        if (!DtlReceiveAll(connection, header + n, DTL_FRAME_HEADER_SIZE - uint32_t(n), unused))
            return false;
        n = DTL_FRAME_HEADER_SIZE;
    }
    return DtlUnframe(connection, bytes, uint32_t(n) - DTL_FRAME_HEADER_SIZE,
                      DtlGetLength(header), delivered, owed);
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

void DtlSleepMs(uint32_t ms) {
    const timespec pause{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

uint64_t DtlNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

} // namespace

DtlHandle DtlPipeCreateInstance(const char *name, uint32_t /* bufferSize */) {
    // Socket buffers stay the kernel's: the flush on close, not a small
    // buffer, is what makes the server wait for its client.
    DtlPath directory;
    if (!DtlInstanceDirectory(name, true, directory))
        return nullptr;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || !DtlFitsHandle(listener))
        return nullptr;
    // Stands in for the client's connection until one comes.
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0 || !DtlFitsHandle(connection)) {
        DtlCloseKeepingError(listener);
        return nullptr;
    }
    char fileName[32];
    std::snprintf(fileName, sizeof fileName, "%c%ld-%d", DTL_STATE_SETUP,
                  long(getpid()), listener);
    sockaddr_un setup;
    // Listening before it is visible as free: nobody may take it for dead.
    const bool created =
        DtlJoin(directory.text, fileName, setup) &&
        bind(listener, DtlAsSockaddr(setup), sizeof setup) == 0 &&
        chmod(setup.sun_path, S_IRUSR | S_IWUSR) == 0 && listen(listener, 0) == 0 &&
        rename(setup.sun_path, DtlInState(setup, DTL_STATE_FREE).sun_path) == 0;
    if (!created) {
        const int error = errno;
        unlink(setup.sun_path);
        errno = error;
        DtlCloseKeepingError(connection);
        DtlCloseKeepingError(listener);
        return nullptr;
    }
    DtlBytesOwed[connection].store(0, std::memory_order_relaxed);
    return DtlMakeHandle(listener, connection);
}

bool DtlPipeWaitForClient(DtlHandle instance) {
    const int listener = DtlListenerOf(instance);
    int client;
    do
        client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (client < 0 && errno == EINTR);
    if (client < 0)
        return false;
    if (!DtlPeerIsTrusted(client)) {
        DtlCloseKeepingError(client);
        return false;
    }
    const int connection = DtlConnectionOf(instance);
    const bool placed = dup3(client, connection, O_CLOEXEC) == connection;
    DtlCloseKeepingError(client);
    DtlBytesOwed[connection].store(0, std::memory_order_relaxed);
    return placed;
}

void DtlPipeFlush(DtlHandle instance) {
    // Unread bytes stay counted against the writer until the peer reads
    // them or goes away.
    const int connection = DtlConnectionOf(instance);
    for (uint32_t pause = 1;; pause = pause < 8 ? pause * 2 : pause) {
        int unread = 0;
        if (ioctl(connection, SIOCOUTQ, &unread) != 0 || unread <= 0)
            return;
        DtlSleepMs(pause);
    }
}

void DtlPipeDisconnectClient(DtlHandle instance) {
    shutdown(DtlConnectionOf(instance), SHUT_RDWR);
}

int32_t DtlPipeCloseEnd(DtlHandle end) {
    const int listener = DtlListenerOf(end);
    const int connection = DtlConnectionOf(end);
    if (listener >= 0) {
        sockaddr_un bound;
        if (DtlBoundAddress(listener, bound))
            for (const char state : DTL_INSTANCE_STATES)
                unlink(DtlInState(bound, state).sun_path);
        close(listener);
    }
    DtlBytesOwed[connection].store(0, std::memory_order_relaxed);
    return close(connection) == 0 ? 1 : 0;
}

DtlHandle DtlPipeOpenClientEnd(const char *name) {
    int client;
    const DtlSurvey found = DtlWalkInstances(name, true, client);
    if (client < 0) {
        if (found != DtlSurvey::Refused)
            errno = found == DtlSurvey::Busy ? EBUSY : ENOENT;
        return nullptr;
    }
    const int flags = fcntl(client, F_GETFL);
    if (flags < 0 || fcntl(client, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        !DtlPeerIsTrusted(client)) {
        DtlCloseKeepingError(client);
        return nullptr;
    }
    if (!DtlFitsHandle(client))
        return nullptr;
    DtlBytesOwed[client].store(0, std::memory_order_relaxed);
    return DtlMakeHandle(-1, client);
}

bool DtlPipeOpenFoundBusy(void) { return errno == EBUSY; }

// Sleeps until something in the pipe's directory changes (an instance
// created, freed or gone), or for at most ms; the watch starts before the
// caller's first look, so no change is missed.
class DtlDirectoryWatch {
public:
    explicit DtlDirectoryWatch(const char *pipeName) {
        DtlPath directory;
        if (!DtlInstanceDirectory(pipeName, false, directory))
            return;
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 &&
            inotify_add_watch(watch_, directory.text, IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
            close(watch_);
            watch_ = -1;
        }
    }
    ~DtlDirectoryWatch() {
        if (watch_ >= 0)
            close(watch_);
    }
    DtlDirectoryWatch(const DtlDirectoryWatch &) = delete;
    DtlDirectoryWatch &operator=(const DtlDirectoryWatch &) = delete;

    void Sleep(uint32_t ms) {
        if (watch_ < 0)
            return DtlSleepMs(ms < DTL_POLL_MS ? ms : DTL_POLL_MS);
        pollfd changed{watch_, POLLIN, 0};
        if (poll(&changed, 1, int(ms)) > 0) {
            alignas(inotify_event) char events[4096];
            while (read(watch_, events, sizeof events) > 0) {
            }
        }
    }

private:
    int watch_ = -1;
};

bool DtlPipeWaitForFreeInstance(const char *name, uint32_t timeoutMs) {
    const uint64_t deadline = DtlNowMs() + timeoutMs;
    DtlDirectoryWatch watch(name);
    for (;;) {
        int unused;
        const DtlSurvey found = DtlWalkInstances(name, false, unused);
        if (found == DtlSurvey::Free)
            return true;
        if (found == DtlSurvey::Refused)
            return false;
        if (found == DtlSurvey::None) {
            errno = ENOENT;
            return false;
        }
        const uint64_t now = DtlNowMs();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        watch.Sleep(uint32_t(deadline - now));
    }
}

bool DtlPipeSetByteReadMode(DtlHandle) {
    return true; // a stream socket is a blocking byte stream already
}

bool DtlPipeWrite(DtlHandle end, const void *data, uint32_t count,
                  uint32_t *written) {
    *written = 0;
    if (count == 0)
        return true; // an empty write carries nothing and wakes nobody
    unsigned char header[DTL_FRAME_HEADER_SIZE];
    DtlPutLength(header, count);
    iovec storage[2] = {{header, DTL_FRAME_HEADER_SIZE},
                        {const_cast<void *>(data), count}};
    iovec *parts = storage;
    int partCount = 2;
    size_t total = 0;
    while (partCount > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(partCount);
        const ssize_t sent = sendmsg(DtlConnectionOf(end), &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            break;
        total += size_t(sent);
        DtlSkipSent(parts, partCount, size_t(sent));
    }
    *written = total > DTL_FRAME_HEADER_SIZE ? uint32_t(total - DTL_FRAME_HEADER_SIZE) : 0;
    return partCount == 0;
}

bool DtlPipeRead(DtlHandle end, void *buffer, uint32_t count, uint32_t *read) {
    *read = 0;
    if (count == 0)
        return true;
    const int connection = DtlConnectionOf(end);
    unsigned char *const bytes = static_cast<unsigned char *>(buffer);
    std::atomic<uint32_t> &owedSlot = DtlBytesOwed[connection];
    uint32_t owed = owedSlot.load(std::memory_order_relaxed);
    uint32_t delivered = 0;
    if (owed == 0 && !DtlReceiveFresh(connection, bytes, count, delivered, owed))
        return false;
    const uint32_t rest = owed < count - delivered ? owed : count - delivered;
    const bool complete = DtlReceiveAll(connection, bytes + delivered, rest, delivered);
    owedSlot.store(owed - rest, std::memory_order_relaxed);
    *read = delivered;
    return complete;
}
