"""A put on a full file system never destroys the item it replaces: the new content goes to a new
file beside the old one, which the old one's name takes only once it is whole. So a content that
does not fit, larger or smaller than the old one, answers one Error line and leaves the old content
byte for byte, a new item that does not fit leaves no file, and a delete makes room for the next
put; get and list answer throughout, and nothing is left behind by the puts that failed.

The same session runs on a size-limited tmpfs and on ext4 in a loop-mounted image (where one can be
mounted: real root with loop devices; under CI=true a failure to mount one there fails the test).
"""

import errno
import os
import unittest

from quenvara_test.reference import ABC_DIGEST, OKAY, Listing, digest, item_error, quote
from quenvara_test.sessions import lines, run
from quenvara_test.store import (item_path, mount_ext4_store, restore_store_directory, snapshot,
                                 write_item)
from quenvara_test.store_case import StoreTestCase

REQUIRED_TOOLS = ["mkfs.ext4"]

VICTIM = ABC_DIGEST  # opened by the key "abc"
FILLER_KEY = b"f1"
FILLER = digest(FILLER_KEY)
FULL = b"No space left on device"


def write_error(name, reason):
    return item_error(b"write", quote(name), reason)


def fill_up(name):
    """An item that takes every byte the file system has left."""
    chunk = b"f" * 4096
    with open(item_path(name), "wb", buffering=0) as f:
        try:
            while True:
                f.write(chunk)
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
        os.fsync(f.fileno())


class FullStore(StoreTestCase):
    def test_replacing_on_a_full_file_system(self):
        old, larger, smaller, fresh = b"o" * 300000, b"L" * 700000, b"s" * 100000, b"n" * 200000
        stores = [("tmpfs", lambda: self.fresh_store("size=1m")),
                  ("ext4", lambda: mount_ext4_store(self))]
        for kind, make_store in stores:
            with self.subTest(kind):
                make_store()
                write_item(VICTIM, old)
                fill_up(FILLER)
                result = run(lines(
                    b"put " + VICTIM + b" " + larger, b"get abc",
                    b"put fresh " + fresh, b"list",
                    b"put " + VICTIM + b" " + smaller, b"get abc",
                    b"delete " + FILLER_KEY,
                    b"put " + VICTIM + b" " + larger, b"get abc", b"list"))
                self.assertSession(
                    result,
                    write_error(VICTIM, FULL), old,
                    write_error(b"fresh", FULL), Listing([VICTIM, FILLER]),
                    write_error(VICTIM, FULL), old,
                    OKAY,
                    OKAY, larger, Listing([VICTIM]))
                self.assertEqual(snapshot(), {VICTIM: larger})
                restore_store_directory()


if __name__ == "__main__":
    unittest.main()
