// kaldtl's messages: the exit codes' failures said in words, each with the
// OS's own where the failing call left one.
#include "KaldtlMessages.h"

#include "KaldtlPlatform.h"

#include <cstdio>
#include <cstring>

// Only a count of exactly 1 takes the singular, so 0 gives "0 bytes".
std::string Plural(uint64_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::atomic<bool> progressLineOpen{false};

void Say(const char *command, const std::string &text) {
    // Testing and clearing in one atomic step lets only one of two threads speaking at once end
    // the progress line, so no blank line appears.
    if (progressLineOpen.exchange(false))
        std::fputc('\n', stderr);
    std::fprintf(stderr, "kaldtl%s%s: %s\n", *command ? " " : "", command, text.c_str());
}

void Say(const Options &options, const std::string &text) { Say(options.command, text); }

// On Linux error 13 reads "Permission denied (13)", then a colon and the refusal reason if there
// is one. The error comes in as a number, so the lookups made here may change the thread's own
// value without harm.
std::string OsErrorText(unsigned long error) {
    std::string text = KaldtlErrorText(error) + " (" + std::to_string(error) + ")";
    const std::string reason = KaldtlRefusalReason(error);
    return reason.empty() ? text : text + ": " + reason;
}

int Failed(const Options &options, const std::string &step, int exitCode,
           const std::string &hint) {
    // Read before any text is built, since allocating or printing may overwrite the thread's error
    // value. A value of 0 leaves the OS part out.
    const unsigned long error = KaldtlLastError();
    std::string text = step + " failed";
    if (error != 0)
        text += ": " + OsErrorText(error);
    if (!hint.empty())
        text += "; " + hint;
    Say(options, text);
    return exitCode;
}

// Takes errno as an argument instead of reading it here, so the caller has to save it right after
// the stream call. With 0 only what is said.
int StreamFailed(const char *command, const std::string &what, int error) {
    Say(command, error != 0 ? what + ": " + std::strerror(error) + " (" + std::to_string(error) + ")"
                            : what);
    return KALDTL_EXIT_INPUT_OUTPUT;
}

// Relies on the caller clearing the error value just before the transfer: an older value left
// there would turn a short read into an OS error.
TransferEnd HowTransferFailed() {
    const unsigned long error = KaldtlLastError();
    if (error == 0)
        return TransferEnd::ShortRead;
    return KaldtlIsPeerClosed(error) ? TransferEnd::PeerClosed : TransferEnd::OsError;
}

int TransferFailed(const Options &options, const std::string &step, uint32_t expected,
                   const char *question, const std::string &progress,
                   const char *closedQuestion) {
    const std::string after = progress.empty() ? "" : " after " + progress;
    switch (HowTransferFailed()) {
    case TransferEnd::PeerClosed:
        Say(options, step + ": the peer closed its end" + after +
                         (closedQuestion ? std::string(": ") + closedQuestion : ""));
        break;
    case TransferEnd::ShortRead:
        Say(options, step + ": short read" + after +
                         ": the peer's block was shorter than the " +
                         Plural(expected, "byte", "bytes") + " expected: " + question);
        break;
    case TransferEnd::OsError:
        // Failed reads the same error value again for its text; its return value is dropped
        // because the exit code below is the same for all three endings.
        Failed(options, step, KALDTL_EXIT_TRANSFER);
        break;
    }
    return KALDTL_EXIT_TRANSFER;
}

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const without one would be visible in this source alone.
const char *const SameSize = "do both sides use the same --size?";

// A peer that does not answer (recv, send --listen) closes once done, and
// serve closes a client whose block is shorter than its --size.
const char *const ClosedBeforeTheReply =
    "is the peer 'kaldtl serve --echo' (recv and send do not reply), with a --size no "
    "larger than this --size? (serve closes a client whose block is shorter than its own)";

std::string ServerQuestion(const std::string &server) { return "is '" + server + "' running?"; }

const char *const BusyServer = "the server is busy: other clients hold all its instances";

namespace {

// Starts with a space so that callers can append it directly: 1 gives " within the 1 second of
// --wait".
std::string Within(uint32_t waitSeconds) {
    return " within the " + Plural(waitSeconds, "second", "seconds") + " of --wait";
}

} // namespace

std::string BusyAdvice(bool waited, uint32_t waitSeconds) {
    return std::string(BusyServer) + (waited ? ", and none came free" + Within(waitSeconds)
                                             : "; --wait S keeps trying for S seconds");
}

// Gives text to pass to Failed as its hint. Only NoServer and Busy depend on waited; an error of
// no known kind falls out of the switch to the general question about the server.
std::string ConnectAdvice(unsigned long error, const std::string &server, bool waited,
                          uint32_t waitSeconds) {
    switch (KaldtlConnectFailureOf(error)) {
    case KaldtlConnectFailure::NoServer:
        return waited ? "no server came" + Within(waitSeconds) + ": start '" + server + "'"
                      : "no server is running: start '" + server + "', or wait for one with --wait S";
    case KaldtlConnectFailure::Busy:
        return BusyAdvice(waited, waitSeconds);
    case KaldtlConnectFailure::Refused:
        // Failed adds neither a semicolon nor a hint when the hint is empty.
        return ""; // the OS text says why, with its reason
    case KaldtlConnectFailure::Other:
        break;
    }
    return ServerQuestion(server);
}
