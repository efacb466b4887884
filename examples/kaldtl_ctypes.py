#!/usr/bin/env python3
"""KalDtl pipe from Python, through ctypes: no binding to build.

Declares the exports the library has (the same ten, cdecl, from any
language with a C foreign-function interface), then runs one request and
its reply with both roles in this one process, as minimal_host.c does.

    python3 kaldtl_ctypes.py [path to libKalDtlPipe.so or KalDtlPipe.dll]
"""
import ctypes
import sys


def load(path):
    try:
        lib = ctypes.CDLL(path, use_errno=True)
    except OSError as error:
        sys.exit(f"kaldtl_ctypes: cannot load the library: {error}\n"
                 "give its path: python3 kaldtl_ctypes.py "
                 "<prefix>/lib/libKalDtlPipe.so.1 (or the DLL's)")
    handle, count = ctypes.c_void_p, ctypes.c_uint32
    signatures = {
        "KalDtlInit": (ctypes.c_int32, []),
        "KalDtlCleanup": (ctypes.c_int32, []),
        "KalDtlCreate": (handle, []),
        "KalDtlWaitForConnect": (handle, [handle]),
        "KalDtlClose": (None, [handle]),
        "KalDtlConnect": (handle, [ctypes.c_void_p]),
        "KalDtlDisconnect": (ctypes.c_int32, [handle]),
        "KalDtlSendData": (ctypes.c_int32, [handle, ctypes.c_void_p, count]),
        "KalDtlWaitForData": (ctypes.c_int32, [handle, ctypes.c_void_p, count]),
        "KalDtlSendAndWait": (ctypes.c_int32,
                              [handle, ctypes.c_void_p, count, ctypes.c_void_p, count]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype, function.argtypes = result, arguments
    return lib


def check(ok, step):
    # Failures are only the result; errno (or GetLastError) says why.
    if not ok:
        sys.exit(f"kaldtl_ctypes: {step} failed (errno {ctypes.get_errno()})")


def main():
    default = "KalDtlPipe.dll" if sys.platform == "win32" else "libKalDtlPipe.so.1"
    lib = load(sys.argv[1] if len(sys.argv) > 1 else default)
    lib.KalDtlInit()
    server = lib.KalDtlCreate()
    check(server, "KalDtlCreate")
    client = lib.KalDtlConnect(None)
    check(client, "KalDtlConnect")
    check(lib.KalDtlWaitForConnect(server), "KalDtlWaitForConnect")

    request = b"ping?"
    check(lib.KalDtlSendData(client, request, len(request)) == 1, "KalDtlSendData")
    received = ctypes.create_string_buffer(len(request))
    check(lib.KalDtlWaitForData(server, received, len(request)) == 1, "KalDtlWaitForData")
    check(lib.KalDtlSendData(server, b"pong", 4) == 1, "KalDtlSendData")
    reply = ctypes.create_string_buffer(4)
    check(lib.KalDtlWaitForData(client, reply, 4) == 1, "KalDtlWaitForData")
    print(f"server got {received.raw!r}, client got {reply.raw!r}")
    check(received.raw == request and reply.raw == b"pong", "the exchange")

    lib.KalDtlDisconnect(client)
    lib.KalDtlClose(server)
    lib.KalDtlCleanup()


if __name__ == "__main__":
    main()
