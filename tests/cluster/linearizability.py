"""Checks a recorded history of put, get and delete for linearizability, one key at a time.

Each key is a register whose value starts absent: a put writes its content, a delete writes
"absent", a get reads. A history is linearizable when every operation can be given one instant
between its start and its end such that, taken in the order of those instants, every reply is what
the register would have answered. A register per key is compositional: the whole history is
linearizable exactly when each key's is, so keys are checked on their own.

Replies, as the console writes them (bytes or str, without the newline):
- put: "Okay." is a write that happened. Anything that is not an answer (an "Error:" line, a
  time-out, a lost session; the reply None) may or may not have taken effect, at any time after its
  start: its end is taken as infinity and it is free to never take effect.
- delete: "Okay." writes absent; "Item not found." also says the item was absent. No answer is
  as uncertain as a put's.
- get: "Item not found." reads absent, any other answer reads that content. An "Error:" line or no
  answer is a read that did not happen, and is dropped.

The search is Wing and Gong's, with Lowe's memo of the states already tried: a state is the set of
operations linearised so far (a bitset) and the register's value. Operations go in start order, and
only a minimal one may go next: one that starts no later than the earliest end among those not yet
linearised. Three cuts keep it small without losing an answer: a minimal read that matches the
value goes next at once (a read changes nothing, and taking it early never blocks another
operation); of uncertain deletes that are all minimal only the earliest is tried (they are
interchangeable); an uncertain put whose content nobody read is left out. A search that passes its
step limit answers "unknown", never "ok"; the caller counts that a failure.

Beside the search, two kinds of wrong answers are counted from the history directly, each a proof
that its key is not linearizable:
- a lost write: a read that starts after an acknowledged put (or delete) ended and answers another
  value that no write could have put there since: no write of that value can come after the
  acknowledged one and before the read. Each such read counts the latest-ending write it missed;
  a put so missed is a lost put, a delete a deleted item come back.
- a read of content that no put of that key wrote.

Use: report = check(operations); report.ok is true only when every key is linearizable;
report.details() says what failed; report.not_linearizable, .unknown (lists of KeyResult),
.lost_puts, .undone_deletes and .phantom_reads (counts) are the figures. Contents must be unique
per put for the counts to name the right write, and must not read as a reply.
"""

import bisect
import itertools
import math
import random
from dataclasses import dataclass, field

OKAY = b"Okay."
NOT_FOUND = b"Item not found."
ERROR = b"Error:"

OK = "ok"
NOT_LINEARIZABLE = "not linearizable"
UNKNOWN = "unknown"

DEFAULT_STEP_LIMIT = 200_000  # states tried per key; a healthy key takes a few hundred

_ABSENT = None  # the register's value when the key holds no item


def _as_bytes(text):
    if text is None or isinstance(text, bytes):
        return text
    return text.encode("utf-8", "surrogateescape")


def _shown(value):
    if value is _ABSENT:
        return "absent"
    shown = value.decode("utf-8", "backslashreplace")
    return repr(shown if len(shown) <= 40 else shown[:37] + "...")


def _is_answer(reply):
    return reply is not None and not reply.startswith(ERROR)


@dataclass
class Operation:
    """One command as a client saw it: sent at start, answered at end (None: never answered)."""
    key: object
    kind: str  # "put", "get" or "delete"
    value: object  # the content a put sends; None for get and delete
    start: float
    end: object  # float, or None
    reply: object  # bytes or str without the newline; None when no answer came

    def __str__(self):
        what = self.kind if self.kind != "put" else "put " + _shown(_as_bytes(self.value))
        end = "inf" if self.end is None else "%.6g" % self.end
        reply = _as_bytes(self.reply)
        said = "no answer" if reply is None else _shown(reply)
        return "%s [%.6g, %s] -> %s" % (what, self.start, end, said)


# What the search works on: one operation of one key, reduced to its effect on the register.
@dataclass
class _Step:
    op: Operation
    start: float
    end: float
    writes: bool  # sets the register to value
    reads: bool  # needs the register to hold value first
    value: object  # bytes, or _ABSENT
    required: bool  # an operation that certainly took effect


def _step(op):
    reply = _as_bytes(op.reply)
    end = math.inf if op.end is None else op.end
    if op.end is not None and op.end < op.start:
        raise ValueError("ends before it starts: %s" % op)
    if op.end is None and _is_answer(reply):
        raise ValueError("answered, but never ended: %s" % op)
    if op.kind == "get":
        if not _is_answer(reply):
            return None  # a read that did not happen tells nothing
        value = _ABSENT if reply == NOT_FOUND else reply
        return _Step(op, op.start, end, False, True, value, True)
    if op.kind == "put":
        value = _as_bytes(op.value)
        if value is None:
            raise ValueError("a put without content: %s" % op)
        if value in (OKAY, NOT_FOUND) or value.startswith(ERROR):
            raise ValueError("a put whose content reads as a reply: %s" % op)
        if reply == OKAY:
            return _Step(op, op.start, end, True, False, value, True)
        if _is_answer(reply):
            raise ValueError("not a reply to put: %s" % op)
        return _Step(op, op.start, math.inf, True, False, value, False)
    if op.kind == "delete":
        if op.value is not None:
            raise ValueError("a delete with content: %s" % op)
        if reply in (OKAY, NOT_FOUND):
            return _Step(op, op.start, end, True, reply == NOT_FOUND, _ABSENT, True)
        if _is_answer(reply):
            raise ValueError("not a reply to delete: %s" % op)
        return _Step(op, op.start, math.inf, True, False, _ABSENT, False)
    raise ValueError("unknown kind of operation: %s" % op)


@dataclass
class KeyResult:
    key: object
    verdict: str  # OK, NOT_LINEARIZABLE or UNKNOWN
    explanation: str = ""
    searched: str = ""  # the search's own verdict, which a wrong answer counted below overrules
    operations: int = 0  # those the search took in (dropped reads left out)
    states: int = 0  # states the search tried
    lost_puts: list = field(default_factory=list)  # (acknowledged put, read that missed it)
    undone_deletes: list = field(default_factory=list)  # (acknowledged delete, read of an item)
    phantom_reads: list = field(default_factory=list)  # reads of content no put wrote


@dataclass
class Report:
    keys: dict  # key -> KeyResult

    def _with(self, verdict):
        return [r for r in self.keys.values() if r.verdict == verdict]

    @property
    def not_linearizable(self):
        return self._with(NOT_LINEARIZABLE)

    @property
    def unknown(self):
        return self._with(UNKNOWN)

    @property
    def lost_puts(self):
        """Acknowledged puts that a later read missed (each counted once)."""
        return sum(len({id(p) for p, _ in r.lost_puts}) for r in self.keys.values())

    @property
    def undone_deletes(self):
        return sum(len({id(d) for d, _ in r.undone_deletes}) for r in self.keys.values())

    @property
    def phantom_reads(self):
        return sum(len(r.phantom_reads) for r in self.keys.values())

    @property
    def ok(self):
        return all(r.verdict == OK for r in self.keys.values())

    def summary(self):
        return ("%d keys: %d not linearizable, %d unknown; %d acknowledged puts lost, %d deleted "
                "items back, %d reads of content nobody wrote" % (
                    len(self.keys), len(self.not_linearizable), len(self.unknown),
                    self.lost_puts, self.undone_deletes, self.phantom_reads))

    def details(self, at_most=10):
        """The summary, then one paragraph for each key that failed (the first at_most)."""
        failed = [r for r in self.keys.values() if r.verdict != OK]
        lines = [self.summary()]
        for r in failed[:at_most]:
            lines.append("key %s: %s: %s" % (r.key, r.verdict, r.explanation))
        if len(failed) > at_most:
            lines.append("... and %d more keys" % (len(failed) - at_most))
        return "\n".join(lines)


def check(operations, step_limit=DEFAULT_STEP_LIMIT):
    """Checks every key of a history (an iterable of Operation); returns a Report."""
    by_key = {}
    for op in operations:
        by_key.setdefault(op.key, []).append(op)
    return Report({key: check_key(key, ops, step_limit) for key, ops in by_key.items()})


def check_key(key, operations, step_limit=DEFAULT_STEP_LIMIT):
    steps = [s for s in map(_step, operations) if s is not None]
    result = KeyResult(key, OK, operations=len(steps))
    _find_wrong_answers(steps, result)
    # An uncertain put whose content nobody read can be left out: had it taken effect, no read
    # could go before the next write replaced its value, so leaving it out changes no answer.
    read = {s.value for s in steps if s.reads}
    steps = [s for s in steps if s.required or s.value in read]
    steps.sort(key=lambda s: (s.start, s.end))
    verdict, states, explanation = _search(steps, step_limit)
    result.states = states
    result.searched = verdict
    proofs = result.lost_puts + result.undone_deletes
    if result.phantom_reads:
        result.verdict = NOT_LINEARIZABLE
        result.explanation = "read content no put wrote: " + str(result.phantom_reads[0])
    elif proofs:
        result.verdict = NOT_LINEARIZABLE
        write, read_op = proofs[0]
        result.explanation = ("%s, though it started after %s ended and no write of that value "
                              "can come between" % (read_op, write))
    else:
        result.verdict = verdict
        result.explanation = explanation
    if verdict == OK and result.verdict != OK:
        raise AssertionError("the search passed key %s, which has a wrong answer: %s" % (
            key, result.explanation))
    return result


def _find_wrong_answers(steps, result):
    # The writes that can change the value: a delete that answered "Item not found." only
    # writes absent over absent, so the value a read sees comes from the others.
    changes = {}
    for s in steps:
        if s.writes and not s.reads:
            changes.setdefault(s.value, []).append(s)
    latest_ends = {}  # value -> (starts in order, the latest end among writes up to each start)
    for value, writes in changes.items():
        writes.sort(key=lambda w: w.start)
        ends = list(itertools.accumulate((w.end for w in writes), max))
        latest_ends[value] = ([w.start for w in writes], ends)
    acknowledged = sorted((s for s in steps if s.writes and s.required), key=lambda s: s.end)
    acknowledged_ends = [s.end for s in acknowledged]
    for r in steps:
        if not r.reads:
            continue
        if r.value not in changes and r.value is not _ABSENT:
            result.phantom_reads.append(r.op)
            continue
        # The latest end of a write of what r read that could go before r (the first value,
        # absent, is older than everything). An acknowledged write that started after it and
        # ended before r started comes after every such write and before r: r missed it. Of
        # those, the one that ended last is the write r lost.
        latest = -math.inf
        if r.value in latest_ends:
            starts, ends = latest_ends[r.value]
            before = bisect.bisect_right(starts, r.end)
            if before:
                latest = ends[before - 1]
        i = bisect.bisect_left(acknowledged_ends, r.start) - 1
        while i >= 0 and acknowledged_ends[i] > latest:
            w = acknowledged[i]
            if w.start > latest and w.value != r.value:  # not a delete that found nothing
                (result.lost_puts if w.value is not _ABSENT else result.undone_deletes).append(
                    (w.op, r.op))
                break
            i -= 1


def _search(steps, step_limit):
    """Wing-Gong search with memo; steps in start order. Returns (verdict, states, explanation)."""
    n = len(steps)
    starts = [s.start for s in steps]
    ends = [s.end for s in steps]
    needed = 0
    for i, s in enumerate(steps):
        if s.required:
            needed |= 1 << i
    uncertain_delete = [not s.required and s.value is _ABSENT for s in steps]

    def minimal(mask):
        """The operations not yet linearised that may go next, in start order."""
        out = []
        earliest_end = math.inf
        i = (~mask & (mask + 1)).bit_length() - 1
        while i < n:
            if not mask >> i & 1:
                if starts[i] > earliest_end:
                    break
                out.append(i)
                if ends[i] < earliest_end:
                    earliest_end = ends[i]
            i += 1
        return out

    def children(mask, value):
        moves = []
        some_delete = False
        for i in minimal(mask):
            s = steps[i]
            if s.reads:
                if s.value == value:
                    return [i]  # a matching read goes at once
                continue
            if uncertain_delete[i]:
                if some_delete:
                    continue
                some_delete = True
            moves.append(i)
        return moves

    seen = {(0, _ABSENT)}
    states = 1
    best = (0, 0, _ABSENT)  # (operations linearised, mask, value) of the deepest state reached
    stack = [(0, _ABSENT, iter(children(0, _ABSENT)))]
    while stack:
        mask, value, moves = stack[-1]
        if mask & needed == needed:
            return OK, states, ""
        i = next(moves, None)
        if i is None:
            stack.pop()
            continue
        s = steps[i]
        new_mask = mask | 1 << i
        new_value = s.value if s.writes else value
        if (new_mask, new_value) in seen:
            continue
        if states >= step_limit:
            return UNKNOWN, states, "gave up after %d states (%d operations)" % (states, n)
        seen.add((new_mask, new_value))
        states += 1
        depth = len(stack)
        if depth > best[0]:
            best = (depth, new_mask, new_value)
        stack.append((new_mask, new_value, iter(children(new_mask, new_value))))

    depth, mask, value = best
    stuck = [str(steps[i].op) for i in minimal(mask)]
    shown = stuck[:6] + (["... %d more" % (len(stuck) - 6)] if len(stuck) > 6 else [])
    return NOT_LINEARIZABLE, states, (
        "at best %d of %d operations go in order, leaving the value %s; none of these can go "
        "next: %s" % (depth, n, _shown(value), "; ".join(shown)))


def random_history(seed, operations, keys, sessions, uncertain=0.0, failed_reads=0.0):
    """A history that a real register produces: each session runs its commands one after another,
    each command takes effect at a random instant between its start and end, and its reply comes
    from a register per key. A fraction `uncertain` of the puts and deletes get an "Error:" reply
    and no end (half of them took effect anyway); a fraction `failed_reads` of gets an "Error:"."""
    rng = random.Random(seed)
    clocks = [rng.random() for _ in range(sessions)]
    planned = []  # (instant of effect, operation, whether it takes effect)
    for n in range(operations):
        session = rng.randrange(sessions)
        start = clocks[session] + rng.random() * 0.5
        end = start + rng.expovariate(1.0) + 0.01
        clocks[session] = end
        key = "k%d" % rng.randrange(keys)
        kind = rng.choice(("put", "put", "get", "get", "delete"))
        op = Operation(key, kind, b"v%d" % n if kind == "put" else None, start, end, None)
        effect = True
        if kind != "get" and rng.random() < uncertain:
            op.end, op.reply, effect = None, b"Error: cannot reach the store", rng.random() < 0.5
        if kind == "get" and rng.random() < failed_reads:
            op.reply, effect = b"Error: cannot read item", False
        planned.append((rng.uniform(start, end), op, effect))
    planned.sort(key=lambda p: p[0])
    register = {}
    for _, op, effect in planned:
        if op.kind == "put" and effect:
            register[op.key] = op.value
        elif op.kind == "delete" and effect:
            register.pop(op.key, None)
        if op.reply is not None:
            continue
        if op.kind == "get":
            op.reply = register.get(op.key, NOT_FOUND)
        else:
            op.reply = OKAY
    return [op for _, op, _ in sorted(planned, key=lambda p: p[1].start)]
