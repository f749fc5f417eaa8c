"""put and list: usage replies, what lands in the store, names that are refused, and the listing of
every kind of entry."""

import os
import unittest

from quenvara_test.reference import OKAY, WRONG, Listing
from quenvara_test.sessions import lines, run
from quenvara_test.store import DIR, FIFO, directory, item_path, link, write_item
from quenvara_test.store_case import StoreTestCase


class Put(StoreTestCase):
    # (row, input, reply lines, store afterwards)
    CASES = [
        ("no words", b"put\n", [b"put where, dude?"], {}),
        ("name only", b"put note\n", [b"put what, dude?"], {}),
        ("name only, a refused one", b"put /\n", [b"put what, dude?"], {}),
        ("three words", b"put a b c\n", [WRONG], {}),
        ("four words", b"put a b c d\n", [WRONG], {}),
        ("three words leave the old item alone", b"put a old\nput a b c\n", [OKAY, WRONG], {b"a": b"old"}),
        ("content stored without line end", b"put a hello\n", [OKAY], {b"a": b"hello"}),
        ("shorter content replaces all of the old", b"put a hello\nput a hi\n", [OKAY, OKAY], {b"a": b"hi"}),
        ("longer content replaces", b"put a hi\nput a hello\n", [OKAY, OKAY], {b"a": b"hello"}),
        ("slash inside the name", b"put x/y z\n", [OKAY], {b"xy": b"z"}),
        ("slashes around the name", b"put /x/ z\n", [OKAY], {b"x": b"z"}),
        ("repeated slashes", b"put //a//b// z\n", [OKAY], {b"ab": b"z"}),
        ("parent then name", b"put ../x z\n", [OKAY], {b"..x": b"z"}),
        ("names starting with dots", b"put .x z\nput ... y\n", [OKAY, OKAY], {b".x": b"z", b"...": b"y"}),
        ("slashes in the content stay", b"put a b/c/\n", [OKAY], {b"a": b"b/c/"}),
        ("name is not hashed", b"put 3f0a hello\nlist\n", [OKAY, Listing([b"3f0a"])], {b"3f0a": b"hello"}),
        ("list shows the name without slashes", b"put a/b x\nlist\n", [OKAY, Listing([b"ab"])],
         {b"ab": b"x"}),
        ("NUL inside the content", b"put a x\x00y\n", [OKAY], {b"a": b"x\x00y"}),
        ("non-ASCII name and content", "put é ü€\u2028\u0085\n".encode(), [OKAY],
         {"é".encode(): "ü€\u2028\u0085".encode()}),
        ("control characters in the content", b"put a \x01\x1b\x7f\n", [OKAY], {b"a": b"\x01\x1b\x7f"}),
    ]

    def test_put(self):
        for row, data, replies, store in self.CASES:
            with self.subTest(row):
                self.fresh_store()
                self.assertSession(run(data), *replies)
                self.assertStore(store)

    EMPTY = b': the name is empty once every "/" is removed'
    DOTS = b': "." and ".." are not item names'
    NUL = b": a name cannot hold the character NUL"
    # (name as typed, how the reply quotes it, why it is refused)
    REFUSED = [
        (b"/", rb'"/"', EMPTY),
        (b"///", rb'"///"', EMPTY),
        (b".", rb'"."', DOTS),
        (b"..", rb'".."', DOTS),
        # Once "/" is removed these are "." and ".." as well.
        (b"/./", rb'"/./"', DOTS),
        (b"../", rb'"../"', DOTS),
        (b"a\x00b", rb'"a\NULb"', NUL),
        (b"\x00", rb'"\NUL"', NUL),
    ]

    def test_refused_names_touch_nothing(self):
        for name, quoted, reason in self.REFUSED:
            with self.subTest(name):
                self.fresh_store()
                result = run(lines(b"put " + name + b" x", b"list"))
                self.assertSession(result, b"Error: cannot store an item named " + quoted + reason, Listing())
                self.assertStore({})


class List(StoreTestCase):
    def test_empty_store(self):
        self.assertSession(run(b"list\n"), b"0 items in database:")

    def test_one_item(self):
        write_item(b"note", b"x")
        self.assertSession(run(b"list\n"), b"1 items in database:", b"note")

    def test_every_kind_of_entry_counts(self):
        entries = {
            b"a": b"1",
            b".hidden": b"2",
            b"...": b"3",
            b"..x": b"4",
            b"a b": b"5",
            "é".encode(): b"6",
            b"\xff\xfe": b"7",
            b"empty": b"",
        }
        for name, content in entries.items():
            write_item(name, content)
        os.mkdir(item_path(b"sub"))
        write_item(b"sub/inner", b"not an item")
        os.symlink(b"a", item_path(b"ln"))
        os.symlink(b"nowhere", item_path(b"dangling"))
        os.symlink(b"sub", item_path(b"dirlink"))
        os.mkfifo(item_path(b"fifo"))  # list must not open entries: opening a FIFO would hang
        os.mkdir(item_path(b"emptydir"))
        before = {**entries, b"sub": directory(b"inner"), b"ln": link(b"a"), b"dangling": link(b"nowhere"),
                  b"dirlink": link(b"sub"), b"fifo": FIFO, b"emptydir": DIR}
        self.assertStore(before)

        result = run(b"list\nlist extra words\n")
        self.assertSession(result, Listing(before), Listing(before))
        self.assertStore(before)

    def test_list_with_words_prints_the_same(self):
        for name in [b"p", b"q", b"r"]:
            write_item(name, b"x")
        plain = run(b"list\n")
        extra = run(b"list extra words\n")
        self.assertSession(plain, Listing([b"p", b"q", b"r"]))
        self.assertEqual(extra, plain)

    def test_many_items(self):
        names = [b"item%04d" % i for i in range(300)]
        for name in names:
            write_item(name, name)
        self.assertSession(run(b"list\n"), Listing(names))

    def test_listing_follows_changes_between_commands(self):
        # Nothing is kept in memory: each list reads the directory afresh.
        result = run(lines(b"list", b"put a 1", b"list", b"put b/ 2", b"list"))
        self.assertSession(result, Listing(), OKAY, Listing([b"a"]), OKAY, Listing([b"a", b"b"]))
        self.assertStore({b"a": b"1", b"b": b"2"})


if __name__ == "__main__":
    unittest.main()
