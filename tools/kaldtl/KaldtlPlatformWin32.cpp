/*
 * Turns Windows error numbers, standard streams and console events into the terms the rest of
 * kaldtl works in. A caller clears the thread's error value, makes a library call, reads the value
 * back and hands that number to the functions that word or classify it. The interrupt handler
 * shares one pointer with the function that registers it, and reads the progress flag through it.
 */
#include "KaldtlPlatform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

void KaldtlClearLastError() { SetLastError(ERROR_SUCCESS); }

unsigned long KaldtlLastError() { return GetLastError(); }

void KaldtlSetLastError(unsigned long error) { SetLastError(error); }

std::string KaldtlErrorText(unsigned long error) {
    char text[512] = {};
    // Inserts are ignored because a system message may hold placeholders such as %1, for which no
    // arguments are passed. On failure the length is 0, which ends as "unknown error".
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, text, sizeof text, nullptr);
    std::string message(text, length);
    // System messages usually end in a full stop and a line break, which would split the "text
    // (number)" form.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.'))
        message.pop_back();
    return message.empty() ? "unknown error" : message;
}

bool KaldtlIsPeerClosed(unsigned long error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_NO_DATA;
}

KaldtlConnectFailure KaldtlConnectFailureOf(unsigned long error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return KaldtlConnectFailure::NoServer;
    case ERROR_SEM_TIMEOUT: // every instance stayed busy through the wait
    case ERROR_PIPE_BUSY:   // the one that came free went to another client
        return KaldtlConnectFailure::Busy;
    case ERROR_ACCESS_DENIED:
        return KaldtlConnectFailure::Refused;
    default:
        return KaldtlConnectFailure::Other;
    }
}

std::string KaldtlRefusalReason(unsigned long error) {
    return error == ERROR_ACCESS_DENIED ? "the pipe is held by a server of another user" : "";
}

bool KaldtlStderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void KaldtlPrepareStdio() {
    // In text mode the C runtime would write each \n as \r\n and take a Ctrl-Z byte in the input
    // as its end.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

namespace {

const std::atomic<bool> *interruptedLine = nullptr;

BOOL WINAPI EndLineAndStop(DWORD event) {
    if (event == CTRL_C_EVENT && interruptedLine->load()) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\n", 1, &written, nullptr);
    }
    return FALSE; // the default handler ends the process
}

} // namespace

void KaldtlEndLineOnInterrupt(const std::atomic<bool> *lineOpen) {
    // Set before the handler is registered: Windows runs the handler on another thread, which may
    // read the pointer at once.
    interruptedLine = lineOpen;
    SetConsoleCtrlHandler(EndLineAndStop, TRUE);
}
