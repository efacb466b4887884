// The look at the pipe directory: a server is running while one of its
// socket files is alive. Aliveness is asked with a datagram connect, which
// a listening stream socket refuses as the wrong type and which takes
// nothing from it.
#include "KaldtlProbe.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

bool Alive(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const int connected = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int error = errno;
    close(probe);
    // ECONNREFUSED: nothing listens there; ENOENT: gone; success: a datagram
    // socket, no instance.
    return connected != 0 && error != ECONNREFUSED && error != ENOENT;
}

// The names in a directory, those of directories or of other files; a
// missing directory has none. False when the listing failed otherwise.
bool Entries(const std::string &directory, bool directories, std::vector<std::string> &names) {
    names.clear();
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr)
        return errno == ENOENT;
    while (const dirent *entry = readdir(listing))
        if (entry->d_name[0] != '.' && (entry->d_type == DT_DIR) == directories)
            names.push_back(entry->d_name);
    closedir(listing);
    return true;
}

bool AnyAlive(const std::string &directory, char first, bool &alive) {
    std::vector<std::string> names;
    if (!Entries(directory, false, names))
        return false;
    for (const std::string &name : names)
        if (name[0] == first && Alive(directory + "/" + name))
            alive = true;
    return true;
}

} // namespace

bool KaldtlLookForServer(KaldtlServerSeen &seen) {
    const std::string pipe = "/tmp/kaldtl-" + std::to_string(geteuid()) + "/KalDbgLocalCtrlPipe";
    bool free = false, busy = false;
    std::vector<std::string> places;
    // Free instances at the top; taken ones in a place per server process;
    // ones being set up in setup/.
    if (!AnyAlive(pipe, 'L', free) || !AnyAlive(pipe + "/setup", 'T', busy) ||
        !Entries(pipe + "/taken", true, places))
        return false;
    for (const std::string &place : places)
        if (!AnyAlive(pipe + "/taken/" + place, 'B', busy))
            return false;
    seen = free ? KaldtlServerSeen::Free : busy ? KaldtlServerSeen::Busy : KaldtlServerSeen::None;
    return true;
}
