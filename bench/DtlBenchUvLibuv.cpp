/*
 * Times round trips over a Unix-domain socket between a libuv echo server, on a detached thread,
 * and a client with one connection on the calling thread. The client's state is one static object:
 * DtlUvConnect sets up its loop and pipe, and DtlUvRoundTrips resets its counters, sends the first
 * request and runs the loop. From there ReplyRead drives the batch, sending the next request when
 * a reply is complete and stopping the loop at the last one. DtlUvConnect must have succeeded
 * before DtlUvRoundTrips is called.
 */
#include "DtlBenchUv.h"

#include <uv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string UvPath() { return "/tmp/kaldtl-bench-uv-" + std::to_string(getuid()) + ".sock"; }

// The read callback owns this memory, so EchoRead and ReplyRead free it or pass it on, on their
// error paths too.
void Allocate(uv_handle_t *, size_t suggested, uv_buf_t *buffer) {
    buffer->base = static_cast<char *>(std::malloc(suggested));
    buffer->len = suggested;
}

// ---- the echo server: writes back whatever arrives --------------------------

struct EchoWrite {
    // Must stay the first member: EchoWritten casts the uv_write_t pointer straight back to
    // EchoWrite.
    uv_write_t request;
    uv_buf_t buffer;
};

void EchoWritten(uv_write_t *request, int) {
    EchoWrite *write = reinterpret_cast<EchoWrite *>(request);
    std::free(write->buffer.base);
    delete write;
}

void EchoRead(uv_stream_t *stream, ssize_t n, const uv_buf_t *buffer) {
    // Zero means nothing to read for now and keeps the connection. A negative count, end of stream
    // included, closes it, and the handle is deleted in the close callback because libuv still
    // uses it until then.
    if (n <= 0) {
        std::free(buffer->base);
        if (n < 0)
            uv_close(reinterpret_cast<uv_handle_t *>(stream),
                     [](uv_handle_t *handle) { delete reinterpret_cast<uv_pipe_t *>(handle); });
        return;
    }
    EchoWrite *write = new EchoWrite;
    write->buffer = uv_buf_init(buffer->base, unsigned(n));
    uv_write(&write->request, stream, &write->buffer, 1, EchoWritten);
}

void EchoConnection(uv_stream_t *server, int status) {
    if (status != 0)
        return;
    uv_pipe_t *client = new uv_pipe_t;
    uv_pipe_init(server->loop, client, 0);
    if (uv_accept(server, reinterpret_cast<uv_stream_t *>(client)) == 0)
        uv_read_start(reinterpret_cast<uv_stream_t *>(client), Allocate, EchoRead);
}

// ---- the measuring client ---------------------------------------------------

struct Client {
    uv_loop_t loop;
    uv_pipe_t pipe;
    uv_connect_t connect;
    std::vector<char> request;
    uint32_t size = 0, trips = 0, done = 0, got = 0;
    bool failed = false, connected = false;
} TheClient;

// A request per write: the reply may come back before the write's callback.
void SendRequest() {
    uv_buf_t buffer = uv_buf_init(TheClient.request.data(), TheClient.size);
    uv_write(new uv_write_t, reinterpret_cast<uv_stream_t *>(&TheClient.pipe), &buffer, 1,
             [](uv_write_t *request, int status) {
                 TheClient.failed |= status != 0;
                 delete request;
             });
}

void ReplyRead(uv_stream_t *, ssize_t n, const uv_buf_t *buffer) {
    std::free(buffer->base);
    if (n < 0) {
        TheClient.failed = true;
        uv_stop(&TheClient.loop);
        return;
    }
    // A stream may deliver a reply in pieces. With size 65536, reads of 40000 and 25536 bytes
    // first leave got at 40000, then complete the reply.
    TheClient.got += uint32_t(n);
    if (TheClient.got < TheClient.size)
        return;
    TheClient.got = 0;
    if (++TheClient.done == TheClient.trips) {
        uv_read_stop(reinterpret_cast<uv_stream_t *>(&TheClient.pipe));
        uv_stop(&TheClient.loop);
        return;
    }
    SendRequest();
}

} // namespace

bool DtlUvAvailable() { return true; }

void DtlUvStartEchoServer() {
    std::thread([] {
        uv_loop_t loop;
        uv_loop_init(&loop);
        uv_pipe_t server;
        uv_pipe_init(&loop, &server, 0);
        // A socket file left by an earlier run would make the bind fail.
        unlink(UvPath().c_str());
        if (uv_pipe_bind(&server, UvPath().c_str()) != 0 ||
            uv_listen(reinterpret_cast<uv_stream_t *>(&server), 16, EchoConnection) != 0) {
            std::fprintf(stderr, "dtl_bench: the libuv echo server cannot listen\n");
            return;
        }
        uv_run(&loop, UV_RUN_DEFAULT);
    }).detach();
}

// The loop's thread is left to end with the process; only the file stays.
void DtlUvStopEchoServer() { unlink(UvPath().c_str()); }

bool DtlUvConnect() {
    uv_loop_init(&TheClient.loop);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!TheClient.connected && std::chrono::steady_clock::now() < deadline) {
        uv_pipe_init(&TheClient.loop, &TheClient.pipe, 0);
        uv_pipe_connect(&TheClient.connect, &TheClient.pipe, UvPath().c_str(),
                        [](uv_connect_t *, int status) { TheClient.connected = status == 0; });
        uv_run(&TheClient.loop, UV_RUN_DEFAULT);
        if (!TheClient.connected) {
            // A failed handle has to finish closing, which takes a run of the loop, before
            // uv_pipe_init may use the same memory for the next attempt.
            uv_close(reinterpret_cast<uv_handle_t *>(&TheClient.pipe), nullptr);
            uv_run(&TheClient.loop, UV_RUN_DEFAULT);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return TheClient.connected;
}

double DtlUvRoundTrips(uint32_t size, uint32_t trips) {
    TheClient.request.assign(size, 'u');
    TheClient.size = size;
    TheClient.trips = trips;
    TheClient.done = TheClient.got = 0;
    const auto start = std::chrono::steady_clock::now();
    uv_read_start(reinterpret_cast<uv_stream_t *>(&TheClient.pipe), Allocate, ReplyRead);
    SendRequest();
    uv_run(&TheClient.loop, UV_RUN_DEFAULT);
    const double elapsed =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    // The failed flag is not reset between calls, so after one broken batch the later ones return
    // -1 too.
    return TheClient.failed || TheClient.done != trips ? -1 : elapsed / trips;
}
