// The rendezvous directory's checks, places and paths.
#include "DtlPosixPlaces.h"
#include "DtlPosixLibc.h"

#include <cstdio>
#include <initializer_list>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// As tmux checks its socket directory: ours, a real directory, private.  A
// private one that lost owner bits (made under a strict umask) is repaired.
bool DtlPrivateDirectory(const char *path, bool create, uid_t uid) {
    DtlFileStatus status;
    if (DtlLinkStatus(path, status) != 0) {
        if (errno != ENOENT || !create)
            return false;
        if (mkdir(path, S_IRWXU) == 0)
            return chmod(path, S_IRWXU) == 0; // the umask may have taken bits
        if (errno != EEXIST || DtlLinkStatus(path, status) != 0)
            return false;
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != uid ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        errno = EACCES;
        return false;
    }
    return (status.st_mode & S_IRWXU) == S_IRWXU || chmod(path, S_IRWXU) == 0;
}

// The name's last component, after the Windows-style "\\.\pipe\" prefix.
const char *DtlBaseName(const char *pipeName) {
    const char *base = pipeName;
    for (const char *c = pipeName; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/')
            base = c + 1;
    return base;
}

// Where a file of each state lives: free instances alone at the top, so a
// client finds one without listing the taken ones.
const char *DtlPlaceOf(char state) {
    switch (state) {
    case DTL_STATE_SETUP:
        return DTL_SETUP_PLACE;
    case DTL_STATE_TAKEN:
        return DTL_TAKEN_PLACE;
    case DTL_WAITER:
        return DTL_WAITING_PLACE;
    default:
        return "";
    }
}

// Digits, no leading zero, up to the pid limit, then the stop character.
bool DtlDecimalPid(const char *text, char stop, long &pid) {
    pid = 0;
    const char *c = text;
    for (; *c >= '0' && *c <= '9' && c - text < 10; ++c)
        pid = pid * 10 + (*c - '0');
    return c != text && *c == stop && *text != '0' && pid <= 0x7FFFFFFF;
}

bool DtlSameFile(const char *first, const char *second) {
    DtlFileStatus one, other;
    const int error = errno;
    const bool same = DtlLinkStatus(first, one) == 0 && DtlLinkStatus(second, other) == 0 &&
                      one.st_dev == other.st_dev && one.st_ino == other.st_ino;
    errno = error;
    return same;
}

} // namespace

bool DtlInstanceDirectory(const char *pipeName, bool create, uid_t uid, DtlPath &directory) {
    std::snprintf(directory.text, sizeof directory.text, "%s%u", DTL_RENDEZVOUS_PREFIX,
                  unsigned(uid));
    if (!DtlPrivateDirectory(directory.text, create, uid))
        return false;
    const size_t used = std::strlen(directory.text);
    std::snprintf(directory.text + used, sizeof directory.text - used, "/%s",
                  DtlBaseName(pipeName));
    return DtlPrivateDirectory(directory.text, create, uid);
}

bool DtlJoin(const DtlPath &directory, const char *name, sockaddr_un &address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s",
                                     directory.text, name);
    if (length < 0 || size_t(length) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool DtlJoinPath(const DtlPath &directory, const char *name, DtlPath &path) {
    if (std::snprintf(path.text, sizeof path.text, "%s/%s", directory.text, name) <
        int(sizeof path.text))
        return true;
    errno = ENAMETOOLONG;
    return false;
}

DtlPath DtlPlace(const DtlPath &directory, char state) {
    DtlPath place;
    // Too long a path names nothing, and the calls on it fail.
    if (std::snprintf(place.text, sizeof place.text, "%s%s", directory.text, DtlPlaceOf(state)) >=
        int(sizeof place.text))
        place.text[0] = '\0';
    return place;
}

// The same instance's file in another state: its name keeps all but the
// first letter ("<pid>-<id>") and moves to that state's place.  Taken files
// lie in a place per server process, so a server passes over its own.
sockaddr_un DtlInState(sockaddr_un address, char state) {
    char *name = std::strrchr(address.sun_path, '/');
    const char current = name[1];
    char suffix[sizeof address.sun_path];
    std::snprintf(suffix, sizeof suffix, "%s", name + 2);
    *name = '\0';
    const int depth = current == DTL_STATE_TAKEN ? 2 : current == DTL_STATE_FREE ? 0 : 1;
    for (int up = 0; up < depth; ++up)
        *std::strrchr(address.sun_path, '/') = '\0';
    char directory[sizeof address.sun_path];
    std::snprintf(directory, sizeof directory, "%s", address.sun_path);
    const int pidLength = int(std::strcspn(suffix, "-"));
    const int length =
        state == DTL_STATE_TAKEN
            ? std::snprintf(address.sun_path, sizeof address.sun_path, "%s%s/%.*s/%c%s", directory,
                            DTL_TAKEN_PLACE, pidLength, suffix, state, suffix)
            : std::snprintf(address.sun_path, sizeof address.sun_path, "%s%s/%c%s", directory,
                            DtlPlaceOf(state), state, suffix);
    // Too long a path names nothing, and the calls on it fail.
    if (length >= int(sizeof address.sun_path))
        address.sun_path[0] = '\0';
    return address;
}

bool DtlMakePlace(const char *path) {
    if (mkdir(path, S_IRWXU) == 0)
        return chmod(path, S_IRWXU) == 0; // the umask may have taken bits
    return errno == EEXIST;
}

bool DtlBindMakingPlace(int socket, const DtlPath &place, const sockaddr_un &address) {
    const auto bound = [&] { return bind(socket, DtlAsSockaddr(address), sizeof address) == 0; };
    return bound() || (errno == ENOENT && DtlMakePlace(place.text) && bound());
}

bool DtlFileName(char state, int socket, char (&name)[40]) {
    DtlFileStatus status;
    if (DtlStatus(socket, status) != 0)
        return false;
    std::snprintf(name, sizeof name, "%c%ld-%llx", state, long(getpid()),
                  static_cast<unsigned long long>(status.st_ino));
    return true;
}

bool DtlParseFileName(const char *name, char state, long &pid) {
    if (name[0] != state || !DtlDecimalPid(name + 1, '-', pid))
        return false;
    const char *number = std::strchr(name, '-') + 1;
    const char *end = number;
    while ((*end >= '0' && *end <= '9') || (*end >= 'a' && *end <= 'f'))
        ++end;
    return end != number && *end == '\0' && end - number <= 16 && *number != '0';
}

bool DtlParsePidPlace(const char *name, long &pid) { return DtlDecimalPid(name, '\0', pid); }

bool DtlStillThere(const char *path) {
    DtlFileStatus status;
    return DtlLinkStatus(path, status) == 0;
}

bool DtlIsSocketFile(const char *path) {
    DtlFileStatus status;
    return DtlLinkStatus(path, status) == 0 && S_ISSOCK(status.st_mode);
}

bool DtlRealPlace(const char *path) {
    DtlFileStatus status;
    if (DtlLinkStatus(path, status) != 0)
        return errno == ENOENT && DtlMakePlace(path);
    if (S_ISDIR(status.st_mode))
        return true;
    errno = ENOTDIR;
    return false;
}

bool DtlMoveNoReplace(const char *from, const char *to) {
    if (DtlRenameNoReplace(from, to) == 0)
        return true;
    // Where the call is not to be had (an old kernel or C library, a sandbox,
    // a file system without the flag), a link cannot replace either.
    if (errno == EINVAL || errno == ENOSYS || errno == EPERM) {
        if (link(from, to) == 0) {
            unlink(from);
            return true;
        }
    }
    // Both names on one file: a mover killed between the link and the unlink.
    if (errno == EEXIST && DtlSameFile(from, to)) {
        unlink(from);
        return true;
    }
    return false;
}

const sockaddr *DtlAsSockaddr(const sockaddr_un &address) {
    return reinterpret_cast<const sockaddr *>(&address);
}

bool DtlBoundAddress(int listener, sockaddr_un &address) {
    socklen_t size = sizeof address;
    return getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) == 0;
}

