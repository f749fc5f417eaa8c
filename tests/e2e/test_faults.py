"""Store commands whose file operations fail: one "Error: " line, never "Okay.", the session goes on,
and the store keeps what it held (a new item that failed is taken back)."""

import functools
import os
import unittest

from quenvara_test.reference import ABC_DIGEST, LIST_ERROR, OKAY, Listing, curry_quoted, item_error
from quenvara_test.sessions import lines, run
from quenvara_test.store import (DIR, STORE, item_path, make_store_read_only, remove_store,
                                 replace_store_with_file, write_item)
from quenvara_test.store_case import StoreTestCase

write_error = functools.partial(item_error, b"write")  # (name as the reply quotes it, reason)


class StoreDirectory(StoreTestCase):
    # get and delete find no item either, but a store that is not there is no absent item.
    def check_unusable_store(self, reason, store_afterwards):
        result = run(lines(b"put a b", b"list", b"get abc", b"delete abc", b"hello"))
        digest = b'"' + ABC_DIGEST + b'"'
        self.assertSession(result, write_error(b'"a"', reason), LIST_ERROR + reason,
                           item_error(b"read", digest, reason), item_error(b"delete", digest, reason),
                           curry_quoted(b'"hello"'))
        self.assertStore(store_afterwards)

    def test_store_missing(self):
        remove_store()
        self.check_unusable_store(b"No such file or directory", None)

    def test_store_is_a_file(self):
        replace_store_with_file(b"x")
        self.check_unusable_store(b"Not a directory", ("file", b"x"))


class Put(StoreTestCase):
    def test_read_only_store(self):
        write_item(b"a", b"old")
        make_store_read_only()
        result = run(lines(b"put a new", b"put b x", b"list"))
        self.assertSession(result, write_error(b'"a"', b"Read-only file system"),
                           write_error(b'"b"', b"Read-only file system"), Listing([b"a"]))
        self.assertStore({b"a": b"old"})

    def test_full_store(self):
        self.fresh_store("size=16k")
        content = bytes(0x21 + i % 94 for i in range(64 * 1024))  # four times what fits
        result = run(lines(b"put big " + content, b"list"))
        # The new item that did not fit is taken back: no partial file stays behind.
        self.assertSession(result, write_error(b'"big"', b"No space left on device"), Listing())
        self.assertStore({})

    def test_no_inodes_left(self):
        # The store directory takes one inode and the first item the other. A replacement needs a
        # new file beside the old one until it takes its name, so it too fails, and the old item
        # stays whole.
        self.fresh_store("nr_inodes=2")
        result = run(lines(b"put a x", b"put b y", b"put a z", b"list"))
        full = b"No space left on device"
        self.assertSession(result, OKAY, write_error(b'"b"', full), write_error(b'"a"', full),
                           Listing([b"a"]))
        self.assertStore({b"a": b"x"})

    def test_name_is_a_subdirectory(self):
        os.mkdir(item_path(b"sub"))
        result = run(lines(b"put sub x", b"put s/ub/ y", b"list"))
        self.assertSession(result, write_error(b'"sub"', b"Is a directory"),
                           write_error(b'"sub"', b"Is a directory"), Listing([b"sub"]))
        self.assertStore({b"sub": DIR})

    def test_name_too_long(self):
        # NAME_MAX is 255 bytes; the shown name is quoted, so two-byte characters show as numbers.
        cases = [
            (b"n" * 256, b'"' + b"n" * 256 + b'"'),
            ("é".encode() * 128, b'"' + rb"\233" * 128 + b'"'),
            (b"/".join([b"m" * 128] * 3), b'"' + b"m" * 384 + b'"'),
        ]
        for name, quoted in cases:
            with self.subTest(name[:8]):
                self.fresh_store()
                result = run(lines(b"put " + name + b" v", b"put " + b"k" * 255 + b" w"))
                self.assertSession(result, write_error(quoted, b"File name too long"), OKAY)
                self.assertStore({b"k" * 255: b"w"})

    def test_unwritable_store(self):
        os.chmod(STORE, 0o555)
        self.assertDenied("mkdir", os.path.join(STORE, "probe"))
        result = run(lines(b"put a b", b"list"), unprivileged=True)
        self.assertSession(result, write_error(b'"a"', b"Permission denied"), Listing())
        self.assertStore({})

    def test_unwritable_item_in_a_writable_store(self):
        # put replaces the item's entry and never writes its file, so the store's permission
        # decides, as it does for delete; the new item's file has the default mode.
        write_item(b"a", b"old", mode=0o444)
        os.chmod(STORE, 0o777)
        self.assertDenied("sh", "-c", ": >> " + os.path.join(STORE, "a"))
        result = run(lines(b"put a new", b"list"), unprivileged=True)
        self.assertSession(result, OKAY, Listing([b"a"]))
        self.assertStore({b"a": b"new"})


class List(StoreTestCase):
    def test_unreadable_store(self):
        write_item(b"a", b"x")
        os.chmod(STORE, 0o000)
        self.assertDenied("ls", STORE)
        result = run(lines(b"list", b"hello"), unprivileged=True)
        self.assertSession(result, LIST_ERROR + b"Permission denied", curry_quoted(b'"hello"'))
        os.chmod(STORE, 0o755)
        self.assertStore({b"a": b"x"})


if __name__ == "__main__":
    unittest.main()
