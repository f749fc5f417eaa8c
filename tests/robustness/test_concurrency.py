"""Sessions that write and read one item at the same time.

Writers replace the item in place under an exclusive lock on its own file, and readers read it under
a shared lock, so a get never sees a mix of two contents or half of one: only a whole content that
some put wrote. It can see the item absent only while no put into the current file has completed
yet; never empty, though the file of the first put (or the first after a delete) exists, empty,
from its creation until its writer holds the lock: a file still marked unfinished reads as absent.
"""

import os
import unittest

from quenvara_support import (BANNER, GOODBYE, NOT_FOUND, OKAY, StoreTestCase, digest, lines, snapshot,
                              start)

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
        # A delete needs no lock: a put racing it may finish into the removed file, which is the
        # order "put, then delete". The item is then absent (a fresh file that its put has not
        # finished counts so) or whole.
        writer = lambda content: lines(*[b"put " + NAME + b" " + content] * ROUNDS)
        outputs = run_together([writer(LONG), writer(SHORT), lines(*[b"delete " + KEY] * ROUNDS),
                                lines(*[b"get " + KEY] * (2 * ROUNDS))])
        for out in outputs[:3]:
            self.assertEqual(replies(out), [OKAY] * ROUNDS)
        self.check_reader(replies(outputs[3]), {LONG, SHORT}, absent_only_before_first_put=False)
        self.assertTrue(snapshot() in [{}, {NAME: LONG}, {NAME: SHORT}], "nothing but one whole item")


if __name__ == "__main__":
    unittest.main()
