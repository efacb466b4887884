#include "KaldtlPlatform.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

unsigned long KaldtlLastError() { return static_cast<unsigned long>(errno); }

std::string KaldtlErrorText(unsigned long error) {
    return std::strerror(static_cast<int>(error));
}

bool KaldtlStderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void KaldtlUseBinaryStdio() {}
