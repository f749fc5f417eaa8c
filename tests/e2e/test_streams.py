"""The program's standard streams: replies arrive line by line while the session is open, whatever
standard output is; very long lines; and a standard input or output that fails."""

import os
import unittest

from quenvara_test.client import REPLY_TIMEOUT
from quenvara_test.reference import ABC_DIGEST, BANNER, GOODBYE, curry_quoted
from quenvara_test.sessions import Conversation, file_difference, run
from quenvara_test.store import item_path
from quenvara_test.store_case import StoreTestCase

class Interactive(StoreTestCase):
    # (line sent, reply that must arrive before the next line is sent)
    SCRIPT = [
        (b"put a b\n", b"Okay.\n"),
        (b"list\n", b"1 items in database:\na\n"),
        (b"\n   \nhello\n", curry_quoted(b'"hello"') + b"\n"),  # the blank lines answer nothing
        (b"get abc\n", b"Item not found.\n"),
        (b"put " + ABC_DIGEST + b" v\n", b"Okay.\n"),
        (b"get abc\n", b"v\n"),
        (b"delete abc\n", b"Okay.\n"),
    ]

    def converse(self, kind, end_with_exit):
        talk = Conversation(kind)
        self.addCleanup(talk.finish, 0)
        self.assertEqual(talk.receive(len(BANNER) + 1), BANNER + b"\n", "the banner, before any input")
        for line, reply in self.SCRIPT:
            talk.send(line)
            self.assertEqual(talk.receive(len(reply)), reply, "reply to %r while the session is open" % line)
        if end_with_exit:
            talk.send(b"exit\n")  # input stays open: exit alone must end the process
        else:
            talk.close_input()
        self.assertEqual(talk.receive(len(GOODBYE) + 1), GOODBYE + b"\n")
        self.assertTrue(talk.at_end(), "nothing after Goodbye., and the output closed")
        status, stderr = talk.finish()
        self.assertEqual((status, stderr), (0, b""), "exit status and standard error")

    def test_each_reply_arrives_before_the_next_line(self):
        for kind in ["pipe", "socket", "terminal"]:
            with self.subTest(kind):
                self.fresh_store()
                self.converse(kind, end_with_exit=True)

    def test_end_of_input_while_waiting(self):
        for kind in ["pipe", "socket"]:
            with self.subTest(kind):
                self.fresh_store()
                self.converse(kind, end_with_exit=False)


class LongLines(StoreTestCase):
    SIZE = 64 << 20

    @staticmethod
    def chunks():
        # A 251-byte period never lines up with power-of-two buffer sizes, so a lost or doubled
        # chunk anywhere shows.
        block = bytes(0x21 + (i * 37) % 94 for i in range(251))
        chunk = block * 4096
        left = LongLines.SIZE
        while left:
            piece = chunk[:left]
            yield piece
            left -= len(piece)

    def test_64_mib_put_line(self):
        session = self.big_session([b"put " + ABC_DIGEST + b" ", *self.chunks(), b"\nlist\nget abc\nhello\n"])

        # The stored item: exactly the 64 MiB word.
        self.assertEqual(os.path.getsize(item_path(ABC_DIGEST)), self.SIZE, "size of the stored item")
        with open(item_path(ABC_DIGEST), "rb") as f:
            self.assertIsNone(file_difference(f, self.chunks()), "content of the stored item")

        # The replies: the session went on after the long line, and get printed the whole item.
        head = BANNER + b"\nOkay.\n1 items in database:\n" + ABC_DIGEST + b"\n"
        tail = b"\n" + curry_quoted(b'"hello"') + b"\n" + GOODBYE + b"\n"
        self.assertIsNone(session.output_difference([head, *self.chunks(), tail]), "replies")


class BrokenStreams(StoreTestCase):
    def test_reader_gone(self):
        talk = Conversation("pipe")
        self.addCleanup(talk.finish, 0)
        self.assertEqual(talk.receive(len(BANNER) + 1), BANNER + b"\n")
        talk.proc.stdout.close()
        talk.send(b"hello\n")  # standard input stays open: the failed reply alone must end it
        status, stderr = talk.finish(timeout=REPLY_TIMEOUT)
        self.assertIsNotNone(status, "the process must end once its output has no reader")
        self.assertEqual((status, stderr), (1, b""), "exit status and standard error")

    def test_output_device_full(self):
        with open("/dev/full", "wb") as full:
            result = run(b"list\nexit\n", stdout=full)
        self.assertNotEqual(result.status, 0, "replies that could not be written are not a success")
        self.assertEqual(result.stderr, b"")

    def test_input_read_error(self):
        fd = os.open("/home/orvik", os.O_RDONLY | os.O_DIRECTORY)  # read() fails with EISDIR
        self.addCleanup(os.close, fd)
        result = run(None, stdin=fd)
        self.assertSession(result, b"Error: cannot read standard input: Is a directory", status=1,
                           goodbye=False)


if __name__ == "__main__":
    unittest.main()
