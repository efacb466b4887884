// What the command-line host needs from the OS beyond the library.
#ifndef KALDTL_PLATFORM_H
#define KALDTL_PLATFORM_H

#include <atomic>
#include <string>

// The thread's OS error value (errno, GetLastError): cleared before each
// library call, so a value found after a failure is that call's own.
void KaldtlClearLastError();
unsigned long KaldtlLastError();
void KaldtlSetLastError(unsigned long error);
std::string KaldtlErrorText(unsigned long error);

// Whether a failed transfer's error means the peer closed its end.
bool KaldtlIsPeerClosed(unsigned long error);

// What a failed KalDtlConnect's error means to the user.
enum class KaldtlConnectFailure { NoServer, Busy, Refused, Other };
KaldtlConnectFailure KaldtlConnectFailureOf(unsigned long error);

// Why the pipe refused access, when the OS text alone does not say (the
// Linux rendezvous directory's checks, another user's server); empty
// otherwise.
std::string KaldtlRefusalReason(unsigned long error);

bool KaldtlStderrIsTerminal();

// Standard input and output carry bytes, never translated line endings; a
// stream that was closed fails each read or write as closed (it is never
// taken by a file the tool opens), and a closed output is a write error to
// report, not a signal that kills.
void KaldtlPrepareStdio();

// On ^C, ends the open progress line (when *lineOpen) before the process
// ends as interrupted, so the shell's prompt starts on a line of its own.
void KaldtlEndLineOnInterrupt(const std::atomic<bool> *lineOpen);

#endif
