/*
 * Stands in for libc's system call functions so that each call adds one to the calling thread's
 * total and then goes on to the real function. A DtlCallsCountedInto object chooses the total for
 * its thread while it lives; at other times the wrappers only forward. DtlStartCountingCalls
 * installs nothing: it reads the library's imports from its file on disk and ends the bench at a
 * name that is neither counted nor known to stay out of the kernel. One macro list yields both the
 * wrappers and the names for that check, so an entry added there serves both; the four variadic
 * wrappers are written out and named separately.
 */
#include "DtlBenchCalls.h"
#include "DtlTestPlatform.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Null means this thread is not counting. The pointer is per thread but the total behind it may be
// shared by several threads, hence the atomic.
thread_local std::atomic<uint64_t> *Total = nullptr;

// Relaxed order is enough because only the sum matters; no other data is published through the
// total.
void CountOne() {
    if (Total != nullptr)
        Total->fetch_add(1, std::memory_order_relaxed);
}

// RTLD_NEXT starts the search after the object holding this code, so it finds libc's function. An
// ordinary lookup could return the wrapper itself, which would then call itself without end.
template <typename Function> Function Next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// What the library imports from libc and is not counted: none of it enters
// the kernel (clock_gettime is answered in the process, by the vDSO,
// __getauxval, which aarch64's atomics ask once, reads the process's own
// auxiliary vector, and __register_atfork, behind pthread_atfork, records
// the fork child handler once as the library loads).
const std::set<std::string> NoSystemCall = {
    "__errno_location", "__getauxval", "__register_atfork", "clock_gettime",
    "memcpy",           "memmove",     "memset",            "snprintf",
    "strchr",           "strcspn",     "strlen",            "strncmp",
    "strrchr",
};

// A sanitizer build's library also calls the sanitizer's runtime.
bool IsSanitizerRuntime(const std::string &function) {
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test:
    // "__asan_init" passes, "x__asan_init" does not.
    for (const char *prefix : {"__asan_", "__ubsan_", "__tsan_", "__sanitizer_"})
        if (function.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

// The counted calls, each passed on to libc unchanged.
#define DTL_COUNTED(result, name, parameters, arguments)                                    \
    extern "C" result name parameters {                                                     \
        static const auto next = Next<result(*) parameters>(#name);                         \
        CountOne();                                                                         \
        return next arguments;                                                              \
    }
// Takes the same four parameters as DTL_COUNTED so that either can expand the list, but keeps only
// the quoted name. The trailing comma lets more names follow the expansion in an initialiser.
#define DTL_COUNTED_NAME(result, name, parameters, arguments) #name,

// An entry is the result type, the name, the parameter list and the argument list. The last two
// keep their parentheses so that their commas do not split them into further macro arguments.
#define DTL_COUNTED_CALLS(X)                                                                \
    X(int, accept4, (int fd, sockaddr *address, socklen_t *size, int flags),                \
      (fd, address, size, flags))                                                           \
    X(int, bind, (int fd, const sockaddr *address, socklen_t size), (fd, address, size))    \
    X(int, chmod, (const char *path, mode_t mode), (path, mode))                            \
    X(int, close, (int fd), (fd))                                                           \
    X(int, connect, (int fd, const sockaddr *address, socklen_t size), (fd, address, size)) \
    X(int, dup3, (int from, int to, int flags), (from, to, flags))                          \
    X(uid_t, geteuid, (), ())                                                               \
    X(pid_t, getpid, (), ())                                                                \
    X(int, getsockname, (int fd, sockaddr *address, socklen_t *size), (fd, address, size))  \
    X(int, getsockopt, (int fd, int level, int option, void *value, socklen_t *size),       \
      (fd, level, option, value, size))                                                     \
    X(int, kill, (pid_t pid, int signal), (pid, signal))                                    \
    X(int, link, (const char *from, const char *to), (from, to))                            \
    X(int, listen, (int fd, int backlog), (fd, backlog))                                    \
    X(int, mkdir, (const char *path, mode_t mode), (path, mode))                            \
    X(int, nanosleep, (const timespec *wait, timespec *left), (wait, left))                 \
    X(int, poll, (pollfd *fds, nfds_t count, int timeout), (fds, count, timeout))           \
    X(ssize_t, recv, (int fd, void *data, size_t size, int flags), (fd, data, size, flags)) \
    X(ssize_t, recvmsg, (int fd, msghdr *message, int flags), (fd, message, flags))         \
    X(int, raise, (int signal), (signal)) /* 32-bit ARM libgcc's division by zero */       \
    X(int, rmdir, (const char *path), (path))                                               \
    X(ssize_t, send, (int fd, const void *data, size_t size, int flags),                    \
      (fd, data, size, flags))                                                              \
    X(ssize_t, sendmsg, (int fd, const msghdr *message, int flags), (fd, message, flags))   \
    X(ssize_t, sendto,                                                                      \
      (int fd, const void *data, size_t size, int flags, const sockaddr *to, socklen_t n),  \
      (fd, data, size, flags, to, n))                                                       \
    X(int, shutdown, (int fd, int how), (fd, how))                                          \
    X(int, socket, (int domain, int type, int protocol), (domain, type, protocol))          \
    X(int, unlink, (const char *path), (path))

// The close entry, for example, becomes a function close(int fd) that looks up the next close on
// its first call, counts, and returns next(fd). Counting comes before the call, so failed calls
// count too and the errno that libc leaves reaches the caller untouched.
DTL_COUNTED_CALLS(DTL_COUNTED)

// The variadic ones: each passes on the one argument its uses take.
extern "C" int open(const char *path, int flags, ...) {
    static const auto next = Next<int (*)(const char *, int, ...)>("open");
    // Forwarded as 0 when the branch below is not taken; open uses a mode only when it creates a
    // file.
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    CountOne();
    return next(path, flags, mode);
}

extern "C" int fcntl(int fd, int command, ...) {
    static const auto next = Next<int (*)(int, int, ...)>("fcntl");
    va_list arguments;
    va_start(arguments, command);
    // A long is as wide as a pointer on Linux, so the one word can carry either an integer or the
    // address of a structure.
    const long argument = va_arg(arguments, long);
    va_end(arguments);
    CountOne();
    return next(fd, command, argument);
}

// The calls the library makes straight to the kernel (a rename, a listing,
// a file's status, pidfd_open): six words is the most any of them passes.
extern "C" long syscall(long number, ...) {
    static const auto next = Next<long (*)(long, ...)>("syscall");
    va_list arguments;
    va_start(arguments, number);
    long argument[6];
    for (long &each : argument)
        each = va_arg(arguments, long);
    va_end(arguments);
    // One count whatever the number, so a call made by number weighs the same in the total as one
    // made by name.
    CountOne();
    return next(number, argument[0], argument[1], argument[2], argument[3], argument[4],
                argument[5]);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    static const auto next = Next<int (*)(int, unsigned long, ...)>("ioctl");
    va_list arguments;
    va_start(arguments, request);
    // Passed on as a bare address, since only the request decides what it points to. The raw
    // side's SIOCOUTQ query comes through here as well, so each turn of its wait counts when the
    // thread is counting.
    void *const argument = va_arg(arguments, void *);
    va_end(arguments);
    CountOne();
    return next(fd, request, argument);
}

namespace {

// The functions an ELF file of this class imports, from its dynamic symbols.
template <typename Ehdr, typename Shdr, typename Sym, unsigned char Class>
bool ImportsOf(const std::vector<char> &file, std::set<std::string> &imports) {
    const auto *elf = reinterpret_cast<const Ehdr *>(file.data());
    // The size is tested first, so an empty or very short file is refused before its header is
    // read. The class must match because the 32-bit and 64-bit structures differ in layout.
    if (file.size() < sizeof(Ehdr) || elf->e_ident[EI_CLASS] != Class)
        return false;
    const auto *sections = reinterpret_cast<const Shdr *>(file.data() + elf->e_shoff);
    for (int i = 0; i < elf->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        // The sh_link of a dynamic symbol section is the index of its string table, and each
        // st_name is an offset into that table.
        const char *names = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto *symbols = reinterpret_cast<const Sym *>(file.data() + sections[i].sh_offset);
        // The section size divided by the entry size gives the number of symbols: 240 bytes of
        // 24-byte entries are 10. An undefined section index marks a symbol that another object
        // must supply. The upper four bits of st_info are the binding, so 0x12 gives 1, a global;
        // weak references have binding 2 and are passed over.
        for (size_t s = 0; s < sections[i].sh_size / sizeof(Sym); ++s)
            if (symbols[s].st_shndx == SHN_UNDEF && (symbols[s].st_info >> 4) == STB_GLOBAL)
                imports.insert(names + symbols[s].st_name);
    }
    return true;
}

// The functions the shipped library imports.
std::set<std::string> LibraryImports() {
    // A file that cannot be opened leaves the vector empty, which ImportsOf refuses, so it ends in
    // the same message as a file of the wrong class.
    std::ifstream in(DtlTestExecutableDir() + DtlTestLibraryFileName(), std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
    std::set<std::string> imports;
    // The library is loaded into this process, so the bench's own pointer size tells which ELF
    // class its file must have.
    const bool read = sizeof(void *) == 8
                          ? ImportsOf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, ELFCLASS64>(file, imports)
                          : ImportsOf<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, ELFCLASS32>(file, imports);
    if (!read) {
        std::fprintf(stderr, "dtl_bench: cannot read the library's imports\n");
        std::exit(1);
    }
    return imports;
}

} // namespace

// Without this check, a system call that has no wrapper would leave the total too low and give no
// sign of it. The set is sorted, so the first unknown name in that order is the one reported.
void DtlStartCountingCalls() {
    const std::set<std::string> counted = {DTL_COUNTED_CALLS(DTL_COUNTED_NAME) "open", "fcntl",
                                           "ioctl", "syscall"};
    for (const std::string &function : LibraryImports())
        if (!counted.count(function) && !NoSystemCall.count(function) &&
            !IsSanitizerRuntime(function)) {
            std::fprintf(stderr,
                         "dtl_bench: the library calls %s, which bench/DtlBenchCallsPosix.cpp "
                         "neither counts nor lists as no system call\n",
                         function.c_str());
            std::exit(1);
        }
}

// The total must outlive this object, and the object must be destroyed on the thread that made it,
// since both ends touch that thread's pointer.
DtlCallsCountedInto::DtlCallsCountedInto(std::atomic<uint64_t> &total) { Total = &total; }
// Sets null rather than the earlier pointer, so the end of an inner object would also stop the
// counting of an outer one on the same thread.
DtlCallsCountedInto::~DtlCallsCountedInto() { Total = nullptr; }
