"""power_cut_fs's model of a power loss, seen through the kernel as the crash tests see it: what a
cut keeps after fsync, fdatasync, fsync of a directory, the sync command or none of them; seeded
cuts that keep a prefix of every log, so that a write tears at page boundaries and nowhere else;
nothing served after a cut from before it, and handles to what a cut dropped fail; the commands'
answers and the way it ends; and the POSIX behaviour the store relies on (renames, a file open
after its name is gone).

It runs as root in private mount and process namespaces of its own (it starts itself again under
unshare), each case on a fresh power_cut_fs on a fresh directory under /tmp. Without root or
/dev/fuse it is skipped (exit 77), except under CI=true. Arguments go to unittest.
"""

import contextlib
import ctypes
import errno
import os
import signal
import stat
import subprocess
import tempfile
import unittest

from power_cut import (EXIT_TIMEOUT, PowerCutFs, enter_private_namespace, is_mounted,
                       power_cut_fs_binary, require_fuse)

PAGE = 4096  # the unit in which power_cut_fs logs writes
UMASK = 0o022
OLD = b"old contents\n"
NEW = b"new contents, longer than the old\n"


@contextlib.contextmanager
def fresh_fs():
    """A power_cut_fs on a new directory under /tmp; afterwards it has exited and the directory is
    gone."""
    mount_point = tempfile.mkdtemp(prefix="power_cut_fs.")
    try:
        with PowerCutFs(power_cut_fs_binary(), mount_point) as fs:
            yield fs
    finally:
        os.rmdir(mount_point)


class Tree:
    """The file operations of the test cases, on names under one mount point. Every file is
    closed before the call returns, and closing makes nothing durable."""

    def __init__(self, fs):
        self.fs = fs

    def path(self, name):
        return os.path.join(self.fs.mount_point, name)

    def apply(self, steps):
        for step, *arguments in steps:
            getattr(self, step)(*arguments)

    def _with_file(self, name, flags, action, mode=0o644):
        fd = os.open(self.path(name), flags, mode)
        try:
            return action(fd)
        finally:
            os.close(fd)

    def create(self, name, data=b""):
        self._with_file(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, lambda fd: os.write(fd, data))

    def write(self, name, data, offset=0):
        """In place, without truncating."""
        written = self._with_file(name, os.O_WRONLY, lambda fd: os.pwrite(fd, data, offset))
        assert written == len(data), "a short write: %d of %d bytes" % (written, len(data))

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def truncate(self, name, size):
        os.truncate(self.path(name), size)

    def fsync(self, name):
        self._with_file(name, os.O_RDONLY, os.fsync)

    def fdatasync(self, name):
        self._with_file(name, os.O_RDONLY, os.fdatasync)

    def fsyncdir(self, name="."):
        self._with_file(name, os.O_RDONLY | os.O_DIRECTORY, os.fsync)

    def chmod(self, name, mode):
        os.chmod(self.path(name), mode)

    def rename(self, source, target):
        os.rename(self.path(source), self.path(target))

    def unlink(self, name):
        os.unlink(self.path(name))

    def mkdir(self, name):
        os.mkdir(self.path(name))

    def link(self, source, target):
        os.link(self.path(source), self.path(target))

    def symlink(self, target, name):
        os.symlink(target, self.path(name))

    def mkfifo(self, name):
        os.mkfifo(self.path(name))

    def sync(self):
        self.fs.sync()


def snapshot(root):
    """{path under root: what it is} for everything under root."""
    found = {}

    def walk(directory, prefix):
        for name in os.listdir(directory):
            path = os.path.join(directory, name)
            status = os.lstat(path)
            mode = stat.S_IMODE(status.st_mode)
            if stat.S_ISDIR(status.st_mode):
                found[prefix + name] = directory_entry(mode)
                walk(path, prefix + name + "/")
            elif stat.S_ISREG(status.st_mode):
                with open(path, "rb") as f:
                    found[prefix + name] = file_entry(f.read(), mode, status.st_nlink)
            elif stat.S_ISLNK(status.st_mode):
                found[prefix + name] = symlink_entry(os.readlink(path))
            elif stat.S_ISFIFO(status.st_mode):
                found[prefix + name] = fifo_entry(mode)
            else:
                found[prefix + name] = ("other", status.st_mode)

    walk(root, "")
    return found


def file_entry(data, mode=0o644, links=1):
    return ("file", data, mode, links)


def directory_entry(mode=0o777 & ~UMASK):
    return ("directory", mode)


def symlink_entry(target):
    return ("symlink", target)


def fifo_entry(mode=0o666 & ~UMASK):
    return ("fifo", mode)


# Each case starts from "old" holding OLD, made durable by the sync command.
BASE = {"old": file_entry(OLD)}
SCENARIOS = [
    # what happens, the steps, what a cut leaves
    ("a new file, nothing synced", [("create", "new", NEW)], BASE),
    ("a new file, then the sync command", [("create", "new", NEW), ("sync",)],
     {**BASE, "new": file_entry(NEW)}),
    ("a new file fsynced, its directory not", [("create", "new", NEW), ("fsync", "new")], BASE),
    ("a new file and its directory fsynced",
     [("create", "new", NEW), ("fsync", "new"), ("fsyncdir",)], {**BASE, "new": file_entry(NEW)}),
    ("two new files, the directory and only one of them fsynced",
     [("create", "a", b"A"), ("create", "b", b"B"), ("fsync", "a"), ("fsyncdir",)],
     {**BASE, "a": file_entry(b"A"), "b": file_entry(b"")}),
    ("written over in place, not fsynced", [("write", "old", NEW)], BASE),
    ("written over in place and fsynced", [("write", "old", NEW), ("fsync", "old")],
     {"old": file_entry(NEW)}),
    ("cut short, not fsynced", [("truncate", "old", 3)], BASE),
    ("cut short and fdatasynced", [("truncate", "old", 3), ("fdatasync", "old")],
     {"old": file_entry(OLD[:3])}),
    ("written and chmodded, fdatasynced",
     [("write", "old", NEW), ("chmod", "old", 0o600), ("fdatasync", "old")],
     {"old": file_entry(NEW)}),
    ("written and chmodded, fsynced",
     [("write", "old", NEW), ("chmod", "old", 0o600), ("fsync", "old")],
     {"old": file_entry(NEW, mode=0o600)}),
    ("renamed over a durable file, the directory not fsynced",
     [("create", "new", NEW), ("fsync", "new"), ("rename", "new", "old")], BASE),
    ("renamed over a durable file, the directory fsynced",
     [("create", "new", NEW), ("fsync", "new"), ("rename", "new", "old"), ("fsyncdir",)],
     {"old": file_entry(NEW)}),
    ("unlinked, the directory not fsynced", [("unlink", "old")], BASE),
    ("unlinked, the directory fsynced", [("unlink", "old"), ("fsyncdir",)], {}),
    ("a hard link, a symbolic link and a FIFO, the directory fsynced",
     [("link", "old", "hard"), ("symlink", "old", "symbolic"), ("mkfifo", "fifo"), ("fsyncdir",)],
     {"old": file_entry(OLD, links=2), "hard": file_entry(OLD, links=2),
      "symbolic": symlink_entry("old"), "fifo": fifo_entry()}),
    ("a subdirectory with a file, everything fsynced",
     [("mkdir", "sub"), ("create", "sub/new", NEW), ("fsync", "sub/new"), ("fsyncdir", "sub"),
      ("fsyncdir",)],
     {**BASE, "sub": directory_entry(), "sub/new": file_entry(NEW)}),
    ("a subdirectory with a file, everything but the top directory fsynced",
     [("mkdir", "sub"), ("create", "sub/new", NEW), ("fsync", "sub/new"), ("fsyncdir", "sub")],
     BASE),
    ("moved into a subdirectory, both directories fsynced",
     [("mkdir", "sub"), ("fsyncdir",), ("rename", "old", "sub/old"), ("fsyncdir", "sub"),
      ("fsyncdir",)],
     {"sub": directory_entry(), "sub/old": file_entry(OLD)}),
]

PAGES = 8  # of the write that seeded cuts tear
NAMES = 8  # created in a row, for seeded cuts to keep the first of
SEEDS = range(1, 17)

PENDING = [
    # a step, how many changes are pending after it
    (("create", "f"), 1),  # its name
    (("write", "f", b"x" * (2 * PAGE + 100)), 4),  # a change a page
    (("truncate", "f", PAGE), 5),
    (("chmod", "f", 0o600), 6),
    (("fdatasync", "f"), 2),  # the name and the mode are left
    (("fsync", "f"), 1),
    (("fsyncdir",), 0),
    (("write", "f", b"y" * 20, PAGE - 10), 2),  # across a page boundary
    (("write", "f", b"z" * 10, PAGE + 10), 2),  # going on within the page: the same change
    (("mkdir", "sub"), 3),
    (("sync",), 0),
    (("rename", "f", "g"), 1),  # within a directory: one change
    (("rename", "g", "sub/g"), 3),  # between two: one in each
    (("unlink", "sub/g"), 4),
    (("sync",), 0),
]

AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2
MOVED, SAME = "moved", "same file"  # what a rename that succeeds does
RENAMES = [
    # what, source, target, flags, what happens (or the error)
    ("a file over a file", "f", "g", 0, MOVED),
    ("a directory over an empty one", "d", "empty", 0, MOVED),
    ("a file over a directory", "f", "empty", 0, errno.EISDIR),
    ("a directory over a file", "d", "f", 0, errno.ENOTDIR),
    ("a directory over a non-empty one", "d", "full", 0, errno.ENOTEMPTY),
    ("a directory into itself", "d", "d/sub/d", 0, errno.EINVAL),
    ("no-replace to a free name", "f", "h", RENAME_NOREPLACE, MOVED),
    ("no-replace over a file", "f", "g", RENAME_NOREPLACE, errno.EEXIST),
    ("an exchange", "f", "g", RENAME_EXCHANGE, errno.EINVAL),
    ("a name over another name of the same file", "f", "f2", 0, SAME),
]

libc = ctypes.CDLL(None, use_errno=True)


def renameat2(source, target, flags):
    if libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), flags) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), source)


class PowerCutFsTest(unittest.TestCase):
    def setUp(self):
        self.fs = self.enterContext(fresh_fs())
        self.tree = Tree(self.fs)

    def empty_durably(self):
        for name in os.listdir(self.fs.mount_point):
            self.tree.unlink(name)
        self.fs.sync()

    def test_a_cut_keeps_only_what_was_made_durable(self):
        for what, steps, after in SCENARIOS:
            with self.subTest(what), fresh_fs() as fs:
                tree = Tree(fs)
                tree.create("old", OLD)
                fs.sync()
                tree.apply(steps)
                fs.cut()
                self.assertEqual(snapshot(fs.mount_point), after)
                self.assertEqual(fs.pending(), 0)

    def test_a_seeded_cut_tears_a_write_at_page_boundaries_only(self):
        written = b"".join(bytes([ord("a") + page]) * PAGE for page in range(PAGES))
        self.tree.create("torn")
        self.tree.fsyncdir()
        kept = {}  # seed: whole pages kept
        for seed in SEEDS:
            with self.subTest(seed=seed):
                self.tree.truncate("torn", 0)
                self.fs.sync()
                self.tree.write("torn", written)
                self.assertEqual(self.fs.pending(), PAGES)
                self.fs.cut(seed)
                content = self.tree.read("torn")
                kept[seed] = len(content) // PAGE
                self.assertEqual(content, written[:kept[seed] * PAGE])
                self.fs.cut()
                self.assertEqual(self.tree.read("torn"), content, "what the cut kept is durable")
        torn = [seed for seed, pages in kept.items() if 0 < pages < PAGES]
        self.assertTrue(torn, "no seed tore the write: %s" % kept)
        # A seed names its outcome, so that a failing crash test can be run again as it was.
        self.tree.truncate("torn", 0)
        self.fs.sync()
        self.tree.write("torn", written)
        self.fs.cut(torn[0])
        self.assertEqual(len(self.tree.read("torn")), kept[torn[0]] * PAGE)

    def test_a_seeded_cut_keeps_the_first_names_made_in_a_directory(self):
        names = ["n%d" % number for number in range(NAMES)]
        kept = {}  # seed: names kept
        for seed in SEEDS:
            with self.subTest(seed=seed):
                self.empty_durably()
                for name in names:
                    self.tree.create(name, name.encode())
                    self.tree.fsync(name)
                self.fs.cut(seed)
                present = sorted(os.listdir(self.fs.mount_point))
                kept[seed] = len(present)
                self.assertEqual(present, names[:len(present)])
                self.assertEqual([self.tree.read(name) for name in present],
                                 [name.encode() for name in present])
        self.assertTrue(any(0 < count < NAMES for count in kept.values()),
                        "no seed kept some names but not all: %s" % kept)

    def test_a_seeded_cut_never_splits_a_rename(self):
        before = {"a": file_entry(b"A"), "b": file_entry(b"B")}
        after = {"b": file_entry(b"A")}
        seen = {}  # seed: the state it left
        for seed in SEEDS:
            with self.subTest(seed=seed):
                self.empty_durably()
                self.tree.create("a", b"A")
                self.tree.create("b", b"B")
                self.fs.sync()
                self.tree.rename("a", "b")
                self.fs.cut(seed)
                seen[seed] = snapshot(self.fs.mount_point)
                self.assertIn(seen[seed], (before, after))
        self.assertIn(before, seen.values())
        self.assertIn(after, seen.values())

    def test_pending_counts_changes_until_they_are_durable(self):
        for step, count in PENDING:
            self.tree.apply([step])
            self.assertEqual(self.fs.pending(), count, "after %s" % (step,))

    def test_nothing_from_before_a_cut_is_served_after_it(self):
        self.tree.create("kept", b"durable")
        self.fs.sync()
        kept = os.open(self.tree.path("kept"), os.O_RDWR)
        self.addCleanup(os.close, kept)
        os.pwrite(kept, b"changed, not synced", 0)
        gone = os.open(self.tree.path("gone"), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        self.addCleanup(os.close, gone)
        os.write(gone, b"never durable")
        self.tree.mkdir("directory")
        # The kernel has seen every name, size and content that the cut takes away.
        self.assertEqual(sorted(os.listdir(self.fs.mount_point)), ["directory", "gone", "kept"])
        self.assertEqual(os.stat(self.tree.path("kept")).st_size, 19)
        self.assertEqual(os.pread(gone, 100, 0), b"never durable")

        self.fs.cut()
        # Other processes see the durable state at once: no name, attribute or page is kept from
        # before the cut. (They look first: a failed write would make the kernel forget the
        # attributes it keeps.)
        listing = subprocess.run(["ls", "-a", self.fs.mount_point], capture_output=True, check=True)
        self.assertEqual(listing.stdout, b".\n..\nkept\n")
        size = subprocess.run(["stat", "-c", "%s", self.tree.path("kept")], capture_output=True,
                              check=True)
        self.assertEqual(size.stdout, b"7\n")
        self.assertNotEqual(subprocess.run(["stat", self.tree.path("gone")],
                                           capture_output=True).returncode, 0)
        content = subprocess.run(["cat", self.tree.path("kept")], capture_output=True, check=True)
        self.assertEqual(content.stdout, b"durable")
        # So do the handles opened before it.
        self.assertEqual(os.fstat(kept).st_size, 7)
        self.assertEqual(os.pread(kept, 100, 0), b"durable")
        for what, action in [("fstat", lambda: os.fstat(gone)),
                             ("read", lambda: os.pread(gone, 100, 0)),
                             ("write", lambda: os.write(gone, b"more")),
                             ("fsync", lambda: os.fsync(gone))]:
            with self.subTest(what), self.assertRaises(OSError) as caught:
                action()
            self.assertIn(caught.exception.errno, (errno.EIO, errno.ESTALE), what)

    def test_an_open_file_outlives_its_name(self):
        fd = os.open(self.tree.path("f"), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        self.addCleanup(os.close, fd)
        os.write(fd, b"before ")
        self.tree.unlink("f")
        os.write(fd, b"after")
        os.fsync(fd)
        self.tree.create("f", b"another file")
        # The sync command settles what no name reaches any more: not what is still open.
        self.fs.sync()
        self.assertEqual(os.pread(fd, 100, 0), b"before after")
        self.assertEqual(os.fstat(fd).st_nlink, 0)
        self.assertEqual(self.tree.read("f"), b"another file")

    def test_renames_answer_as_posix_says(self):
        for number, (what, source, target, flags, outcome) in enumerate(RENAMES):
            with self.subTest(what):
                top = "case%d" % number
                self.tree.mkdir(top)
                for directory in ("d", "d/sub", "empty", "full"):
                    self.tree.mkdir(os.path.join(top, directory))
                for name in ("f", "g", "full/x"):
                    self.tree.create(os.path.join(top, name), name.encode())
                self.tree.link(os.path.join(top, "f"), os.path.join(top, "f2"))
                source_path = self.tree.path(os.path.join(top, source))
                target_path = self.tree.path(os.path.join(top, target))
                inode = os.lstat(source_path).st_ino
                if isinstance(outcome, int):
                    with self.assertRaises(OSError) as caught:
                        renameat2(source_path, target_path, flags)
                    self.assertEqual(caught.exception.errno, outcome,
                                     os.strerror(caught.exception.errno))
                    self.assertEqual(os.lstat(source_path).st_ino, inode)
                else:
                    renameat2(source_path, target_path, flags)
                    self.assertEqual(os.lstat(target_path).st_ino, inode)
                    self.assertEqual(os.path.lexists(source_path), outcome == SAME)

    def test_commands_that_make_no_sense_are_answered_with_an_error(self):
        for line in ["", "frobnicate", "cut x", "cut -1", "cut 18446744073709551616", "cut 1 2",
                     "sync now", "pending 1"]:
            with self.subTest(line=line):
                self.assertTrue(self.fs.command(line).startswith("error: "))
        self.fs.cut(18446744073709551615)  # the largest seed
        self.assertEqual(self.fs.pending(), 0)

    def test_a_stop_signal_unmounts_it_and_ends_it_with_status_0(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(number).name), fresh_fs() as fs:
                fs.process.send_signal(number)
                self.assertEqual(fs.process.wait(timeout=EXIT_TIMEOUT), 0)
                self.assertFalse(is_mounted(fs.mount_point))


if __name__ == "__main__":
    require_fuse()
    enter_private_namespace()
    os.umask(UMASK)
    unittest.main(verbosity=2)
