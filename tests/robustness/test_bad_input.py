"""Input nobody should send: huge lines, huge keys, a million words on one line, NUL bytes and
bytes outside UTF-8 anywhere in a line. No crash, and every answer exactly what the rules give.
"""

import hashlib
import itertools
import unittest

from quenvara_test.reference import (BANNER, GOODBYE, NOT_FOUND, OKAY, WRONG, Model, curry, digest,
                                     normalise, quote)
from quenvara_test.sessions import lines, run
from quenvara_test.store import snapshot, write_item
from quenvara_test.store_case import StoreTestCase

MIB = 1 << 20
def repeated_quote(unit, count, block=4096):
    """The pieces of quote(unit * count), from the quote of two units: quoting looks one character
    ahead at most, so every unit but the last is quoted alike."""
    last = quote(unit)[1:-1]
    inner = quote(unit * 2)[1:-1][:-len(last)]
    yield b'"'
    left = count - 1
    while left:
        n = min(left, block)
        yield inner * n
        left -= n
    yield last + b'"'


class LongLines(StoreTestCase):
    # Characters of every quoting rule, bytes outside UTF-8 among them, and no white space.
    UNIT = "é1\x0eH\"\\\x7f€a\x1b".encode() + b"\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80"

    def test_64_mib_unknown_word_and_64_mib_of_white_space(self):
        count = 64 * MIB // len(self.UNIT)
        self.assertEqual(b"".join(repeated_quote(self.UNIT, 5, block=2)), quote(self.UNIT * 5), "fixture")
        spaces = " \t\u00a0\u1680\u2000\u200a\u202f\u205f\u3000\r\x0b\x0c".encode()
        session = self.big_session([self.UNIT * count, b"\n", spaces * (64 * MIB // len(spaces)),
                                    b"\nhello\n"])
        self.assertIsNone(session.output_difference([
            BANNER + b"\nMmhhhh... I like curry! But what is ", *repeated_quote(self.UNIT, count),
            b"?\n" + curry(b"hello") + b"\n" + GOODBYE + b"\n"]), "replies")

    def test_a_million_words(self):
        separators = itertools.cycle([b" ", b"\t", b"  ", "\u3000".encode(), "\u00a0".encode(), b"\r"])
        words = b"".join(next(separators) + b"w%d" % i for i in range(1_000_000))
        commands = [b"put", b"get", b"hello", b"delete", b"list", b"exit"]
        session = self.big_session([piece for c in commands for piece in (c, words, b"\n")] +
                                   [b"never read\n"])
        self.assertEqual(session.output(), lines(BANNER, WRONG, WRONG, curry(b"hello"), WRONG,
                                                 b"0 items in database:", GOODBYE))


class LongKeys(StoreTestCase):
    def test_10_mib_keys(self):
        write_item(digest(b"abc"), b"abc's item")
        random_key = hashlib.sha256(b"seed").hexdigest().encode() * (10 * MIB // 64)
        session = self.big_session([lines(
            b"get " + b"0" * (10 * MIB - 3) + b"abc",     # leading zeros change nothing
            b"get abc" + b"00" * (5 * MIB),               # nor do trailing code-0 characters
            b"delete abc" + b"x" * (10 * MIB),            # nor what follows the hexadecimal run
            b"put " + digest(b"abc") + b" again",
            b"get " + random_key,                         # 40 million bits, 15 million turns
            b"delete g" + random_key)])                   # no hexadecimal run: the empty key text
        self.assertEqual(session.output(), lines(BANNER, b"abc's item", b"abc's item", OKAY, OKAY,
                                                 NOT_FOUND, OKAY, GOODBYE))
        self.assertEqual(snapshot(), {digest(b"abc"): b"again"})

    def test_a_key_of_4_million_bits_with_a_known_digest(self):
        # N = 6^K + 1 has the base-6 digits 1, 0 (K - 1 times), 1. With K - 1 a multiple of four the
        # zeros' turns cancel, so N hashes like 1 + 6 = 7: the key word "7". The word that decodes to
        # N holds N's bytes least significant first.
        k = 1_600_001
        number = 6 ** k + 1
        word = number.to_bytes((number.bit_length() + 7) // 8, "little").hex().encode()
        write_item(digest(b"7"), b"found")
        session = self.big_session([lines(b"get " + word, b"delete " + word, b"get 7")])
        self.assertEqual(session.output(), lines(BANNER, b"found", OKAY, NOT_FOUND, GOODBYE))


class BytesAnywhere(StoreTestCase):
    # Inserted at every position of every line: NUL, bytes outside UTF-8 (a stray continuation, an
    # overlong form, an encoded surrogate, a value above U+10FFFF, a cut sequence, a lone FF), and
    # well-formed characters, two of them white space and two not.
    INSERTS = [b"\0", b"\x80", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\xff",
               "\u00a0".encode(), "\u3000".encode(), "\u0085".encode(), "\u2028".encode()]
    LINES = [b"put name content", b"get abc", b"delete abc", b"list", b"hello world",
             b"put " + digest(b"abc") + b" v", b"put a/b c", b"exit"]

    def test_every_position(self):
        script = []
        for line in self.LINES:
            for position in range(len(line) + 1):
                for insert in self.INSERTS:
                    bad = line[:position] + insert + line[position:]
                    if Model().reply(bad) is not None:  # lines that still say exit come last
                        script.append(bad)
            script.append(b"list")
        script.append(b"exit" + b"\0")
        script.append(b"exit\xc2\xa0now")
        script.append(b"never read")
        model = Model()
        expected = model.session(lines(*script))
        result = run(lines(*script))
        self.assertEqual((result.stderr, result.status), (b"", 0))
        want, got = normalise(result.stdout, expected)
        self.assertEqual(got.split(b"\n"), want.split(b"\n"))
        self.assertEqual(snapshot(), model.items)
        self.assertGreater(len(model.items), 100, "fixture: the names with odd bytes were stored")


if __name__ == "__main__":
    unittest.main()
