"""Sessions that write, read, delete and list items at the same time.

A put writes a new file and renames it over the item, and an item file never changes once it has
its name, so a get never sees a mix of two contents or half of one: only a whole content that some
put wrote, or the item absent before the first put completed (or after a delete). A listing never
shows a put's new file, nor anything but an item.
"""

import os
import unittest

from quenvara_test.reference import BANNER, GOODBYE, NOT_FOUND, OKAY, digest
from quenvara_test.sessions import lines, start
from quenvara_test.store import mount_ext4_store, snapshot, write_item
from quenvara_test.store_case import StoreTestCase

KEY = b"abc"
NAME = digest(KEY)
WORK = "/home/robustness-concurrency"
# Contents of very different lengths, so that any mix (a short one written over the start of a long
# one, or a long one cut short) differs from both.
LONG = b"a" * 30000
SHORT = b"bbbbbbb"
ROUNDS = 1500
ATTEMPTS = 3  # runs whose sessions happened not to overlap are tried again


def run_together(scripts):
    """Starts one session per script at once and waits for all; their standard outputs."""
    os.makedirs(WORK, exist_ok=True)
    procs = []
    for i, script in enumerate(scripts):
        with open("%s/in%d" % (WORK, i), "wb") as f:
            f.write(script)
    for i in range(len(scripts)):
        with open("%s/in%d" % (WORK, i), "rb") as stdin, open("%s/out%d" % (WORK, i), "wb") as stdout:
            procs.append(start(stdin=stdin, stdout=stdout))
    outputs = []
    for i, proc in enumerate(procs):
        _, stderr = proc.communicate(timeout=120)
        assert (proc.returncode, stderr) == (0, b""), "session %d: status %d, %r" % (
            i, proc.returncode, stderr[:300])
        with open("%s/out%d" % (WORK, i), "rb") as f:
            outputs.append(f.read())
    return outputs


def replies(output):
    parts = output.split(b"\n")
    assert parts[0] == BANNER and parts[-2:] == [GOODBYE, b""], "banner and Goodbye."
    return parts[1:-2]


class ConcurrentWriters(StoreTestCase):
    def check_reader(self, seen, allowed, absent_only_before_first_put):
        for i, reply in enumerate(seen):
            self.assertTrue(reply in allowed or reply == NOT_FOUND,
                            "get %d saw a mix or a part: %d bytes %r..." % (i, len(reply), reply[:40]))
        if absent_only_before_first_put:
            first_whole = next((i for i, r in enumerate(seen) if r in allowed), len(seen))
            late = [i for i, r in enumerate(seen[first_whole:]) if r not in allowed]
            self.assertEqual(late, [], "absent after a put had completed")

    def test_two_writers_and_a_reader(self):
        writer = lambda content: lines(*[b"put " + NAME + b" " + content, b"get " + KEY] * ROUNDS)
        for attempt in range(ATTEMPTS):
            self.setUp()
            out_long, out_short, out_reader = run_together(
                [writer(LONG), writer(SHORT), lines(*[b"get " + KEY] * (2 * ROUNDS))])
            whole = {LONG, SHORT}
            for out in (out_long, out_short):
                got = replies(out)
                self.assertEqual(got[0::2], [OKAY] * ROUNDS)
                # Each writer's own read-back comes after its put completed: never absent or empty.
                for i, reply in enumerate(got[1::2]):
                    self.assertTrue(reply in whole, "read-back %d saw a mix or a part: %d bytes %r..." % (
                        i, len(reply), reply[:40]))
            self.check_reader(replies(out_reader), whole, absent_only_before_first_put=True)
            self.assertTrue(snapshot() in [{NAME: LONG}, {NAME: SHORT}], "nothing but one whole item")
            # Only runs where the writers really interleaved prove anything.
            if SHORT in replies(out_long)[1::2] and LONG in replies(out_short)[1::2]:
                return
        self.fail("in %d runs the writers never interleaved" % ATTEMPTS)

    def test_writers_with_a_deleter(self):
        # A delete racing a put ends as one of the two orders: the item absent or whole.
        writer = lambda content: lines(*[b"put " + NAME + b" " + content] * ROUNDS)
        outputs = run_together([writer(LONG), writer(SHORT), lines(*[b"delete " + KEY] * ROUNDS),
                                lines(*[b"get " + KEY] * (2 * ROUNDS))])
        for out in outputs[:3]:
            self.assertEqual(replies(out), [OKAY] * ROUNDS)
        self.check_reader(replies(outputs[3]), {LONG, SHORT}, absent_only_before_first_put=False)
        self.assertTrue(snapshot() in [{}, {NAME: LONG}, {NAME: SHORT}], "nothing but one whole item")

    def test_listings_while_puts_run(self):
        # Writers keep replacing a few items while a session lists the store again and again: every
        # name listed is an item's, every count equals the lines after it. On ext4 a replaced item
        # keeps its place in the directory, so every listing shows every item; on tmpfs an item
        # being replaced may be missing from a listing under way (a renamed entry moves to the end
        # of the directory there, which a reading already begun does not reach).
        names = sorted(b"item%d" % i for i in range(20))
        writer = lambda content: lines(*[b"put %s %s" % (n, content) for n in names] * 100)
        for kind, make_store in [("tmpfs", self.setUp), ("ext4", lambda: mount_ext4_store(self))]:
            with self.subTest(kind):
                make_store()
                # Every item is there before the first listing: the writers only replace them.
                for name in names:
                    write_item(name, SHORT)
                outputs = run_together([writer(LONG), writer(SHORT), lines(*[b"list"] * 200)])
                for out in outputs[:2]:
                    self.assertEqual(replies(out), [OKAY] * (100 * len(names)))
                listings = self.listings(replies(outputs[2]))
                self.assertEqual(len(listings), 200)
                for shown in listings:
                    self.assertEqual([n for n in shown if n not in names], [], "a name of no item")
                    if kind == "ext4":
                        self.assertEqual(sorted(shown), names, "every item, once")
                self.assertEqual(sorted(snapshot()), names)

    def listings(self, listed):
        """The names of each listing in a session's replies, checking each count line."""
        found = []
        while listed:
            count = int(listed[0].split(b" ", 1)[0])
            self.assertEqual(listed[0], b"%d items in database:" % count)
            self.assertGreaterEqual(len(listed), 1 + count)
            found.append(listed[1:1 + count])
            listed = listed[1 + count:]
        return found

if __name__ == "__main__":
    unittest.main()
