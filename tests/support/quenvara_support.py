"""What every Python test that drives the real programs shares: where the programs are, the store
and the guard that keeps the tests off a real one, whole sessions under a time limit, the program
served over TCP, a model of the program written from its rules (splitting, quoting, keys, the cube
hash, the store commands) that says what a session must answer, the one TestCase base, and the
runner of the end-to-end and robustness suites; and for every suite that talks to a served or
running program, the one line client (LineClient), the one wait (wait_for), the words a refused
client is sent, the rule for a run that cannot happen here (cannot_run), and the Debian guest that
the booted-system suites and the serving benchmark boot (Guest, GuestTestCase, run_in_guest).

The store helpers act on /home/orvik/cubes; they refuse to unless /home is the throw-away tmpfs of
tests/in-store-ns.sh, which store_is_private() recognises by its source name. CTest puts this
directory on PYTHONPATH for every Python test; by hand:

    PYTHONPATH=tests/support tests/in-store-ns.sh python3 tests/e2e/run.py build/quenvara
"""

import collections
import ctypes
import functools
import glob
import hashlib
import importlib
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import tty
import unittest

STORE = "/home/orvik/cubes"
STORE_B = STORE.encode()
HOME_SOURCE = "quenvara-test-home"  # the tmpfs that in-store-ns.sh mounts on /home
STORE_SOURCE = "quenvara-test-store"  # the tmpfs each test case mounts on the store directory

BANNER = b"Welcome to Quenvara"
GOODBYE = b"Goodbye."
OKAY = b"Okay."
NOT_FOUND = b"Item not found."
# What the acceptor sends a client it will not serve now, before it closes the connection.
TOO_MANY = b"Error: too many sessions, try again later"
WRONG = b"you are doing it wrong."
LIST_ERROR = b'Error: cannot list the store "/home/orvik/cubes/": '

# Digests from the definitions of key decoding and the cube hash: the key word abc, every word that
# decodes to the empty key text (the solved cube), and the key text abc itself.
ABC_DIGEST = b"96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90"
IDENTITY_DIGEST = b"10e230a5d12fd781d513e3b9135a827ddb25aa028cb09d9c1a6c3da73a8633392230"
ABC_TEXT_DIGEST = b"a78b1d4dfd40eaac82872bc254b1959a1dfbf0125674642b293598313b4feec5840"

SESSION_TIMEOUT = 60  # seconds; a healthy session here takes milliseconds

Result = collections.namedtuple("Result", "stdout stderr status")


# --- the programs under test ---------------------------------------------------------------------

BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "build")


def binary():
    """The console program: $QUENVARA (CTest and the suites' run.py set it), else build/quenvara."""
    return os.environ.get("QUENVARA") or os.path.join(BUILD, "quenvara")


def key_tool_binary():
    """The key tool: $QUENVARA_KEY, else build/quenvara-key."""
    return os.environ.get("QUENVARA_KEY") or os.path.join(BUILD, "quenvara-key")


def backup_binary():
    """The backup tool: $QUENVARA_BACKUP, else build/quenvara-backup."""
    return os.environ.get("QUENVARA_BACKUP") or os.path.join(BUILD, "quenvara-backup")


SKIP = 77  # CTest's skip code


def cannot_run(reason):
    """Skips the whole run (exit 77), except under CI=true, where a skip would hide a broken machine."""
    if os.environ.get("CI") == "true":
        sys.exit("%s (CI=true, so this is a failure, not a skip)" % reason)
    print("skipped: " + reason)
    sys.exit(SKIP)


def require_tools(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            cannot_run(tool + " is not installed")


# --- the private store ---------------------------------------------------------------------------

def mounts():
    """(mount point, file system type, source) of every mount this process sees."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            before, after = line.split(" - ", 1)
            mount_point = before.split()[4].replace("\\040", " ")
            fstype, source = after.split()[:2]
            found.append((mount_point, fstype, source))
    return found


def store_is_private():
    """True inside tests/in-store-ns.sh, whose /home is a fresh tmpfs named quenvara-test-home."""
    return ("/home", "tmpfs", HOME_SOURCE) in mounts()


def private_store_problem():
    """Why the store helpers must not run here, or None as root of tests/in-store-ns.sh."""
    if not store_is_private():
        return "/home is not the private tmpfs of tests/in-store-ns.sh; run through tests/in-store-ns.sh"
    if os.geteuid() != 0:
        return "the store helpers need to be root inside the namespace of tests/in-store-ns.sh"
    return None


def require_private_store():
    """Stops the run unless /home is the throw-away tmpfs of tests/in-store-ns.sh."""
    problem = private_store_problem()
    if problem:
        sys.exit("refusing to run: " + problem)


def run_tool(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def restore_store_directory():
    """Leaves STORE as a plain empty directory on /home with nothing mounted on it."""
    problem = private_store_problem()
    if problem:  # checked before every change, so no helper can ever reach a real store
        raise RuntimeError("refusing to touch %s: %s" % (STORE, problem))
    while os.path.ismount(STORE):
        run_tool("umount", STORE)
    if os.path.lexists(STORE) and not os.path.isdir(STORE):
        os.unlink(STORE)
    os.makedirs(STORE, exist_ok=True)
    os.chmod(STORE, 0o755)


def mount_store(source=STORE_SOURCE, options=""):
    """A fresh, empty tmpfs named source on the store directory (extra tmpfs options such as
    size=16k)."""
    restore_store_directory()
    run_tool("mount", "-t", "tmpfs", "-o", "mode=0755" + ("," + options if options else ""),
             source, STORE)


EXT4_IMAGE = "/home/store.ext4"  # on the namespace's private /home


def mount_ext4_store(test, size="8M"):
    """A fresh, empty ext4 file system of size in a loop-mounted image on the store directory, so
    that syncs reach a journal and a disk; removed when test ends. Where none can be mounted (it
    takes real root and loop devices) test is skipped, except under CI=true where such a machine
    fails it."""
    restore_store_directory()
    if os.path.exists(EXT4_IMAGE):
        os.unlink(EXT4_IMAGE)
    run_tool("mkfs.ext4", "-q", "-F", "-m", "0", EXT4_IMAGE, size)
    mounted = subprocess.run(["mount", "-o", "loop", EXT4_IMAGE, STORE], capture_output=True)
    if mounted.returncode != 0:
        why = mounted.stderr.decode(errors="replace").strip()
        if os.environ.get("CI") == "true" and really_root() and os.path.exists("/dev/loop-control"):
            test.fail("root could not loop-mount an ext4 image: " + why)
        test.skipTest("no loop-mounted ext4 here (needs root and loop devices): " + why)
    test.addCleanup(lambda: os.path.exists(EXT4_IMAGE) and os.unlink(EXT4_IMAGE))
    test.addCleanup(restore_store_directory)
    os.rmdir(os.path.join(STORE, "lost+found"))  # the store holds items only
    os.chmod(STORE, 0o755)


def remove_store():
    """The store directory does not exist at all."""
    restore_store_directory()
    os.rmdir(STORE)


def replace_store_with_file(content=b"not a directory"):
    remove_store()
    with open(STORE, "wb") as f:
        f.write(content)


def make_store_read_only():
    run_tool("mount", "--bind", STORE, STORE)
    run_tool("mount", "-o", "remount,bind,ro", STORE)


def item_path(name):
    return STORE_B + b"/" + name


def write_item(name, content, mode=None):
    """Places an item file as another program would (not through the binary)."""
    path = item_path(name)
    with open(path, "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(path, mode)


# Snapshot values for entries that are not plain files.
def directory(*names):
    return ("dir", tuple(sorted(names)))


DIR = directory()  # an empty directory
FIFO = ("fifo",)


def link(target):
    return ("link", target)


def snapshot(mtimes=False):
    """The store's exact state: None if it is missing, ("file", content) if it is a plain file,
    otherwise {name: content bytes | directory(names) | link(target) | FIFO} for each entry; with
    mtimes, a plain file's value is (content, modification time in ns)."""
    try:
        st = os.lstat(STORE_B)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(st.st_mode):
        with open(STORE_B, "rb") as f:
            return ("file", f.read())
    state = {}
    for name in os.listdir(STORE_B):
        path = item_path(name)
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            state[name] = link(os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            state[name] = directory(*os.listdir(path))
        elif stat.S_ISFIFO(st.st_mode):
            state[name] = FIFO  # never opened: that would wait for a writer
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                state[name] = (f.read(), st.st_mtime_ns) if mtimes else f.read()
        else:
            state[name] = ("kind", stat.S_IFMT(st.st_mode))
    return state


# --- running the programs ------------------------------------------------------------------------

def locale_free_environment(**extra):
    # The program is told to read UTF-8 whatever the locale, so it runs in the plainest one.
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))}
    env["LC_ALL"] = "C"
    env.update(extra)
    return env


ENVIRONMENT = locale_free_environment()


def really_root():
    """Root of the machine, not uid 0 of a user namespace."""
    with open("/proc/self/uid_map") as f:
        return f.read().split() == ["0", "0", "4294967295"]


def setpriv_prefix(as_nobody):
    """A command prefix that takes away the power to ignore file permissions: run as nobody, or
    (where only uid 0 is mapped) stay uid 0 without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH."""
    if as_nobody:
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    caps = "-dac_override,-dac_read_search"
    return ["setpriv", "--bounding-set=" + caps, "--inh-caps=" + caps, "--"]


def unprivileged_prefix():
    """As real root the program runs as nobody. In a user namespace only uid 0 is mapped, so it
    stays uid 0 but loses CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH; modes 0000 (files, store) and
    0555 (store) then refuse it through the owner's bits just as they refuse nobody."""
    return setpriv_prefix(really_root())


def reachable_binary():
    """The console copied to where any user can run it (the build tree need not be open to
    nobody), on the private /home beside the store."""
    path = "/home/.quenvara-bin/quenvara"
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.chmod(os.path.dirname(path), 0o755)
        shutil.copy(binary(), path)
        os.chmod(path, 0o755)
    return path


def kill_group(proc):
    """Kills the process and anything it started (they share its new session)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def start(argv=None, *, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=None, cwd="/home"):
    """The console (or argv) started in the plainest locale, in a session of its own so that
    kill_group() ends it with all it started. It runs in /home by default, not the store: a
    program that wrote relative paths would look right there."""
    return subprocess.Popen(argv or [binary()], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                            env=env or ENVIRONMENT, cwd=cwd, start_new_session=True)


def run_session(argv, input_bytes, *, stdin=None, stdout=subprocess.PIPE, env=None,
                timeout=SESSION_TIMEOUT, cwd="/home"):
    """One whole session of argv: input_bytes on standard input (or the given stdin), then end of
    input. A session still running after timeout seconds is killed with all it started, and fails."""
    proc = start(argv, stdin=subprocess.PIPE if stdin is None else stdin, stdout=stdout, env=env,
                 cwd=cwd)
    try:
        out, err = proc.communicate(input_bytes if stdin is None else None, timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        out, err = proc.communicate()
        raise AssertionError("the session did not end within %d s; standard output so far: %r"
                             % (timeout, (out or b"")[-2000:])) from None
    return Result(out, err, proc.returncode)


def run(input_bytes, *, unprivileged=False, prefix=(), env=None, stdin=None, stdout=subprocess.PIPE,
        timeout=SESSION_TIMEOUT):
    """One whole session of the console; prefix is a command that it runs under (strace,
    valgrind ...). unprivileged: without the power to ignore file permissions."""
    program = [*unprivileged_prefix(), reachable_binary()] if unprivileged else [binary()]
    return run_session([*prefix, *program], input_bytes, stdin=stdin, stdout=stdout, env=env,
                       timeout=timeout)


REPLY_TIMEOUT = 10  # seconds for one reply in a conversation; it normally takes a millisecond or two


def wait_for(predicate, timeout, what, interval=0.1):
    """Polls predicate until it holds, or fails the test after timeout seconds; returns what the
    predicate gave last (so a predicate may hand back the value it found)."""
    deadline = time.monotonic() + timeout
    while not (value := predicate()):
        if time.monotonic() > deadline:
            raise AssertionError("not within %g s: %s" % (timeout, what))
        time.sleep(interval)
    return value


class LineClient:
    """One conversation with a program that answers in lines: over a socket (a TCP connection, TLS
    over one, or one end of a socket pair), or over a pair of file descriptors (a pipe to its
    standard input, a pipe or terminal from its standard output). No read waits longer than the
    client's timeout; a read that would is a failure that says what did come. Usable as a context
    manager, which closes it."""

    def __init__(self, sock=None, *, read_fd=None, write_fd=None, timeout=REPLY_TIMEOUT, label=""):
        self.sock = sock
        self.read_fd = sock.fileno() if sock is not None else read_fd
        self.write_fd = sock.fileno() if sock is not None else write_fd
        self.timeout = timeout
        self.label = label + ": " if label else ""
        self.pending = b""
        self.commands = 0  # lines sent by exchange()

    @classmethod
    def connect(cls, port, host="127.0.0.1", *, timeout=REPLY_TIMEOUT, refused_for=0, wrap=None,
                label=""):
        """A TCP connection to host:port; while the port refuses, tries again for up to refused_for
        seconds (a server that is still starting). wrap(sock) may wrap it (in TLS, say)."""
        deadline = time.monotonic() + refused_for
        while True:
            try:
                sock = socket.create_connection((host, port), timeout=timeout)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        return cls(wrap(sock) if wrap else sock, timeout=timeout, label=label)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _fail(self, what):
        raise AssertionError("%s%s; unfinished line %r" % (self.label, what, self.pending[:200]))

    def _read_some(self, deadline, reset_is_end=False):
        """What the program sends next: b"" at the end of its output, None if nothing came by the
        deadline."""
        # A TLS socket may hold decrypted bytes that select cannot see.
        buffered = getattr(self.sock, "pending", None)
        if not (buffered and buffered()):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.read_fd], [], [], remaining)[0]:
                return None
        try:
            if self.sock is not None:
                return self.sock.recv(1 << 16)
            return os.read(self.read_fd, 1 << 16)
        except ConnectionResetError:
            if reset_is_end:
                return b""
            raise
        except OSError:
            if self.sock is not None:
                raise
            return b""  # a terminal whose other side has closed reads as an error

    def send(self, data):
        """Sends data as it is (no line feed added)."""
        if self.sock is not None:
            self.sock.sendall(data)
        else:
            view = memoryview(data)
            while view:
                view = view[os.write(self.write_fd, view):]

    def line(self, timeout=None):
        """The next line, without its line feed."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            chunk = self._read_some(deadline)
            if chunk is None:
                self._fail("no reply within %g s" % timeout)
            if not chunk:
                self._fail("the connection closed")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def ask(self, command, count=1):
        """Sends command as a line and returns the next count reply lines."""
        self.send(command + b"\n")
        return [self.line() for _ in range(count)]

    def exchange(self, script_lines, count):
        """Sends the lines and returns the next count reply lines. Sending and receiving go on
        together: a batch of long replies may fill the socket's buffers before the batch is sent."""
        out = memoryview(b"".join(line + b"\n" for line in script_lines))
        self.commands += len(script_lines)
        deadline = time.monotonic() + self.timeout
        while out or self.pending.count(b"\n") < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                self._fail("no reply within %g s" % self.timeout)
            readable, writable, _ = select.select([self.read_fd], [self.write_fd] if out else [], [],
                                                  remaining)
            if writable:
                out = out[os.write(self.write_fd, out) if self.sock is None else self.sock.send(out):]
            if readable:
                chunk = self._read_some(deadline)
                if not chunk:
                    self._fail("the connection closed")
                self.pending += chunk
        parts = self.pending.split(b"\n", count)
        self.pending = parts[count]
        return parts[:count]

    def receive(self, size, timeout=None):
        """Up to size bytes, or fewer if the output ends or nothing more comes in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while len(self.pending) < size:
            chunk = self._read_some(deadline)
            if not chunk:
                break
            self.pending += chunk
        got, self.pending = self.pending[:size], self.pending[size:]
        return got

    def rest(self, timeout=None):
        """Everything up to the end of the output (a reset counts as an end); fails if it has not
        ended within the timeout."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        data, self.pending = self.pending, b""
        while chunk := self._read_some(deadline, reset_is_end=True):
            data += chunk
        if chunk is None:
            self.pending = data
            self._fail("not closed within %g s" % timeout)
        return data

    def at_end(self, timeout=None):
        """True once the output has ended with nothing left unread (within the timeout)."""
        if self.pending:
            return False
        chunk = self._read_some(time.monotonic() + (self.timeout if timeout is None else timeout))
        if chunk:
            self.pending += chunk
        return chunk == b""

    def close_input(self):
        """Ends the program's input; its output stays open."""
        if self.sock is not None:
            self.sock.shutdown(socket.SHUT_WR)
        elif self.write_fd is not None:
            os.close(self.write_fd)
            self.write_fd = None

    def finish(self):
        """Ends the session with exit: whether it said Goodbye. and closed the connection."""
        ended = self.exchange([b"exit"], 1) == [GOODBYE] and self.at_end()
        self.close()
        return ended

    def close(self):
        if self.sock is not None:
            self.sock.close()


class Conversation:
    """One running binary, fed a line at a time, with its standard output read as it comes through
    a LineClient (self.client); kind is how the two are joined: a pipe each way, one socket as
    under inetd, or a terminal for its output."""

    def __init__(self, kind):
        self.kind = kind
        self.result = None
        if kind == "pipe":
            self.proc = start()
            self.client = LineClient(read_fd=self.proc.stdout.fileno(),
                                     write_fd=self.proc.stdin.fileno())
        elif kind == "socket":
            # As under inetd: one stream socket is both standard input and standard output.
            ours, theirs = socket.socketpair()
            self.proc = start(stdin=theirs, stdout=theirs)
            theirs.close()
            self.socket = ours
            self.client = LineClient(ours)
        elif kind == "terminal":
            master, terminal = os.openpty()
            tty.setraw(terminal)  # no line-end translation on the way out
            self.proc = start(stdout=terminal)
            os.close(terminal)
            self.master = master
            self.client = LineClient(read_fd=master, write_fd=self.proc.stdin.fileno())
        else:
            raise ValueError(kind)

    def send(self, data):
        self.client.send(data)

    def receive(self, size, timeout=REPLY_TIMEOUT):
        """Up to size bytes, or fewer if the output ends or nothing more comes in time."""
        return self.client.receive(size, timeout)

    def at_end(self, timeout=REPLY_TIMEOUT):
        """The output has ended (nothing pending, end of file within the timeout)."""
        return self.client.at_end(timeout)

    def close_input(self):
        if self.kind == "socket":
            self.socket.shutdown(socket.SHUT_WR)
        else:
            self.proc.stdin.close()

    def finish(self, timeout=REPLY_TIMEOUT):
        """Exit status (None if it had to be killed) and standard error; runs once, later calls
        give the same answer."""
        if self.result is not None:
            return self.result
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            status = None
        kill_group(self.proc)  # also whatever it may have left behind holding its streams
        if status is None:
            self.proc.wait()
        # Standard error to its end, or what came of it in two seconds.
        stderr = LineClient(read_fd=self.proc.stderr.fileno(), timeout=2).receive(1 << 30)
        for f in [self.proc.stdin, self.proc.stdout, self.proc.stderr]:
            if f:
                f.close()
        if self.kind == "socket":
            self.socket.close()
        if self.kind == "terminal":
            os.close(self.master)
        self.result = (status, stderr)
        return self.result


def lines(*texts):
    """Input bytes: each text as one line ended by a line feed."""
    return b"".join(t + b"\n" for t in texts)


class BigSession:
    """A session whose input and output are too big to hold in memory more than once: both go
    through files on the private /home, written and compared a piece at a time."""

    WORK = "/home/.quenvara-big"

    def __init__(self, pieces, timeout=180):
        os.makedirs(self.WORK, exist_ok=True)
        self.output_path = self.WORK + "/out"
        with open(self.WORK + "/in", "wb") as f:
            for piece in pieces:
                f.write(piece)
        with open(self.WORK + "/in", "rb") as stdin, open(self.output_path, "wb") as stdout:
            self.result = run(None, stdin=stdin, stdout=stdout, timeout=timeout)
        os.unlink(self.WORK + "/in")

    def output_difference(self, pieces):
        """None if standard output is exactly the concatenation of pieces, else where it is not."""
        with open(self.output_path, "rb") as f:
            return file_difference(f, pieces)

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read()

    def close(self):
        os.unlink(self.output_path)


def file_difference(f, pieces):
    """None if what is left of file f is exactly the concatenation of pieces, else where it is not."""
    offset = 0
    for i, piece in enumerate(pieces):
        got = f.read(len(piece))
        if got != piece:
            return "piece %d (at byte %d) differs: %r... instead of %r..." % (i, offset, got[:60], piece[:60])
        offset += len(piece)
    rest = f.read(60)
    return "more after byte %d: %r..." % (offset, rest) if rest else None


def run_key_tool(*args, stdin=b"", stdout=subprocess.PIPE):
    return subprocess.run([key_tool_binary(), *args], input=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=30)


def new_key():
    """A fresh key and the item name it opens, from quenvara-key new, as bytes."""
    done = run_key_tool("new")
    assert (done.returncode, done.stderr) == (0, b""), done
    key, name = done.stdout.split()
    return key, name


# --- serving over TCP ----------------------------------------------------------------------------

def free_port():
    """A port that no socket holds now, on any address, for a server to listen on. It comes from
    below the kernel's range of ephemeral ports: a port from that range can be taken as the source
    port of some other test's connection in the moment before the server binds it, and then the
    server cannot start. It stays below GlusterFS's 24007 too, which the cluster tests start."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        top = min(int(ports.read().split()[0]), 24000)
    for port in random.sample(range(10000, top), k=min(200, top - 10000)):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::", port))  # both families: IPv6 sockets also take IPv4 here
            return port
        except OSError:
            continue
    raise AssertionError("no free port below %d" % top)


class Server:
    """socat listening on 127.0.0.1, running one console per connection on the socket itself, the
    way the README shows. Standard error goes to a file on the private /home."""

    def __init__(self, options="max-children=64,backlog=64", socat_options=()):
        self.stderr_path = "/home/.quenvara-socat.err"
        for _ in range(5):
            self.port = free_port()
            with open(self.stderr_path, "wb") as err:
                self.proc = subprocess.Popen(
                    ["socat", *socat_options,
                     "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,%s" % (self.port, options),
                     "EXEC:%s,nofork" % binary()],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=ENVIRONMENT,
                    cwd="/home")
            if self._wait_until_listening():
                return
            self.stop()  # the port was taken in the meantime: try another
        raise RuntimeError("socat did not start listening: %r" % self.stderr())

    def _wait_until_listening(self):
        def answers():
            if self.proc.poll() is not None:
                return "ended"
            try:
                with LineClient.connect(self.port, timeout=1) as probe:
                    probe.ask(b"exit")
                return "listening"
            except (OSError, AssertionError):
                return None
        try:
            return wait_for(answers, 10, "socat listens", interval=0.05) == "listening"
        except AssertionError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()


# --- the model -----------------------------------------------------------------------------------

WHITE_SPACE = frozenset(map(chr, [*range(0x09, 0x0E), 0x20, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                  0x202F, 0x205F, 0x3000]))
CONTROL_NAMES = ["NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a", "b", "t", "n", "v", "f", "r",
                 "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",
                 "SUB", "ESC", "FS", "GS", "RS", "US"]


ASCII_CONTROLS = ["NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT",
                  "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                  "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"]


def control_name(c):
    """How a refusal names a control character: its ASCII name, DEL, or U+0080 to U+009F."""
    if ord(c) < 0x20:
        return ASCII_CONTROLS[ord(c)].encode()
    return b"DEL" if c == "\x7f" else b"U+%04X" % ord(c)


def split_line(line):
    """The words of a line of bytes, as bytes. Python's surrogateescape is the program's rule for
    bytes outside valid UTF-8: each stands for U+DC00 plus its value."""
    words, word = [], []
    for c in line.decode("utf-8", "surrogateescape"):
        if c in WHITE_SPACE:
            if word:
                words.append("".join(word).encode("utf-8", "surrogateescape"))
                word = []
        else:
            word.append(c)
    if word:
        words.append("".join(word).encode("utf-8", "surrogateescape"))
    return words


def quote(text):
    chars = text.decode("utf-8", "surrogateescape")
    out = ['"']
    for i, c in enumerate(chars):
        code = ord(c)
        following = chars[i + 1] if i + 1 < len(chars) else ""
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif 0x20 <= code <= 0x7E:
            out.append(c)
        elif code == 0x7F:
            out.append("\\DEL")
        elif code > 0x7F:
            out.append("\\%d" % code + ("\\&" if following.isascii() and following.isdigit() else ""))
        else:
            out.append("\\" + CONTROL_NAMES[code] + ("\\&" if code == 0x0E and following == "H" else ""))
    out.append('"')
    return "".join(out).encode("ascii")


def curry_quoted(quoted):
    """The reply to an unknown command word, given the word as the reply quotes it."""
    return b"Mmhhhh... I like curry! But what is " + quoted + b"?"


def curry(word):
    """The reply to the unknown command word `word`, quoted by the model."""
    return curry_quoted(quote(word))


def item_error(action, quoted_name, reason):
    """The reply when a file operation on an item fails (action: write, read or delete)."""
    return b"Error: cannot " + action + b" item " + quoted_name + b": " + reason


_HEX_RUN = re.compile(rb"[0-9a-fA-F]*")


def decode_hex_key(word):
    run_ = _HEX_RUN.match(word).group()
    value = int(run_, 16) if run_ else 0
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


FACE_TURNS = [
    [(1, 3, 8, 6), (2, 5, 7, 4), (9, 33, 25, 17), (10, 34, 26, 18), (11, 35, 27, 19)],
    [(9, 11, 16, 14), (10, 13, 15, 12), (1, 17, 41, 40), (4, 20, 44, 37), (6, 22, 46, 35)],
    [(17, 19, 24, 22), (18, 21, 23, 20), (6, 25, 43, 16), (7, 28, 42, 13), (8, 30, 41, 11)],
    [(25, 27, 32, 30), (26, 29, 31, 28), (3, 38, 43, 19), (5, 36, 45, 21), (8, 33, 48, 24)],
    [(33, 35, 40, 38), (34, 37, 39, 36), (3, 9, 46, 32), (2, 12, 47, 29), (1, 14, 48, 27)],
    [(41, 43, 48, 46), (42, 45, 47, 44), (14, 22, 30, 38), (15, 23, 31, 39), (16, 24, 32, 40)],
]


def _turn_permutation(cycles):
    image = list(range(1, 49))
    for cycle in cycles:
        for i, facelet in enumerate(cycle):
            image[facelet - 1] = cycle[(i + 1) % len(cycle)]
    return image


TURNS = [_turn_permutation(cycles) for cycles in FACE_TURNS]


def cube_hash(key_text):
    """The digest of a key text: a cube permutation, not a cryptographic hash (a cube solver turns
    a digest back into a key)."""
    number = int.from_bytes(key_text, "little")
    digits = []
    while number:
        number, digit = divmod(number, 6)
        digits.append(digit)
    state = list(range(1, 49))
    for digit in reversed(digits):  # the most significant digit's turn acts first
        turn = TURNS[digit]
        state = [turn[v - 1] for v in state]
    value = 0
    for v in reversed(state):
        value = value * 48 + (v - 1)
    return b"%x" % value


@functools.lru_cache(maxsize=8192)
def digest(word):
    """The item name that get and delete open for a typed key word."""
    return cube_hash(decode_hex_key(word))


assert digest(b"abc") == ABC_DIGEST
assert digest(b"") == IDENTITY_DIGEST
assert cube_hash(b"abc") == ABC_TEXT_DIGEST


class Listing:
    """The reply of list: the count line, then these names in whatever order the store gives."""

    def __init__(self, names=()):
        self.names = sorted(names)

    def __repr__(self):
        return "Listing(%r)" % self.names


class Model:
    """What a session answers, worked out from the rules, over a dict {item name: content}."""

    NAME_MAX = 255

    def __init__(self, items=None):
        self.items = dict(items or {})

    def reply(self, line):
        """The replies to one line (bytes or Listing), or None for exit."""
        words = split_line(line)
        if not words:
            return []
        command, args = words[0], words[1:]
        if command == b"exit":
            return None
        if command == b"put":
            usage = {0: b"put where, dude?", 1: b"put what, dude?"}
            return [self.put(*args) if len(args) == 2 else usage.get(len(args), WRONG)]
        if command in (b"get", b"delete"):
            if len(args) != 1:
                return [b"%s what, dude?" % command if not args else WRONG]
            name = digest(args[0])
            if command == b"get":
                return [self.items[name] if name in self.items else NOT_FOUND]
            self.items.pop(name, None)
            return [OKAY]
        if command == b"list":
            return [Listing(self.items)]
        return [curry(command)]

    def put(self, name, content):
        refused = b"Error: cannot store an item named " + quote(name) + b": "
        stripped = name.replace(b"/", b"")
        # A lone byte 0x80 to 0x9F (not UTF-8) comes out of surrogateescape as U+DC80 to U+DC9F.
        control = next((c for c in name.decode("utf-8", "surrogateescape")
                        if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or 0xDC80 <= ord(c) <= 0xDC9F),
                       None)
        if control is not None and ord(control) >= 0xDC80:
            return refused + b"a name cannot hold the byte 0x%02X" % (ord(control) - 0xDC00)
        if control is not None:
            return refused + b"a name cannot hold the character " + control_name(control)
        if not stripped:
            return refused + b'the name is empty once every "/" is removed'
        if stripped in (b".", b".."):
            return refused + b'"." and ".." are not item names'
        if len(stripped) > self.NAME_MAX:
            return item_error(b"write", quote(stripped), b"File name too long")
        self.items[stripped] = content
        return OKAY

    def session(self, input_bytes):
        """The whole expected reply list for input_bytes, ending in Goodbye."""
        replies = [BANNER]
        body = input_bytes.split(b"\n")
        if body and body[-1] == b"":
            body.pop()  # the input ended with a line feed
        for line in body:
            reply = self.reply(line)
            if reply is None:
                break
            replies.extend(reply)
        replies.append(GOODBYE)
        return replies


# --- comparing replies ---------------------------------------------------------------------------

_COUNT_LINE = re.compile(rb"(\d+) items in database:")


def normalise(stdout, replies):
    """Both sides as byte strings, each Listing block's names put in sorted order, so that a
    session's output compares with its expected replies (bytes lines and Listing blocks)."""
    actual = stdout.split(b"\n")
    expected_out, actual_out, position = [], [], 0
    for reply in replies:
        if isinstance(reply, Listing):
            expected_out.append(b"%d items in database:" % len(reply.names))
            expected_out.extend(reply.names)
            count_line = actual[position] if position < len(actual) else b""
            match = _COUNT_LINE.fullmatch(count_line)
            count = int(match.group(1)) if match else 0
            actual_out.append(count_line)
            actual_out.extend(sorted(actual[position + 1:position + 1 + count]))
            position += 1 + count
        else:
            expected_out.append(reply)
            if position < len(actual):
                actual_out.append(actual[position])
            position += 1
    actual_out.extend(actual[position:])
    expected_out.append(b"")  # every reply line ends with a line feed
    return b"\n".join(expected_out), b"\n".join(actual_out)


class StoreTestCase(unittest.TestCase):
    """Each test starts with an empty tmpfs of its own on the store directory; fresh_store() gives a
    table row another."""

    maxDiff = 4000
    store_options = ""

    def setUp(self):
        mount_store(options=self.store_options)
        self.addCleanup(restore_store_directory)

    def fresh_store(self, options=""):
        mount_store(options=options)

    def assertReplies(self, result, replies, status=0):
        """Exactly these replies (bytes lines and Listing blocks, banner and Goodbye. included as
        the caller wants them), nothing on standard error, and the exit status."""
        expected, actual = normalise(result.stdout, replies)
        if expected != actual:
            self.assertEqual(actual[:3000], expected[:3000], "standard output")
            self.fail("standard output differs after its first 3000 bytes")
        self.assertEqual(result.stderr, b"", "standard error must stay empty")
        self.assertEqual(result.status, status, "exit status")

    def assertSession(self, result, *replies, status=0, goodbye=True):
        """The banner, exactly these replies, then "Goodbye." and the exit status; nothing on
        standard error."""
        self.assertReplies(result, [BANNER, *replies] + ([GOODBYE] if goodbye else []), status)

    def big_session(self, pieces, timeout=180):
        """A BigSession that ends with status 0 and nothing on standard error; its output file goes
        when the test ends."""
        session = BigSession(pieces, timeout)
        self.addCleanup(session.close)
        self.assertEqual((session.result.stderr, session.result.status), (b"", 0),
                         "standard error and exit status")
        return session

    def assertStore(self, expected):
        self.assertEqual(snapshot(), expected, "store contents afterwards")

    def assertDenied(self, *argv):
        """Checks that the unprivileged set-up really refuses, so a pass means what it says."""
        denied = subprocess.run([*unprivileged_prefix(), *argv], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        if denied == 0:
            self.fail("fixture: %s succeeded without privileges" % " ".join(argv))


# --- a booted Debian guest -----------------------------------------------------------------------
#
# A Debian 12 guest booted under systemd-nspawn, for the booted-system suites and the serving
# benchmark. The root comes from a cached tarball (make_root.sh makes it once, by debootstrap from
# this machine's own mirror) and is unpacked afresh for every boot, so each run starts from a bare
# system. Commands run inside the guest through nsenter; this process can join the guest's private
# network with enter_network(), after which every socket it opens is on the guest's 127.0.0.1.
# close() stops the guest and removes everything the boot made: the nspawn process, the unpacked
# root and the cgroups nspawn leaves behind. Needs root.

SUPPORT = os.path.dirname(os.path.abspath(__file__))
CACHE = "/var/cache/quenvara-test"
CLONE_NEWNET = 0x40000000


class CannotBoot(Exception):
    """This machine cannot boot a guest (a reason for a skip, not a failure of the package)."""


def cached_root():
    """The root tarball, made when missing; its name carries a digest of the script that makes it."""
    script = os.path.join(SUPPORT, "make_root.sh")
    with open(script, "rb") as f:
        digest = hashlib.md5(f.read()).hexdigest()[:12]
    tarball = os.path.join(CACHE, "bookworm-%s.tar.gz" % digest)
    subprocess.run(["sh", script, tarball], check=True, timeout=1800)
    return tarball


def cgroup_dirs():
    """Every cgroup directory under /sys/fs/cgroup (a few levels deep is where nspawn makes them)."""
    found = set()
    for top, dirs, _ in os.walk("/sys/fs/cgroup"):
        if top.count("/") > 6:
            dirs[:] = []
        found.add(top)
    return found


class Guest:
    def __init__(self, log):
        if os.geteuid() != 0:
            raise CannotBoot("booting a guest needs root")
        for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
            if shutil.which(tool) is None:
                raise CannotBoot("%s is not installed" % tool)
        self.log = log
        self.process = None
        self.leader = None
        self.cgroups_before = cgroup_dirs()
        tarball = cached_root()
        self.work = tempfile.mkdtemp(prefix="quenvara-guest.", dir="/var/tmp")
        self.root = os.path.join(self.work, "root")
        os.mkdir(self.root)
        subprocess.run(["tar", "-C", self.root, "--numeric-owner", "-xzf", tarball], check=True,
                       timeout=300)

    def boot(self, timeout=90):
        console = open(os.path.join(self.work, "console.log"), "wb")
        self.process = subprocess.Popen(
            ["systemd-nspawn", "-b", "-D", self.root, "--register=no", "--keep-unit",
             "--private-network", "--console=read-only", "--machine=quenvara-test"],
            stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
            start_new_session=True)
        console.close()
        deadline = time.monotonic() + timeout
        # The guest's PID 1 is the child of nspawn whose command is systemd.
        while self.leader is None:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise CannotBoot("systemd-nspawn did not boot the guest:\n" + self.console_tail())
            for child in self.children(self.process.pid):
                with open("/proc/%d/comm" % child) as f:
                    if f.read().strip() == "systemd":
                        self.leader = child
            time.sleep(0.1)
        state = ""
        while time.monotonic() < deadline:
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
            if state in ("running", "degraded"):
                break
            time.sleep(0.2)
        else:
            raise CannotBoot("the guest did not finish booting (%s):\n%s"
                             % (state, self.console_tail()))
        # nspawn mounts the memory and pids controllers read-only; without them MemoryMax= and
        # TasksMax= would not hold. A re-executed PID 1 sees them writable.
        for controller in ("memory", "pids"):
            self.run("sh", "-c", "[ ! -d /sys/fs/cgroup/%s ] || mount -o remount,bind,rw "
                     "/sys/fs/cgroup/%s" % (controller, controller))
        self.run("systemctl", "daemon-reexec")
        self.run("systemctl", "is-system-running", "--wait", check=False, timeout=60)

    @staticmethod
    def children(pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def console_tail(self):
        try:
            with open(os.path.join(self.work, "console.log"), "rb") as f:
                return f.read()[-3000:].decode(errors="replace")
        except OSError:
            return ""

    def run(self, *argv, check=True, timeout=120, input=None):
        """Runs argv inside the guest (all its namespaces); returns the CompletedProcess."""
        result = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *argv], input=input,
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError("in the guest, %s ended with %d:\n%s%s"
                                 % (" ".join(argv), result.returncode, result.stdout,
                                    result.stderr))
        return result

    def path(self, inside):
        """The host's path of a file in the guest."""
        return os.path.join(self.root, inside.lstrip("/"))

    def install_package(self, deb, fresh=False):
        """The package file deb installed the way the README says, by apt from the file (the guest
        has no network: its dependencies are part of every Debian 12 with systemd). fresh: purged
        first, so that the guest is as it is right after a first installation (no certificate, the
        TLS socket off); the store and the items in it stay, as a purge leaves them. Returns apt's
        output, or None when the package was already installed."""
        status = self.run("dpkg-query", "-W", "-f=${Status}", "quenvara", check=False).stdout
        if fresh and status:
            self.run("apt-get", "purge", "-y", "quenvara", timeout=300)
        elif status == "install ok installed":
            return None
        self.run("mkdir", "-p", "/root/debs")
        shutil.copy(deb, self.path("/root/debs/"))
        return self.run("apt-get", "install", "-y", "/root/debs/" + os.path.basename(deb),
                        timeout=300).stdout

    def enable_tls(self):
        """A certificate (made if there is none) and the TLS socket enabled and started."""
        if not os.path.exists(self.path("/etc/quenvara/tls/cert.pem")):
            self.run("quenvara-tls-cert")
        self.run("systemctl", "enable", "--now", "quenvara-tls.socket")

    def enter_network(self):
        """Moves this process (its calling thread; the test is single-threaded when it calls this)
        into the guest's network namespace, for good."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/proc/%d/ns/net" % self.leader, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the guest's network")
        finally:
            os.close(fd)

    def close(self):
        if self.process is not None and self.process.poll() is None:
            if self.leader is not None:
                subprocess.run(["nsenter", "-t", str(self.leader), "-a", "systemctl", "poweroff"],
                               capture_output=True, timeout=30)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        # Whatever the guest left mounted inside its root would keep the files from going.
        subprocess.run(["sh", "-c", 'grep -o " %s[^ ]*" /proc/self/mounts | sort -r | '
                        'xargs -r -n1 umount -l' % self.root], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)
        # nspawn leaves its cgroups (payload, supervisor and the guest's own) behind; a cgroup whose
        # last process is still being torn down cannot go at once.
        deadline = time.monotonic() + 10
        while True:
            left = sorted(cgroup_dirs() - self.cgroups_before, key=len, reverse=True)
            for path in left:
                try:
                    os.rmdir(path)
                except OSError:
                    pass
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.2)


def served(port, timeout, client_timeout=10):
    """A client of port on 127.0.0.1 that is served (its banner has come), trying again for up to
    timeout seconds while the server refuses with TOO_MANY."""
    def attempt():
        client = LineClient.connect(port, timeout=max(client_timeout, timeout))
        first = client.line()
        if first == BANNER:
            return client
        client.close()
        if first != TOO_MANY:
            raise AssertionError("not served on port %d: %r" % (port, first))
        return None
    return wait_for(attempt, timeout, "served on port %d" % port)


GUEST_STORE = STORE


class GuestTestCase(unittest.TestCase):
    """A test against the one guest that run_in_guest() booted for this run, and the package file
    it found (deb). Each class asks for the state it needs in setUpClass (install(), enable_tls()),
    so that any class may run alone or after any other."""

    maxDiff = None
    guest = None
    deb = None

    @classmethod
    def install(cls, fresh=False):
        """The package installed (see Guest.install_package)."""
        return cls.guest.install_package(cls.deb, fresh)

    @classmethod
    def enable_tls(cls):
        cls.guest.enable_tls()

    @classmethod
    def service_setting(cls, name, text):
        """A drop-in for quenvara.service named name (None takes it away), as an administrator
        would write one; the service is stopped so that the next connection starts it anew."""
        path = cls.guest.path("/etc/systemd/system/quenvara.service.d/%s.conf" % name)
        if text is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        cls.guest.run("systemctl", "daemon-reload")
        cls.guest.run("systemctl", "stop", "quenvara.service")

    @classmethod
    def journal_mark(cls):
        """The guest's time now, to the microsecond: journal_after(mark) gives only what comes
        later. Whole seconds would take in the last test's records of the same second."""
        return cls.guest.run("date", "+%Y-%m-%d %H:%M:%S.%6N").stdout.strip()

    @classmethod
    def journal_after(cls, mark, *matches, output="json"):
        """quenvara.service's journal records from mark on that have every FIELD=value in matches:
        dicts for json output, else journalctl's text."""
        out = cls.guest.run("journalctl", "-u", "quenvara.service", "--since", mark, "-o", output,
                            "--no-pager", *matches).stdout
        return [json.loads(line) for line in out.splitlines()] if output == "json" else out

    @classmethod
    def empty_store(cls):
        cls.guest.run("find", GUEST_STORE, "-mindepth", "1", "-delete")

    @classmethod
    def sessions_running(cls):
        return len(cls.guest.run("pgrep", "-x", "quenvara", check=False).stdout.split())

    def wait_until_no_sessions(self, timeout, what):
        wait_for(lambda: self.sessions_running() == 0, timeout, what)


def run_in_guest(deb_dir):
    """The runner of the booted-system suites: run.py DEB_DIR [MODULE | MODULE.CLASS[.TEST] ...]
    [unittest options] boots one guest, joins its network, and runs the named tests (every
    test_*.py beside run.py if none is named) in the order named. Where no guest can be booted or
    no package is there, the run is skipped (exit 77), except under CI=true."""
    debs = sorted(glob.glob(os.path.join(deb_dir, "quenvara_*.deb")))
    if len(debs) != 1:
        cannot_run("expected one quenvara_*.deb in %s (run ./package.sh first), found %d"
                   % (deb_dir, len(debs)))
    guest = None
    try:
        guest = Guest(sys.stdout)
        guest.boot()
    except CannotBoot as why:
        if guest is not None:
            guest.close()
        cannot_run("cannot boot a Debian guest here: %s" % why)
    try:
        print("testing %s in a guest booted from %s" % (os.path.basename(debs[0]), guest.root))
        GuestTestCase.guest, GuestTestCase.deb = guest, debs[0]
        guest.enter_network()
        here = os.path.dirname(os.path.abspath(sys.argv[0]))
        rest = sys.argv[2:]
        if not [a for a in rest if not a.startswith("-")]:
            rest += sorted(f[:-3] for f in os.listdir(here) if f.startswith("test_") and f.endswith(".py"))
        result = unittest.main(module=None, argv=[sys.argv[0], "-v", *rest], exit=False).result
        if not result.wasSuccessful():
            journal = guest.run("journalctl", "-b", "--no-pager", "-n", "60", check=False)
            print("--- the guest's journal, last lines ---\n" + journal.stdout)
        return 0 if result.wasSuccessful() else 1
    finally:
        guest.close()


# --- running a suite -----------------------------------------------------------------------------

def run_suites(directory, usage):
    """The run.py of a suite directory: run.py BINARY [MODULE ...] [unittest options] runs the
    named test modules (all test_*.py of directory if none is named) against BINARY, as root of
    tests/in-store-ns.sh. The modules are found beside run.py, the directory Python puts first on
    its path for a script. A module names the tools it needs in REQUIRED_TOOLS; without them the
    run is skipped (exit 77), except under CI=true."""
    if len(sys.argv) < 2:
        sys.exit(usage)
    os.environ["QUENVARA"] = os.path.abspath(sys.argv[1])
    require_private_store()
    if not os.access(binary(), os.X_OK):
        sys.exit("not an executable program: " + binary())
    rest = sys.argv[2:]
    option_values = {i + 1 for i, a in enumerate(rest) if a == "-k"}
    named = [a for i, a in enumerate(rest) if not a.startswith("-") and i not in option_values]
    if not named:
        named = sorted(f[:-3] for f in os.listdir(directory) if f.startswith("test_") and f.endswith(".py"))
        rest += named
    for name in named:
        require_tools(*getattr(importlib.import_module(name.split(".")[0]), "REQUIRED_TOOLS", []))
    unittest.main(module=None, argv=[sys.argv[0], *rest], verbosity=2)
