"""Store commands whose file operations fail, beyond the plain store faults of the e2e suite:
a read-only store refusing delete, permissions refusing read and remove, I/O errors injected into
one system call on the item's file, a put's new file or the store directory (strace, SQLite's method
from outside: fail the Nth call, for N = 1, 2, ... until the session runs clean), a stop (SIGTERM)
during a command and between commands, and a reader that goes away in the middle of a reply.

Each case checks one "Error: " line where the failing command answers, never "Okay." for it, the
session going on with the next command, every other file of the store untouched, and no new file
of a failed put left behind.
"""

import fcntl
import os
import signal
import time
import unittest

from quenvara_test.reference import (BANNER, GOODBYE, LIST_ERROR, NOT_FOUND, OKAY, Listing, curry,
                                     digest, item_error, quote)
from quenvara_test.sessions import Conversation, lines, run
from quenvara_test.store import STORE, item_path, make_store_read_only, snapshot, write_item
from quenvara_test.store_case import StoreTestCase
from quenvara_test.syscall_trace import TRACED, command_calls, first_call, inject, trace_calls

REQUIRED_TOOLS = ["strace", "setpriv"]

KEY = b"abc"
NAME = digest(KEY)
PATH = item_path(NAME).decode()
BYSTANDER = (b"bystander", b"left alone")
HELLO = curry(b"hello")


def write_error(reason):
    return item_error(b"write", quote(NAME), reason)


def read_error(reason):
    return item_error(b"read", quote(NAME), reason)


def delete_error(reason):
    return item_error(b"delete", quote(NAME), reason)


def list_error(reason):
    return LIST_ERROR + reason


STAGING = "a put's new file"  # a fault's target, found by a dry run (syscall_trace)


def inject_on_path(syscall, error, when=1, path=PATH):
    """strace failing the when-th call of syscall on path (an exact path) with error ("1+": every
    call). The call is not made at all, so a close "fails" with its descriptor still open."""
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-P", path,
            "-e", "inject=%s:error=%s:when=%s" % (syscall, error, when), "--"]


class FaultCase(StoreTestCase):
    def setUp(self):
        super().setUp()
        write_item(*BYSTANDER)
        self.bystander = snapshot(mtimes=True)[BYSTANDER[0]]

    def assertBystanderUntouched(self):
        state = snapshot(mtimes=True)
        self.assertEqual(state.get(BYSTANDER[0]), self.bystander, "another item was touched")
        self.assertEqual([n for n in state if n.startswith(b".quenvara-put")], [],
                         "a failed put left its new file behind")
        return state


class ReadOnlyStore(FaultCase):
    def test_delete_refused_and_get_still_reads(self):
        write_item(NAME, b"kept")
        make_store_read_only()
        result = run(lines(b"delete " + KEY, b"get " + KEY, b"list", b"hello"))
        self.assertSession(result, delete_error(b"Read-only file system"), b"kept",
                           Listing([NAME, BYSTANDER[0]]), HELLO)
        self.assertBystanderUntouched()
        self.assertEqual(snapshot()[NAME], b"kept")


class Permissions(FaultCase):
    """As an unprivileged user: nobody as real root, or uid 0 without its file capabilities in a
    user namespace. The e2e suite covers creating, overwriting and listing; here are reading and
    removing."""

    def test_unreadable_item(self):
        write_item(NAME, b"secret", mode=0o000)
        self.assertDenied("cat", PATH)
        result = run(lines(b"get " + KEY, b"hello"), unprivileged=True)
        self.assertSession(result, read_error(b"Permission denied"), HELLO)
        self.assertBystanderUntouched()
        self.assertEqual(snapshot()[NAME], b"secret")

    def test_unreadable_item_is_deleted(self):
        # Removing takes the directory's permission only, though the item's lock cannot be had.
        write_item(NAME, b"secret", mode=0o000)
        os.chmod(STORE, 0o777)
        self.addCleanup(os.chmod, STORE, 0o755)
        result = run(lines(b"delete " + KEY, b"get " + KEY), unprivileged=True)
        self.assertSession(result, OKAY, NOT_FOUND)
        self.assertBystanderUntouched()
        self.assertNotIn(NAME, snapshot())

    def test_item_in_a_store_that_refuses_removal(self):
        write_item(NAME, b"stays", mode=0o644)
        os.chmod(STORE, 0o555)
        self.addCleanup(os.chmod, STORE, 0o755)
        self.assertDenied("touch", os.path.join(STORE, "probe"))
        result = run(lines(b"delete " + KEY, b"get " + KEY, b"hello"), unprivileged=True)
        self.assertSession(result, delete_error(b"Permission denied"), b"stays", HELLO)
        self.assertBystanderUntouched()
        self.assertEqual(snapshot()[NAME], b"stays")


class InjectedErrors(FaultCase):
    # (row, syscall, error, target, item before, session, replies, item after; None = absent). The
    # error fails the first call of syscall on target, an exact path or STAGING (a put's new file,
    # or the store directory's handle acting on it); (error, "1+") fails every call on a path.
    PUT_NEW = [b"put " + NAME + b" new", b"get " + KEY]
    CASES = [
        # Only the file system's "no such entry" makes an item absent: an item it could not look at
        # is an error, never "Item not found." nor a delete's "Okay.".
        ("look-up for get", "openat", "EIO", PATH, b"old", [b"get " + KEY, b"get " + KEY],
         [read_error(b"Input/output error"), b"old"], b"old"),
        ("look-up for get, no connection", "openat", "ENOTCONN", PATH, b"old", [b"get " + KEY],
         [read_error(b"Transport endpoint is not connected")], b"old"),
        ("status for get", "fstat,newfstatat", "EIO", PATH, b"old", [b"get " + KEY, b"get " + KEY],
         [read_error(b"Input/output error"), b"old"], b"old"),
        ("look-up for delete", "newfstatat", "EIO", PATH, b"old", [b"delete " + KEY, b"get " + KEY],
         [delete_error(b"Input/output error"), b"old"], b"old"),
        ("look-up, no such entry", "openat", "ENOENT", PATH, b"old",
         [b"get " + KEY, b"get " + KEY], [NOT_FOUND, b"old"], b"old"),
        ("look-up for delete, no such entry", "newfstatat", "ENOENT", PATH, b"old",
         [b"delete " + KEY, b"get " + KEY], [OKAY, b"old"], b"old"),
        # A stale handle is looked up again; one that stays stale is no answer either.
        ("look-up, stale once", "openat", "ESTALE", PATH, b"old", [b"get " + KEY], [b"old"],
         b"old"),
        ("look-up for get, always stale", "openat", ("ESTALE", "1+"), PATH, b"old",
         [b"get " + KEY], [read_error(b"Stale file handle")], b"old"),
        ("look-up for delete, always stale", "newfstatat", ("ESTALE", "1+"), PATH, b"old",
         [b"delete " + KEY], [delete_error(b"Stale file handle")], b"old"),
        # Every failure of a put before its rename leaves the old item whole and takes its new file
        # back: a full file system, a quota, an I/O error, the write-back failure reported by the
        # sync or only at close.
        ("the store's handle for put", "openat", "EMFILE", STORE, b"old", PUT_NEW,
         [write_error(b"Too many open files"), b"old"], b"old"),
        ("new file", "openat", "ENOSPC", STAGING, b"old", PUT_NEW,
         [write_error(b"No space left on device"), b"old"], b"old"),
        ("write, full", "write", "ENOSPC", STAGING, b"old", PUT_NEW,
         [write_error(b"No space left on device"), b"old"], b"old"),
        ("write, quota", "write", "EDQUOT", STAGING, b"old", PUT_NEW,
         [write_error(b"Disk quota exceeded"), b"old"], b"old"),
        ("sync of the new file", "fdatasync", "EIO", STAGING, b"old", PUT_NEW,
         [write_error(b"Input/output error"), b"old"], b"old"),
        ("close of the new file", "close", "EIO", STAGING, b"old", PUT_NEW,
         [write_error(b"Input/output error"), b"old"], b"old"),
        ("rename", "renameat", "EIO", STAGING, b"old", PUT_NEW,
         [write_error(b"Input/output error"), b"old"], b"old"),
        ("new item, write", "write", "EIO", STAGING, None, PUT_NEW + [b"list"],
         [write_error(b"Input/output error"), NOT_FOUND, Listing([BYSTANDER[0]])], None),
        ("new item, rename", "renameat", "ENOSPC", STAGING, None, PUT_NEW + [b"list"],
         [write_error(b"No space left on device"), NOT_FOUND, Listing([BYSTANDER[0]])], None),
        # The store's sync after the rename: the item has its new content, but nothing says it
        # lasts, so no "Okay.".
        ("sync of the store after a rename", "fsync", "EIO", STORE, b"old", PUT_NEW,
         [write_error(b"Input/output error"), b"new"], b"new"),
        # Nothing is lost once the whole content is read.
        ("close after read", "close", "EIO", PATH, b"old", [b"get " + KEY, b"hello"], [b"old", HELLO],
         b"old"),
        ("open for get", "openat", "EIO", PATH, b"old", [b"get " + KEY, b"get " + KEY],
         [read_error(b"Input/output error"), b"old"], b"old"),
        ("unlink", "unlink,unlinkat", "EIO", PATH, b"old", [b"delete " + KEY, b"get " + KEY],
         [delete_error(b"Input/output error"), b"old"], b"old"),
        ("unlink, busy", "unlink,unlinkat", "EBUSY", PATH, b"old", [b"delete " + KEY, b"get " + KEY],
         [delete_error(b"Device or resource busy"), b"old"], b"old"),
        ("reading the store", "getdents64", "EIO", STORE, b"old", [b"list", b"hello"],
         [list_error(b"Input/output error"), HELLO], b"old"),
        # A network file system's word for a file that another host removed or replaced: the
        # item is looked up again, and is what that finds; a handle that stays stale is an error.
        ("stale handle at open for get", "openat", "ESTALE", PATH, b"old", [b"get " + KEY],
         [b"old"], b"old"),
        ("stale handle at read", "read", "ESTALE", PATH, b"old", [b"get " + KEY], [b"old"],
         b"old"),
        ("stale handle at every read", "read", ("ESTALE", "1+"), PATH, b"old",
         [b"get " + KEY, b"hello"], [read_error(b"Stale file handle"), HELLO], b"old"),
        ("stale handle at unlink", "unlink,unlinkat", "ESTALE", PATH, b"old",
         [b"delete " + KEY, b"get " + KEY], [OKAY, NOT_FOUND], None),
        ("stale handle at every unlink", "unlink,unlinkat", ("ESTALE", "1+"), PATH, b"old",
         [b"delete " + KEY, b"get " + KEY], [delete_error(b"Stale file handle"), b"old"], b"old"),
        ("sync of the store after a removal", "fsync", "EIO", STORE, b"old",
         [b"delete " + KEY, b"get " + KEY], [delete_error(b"Input/output error"), NOT_FOUND], None),
    ]

    def prepare(self, before):
        self.setUp()
        if before is not None:
            write_item(NAME, before)

    def test_one_failing_call(self):
        for row, syscall, error, target, before, script, replies, after in self.CASES:
            with self.subTest(row):
                error, when = error if isinstance(error, tuple) else (error, 1)
                if target == STAGING:
                    self.prepare(before)
                    _, calls = trace_calls(lines(*script))
                    prefix = inject((syscall, "error=" + error, first_call(calls, syscall).nth))
                else:
                    prefix = inject_on_path(syscall, error, when, target)
                self.prepare(before)
                result = run(lines(*script), prefix=prefix, env=TRACED)
                self.assertSession(result, *replies)
                self.assertBystanderUntouched()
                self.assertEqual(snapshot().get(NAME), after)

    def test_a_new_file_that_cannot_be_taken_back(self):
        # The write fails and so does the removal of the new file: it stays, but it is no item, so
        # neither list nor get shows it, and the next put is whole.
        script = [b"put " + NAME + b" new", b"get " + KEY, b"list", b"put " + NAME + b" newer",
                  b"get " + KEY]
        self.prepare(None)
        _, calls = trace_calls(lines(*script))
        failed_write = ("write", "error=EIO", first_call(calls, "write").nth)
        # The removal is found in a run where the write fails.
        self.prepare(None)
        _, calls = trace_calls(lines(*script), faults=[failed_write])
        failed_removal = ("unlinkat", "error=EIO", first_call(calls, "unlinkat").nth)
        self.prepare(None)
        result = run(lines(*script), env=TRACED, prefix=inject(failed_write, failed_removal))
        self.assertSession(result, write_error(b"Input/output error"), NOT_FOUND,
                           Listing([BYSTANDER[0]]), OKAY, b"newer")
        left = [n for n in snapshot() if n.startswith(b".quenvara-put")]
        self.assertEqual(len(left), 1, "the new file that could not be removed")
        self.assertEqual(snapshot()[NAME], b"newer")

    def nth_call_loop(self, syscall, error, script, check, mark):
        """Runs script with each call of syscall that acts on mark failing in turn (found by a dry
        run), until a run has no error line; check(n, replies) judges the run where the nth such
        call failed. Returns the number of faulty runs."""
        self.setUp()
        write_item(NAME, b"c0")
        _, calls = trace_calls(lines(*script))
        chosen = [c.nth for c in calls if c.name == syscall and mark in c.text]
        for n, nth in enumerate(chosen, 1):
            self.setUp()
            write_item(NAME, b"c0")
            result = run(lines(*script), prefix=inject((syscall, "error=" + error, nth)), env=TRACED)
            self.assertEqual((result.stderr, result.status), (b"", 0), "N=%d" % n)
            replies = result.stdout.split(b"\n")
            self.assertEqual(replies[0], BANNER)
            self.assertEqual(replies[-2:], [GOODBYE, b""], "N=%d: the session went on" % n)
            replies = replies[1:-2]
            self.assertTrue(any(r.startswith(b"Error: ") for r in replies), "N=%d" % n)
            check(n, replies)
            self.assertBystanderUntouched()
        return len(chosen)

    def test_nth_write(self):
        # Three puts, each read back. The put whose write fails answers with the error line and
        # leaves the item as the put before left it; the puts around it are whole.
        script = [b"put " + NAME + b" c1", b"get " + KEY, b"put " + NAME + b" c2", b"get " + KEY,
                  b"put " + NAME + b" c3", b"get " + KEY, b"hello"]
        for error, reason in [("EIO", b"Input/output error"), ("ENOSPC", b"No space left on device")]:
            with self.subTest(error):
                def check(n, replies):
                    expected = [OKAY, b"c1", OKAY, b"c2", OKAY, b"c3", HELLO]
                    expected[2 * (n - 1):2 * n] = [write_error(reason), b"c%d" % (n - 1)]
                    self.assertEqual(replies, expected, "N=%d" % n)
                    self.assertEqual(snapshot()[NAME], b"c3" if n < 3 else b"c2")

                self.assertEqual(self.nth_call_loop("write", error, script, check, ".quenvara-put"), 3)

    def test_nth_read(self):
        # However many reads a get takes, the one whose read fails answers the error line, the
        # others the whole item, and the failing get moves on as N grows.
        failing = []

        def check(n, replies):
            errors = [i for i, r in enumerate(replies[:3]) if r == read_error(b"Input/output error")]
            self.assertEqual(len(errors), 1, "N=%d: %r" % (n, replies))
            self.assertEqual([r for i, r in enumerate(replies[:3]) if i not in errors], [b"c0"] * 2)
            self.assertEqual(replies[3:], [HELLO])
            failing.append(errors[0])

        runs = self.nth_call_loop("read", "EIO", [b"get " + KEY] * 3 + [b"hello"], check, PATH)
        self.assertGreaterEqual(runs, 3)
        self.assertEqual(failing, sorted(failing))
        self.assertEqual(set(failing), {0, 1, 2})

    def test_nth_unlink(self):
        # The item is stored and deleted three times: the delete whose unlink fails answers the
        # error line and the item stays, as it was, until the next put replaces it.
        script = [b"put " + NAME + b" c1", b"delete " + KEY, b"get " + KEY, b"put " + NAME + b" c2",
                  b"delete " + KEY, b"get " + KEY, b"put " + NAME + b" c3", b"delete " + KEY,
                  b"get " + KEY, b"hello"]

        def check(n, replies):
            expected = [OKAY, OKAY, NOT_FOUND] * 3 + [HELLO]
            expected[3 * n - 2:3 * n] = [delete_error(b"Input/output error"), b"c%d" % n]
            self.assertEqual(replies, expected, "N=%d" % n)
            self.assertEqual(snapshot().get(NAME), b"c3" if n == 3 else None)

        self.assertEqual(self.nth_call_loop("unlink", "EIO", script, check, PATH), 3)


class OlderVersionsFiles(FaultCase):
    def test_an_item_an_older_version_is_creating_reads_as_absent(self):
        # Older versions marked a new item's file with the sticky bit until its content was whole;
        # such a host may share the store during an upgrade.
        write_item(NAME, b"", mode=0o1644)
        result = run(lines(b"get " + KEY, b"put " + NAME + b" new", b"get " + KEY))
        self.assertSession(result, NOT_FOUND, OKAY, b"new")


class NoLocks(FaultCase):
    def test_a_lock_held_on_an_item_stalls_nothing(self):
        # An older version's session, or any program, holding the item's lock never makes a
        # command wait: no command takes one.
        write_item(NAME, b"old")
        with open(PATH, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            result = run(lines(b"get " + KEY, b"put " + NAME + b" new", b"get " + KEY,
                               b"delete " + KEY, b"get " + KEY))
        self.assertSession(result, b"old", OKAY, b"new", OKAY, NOT_FOUND)
        self.assertBystanderUntouched()


class Durability(FaultCase):
    """"Okay." only once the change is on stable storage: a put's new file synced before it takes
    the item's name, then the store directory synced, before the reply is written; a removal synced
    in the store directory before its reply."""

    def events(self, calls):
        """The syncs, renames and removals with what they act on, and each reply, in order."""
        found = []
        for call in calls:
            if call.name in ("fdatasync", "fsync"):
                target = call.text.split("<", 1)[1].split(">", 1)[0]
                found.append((call.name, "new file" if ".quenvara-put" in target else target))
            elif call.name.startswith("rename"):
                found.append(("rename", None))
            elif call.name.startswith("unlink"):
                found.append(("unlink", None))
            elif call.name == "write" and call.text.split("(", 1)[1].startswith("1<"):
                found.append(("reply", call.text.split(", ", 1)[1].split('"')[1]))
        return found

    def test_sync_comes_before_the_reply(self):
        put = [("fdatasync", "new file"), ("rename", None), ("fsync", STORE), ("reply", "Okay.\\n")]
        cases = [
            ("put of a new item", [b"put " + NAME + b" new"], put),
            ("put replacing an item", [b"put " + NAME + b" new", b"put " + NAME + b" newer"],
             put + put),
            ("delete", [b"put " + NAME + b" new", b"delete " + KEY],
             put + [("unlink", None), ("fsync", STORE), ("reply", "Okay.\\n")]),
        ]
        for row, script, expected in cases:
            with self.subTest(row):
                self.setUp()
                result, calls = trace_calls(lines(*script))
                self.assertEqual(result.status, 0)
                # The banner and Goodbye are replies too; only the commands' own matter here.
                got = [e for e in self.events(calls) if e[0] != "reply" or e[1] not in (
                    "Welcome to Quenvara\\n", "Goodbye.\\n")]
                self.assertEqual(got, expected)


class Stop(FaultCase):
    """SIGTERM, as a stop of the service sends it, never cuts a command: the command in progress
    ends, reply included, then the session says "Goodbye." and ends with status 0; the lines after
    it are not carried out."""

    def test_during_a_command(self):
        # The signal arrives as the put enters each of its calls in turn.
        big = b"n" * (1 << 20)
        script = [b"put " + NAME + b" " + big, b"get " + KEY, b"put " + NAME + b" x"]
        write_item(NAME, b"old")
        _, calls = trace_calls(lines(*script))
        for call in command_calls(calls, 0)[:-1]:
            with self.subTest(call.text[:60]):
                self.setUp()
                write_item(NAME, b"old")
                result = run(lines(*script), env=TRACED,
                             prefix=inject((call.name, "signal=SIGTERM", call.nth)))
                self.assertSession(result, OKAY)
                self.assertEqual(snapshot()[NAME], big)
                self.assertBystanderUntouched()

    def test_between_commands(self):
        # Waiting for a line, the session ends at once; a line it is still reading is dropped.
        for kind in ("pipe", "socket"):
            with self.subTest(kind):
                self.setUp()
                talk = Conversation(kind)
                self.addCleanup(talk.finish, 0)
                client = talk.client
                self.assertEqual(client.line(), BANNER)
                self.assertEqual(client.ask(b"put " + NAME + b" whole"), [OKAY])
                client.send(b"put " + NAME + b" half")
                os.kill(talk.proc.pid, signal.SIGTERM)
                self.assertEqual(client.rest(), GOODBYE + b"\n")
                self.assertEqual(talk.finish(), (0, b""))
                self.assertEqual(snapshot()[NAME], b"whole")


class ReaderGone(StoreTestCase):
    """The reader of standard output goes away while a long reply is being written: the process
    ends at once, with a non-zero status, without waiting for more input."""

    def check(self, kind, close_reader):
        write_item(NAME, b"z" * (16 << 20))
        talk = Conversation(kind)
        self.addCleanup(talk.finish, 0)
        self.assertEqual(talk.receive(len(BANNER) + 1), BANNER + b"\n")
        talk.send(b"get " + KEY + b"\n")
        self.assertTrue(talk.receive(1), "the reply has begun")
        close_reader(talk)
        began = time.monotonic()
        status, stderr = talk.finish(timeout=10)
        self.assertLess(time.monotonic() - began, 5, "ended promptly")
        self.assertEqual((status, stderr), (1, b""), "exit status and standard error")

    def test_pipe(self):
        self.check("pipe", lambda talk: talk.proc.stdout.close())

    def test_socket(self):
        # The peer closes its end entirely, input included: the pending reply must still end it.
        self.check("socket", lambda talk: talk.socket.close())


if __name__ == "__main__":
    unittest.main()
