/* minimal_host: the smallest complete host of KalDtl pipe, in C.
 *
 * One program takes both roles on one thread: it creates an instance, opens
 * it as a client (the instance exists, so the open succeeds before the
 * server waits), accepts that client, and passes a request and its reply
 * across the pipe.  A real host puts the two roles in two processes; the
 * calls are the same.
 *
 * Build against an installed tree (Linux; on Windows link the import
 * library and put KalDtlPipe.dll beside the program):
 *   cc minimal_host.c -I<prefix>/include -L<prefix>/lib -lKalDtlPipe \
 *      -Wl,-rpath,<prefix>/lib
 * Exit status 0 means the reply came back whole. */
#include <KalDtlPipe.h>

#include <stdio.h>
#include <string.h>

/* The host's own protocol fixes every count: both sides agree on these. */
enum { REQUEST_SIZE = 5, REPLY_SIZE = 4 };

static int failed(const char *step) {
    fprintf(stderr, "minimal_host: %s failed\n", step);
    return 1;
}

int main(void) {
    char request[REQUEST_SIZE], reply[REPLY_SIZE];
    DtlHandle server, client;

    printf("KalDtl pipe %s\n", KALDTL_VERSION);
    KalDtlInit();

    server = KalDtlCreate(); /* server role: an instance, waiting for a client */
    if (server == NULL)
        return failed("KalDtlCreate");
    client = KalDtlConnect(NULL); /* client role: opens the instance */
    if (client == NULL)
        return failed("KalDtlConnect");
    if (KalDtlWaitForConnect(server) == NULL)
        return failed("KalDtlWaitForConnect");

    /* The client's request; one write, whole. */
    if (KalDtlSendData(client, "ping?", REQUEST_SIZE) != 1)
        return failed("KalDtlSendData (client)");
    /* The server reads exactly what the protocol says and answers. */
    if (KalDtlWaitForData(server, request, REQUEST_SIZE) != 1)
        return failed("KalDtlWaitForData (server)");
    if (KalDtlSendData(server, "pong", REPLY_SIZE) != 1)
        return failed("KalDtlSendData (server)");
    if (KalDtlWaitForData(client, reply, REPLY_SIZE) != 1)
        return failed("KalDtlWaitForData (client)");

    printf("server got \"%.*s\", client got \"%.*s\"\n", REQUEST_SIZE, request, REPLY_SIZE,
           reply);
    if (memcmp(request, "ping?", REQUEST_SIZE) != 0 || memcmp(reply, "pong", REPLY_SIZE) != 0)
        return failed("the exchange");

    KalDtlDisconnect(client); /* each role releases its own end */
    KalDtlClose(server);
    KalDtlCleanup();
    return 0;
}
