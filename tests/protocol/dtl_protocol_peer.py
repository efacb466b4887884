#!/usr/bin/env python3
"""A server and a client of the Linux pipe written from docs/protocol.md
alone, run against the library's own through kaldtl:

    dtl_protocol_peer.py KALDTL...    (an emulator's command may come first)

1. this server, kaldtl ping as its client;
2. kaldtl serve --echo --once as the server, this client;
for blocks of 1, 1002 and 65536 bytes, and one request sent as two writes;
3. this server, two kaldtl pings at once.
Exits 0 when every exchange came back intact."""

import ctypes
import errno
import fcntl
import os
import select
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

PIPE = "KalDbgLocalCtrlPipe"
SIOCOUTQ = 0x5411
RENAME_NOREPLACE = 1
libc = ctypes.CDLL(None, use_errno=True)


def fail(message):
    print("dtl_protocol_peer: " + message, file=sys.stderr)
    sys.exit(1)


# ---- 1. the directory ------------------------------------------------------

def private_directory(path, create):
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        if not create:
            raise
        os.mkdir(path, 0o700)
        os.chmod(path, 0o700)
        return
    if (not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid()
            or status.st_mode & 0o077):
        raise PermissionError(errno.EACCES, "refused", path)
    if status.st_mode & 0o700 != 0o700:
        os.chmod(path, 0o700)


def pipe_directory(create):
    root = "/tmp/kaldtl-%d" % os.geteuid()
    private_directory(root, create)
    directory = root + "/" + PIPE
    private_directory(directory, create)
    return directory


def make_place(path):
    try:
        os.mkdir(path, 0o700)
        os.chmod(path, 0o700)
    except FileExistsError:
        pass


def move_no_replace(source, target):
    if libc.renameat2(-100, source.encode(), -100, target.encode(), RENAME_NOREPLACE) == 0:
        return
    error = ctypes.get_errno()
    if error != errno.EINVAL:
        raise OSError(error, os.strerror(error), target)
    os.link(source, target)
    os.unlink(source)


def name_of(state, sock):
    return "%s%d-%x" % (state, os.getpid(), os.fstat(sock.fileno()).st_ino)


def listing(place):
    try:
        return os.listdir(place)
    except FileNotFoundError:
        return []


def move_to_taken(directory, free_name):
    pid = free_name[1:].split("-")[0]
    place = "%s/taken/%s" % (directory, pid)
    target = "%s/B%s" % (place, free_name[1:])
    try:
        move_no_replace(directory + "/" + free_name, target)
        return
    except FileExistsError:
        return
    except FileNotFoundError:
        pass
    try:
        os.mkdir(place, 0o700)
        os.chmod(place, 0o700)
    except FileExistsError:
        return  # the place was there: the file had gone, moved by another
    except FileNotFoundError:
        make_place(directory + "/taken")
        make_place(place)
    try:
        move_no_replace(directory + "/" + free_name, target)
    except (FileNotFoundError, FileExistsError):
        pass


# ---- 2. liveness -----------------------------------------------------------

def probe(path):
    """alive, dead (removed), gone or foreign"""
    prober = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        prober.connect(path)
        return "foreign"
    except OSError as error:
        if error.errno == errno.EPROTOTYPE:
            return "alive"
        if error.errno == errno.ECONNREFUSED:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            return "dead"
        if error.errno == errno.ENOENT:
            return "gone"
        if error.errno in (errno.ENOMEM, errno.ENOBUFS):
            raise
        return "alive"
    finally:
        prober.close()


# ---- 5. the wire form ------------------------------------------------------

def receive_exactly(sock, count):
    data = b""
    while len(data) < count:
        part = sock.recv(count - len(data))
        if not part:
            raise BrokenPipeError(errno.EPIPE, "the peer closed its end")
        data += part
    return data


def receive_block(sock, count):
    """count bytes of the stream, across as many frames as they take"""
    data = b""
    while len(data) < count:
        length = struct.unpack("<I", receive_exactly(sock, 4))[0]
        data += receive_exactly(sock, length)
    return data


def frame(data):
    return struct.pack("<I", len(data)) + data if data else b""


def peer_is_trusted(sock):
    uid = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[1]
    if uid not in (os.geteuid(), 0):
        raise PermissionError(errno.EACCES, "a peer of another user")


# ---- 3. a server -----------------------------------------------------------

class Server:
    def __init__(self):
        self.directory = pipe_directory(create=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        setup_place = self.directory + "/setup"
        setup = "%s/%s" % (setup_place, name_of("T", self.listener))
        try:
            self.listener.bind(setup)
        except FileNotFoundError:
            make_place(setup_place)
            self.listener.bind(setup)
        os.chmod(setup, 0o600)
        self.listener.listen(0)
        self.free_name = "L" + os.path.basename(setup)[1:]
        move_no_replace(setup, self.directory + "/" + self.free_name)
        self.taken = False
        self.ring_and_tidy()

    def ring_and_tidy(self):
        waiting = self.directory + "/waiting"
        bell = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        for name in listing(waiting):
            if name.startswith("W"):
                try:
                    bell.sendto(b"\0", socket.MSG_DONTWAIT, waiting + "/" + name)
                except ConnectionRefusedError:
                    os.unlink(waiting + "/" + name)
                except OSError:
                    pass
        bell.close()
        own = str(os.getpid())
        for place, state in ((self.directory, "L"), (self.directory + "/setup", "T")):
            for name in listing(place):
                if name.startswith(state) and name[1:].split("-")[0] != own:
                    probe(place + "/" + name)
        for pid in listing(self.directory + "/taken"):
            if pid != own:
                place = "%s/taken/%s" % (self.directory, pid)
                for name in listing(place):
                    if name.startswith("B"):
                        probe(place + "/" + name)
                try:
                    os.rmdir(place)
                except OSError:
                    pass

    def wait_for_connect(self):
        # The test's bound; a server of the protocol waits without one.
        if not select.select([self.listener], [], [], 20)[0]:
            fail("no client came in 20 s")
        move_to_taken(self.directory, self.free_name)
        self.taken = True
        self.listener.shutdown(socket.SHUT_RDWR)
        self.connection, _ = self.listener.accept()
        peer_is_trusted(self.connection)

    def close(self):
        while True:
            unread = fcntl.ioctl(self.connection.fileno(), SIOCOUTQ, struct.pack("i", 0))
            if struct.unpack("i", unread)[0] <= 0:
                break
            time.sleep(0.002)
        taken = "%s/taken/%d/B%s" % (self.directory, os.getpid(), self.free_name[1:])
        free = self.directory + "/" + self.free_name
        for path in (taken, free) if self.taken else (free, taken):
            try:
                os.unlink(path)
                break
            except FileNotFoundError:
                pass
        for sock in (self.listener, self.connection):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


# ---- 4. a client -----------------------------------------------------------

def connect_once(directory):
    """a connected socket, "busy", or None when no instance is alive"""
    for walk in range(3):
        busy = False
        for name in listing(directory):
            if not name.startswith("L"):
                continue
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
            try:
                sock.connect(directory + "/" + name)
                sock.setblocking(True)
                peer_is_trusted(sock)
                return sock
            except BlockingIOError:
                busy = True
                move_to_taken(directory, name)
            except ConnectionRefusedError:
                if probe(directory + "/" + name) == "alive":
                    busy = True
                    move_to_taken(directory, name)
            except (FileNotFoundError, OSError) as error:
                if error.errno not in (errno.ENOENT, errno.EPROTOTYPE):
                    raise
            sock.close()
        if busy or any_alive_elsewhere(directory):
            return "busy"
    return None


def any_alive_elsewhere(directory):
    for pid in listing(directory + "/taken"):
        place = "%s/taken/%s" % (directory, pid)
        names = listing(place)
        if not names:
            try:
                os.rmdir(place)
            except OSError:
                pass
        for name in names:
            if name.startswith("B") and probe(place + "/" + name) == "alive":
                return True
    for name in listing(directory + "/setup"):
        if name.startswith("T") and probe(directory + "/setup/" + name) == "alive":
            return True
    return False


def wait_for_free(directory, seconds):
    waiting = directory + "/waiting"
    bell = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_NONBLOCK)
    path = "%s/%s" % (waiting, name_of("W", bell))
    try:
        bell.bind(path)
    except FileNotFoundError:
        make_place(waiting)
        bell.bind(path)
    os.chmod(path, 0o600)
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name in listing(directory):
                if name.startswith("L") and probe(directory + "/" + name) == "alive":
                    return True
            if not any_alive_elsewhere(directory):
                return False
            select.select([bell], [], [], 0.040)
            try:
                while bell.recv(1):
                    pass
            except BlockingIOError:
                pass
        return False
    finally:
        os.unlink(path)
        bell.close()


def connect():
    try:
        directory = pipe_directory(create=False)
    except FileNotFoundError:
        return None
    for attempt in range(5):
        got = connect_once(directory)
        if got != "busy":
            return got
        if not wait_for_free(directory, 20):
            return None
    return None


# ---- the exchanges against the library -------------------------------------

SIZES = (1, 1002, 65536)
COUNT = 20


def pattern(size, seed):
    return bytes((seed * 7 + i * 13) & 0xFF for i in range(size))


def serve_kaldtl_ping(kaldtl, size):
    server = Server()
    errors = []

    def echo():
        try:
            server.wait_for_connect()
            for _ in range(COUNT):
                server.connection.sendall(frame(receive_block(server.connection, size)))
            server.close()
        except OSError as error:
            errors.append(error)

    thread = threading.Thread(target=echo)
    thread.start()
    ping = subprocess.run(kaldtl + ["ping", "--size", str(size), "--count", str(COUNT)],
                          capture_output=True, text=True, timeout=60)
    thread.join(60)
    if ping.returncode != 0 or errors:
        fail("this server, kaldtl ping --size %d: exit %d %s %s"
             % (size, ping.returncode, ping.stderr.strip(), errors))


def serve_two_pings_at_once(kaldtl):
    """Backlog 0 lets exactly one of two clients in; the other waits for the
    next instance instead of being stranded in the first one's queue."""
    first = Server()
    pings = [subprocess.Popen(kaldtl + ["ping", "--size", "16", "--count", "1", "--timeout", "10"],
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    time.sleep(0.5)  # both have connected or found the instance busy
    for server in (first, None):
        server = server or Server()
        server.wait_for_connect()
        server.connection.sendall(frame(receive_block(server.connection, 16)))
        server.close()
    for ping in pings:
        if ping.wait(60) != 0:
            fail("two kaldtl pings at once: exit %d %s" % (ping.returncode, ping.stderr.read()))


def call_kaldtl_serve(kaldtl, size):
    serve = subprocess.Popen(kaldtl + ["serve", "--echo", "--once", "--size", str(size)],
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        sock = None
        while sock is None and time.monotonic() < deadline:
            sock = connect()  # None until serve has made its instance
            if sock is None:
                time.sleep(0.02)
        if sock is None:
            fail("no kaldtl serve instance found")
        for seed in range(COUNT):
            block = pattern(size, seed)
            if seed == 0 and size > 1:
                # One request as two writes, sent together: the server's one
                # read takes both.
                sock.sendall(frame(block[:size // 2]) + frame(block[size // 2:]))
            else:
                sock.sendall(frame(block))
            if receive_block(sock, size) != block:
                fail("kaldtl serve --size %d echoed other bytes" % size)
        sock.shutdown(socket.SHUT_RDWR)
        sock.close()
        if serve.wait(30) != 0:
            fail("kaldtl serve --size %d: exit %d %s" % (size, serve.returncode, serve.stderr.read()))
    finally:
        if serve.poll() is None:
            serve.kill()


def main():
    if len(sys.argv) < 2:
        print("usage: dtl_protocol_peer.py KALDTL...", file=sys.stderr)
        sys.exit(2)
    kaldtl = sys.argv[1:]
    for size in SIZES:
        serve_kaldtl_ping(kaldtl, size)
        call_kaldtl_serve(kaldtl, size)
    serve_two_pings_at_once(kaldtl)
    print("every exchange came back intact, both ways, sizes %s" % (SIZES,))


if __name__ == "__main__":
    main()
