/* road_host: a host written the way a user writes one, in C, against the
 * installed header and library only.  It takes both roles in one process:
 * the main thread creates the instance and serves one request, a second
 * thread connects and sends it.  Exit status 0 means the reply came back
 * as expected and every export gave the result the header promises. */
#include <KalDtlPipe.h>

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <pthread.h>
#endif

enum { ROAD_REQUEST_SIZE = 24, ROAD_REPLY_SIZE = 40 };

static const char road_request[ROAD_REQUEST_SIZE] = "road host: request";
static int client_ok;

/* The reply depends on every request byte, so a lost or shifted byte shows. */
static void answer(const unsigned char *request, unsigned char *reply) {
    int i;
    for (i = 0; i < ROAD_REPLY_SIZE; ++i)
        reply[i] = (unsigned char)(request[i % ROAD_REQUEST_SIZE] ^ (0x5a + i));
}

static int fail(const char *step) {
    fprintf(stderr, "road_host: %s failed\n", step);
    return 1;
}

static void run_client(void) {
    unsigned char reply[ROAD_REPLY_SIZE], expected[ROAD_REPLY_SIZE];
    DtlHandle client = KalDtlConnect(NULL);
    if (client == NULL) {
        fail("KalDtlConnect");
        return;
    }
    answer((const unsigned char *)road_request, expected);
    client_ok = KalDtlSendAndWait(client, road_request, ROAD_REQUEST_SIZE,
                                  reply, ROAD_REPLY_SIZE) == 1 &&
                memcmp(reply, expected, ROAD_REPLY_SIZE) == 0;
    if (!client_ok)
        fail("KalDtlSendAndWait, or its reply");
    if (KalDtlDisconnect(client) == 0) {
        fail("KalDtlDisconnect");
        client_ok = 0;
    }
}

#if defined(_WIN32)
static DWORD WINAPI client_thread(LPVOID unused) {
    (void)unused;
    run_client();
    return 0;
}
#else
static void *client_thread(void *unused) {
    (void)unused;
    run_client();
    return NULL;
}
#endif

int main(void) {
    unsigned char request[ROAD_REQUEST_SIZE], reply[ROAD_REPLY_SIZE];
    DtlHandle instance;
    int served;

    if (KalDtlInit() != 1)
        return fail("KalDtlInit");
    /* The instance exists before the client looks for it. */
    instance = KalDtlCreate();
    if (instance == NULL)
        return fail("KalDtlCreate");
    {
#if defined(_WIN32)
        HANDLE thread = CreateThread(NULL, 0, client_thread, NULL, 0, NULL);
        if (thread == NULL)
            return fail("CreateThread");
#else
        pthread_t thread;
        if (pthread_create(&thread, NULL, client_thread, NULL) != 0)
            return fail("pthread_create");
#endif
        served = KalDtlWaitForConnect(instance) == instance &&
                 KalDtlWaitForData(instance, request, ROAD_REQUEST_SIZE) == 1;
        if (served) {
            answer(request, reply);
            served = KalDtlSendData(instance, reply, ROAD_REPLY_SIZE) == 1;
        }
        /* Returns once the client has read the reply. */
        KalDtlClose(instance);
#if defined(_WIN32)
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
#else
        pthread_join(thread, NULL);
#endif
    }
    if (!served)
        return fail("serving the request");
    if (!client_ok)
        return 1;
    if (KalDtlCleanup() != 1)
        return fail("KalDtlCleanup");
    printf("road_host: %d-byte request, %d-byte reply: ok\n",
           ROAD_REQUEST_SIZE, ROAD_REPLY_SIZE);
    return 0;
}
