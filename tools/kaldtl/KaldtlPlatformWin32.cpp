#include "KaldtlPlatform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

unsigned long KaldtlLastError() { return GetLastError(); }

std::string KaldtlErrorText(unsigned long error) {
    char text[512] = {};
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.'))
        message.pop_back();
    return message.empty() ? "unknown error" : message;
}

bool KaldtlStderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void KaldtlUseBinaryStdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}
