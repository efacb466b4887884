/*
 * Counts intercepted libc calls, compares each with a small table of armed faults, and then fails
 * it, delays it, shortens its transfer, ends the process, or hands it to the next definition that
 * dlsym finds. A wrapper first asks DtlStepFor, which counts the call and picks its step, and then
 * calls the function DtlReal has looked up; syscall keeps a lookup of its own. The counters and
 * the fault table are shared by the threads of the process. The counters are atomic but the table
 * entries are plain memory, published through DtlArmedCount, so faults are to be armed while no
 * other thread is inside an intercepted call.
 */
#include "DtlInterposedCalls.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434 // the same on every architecture
#endif

namespace {

// Indexed by DtlCall, so the order has to match the enum: DtlCall::Rename is 5 and entry 5 is
// "renameat2". DtlReal also hands these strings to dlsym, so those it looks up must be exact
// symbol names.
constexpr const char *DTL_CALL_NAMES[] = {
    "socket", "connect", "bind", "chmod", "listen", "renameat2", "unlink", "accept4", "poll",
    "shutdown", "getsockopt", "fcntl", "dup3", "send", "sendmsg", "recv", "recvmsg", "open",
    "mkdir", "pidfd_open",
};
constexpr size_t DTL_CALLS = sizeof DTL_CALL_NAMES / sizeof DTL_CALL_NAMES[0];
constexpr size_t DTL_MAX_FAULTS = 4;

std::atomic<unsigned> DtlCounts[DTL_CALLS];
DtlFault DtlArmed[DTL_MAX_FAULTS];
std::atomic<size_t> DtlArmedCount{0};

// What one call is to do: pass, fail, move fewer bytes, wait, or die.
struct DtlStep {
    // Zero lets the call through; any other value becomes errno and the call returns -1 without
    // reaching libc.
    int error = 0;
    size_t limit = SIZE_MAX;
};

// The length test comes first because a path shorter than the ending would put the comparison's
// start before the string.
bool DtlEndsWith(const char *path, const char *end) {
    const size_t length = std::strlen(path), endLength = std::strlen(end);
    return length >= endLength && std::strcmp(path + length - endLength, end) == 0;
}

// Counting happens before the faults are examined, so a call that is then failed or delayed still
// counts. If several armed faults match, their delays add up, and the last match sets both the
// error and the limit.
DtlStep DtlStepFor(DtlCall call, const char *path = nullptr) {
    const unsigned nth = DtlCounts[size_t(call)].fetch_add(1) + 1;
    DtlStep step;
    const size_t armed = DtlArmedCount.load();
    for (size_t i = 0; i < armed; ++i) {
        const DtlFault &fault = DtlArmed[i];
        if (fault.call != call)
            continue;
        // A fault with pathEnd ignores nth and cannot match a call that gives no path. Without
        // pathEnd, nth 0 matches every call and any other value matches one: for nth 2 the counter
        // read 1 before this call's increment.
        if (fault.pathEnd != nullptr ? path == nullptr || !DtlEndsWith(path, fault.pathEnd)
                                     : fault.nth != 0 && fault.nth != nth)
            continue;
        // _exit skips exit handlers and stream flushing, so the process stops abruptly. 137 is
        // also what DtlTestProcess::Wait computes for a child ended by SIGKILL (128 + 9).
        if (fault.die)
            _exit(137);
        if (fault.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        step.error = fault.error;
        step.limit = fault.limit;
    }
    return step;
}

template <typename Function> Function DtlReal(DtlCall call) {
    // One table exists for each function type the template is used with, and the call picks the
    // slot inside it. Two threads may both find a slot empty; they then store the same address, so
    // no lock is needed.
    static std::atomic<void *> resolved[DTL_CALLS];
    void *address = resolved[size_t(call)].load();
    if (address == nullptr) {
        // RTLD_NEXT searches after the object holding this code. An ordinary lookup could return
        // the wrapper itself, which would then call itself without end.
        address = dlsym(RTLD_NEXT, DTL_CALL_NAMES[size_t(call)]);
        resolved[size_t(call)].store(address);
    }
    return reinterpret_cast<Function>(address);
}

// Passes the call on unless the armed step fails it.
#define DTL_INTERPOSE(call, type, ...)                                                   \
    const DtlStep step = DtlStepFor(call);                                               \
    if (step.error != 0) {                                                               \
        errno = step.error;                                                              \
        return -1;                                                                       \
    }                                                                                    \
    return DtlReal<type>(call)(__VA_ARGS__)

size_t DtlLimited(size_t size, const DtlStep &step) { return size < step.limit ? size : step.limit; }

} // namespace

// The order matters: the count drops to zero first so that a new call sees no entry while the
// table is rewritten, the counters restart next, and the new count is stored last to publish
// finished entries. At most DTL_MAX_FAULTS entries are kept.
void DtlArmFaults(std::initializer_list<DtlFault> faults) {
    DtlArmedCount.store(0);
    size_t count = 0;
    for (const DtlFault &fault : faults)
        if (count < DTL_MAX_FAULTS)
            DtlArmed[count++] = fault;
    for (std::atomic<unsigned> &calls : DtlCounts)
        calls.store(0);
    DtlArmedCount.store(count);
}

// This also resets the counters, so a test has to read DtlCallsSinceArming before it disarms.
void DtlDisarmFaults() { DtlArmFaults({}); }

unsigned DtlCallsSinceArming(DtlCall call) { return DtlCounts[size_t(call)].load(); }

const char *DtlCallName(DtlCall call) { return DTL_CALL_NAMES[size_t(call)]; }

// On a name that is not in the table, call keeps its previous value and the result is false.
bool DtlCallNamed(const std::string &name, DtlCall &call) {
    for (size_t i = 0; i < DTL_CALLS; ++i)
        if (name == DTL_CALL_NAMES[i]) {
            call = DtlCall(i);
            return true;
        }
    return false;
}

extern "C" {

int socket(int domain, int type, int protocol) {
    DTL_INTERPOSE(DtlCall::Socket, int (*)(int, int, int), domain, type, protocol);
}
int connect(int fd, const sockaddr *address, socklen_t size) {
    DTL_INTERPOSE(DtlCall::Connect, int (*)(int, const sockaddr *, socklen_t), fd, address, size);
}
int bind(int fd, const sockaddr *address, socklen_t size) {
    DTL_INTERPOSE(DtlCall::Bind, int (*)(int, const sockaddr *, socklen_t), fd, address, size);
}
int chmod(const char *path, mode_t mode) {
    DTL_INTERPOSE(DtlCall::Chmod, int (*)(const char *, mode_t), path, mode);
}
int listen(int fd, int backlog) {
    DTL_INTERPOSE(DtlCall::Listen, int (*)(int, int), fd, backlog);
}
// The library reaches these calls through syscall(), so they can be failed
// here by number; every other number passes straight on.  A 32-bit glibc
// target's fcntl goes this way too, and pidfd_open, which older C libraries
// do not wrap.
#ifdef SYS_fcntl64
constexpr long DTL_SYS_FCNTL64 = SYS_fcntl64;
#else
// No system call has the number -1, so on these targets the comparison in syscall picks out no
// real fcntl.
constexpr long DTL_SYS_FCNTL64 = -1;
#endif
long syscall(long number, ...) {
    va_list arguments;
    va_start(arguments, number);
    // A Linux system call takes at most six arguments, so six are collected and forwarded whatever
    // the number.
    long argument[6];
    for (long &each : argument)
        each = va_arg(arguments, long);
    va_end(arguments);
    // For renameat2 the arguments are old directory, old path, new directory, new path and flags,
    // which makes argument[3] the destination that pathEnd is compared with.
    if (number == SYS_renameat2 || number == DTL_SYS_FCNTL64 || number == SYS_pidfd_open) {
        // A rename is told by the path it moves to.
        const DtlStep step =
            number == SYS_renameat2
                ? DtlStepFor(DtlCall::Rename, reinterpret_cast<const char *>(argument[3]))
            : number == SYS_pidfd_open ? DtlStepFor(DtlCall::PidfdOpen)
                                       : DtlStepFor(DtlCall::Fcntl);
        if (step.error != 0) {
            errno = step.error;
            return -1;
        }
    }
    // The syscall function has no entry in DtlCall, so DtlReal cannot look it up.
    static std::atomic<void *> real{nullptr};
    if (real.load() == nullptr)
        real.store(dlsym(RTLD_NEXT, "syscall"));
    return reinterpret_cast<long (*)(long, ...)>(real.load())(
        number, argument[0], argument[1], argument[2], argument[3], argument[4], argument[5]);
}
int mkdir(const char *path, mode_t mode) {
    // Written out instead of using DTL_INTERPOSE because the macro passes no path, and a fault
    // with pathEnd needs one.
    const DtlStep step = DtlStepFor(DtlCall::Mkdir, path);
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    return DtlReal<int (*)(const char *, mode_t)>(DtlCall::Mkdir)(path, mode);
}
int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    // Callers may leave the mode out unless O_CREAT is set, so it is fetched only then; otherwise
    // zero is passed on.
    const mode_t mode = (flags & O_CREAT) != 0 ? mode_t(va_arg(arguments, int)) : 0;
    va_end(arguments);
    const DtlStep step = DtlStepFor(DtlCall::Open, path);
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    return DtlReal<int (*)(const char *, int, ...)>(DtlCall::Open)(path, flags, mode);
}
int unlink(const char *path) {
    DTL_INTERPOSE(DtlCall::Unlink, int (*)(const char *), path);
}
int accept4(int fd, sockaddr *address, socklen_t *size, int flags) {
    DTL_INTERPOSE(DtlCall::Accept4, int (*)(int, sockaddr *, socklen_t *, int), fd, address, size,
                  flags);
}
int poll(pollfd *fds, nfds_t count, int timeout) {
    DTL_INTERPOSE(DtlCall::Poll, int (*)(pollfd *, nfds_t, int), fds, count, timeout);
}
int shutdown(int fd, int how) {
    DTL_INTERPOSE(DtlCall::Shutdown, int (*)(int, int), fd, how);
}
int getsockopt(int fd, int level, int name, void *value, socklen_t *size) {
    DTL_INTERPOSE(DtlCall::Getsockopt, int (*)(int, int, int, void *, socklen_t *), fd, level,
                  name, value, size);
}
int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const long argument = va_arg(arguments, long); // every command the library uses takes an int
    va_end(arguments);
    DTL_INTERPOSE(DtlCall::Fcntl, int (*)(int, int, ...), fd, command, argument);
}
int dup3(int from, int to, int flags) {
    DTL_INTERPOSE(DtlCall::Dup3, int (*)(int, int, int), from, to, flags);
}
ssize_t send(int fd, const void *data, size_t size, int flags) {
    // The macro declares step before these arguments are evaluated, which is why they can name it.
    // With size 100 and limit 10, libc is asked to send 10 bytes, so the count returned is that of
    // a real transfer.
    DTL_INTERPOSE(DtlCall::Send, ssize_t (*)(int, const void *, size_t, int), fd, data,
                  DtlLimited(size, step), flags);
}
ssize_t recv(int fd, void *data, size_t size, int flags) {
    DTL_INTERPOSE(DtlCall::Recv, ssize_t (*)(int, void *, size_t, int), fd, data,
                  DtlLimited(size, step), flags);
}
ssize_t sendmsg(int fd, const msghdr *message, int flags) {
    const DtlStep step = DtlStepFor(DtlCall::Sendmsg);
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    // A limit cuts the scatter list short, as a kernel that moved less would.
    msghdr limited = *message;
    // The parts are copied so that the caller's own list keeps its lengths and can be used again
    // for the rest.
    std::vector<iovec> parts(message->msg_iov, message->msg_iov + message->msg_iovlen);
    size_t left = step.limit;
    for (iovec &part : parts) {
        // With limit 8, parts of 4, 10 and 6 bytes become 4, 4 and 0. A part is never longer than
        // what is left, so the subtraction cannot wrap.
        part.iov_len = DtlLimited(part.iov_len, DtlStep{0, left});
        left -= part.iov_len;
    }
    limited.msg_iov = parts.data();
    return DtlReal<ssize_t (*)(int, const msghdr *, int)>(DtlCall::Sendmsg)(fd, &limited, flags);
}
ssize_t recvmsg(int fd, msghdr *message, int flags) {
    DTL_INTERPOSE(DtlCall::Recvmsg, ssize_t (*)(int, msghdr *, int), fd, message, flags);
}

} // extern "C"
