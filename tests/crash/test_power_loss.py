"""A power loss keeps only what a sync made durable, and perhaps some of the rest that the disk had
written back by chance. The store runs on power_cut_fs, a FUSE file system that holds every change
not yet synced and, on command, drops it all ("cut") or keeps a random part of it ("cut SEED": a
prefix of each file's pending writes, of its pending mode changes, and of each directory's pending
entry changes).

- Every instant of a put or a delete: the session is killed as it enters each of the command's
  system calls in turn, then the power is cut, each way. The item is then old or new, whole (a new
  item: absent or whole), never empty, torn or partial, and the listing shows items only. A command
  that was answered "Okay." is never undone by the cut.
- A stream of puts and deletes of a few items, cut at a random moment: every item is what the last
  acknowledged command left, or, for the one command under way, what it would leave; nothing that
  was deleted comes back, nothing is torn.
"""

import os
import random
import signal
import unittest

from crash_cases import BYSTANDER, SCENARIOS, acknowledged, check_item, describe
from power_cut import PowerCutFs, power_cut_fs_binary, require_fuse
from quenvara_test.reference import BANNER, NOT_FOUND, OKAY, digest
from quenvara_test.sessions import kill_group, lines, run, start
from quenvara_test.store import STORE, restore_store_directory, write_item
from quenvara_test.store_case import StoreTestCase
from quenvara_test.syscall_trace import TRACED, command_calls, inject, trace_calls

REQUIRED_TOOLS = ["strace"]

CUT_SEEDS = [None, 11, 12]  # None: everything not synced is lost
STREAM_ROUNDS = 30
STREAM_COMMANDS = 40
STREAM_KEYS = [b"1", b"2", b"3", b"4", b"5", b"6"]


class PowerLoss(StoreTestCase):
    def setUp(self):
        super().setUp()
        require_fuse()
        restore_store_directory()  # power_cut_fs takes the store directory's place, not a tmpfs's
        self.fs = PowerCutFs(power_cut_fs_binary(), STORE)
        self.fs.start()
        self.addCleanup(self.fs.close)

    def place(self, items):
        """The store holds exactly items ({name: content}) and the bystander, durably."""
        for name in os.listdir(STORE.encode()):
            os.unlink(os.path.join(STORE.encode(), name))
        for name, content in [*items.items(), BYSTANDER]:
            write_item(name, content)
        self.fs.sync()

    def test_every_instant_of_a_command(self):
        for label, before, command, after in SCENARIOS:
            with self.subTest(label):
                start_state = {} if before is None else {digest(b"abc"): before}
                self.place(start_state)
                _, calls = trace_calls(lines(command))
                steps = [*command_calls(calls, 0), None]  # None: not killed, answered
                for call in steps:
                    for seed in CUT_SEEDS:
                        context = "%s, %s, then cut %s" % (
                            label, "answered" if call is None else "killed entering " + call.text[:100],
                            "clean" if seed is None else "with seed %d" % seed)
                        self.place(start_state)
                        if call is None:
                            result = run(lines(command))
                            self.assertTrue(acknowledged(result), context)
                        else:
                            run(lines(command), env=TRACED,
                                prefix=inject((call.name, "signal=SIGKILL", call.nth)))
                        self.fs.cut(seed)
                        found = check_item(self, before, after, context)
                        if call is None:
                            self.assertEqual(describe(found), describe(after),
                                             context + ": an acknowledged command was undone")

    def test_a_stream_cut_at_random(self):
        chooser = random.Random(20261215)
        for round_number in range(STREAM_ROUNDS):
            with self.subTest(round=round_number):
                self.place({})
                commands, effects = [], []
                for i in range(STREAM_COMMANDS):
                    key = chooser.choice(STREAM_KEYS)
                    if chooser.random() < 0.7:
                        # A token repeated: a mix of two contents, or a cut one, is neither.
                        content = (b"%d.%d." % (round_number, i)) * chooser.choice([1, 50, 3000])
                        commands.append(b"put " + digest(key) + b" " + content)
                        effects.append((key, content))
                    else:
                        commands.append(b"delete " + key)
                        effects.append((key, None))
                acknowledged_count = self.run_and_cut(commands, chooser)
                self.fs.cut(chooser.randrange(1 << 32))
                self.check_stream(effects, acknowledged_count, "round %d" % round_number)

    def run_and_cut(self, commands, chooser):
        """Runs the commands in one session, kills it once a random number of them are answered,
        and returns how many were answered "Okay."."""
        session = start()
        self.addCleanup(kill_group, session)
        session.stdin.write(lines(*commands))
        session.stdin.flush()
        received = [session.stdout.readline()]
        for _ in range(chooser.randrange(len(commands) + 1)):
            received.append(session.stdout.readline())
        os.kill(session.pid, signal.SIGKILL)
        received.append(session.stdout.read())
        session.wait()
        replies = b"".join(received).split(b"\n")
        self.assertEqual(replies[0], BANNER)
        answered = 0
        while answered + 1 < len(replies) and replies[answered + 1] == OKAY:
            answered += 1
        # Nothing but "Okay." comes before the kill; "Goodbye." if every command was done.
        self.assertIn(replies[answered + 1:], [[b""], [b"Goodbye.", b""]])
        return answered

    def check_stream(self, effects, answered, context):
        """Each key holds what the answered commands left it, or what the one under way leaves."""
        state = {}
        for key, content in effects[:answered]:
            state[key] = content
        allowed = {key: {state.get(key)} for key in STREAM_KEYS}
        if answered < len(effects):
            key, content = effects[answered]
            allowed[key].add(content)
        result = run(lines(*[b"get " + key for key in STREAM_KEYS], b"list"))
        replies = result.stdout.split(b"\n")[1:]
        found = {}
        for key, reply in zip(STREAM_KEYS, replies):
            found[key] = None if reply == NOT_FOUND else reply
            self.assertIn(found[key], allowed[key], "%s: key %s is %s, allowed %s" % (
                context, key.decode(), describe(found[key]), [describe(a) for a in allowed[key]]))
        listing = replies[len(STREAM_KEYS):-2]
        expected = sorted([BYSTANDER[0]] + [digest(k) for k in STREAM_KEYS if found[k] is not None])
        self.assertEqual(listing[0], b"%d items in database:" % len(expected), context)
        self.assertEqual(sorted(listing[1:]), expected, context + ": the listing shows items only")


if __name__ == "__main__":
    unittest.main()
