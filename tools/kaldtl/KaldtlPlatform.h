// What the command-line host needs from the OS beyond the library.
#ifndef KALDTL_PLATFORM_H
#define KALDTL_PLATFORM_H

#include <atomic>
#include <string>

// The thread's OS error value (errno, GetLastError): cleared before each
// library call, so a value found after a failure is that call's own.
void KaldtlClearLastError();
unsigned long KaldtlLastError();
std::string KaldtlErrorText(unsigned long error);

// Whether a failed transfer's error means the peer closed its end.
bool KaldtlIsPeerClosed(unsigned long error);

// Why the pipe refused access, when the OS text alone does not say (the
// Linux rendezvous directory's checks); empty otherwise.
std::string KaldtlRefusalReason(unsigned long error);

bool KaldtlStderrIsTerminal();

// Standard input and output carry bytes, never translated line endings.
void KaldtlUseBinaryStdio();

// On ^C, ends the open progress line (when *lineOpen) before the process
// ends as interrupted, so the shell's prompt starts on a line of its own.
void KaldtlEndLineOnInterrupt(const std::atomic<bool> *lineOpen);

#endif
