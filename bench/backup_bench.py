"""backup_bench.py BACKUP [ITEMS [SIZE]]: quenvara-backup's throughput on a tmpfs store.

Fills the store with ITEMS items of SIZE bytes (10,000 of 4,096 by default), then times, five runs
each alternating with their floor, backup, verify and restore into an empty store, beside GNU tar
archiving and extracting the same directory (no locks, no digests, no checks): the floor. Prints
the median of each with items/s and MB/s of content. Runs inside tests/in-store-ns.sh only: the
store it fills is the private one.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

from quenvara_test.store import STORE, require_private_store

RUNS = 5


def timed(argv, **kwargs):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


def main():
    require_private_store()
    backup = sys.argv[1]
    items = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 4096
    for i in range(items):
        with open("%s/item%06d" % (STORE, i), "wb") as f:
            f.write(os.urandom(size))
    restored = "/home/restored"

    def fresh_restore_target():
        shutil.rmtree(restored, ignore_errors=True)
        os.mkdir(restored)

    pairs = {
        "backup": (lambda: timed([backup, "backup", "/home/b.tar"]),
                   lambda: timed(["tar", "-cf", "/home/f.tar", "-C", STORE, "."])),
        "verify": (lambda: timed([backup, "verify", "/home/b.tar"]),
                   lambda: timed(["tar", "--compare", "-f", "/home/f.tar", "-C", STORE])),
        "restore": (lambda: fresh_restore_target() or
                    timed([backup, "--store=" + restored, "restore", "/home/b.tar"]),
                    lambda: fresh_restore_target() or
                    timed(["tar", "-xf", "/home/f.tar", "-C", restored])),
    }
    megabytes = items * size / 1e6
    print("%d items of %d bytes (%.1f MB) on tmpfs, median of %d runs" % (items, size, megabytes, RUNS))
    print("%-8s %10s %10s %9s   %s" % ("", "seconds", "items/s", "MB/s", "floor (GNU tar): seconds, MB/s"))
    for name, (ours, floor) in pairs.items():
        times, floors = [], []
        for _ in range(RUNS):
            times.append(ours())
            floors.append(floor())
        t, f = statistics.median(times), statistics.median(floors)
        print("%-8s %10.3f %10.0f %9.1f   %.3f, %.1f" % (name, t, items / t, megabytes / t, f, megabytes / f))


if __name__ == "__main__":
    main()
