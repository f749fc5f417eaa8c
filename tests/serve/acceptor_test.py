#!/usr/bin/env python3
"""The real quenvara-serve and console behind a listening socket passed the way systemd passes it
(systemd-socket-activate, no Accept): sessions served, the session limit answered with a line and
lifted when a session ends, a connection flood survived, and the idle time-out handed to the
sessions. Binaries come from the environment (QUENVARA, QUENVARA_SERVE). Must run where
/home/orvik/cubes is a private tmpfs (tests/in-store-ns.sh).
"""

import os
import socket
import subprocess
import sys
import time
import unittest

from quenvara_support import (BANNER, GOODBYE, STORE, TOO_MANY, LineClient, free_port,
                              require_tools, store_is_private, wait_for)

QUENVARA = os.environ.get("QUENVARA", "build/quenvara")
QUENVARA_SERVE = os.environ.get("QUENVARA_SERVE", "build/quenvara-serve")
TIMEOUT = 10


def refused(reply):
    """A refusal: the line, or as much of it as came before the close (a refused client that had
    already sent its input may be reset before the line reaches it)."""
    return (TOO_MANY + b"\n").startswith(reply)


class AcceptorTest(unittest.TestCase):
    def serve(self, *options):
        if not store_is_private():
            self.fail(f"{STORE} is not a private tmpfs: run me through tests/in-store-ns.sh")
        self.port = free_port()
        self.server = subprocess.Popen(
            ["systemd-socket-activate", "-l", f"127.0.0.1:{self.port}", QUENVARA_SERVE,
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

    def connect(self, timeout=TIMEOUT):
        return LineClient.connect(self.port, timeout=timeout, refused_for=TIMEOUT)

    def session(self, text, timeout=TIMEOUT):
        """What the server sends for text, sent at once; a reset or a failed send as a refusal."""
        try:
            with self.connect(timeout) as client:
                client.send(text)
                client.close_input()
                return client.rest()
        except OSError:
            return TOO_MANY + b"\n"

    def served(self, text, timeout, what):
        """The reply to the first session, of those tried one after another for up to timeout
        seconds, that the server does not refuse."""
        return wait_for(lambda: (reply := self.session(text, timeout)) and not refused(reply)
                        and reply, timeout, what, interval=0.05)

    def test_session_limit_answers_and_lifts_when_a_session_ends(self):
        self.serve("--max-sessions=3", "--per-source=1")
        held = [self.enterContext(self.connect()) for _ in range(3)]
        # Loopback clients are not limited per source (--per-source=1), only in total.
        for client in held:
            self.assertEqual(client.line(), BANNER)
        with self.connect() as one_too_many:
            self.assertEqual(one_too_many.rest(), TOO_MANY + b"\n")
        self.assertEqual(held[0].ask(b"exit"), [GOODBYE])
        self.assertEqual(held[0].rest(), b"")
        # The ended session's slot is free as soon as the acceptor has reaped it.
        reply = self.served(b"list\n", TIMEOUT, "the ended session's slot is free")
        self.assertEqual(reply, BANNER + b"\n0 items in database:\n" + GOODBYE + b"\n")

    def test_survives_a_flood_of_connects(self):
        self.serve("--max-sessions=64")
        self.connect().close()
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
        reply = self.served(b"list\nexit\n", 120, "served after the flood")
        self.assertEqual(reply, BANNER + b"\n0 items in database:\n" + GOODBYE + b"\n")

    def test_idle_session_ends_as_at_end_of_input(self):
        self.serve("--idle=1s")
        with self.connect() as client:
            started = time.monotonic()
            self.assertEqual(client.line(), BANNER)
            self.assertEqual(client.ask(b"list"), [b"0 items in database:"])
            self.assertEqual(client.rest(), GOODBYE + b"\n")
            self.assertLess(time.monotonic() - started, 1 + 3)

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
    require_tools("systemd-socket-activate")  # Debian package systemd
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
