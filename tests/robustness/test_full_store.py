"""A put on a full file system never destroys the item it replaces: the space for the new content is
reserved before an old byte changes, so a larger content that does not fit answers one Error line
and leaves the old content byte for byte, a smaller one fits, a new item that does not fit leaves no
file, and a delete makes room for the next put; get and list answer throughout.

The same session runs on a size-limited tmpfs and on ext4 in a loop-mounted image (where one can be
mounted: real root with loop devices; under CI=true a failure to mount one there fails the test).
"""

import errno
import os
import subprocess
import unittest

from quenvara_support import (ABC_DIGEST, OKAY, STORE, Listing, StoreTestCase, digest,
                              item_error, item_path, lines, quote, really_root, restore_store_directory,
                              run, run_tool, snapshot, write_item)

REQUIRED_TOOLS = ["mkfs.ext4"]

VICTIM = ABC_DIGEST  # opened by the key "abc"
FILLER_KEY = b"f1"
FILLER = digest(FILLER_KEY)
FULL = b"No space left on device"
IMAGE = "/home/store.ext4"  # on the namespace's private /home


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
    def mount_ext4(self):
        restore_store_directory()
        run_tool("mkfs.ext4", "-q", "-F", "-m", "0", IMAGE, "8M")
        mounted = subprocess.run(["mount", "-o", "loop", IMAGE, STORE], capture_output=True)
        if mounted.returncode != 0:
            why = mounted.stderr.decode(errors="replace").strip()
            if os.environ.get("CI") == "true" and really_root() and os.path.exists("/dev/loop-control"):
                self.fail("root could not loop-mount an ext4 image: " + why)
            self.skipTest("no loop-mounted ext4 here (needs root and loop devices): " + why)
        self.addCleanup(os.unlink, IMAGE)
        os.rmdir(os.path.join(STORE, "lost+found"))  # the store holds items only
        os.chmod(STORE, 0o755)

    def test_replacing_on_a_full_file_system(self):
        old, larger, smaller, fresh = b"o" * 300000, b"L" * 700000, b"s" * 100000, b"n" * 200000
        stores = [("tmpfs", lambda: self.fresh_store("size=1m")), ("ext4", self.mount_ext4)]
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
                    OKAY, smaller,
                    OKAY,
                    OKAY, larger, Listing([VICTIM]))
                self.assertEqual(snapshot(), {VICTIM: larger})
                restore_store_directory()


if __name__ == "__main__":
    unittest.main()
