// request, send, recv and ping: each opens its end (a client, or with
// --listen an instance), moves its blocks and says what went wrong.
#include "KaldtlClients.h"

#include "KalDtlPipe.h"
#include "KaldtlConnection.h"
#include "KaldtlLatencies.h"
#include "KaldtlMessages.h"
#include "KaldtlPlatform.h"
#include "KaldtlProbe.h"
#include "KaldtlStreams.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A ping's peer is serve --echo, which closes a client whose block is
// shorter than its own --size.
constexpr const char *ClosedOnASize =
    "serve closes a client whose block is shorter than its --size: do both sides use the "
    "same --size?";

// Takes the nonzero error ReadInput returned. Input that merely ends too early goes to
// StreamFailed directly, with 0 for the error.
int ReadFailed(const Options &options, int error) {
    return StreamFailed(options.command, "cannot read standard input", error);
}

int WriteFailed(const Options &options, int error) {
    return StreamFailed(options.command, "cannot write standard output", error);
}

} // namespace

// Reads the whole request before it connects, so input that is too short fails without taking up a
// server instance. With 10 bytes of input and --size 64 the message says 10 of the 64 bytes.
int Request(const Options &options) {
    std::vector<char> request(options.size), reply(options.replySize);
    size_t got = 0;
    if (const int error = ReadInput(request, got))
        return ReadFailed(options, error);
    if (got < request.size())
        return StreamFailed(options.command,
                            "standard input has " + std::to_string(got) + " of the " +
                                std::to_string(options.size) + " bytes --size asks for",
                            0);
    // Declared before the endpoint, which keeps a reference to it; locals are destroyed in
    // reverse, so the connection is closed while the watchdog still exists.
    Watchdog watchdog(options);
    Endpoint client(options, watchdog, "", "kaldtl serve --echo");
    if (const int failed = client.Open())
        return failed;
    // Open has ended its own wait by now. This Begin restarts the clock, so --timeout counts from
    // here and not from the start of the connect.
    watchdog.Begin("the reply",
                   "does the server answer each --size block with --reply-size bytes?",
                   TimeoutLimit(options));
    // Cleared right before the call, so that an error value found after a failure is not one left
    // by an earlier step.
    KaldtlClearLastError();
    const bool answered = KalDtlSendAndWait(client.Handle(), request.data(), options.size,
                                            reply.data(), options.replySize) == 1;
    // End comes before any reporting, so the time limit cannot strike during it; it also keeps the
    // OS error the call left.
    watchdog.End();
    if (!answered)
        return TransferFailed(options, "KalDtlSendAndWait", options.replySize,
                              "does the server reply with --reply-size bytes?", "",
                              ClosedBeforeTheReply);
    const int error = WriteOutput(reply);
    return error ? WriteFailed(options, error) : KALDTL_EXIT_OK;
}

// Connects first and then reads and sends block by block, so a bad input length shows only after
// the whole blocks have gone out. With --size 64, 130 bytes of input send two blocks and then
// fail, 2 bytes into the third.
int Send(const Options &options) {
    Watchdog watchdog(options);
    Endpoint end(options, watchdog, "start 'kaldtl recv' in another terminal",
                 "kaldtl serve' or 'kaldtl recv --listen");
    if (const int failed = end.Open())
        return failed;
    std::vector<char> block(options.size);
    // Goes up only after a successful send, so on a failure it is the number of blocks written
    // before. The loop is left only by its returns.
    for (uint64_t sent = 0;; ++sent) {
        size_t got = 0;
        if (const int error = ReadInput(block, got))
            return ReadFailed(options, error);
        // The input ended on a block boundary, which is success, also when it was empty. This test
        // must come before the next one, which 0 would pass as well.
        if (got == 0)
            return KALDTL_EXIT_OK;
        if (got < block.size())
            return StreamFailed(options.command,
                                "standard input ended " + std::to_string(got) +
                                    " bytes into a block of --size " + std::to_string(options.size),
                                0);
        // Each block starts a new wait: --timeout 5 allows five seconds per block, not for the
        // whole input. Time spent reading standard input is not counted.
        watchdog.Begin("the peer to read",
                       "the pipe is full until the peer reads (serve --echo stops reading "
                       "while its echoes go unread)",
                       TimeoutLimit(options));
        KaldtlClearLastError();
        const bool written = KalDtlSendData(end.Handle(), block.data(), options.size) == 1;
        watchdog.End();
        // The advice about sizes and the count of blocks are given only when the peer closed;
        // other errors are reported without them.
        if (!written)
            return HowTransferFailed() == TransferEnd::PeerClosed
                       ? TransferFailed(options, "KalDtlSendData", options.size, SameSize,
                                        Plural(sent, "block", "blocks"))
                       : Failed(options, "KalDtlSendData", KALDTL_EXIT_TRANSFER);
    }
}

// Writes each block as it arrives, so the blocks received before a failure are already on standard
// output.
int Receive(const Options &options) {
    Watchdog watchdog(options);
    Endpoint end(options, watchdog, "start 'kaldtl send' in another terminal",
                 "kaldtl send --listen");
    if (const int failed = end.Open())
        return failed;
    // The count field is 0 unless the option was given, and 0 would receive nothing; each command
    // therefore supplies its own default, here 1 and in Ping 1000.
    const uint32_t count = options.Given("--count") ? options.count : 1;
    std::vector<char> block(options.size);
    for (uint32_t received = 0; received < count; ++received) {
        watchdog.Begin("a block", "has the peer sent anything?", TimeoutLimit(options));
        KaldtlClearLastError();
        const bool delivered = KalDtlWaitForData(end.Handle(), block.data(), options.size) == 1;
        watchdog.End();
        // If the third of five blocks fails, received is 2 and the text reads "2 of 5 blocks"; a
        // failure on the first block reports no progress.
        if (!delivered)
            return TransferFailed(options, "KalDtlWaitForData", options.size, SameSize,
                                  received == 0 ? ""
                                                : std::to_string(received) + " of " +
                                                      Plural(count, "block", "blocks"));
        // Outside Begin and End, so a slow reader of standard output does not use up --timeout.
        if (const int error = WriteOutput(block))
            return WriteFailed(options, error);
    }
    return KALDTL_EXIT_OK;
}

// Makes one round trip at a time and stops at the first failure or wrong echo, in which case no
// figures are printed.
int Ping(const Options &options) {
    Watchdog watchdog(options);
    Endpoint client(options, watchdog, "", "kaldtl serve --echo");
    if (const int failed = client.Open())
        return failed;
    const uint32_t count = options.Given("--count") ? options.count : 1000;
    std::vector<char> request(options.size), reply(options.size);
    // The bytes run 7, 138, 13 (269 modulo 256) and so on. As 131 is odd, the pattern repeats only
    // after 256 bytes, so an echo shifted by a byte differs from the request.
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = char(i * 131 + 7);
    Latencies latencies;
    const bool progress = KaldtlStderrIsTerminal();
    // The interrupt handling gets the address of the flag, so the flag must tell at any moment
    // whether a progress line is unfinished.
    if (progress)
        KaldtlEndLineOnInterrupt(&progressLineOpen);
    const WaitLimit timeout = TimeoutLimit(options);
    const auto start = Clock::now();
    auto shown = start;
    for (uint32_t trip = 0; trip < count; ++trip) {
        // A trip's latency includes the watchdog's Begin and End, but not the comparison or the
        // progress output below; the total used for the throughput includes those too.
        const auto sent = Clock::now();
        watchdog.Begin("a reply",
                       "is the server running 'kaldtl serve --echo' with the same --size?",
                       timeout);
        KaldtlClearLastError();
        const bool answered = KalDtlSendAndWait(client.Handle(), request.data(), options.size,
                                                reply.data(), options.size) == 1;
        watchdog.End();
        const auto back = Clock::now();
        // The hint about a mismatched --size is given only for the first trip; once a trip has
        // succeeded, the sizes have already worked together.
        if (!answered)
            return TransferFailed(options, "KalDtlSendAndWait", options.size, SameSize,
                                  trip == 0 ? "" : Plural(trip, "round trip", "round trips"),
                                  trip == 0 ? ClosedOnASize : nullptr);
        if (reply != request) {
            Say(options, "the echo differs from the request");
            return KALDTL_EXIT_TRANSFER;
        }
        latencies.Add(std::chrono::duration<double, std::micro>(back - sent).count());
        // At most about ten updates a second, and none in a run that ends within 100 ms.
        if (progress && back - shown > std::chrono::milliseconds(100)) {
            std::fprintf(stderr, "\r%u/%s", trip + 1,
                         Plural(count, "round trip", "round trips").c_str());
            progressLineOpen.store(true);
            shown = back;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Reads and clears the flag in one step. The empty string padded to 60 columns blanks the
    // progress line, and the last \r puts the cursor back at its start.
    if (progressLineOpen.exchange(false))
        std::fprintf(stderr, "\r%60s\r", "");
    std::printf("kaldtl ping: %s of %s\n", Plural(count, "round trip", "round trips").c_str(),
                Plural(options.size, "byte", "bytes").c_str());
    std::printf("latency (us): min %.1f  median %.1f  p99 %.1f  max %.1f\n", latencies.Min(),
                latencies.Percentile(0.5), latencies.Percentile(0.99), latencies.Max());
    // 1000 trips of 64 bytes in 0.5 s give 2000 round trips/s and 0.128 MB/s, each byte counted
    // once per direction. The conversion to double comes first because count times size can exceed
    // 32 bits.
    std::printf("throughput: %s round trips/s, %s MB/s each way\n", Figure(count / seconds).c_str(),
                Figure(double(count) * options.size / seconds / 1e6).c_str());
    return KALDTL_EXIT_OK;
}


// Opens no Endpoint and so needs no watchdog. A failed look and an absent server share one exit
// code; only the message tells them apart.
int Probe(const Options &options) {
    KaldtlClearLastError();
    KaldtlServerSeen seen = KaldtlServerSeen::None;
    if (!KaldtlLookForServer(seen)) {
        Say(options, "cannot look for a server: " + OsErrorText(KaldtlLastError()));
        return KALDTL_EXIT_NO_SERVER;
    }
    // A busy server still counts as running and exits with success; None falls out of the switch
    // to the lines below.
    switch (seen) {
    case KaldtlServerSeen::Free:
        std::printf("a server is running, with an instance free\n");
        return KALDTL_EXIT_OK;
    case KaldtlServerSeen::Busy:
        std::printf("a server is running, with all its instances busy\n");
        return KALDTL_EXIT_OK;
    case KaldtlServerSeen::None:
        break;
    }
    std::printf("no server is running\n");
    return KALDTL_EXIT_NO_SERVER;
}
