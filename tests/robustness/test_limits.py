"""Limits that a service sets on the connection it hands a session, and how the session answers
them: a receive timeout (the idle time) ends an idle session as the end of input does ("Goodbye."),
a send timeout (the transfer deadline) ends the session of a client that reads nothing, and the exit
status tells the acceptor which (4 and 6); without such timeouts the program keeps no timer, not
even on a non-blocking descriptor.
"""

import fcntl
import os
import socket
import struct
import threading
import time
import unittest

from quenvara_test import sessions
from quenvara_test.client import LineClient
from quenvara_test.reference import ABC_DIGEST, BANNER, GOODBYE, OKAY
from quenvara_test.sessions import lines
from quenvara_test.store import snapshot
from quenvara_test.store_case import StoreTestCase

TIMEOUT = 1.0  # seconds, as a service would set minutes


def timeval(seconds):
    return struct.pack("ll", int(seconds), int((seconds % 1) * 1e6))


def start(sock):
    """The program with the socket as standard input and output, as an acceptor hands it over."""
    process = sessions.start(stdin=sock, stdout=sock)
    sock.close()
    return process


class Timeouts(StoreTestCase):
    def test_idle_client_gets_goodbye(self):
        client, server = socket.socketpair()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, timeval(TIMEOUT))
        began = time.monotonic()
        process = start(server)
        # Activity keeps the session alive past the timeout; then silence ends it.
        for _ in range(3):
            client.sendall(b"put a b\n")
            time.sleep(TIMEOUT / 2)
        output = LineClient(client).rest()
        took = time.monotonic() - began
        self.assertEqual(output, lines(BANNER, OKAY, OKAY, OKAY, GOODBYE))
        self.assertEqual(process.wait(10), 4)
        self.assertEqual(process.stderr.read(), b"")
        # Alive a whole timeout after its last line, which came after more than a timeout.
        self.assertGreaterEqual(took, 1.9 * TIMEOUT)
        self.assertEqual(snapshot(), {b"a": b"b"})

    def test_client_that_reads_nothing_is_dropped(self):
        client, server = socket.socketpair()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, timeval(TIMEOUT))
        server.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        process = start(server)

        # Replies far larger than the socket's buffers, which the client never reads.
        def send():
            try:
                client.sendall(b"put " + ABC_DIGEST + b" " + b"y" * (1 << 20) + b"\n"
                               + b"get abc\n" * 20)
            except OSError:
                pass  # the session has ended: nothing reads the rest

        sender = threading.Thread(target=send)
        sender.start()
        self.assertEqual(process.wait(10 + 2 * TIMEOUT), 6)
        sender.join(10)
        self.assertEqual(process.stderr.read(), b"")
        client.close()

    def test_no_timer_without_a_timeout(self):
        # A non-blocking pipe with nothing in it for longer than any timeout above: the session
        # waits, then answers the line that comes.
        read_end, write_end = os.pipe()
        fcntl.fcntl(read_end, fcntl.F_SETFL, fcntl.fcntl(read_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        process = sessions.start(stdin=read_end)
        os.close(read_end)
        time.sleep(2 * TIMEOUT)
        self.assertIsNone(process.poll())
        os.write(write_end, b"list\n")
        os.close(write_end)
        out, err = process.communicate(10)
        self.assertEqual(out, lines(BANNER, b"0 items in database:", GOODBYE))
        self.assertEqual((err, process.returncode), (b"", 0))


if __name__ == "__main__":
    unittest.main()
