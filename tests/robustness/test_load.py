"""Many sessions at once over TCP: the binary served by socat on 127.0.0.1, one process per
connection, all on one store.

Sixteen sessions work on items of their own, each a few thousand commands sent in batches, and every
reply must be exactly what the session would get alone. Four more sessions all write and read one
shared item; each of their reads must be one whole content that one of them wrote. Everything is
bounded in time and socat is stopped at the end.
"""

import random
import threading
import time
import unittest

from quenvara_test.client import LineClient
from quenvara_test.reference import BANNER, OKAY, Model, digest
from quenvara_test.serving import Server
from quenvara_test.store import snapshot, write_item
from quenvara_test.store_case import StoreTestCase

REQUIRED_TOOLS = ["socat"]

OWN_SESSIONS = 16
OWN_COMMANDS = 5000
SHARED_SESSIONS = 4
SHARED_COMMANDS = 2000
BATCH = 100            # commands sent before their replies are read
TOTAL_TIMEOUT = 240    # seconds for the whole load

SHARED_KEY = b"5ace"
SHARED_NAME = digest(SHARED_KEY)
SHARED_INITIAL = b"initial"
SHARED_CONTENTS = [bytes([0x61 + j]) * (997 * (j + 1)) for j in range(SHARED_SESSIONS)]


def session_keys(session):
    # Long random keys: short ones can meet in one digest, which would make the sessions share items.
    rng = random.Random(-1 - session)
    return [rng.randbytes(12).hex().encode() for _ in range(24)]


def own_script(session, rng):
    """A session's commands on its own items: plain names, names that are digests of its keys,
    gets and deletes of its keys, usage mistakes, unknown words and blank lines."""
    keys = session_keys(session)
    names = [b"s%d-%d" % (session, k) for k in range(12)]
    alphabet = [bytes([c]) for c in range(0x21, 0x7F)] + ["é".encode(), "€".encode(), b"\xff"]
    word = lambda: b"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 120)))
    script = []
    for _ in range(OWN_COMMANDS):
        roll = rng.random()
        if roll < 0.25:
            script.append(b"put " + digest(rng.choice(keys)) + b" " + word())
        elif roll < 0.45:
            script.append(b"put /" + rng.choice(names) + b" " + word())
        elif roll < 0.75:
            script.append(b"get " + rng.choice(keys))
        elif roll < 0.88:
            script.append(b"delete " + rng.choice(keys))
        else:
            script.append(rng.choice([b"", b"  \t", b"put", b"put " + rng.choice(names), b"get",
                                      b"get a b", b"delete", b"hello%d" % session, b"EXIT",
                                      b"put s\0%d x" % session]))
    return script


class Load(StoreTestCase):
    def test_many_sessions_over_tcp(self):
        names = [digest(key) for s in range(OWN_SESSIONS) for key in session_keys(s)]
        self.assertEqual(len(set(names) | {SHARED_NAME}), len(names) + 1, "fixture: keys that meet")
        write_item(SHARED_NAME, SHARED_INITIAL)
        server = Server()
        self.addCleanup(server.stop)

        failures, models, started = [], {}, time.monotonic()
        counts = {"own": 0, "shared": 0, "shared reads": 0}
        lock = threading.Lock()

        def own_session(session):
            rng = random.Random(session)
            model = Model()
            client = LineClient.connect(server.port, timeout=30)
            if client.exchange([], 1) != [BANNER]:
                raise AssertionError("no banner")
            script = own_script(session, rng)
            for start in range(0, len(script), BATCH):
                batch = script[start:start + BATCH]
                expected = [reply for line in batch for reply in model.reply(line)]
                got = client.exchange(batch, len(expected))
                for i, (reply, want) in enumerate(zip(got, expected)):
                    if reply != want:
                        raise AssertionError("session %d, command %d %r: got %r, expected %r" % (
                            session, start + i, batch[i][:60], reply[:60], want[:60]))
            if not client.finish():
                raise AssertionError("session %d did not end with Goodbye." % session)
            with lock:
                models[session] = model.items
                counts["own"] += client.commands

        def shared_session(j):
            whole = set(SHARED_CONTENTS) | {SHARED_INITIAL}
            client = LineClient.connect(server.port, timeout=30)
            client.exchange([], 1)
            put = b"put " + SHARED_NAME + b" " + SHARED_CONTENTS[j]
            for _ in range(0, SHARED_COMMANDS, BATCH):
                got = client.exchange([put, b"get " + SHARED_KEY] * (BATCH // 2), BATCH)
                if got[0::2] != [OKAY] * (BATCH // 2):
                    raise AssertionError("shared session %d: a put did not answer Okay." % j)
                for reply in got[1::2]:
                    if reply not in whole:
                        raise AssertionError("shared session %d read a mix or a part: %d bytes %r..."
                                             % (j, len(reply), reply[:40]))
            if not client.finish():
                raise AssertionError("shared session %d did not end with Goodbye." % j)
            with lock:
                counts["shared"] += client.commands
                counts["shared reads"] += client.commands // 2

        def guarded(work, arg):
            try:
                work(arg)
            except Exception as e:  # reported below, with every other session's failure
                with lock:
                    failures.append("%s(%d): %s: %s" % (work.__name__, arg, type(e).__name__, e))

        threads = [threading.Thread(target=guarded, args=(own_session, i), daemon=True)
                   for i in range(OWN_SESSIONS)]
        threads += [threading.Thread(target=guarded, args=(shared_session, j), daemon=True)
                    for j in range(SHARED_SESSIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(0, started + TOTAL_TIMEOUT - time.monotonic()))
        elapsed = time.monotonic() - started
        self.assertFalse([t for t in threads if t.is_alive()], "sessions still running after %d s"
                         % TOTAL_TIMEOUT)
        self.assertEqual(failures, [])

        expected_store = {name: content for items in models.values() for name, content in items.items()}
        actual = snapshot()
        shared = actual.pop(SHARED_NAME, None)
        self.assertTrue(shared in SHARED_CONTENTS, "the shared item holds one whole content")
        self.assertEqual(actual, expected_store, "every session's items, and nothing else")
        server.stop()
        self.assertEqual(server.stderr(), b"", "nothing on standard error")
        print("\n%d sessions, %d commands on their own items and %d on one shared item (%d shared "
              "reads), all exact, in %.1f s" % (OWN_SESSIONS + SHARED_SESSIONS, counts["own"],
                                                counts["shared"], counts["shared reads"], elapsed))


if __name__ == "__main__":
    unittest.main()
