"""Store commands whose file operations fail, beyond the plain store faults of the e2e suite:
a read-only store refusing delete, permissions refusing read and remove, I/O errors injected into
one system call on the item's own file (strace, SQLite's method from outside: fail the Nth call,
for N = 1, 2, ... until the session runs clean), a stop (SIGTERM) during a command and between
commands, and a reader that goes away in the middle of a reply.

Each case checks one "Error: " line where the failing command answers, never "Okay." for it, the
session going on with the next command, and every other file of the store untouched.
"""

import fcntl
import os
import signal
import stat
import time
import unittest

from quenvara_support import (BANNER, ENVIRONMENT, GOODBYE, LIST_ERROR, NOT_FOUND, OKAY, STORE, Conversation,
                              Listing, StoreTestCase, binary, curry, digest, item_error, item_path,
                              kill_group, lines, make_store_read_only, quote, run, snapshot, start,
                              wait_for, write_item)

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


# LeakSanitizer cannot work in a traced process; the rest of a sanitized build's checks still run.
TRACED = dict(ENVIRONMENT, ASAN_OPTIONS=":".join(
    filter(None, [ENVIRONMENT.get("ASAN_OPTIONS"), "detect_leaks=0"])))


def inject(syscall, error, when=1, path=PATH):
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
    # (row, syscall, error, path, item before, session, replies, item after; None = absent). The
    # error fails the first call; (error, "1+") every call.
    CASES = [
        # Only the file system's "no such entry" makes an item absent: an item it could not look at
        # is an error, never "Item not found." nor a delete's "Okay.".
        ("look-up for get", "newfstatat", "EIO", PATH, b"old", [b"get " + KEY, b"get " + KEY],
         [read_error(b"Input/output error"), b"old"], b"old"),
        ("look-up for get, no connection", "newfstatat", "ENOTCONN", PATH, b"old", [b"get " + KEY],
         [read_error(b"Transport endpoint is not connected")], b"old"),
        ("look-up for delete", "newfstatat", "EIO", PATH, b"old", [b"delete " + KEY, b"get " + KEY],
         [delete_error(b"Input/output error"), b"old"], b"old"),
        ("look-up, no such entry", "newfstatat", "ENOENT", PATH, b"old",
         [b"get " + KEY, b"get " + KEY], [NOT_FOUND, b"old"], b"old"),
        # A stale handle is looked up again; one that stays stale is no answer either.
        ("look-up, stale once", "newfstatat", "ESTALE", PATH, b"old", [b"get " + KEY], [b"old"],
         b"old"),
        ("look-up, always stale", "newfstatat", ("ESTALE", "1+"), PATH, b"old",
         [b"get " + KEY, b"delete " + KEY], [read_error(b"Stale file handle"),
                                             delete_error(b"Stale file handle")], b"old"),
        ("open for put", "openat", "EMFILE", PATH, b"old", [b"put " + NAME + b" new", b"get " + KEY],
         [write_error(b"Too many open files"), b"old"], b"old"),
        ("lock for put", "flock", "ENOLCK", PATH, b"old", [b"put " + NAME + b" new", b"get " + KEY],
         [write_error(b"No locks available"), b"old"], b"old"),
        # The reservation for a longer content answers a full file system or quota while the old
        # content is whole.
        ("reservation, quota", "fallocate", "EDQUOT", PATH, b"old",
         [b"put " + NAME + b" newer", b"get " + KEY], [write_error(b"Disk quota exceeded"), b"old"],
         b"old"),
        ("reservation, full", "fallocate", "ENOSPC", PATH, b"old",
         [b"put " + NAME + b" newer", b"get " + KEY],
         [write_error(b"No space left on device"), b"old"], b"old"),
        # A file system that cannot reserve gets the plain order: cut, then write.
        ("reservation not supported", "fallocate", "EOPNOTSUPP", PATH, b"old",
         [b"put " + NAME + b" newer", b"get " + KEY], [OKAY, b"newer"], b"newer"),
        ("reservation not supported, write fails", "fallocate,write", "EOPNOTSUPP", PATH, b"old",
         [b"put " + NAME + b" newer", b"get " + KEY],
         [write_error(b"Operation not supported"), b""], b""),
        # A content that fits in the old one's blocks needs no reservation: none is asked for.
        ("no reservation within the old content", "fallocate", "ENOSPC", PATH, b"older",
         [b"put " + NAME + b" new", b"get " + KEY], [OKAY, b"new"], b"new"),
        # The cut to the new length comes after the write: a failure there leaves the new content
        # over the start of the old one (shorter old content would have nothing left over).
        ("cut to length", "ftruncate", "EIO", PATH, b"older", [b"put " + NAME + b" new", b"hello"],
         [write_error(b"Input/output error"), HELLO], b"newer"),
        # A put that made the file and failed takes it back: no item nobody stored.
        ("new item, reservation", "fallocate", "ENOSPC", PATH, None,
         [b"put " + NAME + b" new", b"get " + KEY, b"list"],
         [write_error(b"No space left on device"), NOT_FOUND, Listing([BYSTANDER[0]])], None),
        ("new item, write", "write", "EIO", PATH, None,
         [b"put " + NAME + b" new", b"get " + KEY, b"list"],
         [write_error(b"Input/output error"), NOT_FOUND, Listing([BYSTANDER[0]])], None),
        ("new item, lock", "flock", "ENOLCK", PATH, None,
         [b"put " + NAME + b" new", b"get " + KEY], [write_error(b"No locks available"), NOT_FOUND],
         None),
        ("new item, sync", "fsync", "EIO", PATH, None,
         [b"put " + NAME + b" new", b"get " + KEY], [write_error(b"Input/output error"), NOT_FOUND],
         None),
        # A new item that failed and could not be taken back either stays marked unfinished: it
        # reads as absent, not as the empty content nobody stored, until a put completes it.
        ("new item, write and its removal", "write,unlink,unlinkat", "EIO", PATH, None,
         [b"put " + NAME + b" new", b"get " + KEY, b"put " + NAME + b" newer", b"get " + KEY],
         [write_error(b"Input/output error"), NOT_FOUND, OKAY, b"newer"], b"newer"),
        # The write-back failure that some file systems report only at close: the bytes are there,
        # but the put did not complete, so no "Okay.".
        ("close after write", "close", "EIO", PATH, b"old", [b"put " + NAME + b" new", b"hello"],
         [write_error(b"Input/output error"), HELLO], b"new"),
        # Nothing is lost once the whole content is read.
        ("close after read", "close", "EIO", PATH, b"old", [b"get " + KEY, b"hello"], [b"old", HELLO],
         b"old"),
        ("open for get", "openat", "EIO", PATH, b"old", [b"get " + KEY, b"get " + KEY],
         [read_error(b"Input/output error"), b"old"], b"old"),
        ("lock for get", "flock", "ENOLCK", PATH, b"old", [b"get " + KEY, b"get " + KEY],
         [read_error(b"No locks available"), b"old"], b"old"),
        ("lock for delete", "flock", "ENOLCK", PATH, b"old", [b"delete " + KEY, b"get " + KEY],
         [delete_error(b"No locks available"), b"old"], b"old"),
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
        ("stale handle at open for put", "openat", "ESTALE", PATH, b"old",
         [b"put " + NAME + b" new", b"get " + KEY], [OKAY, b"new"], b"new"),
        ("stale handle at unlink", "unlink,unlinkat", "ESTALE", PATH, b"old",
         [b"delete " + KEY, b"get " + KEY], [OKAY, NOT_FOUND], None),
        ("stale handle at every unlink", "unlink,unlinkat", ("ESTALE", "1+"), PATH, b"old",
         [b"delete " + KEY, b"get " + KEY], [delete_error(b"Stale file handle"), b"old"], b"old"),
        # The write-back failure reported by the sync before "Okay.": the new bytes may be there,
        # but nothing says they last.
        ("sync of the item", "fdatasync", "EIO", PATH, b"old", [b"put " + NAME + b" new", b"hello"],
         [write_error(b"Input/output error"), HELLO], b"new"),
        ("sync of the store after a create", "fsync", "EIO", STORE, b"old",
         [b"put fresh new", b"hello"],
         [b'Error: cannot write item "fresh": Input/output error', HELLO], b"old"),
        ("sync of the store after a removal", "fsync", "EIO", STORE, b"old",
         [b"delete " + KEY, b"get " + KEY], [delete_error(b"Input/output error"), NOT_FOUND], None),
    ]

    def test_one_failing_call(self):
        for row, syscall, error, path, before, script, replies, after in self.CASES:
            with self.subTest(row):
                self.setUp()
                if before is not None:
                    write_item(NAME, before)
                error, when = error if isinstance(error, tuple) else (error, 1)
                result = run(lines(*script), prefix=inject(syscall, error, when, path), env=TRACED)
                self.assertSession(result, *replies)
                self.assertBystanderUntouched()
                self.assertEqual(snapshot().get(NAME), after)

    def nth_call_loop(self, syscall, error, script, check):
        """Runs script with the Nth call failing, N = 1, 2, ... until a run has no error line;
        check(n, replies) judges each faulty run. Returns the number of faulty runs."""
        for n in range(1, 50):
            self.setUp()
            write_item(NAME, b"c0")
            result = run(lines(*script), prefix=inject(syscall, error, n), env=TRACED)
            self.assertEqual((result.stderr, result.status), (b"", 0), "N=%d" % n)
            replies = result.stdout.split(b"\n")
            self.assertEqual(replies[0], BANNER)
            self.assertEqual(replies[-2:], [GOODBYE, b""], "N=%d: the session went on" % n)
            replies = replies[1:-2]
            if not any(r.startswith(b"Error: ") for r in replies):
                return n - 1
            check(n, replies)
            self.assertBystanderUntouched()
        self.fail("still failing after 50 calls")

    def test_nth_write(self):
        # Three puts, each read back. The put whose write fails answers with the error line and
        # leaves the item as the put before left it (the injected failure refuses the whole write
        # before a byte changes, and the cut to length comes after it); the puts around it are
        # whole.
        script = [b"put " + NAME + b" c1", b"get " + KEY, b"put " + NAME + b" c2", b"get " + KEY,
                  b"put " + NAME + b" c3", b"get " + KEY, b"hello"]
        for error, reason in [("EIO", b"Input/output error"), ("ENOSPC", b"No space left on device")]:
            with self.subTest(error):
                def check(n, replies):
                    expected = [OKAY, b"c1", OKAY, b"c2", OKAY, b"c3", HELLO]
                    expected[2 * (n - 1):2 * n] = [write_error(reason), b"c%d" % (n - 1)]
                    self.assertEqual(replies, expected, "N=%d" % n)
                    self.assertEqual(snapshot()[NAME], b"c3" if n < 3 else b"c2")

                self.assertEqual(self.nth_call_loop("write", error, script, check), 3)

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

        runs = self.nth_call_loop("read", "EIO", [b"get " + KEY] * 3 + [b"hello"], check)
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

        self.assertEqual(self.nth_call_loop("unlink,unlinkat", "EIO", script, check), 3)


class UnfinishedItem(FaultCase):
    def test_read_while_the_put_that_creates_it_waits_for_its_lock(self):
        # The writer is held for two seconds after creating the item's file, before it locks it:
        # a reader that comes then finds an empty file that no put stored, and takes it for absent.
        writer = start(["strace", "-f", "-qq", "-o", "/dev/null", "-P", PATH, "-e",
                        "inject=flock:delay_enter=2000000", "--", binary()], env=TRACED)
        self.addCleanup(kill_group, writer)
        writer.stdin.write(lines(b"put " + NAME + b" new"))
        writer.stdin.flush()
        wait_for(lambda: os.path.exists(PATH), 10, "the writer creates the item's file")
        self.assertSession(run(lines(b"get " + KEY, b"list"), env=TRACED), NOT_FOUND,
                           Listing([BYSTANDER[0], NAME]))
        out, _ = writer.communicate(lines(b"get " + KEY), timeout=30)
        self.assertEqual(out, lines(BANNER, OKAY, b"new", GOODBYE))
        self.assertFalse(os.stat(PATH).st_mode & stat.S_ISVTX, "no mark left on a whole item")


class DeleteUnderLock(FaultCase):
    def test_delete_waits_for_the_items_lock(self):
        # Whoever holds the item's lock (a get or put of another session or host) is done with
        # the file before a delete removes it.
        write_item(NAME, b"old")
        with open(PATH, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_SH)
            session = start([binary()])
            self.addCleanup(kill_group, session)
            session.stdin.write(lines(b"delete " + KEY))
            session.stdin.flush()
            time.sleep(1)
            self.assertTrue(os.path.exists(PATH), "the delete went on while the item was locked")
        out, _ = session.communicate(lines(b"get " + KEY), timeout=30)
        self.assertEqual(out, lines(BANNER, OKAY, NOT_FOUND, GOODBYE))
        self.assertBystanderUntouched()


class Durability(FaultCase):
    """"Okay." only once the change is on stable storage: the item's data synced, and the store
    directory too when the item was created or removed, before the reply is written."""

    def trace(self, script):
        log = os.path.join("/home", "durability.trace")
        result = run(lines(*script), env=TRACED, prefix=[
            "strace", "-f", "-qq", "-y", "-o", log, "-e",
            "trace=fdatasync,fsync,unlink,unlinkat,write", "--"])
        with open(log) as f:
            calls = f.read().splitlines()
        os.unlink(log)
        return result, calls

    def events(self, calls):
        """The syncs and removals with the file they act on, and each reply write, in order."""
        found = []
        for call in calls:
            call = call.split(None, 1)[1] if call[:1].isdigit() else call  # the pid, under -f
            name = call.split("(", 1)[0]
            if name in ("fdatasync", "fsync"):
                found.append((name, call.split("<", 1)[1].split(">", 1)[0]))
            elif name.startswith("unlink"):
                found.append(("unlink", None))
            elif name == "write" and call.startswith(("write(1,", "write(1<")):
                found.append(("reply", call.split(", ", 1)[1].split('"')[1]))
        return found

    def test_sync_comes_before_the_reply(self):
        item, store = PATH, STORE
        cases = [
            # fsync, not fdatasync: the new file's mode changes once it is whole, and must last.
            ("put of a new item", [b"put " + NAME + b" new"],
             [("fsync", item), ("fsync", store), ("reply", "Okay.\\n")]),
            ("put replacing an item", [b"put " + NAME + b" new", b"put " + NAME + b" newer"],
             [("fsync", item), ("fsync", store), ("reply", "Okay.\\n"),
              ("fdatasync", item), ("reply", "Okay.\\n")]),
            ("delete", [b"put " + NAME + b" new", b"delete " + KEY],
             [("fsync", item), ("fsync", store), ("reply", "Okay.\\n"),
              ("unlink", None), ("fsync", store), ("reply", "Okay.\\n")]),
        ]
        for row, script, expected in cases:
            with self.subTest(row):
                self.setUp()
                result, calls = self.trace(script)
                self.assertEqual(result.status, 0)
                # The banner and Goodbye are replies too; only the commands' own matter here.
                got = [e for e in self.events(calls)
                       if e[0] != "reply" or e[1] not in ("Welcome to Quenvara\\n", "Goodbye.\\n")]
                self.assertEqual(got, expected)


class Stop(FaultCase):
    """SIGTERM, as a stop of the service sends it, never cuts a command: the command in progress
    ends, reply included, then the session says "Goodbye." and ends with status 0; the lines after
    it are not carried out."""

    def test_during_a_command(self):
        # The signal arrives as the put enters each of its calls on the item file in turn.
        big = b"n" * (1 << 20)
        for syscall in ("flock", "fallocate", "write", "ftruncate", "fdatasync"):
            with self.subTest(syscall):
                self.setUp()
                write_item(NAME, b"old")
                result = run(lines(b"put " + NAME + b" " + big, b"get " + KEY, b"put " + NAME + b" x"),
                             env=TRACED, prefix=[
                                 "strace", "-f", "-qq", "-o", "/dev/null", "-P", PATH, "-e",
                                 "inject=%s:signal=SIGTERM:when=1" % syscall, "--"])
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
