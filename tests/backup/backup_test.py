"""quenvara-backup against real stores and the real console: backups taken while sessions replace
items hold only whole contents; backup, restore into an empty store and the store is the same byte
for byte; an archive that is cut or damaged is refused before anything is written; restore never
replaces items unless told to; verify says what differs; every backup run leaves its figures for Prometheus's node exporter.

Run inside tests/in-store-ns.sh with QUENVARA and QUENVARA_BACKUP set (CTest does); every test
case gets an empty tmpfs on the store directory.
"""

import itertools
import os
import shutil
import subprocess
import tarfile
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from quenvara_test.client import wait_for
from quenvara_test.programs import backup_binary, really_root
from quenvara_test.reference import OKAY, quote
from quenvara_test.sessions import (kill_group, lines, reachable_binary, run, run_session,
                                    setpriv_prefix, start)
from quenvara_test.store import (DIR, STORE, item_path, mount_ext4_store, require_private_store,
                                 snapshot, write_item)
from quenvara_test.store_case import StoreTestCase
from quenvara_test.syscall_trace import TRACED

ARCHIVE = "/home/store.tar"
OTHER_STORE = "/home/other-store"
END_ENTRY = b"quenvara-backup/end"
TROUBLE = 2  # a refused archive, a failed file operation, a wrong call
REFUSED = b"the archive is refused, nothing was written: "


def backup_tool(*args, timeout=120):
    return run_session([backup_binary(), *args], b"", timeout=timeout)


def reachable_backup_binary():
    """The backup tool copied to where any user can run it, beside the console's copy."""
    path = os.path.join(os.path.dirname(reachable_binary()), "quenvara-backup")
    if not os.path.exists(path):
        shutil.copy(backup_binary(), path)
        os.chmod(path, 0o755)
    return path


def archive_items(path):
    """{name: content} of the archive's items, as Python's own tar reader sees them."""
    items = {}
    with tarfile.open(path, encoding="utf-8", errors="surrogateescape") as tar:
        for member in tar:
            name = member.name.encode("utf-8", "surrogateescape")
            if name != END_ENTRY:
                assert member.isfile(), "entry %r is not a regular file" % name
                items[name] = tar.extractfile(member).read()
    return items


def entry_offsets(path):
    """[(name, offset of its first header, offset of its content)] in archive order."""
    with tarfile.open(path, encoding="utf-8", errors="surrogateescape") as tar:
        return [(m.name.encode("utf-8", "surrogateescape"), m.offset, m.offset_data) for m in tar]


class BackupWhileServing(StoreTestCase):
    """Writers replace every item again and again, each time with one of its two contents, while
    backups run: every backup holds every item once, as one of its two contents, whole. Two stores:
    many items, and a few large ones whose writes last long enough that a backup reading a file
    being written would copy some half-written. The store is ext4, where a replaced item keeps its
    place in the directory; on tmpfs a backup under way may miss an item being replaced (a renamed
    entry moves to the end of the directory there)."""

    WRITERS = 4
    SCENARIOS = [  # items, length of the long content, backups
        (3000, 14000, 3),
        (8, 1 << 20, 25),
    ]

    def start_writer(self, number, batches, stop):
        """A session fed its batches in turn, round and round, until stop is set; its replies go
        to a file. Returns the file's path and a function that ends the session and gives the
        number of puts sent and its status and standard error."""
        output = "/home/writer%d.out" % number
        with open(output, "wb") as stdout:
            proc = start(stdout=stdout)
        self.addCleanup(kill_group, proc)
        sent = [0]

        def feed():
            for batch in itertools.cycle(batches):  # each holds one put per item
                if stop.is_set():
                    break
                proc.stdin.write(batch)
                proc.stdin.flush()
                sent[0] += batch.count(b"\n")
            proc.stdin.close()

        feeder = threading.Thread(target=feed)
        feeder.start()

        def finish():
            feeder.join()
            status = proc.wait(timeout=300)
            with proc.stderr:
                return sent[0], status, proc.stderr.read()

        return output, finish

    def test_every_item_of_a_backup_is_one_whole_content(self):
        for scenario in self.SCENARIOS:
            with self.subTest(items=scenario[0], long=scenario[1]):
                mount_ext4_store(self, "256M")
                self.check_backups_while_writing(*scenario)

    def check_backups_while_writing(self, count, long_length, backups):
        names = [b"item%05d" % i for i in range(count)]
        # Lengths far apart, so a mix or a cut differs from both.
        whole = {name: ((b"L%05d." % i) * (long_length // 7), b"s%05d" % i)
                 for i, name in enumerate(names)}
        result = run(lines(*[b"put " + n + b" " + whole[n][1] for n in names]))
        self.assertEqual(result.stdout.count(OKAY + b"\n"), count)
        stop = threading.Event()
        self.addCleanup(stop.set)
        writers = []
        for w in range(self.WRITERS):
            mine = names[w::self.WRITERS]
            batches = [lines(*[b"put %s %s" % (n, whole[n][r]) for n in mine]) for r in (0, 1)]
            writers.append(self.start_writer(w, batches, stop))
        outputs = [output for output, _ in writers]
        # Each writer has answered a put: they are all at work before the first backup starts.
        wait_for(lambda: all(os.path.getsize(o) > 40 for o in outputs), 30, "every writer's first Okay.")

        try:
            replies_before = [os.path.getsize(o) for o in outputs]
            for _ in range(backups):
                self.check_backup(names, whole)
            # Every writer put items while the backups read them (a backup of a few items can be
            # quicker than one put of a large one).
            self.assertTrue(all(os.path.getsize(o) > size for o, size in zip(outputs, replies_before)),
                            "a writer stood still during the backups")
        finally:
            stop.set()
            ended = [finish() for _, finish in writers]
        for w, (sent, status, err) in enumerate(ended):
            self.assertEqual((status, err), (0, b""), "writer %d" % w)
            with open(outputs[w], "rb") as f:
                self.assertEqual(f.read().count(OKAY + b"\n"), sent, "writer %d: every put Okay." % w)

    def check_backup(self, names, whole):
        result = backup_tool("backup", ARCHIVE)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stderr.startswith(b"quenvara-backup: backed up %d items, "
                                                 % len(names)), result.stderr)
        items = archive_items(ARCHIVE)
        self.assertEqual(sorted(items), names, "every item, once")
        bad = [n for n in names if items[n] not in whole[n]]
        self.assertEqual(bad[:5], [], "items that are no whole content (%d in all)" % len(bad))


# Names a store may hold: put's own (with "/" removed) and files placed there by others, with any
# byte but "/", NUL and the control characters.
ODD_NAMES = [b"plain", b"n\xff\xfe", b"caf\xc3\xa9", b"sp ace", b".hidden", b"...", b"-dash",
             b"\\back", b"*?[", b"x" * 255, b"quenvara-backup"]
ODD_CONTENTS = [b"", b"\x00\xff\n\r\x1b[2J", bytes(range(256)) * 40, os.urandom(300000)]


class RoundTrip(StoreTestCase):
    def fill_odd_store(self):
        result = run(lines(b"put a/b/c put-made", b"put " + b"\xe2\x82\xac" + b" euro"))
        self.assertEqual(result.stdout.count(OKAY), 2)
        for i, name in enumerate(ODD_NAMES):
            write_item(name, ODD_CONTENTS[i % len(ODD_CONTENTS)])
        return snapshot()

    def test_backup_then_restore_into_an_empty_store_is_byte_identical(self):
        before = self.fill_odd_store()
        for target in (ARCHIVE, "-"):
            with self.subTest(target=target):
                self.fresh_store()
                for name, content in before.items():
                    write_item(name, content)
                if target == "-":
                    with open(ARCHIVE, "wb") as f:
                        result = run_session([backup_binary(), "backup", "-"], b"", stdout=f)
                else:
                    result = backup_tool("backup", ARCHIVE)
                self.assertEqual(result.status, 0, result.stderr)
                if target != "-":  # it holds every item: for its owner alone
                    self.assertEqual(os.stat(ARCHIVE).st_mode & 0o777, 0o600)
                # Any tar reader sees the items as they are.
                self.assertEqual(archive_items(ARCHIVE), before)
                self.fresh_store()
                result = backup_tool("restore", ARCHIVE)
                self.assertEqual((result.status, result.stdout), (0, b""), result.stderr)
                self.assertStore(before)
                self.assertEqual(backup_tool("verify", ARCHIVE)[::2], (b"", 0))

    def test_entries_that_are_not_items_are_named_and_left_out(self):
        write_item(b"item", b"content")
        with open("/home/secret", "wb") as f:
            f.write(b"outside the store")
        os.symlink(b"/home/secret", item_path(b"link"))
        os.mkfifo(item_path(b"fifo"))  # opened, it would block the backup
        os.mkdir(item_path(b"dir"))
        write_item(b"esc\x1b[2J", b"x")
        result = backup_tool("backup", ARCHIVE, timeout=30)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(archive_items(ARCHIVE), {b"item": b"content"})
        self.assertEqual(sorted(result.stderr.splitlines()), [
            b"quenvara-backup: backed up 1 items, 7 bytes",
            b'quenvara-backup: skipped "dir": a directory, not an item',
            b'quenvara-backup: skipped "esc\\ESC[2J": put refuses its name: a name cannot hold '
            b"the character ESC",
            b'quenvara-backup: skipped "fifo": a FIFO, not an item',
            b'quenvara-backup: skipped "link": a symbolic link, not an item'])

    def test_a_stale_handle_is_looked_up_again_never_taken_for_a_removed_item(self):
        # The handle a network file system gives for a file another host replaced: the item is
        # still there, and left out it would make a backup that lacks it and says it succeeded.
        write_item(b"item", b"content")
        for when, status, items in [("1", 0, {b"item": b"content"}), ("1+", TROUBLE, None)]:
            with self.subTest(when=when):
                result = run_session(["strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                      item_path(b"item").decode(), "-e",
                                      "inject=openat:error=ESTALE:when=" + when, "--",
                                      backup_binary(), "backup", ARCHIVE], b"", env=TRACED)
                self.assertEqual(result.status, status, result.stderr)
                if items is not None:
                    self.assertEqual(archive_items(ARCHIVE), items)
                else:
                    self.assertIn(b"Stale file handle", result.stderr)

    def test_a_failed_backup_leaves_the_old_archive_and_nothing_else(self):
        write_item(b"big", os.urandom(200000))
        os.makedirs("/home/small", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "small-archive", "/home/small"],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "/home/small"])
        with open("/home/small/store.tar", "wb") as f:
            f.write(b"the previous archive")
        result = backup_tool("backup", "/home/small/store.tar")
        self.assertEqual(result.status, TROUBLE)
        self.assertIn(b"No space left on device", result.stderr)
        self.assertEqual(os.listdir("/home/small"), ["store.tar"])
        with open("/home/small/store.tar", "rb") as f:
            self.assertEqual(f.read(), b"the previous archive")


METRICS_DIR = "/home/metrics"
METRICS = METRICS_DIR + "/backup.prom"
FIGURES = ["quenvara_backup_last_run_timestamp_seconds", "quenvara_backup_last_duration_seconds",
           "quenvara_backup_last_success", "quenvara_backup_last_success_timestamp_seconds",
           "quenvara_backup_items", "quenvara_backup_bytes"]


def read_figures(path=METRICS):
    """{name: value} of the figures file, parsed as Prometheus parses it: every figure a gauge with
    its help text, one sample each, no labels."""
    with open(path) as f:
        families = list(text_string_to_metric_families(f.read()))
    assert [family.name for family in families] == FIGURES, [family.name for family in families]
    figures = {}
    for family in families:
        assert family.type == "gauge" and family.documentation, family
        (sample,) = family.samples
        assert sample.labels == {} and sample.timestamp is None, sample
        figures[family.name] = sample.value
    return figures


class Figures(StoreTestCase):
    ITEMS = {b"alpha": b"first content", b"beta": b"B" * 3000}

    def setUp(self):
        super().setUp()
        os.mkdir(METRICS_DIR)
        self.addCleanup(shutil.rmtree, METRICS_DIR)
        # As the packaged units run it: nothing the tool makes is readable by others unless it says so.
        self.addCleanup(os.umask, os.umask(0o077))

    def timed_backup(self, archive):
        before = time.time()
        result = backup_tool("backup", "--metrics-file=" + METRICS, archive)
        return result, before, time.time()

    def test_each_run_leaves_its_figures_and_a_failure_keeps_the_last_success(self):
        failed = "/home/no-such-directory/store.tar"
        runs = [  # archive, exit status, success, items and bytes that the figures then show
            (failed, TROUBLE, 0, 0, 0),  # never a success yet: zeros
            (ARCHIVE, 0, 1, 2, 3013),
            (failed, TROUBLE, 0, 2, 3013),  # kept from the success before
            (failed, TROUBLE, 0, 2, 3013),
        ]
        for name, content in self.ITEMS.items():
            write_item(name, content)
        last_success = 0
        for archive, status, success, items, size in runs:
            result, before, after = self.timed_backup(archive)
            self.assertEqual(result.status, status, result.stderr)
            self.assertNotIn(b"figures", result.stderr)
            figures = read_figures()
            ended = figures["quenvara_backup_last_run_timestamp_seconds"]
            self.assertTrue(before - 0.001 <= ended <= after + 0.001, (before, ended, after))
            self.assertTrue(0 <= figures["quenvara_backup_last_duration_seconds"] <= after - before)
            if success:
                last_success = ended
            self.assertEqual(figures, {**figures, "quenvara_backup_last_success": success,
                                       "quenvara_backup_last_success_timestamp_seconds": last_success,
                                       "quenvara_backup_items": items, "quenvara_backup_bytes": size})
            # For the exporter's own user; and no new file left beside it.
            self.assertEqual(os.stat(METRICS).st_mode & 0o777, 0o644)
            self.assertEqual(os.listdir(METRICS_DIR), ["backup.prom"])

    def test_figures_that_cannot_be_written_cost_a_line_not_the_backup(self):
        for name, content in self.ITEMS.items():
            write_item(name, content)
        self.assertEqual(self.timed_backup(ARCHIVE)[0].status, 0)
        before = read_figures()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "full-metrics", METRICS_DIR],
                       check=True)
        self.addCleanup(lambda: os.path.ismount(METRICS_DIR) and subprocess.run(["umount", METRICS_DIR]))
        with open(METRICS_DIR + "/filler", "wb", buffering=0) as filler:
            with self.assertRaises(OSError):
                while True:
                    filler.write(b"x" * 1024)
        cases = [  # figures file, what the line says; the earlier file stays as it was
            (METRICS, b"No space left on device"),
            ("/home/gone/backup.prom", b"No such file or directory"),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                result = backup_tool("backup", "--metrics-file=" + path, ARCHIVE)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stderr.splitlines(), [
                    b"quenvara-backup: backed up 2 items, 3013 bytes",
                    b'quenvara-backup: cannot write the figures to "%s": %s' % (path.encode(), reason)])
                self.assertEqual(archive_items(ARCHIVE), self.ITEMS)
        self.assertEqual(os.listdir(METRICS_DIR), ["filler"])
        subprocess.run(["umount", METRICS_DIR], check=True)
        self.assertEqual(read_figures(), before)
        # A garbled file is said so, and its figures start again from zero.
        with open(METRICS, "w") as f:
            f.write("quenvara_backup_items many\n")
        result = backup_tool("backup", "--metrics-file=" + METRICS, "/home/gone/store.tar")
        self.assertEqual(result.status, TROUBLE)
        self.assertIn(b'quenvara-backup: the last figures in "%s" are garbled: '
                      b'"quenvara_backup_items many"' % METRICS.encode(), result.stderr)
        self.assertEqual(read_figures()["quenvara_backup_items"], 0)


def cut_at(offset):
    return lambda data: data[:offset]


def flip_at(offset):
    return lambda data: data[:offset] + bytes([data[offset] ^ 0x01]) + data[offset + 1:]


class Refusals(StoreTestCase):
    ITEMS = {b"alpha": b"first content", b"beta\xff": b"B" * 3000, b"gamma": b"third"}

    def make_archive(self):
        for name, content in self.ITEMS.items():
            write_item(name, content)
        result = backup_tool("backup", ARCHIVE)
        self.assertEqual(result.status, 0, result.stderr)
        with open(ARCHIVE, "rb") as f:
            return f.read()

    def test_a_cut_or_damaged_archive_is_refused_and_nothing_is_written(self):
        data = self.make_archive()
        entries = entry_offsets(ARCHIVE)
        (_, _, alpha_data), (_, beta_header, beta_data), (_, _, gamma_data), (end_name, end_header, _) \
            = entries
        self.assertEqual(end_name, END_ENTRY)
        damages = {
            "cut inside the first header": cut_at(100),
            "cut at an entry's end": cut_at(beta_header),
            "cut inside a content": cut_at(beta_data + 1000),
            "cut before the closing entry": cut_at(end_header),
            "a content byte changed": flip_at(alpha_data + 2),
            "a name byte changed": flip_at(data.index(b"path=beta") + 6),
            "a header byte changed": flip_at(gamma_data - 512 + 100),
            "the count of items changed": flip_at(data.rindex(b"items 3") + 6),
        }
        for what, damage in damages.items():
            with self.subTest(what):
                with open("/home/damaged.tar", "wb") as f:
                    f.write(damage(data))
                for overwrite in (False, True):
                    self.fresh_store()
                    if overwrite:
                        write_item(b"alpha", b"kept")
                        write_item(b"other", b"kept too")
                    before = snapshot()
                    result = backup_tool("restore", *(["--overwrite"] if overwrite else []),
                                         "/home/damaged.tar")
                    self.assertEqual(result.status, TROUBLE)
                    self.assertTrue(result.stderr.startswith(b"quenvara-backup: restore failed: " + REFUSED),
                                    result.stderr)
                    self.assertStore(before)
                result = backup_tool("verify", "/home/damaged.tar")
                self.assertEqual(result.status, TROUBLE, result.stderr)

    def test_restore_replaces_items_only_when_told_to(self):
        self.make_archive()
        self.fresh_store()
        write_item(b"alpha", b"newer")
        write_item(b"delta", b"not in the archive")
        before = snapshot()
        result = backup_tool("restore", ARCHIVE)
        self.assertEqual(result.status, TROUBLE)
        self.assertIn(b"is not empty (2 entries)", result.stderr)
        self.assertStore(before)
        # Something in the way that is not a regular file: refused before any item is written.
        os.mkdir(item_path(b"gamma"))
        result = backup_tool("restore", "--overwrite", ARCHIVE)
        self.assertEqual(result.status, TROUBLE)
        self.assertIn(b'"gamma": the store holds a directory of that name', result.stderr)
        self.assertStore({**before, b"gamma": DIR})
        os.rmdir(item_path(b"gamma"))
        result = backup_tool("restore", "--overwrite", ARCHIVE)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertStore({**self.ITEMS, b"delta": b"not in the archive"})

    def test_restore_refuses_an_archive_that_does_not_fit(self):
        self.make_archive()
        self.fresh_store(options="size=4k")
        result = backup_tool("restore", ARCHIVE)
        self.assertEqual(result.status, TROUBLE)
        self.assertIn(b"more than the store's file system has free", result.stderr)
        self.assertStore({})

    def test_verify_names_what_differs(self):
        self.make_archive()
        self.assertEqual(backup_tool("verify", ARCHIVE)[::2], (b"", 0))
        os.unlink(item_path(b"alpha"))
        write_item(b"gamma", b"changed")
        write_item(b"new \xff", b"extra")
        os.mkfifo(item_path(b"fifo"))
        result = backup_tool("verify", ARCHIVE, timeout=30)
        self.assertEqual(result.status, 1, result.stderr)
        self.assertEqual(result.stdout, b'differs "gamma"\nmissing "alpha"\nextra ' +
                         quote(b"new \xff") + b"\n")
        self.assertIn(b"1 items the same, 1 differ, 1 missing from the store, 1 in the store only",
                      result.stderr)

    def test_another_store_directory_and_wrong_calls(self):
        self.make_archive()
        os.makedirs(OTHER_STORE)
        result = backup_tool("--store=" + OTHER_STORE, "restore", ARCHIVE)
        self.assertEqual(result.status, 0, result.stderr)
        restored = {}
        for name in os.listdir(OTHER_STORE.encode()):
            with open(os.path.join(OTHER_STORE.encode(), name), "rb") as f:
                restored[name] = f.read()
        self.assertEqual(restored, self.ITEMS)
        # restore - reads a file the shell opened: what only root may read, for a restore run as
        # the store's owner. It is read twice, so a pipe is refused.
        os.chmod(ARCHIVE, 0o600)
        owned = "/home/owned-store"
        os.mkdir(owned)
        os.chown(owned, 65534, 65534)
        with open(ARCHIVE, "rb") as archive:
            result = run_session([*setpriv_prefix(as_nobody=really_root()), reachable_backup_binary(),
                                  "--store=" + owned, "restore", "-"], b"", stdin=archive)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(owned.encode())), sorted(self.ITEMS))
        self.fresh_store()
        with open(ARCHIVE, "rb") as f:
            result = run_session([backup_binary(), "restore", "-"], f.read())
        self.assertEqual(result.status, TROUBLE)
        self.assertIn(b"it must be a file, not a pipe", result.stderr)
        self.assertStore({})
        result = backup_tool("backup", STORE + "/store.tar")
        self.assertEqual(result.status, TROUBLE)
        self.assertIn(b"the archive cannot be written into the store it copies", result.stderr)
        self.assertStore({})
        for call in (["backup"], ["frobnicate", ARCHIVE], ["verify", "--overwrite", ARCHIVE],
                     ["--store=", "backup", ARCHIVE], ["restore", "--metrics-file=/home/m", ARCHIVE],
                     ["backup", "--metrics-file=", ARCHIVE]):
            with self.subTest(call=call):
                result = backup_tool(*call)
                self.assertEqual(result.status, TROUBLE)
                self.assertIn(b"usage: quenvara-backup", result.stderr)


if __name__ == "__main__":
    require_private_store()
    unittest.main(verbosity=2)
