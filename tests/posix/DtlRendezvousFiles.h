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

// Where the files of each state lie, below the entry directory: free
// instances at the top, the others each in a place of their own.
inline const std::vector<std::string> &DtlPlaces() {
    static const std::vector<std::string> places = {"", "setup/", "taken/", "waiting/"};
    return places;
}

// The entries of a directory below the entry directory, as "place/name".
inline std::vector<std::string> DtlEntriesOf(const std::string &place, bool directories) {
    std::vector<std::string> entries;
    if (DIR *listing = opendir((DtlEntryDirectory() + "/" + place).c_str())) {
        while (const dirent *entry = readdir(listing))
            if (entry->d_name[0] != '.' && (entry->d_type == DT_DIR) == directories)
                entries.push_back(place + entry->d_name);
        closedir(listing);
    }
    return entries;
}

// Taken instances lie in a place per server process, "taken/<pid>/".
inline std::vector<std::string> DtlTakenPlaces() {
    std::vector<std::string> places;
    for (const std::string &place : DtlEntriesOf("taken/", true))
        places.push_back(place + "/");
    return places;
}

// The rendezvous files, by name within the entry directory ("taken/1-2/B1-2").
inline std::vector<std::string> DtlInstanceFiles() {
    std::vector<std::string> files;
    std::vector<std::string> places = DtlPlaces();
    for (const std::string &place : DtlTakenPlaces())
        places.push_back(place);
    for (const std::string &place : places)
        for (const std::string &file : DtlEntriesOf(place, false))
            files.push_back(file);
    return files;
}

// Removes the empty places below the entry directory, deepest first.
inline void DtlRemoveEmptyPlaces() {
    for (const std::string &place : DtlTakenPlaces())
        rmdir((DtlEntryDirectory() + "/" + place).c_str());
    for (const std::string &place : DtlPlaces())
        if (!place.empty())
            rmdir((DtlEntryDirectory() + "/" + place).c_str());
}

template <typename Files>
bool DtlFilesBecome(Files files, size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (files().size() != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool DtlInstanceFilesBecome(size_t count, std::chrono::milliseconds limit) {
    return DtlFilesBecome(DtlInstanceFiles, count, limit);
}

// Another process's new instance takes clients once its file is among the
// free ones; before, it is still being set up, and a client finds none.
inline bool DtlFreeInstanceFilesBecome(size_t count, std::chrono::milliseconds limit) {
    return DtlFilesBecome([] { return DtlEntriesOf("", false); }, count, limit);
}

#endif
