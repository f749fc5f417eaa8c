"""Running the programs: the console in the plainest locale and in a session of its own (start,
kill_group), whole sessions under a time limit (run, run_session), with or without the power to
ignore file permissions, a conversation a line at a time over a pipe, a socket or a terminal
(Conversation), a session too big to hold in memory (BigSession), and the key tool (run_key_tool,
new_key).
"""

import collections
import os
import shutil
import signal
import socket
import subprocess
import tty

from quenvara_test.client import REPLY_TIMEOUT, LineClient
from quenvara_test.programs import binary, key_tool_binary, really_root

SESSION_TIMEOUT = 60  # seconds; a healthy session here takes milliseconds

Result = collections.namedtuple("Result", "stdout stderr status")


def locale_free_environment(**extra):
    # The program is told to read UTF-8 whatever the locale, so it runs in the plainest one.
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))}
    env["LC_ALL"] = "C"
    env.update(extra)
    return env


ENVIRONMENT = locale_free_environment()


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
