#!/usr/bin/env python3
"""A server and a client of the Linux pipe written from docs/protocol.md
alone, run against the library's own through kaldtl:

    dtl_protocol_peer.py KALDTL...    (an emulator's command may come first)

1. this server, kaldtl ping as its client;
2. kaldtl serve --echo --once as the server, this client;
for blocks of 1, 1002 and 65536 bytes, and one request sent as two writes;
3. this server, two kaldtl pings at once;
4. this server moving its files by link, as where renameat2 is refused;
5. this server's accept failing once, and its next wait accepting the client;
6. stray files that no client counts and no tidy removes (a doorbell that
   cannot be rung fails no create), beside the files of a killed server and
   a killed waiter, which the next process to meet them removes; places
   with a link in their stead, never gone through;
7. a client, kaldtl's or this one (renaming or linking), meeting a busy
   instance whose move to taken/ was left half done, is held by a dead or a
   live namesake, or has a file or a link in its place's stead; beside a
   socket of another type under an instance's name; and with a file in
   waiting/'s stead: it waits, with no attempt spent on what it found busy,
   until an instance of the other side comes free.
Exits 0 when every exchange came back intact and every case held."""

import collections
import ctypes
import errno
import fcntl
import os
import re
import resource
import select
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

PIPE = "KalDbgLocalCtrlPipe"
SIOCOUTQ = 0x5411
RENAME_NOREPLACE = 1
AT_FDCWD = -100
libc = ctypes.CDLL(None, use_errno=True)

# Set by a case: every move is made as where renameat2 is refused.
MOVES_BY_LINK = False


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


def renameat2_errno(source, target):
    """0, or the errno of renameat2 with RENAME_NOREPLACE"""
    try:
        call = libc.renameat2
    except AttributeError:
        return errno.ENOSYS  # a C library without it
    if call(AT_FDCWD, source.encode(), AT_FDCWD, target.encode(), RENAME_NOREPLACE) == 0:
        return 0
    return ctypes.get_errno()


def same_file(first, second):
    try:
        one, other = os.lstat(first), os.lstat(second)
    except FileNotFoundError:
        return False
    return (one.st_dev, one.st_ino) == (other.st_dev, other.st_ino)


def move_no_replace(source, target):
    error = errno.EPERM if MOVES_BY_LINK else renameat2_errno(source, target)
    if error == 0:
        return
    if error in (errno.EINVAL, errno.ENOSYS, errno.EPERM):
        try:
            os.link(source, target)
            os.unlink(source)
            return
        except FileExistsError:
            error = errno.EEXIST
    # Both names on one file: a mover was killed between its link and unlink.
    if error == errno.EEXIST and same_file(source, target):
        os.unlink(source)
        return
    raise OSError(error, os.strerror(error), target)


def name_of(state, sock):
    return "%s%d-%x" % (state, os.getpid(), os.fstat(sock.fileno()).st_ino)


FILE_NAME = re.compile(r"([A-Z])([1-9][0-9]*)-([1-9a-f][0-9a-f]*)")
PID_NAME = re.compile(r"[1-9][0-9]*")


def pid_of(name):
    return FILE_NAME.fullmatch(name).group(2)


def counts(entry, letter):
    if letter is None:
        return PID_NAME.fullmatch(entry.name) and entry.is_dir(follow_symlinks=False)
    named = FILE_NAME.fullmatch(entry.name)
    if not named or named.group(1) != letter:
        return False
    # Python's scandir tells no socket by its d_type: asked as for DT_UNKNOWN.
    try:
        return stat.S_ISSOCK(entry.stat(follow_symlinks=False).st_mode)
    except FileNotFoundError:
        return False


def listing(place, letter):
    """The names of place's files of that letter, or with None the <pid>
    places of taken/; a place missing, or a file or link in its stead, is
    empty."""
    try:
        descriptor = os.open(place, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
            return []
        raise
    try:
        # The C library ends a listing whose directory was removed while open.
        with os.scandir(descriptor) as entries:
            return [entry.name for entry in entries if counts(entry, letter)]
    finally:
        os.close(descriptor)


def real_place(path):
    """Whether path is a directory to move into, made if missing."""
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except FileNotFoundError:
        pass
    try:
        make_place(path)
        return True
    except OSError:
        return False


def cleared_namesake(path):
    """Whether the name is free again: a dead socket removed, or gone."""
    try:
        if not stat.S_ISSOCK(os.lstat(path).st_mode):
            return False
    except FileNotFoundError:
        return True
    return probe(path) in ("dead", "gone")


def move_to_taken(directory, free_name):
    """"moved"; "taken" when another process moved it first; "stays" when
    the move cannot be made and the file stays at the top."""
    taken = directory + "/taken"
    place = "%s/%s" % (taken, pid_of(free_name))
    source = "%s/%s" % (directory, free_name)
    target = "%s/B%s" % (place, free_name[1:])
    for _ in range(3):
        if not real_place(taken) or not real_place(place):
            return "stays"
        try:
            move_no_replace(source, target)
            return "moved"
        except FileExistsError:
            if not cleared_namesake(target):
                return "stays"
        except FileNotFoundError:
            if not os.path.lexists(source):
                return "taken"
            # A tidier removed the place meanwhile: round again.
        except OSError:
            return "stays"
    return "stays"


# ---- 2. liveness -----------------------------------------------------------

def probe(path):
    """alive, dead (removed), gone or foreign"""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as prober:
        try:
            prober.connect(path)
            return "foreign"
        except OSError as error:
            refusal = error.errno
    if refusal == errno.EPROTOTYPE:
        return stream_or_foreign(path)
    if refusal == errno.ECONNREFUSED:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        return "dead"
    if refusal == errno.ENOENT:
        return "gone"
    if refusal in (errno.ENOMEM, errno.ENOBUFS):
        raise OSError(refusal, os.strerror(refusal), path)
    return "alive"


def stream_or_foreign(path):
    """A sequenced-packet socket refuses a datagram too; only a stream one
    refuses a sequenced-packet connect as well."""
    try:
        packet = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_NONBLOCK)
    except OSError:
        return "alive"
    with packet:
        try:
            packet.connect(path)
            return "foreign"
        except OSError as error:
            if error.errno == errno.EPROTOTYPE:
                return "alive"
            return "gone" if error.errno == errno.ENOENT else "foreign"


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


def hung_up(sock):
    watch = select.poll()
    watch.register(sock, 0)
    return any(events & select.POLLHUP for _, events in watch.poll(0))


# ---- 3. a server -----------------------------------------------------------

class Server:
    def __init__(self):
        self.directory = pipe_directory(create=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.connection = None
        setup_place = self.directory + "/setup"
        setup = "%s/%s" % (setup_place, name_of("T", self.listener))
        self.free_name = "L" + os.path.basename(setup)[1:]
        self.free_path = "%s/%s" % (self.directory, self.free_name)
        self.taken_path = "%s/taken/%d/B%s" % (self.directory, os.getpid(), self.free_name[1:])
        try:
            self.bind_in(setup_place, setup)
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            self.ring_and_tidy(own_too=True)
            self.bind_in(setup_place, setup)
        os.chmod(setup, 0o600)
        self.listener.listen(0)
        try:
            move_no_replace(setup, self.free_path)
        except FileExistsError:
            self.ring_and_tidy(own_too=True)
            move_no_replace(setup, self.free_path)
        self.state = "free"
        self.came_first = False
        self.ring_and_tidy()

    def bind_in(self, place, path):
        try:
            self.listener.bind(path)
        except FileNotFoundError:
            make_place(place)
            self.listener.bind(path)

    def ring_and_tidy(self, own_too=False):
        """Every failure here is passed over: the instance is visible already."""
        ring_waiters(self.directory, b"\0")
        own = str(os.getpid())
        for place, letter in ((self.directory, "L"), (self.directory + "/setup", "T")):
            try:
                for name in listing(place, letter):
                    if own_too or pid_of(name) != own:
                        probe(place + "/" + name)
            except OSError:
                pass
        try:
            places = listing(self.directory + "/taken", None)
        except OSError:
            places = []
        for pid in places:
            if own_too or pid != own:
                place = "%s/taken/%s" % (self.directory, pid)
                try:
                    for name in listing(place, "B"):
                        probe(place + "/" + name)
                    remove_place_of_ended(place, pid)
                except OSError:
                    pass

    def wait_for_connect(self):
        if self.state == "taken":
            if hung_up(self.connection):
                raise BrokenPipeError(errno.EPIPE, "the client has gone")
            return
        if self.state == "free":
            self.came_first = bool(select.select([self.listener], [], [], 0)[0])
            # The test's bound; a server of the protocol waits without one.
            if not self.came_first and not select.select([self.listener], [], [], 20)[0]:
                fail("no client came in 20 s")
            move_to_taken(self.directory, self.free_name)  # at the top if it stays
            self.listener.shutdown(socket.SHUT_RDWR)
            self.state = "shut"
        # A failed accept leaves the client queued: the next wait comes here.
        self.connection, _ = self.listener.accept()
        self.state = "taken"
        try:
            peer_is_trusted(self.connection)
        except OSError:
            self.connection.close()
            self.connection = None
            raise
        if self.came_first and hung_up(self.connection):
            raise BrokenPipeError(errno.EPIPE, "the client came and went before the wait")

    def close(self):
        pause = 1
        while self.connection is not None:
            try:
                unread = fcntl.ioctl(self.connection.fileno(), SIOCOUTQ, struct.pack("i", 0))
            except OSError:
                break
            if struct.unpack("i", unread)[0] <= 0:
                break
            time.sleep(pause / 1000)
            pause = min(pause * 2, 8)
        first, second = ((self.free_path, self.taken_path) if self.state == "free"
                         else (self.taken_path, self.free_path))
        for path in (first, second):
            try:
                # Only a socket is ours: a foreign file holding the name stays.
                if stat.S_ISSOCK(os.lstat(path).st_mode):
                    os.unlink(path)
                    break
            except OSError:
                pass
        ring_waiters(self.directory, pid_of(self.free_name).encode())
        for sock, shut in ((self.listener, self.state == "free"), (self.connection, True)):
            if sock is None:
                continue
            if shut:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            sock.close()


def ring_waiters(directory, ring):
    """A new instance rings with a zero byte, a closing one with its pid."""
    waiting = directory + "/waiting"
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as bell:
            for name in listing(waiting, "W"):
                try:
                    bell.sendto(ring, socket.MSG_DONTWAIT, waiting + "/" + name)
                except ConnectionRefusedError:
                    os.unlink(waiting + "/" + name)
                except OSError:
                    pass
    except OSError:
        pass


def remove_place_of_ended(place, pid):
    """An empty taken/<pid>/ goes only once no process of that pid lives."""
    try:
        os.kill(int(pid), 0)
        return
    except ProcessLookupError:
        pass
    except (OSError, ValueError):
        return
    try:
        os.rmdir(place)  # fails while a file is left
    except OSError:
        pass


# ---- 4. a client -----------------------------------------------------------

# Names of files found busy that could not be moved: an instance serves one
# client, so a file once busy stays so.
REMEMBERED_BUSY = collections.deque(maxlen=32)


def found_busy(directory, name):
    if move_to_taken(directory, name) == "stays" and name not in REMEMBERED_BUSY:
        REMEMBERED_BUSY.append(name)


def try_free_files(directory):
    """A connected socket, True when one was busy, or False."""
    busy = False
    for name in listing(directory, "L"):
        path = directory + "/" + name
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
        try:
            sock.connect(path)
        except BlockingIOError:
            busy = True
            found_busy(directory, name)
        except ConnectionRefusedError:
            if probe(path) == "alive":
                busy = True
                found_busy(directory, name)
        except OSError as error:
            if error.errno not in (errno.ENOENT, errno.EPROTOTYPE):
                sock.close()
                raise
        else:
            sock.setblocking(True)
            try:
                peer_is_trusted(sock)
            except OSError:
                sock.close()
                raise
            return sock
        sock.close()
    return busy


def any_alive_elsewhere(directory):
    for pid in listing(directory + "/taken", None):
        place = "%s/taken/%s" % (directory, pid)
        if any(probe(place + "/" + name) == "alive" for name in listing(place, "B")):
            return True
        remove_place_of_ended(place, pid)
    setup = directory + "/setup"
    return any(probe(setup + "/" + name) == "alive" for name in listing(setup, "T"))


def connect_once(directory):
    """a connected socket, "busy", or None when no instance is alive"""
    for _ in range(3):
        got = try_free_files(directory)
        if got is True or (got is False and any_alive_elsewhere(directory)):
            return "busy"
        if got is not False:
            return got
    return None


def look_free(directory):
    """"free", "busy", or None when no instance is alive"""
    for _ in range(3):
        busy = False
        for name in listing(directory, "L"):
            if probe(directory + "/" + name) == "alive":
                if name not in REMEMBERED_BUSY:
                    return "free"
                busy = True
        if busy or any_alive_elsewhere(directory):
            return "busy"
    return None


def doorbell(directory):
    """A bound doorbell and its path, or (None, None) when it cannot be had."""
    waiting = directory + "/waiting"
    try:
        bell = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_NONBLOCK)
    except OSError:
        return None, None
    bound = None
    try:
        path = "%s/%s" % (waiting, name_of("W", bell))
        try:
            bell.bind(path)
        except FileNotFoundError:
            make_place(waiting)
            bell.bind(path)
        bound = path
        os.chmod(path, 0o600)
        return bell, path
    except OSError:
        if bound is not None:
            os.unlink(bound)
        bell.close()
        return None, None


def busy_servers(directory):
    pids = set(listing(directory + "/taken", None))
    pids.update(pid_of(name) for name in listing(directory + "/setup", "T"))
    pids.update(pid_of(name) for name in REMEMBERED_BUSY)
    return pids


def alive(pid):
    try:
        os.kill(int(pid), 0)
        return True
    except ProcessLookupError:
        return False
    except (OSError, ValueError):
        return True


def watch_busy_servers(directory, pids):
    """pidfds of the busy servers (up to 32; one would do), or None when one
    has just ended"""
    pidfds = []
    for pid in sorted(pids)[:32]:
        try:
            pidfds.append(os.pidfd_open(int(pid)))
        except ProcessLookupError:
            if pid not in ENDED_UNWATCHED:
                ENDED_UNWATCHED.add(pid)
                for pidfd in pidfds:
                    os.close(pidfd)
                return None
        except (OSError, ValueError, AttributeError):
            pass  # not watched: the look of its own finds it
    return pidfds


# pids met with no process: looked for again at once only the first time
ENDED_UNWATCHED = set()


def wait_for_free(directory, seconds):
    bell, path = doorbell(directory)
    try:
        deadline = time.monotonic() + seconds
        busy, grace_given = set(), False
        while True:
            look = look_free(directory)
            if look == "free":
                return
            left = deadline - time.monotonic()
            if look is None:
                # A busy server still alive may be between closing its
                # instance and making the next: 40 ms for its successor.
                if grace_given or not any(alive(pid) for pid in busy):
                    raise FileNotFoundError(errno.ENOENT, "every instance vanished")
                grace_given, pause = True, min(max(left, 0), 0.04)
            else:
                if left <= 0:
                    raise TimeoutError(errno.ETIMEDOUT, "every instance stayed busy")
                busy, grace_given, pause = busy_servers(directory), False, min(left, 1.0)
            watched = watch_busy_servers(directory, busy)
            if watched is None:
                continue  # one ended since the look
            try:
                if bell is None:
                    select.select(watched, [], [], min(pause, 0.005))
                    continue
                select.select([bell] + watched, [], [], pause)
            finally:
                for pidfd in watched:
                    os.close(pidfd)
            try:
                while bell.recv(32):
                    pass
            except BlockingIOError:
                pass
    finally:
        if bell is not None:
            os.unlink(path)
            bell.close()


def connect():
    """A connected socket; else OSError: ENOENT (no instance), ETIMEDOUT,
    EBUSY, or what failed."""
    for attempt in range(5):
        directory = pipe_directory(create=False)
        got = connect_once(directory)
        if got is None:
            raise FileNotFoundError(errno.ENOENT, "no instance")
        if got != "busy":
            return got
        if attempt < 4:
            wait_for_free(directory, 20)
    raise OSError(errno.EBUSY, "every instance was busy")


# ---- the exchanges against the library -------------------------------------

SIZES = (1, 1002, 65536)
COUNT = 20


def pattern(size, seed):
    return bytes((seed * 7 + i * 13) & 0xFF for i in range(size))


def kaldtl_ping(kaldtl, size=16, count=1):
    # No --wait: what is shown is the library's own wait, not kaldtl's retries.
    return subprocess.Popen(kaldtl + ["ping", "--size", str(size), "--count", str(count)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def ended(process, what, seconds=30):
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        fail("%s: still running after %d s" % (what, seconds))
    return process.returncode


def expect_exit(process, code, what, seconds=30):
    if ended(process, what, seconds) != code:
        fail("%s: exit %d, not %d: %s" % (what, process.returncode, code,
                                          process.stderr.read().strip()))


def echo_once(server, size=16):
    server.wait_for_connect()
    server.connection.sendall(frame(receive_block(server.connection, size)))
    server.close()


def exchange_once(sock, size=16):
    block = pattern(size, 3)
    sock.sendall(frame(block))
    if receive_block(sock, size) != block:
        fail("kaldtl serve echoed other bytes")
    sock.shutdown(socket.SHUT_RDWR)
    sock.close()


class InThread:
    """fn run on a thread of its own; daemon, so a hang fails the test."""

    def __init__(self, fn):
        self.result = self.error = None

        def run():
            try:
                self.result = fn()
            except BaseException as error:  # a failure is the caller's to report
                self.error = error
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def value(self, what, seconds=30):
        self.thread.join(seconds)
        if self.thread.is_alive():
            fail("%s: still running after %d s" % (what, seconds))
        if self.error is not None:
            raise self.error
        return self.result


def until(condition, what, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            fail("%s: not within %d s" % (what, seconds))
        time.sleep(0.005)


def connect_while_starting():
    """connect(), with no instance yet while a kaldtl serve starts."""
    deadline = time.monotonic() + 20
    while True:
        try:
            return connect()
        except FileNotFoundError:
            if time.monotonic() > deadline:
                fail("no kaldtl serve instance found")
            time.sleep(0.02)


def serve_kaldtl_ping(kaldtl, size):
    server = Server()

    def echo():
        server.wait_for_connect()
        for _ in range(COUNT):
            server.connection.sendall(frame(receive_block(server.connection, size)))
    worker = InThread(echo)
    ping = kaldtl_ping(kaldtl, size, COUNT)
    expect_exit(ping, 0, "this server, kaldtl ping --size %d" % size, 60)
    worker.value("this server, kaldtl ping --size %d" % size)
    server.close()


def serve_two_pings_at_once(kaldtl):
    """Backlog 0 lets exactly one of two clients in; the other waits for the
    next instance instead of being stranded in the first one's queue."""
    first = Server()
    pings = [kaldtl_ping(kaldtl) for _ in range(2)]
    time.sleep(0.5)  # both have connected or found the instance busy
    for server in (first, None):
        echo_once(server or Server())
    for ping in pings:
        expect_exit(ping, 0, "two kaldtl pings at once", 60)


def call_kaldtl_serve(kaldtl, size):
    serve = subprocess.Popen(kaldtl + ["serve", "--echo", "--once", "--size", str(size)],
                             stderr=subprocess.PIPE, text=True)
    try:
        sock = connect_while_starting()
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
        expect_exit(serve, 0, "kaldtl serve --size %d" % size)
    finally:
        if serve.poll() is None:
            serve.kill()


def serve_with_moves_by_link(kaldtl):
    """renameat2 refused: the set-up file and the taken one are moved by
    link and unlink, and kaldtl finds and takes the instance all the same."""
    global MOVES_BY_LINK
    MOVES_BY_LINK = True
    try:
        server = Server()
        setup = "%s/setup/T%s" % (server.directory, server.free_name[1:])
        if os.path.lexists(setup) or not stat.S_ISSOCK(os.lstat(server.free_path).st_mode):
            fail("moved by link: the set-up file was not moved to the top whole")
        ping = kaldtl_ping(kaldtl)
        server.wait_for_connect()
        if os.path.lexists(server.free_path) or not os.path.lexists(server.taken_path):
            fail("moved by link: the free file was not moved to taken/")
        server.connection.sendall(frame(receive_block(server.connection, 16)))
        server.close()
        expect_exit(ping, 0, "moved by link: kaldtl ping")
    finally:
        MOVES_BY_LINK = False


def accept_failing_once(kaldtl):
    """An accept that fails leaves the client queued on the shut listener;
    the next wait takes it, and the client is served."""
    server = Server()
    ping = kaldtl_ping(kaldtl)
    until(lambda: select.select([server.listener], [], [], 0)[0], "kaldtl ping's connect")
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (0, limit[1]))
    try:
        server.wait_for_connect()
        fail("an accept with no descriptors left succeeded")
    except OSError as error:
        if error.errno != errno.EMFILE:
            raise
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, limit)
    echo_once(server)
    expect_exit(ping, 0, "kaldtl ping, its server's accept failing once")


# ---- stray files -----------------------------------------------------------

def socket_at(path, kind=socket.SOCK_STREAM, alive=True):
    sock = socket.socket(socket.AF_UNIX, kind)
    sock.bind(path)
    if not alive:
        sock.close()
        return None
    if kind != socket.SOCK_DGRAM:
        sock.listen(1)
    return sock


class Strays:
    """Files no client may count and no tidy may remove: misnamed sockets,
    a link under a good name, places that are not <pid> directories, and
    sockets of other types under good names; beside them the files a
    killed process leaves, which go."""

    def __init__(self, directory):
        self.directory = directory
        self.outside = tempfile.mkdtemp()
        pid = os.getpid()
        for place in ("setup", "taken", "waiting", "taken/%d" % pid, "taken/x%d" % pid,
                      "taken/0%d" % pid):
            make_place(directory + "/" + place)
        self.listeners = []  # live stream sockets that nobody may connect to
        self.others = []  # the probe's second connect gets into these
        self.paths = []
        for name in ("L-a1", "L0%d-a2" % pid, "L%d-A3" % pid, "L%d-0a4" % pid, "L%d-a5x" % pid,
                     "l%d-a6" % pid, "setup/T-a7", "taken/x%d/B%d-a8" % (pid, pid),
                     "taken/0%d/B%d-a9" % (pid, pid)):
            self.plant(name, socket.SOCK_STREAM)
        for name in ("setup/T%d-aa" % pid, "taken/%d/B%d-ab" % (pid, pid)):
            self.plant(name, socket.SOCK_SEQPACKET)
        self.listeners.append(socket_at(self.outside + "/listening"))
        os.symlink(self.outside + "/listening", "%s/L%d-ac" % (directory, pid))
        self.paths.append("%s/L%d-ac" % (directory, pid))
        os.mkdir(self.outside + "/place")
        self.listeners.append(socket_at("%s/place/B%d-ad" % (self.outside, pid)))
        os.symlink(self.outside + "/place", "%s/taken/1%d" % (directory, pid))
        self.paths.append("%s/taken/1%d" % (directory, pid))
        socket_at(directory + "/waiting/W-ae", socket.SOCK_DGRAM, alive=False)
        self.paths.append(directory + "/waiting/W-ae")
        # A live doorbell that cannot be rung: its queue is full.
        self.plant("waiting/W1-b1", socket.SOCK_DGRAM)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as ringer:
            try:
                while True:
                    ringer.sendto(b"\0", socket.MSG_DONTWAIT, directory + "/waiting/W1-b1")
            except BlockingIOError:
                pass
        # Of another pid, so that this process's own tidy meets them too.
        self.killed_server = directory + "/L1-af"
        self.killed_waiter = directory + "/waiting/W1-b0"

    def plant(self, name, kind):
        path = self.directory + "/" + name
        kept = self.listeners if kind == socket.SOCK_STREAM else self.others
        kept.append(socket_at(path, kind))
        self.paths.append(path)

    def plant_killed_files(self):
        for path, kind in ((self.killed_server, socket.SOCK_STREAM),
                           (self.killed_waiter, socket.SOCK_DGRAM)):
            if not os.path.lexists(path):
                socket_at(path, kind, alive=False)

    def check(self, who, killed_gone):
        for path in self.paths:
            if not os.path.lexists(path):
                fail("%s removed the stray %s" % (who, path))
        connected = select.select(self.listeners, [], [], 0)[0]
        if connected:
            fail("%s connected to the stray %s" % (who, connected[0].getsockname()))
        for path in killed_gone:
            if os.path.lexists(path):
                fail("%s left %s, a killed process's file" % (who, path))

    def remove(self):
        for path in self.paths:
            os.unlink(path)
        for sock in self.listeners + self.others:
            sock.close()
        for place in ("taken/x%d", "taken/0%d"):
            os.rmdir(self.directory + "/" + place % os.getpid())
        shutil.rmtree(self.outside)


def among_strays(kaldtl):
    strays = Strays(pipe_directory(create=True))
    strays.plant_killed_files()
    expect_exit(kaldtl_ping(kaldtl), 3, "kaldtl ping among strays alone", 10)
    strays.check("kaldtl ping", [strays.killed_server])
    strays.plant_killed_files()
    client = InThread(connect)
    try:
        client.value("this client among strays alone", 10)
        fail("this client among strays alone found an instance")
    except FileNotFoundError:
        pass
    strays.check("this client", [strays.killed_server])
    strays.plant_killed_files()
    serve = subprocess.Popen(kaldtl + ["serve", "--echo", "--once", "--size", "16"],
                             stderr=subprocess.PIPE, text=True)
    exchange_once(connect_while_starting())
    expect_exit(serve, 0, "kaldtl serve among strays")
    strays.check("kaldtl serve", [strays.killed_server, strays.killed_waiter])
    strays.plant_killed_files()
    server = Server()
    strays.check("this server", [strays.killed_server, strays.killed_waiter])
    ping = kaldtl_ping(kaldtl)
    echo_once(server)
    expect_exit(ping, 0, "kaldtl ping among strays")
    strays.remove()


def places_that_are_links(kaldtl):
    """A place with a link in its stead is never gone through, not even to
    what looks like a live instance."""
    directory = pipe_directory(create=True)
    outside = tempfile.mkdtemp()
    pid = os.getpid()
    os.mkdir("%s/%d" % (outside, pid))
    live = [socket_at(outside + "/" + name) for name in ("T%d-c1" % pid, "%d/B%d-c2" % (pid, pid))]
    for place in ("setup", "taken"):
        shutil.rmtree(directory + "/" + place, ignore_errors=True)  # nothing live is left in it
        os.symlink(outside, directory + "/" + place)
        expect_exit(kaldtl_ping(kaldtl), 3, "kaldtl ping, a link for %s/" % place, 10)
        client = InThread(connect)
        try:
            client.value("this client, a link for %s/" % place, 10)
            fail("this client, a link for %s/: found an instance" % place)
        except FileNotFoundError:
            pass
        os.unlink(directory + "/" + place)
    for sock in live:
        sock.close()
    shutil.rmtree(outside)


# ---- a busy instance, and what its mover meets -----------------------------

def taken_place(place):
    make_place(os.path.dirname(place))
    make_place(place)


def half_done_move(server, place, outside):
    taken_place(place)
    os.link(server.free_path, server.taken_path)
    return lambda: None


def dead_namesake(server, place, outside):
    taken_place(place)
    socket_at(server.taken_path, alive=False)
    return lambda: None


def live_namesake(server, place, outside):
    taken_place(place)
    namesake = socket_at(server.taken_path)
    inode = os.lstat(server.taken_path).st_ino

    def left():
        if os.lstat(server.taken_path).st_ino != inode:
            fail("the live namesake was replaced")
        os.unlink(server.taken_path)
        namesake.close()
    return left


def no_place(place):
    make_place(os.path.dirname(place))
    try:
        os.rmdir(place)  # left empty by an earlier case
    except FileNotFoundError:
        pass


def left_file(path):
    def left():
        if not stat.S_ISREG(os.lstat(path).st_mode):
            fail("the file at %s was replaced" % path)
        os.unlink(path)
    return left


def file_for_place(server, place, outside):
    no_place(place)
    with open(place, "w"):
        pass
    return left_file(place)


def link_for_place(server, place, outside):
    no_place(place)
    os.symlink(outside, place)

    def left():
        if os.listdir(outside):
            fail("a mover went through the link in taken/<pid>/'s stead")
        os.unlink(place)
    return left


def other_type_at_top(kind):
    def make(server, place, outside):
        path = "%s/L%d-b1" % (server.directory, os.getpid())
        other = socket_at(path, kind)

        def left():
            if not stat.S_ISSOCK(os.lstat(path).st_mode):
                fail("a socket of another type was removed")
            os.unlink(path)
            other.close()
        return left
    return make


def file_for_waiting(server, place, outside):
    waiting = server.directory + "/waiting"
    shutil.rmtree(waiting, ignore_errors=True)  # only doorbells of ended waits
    with open(waiting, "w"):
        pass
    return left_file(waiting)


# What the mover of the busy instance meets, and whether the move is made.
BUSY_CASES = (
    ("a half-done move", half_done_move, True),
    ("a dead namesake", dead_namesake, True),
    ("a live namesake", live_namesake, False),
    ("a file in taken/<pid>/'s stead", file_for_place, False),
    ("a link in taken/<pid>/'s stead", link_for_place, False),
    ("a sequenced-packet socket at the top", other_type_at_top(socket.SOCK_SEQPACKET), True),
    ("a datagram socket at the top", other_type_at_top(socket.SOCK_DGRAM), True),
    ("a file in waiting/'s stead", file_for_waiting, True),
)


def doorbell_of(directory, pid):
    return any(name.startswith("W%d-" % pid) for name in listing(directory + "/waiting", "W"))


def busy_instance(kaldtl, mover, label, make, moved):
    """The mover meets a busy instance of this server; then an instance of
    the other side comes free, and the mover must get it."""
    global MOVES_BY_LINK
    what = "%s meeting %s" % (mover, label)
    busy = Server()
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    holder.connect(busy.free_path)  # queued, never accepted: busy
    place = os.path.dirname(busy.taken_path)
    inode = os.lstat(busy.free_path).st_ino
    outside = tempfile.mkdtemp()
    left = make(busy, place, outside)
    if mover == "kaldtl":
        ping = kaldtl_ping(kaldtl)
        pid, running = ping.pid, lambda: ping.poll() is None
    else:
        MOVES_BY_LINK = mover.endswith("by link")
        client = InThread(connect)
        pid, running = os.getpid(), client.thread.is_alive
    try:
        until(lambda: not os.path.lexists(busy.free_path) or doorbell_of(busy.directory, pid)
              or not running(), what + ": the busy instance met")
        time.sleep(0.2)  # time enough to spend every attempt, were any spent
        if moved and running() and (os.path.lexists(busy.free_path)
                      or os.lstat(busy.taken_path).st_ino != inode):
            fail(what + ": the busy instance was not moved to taken/")
        if not moved and running() and os.lstat(busy.free_path).st_ino != inode:
            fail(what + ": the busy instance did not stay at the top")
        if mover == "kaldtl":
            if ping.poll() is not None:
                fail("%s: kaldtl ping ended (exit %d) before an instance came free: %s"
                     % (what, ping.returncode, ping.stderr.read().strip()))
            echo_once(Server())
            expect_exit(ping, 0, what)
        else:
            if not client.thread.is_alive():
                fail("%s: the connect ended before an instance came free: %r"
                     % (what, client.error or client.result))
            serve = subprocess.Popen(kaldtl + ["serve", "--echo", "--once", "--size", "16"],
                                     stderr=subprocess.PIPE, text=True)
            exchange_once(client.value(what))
            expect_exit(serve, 0, what + ": kaldtl serve")
    finally:
        MOVES_BY_LINK = False
    holder.close()
    busy.close()
    left()
    shutil.rmtree(outside)


def case(label, run, *arguments):
    run(*arguments)
    print("ok: " + label, flush=True)


def main():
    if len(sys.argv) < 2:
        print("usage: dtl_protocol_peer.py KALDTL...", file=sys.stderr)
        sys.exit(2)
    kaldtl = sys.argv[1:]
    for size in SIZES:
        case("this server, kaldtl ping, %d bytes" % size, serve_kaldtl_ping, kaldtl, size)
        case("kaldtl serve, this client, %d bytes" % size, call_kaldtl_serve, kaldtl, size)
    case("this server, two kaldtl pings at once", serve_two_pings_at_once, kaldtl)
    case("this server moving by link", serve_with_moves_by_link, kaldtl)
    case("this server's accept failing once", accept_failing_once, kaldtl)
    case("stray files and a killed process's", among_strays, kaldtl)
    case("places that are links", places_that_are_links, kaldtl)
    for mover in ("kaldtl", "this client", "this client moving by link"):
        for label, make, moved in BUSY_CASES:
            case("%s meeting a busy instance beside %s" % (mover, label),
                 busy_instance, kaldtl, mover, label, make, moved)


if __name__ == "__main__":
    main()
