#!/usr/bin/env python3
"""The history checker of the cluster's fault test, on hand-made histories and on histories a real
register produced. Needs nothing but Python: no store, no root, no GlusterFS."""

import itertools
import random
import unittest

import linearizability as lin
from linearizability import NOT_FOUND, OKAY, Operation

FAILED = b"Error: cannot write item \"x\": Transport endpoint is not connected"


def put(value, start, end, reply=OKAY, key="k"):
    return Operation(key, "put", value, start, end, reply)


def delete(start, end, reply=OKAY, key="k"):
    return Operation(key, "delete", None, start, end, reply)


def get(start, end, reply, key="k"):
    return Operation(key, "get", None, start, end, reply)


# Each: what it shows, the history, the verdict and the wrong answers the report must count
# (acknowledged puts lost, deleted items back, reads of content nobody wrote).
CASES = [
    ("a lost acknowledged put",
     [put(b"a", 0, 1), get(2, 3, NOT_FOUND)], lin.NOT_LINEARIZABLE, (1, 0, 0)),
    ("a stale read after a later put completed",
     [put(b"a", 0, 1), put(b"b", 2, 3), get(4, 5, b"a")], lin.NOT_LINEARIZABLE, (1, 0, 0)),
    ("a read of content no put wrote",
     [put(b"a", 0, 1), get(2, 3, b"z")], lin.NOT_LINEARIZABLE, (0, 0, 1)),
    ("the empty read of an item being created",
     [put(b"a", 0, 5), get(1, 2, b"")], lin.NOT_LINEARIZABLE, (0, 0, 1)),
    ("a read of content put to another key",
     [put(b"a", 0, 1, key="other"), get(2, 3, b"a")], lin.NOT_LINEARIZABLE, (0, 0, 1)),
    ("a deleted item coming back",
     [put(b"a", 0, 1), delete(2, 3), get(4, 5, b"a")], lin.NOT_LINEARIZABLE, (0, 1, 0)),
    ("a deleted item coming back after a failed put of it",
     [put(b"a", 0, 1), put(b"a", 0.5, None, FAILED), delete(2, 3), get(4, 5, b"a")],
     lin.OK, (0, 0, 0)),
    # No single read proves these: only the order of several does.
    ("two reads that disagree on the order of two concurrent puts",
     [put(b"a", 0, 10), put(b"b", 0, 10), get(1, 2, b"a"), get(3, 4, b"b"), get(5, 6, b"a")],
     lin.NOT_LINEARIZABLE, (0, 0, 0)),
    ("a read that sees a put before another read that, after it, does not",
     [put(b"a", 0, 10), get(1, 2, b"a"), get(3, 4, NOT_FOUND)], lin.NOT_LINEARIZABLE, (0, 0, 0)),
    ("a delete that saw nothing, after an acknowledged put",
     [put(b"a", 0, 1), delete(2, 3, NOT_FOUND)], lin.NOT_LINEARIZABLE, (1, 0, 0)),

    ("concurrent put and delete, the put last",
     [put(b"a", 0, 3), delete(1, 2), get(4, 5, b"a")], lin.OK, (0, 0, 0)),
    ("concurrent put and delete, the delete last",
     [put(b"a", 0, 3), delete(1, 2), get(4, 5, NOT_FOUND)], lin.OK, (0, 0, 0)),
    ("concurrent put and delete, seen in one order by two readers",
     [put(b"a", 0, 3), delete(1, 4), get(2, 5, b"a"), get(6, 7, NOT_FOUND)], lin.OK, (0, 0, 0)),
    ("an indeterminate put seen, long after its session was lost",
     [put(b"a", 0, None, None), get(100, 101, b"a")], lin.OK, (0, 0, 0)),
    ("an indeterminate put seen once, then replaced",
     [put(b"a", 0, None, FAILED), get(1, 2, b"a"), put(b"b", 3, 4), get(5, 6, b"b")],
     lin.OK, (0, 0, 0)),
    ("an indeterminate put never seen",
     [put(b"a", 0, 1), put(b"b", 2, None, FAILED), get(3, 4, b"a"), get(5, 6, b"a")],
     lin.OK, (0, 0, 0)),
    ("indeterminate deletes, some of which took effect",
     [put(b"a", 0, 1), delete(2, None, FAILED), get(3, 4, NOT_FOUND), put(b"b", 5, 6),
      delete(7, None, None), get(8, 9, b"b"), delete(8.5, None, FAILED), get(10, 11, NOT_FOUND)],
     lin.OK, (0, 0, 0)),
    ("an Error get dropped",
     [put(b"a", 0, 1), get(2, 3, b"Error: cannot read item \"k\": Input/output error"),
      get(4, 5, b"a")], lin.OK, (0, 0, 0)),
    ("a get that never answered dropped",
     [put(b"a", 0, 1), get(2, None, None), get(4, 5, b"a")], lin.OK, (0, 0, 0)),
    ("a delete that saw nothing, concurrent with the put",
     [put(b"a", 0, 3), delete(1, 2, NOT_FOUND), get(4, 5, b"a")], lin.OK, (0, 0, 0)),
    ("a read concurrent with a put sees either value",
     [put(b"a", 0, 1), put(b"b", 2, 5), get(3, 4, b"a"), get(3, 4, b"b"), get(6, 7, b"b")],
     lin.OK, (0, 0, 0)),
    ("a read whose interval touches the put's end",
     [put(b"a", 0, 1), get(1, 2, NOT_FOUND)], lin.OK, (0, 0, 0)),
    ("replies and contents as str",
     [put("é", 0, 1, "Okay."), get(2, 3, "é"), delete(4, 5, "Okay."),
      get(6, 7, "Item not found.")], lin.OK, (0, 0, 0)),
]


def counts(report):
    return (report.lost_puts, report.undone_deletes, report.phantom_reads)


class HandMadeHistoriesTest(unittest.TestCase):
    def test_cases(self):
        for what, history, verdict, wrong in CASES:
            with self.subTest(what):
                report = lin.check(history)
                result = report.keys["k"]
                self.assertEqual(result.verdict, verdict, result.explanation)
                self.assertEqual(counts(report), wrong)
                self.assertEqual(report.ok, verdict == lin.OK)
                if verdict != lin.OK:
                    self.assertTrue(result.explanation)

    def test_keys_are_checked_apart(self):
        history = [put(b"a", 0, 1, key="x"), get(2, 3, NOT_FOUND, key="y"),
                   put(b"b", 0, 1, key="z"), get(2, 3, NOT_FOUND, key="z")]
        report = lin.check(history)
        self.assertEqual({k: r.verdict for k, r in report.keys.items()},
                         {"x": lin.OK, "y": lin.OK, "z": lin.NOT_LINEARIZABLE})
        self.assertEqual(len(report.not_linearizable), 1)
        self.assertIn("1 not linearizable", report.summary())
        self.assertIn("key z", report.details())

    def test_explanation_names_the_stuck_operations(self):
        # Neither read alone is wrong; the explanation must point at the ones that cannot go.
        history = [put(b"a", 0, 10), put(b"b", 0, 10), get(1, 2, b"a"), get(3, 4, b"b"),
                   get(5, 6, b"a")]
        explanation = lin.check(history).keys["k"].explanation
        self.assertIn("get [5, 6] -> 'a'", explanation)

    def test_a_search_past_its_limit_is_unknown_never_ok(self):
        # Linearizable, but only after trying more states than the limit allows.
        history = [put(b"v%d" % i, 0, 100) for i in range(6)] + [get(101, 102, b"v0")]
        self.assertEqual(lin.check(history).keys["k"].verdict, lin.OK)
        report = lin.check(history, step_limit=3)
        self.assertEqual(report.keys["k"].verdict, lin.UNKNOWN)
        self.assertFalse(report.ok)
        self.assertEqual(len(report.unknown), 1)
        # A wrong answer proves the key wrong even where the search gives up.
        report = lin.check(history + [get(103, 104, b"z")], step_limit=3)
        self.assertEqual(report.keys["k"].verdict, lin.NOT_LINEARIZABLE)

    def test_histories_that_make_no_sense_are_refused(self):
        for what, op in [
                ("a put answered as a get", put(b"a", 0, 1, NOT_FOUND)),
                ("a put whose content reads as a reply", put(b"Okay.", 0, 1)),
                ("a delete answered with content", delete(0, 1, b"a")),
                ("an end before the start", get(2, 1, NOT_FOUND)),
                ("an answer without an end", put(b"a", 0, None)),
                ("an unknown command", Operation("k", "list", None, 0, 1, OKAY))]:
            with self.subTest(what), self.assertRaises(ValueError):
                lin.check([op])


def overwritten_value(history, read):
    """A value of the read's key that an acknowledged write replaced before the read began: what a
    read that lost that write could answer. None when there is none."""
    acknowledged = [op for op in history if op.key == read.key and op.kind != "get"
                    and op.reply == OKAY and op.end < read.start]
    for old in acknowledged:
        if old.kind == "put" and old.value != read.reply and any(
                new.start > old.end and (new.value or NOT_FOUND) != old.value
                for new in acknowledged):
            return old.value
    return None


def linearizable_by_trying_every_order(history):
    """The plain definition: some order of the operations, each uncertain write in it or left out,
    keeps every operation's real-time order and gives every reply. For a handful of operations."""
    def answered(op):
        return op.reply is not None and not op.reply.startswith(b"Error:")
    required = [op for op in history if answered(op)]
    optional = [op for op in history if op.kind != "get" and not answered(op)]
    for taken in range(len(optional) + 1):
        for chosen in itertools.combinations(optional, taken):
            for order in itertools.permutations(required + list(chosen)):
                # An uncertain write may take effect at any time after its start.
                if any(answered(b) and b.end < a.start
                       for i, a in enumerate(order) for b in order[i + 1:]):
                    continue
                value, right = NOT_FOUND, True
                for op in order:
                    if op.kind == "get" or op.reply == NOT_FOUND:
                        right = op.reply == value
                    if op.kind != "get":
                        value = op.value if op.kind == "put" else NOT_FOUND
                    if not right:
                        break
                if right:
                    return True
    return False


def tiny_history(rng):
    history = []
    for _ in range(rng.randint(2, 6)):
        start = rng.randrange(8)
        end = start + rng.randrange(4)
        kind = rng.choice(("put", "get", "delete"))
        reply = rng.choice({"put": [OKAY, OKAY, FAILED, None],
                            "delete": [OKAY, NOT_FOUND, FAILED, None],
                            "get": [NOT_FOUND, b"a", b"b", b"a", b"b", FAILED]}[kind])
        answered = reply is not None and reply != FAILED
        history.append(Operation("k", kind, rng.choice((b"a", b"b")) if kind == "put" else None,
                                 start, end if answered else rng.choice((end, None)), reply))
    return history


class RandomHistoriesTest(unittest.TestCase):
    def test_tiny_histories_agree_with_trying_every_order(self):
        # Where the search's cuts (a matching read at once, one uncertain delete of several, no
        # uncertain put nobody read) would lose an order, or the counted wrong answers would
        # claim one that is not, the two disagree.
        rng = random.Random(19)
        verdicts = set()
        for n in range(3000):
            history = tiny_history(rng)
            expected = linearizable_by_trying_every_order(history)
            verdicts.add(expected)
            with self.subTest(history="\n".join(map(str, history))):
                self.assertEqual(lin.check(history).ok, expected)
        self.assertEqual(verdicts, {True, False})

    def test_a_real_register_passes_and_one_corrupted_read_fails(self):
        rng = random.Random(19)
        for seed in range(20):
            with self.subTest(seed=seed):
                history = lin.random_history(seed, operations=300, keys=4, sessions=6,
                                             uncertain=0.1, failed_reads=0.05)
                report = lin.check(history)
                self.assertTrue(report.ok, report.details())

                reads = [op for op in history if op.kind == "get" and op.end is not None
                         and not op.reply.startswith(b"Error:")]
                rng.shuffle(reads)
                victim, value = next((r, v) for r in reads
                                     for v in [overwritten_value(history, r)] if v is not None)
                victim.reply = value
                report = lin.check(history)
                self.assertFalse(report.ok, "the read %s passed" % victim)
                self.assertEqual([r.key for r in report.not_linearizable], [victim.key])
                result = report.keys[victim.key]
                self.assertNotEqual(result.searched, lin.OK, result.explanation)


if __name__ == "__main__":
    unittest.main()
