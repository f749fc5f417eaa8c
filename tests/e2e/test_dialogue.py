"""The console dialogue: banner, end of a session, splitting lines into words, command words, and
how an unknown command word is quoted back (valid and invalid UTF-8)."""

import unittest

from quenvara_test.reference import ABC_DIGEST, OKAY, Listing, curry_quoted
from quenvara_test.sessions import lines, locale_free_environment, run
from quenvara_test.store_case import StoreTestCase


class Dialogue(StoreTestCase):
    # (row, input, reply lines between banner and "Goodbye.", store afterwards)
    CASES = [
        ("empty input", b"", [], {}),
        ("exit", b"exit\n", [], {}),
        ("exit without a line feed", b"exit", [], {}),
        ("exit ignores its words", b"exit now please\n", [], {}),
        ("lines after exit never run", b"exit\nput a b\nhello\n", [], {}),
        ("exit after commands", b"put a b\nexit\nput c d\n", [OKAY], {b"a": b"b"}),
        ("end of input after commands", b"hello\nlist\n", [curry_quoted(b'"hello"'), Listing()], {}),
        ("last line without a line feed", b"hello\nput a b", [curry_quoted(b'"hello"'), OKAY], {b"a": b"b"}),
        ("last line blank, without a line feed", b"hello\n \t", [curry_quoted(b'"hello"')], {}),
    ]

    def test_sessions_end_with_goodbye_and_status_0(self):
        for row, data, replies, store in self.CASES:
            with self.subTest(row):
                self.fresh_store()
                self.assertSession(run(data), *replies)
                self.assertStore(store)

    def test_empty_input_is_exactly_two_lines(self):
        # Spelled out once in full, so the banner and farewell texts are pinned byte for byte.
        result = run(b"")
        self.assertEqual(result, (b"Welcome to Quenvara\nGoodbye.\n", b"", 0))


class WhiteSpace(StoreTestCase):
    # (row, input, reply lines, store afterwards)
    CASES = [
        ("blank lines", b"\n\n\nhello\n\n", [curry_quoted(b'"hello"')], {}),
        ("spaces and tabs only", b"   \t \t\nhello\n", [curry_quoted(b'"hello"')], {}),
        ("every ASCII white space", b" \t\x0b\x0c\r\nhello\n", [curry_quoted(b'"hello"')], {}),
        ("Unicode spaces only", "\u00a0\u3000\u2000 \u205f\n".encode() + b"hello\n",
         [curry_quoted(b'"hello"')], {}),
        ("leading, trailing and repeated white space",
         b"  \t put \t  a   b \t \n   list  \n", [OKAY, Listing([b"a"])], {b"a": b"b"}),
        ("CR LF lines", b"put a b\r\nlist\r\n\r\nhello\r\n",
         [OKAY, Listing([b"a"]), curry_quoted(b'"hello"')],
         {b"a": b"b"}),
        ("CR LF exit", b"hello\r\nexit\r\nput a b\r\n", [curry_quoted(b'"hello"')], {}),
        ("CR LF get", b"put " + ABC_DIGEST + b" v\r\nget abc\r\n", [OKAY, b"v"], {ABC_DIGEST: b"v"}),
        ("CR inside a line separates words", b"put\ra\rb\n", [OKAY], {b"a": b"b"}),
        ("CR alone is a blank line", b"\r\nhello\r", [curry_quoted(b'"hello"')], {}),
    ]

    def test_white_space(self):
        for row, data, replies, store in self.CASES:
            with self.subTest(row):
                self.fresh_store()
                self.assertSession(run(data), *replies)
                self.assertStore(store)

    SEPARATORS = ["\t", "\x0b", "\x0c", "\r", " ", "\u00a0", "\u1680", *map(chr, range(0x2000, 0x200b)),
                  "\u202f", "\u205f", "\u3000"]

    # The splitter's own table covers every code point; one session here shows that the program
    # reads its input through it, for each separator as a leading, repeated and trailing one.
    def test_each_white_space_character_separates_words(self):
        data, replies, store = "", [], {}
        for i, sep in enumerate(self.SEPARATORS):
            data += sep + "zz" + sep + sep + "\n"
            data += "put" + sep + "n%d" % i + sep + sep + "c%d" % i + sep + "\n"
            replies += [curry_quoted(b'"zz"'), OKAY]
            store[b"n%d" % i] = b"c%d" % i
        self.assertSession(run(data.encode()), *replies)
        self.assertStore(store)

    # Characters that look like breaks or separators but are word characters: (character, quoted).
    NON_SEPARATORS = [
        ("\u0085", rb"\133"), ("\u2028", rb"\8232"), ("\u2029", rb"\8233"),
        ("\u001c", rb"\FS"), ("\u001d", rb"\GS"), ("\u001e", rb"\RS"), ("\u001f", rb"\US"),
        ("\u200b", rb"\8203"), ("\u180e", rb"\6158"), ("\ufeff", rb"\65279"),
    ]

    def test_other_characters_stay_inside_words(self):
        data, replies = "", []
        for char, quoted in self.NON_SEPARATORS:
            data += "a" + char + "b\n" + "put" + char + "n c\n"
            replies += [curry_quoted(b'"a' + quoted + b'b"'), curry_quoted(b'"put' + quoted + b'n"')]
        self.assertSession(run(data.encode()), *replies)
        self.assertStore({})


class CommandWords(StoreTestCase):
    WORDS = [b"EXIT", b"Exit", b"ex", b"exits", b"exit.", b"PUT", b"Put", b"puts", b"LIST", b"lis",
             b"Get", b"gets", b"DELETE", b"del"]

    def test_only_exact_words_are_commands(self):
        script, replies = [], []
        for word in self.WORDS:
            script += [word + b" a b", b"hello"]
            replies += [curry_quoted(b'"' + word + b'"'), curry_quoted(b'"hello"')]
        self.assertSession(run(lines(*script)), *replies)
        self.assertStore({})


class Quoting(StoreTestCase):
    # (row, command word, how the curry reply quotes it)
    CASES = [
        ("plain", b"hello", rb'"hello"'),
        ("backslash", b"a\\b", rb'"a\\b"'),
        ("double quotes", b'say"hi"', rb'"say\"hi\""'),
        ("printable ASCII edges", b"!~", rb'"!~"'),
        ("two-byte character", "héllo".encode(), rb'"h\233llo"'),
        ("number escape before a digit", "é1".encode(), rb'"\233\&1"'),
        ("digit before a number escape", "1é".encode(), rb'"1\233"'),
        ("number escape before a letter", "éa".encode(), rb'"\233a"'),
        ("two number escapes", "éé".encode(), rb'"\233\233"'),
        ("first code point above ASCII", "\u0080".encode(), rb'"\128"'),
        ("three-byte character before a digit", "€5".encode(), rb'"\8364\&5"'),
        ("four-byte character", "\U0001F600".encode(), rb'"\128512"'),
        ("four-byte character before a digit", "\U000103480".encode(), rb'"\66376\&0"'),
        ("largest code point", "\U0010FFFF".encode(), rb'"\1114111"'),
        ("ESC x", b"\x1bx", rb'"\ESCx"'),
        ("BEL", b"\x07", rb'"\a"'),
        ("BS", b"\x08", rb'"\b"'),
        ("DEL", b"\x7f", rb'"\DEL"'),
        ("DEL before a digit", b"\x7f1", rb'"\DEL1"'),
        ("SO H", b"\x0eH", rb'"\SO\&H"'),
        ("SO I", b"\x0eI", rb'"\SOI"'),
        ("SO h", b"\x0eh", rb'"\SOh"'),
        ("SO last", b"a\x0e", rb'"a\SO"'),
        ("NUL", b"\x00", rb'"\NUL"'),
        ("NUL inside", b"a\x00b", rb'"a\NULb"'),
        ("control name before a digit", b"\x011", rb'"\SOH1"'),
    ]
    CONTROL_NAMES = {0x01: b"SOH", 0x02: b"STX", 0x03: b"ETX", 0x04: b"EOT", 0x05: b"ENQ", 0x06: b"ACK",
                     0x0F: b"SI", 0x10: b"DLE", 0x11: b"DC1", 0x12: b"DC2", 0x13: b"DC3", 0x14: b"DC4",
                     0x15: b"NAK", 0x16: b"SYN", 0x17: b"ETB", 0x18: b"CAN", 0x19: b"EM", 0x1A: b"SUB",
                     0x1B: b"ESC", 0x1C: b"FS", 0x1D: b"GS", 0x1E: b"RS", 0x1F: b"US"}
    for code, name in CONTROL_NAMES.items():
        CASES.append(("control U+%04X" % code, bytes([code]) + b"x", b'"\\' + name + b'x"'))
    del code, name

    def test_unknown_words_are_quoted(self):
        self.assertSession(run(lines(*[word for _, word, _ in self.CASES])),
                           *[curry_quoted(quoted) for _, _, quoted in self.CASES])


class InvalidUtf8(StoreTestCase):
    # Each byte outside a valid sequence stands for U+DC00 + byte: (row, command word, quoted).
    CASES = [
        ("lone FF", b"\xff", rb'"\56575"'),
        ("FF before a digit", b"\xff5", rb'"\56575\&5"'),
        ("lone continuation byte", b"\x80", rb'"\56448"'),
        ("NBSP's second byte alone is no space", b"a\xa0b", rb'"a\56480b"'),
        ("Latin-1 NEL byte", b"a\x85b", rb'"a\56453b"'),
        ("overlong C0 AF", b"\xc0\xaf", rb'"\56512\56495"'),
        ("overlong E0 80 AF", b"\xe0\x80\xaf", rb'"\56544\56448\56495"'),
        ("encoded surrogate ED A0 80", b"\xed\xa0\x80", rb'"\56557\56480\56448"'),
        ("above U+10FFFF F4 90 80 80", b"\xf4\x90\x80\x80", rb'"\56564\56464\56448\56448"'),
        ("truncated before ASCII", b"\xe2\x82x", rb'"\56546\56450x"'),
        ("truncated at the end of the word", b"a\xe2\x82", rb'"a\56546\56450"'),
        ("truncated before a valid character", b"\xf0\x9f\x98" + "é".encode(), rb'"\56560\56479\56472\233"'),
        ("truncated before a digit", b"\xc31", rb'"\56515\&1"'),
        ("valid then invalid", "é".encode() + b"\xff", rb'"\233\56575"'),
    ]

    def test_invalid_bytes_are_escaped_one_by_one(self):
        self.assertSession(run(lines(*[word for _, word, _ in self.CASES])),
                           *[curry_quoted(quoted) for _, _, quoted in self.CASES])

    def test_put_keeps_invalid_bytes_in_name_and_content(self):
        name, content = b"n\xff\xc0\xaf", b"c\xed\xa0\x80\xfe\xe2\x82"
        result = run(lines(b"put " + name + b" " + content, b"list"))
        self.assertSession(result, OKAY, Listing([name]))
        self.assertStore({name: content})


class Locale(StoreTestCase):
    """Input is read as UTF-8 whatever the locale says."""

    def test_same_replies_in_every_locale(self):
        data = "héllo\nput é ü€\xa0\n".encode() + b"\xff\n"
        replies = [curry_quoted(rb'"h\233llo"'), OKAY, curry_quoted(rb'"\56575"')]
        for locale in ["C", "POSIX", "C.UTF-8", None]:
            with self.subTest(locale or "no locale variables"):
                self.fresh_store()
                env = locale_free_environment()
                if locale is None:
                    del env["LC_ALL"]
                else:
                    env["LC_ALL"] = locale
                self.assertSession(run(data, env=env), *replies)
                self.assertStore({"é".encode(): "ü€".encode()})


if __name__ == "__main__":
    unittest.main()
