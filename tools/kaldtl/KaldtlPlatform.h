// What the command-line host needs from the OS beyond the library.
#ifndef KALDTL_PLATFORM_H
#define KALDTL_PLATFORM_H

#include <string>

// The OS error left by the last failing call, and its text.
unsigned long KaldtlLastError();
std::string KaldtlErrorText(unsigned long error);

bool KaldtlStderrIsTerminal();

// Standard input and output carry bytes, never translated line endings.
void KaldtlUseBinaryStdio();

#endif
