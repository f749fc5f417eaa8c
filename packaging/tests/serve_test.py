#!/usr/bin/env python3
"""Serves the built console through socat on 127.0.0.1, one process per connection, the way the
README shows, and drives two clients at once through whole sessions.

Each client waits for every reply before it sends the next line, as a person at a terminal would:
a reply held back in a buffer until the session ends shows up here as a time-out. Binaries come
from the environment (QUENVARA, QUENVARA_KEY). Must run where /home/orvik/cubes is a private tmpfs
(tests/in-store-ns.sh). Everything is bounded in time; socat is stopped at the end.
"""

import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                "tests", "support"))
from quenvara_support import BANNER, GOODBYE, STORE, store_is_private  # noqa: E402

QUENVARA = os.environ.get("QUENVARA", "build/quenvara")
QUENVARA_KEY = os.environ.get("QUENVARA_KEY", "build/quenvara-key")
REPLY_TIMEOUT = 10  # seconds for any one reply


def new_key():
    out = subprocess.run([QUENVARA_KEY, "new"], capture_output=True, check=True, timeout=30)
    key, name = out.stdout.decode().split()
    return key, name


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Client:
    """One connection, read line by line."""

    def __init__(self, port):
        deadline = time.monotonic() + REPLY_TIMEOUT
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.pending = b""

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError(f"connection closed; unfinished line {self.pending!r}")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def lines(self, count):
        return [self.line() for _ in range(count)]

    def send(self, text):
        self.sock.sendall(text.encode() + b"\n")

    def ask(self, text, count=1):
        self.send(text)
        return self.lines(count) if count > 1 else self.line()

    def at_end(self):
        """True once the server has closed the connection with nothing left unread."""
        return self.pending == b"" and self.sock.recv(4096) == b""

    def close(self):
        self.sock.close()


class ServedThroughSocatTest(unittest.TestCase):
    def setUp(self):
        if not store_is_private():
            self.fail(f"{STORE} is not a private tmpfs: run me through tests/in-store-ns.sh")
        for tries in range(3):
            self.port = free_port()
            self.server = subprocess.Popen(
                ["socat", "-T", "30",
                 f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork,max-children=4",
                 f"EXEC:{QUENVARA},nofork"],
                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:  # socat that lost the port to someone else ends at once
                self.server.wait(timeout=0.3)
            except subprocess.TimeoutExpired:
                return
        self.fail(f"socat could not listen: {self.server.stderr.read().decode()}")

    def tearDown(self):
        self.server.terminate()
        try:
            self.server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server.stderr.close()

    def test_two_clients_share_the_store_at_once(self):
        key_a, name_a = new_key()
        key_b, name_b = new_key()
        a, b = Client(self.port), Client(self.port)
        try:
            # Both sessions are open before either has done anything.
            self.assertEqual(a.line(), BANNER.decode())
            self.assertEqual(b.line(), BANNER.decode())
            self.assertEqual(a.ask(f"put {name_a} from-a"), "Okay.")
            # Each command reads the store afresh, so b sees a's item at once.
            self.assertEqual(b.ask("list", 2), ["1 items in database:", name_a])
            self.assertEqual(b.ask(f"put {name_b} from-b"), "Okay.")
            self.assertEqual(a.ask(f"get {key_a}"), "from-a")
            self.assertEqual(b.ask(f"get {key_b}"), "from-b")
            listing = a.ask("list", 3)
            self.assertEqual(listing[0], "2 items in database:")
            self.assertEqual(sorted(listing[1:]), sorted([name_a, name_b]))
            self.assertEqual(a.ask(f"delete {key_a}"), "Okay.")
            self.assertEqual(b.ask(f"get {key_a}"), "Item not found.")
            self.assertEqual(a.ask("exit"), GOODBYE.decode())
            self.assertTrue(a.at_end())
            # b is still served after a has gone; its end of input ends its session.
            self.assertEqual(b.ask("list", 2), ["1 items in database:", name_b])
            b.sock.shutdown(socket.SHUT_WR)
            self.assertEqual(b.line(), GOODBYE.decode())
            self.assertTrue(b.at_end())
        finally:
            a.close()
            b.close()
        self.assertEqual(os.listdir(STORE), [name_b])


if __name__ == "__main__":
    if shutil.which("socat") is None:
        if os.environ.get("CI") == "true":
            sys.exit("socat is not installed")
        print("socat is not installed (Debian package socat): skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
