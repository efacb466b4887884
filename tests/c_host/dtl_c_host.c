/* dtl_c_host: the contract's main behaviours between two C hosts, one this
 * program and the other a peer (this program again, or the same program of
 * another build: musl against glibc).  Built without C++, so a statically
 * linked musl host runs it.
 *
 *   dtl_c_host suite PEER...   runs every case both ways round, PEER as the
 *                              other side, and prints "N passed, M failed"
 *   dtl_c_host ROLE ARG        plays one side of a case (what the suite
 *                              starts PEER with); exit status 0 is success
 */
#define _POSIX_C_SOURCE 200809L
#include <KalDtlPipe.h>

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum {
    DTL_SMALL_BLOCK = 64,
    DTL_LARGE_BLOCK = 300000,
    DTL_ROUNDS = 20,
    DTL_CONNECT_LIMIT_MS = 20000,
    /* How long a server holds its one instance while a second client waits,
       and how long a slow reader sleeps before it reads. */
    DTL_HOLD_MS = 500,
    /* Less than the hold, so a connect or close that did not wait fails. */
    DTL_MIN_WAIT_MS = 350
};

static unsigned char block[DTL_LARGE_BLOCK], answer[DTL_LARGE_BLOCK];

static long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void sleep_ms(long ms) {
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

static void fill(unsigned char *bytes, unsigned long size, unsigned seed) {
    unsigned long i;
    for (i = 0; i < size; ++i)
        bytes[i] = (unsigned char)(i * 131u + seed * 7u + (i >> 8));
}

static int failed(const char *role, const char *step) {
    fprintf(stderr, "dtl_c_host %s: %s failed (errno %d)\n", role, step, errno);
    return 1;
}

/* The server may not be there yet: no instance fails at once, so retry. */
static DtlHandle connect_within(long ms) {
    const long deadline = now_ms() + ms;
    DtlHandle client;
    while ((client = KalDtlConnect(NULL)) == NULL && errno == ENOENT && now_ms() < deadline)
        sleep_ms(5);
    return client;
}

static DtlHandle accept_client(void) {
    DtlHandle instance = KalDtlCreate();
    if (instance != NULL && KalDtlWaitForConnect(instance) != instance) {
        KalDtlClose(instance);
        return NULL;
    }
    return instance;
}

/* ---- roles ----------------------------------------------------------- */

/* Answers each block with its bytes turned around, until the client goes. */
static int echo_server(unsigned long size) {
    DtlHandle instance = accept_client();
    int rounds = 0;
    unsigned long i;
    if (instance == NULL)
        return failed("echo-server", "accepting a client");
    while (KalDtlWaitForData(instance, block, (uint32_t)size) == 1) {
        for (i = 0; i < size; ++i)
            answer[i] = block[size - 1 - i];
        if (KalDtlSendData(instance, answer, (uint32_t)size) != 1)
            break;
        ++rounds;
    }
    KalDtlClose(instance);
    return rounds == DTL_ROUNDS ? 0 : failed("echo-server", "serving every round");
}

static int echo_client(unsigned long size) {
    DtlHandle client = connect_within(DTL_CONNECT_LIMIT_MS);
    int round;
    unsigned long i;
    if (client == NULL)
        return failed("echo-client", "KalDtlConnect");
    for (round = 0; round < DTL_ROUNDS; ++round) {
        fill(block, size, (unsigned)round);
        if (KalDtlSendAndWait(client, block, (uint32_t)size, answer, (uint32_t)size) != 1)
            return failed("echo-client", "KalDtlSendAndWait");
        for (i = 0; i < size; ++i)
            if (answer[i] != block[size - 1 - i])
                return failed("echo-client", "the reply's bytes");
    }
    return KalDtlDisconnect(client) != 0 ? 0 : failed("echo-client", "KalDtlDisconnect");
}

/* One instance, held by a first client for a while; the second client's
   connect must wait for the next instance, then be answered on it. */
static int busy_server(void) {
    DtlHandle first = accept_client(), second;
    if (first == NULL)
        return failed("busy-server", "accepting the first client");
    if (KalDtlWaitForData(first, block, 1) != 1)
        return failed("busy-server", "the first client's word");
    sleep_ms(DTL_HOLD_MS);
    KalDtlClose(first);
    second = accept_client();
    if (second == NULL)
        return failed("busy-server", "accepting the second client");
    if (KalDtlWaitForData(second, block, DTL_SMALL_BLOCK) != 1 ||
        KalDtlSendData(second, block, DTL_SMALL_BLOCK) != 1)
        return failed("busy-server", "answering the second client");
    KalDtlClose(second);
    return 0;
}

static int busy_clients(void) {
    DtlHandle first = connect_within(DTL_CONNECT_LIMIT_MS), second;
    long started;
    if (first == NULL || KalDtlSendData(first, "1", 1) != 1)
        return failed("busy-clients", "the first client");
    started = now_ms();
    second = KalDtlConnect(NULL); /* busy: waits for the next instance */
    if (second == NULL)
        return failed("busy-clients", "the second client's connect");
    if (now_ms() - started < DTL_MIN_WAIT_MS)
        return failed("busy-clients", "waiting while the only instance was taken");
    fill(block, DTL_SMALL_BLOCK, 3);
    if (KalDtlSendAndWait(second, block, DTL_SMALL_BLOCK, answer, DTL_SMALL_BLOCK) != 1 ||
        memcmp(block, answer, DTL_SMALL_BLOCK) != 0)
        return failed("busy-clients", "the second client's round trip");
    KalDtlDisconnect(second);
    KalDtlDisconnect(first);
    return 0;
}

/* Writes a block small enough to leave at once, and closes: the close waits
   until the client, which sleeps first, has read it. */
static int flush_server(void) {
    DtlHandle instance = accept_client();
    long started;
    if (instance == NULL)
        return failed("flush-server", "accepting a client");
    fill(block, DTL_SMALL_BLOCK, 9);
    if (KalDtlSendData(instance, block, DTL_SMALL_BLOCK) != 1)
        return failed("flush-server", "KalDtlSendData");
    started = now_ms();
    KalDtlClose(instance);
    return now_ms() - started >= DTL_MIN_WAIT_MS
               ? 0
               : failed("flush-server", "KalDtlClose waiting for the reader");
}

static int slow_reader(void) {
    DtlHandle client = connect_within(DTL_CONNECT_LIMIT_MS);
    if (client == NULL)
        return failed("slow-reader", "KalDtlConnect");
    sleep_ms(DTL_HOLD_MS);
    fill(block, DTL_SMALL_BLOCK, 9);
    if (KalDtlWaitForData(client, answer, DTL_SMALL_BLOCK) != 1 ||
        memcmp(block, answer, DTL_SMALL_BLOCK) != 0)
        return failed("slow-reader", "reading the block");
    /* The server closed after the read: what comes next is the end. */
    if (KalDtlWaitForData(client, answer, 1) != 0)
        return failed("slow-reader", "seeing the server's end");
    KalDtlDisconnect(client);
    return 0;
}

/* The client leaves: the server's read fails rather than waiting on, or,
   when the client came and went before the wait, the wait fails (EPIPE). */
static int left_server(void) {
    DtlHandle instance = KalDtlCreate();
    int result;
    if (instance == NULL)
        return failed("left-server", "KalDtlCreate");
    if (KalDtlWaitForConnect(instance) == NULL)
        result = errno == EPIPE ? 0 : failed("left-server", "KalDtlWaitForConnect");
    else
        result = KalDtlWaitForData(instance, block, DTL_SMALL_BLOCK) == 0
                     ? 0
                     : failed("left-server", "failing the read of a client gone");
    KalDtlClose(instance);
    return result;
}

static int leaving_client(void) {
    DtlHandle client = connect_within(DTL_CONNECT_LIMIT_MS);
    if (client == NULL)
        return failed("leaving-client", "KalDtlConnect");
    return KalDtlDisconnect(client) != 0 ? 0 : failed("leaving-client", "KalDtlDisconnect");
}

static int play(const char *role) {
    KalDtlInit();
    if (strcmp(role, "echo-server-small") == 0)
        return echo_server(DTL_SMALL_BLOCK);
    if (strcmp(role, "echo-client-small") == 0)
        return echo_client(DTL_SMALL_BLOCK);
    if (strcmp(role, "echo-server-large") == 0)
        return echo_server(DTL_LARGE_BLOCK);
    if (strcmp(role, "echo-client-large") == 0)
        return echo_client(DTL_LARGE_BLOCK);
    if (strcmp(role, "busy-server") == 0)
        return busy_server();
    if (strcmp(role, "busy-clients") == 0)
        return busy_clients();
    if (strcmp(role, "flush-server") == 0)
        return flush_server();
    if (strcmp(role, "slow-reader") == 0)
        return slow_reader();
    if (strcmp(role, "left-server") == 0)
        return left_server();
    if (strcmp(role, "leaving-client") == 0)
        return leaving_client();
    fprintf(stderr, "dtl_c_host: unknown role '%s'\n", role);
    return 2;
}

/* ---- the suite ------------------------------------------------------- */

/* Each case's two sides; the suite plays each once, the peer the other. */
static const struct {
    const char *name, *server, *client;
} cases[] = {
    {"64-byte blocks", "echo-server-small", "echo-client-small"},
    {"300000-byte blocks", "echo-server-large", "echo-client-large"},
    {"a busy instance's client waits", "busy-server", "busy-clients"},
    {"closing waits for the reader", "flush-server", "slow-reader"},
    {"a client gone fails the read", "left-server", "leaving-client"},
};

static int run_with_peer(char **peer, int peerWords, const char *ownRole, const char *peerRole) {
    char *argv[16];
    pid_t pid;
    int i, status = 0, own;
    if (peerWords > 14)
        return 1;
    for (i = 0; i < peerWords; ++i)
        argv[i] = peer[i];
    argv[peerWords] = (char *)peerRole;
    argv[peerWords + 1] = NULL;
    if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0)
        return failed("suite", "starting the peer");
    own = play(ownRole);
    if (waitpid(pid, &status, 0) != pid)
        return failed("suite", "waiting for the peer");
    return own != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

/* Not a two-process case: with no server at all, the connect fails at once. */
static int no_server(void) {
    const long started = now_ms();
    DtlHandle client;
    KalDtlInit();
    client = KalDtlConnect(NULL);
    if (client != NULL || errno != ENOENT)
        return failed("suite", "KalDtlConnect with no server failing with ENOENT");
    return now_ms() - started < DTL_MIN_WAIT_MS ? 0 : failed("suite", "failing at once");
}

static int suite(char **peer, int peerWords) {
    int passed = 0, failures = 0;
    size_t c;
    int serverHere;
    const int alone = no_server();
    printf("%s: no server, the connect fails at once\n", alone == 0 ? "ok" : "FAILED");
    alone == 0 ? ++passed : ++failures;
    for (c = 0; c < sizeof cases / sizeof cases[0]; ++c)
        for (serverHere = 1; serverHere >= 0; --serverHere) {
            const int result =
                serverHere ? run_with_peer(peer, peerWords, cases[c].server, cases[c].client)
                           : run_with_peer(peer, peerWords, cases[c].client, cases[c].server);
            printf("%s: %s, the %s here\n", result == 0 ? "ok" : "FAILED", cases[c].name,
                   serverHere ? "server" : "client");
            fflush(stdout);
            result == 0 ? ++passed : ++failures;
        }
    printf("%d passed, %d failed\n", passed, failures);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "suite") == 0)
        return suite(argv + 2, argc - 2);
    if (argc == 2)
        return play(argv[1]);
    fprintf(stderr, "usage: dtl_c_host suite PEER... | dtl_c_host ROLE\n");
    return 2;
}
