/* dtl_refuse: runs a program with one system call refused, as a sandbox's
 * seccomp filter refuses it: the call fails with the errno given, every
 * other call passes.
 *
 *   dtl_refuse CALL ERRNO PROGRAM [ARGUMENT...]
 *
 * CALL is a system call's name, or one of the narrower refusals below that
 * look at an argument as well.  The filter is inherited across exec and by
 * every child, so a program and the peers it starts all run under it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define DTL_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define DTL_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define DTL_AUDIT_ARCH AUDIT_ARCH_I386
#else
#error "dtl_refuse: no audit architecture for this processor"
#endif

/* A refusal: the call, and optionally one argument's value under a mask. */
struct refusal {
    const char *name;
    long number;
    int argument; /* -1: whatever the arguments */
    unsigned mask, value;
};

static const struct refusal refusals[] = {
    {"socket", SYS_socket, -1, 0, 0},
    /* socket(AF_UNIX, SOCK_DGRAM | flags, ...): the type's low bits */
    {"socket-datagram", SYS_socket, 1, 0xF, SOCK_DGRAM},
    /* socket(..., SOCK_CLOEXEC, ...) of any type */
    {"socket-cloexec", SYS_socket, 1, SOCK_CLOEXEC, SOCK_CLOEXEC},
    {"ioctl", SYS_ioctl, -1, 0, 0},
    /* ioctl(fd, TIOCOUTQ): the unread bytes of a socket (SIOCOUTQ) */
    {"ioctl-unread", SYS_ioctl, 1, 0xFFFFFFFFu, TIOCOUTQ},
    {"getdents64", SYS_getdents64, -1, 0, 0},
    {"accept4", SYS_accept4, -1, 0, 0},
    {"dup3", SYS_dup3, -1, 0, 0},
    {"renameat2", SYS_renameat2, -1, 0, 0},
    {"getsockopt", SYS_getsockopt, -1, 0, 0},
    /* fcntl(fd, F_DUPFD_CLOEXEC, ...) */
    {"fcntl-dupfd-cloexec", SYS_fcntl, 1, 0xFFFFFFFFu, F_DUPFD_CLOEXEC},
};

static int install(const struct refusal *refusal, unsigned error) {
    const unsigned refuse = SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA);
    /* The low 32 bits of the argument: every value matched fits in them. */
    const unsigned argument =
        (unsigned)offsetof(struct seccomp_data, args) + 8u * (unsigned)(refusal->argument < 0 ? 0 : refusal->argument);
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DTL_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)refusal->number, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* With no argument to look at, the mask 0 makes every value match. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, refusal->mask),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refusal->value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                   prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0
               ? 0
               : -1;
}

int main(int argc, char **argv) {
    size_t i;
    if (argc < 4) {
        fprintf(stderr, "usage: dtl_refuse CALL ERRNO PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    for (i = 0; i < sizeof refusals / sizeof refusals[0]; ++i)
        if (strcmp(argv[1], refusals[i].name) == 0)
            break;
    if (i == sizeof refusals / sizeof refusals[0]) {
        fprintf(stderr, "dtl_refuse: no refusal named '%s'\n", argv[1]);
        return 2;
    }
    if (install(&refusals[i], (unsigned)atoi(argv[2])) != 0) {
        perror("dtl_refuse: installing the filter");
        return 2;
    }
    execv(argv[3], argv + 3);
    perror("dtl_refuse: exec");
    return 127;
}
