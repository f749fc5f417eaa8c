"""get and delete: items are reached through the digest of a hexadecimal key, never by name."""

import hashlib
import os
import unittest

from quenvara_test.reference import ABC_DIGEST, IDENTITY_DIGEST, NOT_FOUND, OKAY, WRONG, Listing
from quenvara_test.sessions import lines, run
from quenvara_test.store import DIR, STORE, item_path, link, make_store_read_only, write_item
from quenvara_test.store_case import StoreTestCase

# 4096 hexadecimal digits, mixed case after .upper() below; big enough to span many machine words.
LONG_WORD = "".join(hashlib.sha256(str(i).encode()).hexdigest() for i in range(64)).encode()

# (row, key word, digest it opens). The digests for the long words were worked out independently
# of the program from the definitions of the key decoding and the cube hash.
KEY_VECTORS = [
    ("abc", b"abc", ABC_DIGEST),
    ("hex of the text abc", b"616263",
     b"a78b1d4dfd40eaac82872bc254b1959a1dfbf0125674642b293598313b4feec5840"),
    ("a trailing 00 adds a code-0 character", b"61626300",
     b"a78b1d4dfd40eaac82872bc254b1959a1dfbf0125674642b293598313b4feec5840"),
    ("odd number of digits", b"1", b"10e1c282fefbf5b1e1464cc6ff4b3bd35625adaa2f16f55c87ba26a9c55926542240"),
    ("1001 digits", b"f" * 1001, b"b6dbb940048c9d1f510da0e83ee447236d2eea622d1f6bceec933c010c861bd4bdf"),
    ("4096 digits", LONG_WORD, b"32848f329a86232dc6b53b60add51d555097a71fbaa30f3335dd37aad2b8a67a258"),
    ("4096 digits, capitals and 00", LONG_WORD.upper() + b"00",
     b"32848f329a86232dc6b53b60add51d555097a71fbaa30f3335dd37aad2b8a67a258"),
]


class GetAndDelete(StoreTestCase):
    def test_put_get_delete_round(self):
        result = run(lines(b"put " + ABC_DIGEST + b" hello", b"get abc"))
        self.assertSession(result, OKAY, b"hello")
        self.assertStore({ABC_DIGEST: b"hello"})
        # A new session sees the item: it lives in the store, not in the process.
        result = run(lines(b"get abc", b"delete abc", b"delete abc", b"get abc", b"list"))
        self.assertSession(result, b"hello", OKAY, OKAY, NOT_FOUND, Listing())
        self.assertStore({})

    def test_key_vectors(self):
        for row, word, digest in KEY_VECTORS:
            with self.subTest(row):
                self.fresh_store()
                write_item(digest, b"v-" + row.encode())
                result = run(lines(b"get " + word, b"delete " + word, b"get " + word))
                self.assertSession(result, b"v-" + row.encode(), OKAY, NOT_FOUND)
                self.assertStore({})

    # Only the leading run of hexadecimal digits counts, in either case, leading zeros and trailing
    # 00 pairs included.
    SAME_AS_ABC = [b"ABC", b"AbC", b"00abc", b"abc00", b"abc0000", b"abcxyz", b"abc-1", b"abcg",
                   "abcé".encode(), b"abc\xff"]
    # Words that decode to the empty key text, and so open the solved cube's digest.
    EMPTY_KEYS = [b"xyz", b"-1", b"+abc", b"0x1f", b"0xabc", b"g", b"0", b"000", "é".encode(), b"\xff",
                  "\uff10".encode()]  # a full-width digit is not a hexadecimal digit

    def test_words_that_open_the_same_item(self):
        for digest, words in [(ABC_DIGEST, self.SAME_AS_ABC), (IDENTITY_DIGEST, self.EMPTY_KEYS)]:
            for word in words:
                with self.subTest(word):
                    self.fresh_store()
                    write_item(digest, b"found")
                    result = run(lines(b"get " + word, b"delete " + word, b"get " + word))
                    self.assertSession(result, b"found", OKAY, NOT_FOUND)
                    self.assertStore({})

    def test_words_that_miss_the_item(self):
        # The digest itself is a name, not a key: knowing the name is not enough.
        for word in [b"abd", b"abc0", b"bc", ABC_DIGEST]:
            with self.subTest(word):
                self.fresh_store()
                write_item(ABC_DIGEST, b"v")
                self.assertSession(run(lines(b"get " + word, b"delete " + word)), NOT_FOUND, OKAY)
                self.assertStore({ABC_DIGEST: b"v"})

    # (row, content of the item file as another program wrote it, reply lines of get)
    CONTENTS = [
        ("two lines", b"one\ntwo\n", [b"one", b"two", b""]),
        ("empty file", b"", [b""]),
        ("bytes printed unchanged", b"a\x00\xff\r\t b\"\\", [b"a\x00\xff\r\t b\"\\"]),
        ("no line end at the end", b"x\ny", [b"x", b"y"]),
    ]

    def test_get_prints_the_file_then_a_line_end(self):
        for row, content, replies in self.CONTENTS:
            with self.subTest(row):
                self.fresh_store()
                write_item(ABC_DIGEST, content)
                self.assertSession(run(b"get abc\n"), *replies)
                self.assertStore({ABC_DIGEST: content})

    def test_usage_replies_touch_nothing(self):
        cases = [
            (b"get", b"get what, dude?"),
            (b"delete", b"delete what, dude?"),
            (b"get abc abc", WRONG),
            (b"delete abc abc", WRONG),
            (b"delete abc abc abc", WRONG),
            (b"get  \t abc \xc2\xa0 x", WRONG),
        ]
        for line, reply in cases:
            with self.subTest(line):
                self.fresh_store()
                write_item(ABC_DIGEST, b"v")
                self.assertSession(run(line + b"\n"), reply)
                self.assertStore({ABC_DIGEST: b"v"})


class EntriesThatAreNotFiles(StoreTestCase):
    # (row, how the digest's entry is made, reply of get, store after delete)
    CASES = [
        ("a directory", lambda: os.mkdir(item_path(ABC_DIGEST)), [NOT_FOUND], {ABC_DIGEST: DIR}),
        ("a link to a directory",
         lambda: (os.mkdir(item_path(b"sub")), os.symlink(b"sub", item_path(ABC_DIGEST))),
         [NOT_FOUND], {b"sub": DIR, ABC_DIGEST: link(b"sub")}),
        ("a dangling link", lambda: os.symlink(b"nowhere", item_path(ABC_DIGEST)),
         [NOT_FOUND], {ABC_DIGEST: link(b"nowhere")}),
        # get follows the link; delete removes the link and leaves its target.
        ("a link to a file",
         lambda: (write_item(b"target", b"linked"), os.symlink(b"target", item_path(ABC_DIGEST))),
         [b"linked"], {b"target": b"linked"}),
    ]

    def test_get_and_delete(self):
        for row, make, get_replies, after_delete in self.CASES:
            with self.subTest(row):
                self.fresh_store()
                make()
                self.assertSession(run(lines(b"get abc", b"delete abc")), *get_replies, OKAY)
                self.assertStore(after_delete)


class Failures(StoreTestCase):
    def test_unreadable_item(self):
        write_item(ABC_DIGEST, b"secret", mode=0o000)
        self.assertDenied("cat", os.path.join(STORE, ABC_DIGEST.decode()))
        result = run(lines(b"get abc", b"list"), unprivileged=True)
        self.assertSession(result, b'Error: cannot read item "' + ABC_DIGEST + b'": Permission denied',
                           Listing([ABC_DIGEST]))
        self.assertStore({ABC_DIGEST: b"secret"})

    def test_delete_in_read_only_store(self):
        write_item(ABC_DIGEST, b"kept")
        make_store_read_only()
        result = run(lines(b"delete abc", b"get abc"))
        self.assertSession(result, b'Error: cannot delete item "' + ABC_DIGEST + b'": Read-only file system',
                           b"kept")
        self.assertStore({ABC_DIGEST: b"kept"})

    def test_delete_in_unwritable_store(self):
        write_item(ABC_DIGEST, b"kept")
        os.chmod(STORE, 0o555)
        self.assertDenied("mkdir", os.path.join(STORE, "probe"))
        result = run(lines(b"delete abc", b"get abc"), unprivileged=True)
        self.assertSession(result, b'Error: cannot delete item "' + ABC_DIGEST + b'": Permission denied',
                           b"kept")
        self.assertStore({ABC_DIGEST: b"kept"})


if __name__ == "__main__":
    unittest.main()
