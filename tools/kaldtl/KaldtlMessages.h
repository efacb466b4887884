// kaldtl's exit codes and what it says on standard error: each failure in
// words that point at its cause, with the OS's own when the call left one.
#ifndef KALDTL_MESSAGES_H
#define KALDTL_MESSAGES_H

#include "KaldtlCommands.h"

#include <atomic>
#include <cstdint>
#include <string>

enum KaldtlExit {
    KALDTL_EXIT_OK = 0,
    KALDTL_EXIT_USAGE = 2,
    KALDTL_EXIT_NO_SERVER = 3,    // connecting failed
    KALDTL_EXIT_NO_CLIENT = 4,    // creating an instance or waiting for a client failed
    KALDTL_EXIT_TRANSFER = 5,     // a send or receive failed, or an echo differed
    KALDTL_EXIT_INPUT_OUTPUT = 6, // standard input or output
    KALDTL_EXIT_TIMED_OUT = 7,    // --timeout passed while waiting on the pipe
};

std::string Plural(uint64_t count, const char *one, const char *many);

// Set while ping's progress line is on the terminal, so whatever else is
// printed (a notice, ^C) ends it first.
extern std::atomic<bool> progressLineOpen;

// "kaldtl <command>: text" on standard error.
void Say(const char *command, const std::string &text);
void Say(const Options &options, const std::string &text);

// The OS's word on an error: "text (number)", and its reason where the text
// alone does not say.
std::string OsErrorText(unsigned long error);

// "step failed", with the OS error the step left and a hint; returns exitCode.
int Failed(const Options &options, const std::string &step, int exitCode,
           const std::string &hint = "");

// A failure of standard input or output (what: "cannot read standard
// input"), with the C library's errno for it; returns the exit code 6.
int StreamFailed(const char *command, const std::string &what, int error);

// Why a transfer failed, from the OS error it left: none at all means a
// short read (fewer bytes came than were asked for), which is no OS error.
enum class TransferEnd { PeerClosed, ShortRead, OsError };
TransferEnd HowTransferFailed();

// Says why a transfer failed; question names the likely cause of a short
// read, progress how far the command had come, closedQuestion the likely
// cause of the peer closing its end. Returns the exit code 5.
int TransferFailed(const Options &options, const std::string &step, uint32_t expected,
                   const char *question, const std::string &progress = "",
                   const char *closedQuestion = nullptr);

extern const char *const SameSize;
// A request's peer that closed before replying.
extern const char *const ClosedBeforeTheReply;

// The question a wait for a server asks; server is the command that serves
// this one.
std::string ServerQuestion(const std::string &server);
extern const char *const BusyServer;
// A server that stayed busy: what helps, or, once --wait was given, how long
// it was waited for.
std::string BusyAdvice(bool waited, uint32_t waitSeconds);

// What to do about a failed connect, by what the OS said; waited is whether
// --wait was given already, so that it is not advised again.
std::string ConnectAdvice(unsigned long error, const std::string &server, bool waited,
                          uint32_t waitSeconds);

#endif
