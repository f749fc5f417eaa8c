"""Drives the real quenvara binary against a private store.

Runs only as root of the private mount namespace that tests/in-store-ns.sh makes (it refuses to
start anywhere else, so it can never touch a real /home/orvik/cubes/). Every test case gets its own
empty tmpfs mounted on the store directory and unmounted afterwards; fault cases replace it with the
variant they need (tiny, short of inodes, read-only, missing, a plain file, unreadable).

The binary's path comes from the environment variable QUENVARA_BIN (run.py sets it from its first
argument).
"""

import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import quenvara_support as support  # noqa: E402
from quenvara_support import (ABC_DIGEST, BANNER, ENVIRONMENT, GOODBYE, IDENTITY_DIGEST,  # noqa: E402,F401
                              STORE, STORE_B, Result, item_path, kill_group, lines,
                              locale_free_environment, make_store_read_only, write_item)

STORE_SOURCE = "quenvara-test-store"

SESSION_TIMEOUT = 30  # seconds; a healthy session here takes milliseconds


def binary():
    path = os.environ.get("QUENVARA_BIN")
    if not path:
        sys.exit("QUENVARA_BIN is not set: give the path of the quenvara binary (run.py BINARY ...)")
    return path


def require_private_home():
    """Stops the run unless /home is the throw-away tmpfs of tests/in-store-ns.sh."""
    if not support.store_is_private():
        sys.exit("refusing to run: /home is not the private tmpfs of tests/in-store-ns.sh; "
                 "run the suite through tests/in-store-ns.sh")
    if os.geteuid() != 0:
        sys.exit("the e2e harness needs to be root inside its namespace")


_restore_store_directory = support.restore_store_directory


def mount_store(options=""):
    """A fresh, empty tmpfs on the store directory (extra tmpfs options such as size=16k)."""
    support.mount_store(STORE_SOURCE, options)


def remove_store():
    """The store directory does not exist at all."""
    _restore_store_directory()
    os.rmdir(STORE)


def replace_store_with_file(content=b"not a directory"):
    remove_store()
    with open(STORE, "wb") as f:
        f.write(content)


# Snapshot values for entries that are not plain files.
def directory(*names):
    return ("dir", tuple(sorted(names)))


DIR = directory()  # an empty directory
FIFO = ("fifo",)


def link(target):
    return ("link", target)


def snapshot():
    """The store's exact state: None if it is missing, ("file", content) if it is a plain file,
    otherwise {name: content bytes | directory(names) | link(target) | FIFO} for each entry."""
    try:
        st = os.lstat(STORE_B)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(st.st_mode):
        with open(STORE_B, "rb") as f:
            return ("file", f.read())
    state = {}
    for name in os.listdir(STORE_B):
        path = item_path(name)
        mode = os.lstat(path).st_mode
        if stat.S_ISLNK(mode):
            state[name] = link(os.readlink(path))
        elif stat.S_ISDIR(mode):
            state[name] = directory(*os.listdir(path))
        elif stat.S_ISFIFO(mode):
            state[name] = FIFO  # never opened: that would wait for a writer
        else:
            with open(path, "rb") as f:
                state[name] = f.read()
    return state


def _binary_reachable_by_others(path):
    path = os.path.realpath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    directory = os.path.dirname(path)
    while True:
        if not os.stat(directory).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(directory)
        if parent == directory:
            return True
        directory = parent


def unprivileged_prefix():
    """A command prefix that takes away the power to ignore file permissions.

    As real root the program runs as nobody. In a user namespace only uid 0 is mapped, so it stays
    uid 0 but loses CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH; modes 0000 (files, store) and 0555
    (store) then refuse it just as they refuse nobody."""
    return support.setpriv_prefix(support.really_root() and _binary_reachable_by_others(binary()))


def run(input_bytes, *, unprivileged=False, env=None, stdin=None, stdout=subprocess.PIPE,
        timeout=SESSION_TIMEOUT):
    """One whole session: input_bytes on standard input (or the given stdin), then end of input."""
    argv = ([*unprivileged_prefix()] if unprivileged else []) + [binary()]
    return support.run_session(argv, input_bytes, stdin=stdin, stdout=stdout, env=env,
                               timeout=timeout)


def curry(quoted):
    return b"Mmhhhh... I like curry! But what is " + quoted + b"?"


class Listing(support.Listing):
    """A reply of list: the count line, then these names in whatever order the file system gives."""

    def __init__(self, *names):
        super().__init__(names)


def listing_of(state):
    return Listing(*state.keys())


class StoreTestCase(unittest.TestCase):
    """Each test starts with an empty store of its own; fresh_store() gives a table row another."""

    maxDiff = 4000
    store_options = ""

    def setUp(self):
        mount_store(self.store_options)
        self.addCleanup(_restore_store_directory)

    def fresh_store(self, options=""):
        mount_store(options)

    def assertSession(self, result, *replies, status=0, goodbye=True):
        """The banner, exactly these reply lines (bytes, or Listing blocks), then "Goodbye." and
        the exit status; nothing on standard error."""
        reply_lines = [BANNER, *replies] + ([GOODBYE] if goodbye else [])
        expected, actual = support.normalise(result.stdout, reply_lines)
        self.assertEqual(actual, expected, "standard output")
        self.assertEqual(result.stderr, b"", "standard error must stay empty")
        self.assertEqual(result.status, status, "exit status")

    def assertStore(self, expected):
        self.assertEqual(snapshot(), expected, "store contents afterwards")

    def assertDenied(self, *argv):
        """Checks that the unprivileged set-up really refuses, so a pass means what it says."""
        denied = subprocess.run([*unprivileged_prefix(), *argv], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        if denied == 0:
            self.fail("fixture: %s succeeded without privileges" % " ".join(argv))
