"""The one line client (LineClient) of every suite that talks to a served or running program, over
a socket or a pair of file descriptors, with a deadline on every read; and the one wait (wait_for).
"""

import os
import select
import socket
import time

from quenvara_test.reference import GOODBYE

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
