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
#include "DtlPosixLibc.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Makes a place: exactly 0700; one that exists already is fine.
bool DtlMakePlace(const char *path);

// Binds the socket to address, in place; a place that is not there yet is
// made first (any other failure is bind's).
bool DtlBindMakingPlace(int socket, const DtlPath &place, const sockaddr_un &address);

// "<state><pid>-<n>" for the socket, as the layout above names it.
bool DtlFileName(char state, int socket, char (&name)[40]);

// A rename that never replaces a file already there (EEXIST instead).  A
// move that a killed mover left half done (both names on one file) is
// completed.
bool DtlMoveNoReplace(const char *from, const char *to);

// The same instance's file in another state, and its place.
sockaddr_un DtlInState(sockaddr_un address, char state);

// Whether name is exactly "<state><pid>-<n>", as this layer names files;
// pid receives its <pid>.
bool DtlParseFileName(const char *name, char state, long &pid);

// Whether name is a server process's place of taken files, a decimal pid;
// pid receives it.
bool DtlParsePidPlace(const char *name, long &pid);

// A place to move into: a real directory, made if missing; never a link
// or a file in its stead (ENOTDIR).
bool DtlRealPlace(const char *path);

bool DtlStillThere(const char *path);
bool DtlIsSocketFile(const char *path);

const sockaddr *DtlAsSockaddr(const sockaddr_un &address);
bool DtlBoundAddress(int listener, sockaddr_un &address);

// How much of a directory a walk needs: every entry for sure, or, to tidy,
// what the reads that leave room for more entries give, without the last
// read that would say the end (on a file system whose reads can stop short
// of the end, a tidy may miss a file: the next one meets it).
enum class DtlReading { Whole, ForTidying };

// An instance directory opened for one walk, closed with it.  A link or a
// file where a place should be is never gone through: it stands for the
// place missing.
class DtlListing {
public:
    explicit DtlListing(const DtlPath &directory)
        : descriptor_(open(directory.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
          vanished_(descriptor_ < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) {}
    ~DtlListing() {
        if (descriptor_ >= 0)
            DtlCloseKeepingError(descriptor_);
    }
    DtlListing(const DtlListing &) = delete;
    DtlListing &operator=(const DtlListing &) = delete;
    bool IsOpen() const { return descriptor_ >= 0; }
    // Not there (removed by another process meanwhile, never made, or not a
    // directory): it holds nothing, unlike a directory that could not be opened.
    bool Vanished() const { return vanished_; }

    // Calls visit(name) for each socket named as a file of state, until it
    // returns true; anything else is foreign and passed over.  False when
    // the directory could not be read, with the failing call's errno.
    template <typename Visit>
    bool ForEachFile(char state, Visit visit, DtlReading reading = DtlReading::Whole) {
        return ForEachEntry(
            [&](const char *name, unsigned char type) {
                long pid;
                return DtlParseFileName(name, state, pid) && IsOfType(name, type, DT_SOCK);
            },
            visit, reading);
    }

    // The same for each directory named as a server process's place.
    template <typename Visit>
    bool ForEachPidPlace(Visit visit, DtlReading reading = DtlReading::Whole) {
        return ForEachEntry(
            [&](const char *name, unsigned char type) {
                long pid;
                return DtlParsePidPlace(name, pid) && IsOfType(name, type, DT_DIR);
            },
            visit, reading);
    }

private:
    // A file system that does not say an entry's type is asked, without
    // following a link.
    bool IsOfType(const char *name, unsigned char type, unsigned char wanted) const {
        if (type != DT_UNKNOWN)
            return type == wanted;
        DtlFileStatus status;
        if (DtlLinkStatusAt(descriptor_, name, status) != 0)
            return false;
        return wanted == DT_SOCK ? S_ISSOCK(status.st_mode) : S_ISDIR(status.st_mode);
    }

    template <typename Accept, typename Visit>
    bool ForEachEntry(Accept accept, Visit visit, DtlReading reading) {
        alignas(DtlDirectoryEntry) char entries[4096];
        for (;;) {
            const ssize_t size = DtlReadEntries(descriptor_, entries, sizeof entries);
            // A directory removed while open lists as ENOENT: it holds nothing.
            if (size <= 0)
                return size == 0 || errno == ENOENT;
            for (ssize_t at = 0; at < size;) {
                const auto *entry = reinterpret_cast<const DtlDirectoryEntry *>(entries + at);
                at += entry->d_reclen;
                if (accept(entry->d_name, entry->d_type) && visit(entry->d_name))
                    return true;
            }
            if (reading == DtlReading::ForTidying && sizeof entries - size_t(size) >= sizeof(DtlDirectoryEntry))
                return true;
        }
    }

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
    return listing.ForEachPidPlace(
        [&](const char *pid) {
            DtlPath place;
            return DtlJoinPath(taken, pid, place) && visit(place, pid);
        },
        reading);
}

#endif
