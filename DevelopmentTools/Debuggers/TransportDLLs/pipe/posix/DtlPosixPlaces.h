// The rendezvous directory on disk: its checks, the places of its files
// by state, and the paths of those files.
//
//   <name>/L<pid>-<n>              free instances, alone at the top
//   <name>/setup/T<pid>-<n>        instances being set up
//   <name>/taken/<pid>/B<pid>-<n>  taken instances, a place per server process
//   <name>/waiting/W<pid>-<n>      waiting clients' doorbells
//
// <pid> is decimal, <n> the socket's inode number in lower-case hex: unique
// among live sockets, so servers of one pid in two PID namespaces sharing
// the directory never meet under one name.  Whoever needs a place makes it.
#ifndef DTL_POSIX_PLACES_H
#define DTL_POSIX_PLACES_H

#include "DtlPosixHandles.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

inline constexpr char DTL_RENDEZVOUS_PREFIX[] = "/tmp/kaldtl-";
inline constexpr char DTL_STATE_SETUP = 'T', DTL_STATE_FREE = 'L', DTL_STATE_TAKEN = 'B';
// A waiting client's doorbell: a datagram socket that publishers ring.
inline constexpr char DTL_WAITER = 'W';
inline constexpr char DTL_SETUP_PLACE[] = "/setup", DTL_TAKEN_PLACE[] = "/taken",
               DTL_WAITING_PLACE[] = "/waiting";

struct DtlPath {
    char text[sizeof(sockaddr_un::sun_path)];
};

// The pipe's directory for the effective uid, checked (and with create,
// made) as tmux checks its socket directory; EACCES when it is not the
// user's own and private.
bool DtlInstanceDirectory(const char *pipeName, bool create, uid_t uid, DtlPath &directory);

// directory/name as a socket address, or as a path; ENAMETOOLONG if too long.
bool DtlJoin(const DtlPath &directory, const char *name, sockaddr_un &address);
bool DtlJoinPath(const DtlPath &directory, const char *name, DtlPath &path);

// Where files of a state lie (for taken ones, the parent of the places per
// process).
DtlPath DtlPlace(const DtlPath &directory, char state);

// Makes a place, or taken/ and a place per process below it: exactly 0700;
// one that exists already is fine.
bool DtlMakePlace(const char *path);
bool DtlMakeTakenPlace(const char *path);

// Binds the socket to address, in place; a place that is not there yet is
// made first (any other failure is bind's).
bool DtlBindMakingPlace(int socket, const DtlPath &place, const sockaddr_un &address);

// "<state><pid>-<n>" for the socket, as the layout above names it.
bool DtlFileName(char state, int socket, char (&name)[40]);

// A rename that never replaces a file already there (EEXIST instead).
bool DtlMoveNoReplace(const char *from, const char *to);

// The same instance's file in another state, and its place.
sockaddr_un DtlInState(sockaddr_un address, char state);

// Moves a free instance's file to the taken ones.
void DtlMarkTaken(const sockaddr_un &free);

const sockaddr *DtlAsSockaddr(const sockaddr_un &address);
bool DtlBoundAddress(int listener, sockaddr_un &address);

// How much of a directory a walk needs: every entry for sure, or, to tidy,
// what the reads that leave room for more entries give, without the last
// read that would say the end (on a file system whose reads can stop short
// of the end, a tidy may miss a file: the next one meets it).
enum class DtlReading { Whole, ForTidying };

// An instance directory opened for one walk, closed with it.
class DtlListing {
public:
    explicit DtlListing(const DtlPath &directory)
        : descriptor_(open(directory.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          vanished_(descriptor_ < 0 && errno == ENOENT) {}
    ~DtlListing() {
        if (descriptor_ >= 0)
            DtlCloseKeepingError(descriptor_);
    }
    DtlListing(const DtlListing &) = delete;
    DtlListing &operator=(const DtlListing &) = delete;
    bool IsOpen() const { return descriptor_ >= 0; }
    // Not there (removed by another process meanwhile, or never made): it
    // holds nothing, unlike a directory that could not be opened.
    bool Vanished() const { return vanished_; }

    // Calls visit(name) for each entry whose first letter is one of states
    // (any but "." and ".." for null), until it returns true; false when the
    // directory could not be read, with the failing call's errno.
    template <typename Visit>
    bool ForEach(const char *states, Visit visit, DtlReading reading = DtlReading::Whole) {
        alignas(dirent64) char entries[4096];
        for (;;) {
            const ssize_t size = getdents64(descriptor_, entries, sizeof entries);
            // A directory removed while open lists as ENOENT: it holds nothing.
            if (size <= 0)
                return size == 0 || errno == ENOENT;
            for (ssize_t at = 0; at < size;) {
                const dirent64 *entry = reinterpret_cast<const dirent64 *>(entries + at);
                at += entry->d_reclen;
                const bool wanted = states == nullptr ? entry->d_name[0] != '.'
                                                      : entry->d_name[0] != '\0' &&
                                                            std::strchr(states, entry->d_name[0]) != nullptr;
                if (wanted && visit(entry->d_name))
                    return true;
            }
            if (reading == DtlReading::ForTidying && sizeof entries - size_t(size) >= sizeof(dirent64))
                return true;
        }
    }

private:
    int descriptor_;
    bool vanished_;
};


// Calls visit(place) for each server process's place of taken files; false
// when taken/ could not be read.
template <typename Visit>
bool DtlForEachTakenPlace(const DtlPath &directory, Visit visit,
                          DtlReading reading = DtlReading::Whole) {
    const DtlPath taken = DtlPlace(directory, DTL_STATE_TAKEN);
    DtlListing listing(taken);
    if (!listing.IsOpen())
        return listing.Vanished();
    return listing.ForEach(
        nullptr,
        [&](const char *pid) {
            DtlPath place;
            return DtlJoinPath(taken, pid, place) && visit(place, pid);
        },
        reading);
}

#endif
