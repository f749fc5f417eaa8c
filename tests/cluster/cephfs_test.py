#!/usr/bin/env python3
"""cephfs_test.py BINARY KEY_TOOL

Hosts sharing one store on CephFS (ceph_bed.py: a monitor, a manager, three OSDs, an active and a
standby metadata server, and client hosts each with its own ceph-fuse mount at /home/orvik/cubes),
with the settings packaging/cluster/cephfs/ ships. The checks are those of cluster_test.py, which
runs them on GlusterFS:
  - across hosts: what one host puts, the others list, get and delete, with exact replies;
  - contention: writers on two hosts replace one item with two large contents while readers on both
    get it: every read is one whole content;
  - stale handles: get, delete and put right after a delete on another host answer as for an absent
    item, in every try;
  - fresh reads: a get right after a put on another host returns what that put stored.
Last it prints what a command costs on CephFS and on tmpfs.

Must run as the first process of tests/cluster/cluster-ns.sh's namespaces; it takes down every
daemon and mount it made, also when a check fails.
"""

import os
import shutil
import sys
import time

from ceph_bed import CephBed, require_ceph, say
from cluster_test import (CONTENTS, HOST_NAME, KEY, WORK, Host,
                          Session, across_hosts, checker, contention, cost, describe, describe_replies,
                          describe_wrong, finish, fresh_reads, stale_handles)


# Fewer tries than on GlusterFS: a command right after one on another host may wait for the
# metadata server's next tick (cephfs-settings.sh sets it to 0.5 s) to have the name's locks handed
# over, so each try costs up to a second. These keep the run to a few minutes.
READS = 300  # per reader in the contention check
STALE_TRIES = 10  # per command
FRESH_TRIES = 60


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if os.getpid() != 1 or os.uname().nodename != HOST_NAME:
        sys.exit("refusing to run: not the first process of tests/cluster/cluster-ns.sh's namespaces")
    require_ceph()
    source, key_tool = (os.path.abspath(arg) for arg in sys.argv[1:3])
    os.makedirs(WORK + "/bin")
    binary = WORK + "/bin/quenvara"
    shutil.copy(source, binary)

    bed = CephBed()
    failures = []
    started = time.monotonic()
    try:
        bed.start()
        a, b, c = (bed.host(i) for i in range(3))

        check = checker(failures, say)

        def every_pair():
            for first, second in ((a, b), (b, c), (c, a)):
                across_hosts(binary, first, second)
        check("across hosts", every_pair)

        def no_mixed_reads():
            counts, errors, seen, puts = contention(binary, a, b, READS)
            bad, text = describe(counts, errors)
            say("contention: %d bad reads of %d (%s); %d and %d puts" % (
                bad, 2 * READS, text, puts[0], puts[1]))
            assert bad == 0, "%d bad reads: %s" % (bad, text)
            assert len(seen) == 2, "the readers never saw both contents: the writers did not overlap"
            for host in (a, b, c):
                session = Session(host, binary)
                try:
                    assert session.ask(b"get " + KEY) in CONTENTS, "the item is left whole"
                    session.close()
                finally:
                    session.kill()
        check("contention", no_mixed_reads)

        def after_deletes():
            wrong = stale_handles(binary, key_tool, a, c, STALE_TRIES)
            say("right after a delete on another host: wrong answers: " + describe_wrong(wrong, STALE_TRIES))
            assert not any(wrong.values()), describe_wrong(wrong, STALE_TRIES)
        check("stale handles", after_deletes)

        def after_puts():
            wrong = fresh_reads(binary, b, c, FRESH_TRIES)
            say("a get right after a put on another host: %d of %d returned something else%s" % (
                len(wrong), FRESH_TRIES, describe_replies(wrong)))
            assert not wrong, "%d stale reads" % len(wrong)
        check("fresh reads", after_puts)

        os.makedirs(WORK + "/tmpfs-store")
        local = Host("tmpfs", WORK + "/tmpfs-store")
        try:
            costs = [("CephFS", cost(binary, a)), ("tmpfs", cost(binary, local))]
        finally:
            local.close()
        say("cost per command (put and get of a small item, one session): " +
            ", ".join("%s %.2f ms" % c for c in costs))
    except Exception as e:  # noqa: BLE001 -- set-up failures are failures too, after the clean-up
        failures.append("%s: %s" % (type(e).__name__, e))
        say("FAILED: %s" % e)
    finally:
        problems = bed.take_down()
    finish(failures, problems, started, say)


if __name__ == "__main__":
    main()
