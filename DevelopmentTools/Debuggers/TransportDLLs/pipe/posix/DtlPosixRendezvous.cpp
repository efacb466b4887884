// Publishing, finding, taking and cleaning up instance files.
#include "DtlPosixRendezvous.h"
#include "DtlPosixLibc.h"
#include "DtlPosixPlaces.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A waiter sleeps until something rings it or a busy server it watches
// ends; what it cannot watch (a server of another PID namespace, no
// pidfd_open, a peer that does not ring as it closes) it finds by looking
// again this often.
constexpr uint32_t DTL_FALLBACK_LOOK_MS = 1000;
constexpr uint32_t DTL_POLL_MS = 5; // when a doorbell cannot be made
// How long a live server that closed the busy instance has to make its next
// before a waiter finding nothing gives up.
constexpr uint32_t DTL_SUCCESSOR_GRACE_MS = 40;
constexpr size_t DTL_ENDED_REMEMBERED = 32; // pids met with no process, per wait

// ---- liveness ------------------------------------------------------------

// Foreign: a socket of another type under an instance's name, not ours.
enum class DtlLiveness { Alive, Dead, Gone, Foreign, Failed };

// Asks whether a file's socket is alive with a datagram connect: a live
// stream socket refuses the wrong type, a dead one refuses the connection.
class DtlProber {
public:
    DtlProber() = default;
    ~DtlProber() { Close(); }
    DtlProber(const DtlProber &) = delete;
    DtlProber &operator=(const DtlProber &) = delete;

    DtlLiveness Probe(const sockaddr_un &address) {
        if (socket_ < 0)
            Open();
        if (socket_ < 0)
            return DtlLiveness::Failed;
        if (connect(socket_, DtlAsSockaddr(address), sizeof address) == 0) {
            // A connected sequenced-packet socket asks nothing more.
            if (packet_)
                Close();
            return DtlLiveness::Foreign; // a socket of its type: not ours to take or remove
        }
        switch (errno) {
        case EPROTOTYPE:
            return StreamOrForeign(address);
        case ECONNREFUSED:
            return DtlLiveness::Dead;
        case ENOENT:
            return DtlLiveness::Gone;
        case ENOMEM:
        case ENOBUFS:
            return DtlLiveness::Failed;
        default:
            return DtlLiveness::Alive;
        }
    }

    // Wakes a waiter with the ring's words; false with ECONNREFUSED when it
    // is gone.
    bool Ring(const sockaddr_un &address, const char *ring, size_t size) {
        if (socket_ < 0)
            Open();
        return socket_ >= 0 && sendto(socket_, ring, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                      DtlAsSockaddr(address), sizeof address) == ssize_t(size);
    }

    // Removes the file when its socket is dead.
    DtlLiveness Sweep(const sockaddr_un &address) {
        const DtlLiveness liveness = Probe(address);
        if (liveness == DtlLiveness::Dead)
            unlink(address.sun_path);
        return liveness;
    }

private:
    // Where a sandbox refuses datagram sockets, a sequenced-packet one asks
    // the same: a stream socket refuses it as the wrong type too.  (Its
    // rings fail: waiters without doorbells poll.)
    void Open() {
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        packet_ = socket_ < 0;
        if (packet_)
            socket_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }

    void Close() {
        if (socket_ >= 0)
            close(socket_);
        socket_ = -1;
    }

    // A live socket of the wrong type for a datagram is a stream or a
    // sequenced-packet one; only a stream socket can be an instance, and it
    // refuses a sequenced-packet connect as the wrong type too.
    DtlLiveness StreamOrForeign(const sockaddr_un &address) {
        const int packet = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (packet < 0)
            return DtlLiveness::Alive; // cannot tell: taken for what it looks like
        const bool stream = connect(packet, DtlAsSockaddr(address), sizeof address) != 0 &&
                            errno == EPROTOTYPE;
        const bool gone = !stream && errno == ENOENT;
        close(packet);
        return stream ? DtlLiveness::Alive : gone ? DtlLiveness::Gone : DtlLiveness::Foreign;
    }

    int socket_ = -1;
    bool packet_ = false;
};

// ---- what a process has met ----------------------------------------------

// The free-looking files this process found busy lately: an instance serves
// one client, so a file once busy stays so.  A wait passes them over as busy,
// so a client's attempts are never spent on a file it has just met busy when
// it could not be marked (no inodes for its place, a file in the way).
constexpr size_t DTL_BUSY_REMEMBERED = 32;
std::atomic<uint64_t> DtlBusyMet[DTL_BUSY_REMEMBERED];
std::atomic<uint32_t> DtlBusyMetNext{0};

// A name's fingerprint (FNV-1a); 0 marks an empty entry.
uint64_t DtlFingerprint(const char *name) {
    uint64_t hash = 14695981039346656037ull;
    for (const char *c = name; *c != '\0'; ++c)
        hash = (hash ^ uint8_t(*c)) * 1099511628211ull;
    return hash == 0 ? 1 : hash;
}

void DtlRememberBusy(const char *name) {
    const uint64_t print = DtlFingerprint(name);
    for (const std::atomic<uint64_t> &met : DtlBusyMet)
        if (met.load(std::memory_order_relaxed) == print)
            return;
    const uint32_t at = DtlBusyMetNext.fetch_add(1, std::memory_order_relaxed);
    DtlBusyMet[at % DTL_BUSY_REMEMBERED].store(print, std::memory_order_relaxed);
}

bool DtlMetBusy(const char *name) {
    const uint64_t print = DtlFingerprint(name);
    for (const std::atomic<uint64_t> &met : DtlBusyMet)
        if (met.load(std::memory_order_relaxed) == print)
            return true;
    return false;
}

// A socket of a dead process of the same pid and socket number holding the
// name (a reboot, a PID namespace) is removed; one gone meanwhile is gone.
// Anything that is not a socket is foreign and stays.
bool DtlClearedNamesake(const sockaddr_un &namesake, DtlProber &prober) {
    if (!DtlIsSocketFile(namesake.sun_path))
        return !DtlStillThere(namesake.sun_path);
    const DtlLiveness liveness = prober.Sweep(namesake);
    return liveness == DtlLiveness::Dead || liveness == DtlLiveness::Gone;
}

// Marks a free instance taken: its place (and taken/ itself) made if
// missing, a dead namesake in the way removed.  False where the move cannot
// be made (no inodes, a file in the way), or the file had gone: another
// process marked it first.
bool DtlMarkTaken(const sockaddr_un &free, DtlProber &prober) {
    const sockaddr_un taken = DtlInState(free, DTL_STATE_TAKEN);
    char place[sizeof taken.sun_path], takenRoot[sizeof taken.sun_path];
    std::snprintf(place, sizeof place, "%s", taken.sun_path);
    *std::strrchr(place, '/') = '\0';
    std::snprintf(takenRoot, sizeof takenRoot, "%s", place);
    *std::strrchr(takenRoot, '/') = '\0';
    // A tidier may remove an empty place between its making and the move.
    for (int tries = 0; tries < 3; ++tries) {
        if (!DtlRealPlace(takenRoot) || !DtlRealPlace(place))
            return false;
        if (DtlMoveNoReplace(free.sun_path, taken.sun_path))
            return true;
        const bool again = errno == EEXIST ? DtlClearedNamesake(taken, prober)
                                           : errno == ENOENT && DtlStillThere(free.sun_path);
        if (!again)
            return false;
    }
    return false;
}

enum class DtlSurvey { None, Busy, Free, Failed };

// Whether no process of this pid lives here; pid 0 (a place not named as
// ours) never does.
bool DtlProcessEnded(long pid) {
    return pid <= 0 || (kill(pid_t(pid), 0) != 0 && errno == ESRCH);
}

// An empty place goes only once its server has ended: a live one would make
// it again for its next client.  (A pid of another PID namespace can mislead
// this either way; that costs an empty place kept or made again, no more.)
void DtlRemovePlaceOfEnded(const DtlPath &place, long pid) {
    if (DtlProcessEnded(pid))
        rmdir(place.text); // fails while a file is left
}

// Probes the files of one place until one is alive, whose server it names;
// dead ones go.  A place removed meanwhile holds nothing; one that cannot be
// read fails the look.
DtlSurvey DtlAnyLiveIn(const DtlPath &place, char state, DtlProber &prober, long &server) {
    DtlListing listing(place);
    if (!listing.IsOpen())
        return listing.Vanished() ? DtlSurvey::None : DtlSurvey::Failed;
    DtlSurvey found = DtlSurvey::None;
    const bool read = listing.ForEachFile(state, [&](const char *name) {
        sockaddr_un address;
        if (!DtlJoin(place, name, address))
            return false;
        const DtlLiveness liveness = prober.Sweep(address);
        if (liveness == DtlLiveness::Alive && !DtlParseFileName(name, state, server))
            server = 0;
        if (liveness == DtlLiveness::Alive)
            found = DtlSurvey::Busy;
        if (liveness == DtlLiveness::Failed)
            found = DtlSurvey::Failed;
        return found != DtlSurvey::None;
    });
    return read ? found : DtlSurvey::Failed;
}

// Whether any instance but the free ones is alive, and the server of the one
// met; dead files met go, and the places of ended server processes left empty.
DtlSurvey DtlAnyLiveInstance(const DtlPath &directory, DtlProber &prober, long &server) {
    DtlSurvey found = DtlSurvey::None;
    const bool read = DtlForEachTakenPlace(directory, [&](const DtlPath &place, const char *pid) {
        found = DtlAnyLiveIn(place, DTL_STATE_TAKEN, prober, server);
        long placePid;
        if (found == DtlSurvey::None)
            DtlRemovePlaceOfEnded(place, DtlParsePidPlace(pid, placePid) ? placePid : 0);
        return found != DtlSurvey::None;
    });
    if (!read)
        return DtlSurvey::Failed;
    if (found != DtlSurvey::None)
        return found;
    return DtlAnyLiveIn(DtlPlace(directory, DTL_STATE_SETUP), DTL_STATE_SETUP, prober, server);
}

// One connect to a free instance's file; its outcome as a survey.
DtlSurvey DtlTryInstance(const sockaddr_un &address, int connector, DtlProber &prober) {
    if (connect(connector, DtlAsSockaddr(address), sizeof address) == 0)
        return DtlSurvey::Free;
    switch (errno) {
    case EAGAIN: // its one place is held by a client the server has not accepted yet
        return DtlSurvey::Busy;
    case ECONNREFUSED: // accepted and shut, or dead
        switch (prober.Sweep(address)) {
        case DtlLiveness::Alive:
            return DtlSurvey::Busy;
        case DtlLiveness::Failed:
            return DtlSurvey::Failed;
        default:
            return DtlSurvey::None;
        }
    case ENOENT: // taken or gone meanwhile; the walk over taken files tells
    case EPROTOTYPE: // a socket of another type: not an instance
        return DtlSurvey::None;
    default:
        return DtlSurvey::Failed;
    }
}

// One walk over the places: the free files first, so nothing busy is probed
// while one is free.  With take, connects to the first that lets it in.
// Busy: server names the server of a busy instance met (0 if none could be).
DtlSurvey DtlWalkOnce(const DtlPath &directory, bool take, int &taken, long &server) {
    taken = -1;
    server = 0;
    DtlListing listing(directory);
    if (!listing.IsOpen())
        return listing.Vanished() ? DtlSurvey::None : DtlSurvey::Failed;
    DtlProber prober;
    int connector = -1;
    DtlSurvey found = DtlSurvey::None;
    bool busy = false;
    const bool read = listing.ForEachFile(DTL_STATE_FREE, [&](const char *name) {
        sockaddr_un address;
        if (!DtlJoin(directory, name, address))
            return false;
        if (!take) {
            const DtlLiveness liveness = prober.Sweep(address);
            if (liveness == DtlLiveness::Alive && DtlMetBusy(name)) {
                if (!busy && !DtlParseFileName(name, DTL_STATE_FREE, server))
                    server = 0;
                busy = true;
                return false;
            }
            found = liveness == DtlLiveness::Alive    ? DtlSurvey::Free
                    : liveness == DtlLiveness::Failed ? DtlSurvey::Failed
                                                      : DtlSurvey::None;
            return found != DtlSurvey::None;
        }
        if (connector < 0)
            connector = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const DtlSurvey outcome =
            connector < 0 ? DtlSurvey::Failed : DtlTryInstance(address, connector, prober);
        // A free file that turns out busy is taken for certain: its one place is
        // held, or its server has accepted.  Whoever meets it marks it so, and
        // waiters then wait for it instead of trying it again.  Its server marks
        // its own as it accepts.
        if (outcome == DtlSurvey::Busy) {
            busy = true;
            if (!DtlMarkTaken(address, prober))
                DtlRememberBusy(name);
        }
        if (outcome == DtlSurvey::Free) {
            taken = connector;
            connector = -1;
        }
        if (outcome == DtlSurvey::Free || outcome == DtlSurvey::Failed)
            found = outcome;
        return found != DtlSurvey::None;
    });
    if (connector >= 0)
        close(connector);
    if (!read)
        return DtlSurvey::Failed;
    if (found != DtlSurvey::None)
        return found;
    return busy ? DtlSurvey::Busy : DtlAnyLiveInstance(directory, prober, server);
}

// A file moves at most twice (set up to free, free to taken), and a walk can
// miss it only while it moves: so three walks that each find nothing prove
// there is nothing, even while other processes move their files.
constexpr int DTL_WALKS_TO_PROVE_NONE = 3;

DtlSurvey DtlWalkInstances(const char *pipeName, uid_t uid, bool take, int &taken,
                           long &server) {
    taken = -1;
    server = 0;
    DtlPath directory;
    if (!DtlInstanceDirectory(pipeName, false, uid, directory))
        return errno == ENOENT ? DtlSurvey::None : DtlSurvey::Failed;
    DtlSurvey found = DtlSurvey::None;
    for (int walk = 0; walk < DTL_WALKS_TO_PROVE_NONE && found == DtlSurvey::None; ++walk)
        found = DtlWalkOnce(directory, take, taken, server);
    return found;
}

// ---- waiting -------------------------------------------------------------

uint64_t DtlNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// The server of the busy instance a look met, as a pidfd, which polls
// readable once that process has ended.  While it lives its instance stays
// busy and the wait cannot end, whatever other servers do; so the waiter
// watches it alone (or is rung), and the next look names the next one.
class DtlServerWatch {
public:
    DtlServerWatch() = default;
    ~DtlServerWatch() { Forget(); }
    DtlServerWatch(const DtlServerWatch &) = delete;
    DtlServerWatch &operator=(const DtlServerWatch &) = delete;

    // False when the server has ended since the look, which is then made
    // again at once; but once per pid in a wait, since a pid of another PID
    // namespace may never have a process here.  A refused pidfd_open (a
    // sandbox, an older kernel, no descriptors left) leaves the server to the
    // fallback look.
    bool Watch(long pid) {
        Forget();
        if (pid <= 0)
            return true;
        descriptor_ = DtlOpenProcess(pid_t(pid));
        if (descriptor_ >= 0 || errno != ESRCH)
            return true;
        for (size_t i = 0; i < endedCount_; ++i)
            if (ended_[i] == pid)
                return true;
        if (endedCount_ < DTL_ENDED_REMEMBERED)
            ended_[endedCount_++] = pid;
        return false;
    }
    int Descriptor() const { return descriptor_; }

private:
    void Forget() {
        if (descriptor_ >= 0)
            close(descriptor_);
        descriptor_ = -1;
    }

    int descriptor_ = -1;
    long ended_[DTL_ENDED_REMEMBERED]; // pids met with no process, in this wait
    size_t endedCount_ = 0;
};

// Whether a ring is a close that names a server other than the watched one
// (none watched: every ring is news).
bool DtlNamesOtherServer(const char *ring, size_t size, long watched) {
    if (watched <= 0 || size == 0 || size > 18)
        return false;
    long pid = 0;
    for (size_t i = 0; i < size; ++i) {
        if (ring[i] < '0' || ring[i] > '9')
            return false;
        pid = pid * 10 + (ring[i] - '0');
    }
    return pid != watched;
}

// A waiter's doorbell, a datagram socket in the directory: a server rings
// every doorbell once its new instance is free.  Made before the waiter's
// first look, so no new instance is missed; inotify would do, but closing an
// inotify instance waits for the kernel's grace period, milliseconds a wait.
class DtlDoorbell {
public:
    DtlDoorbell(const char *pipeName, uid_t uid) {
        DtlPath directory;
        if (!DtlInstanceDirectory(pipeName, false, uid, directory))
            return;
        const DtlPath waiting = DtlPlace(directory, DTL_WAITER);
        char name[40];
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket_ < 0)
            return;
        if (DtlFileName(DTL_WAITER, socket_, name) && DtlJoin(waiting, name, address_) &&
            DtlBindMakingPlace(socket_, waiting, address_) &&
            chmod(address_.sun_path, S_IRUSR | S_IWUSR) == 0)
            return;
        Release();
    }
    ~DtlDoorbell() {
        if (socket_ >= 0)
            Release();
    }
    DtlDoorbell(const DtlDoorbell &) = delete;
    DtlDoorbell &operator=(const DtlDoorbell &) = delete;

    // Sleeps until rung or the watched server ends, or for at most ms;
    // without a doorbell nobody can ring, so for at most DTL_POLL_MS.  True
    // when a look is due: the time is up, the server ended, or a ring may
    // have changed the wait.  Rings that only say another server closed an
    // instance cannot: the watched server's is still busy.
    bool Sleep(uint32_t ms, const DtlServerWatch &server, long watched) {
        pollfd events[2];
        nfds_t count = 0;
        if (socket_ >= 0)
            events[count++] = {socket_, POLLIN, 0};
        if (server.Descriptor() >= 0)
            events[count++] = {server.Descriptor(), POLLIN, 0};
        const uint32_t longest = socket_ >= 0 ? ms : DTL_POLL_MS;
        if (poll(events, count, int(ms < longest ? ms : longest)) <= 0 || socket_ < 0 ||
            events[0].revents == 0)
            return true;
        bool news = server.Descriptor() < 0 || events[1].revents != 0;
        char ring[24];
        ssize_t size;
        while ((size = recv(socket_, ring, sizeof ring, 0)) >= 0)
            news = news || !DtlNamesOtherServer(ring, size_t(size), watched);
        return news;
    }

private:
    void Release() {
        const int error = errno;
        unlink(address_.sun_path);
        close(socket_);
        socket_ = -1;
        errno = error;
    }

    sockaddr_un address_{};
    int socket_ = -1;
};

// A new instance rings with one zero byte; a closing one with its server's
// pid in decimal, which lets a waiter watching another server sleep on.
constexpr char DTL_NEW_INSTANCE_RING[] = {0};

// Rings every waiter's doorbell; the doorbell of a waiter that is gone goes.
void DtlRingWaiters(const DtlPath &directory, DtlProber &prober, DtlReading reading,
                    const char *ring, size_t size) {
    const DtlPath place = DtlPlace(directory, DTL_WAITER);
    DtlListing listing(place);
    if (listing.IsOpen())
        listing.ForEachFile(DTL_WAITER, [&](const char *name) {
            sockaddr_un address;
            if (DtlJoin(place, name, address) && !prober.Ring(address, ring, size) &&
                errno == ECONNREFUSED)
                unlink(address.sun_path);
            return false;
        }, reading);
}

// After a new instance is free: rings every waiter's doorbell, and removes
// the files of dead instances, so none piles up and none holds a name a new
// instance needs.  With ownToo, this process's own are probed as
// well: a dead process of the same pid (a PID namespace) may have left them.
// False, with the listing's errno, when the free instances' place cannot be
// listed.
bool DtlAnnounceAndTidy(const DtlPath &directory, bool ownToo) {
    const long ownPid = long(getpid());
    // Before a retry the name in the way must be found; otherwise a file the
    // tidy misses is met by the next process that looks.
    const DtlReading reading = ownToo ? DtlReading::Whole : DtlReading::ForTidying;
    DtlProber prober;
    const auto tidy = [&](const DtlPath &place, char state) {
        DtlListing listing(place);
        if (!listing.IsOpen())
            return listing.Vanished();
        return listing.ForEachFile(state, [&](const char *name) {
            sockaddr_un address;
            long pid;
            if (DtlJoin(place, name, address) && DtlParseFileName(name, state, pid) &&
                (ownToo || pid != ownPid))
                prober.Sweep(address);
            return false;
        }, reading);
    };
    DtlRingWaiters(directory, prober, reading, DTL_NEW_INSTANCE_RING,
                   sizeof DTL_NEW_INSTANCE_RING);
    // The free instances' place is what clients list: one that cannot be
    // listed hides every instance in it.
    int unlisted = 0;
    for (const char state : {DTL_STATE_FREE, DTL_STATE_SETUP})
        if (!tidy(DtlPlace(directory, state), state) && state == DTL_STATE_FREE)
            unlisted = errno;
    DtlForEachTakenPlace(directory, [&](const DtlPath &place, const char *pid) {
        long placePid;
        const bool parsed = DtlParsePidPlace(pid, placePid);
        if (ownToo || !parsed || placePid != ownPid) {
            tidy(place, DTL_STATE_TAKEN);
            DtlRemovePlaceOfEnded(place, parsed ? placePid : 0);
        }
        return false;
    }, reading);
    if (unlisted == 0)
        return true;
    errno = unlisted;
    return false;
}

bool DtlUnlinkKeepingError(const sockaddr_un &address) {
    const int error = errno;
    unlink(address.sun_path);
    errno = error;
    return false;
}

// Binds in setup/ (made if missing) and listens there, with the mode exactly,
// whatever the umask.
bool DtlListenInSetup(const DtlPath &directory, int listener, sockaddr_un &setup) {
    const DtlPath place = DtlPlace(directory, DTL_STATE_SETUP);
    char fileName[40];
    if (!DtlFileName(DTL_STATE_SETUP, listener, fileName) || !DtlJoin(place, fileName, setup) ||
        !DtlBindMakingPlace(listener, place, setup))
        return false;
    if (chmod(setup.sun_path, S_IRUSR | S_IWUSR) == 0 && listen(listener, 0) == 0)
        return true;
    return DtlUnlinkKeepingError(setup);
}

// A dead process of the same pid and socket number (a PID namespace, a
// reboot) may have left the very name a step needs: when the step fails
// with that clash, the dead files go and it is tried once more.
template <typename Step>
bool DtlTryClearingNamesakes(const DtlPath &directory, int clash, Step step) {
    if (step())
        return true;
    if (errno != clash)
        return false;
    DtlAnnounceAndTidy(directory, true);
    return step();
}

} // namespace

bool DtlPublishInstance(const char *pipeName, int listener) {
    DtlPath directory;
    if (!DtlInstanceDirectory(pipeName, true, geteuid(), directory))
        return false;
    sockaddr_un setup;
    if (!DtlTryClearingNamesakes(directory, EADDRINUSE,
                                 [&] { return DtlListenInSetup(directory, listener, setup); }))
        return false;
    // Visible as free only once listening; never in place of another's file.
    const sockaddr_un free = DtlInState(setup, DTL_STATE_FREE);
    if (!DtlTryClearingNamesakes(directory, EEXIST, [&] {
            return DtlMoveNoReplace(setup.sun_path, free.sun_path);
        }))
        return DtlUnlinkKeepingError(setup);
    // Ours is free already meanwhile; where clients cannot list it, nobody
    // will come for it.
    if (!DtlAnnounceAndTidy(directory, false))
        return DtlUnlinkKeepingError(free);
    return true;
}

void DtlMarkInstanceTaken(int listener) {
    // Unless a client that found it busy was quicker.
    sockaddr_un bound;
    DtlProber prober;
    if (DtlBoundAddress(listener, bound))
        DtlMarkTaken(DtlInState(bound, DTL_STATE_FREE), prober);
}

void DtlWithdrawInstance(int listener, DtlInstanceState state) {
    sockaddr_un bound;
    if (!DtlBoundAddress(listener, bound))
        return;
    // Another client may have marked it taken before its server accepted.
    const bool stillFree = state == DtlInstanceState::Free;
    const char first = stillFree ? DTL_STATE_FREE : DTL_STATE_TAKEN;
    const char second = stillFree ? DTL_STATE_TAKEN : DTL_STATE_FREE;
    const int error = errno;
    // Only a socket is ours: a foreign file that holds the name stays.
    const auto removed = [&](char state) {
        const sockaddr_un file = DtlInState(bound, state);
        return DtlIsSocketFile(file.sun_path) && unlink(file.sun_path) == 0;
    };
    if (!removed(first))
        removed(second);
    // Waiters may be waiting for this instance to end: rung once its file
    // is gone, their look finds it so.  The ring names the pid of the file,
    // the one its waiters watch.
    DtlPath directory;
    std::snprintf(directory.text, sizeof directory.text, "%s",
                  DtlInState(bound, DTL_STATE_FREE).sun_path);
    char *const name = std::strrchr(directory.text, '/');
    *name = '\0';
    const char *const pid = name + 2;
    DtlProber prober;
    DtlRingWaiters(directory, prober, DtlReading::ForTidying, pid, std::strcspn(pid, "-"));
    errno = error;
}

int DtlTakeFreeInstance(const char *pipeName, uid_t uid) {
    int taken;
    long server;
    const DtlSurvey found = DtlWalkInstances(pipeName, uid, true, taken, server);
    if (taken < 0 && found != DtlSurvey::Failed)
        errno = found == DtlSurvey::Busy ? EBUSY : ENOENT;
    return taken;
}

bool DtlAwaitFreeInstance(const char *pipeName, uint32_t timeoutMs) {
    const int error = errno;
    const uid_t uid = geteuid();
    const uint64_t deadline = DtlNowMs() + timeoutMs;
    DtlDoorbell doorbell(pipeName, uid);
    DtlServerWatch watch;
    long server = 0;
    // Sleeps until a look is due, or lookAt.
    const auto sleepUntil = [&](uint64_t lookAt) {
        for (uint64_t at = DtlNowMs(); at < lookAt; at = DtlNowMs())
            if (doorbell.Sleep(uint32_t(lookAt - at), watch, server))
                return;
    };
    bool graceGiven = false;
    for (;;) {
        int unused;
        const long busyServer = server;
        switch (DtlWalkInstances(pipeName, uid, false, unused, server)) {
        case DtlSurvey::Free:
            errno = error;
            return true;
        case DtlSurvey::None:
            // The busy server, alive, may be between closing its instance and
            // making the next (a server of one instance at a time): its
            // successor gets a moment before the wait gives up.
            if (!graceGiven && busyServer > 0 && !DtlProcessEnded(busyServer)) {
                graceGiven = true;
                server = busyServer;
                const uint64_t now = DtlNowMs();
                sleepUntil(now + DTL_SUCCESSOR_GRACE_MS < deadline ? now + DTL_SUCCESSOR_GRACE_MS
                                                                   : deadline);
                continue;
            }
            errno = ENOENT;
            return false;
        case DtlSurvey::Failed:
            return false;
        case DtlSurvey::Busy:
            graceGiven = false;
            break;
        }
        const uint64_t now = DtlNowMs();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        if (!watch.Watch(server))
            continue;
        const uint64_t left = deadline - now;
        sleepUntil(now + (left < DTL_FALLBACK_LOOK_MS ? left : DTL_FALLBACK_LOOK_MS));
    }
}

bool DtlPeerIsTrusted(int connection, uid_t uid) {
    ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    if (peer.uid == uid || peer.uid == 0)
        return true;
    errno = EACCES;
    return false;
}
