// kaldtl_demo serve | kaldtl_demo request TEXT
//
// The server answers one request with the same text in upper case; the
// client sends it and prints the reply.  On the pipe: a 4-byte length, then
// the text; the reply has the same length.
#include "KalDtlPipe.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
static unsigned long LastOsError() { return GetLastError(); }
#else
#include <cerrno>
static unsigned long LastOsError() { return static_cast<unsigned long>(errno); }
#endif

static int Fail(const char *step) {
    std::fprintf(stderr, "kaldtl_demo: %s failed (OS error %lu)\n", step,
                 LastOsError());
    return 1;
}

static int Serve() {
    const DtlHandle instance = KalDtlCreate();
    if (instance == nullptr)
        return Fail("KalDtlCreate");
    if (KalDtlWaitForConnect(instance) == nullptr) {
        KalDtlClose(instance);
        return Fail("KalDtlWaitForConnect");
    }
    uint32_t length = 0;
    int result = 0;
    if (KalDtlWaitForData(instance, &length, sizeof length) != 1) {
        result = Fail("reading the request length");
    } else {
        std::vector<char> text(length);
        if (KalDtlWaitForData(instance, text.data(), length) != 1) {
            result = Fail("reading the request");
        } else {
            std::printf("server: request \"%.*s\"\n", static_cast<int>(length),
                        text.data());
            std::fflush(stdout); // before the reply, so the two outputs read in order
            for (char &c : text)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (KalDtlSendData(instance, text.data(), length) != 1)
                result = Fail("sending the reply");
        }
    }
    KalDtlClose(instance);
    return result;
}

static int Request(const std::string &text) {
    // The server may still be starting: no instance yet means try again.
    DtlHandle client = nullptr;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((client = KalDtlConnect(nullptr)) == nullptr &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (client == nullptr)
        return Fail("KalDtlConnect (is 'kaldtl_demo serve' running?)");
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::vector<char> reply(length);
    int result = 0;
    if (KalDtlSendData(client, &length, sizeof length) != 1 ||
        KalDtlSendAndWait(client, text.data(), length, reply.data(), length) != 1)
        result = Fail("KalDtlSendAndWait");
    else
        std::printf("client: reply \"%.*s\"\n", static_cast<int>(length),
                    reply.data());
    KalDtlDisconnect(client);
    return result;
}

int main(int argc, char **argv) {
    const bool serve = argc == 2 && std::strcmp(argv[1], "serve") == 0;
    const bool request = argc == 3 && std::strcmp(argv[1], "request") == 0;
    if (!serve && !request) {
        std::fprintf(stderr, "usage: kaldtl_demo serve\n"
                             "       kaldtl_demo request TEXT\n");
        return 2;
    }
    KalDtlInit();
    const int result = serve ? Serve() : Request(argv[2]);
    KalDtlCleanup();
    return result;
}
