// What differs between the C libraries the library builds with (glibc,
// musl), said once.  Calls whose glibc symbol is newer than 2.17, or that a
// C library does not declare, go to the kernel through syscall(), so the
// built library loads on glibc 2.17 and later and compiles against musl.
#ifndef DTL_POSIX_LIBC_H
#define DTL_POSIX_LIBC_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// The bytes a stream socket's peer has not read yet: the kernel's SIOCOUTQ
// is TIOCOUTQ, which <sys/ioctl.h> gives everywhere (musl ships no
// <linux/sockios.h>).
inline constexpr unsigned long DTL_UNREAD_BYTES = TIOCOUTQ;

// The kernel's flag for a rename that never replaces (no released musl
// declares renameat2; glibc's symbol is 2.28).
inline constexpr unsigned DTL_RENAME_NOREPLACE = 1;

inline int DtlRenameNoReplace(const char *from, const char *to) {
    return int(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, DTL_RENAME_NOREPLACE));
}

// One directory entry as getdents64 lays it out: glibc's dirent64, and
// musl's dirent, which has that layout on every target (its dirent64 is
// hidden since 1.2.4, and its getdents64 takes a dirent).
#ifdef __GLIBC__
using DtlDirectoryEntry = dirent64;
#else
using DtlDirectoryEntry = dirent;
#endif

// glibc 2.28 gave 32-bit targets an fcntl symbol of its own; the commands
// used here (a copy, the status flags) mean the same to fcntl64.
#if defined(__GLIBC__) && defined(SYS_fcntl64)
inline int DtlDescriptorControl(int descriptor, int command, int argument) {
    return int(syscall(SYS_fcntl64, descriptor, command, argument));
}
#else
inline int DtlDescriptorControl(int descriptor, int command, int argument) {
    return fcntl(descriptor, command, argument);
}
#endif

// glibc's getdents64 is 2.30.
inline ssize_t DtlReadEntries(int directory, void *into, size_t size) {
    return ssize_t(syscall(SYS_getdents64, directory, into, size));
}

// glibc 2.33 gave fstat, lstat and fstatat symbols of their own; before them its
// stat structure was the kernel's, which the system calls fill in directly
// (stat64 on 32-bit targets).  musl has no symbol versions: its own calls.
#if defined(__GLIBC__) && defined(SYS_fstat64)
using DtlFileStatus = struct stat64;
inline int DtlStatus(int descriptor, DtlFileStatus &status) {
    return int(syscall(SYS_fstat64, descriptor, &status));
}
inline int DtlLinkStatusAt(int directory, const char *path, DtlFileStatus &status) {
    return int(syscall(SYS_fstatat64, directory, path, &status, AT_SYMLINK_NOFOLLOW));
}
#elif defined(__GLIBC__)
using DtlFileStatus = struct stat;
inline int DtlStatus(int descriptor, DtlFileStatus &status) {
    return int(syscall(SYS_fstat, descriptor, &status));
}
inline int DtlLinkStatusAt(int directory, const char *path, DtlFileStatus &status) {
    return int(syscall(SYS_newfstatat, directory, path, &status, AT_SYMLINK_NOFOLLOW));
}
#else
using DtlFileStatus = struct stat;
inline int DtlStatus(int descriptor, DtlFileStatus &status) { return fstat(descriptor, &status); }
inline int DtlLinkStatusAt(int directory, const char *path, DtlFileStatus &status) {
    return fstatat(directory, path, &status, AT_SYMLINK_NOFOLLOW);
}
#endif

// A descriptor that polls readable once the process has ended.  Neither C
// library wraps pidfd_open everywhere, and older headers lack its number,
// which is the same on every architecture.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
inline int DtlOpenProcess(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

// A path's own status, not following a last link.
inline int DtlLinkStatus(const char *path, DtlFileStatus &status) {
    return DtlLinkStatusAt(AT_FDCWD, path, status);
}

#endif
