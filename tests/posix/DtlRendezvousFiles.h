// Where the POSIX library meets its peers, seen from the file system.
#ifndef DTL_RENDEZVOUS_FILES_H
#define DTL_RENDEZVOUS_FILES_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

inline std::string DtlRootDirectory() {
    return "/tmp/kaldtl-" + std::to_string(geteuid());
}

inline std::string DtlEntryDirectory() {
    return DtlRootDirectory() + "/KalDbgLocalCtrlPipe";
}

// The instance files, by name.
inline std::vector<std::string> DtlInstanceFiles() {
    std::vector<std::string> files;
    if (DIR *listing = opendir(DtlEntryDirectory().c_str())) {
        while (const dirent *entry = readdir(listing))
            if (entry->d_name[0] != '.')
                files.push_back(entry->d_name);
        closedir(listing);
    }
    return files;
}

inline bool DtlInstanceFilesBecome(size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (DtlInstanceFiles().size() != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#endif
