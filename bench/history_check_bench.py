#!/usr/bin/env python3
"""What the cluster fault test's history checker (tests/cluster/linearizability.py) costs on
histories the size that test records: 15,000 operations by nine sessions, over 200 keys and over
60, with and without uncertain writes (an "Error:" reply, no end), then with 60 reads corrupted.
Each row: the best of three wall times of one check, the states the search tried on its busiest
key, and the report's summary. Plain Python: no store, no root.

Usage, from the top of the tree (the checker is found on PYTHONPATH, as the tests find it):

    PYTHONPATH=tests/cluster bench/history_check_bench.py [OPERATIONS]
"""

import random
import sys
import time

import linearizability as lin


def timed(history):
    best = None
    for _ in range(3):
        began = time.perf_counter()
        report = lin.check(history)
        took = time.perf_counter() - began
        best = took if best is None else min(best, took)
    return best, report


def main():
    operations = int(sys.argv[1]) if len(sys.argv) > 1 else 15_000
    for keys, uncertain in ((200, 0.0), (200, 0.05), (60, 0.05), (60, 0.2)):
        history = lin.random_history(19, operations, keys, sessions=9, uncertain=uncertain,
                                     failed_reads=0.02)
        for corrupted in (False, True):
            if corrupted:
                reads = [op for op in history if op.kind == "get" and op.end is not None
                         and not op.reply.startswith(b"Error:")]
                for op in random.Random(3).sample(reads, 60):
                    op.reply = lin.NOT_FOUND if op.reply != lin.NOT_FOUND else b"v0"
            took, report = timed(history)
            print("%d operations, %d keys, %2.0f%% uncertain writes%s: %.2f s, at most %d states "
                  "on a key; %s" % (operations, keys, 100 * uncertain,
                                    ", 60 reads corrupted" if corrupted else "", took,
                                    max(r.states for r in report.keys.values()), report.summary()))


if __name__ == "__main__":
    main()
