#!/usr/bin/env python3
"""The real quenvara-serve and console behind a listening socket passed the way systemd passes it
(systemd-socket-activate, no Accept): sessions served, the session limit answered with a line and
lifted when a session ends, a connection flood survived, the idle time-out handed to the
sessions, and a reload (SIGHUP) handing the acceptor over to its program file as it is now, with
the running sessions kept and still counted. Binaries come from the environment (QUENVARA, QUENVARA_SERVE). Must run where
/home/orvik/cubes is a private tmpfs (tests/in-store-ns.sh).
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                os.pardir, "tests", "support"))
from quenvara_support import BANNER, GOODBYE, STORE, store_is_private  # noqa: E402

QUENVARA = os.environ.get("QUENVARA", "build/quenvara")
QUENVARA_SERVE = os.environ.get("QUENVARA_SERVE", "build/quenvara-serve")
TIMEOUT = 10
TOO_MANY = b"Error: too many sessions, try again later"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect(port):
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise AssertionError("connection closed after %r" % data)
        data += chunk
    return data[:-1]


def read_to_end(sock):
    data = b""
    while chunk := sock.recv(4096):
        data += chunk
    return data


class AcceptorTest(unittest.TestCase):
    def serve(self, *options, acceptor=QUENVARA_SERVE):
        if not store_is_private():
            self.fail(f"{STORE} is not a private tmpfs: run me through tests/in-store-ns.sh")
        self.port = free_port()
        self.server = subprocess.Popen(
            ["systemd-socket-activate", "-l", f"127.0.0.1:{self.port}", acceptor,
             *options, QUENVARA], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.addCleanup(self.stop)

    def stop(self):
        self.server.terminate()
        try:
            self.server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server.stderr.close()

    def session(self, text, timeout=TIMEOUT):
        with connect(self.port) as sock:
            sock.settimeout(timeout)
            sock.sendall(text)
            sock.shutdown(socket.SHUT_WR)
            return read_to_end(sock)

    def test_session_limit_answers_and_lifts_when_a_session_ends(self):
        self.serve("--max-sessions=3", "--per-source=1")
        held = [connect(self.port) for _ in range(3)]
        try:
            # Loopback clients are not limited per source (--per-source=1), only in total.
            for sock in held:
                self.assertEqual(read_line(sock), BANNER)
            with connect(self.port) as refused:
                self.assertEqual(read_to_end(refused), TOO_MANY + b"\n")
            held[0].sendall(b"exit\n")
            self.assertEqual(read_line(held[0]), GOODBYE)
            self.assertEqual(read_to_end(held[0]), b"")
            # The ended session's slot is free as soon as the acceptor has reaped it.
            deadline = time.monotonic() + TIMEOUT
            while True:
                try:
                    reply = self.session(b"list\n")
                except OSError:
                    # Refused, and closed before the client had sent its line or read the refusal.
                    reply = TOO_MANY + b"\n"
                if reply != TOO_MANY + b"\n" or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(reply, BANNER + b"\n0 items in database:\n" + GOODBYE + b"\n")
        finally:
            for sock in held:
                sock.close()

    def test_survives_a_flood_of_connects(self):
        self.serve("--max-sessions=64")
        connect(self.port).close()
        # Each connect is reset at once; the booted-system test floods the installed units with
        # plain connects.
        for _ in range(1000):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            try:
                sock.connect(("127.0.0.1", self.port))
            except OSError:
                pass
            sock.close()
        self.assertIsNone(self.server.poll())
        # Served once the flood's sessions have run, each of which starts a process; until then
        # every slot may be taken, and the client is told to try again.
        deadline = time.monotonic() + 120
        while (reply := self.session(b"list\nexit\n", timeout=120)) == TOO_MANY + b"\n":
            self.assertLess(time.monotonic(), deadline, "never served after the flood")
            time.sleep(0.1)
        self.assertEqual(reply, BANNER + b"\n0 items in database:\n" + GOODBYE + b"\n")

    def test_idle_session_ends_as_at_end_of_input(self):
        self.serve("--idle=1s")
        with connect(self.port) as sock:
            started = time.monotonic()
            self.assertEqual(read_line(sock), BANNER)
            sock.sendall(b"list\n")
            self.assertEqual(read_line(sock), b"0 items in database:")
            self.assertEqual(read_to_end(sock), GOODBYE + b"\n")
            self.assertLess(time.monotonic() - started, 1 + 3)

    def test_reload_hands_over_to_the_new_program_file_and_keeps_the_sessions(self):
        # The acceptor from a file that an upgrade replaces, as dpkg does: a new file renamed over
        # the path, so the running image is of a file that is gone.
        os.makedirs("/home/programs", exist_ok=True)
        acceptor = "/home/programs/quenvara-serve"
        shutil.copy(QUENVARA_SERVE, acceptor)
        self.addCleanup(shutil.rmtree, "/home/programs")
        note = os.path.join(STORE, "note")
        self.addCleanup(lambda: os.path.exists(note) and os.unlink(note))
        self.serve("--max-sessions=2", acceptor=acceptor)
        exe = f"/proc/{self.server.pid}/exe"
        old, other = connect(self.port), connect(self.port)
        try:
            for sock in (old, other):
                self.assertEqual(read_line(sock), BANNER)
            # A put whose line is still on its way while the acceptor is replaced.
            old.sendall(b"put note half")
            shutil.copy(QUENVARA_SERVE, acceptor + ".new")
            os.rename(acceptor + ".new", acceptor)
            self.assertTrue(os.readlink(exe).endswith(" (deleted)"))
            os.kill(self.server.pid, signal.SIGHUP)
            deadline = time.monotonic() + TIMEOUT
            while os.readlink(exe) != acceptor:
                self.assertLess(time.monotonic(), deadline, "the acceptor was not replaced")
                time.sleep(0.05)
            self.assertIsNone(self.server.poll())
            old.sendall(b"-and-half\nget 0\n")
            self.assertEqual(read_line(old), b"Okay.")
            self.assertEqual(read_line(old), b"Item not found.")
            with open(note, "rb") as f:
                self.assertEqual(f.read(), b"half-and-half")
            # Both sessions still count against the limit in the new image...
            with connect(self.port) as refused:
                self.assertEqual(read_to_end(refused), TOO_MANY + b"\n")
            # ...and an ended one frees its slot there.
            other.sendall(b"exit\n")
            self.assertEqual(read_to_end(other), GOODBYE + b"\n")
            deadline = time.monotonic() + TIMEOUT
            while (reply := self.session(b"list\n")) == TOO_MANY + b"\n":
                self.assertLess(time.monotonic(), deadline, "the ended session's slot stayed taken")
                time.sleep(0.05)
            self.assertEqual(reply, BANNER + b"\n1 items in database:\nnote\n" + GOODBYE + b"\n")
        finally:
            old.close()
            other.close()

    def test_usage_errors_before_serving(self):
        for args in (["--idle=soon", QUENVARA], []):
            result = subprocess.run([QUENVARA_SERVE, *args], capture_output=True, timeout=TIMEOUT)
            self.assertEqual(result.returncode, 2)
            self.assertIn(b"usage: quenvara-serve", result.stderr)
        # Not started by systemd: no socket to serve.
        result = subprocess.run([QUENVARA_SERVE, QUENVARA], capture_output=True, timeout=TIMEOUT,
                                env={k: v for k, v in os.environ.items() if k != "LISTEN_FDS"})
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"no listening socket", result.stderr)


if __name__ == "__main__":
    if shutil.which("systemd-socket-activate") is None:
        if os.environ.get("CI") == "true":
            sys.exit("systemd-socket-activate is not installed")
        print("systemd-socket-activate is not installed (Debian package systemd): skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
