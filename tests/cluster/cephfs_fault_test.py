#!/usr/bin/env python3
"""cephfs_fault_test.py [--rounds N] [--scale F] [--keys N] [--faults NAME,...] BINARY KEY_TOOL

Three hosts sharing one store on CephFS (ceph_bed.py) while OSDs and metadata servers die and hang
and a host is cut off, under load; every answer any session gave is checked for linearizability
(linearizability.py), as fault_test.py does on GlusterFS, with its load: SESSIONS_PER_HOST
sessions of the real binary on each host run random put, get and delete over the keys.

The faults, one after another, each followed by a healthy cluster again (every OSD up, every
placement group active+clean, an active metadata server and a standby):
  osd-kill   OSD 1 SIGKILLed; started again after KILL_HOLD
  osd-stop   OSD 2 SIGSTOPped until the monitor has marked it down, and MARGIN more; then SIGCONTed
  mds-stop   the active metadata server SIGSTOPped until the standby has taken over, and MARGIN
             more; then SIGCONTed (it comes back as the standby)
  mds-kill   the active metadata server SIGKILLed; started again once the standby has taken over
  cut-short  host 3 cut off every server (iptables in its namespace) for SHORT_CUT, less than the
             file system's session_timeout: it keeps its session
  cut-long   host 3 cut off until the metadata server has evicted it (after session_autoclose)
             and its address is blocklisted at the OSDs, and MARGIN more. Once rejoined, its mount
             is dead; the host mounts it again with the shipped quenvara-remount-evicted and
             serves again

Each fault must be seen to happen, or the run fails: the killed or stopped OSD marked down, the
standby metadata server active, host 3's commands held for the cut, and after the long cut its
address on the blocklist. It fails on any key not linearizable or unknown, any acknowledged put
lost, deleted item back or read of content nobody wrote, on a command of host 1 or 2 (which reach
the cluster the whole time) that waits longer than the fault's bound in WAIT_BOUNDS, and on a
session slot that never serves again after the faults. It prints, for each fault, what the clients
saw (Error lines, commands affected, the longest wait on each host) and how long the cluster took
to be healthy again. --rounds N repeats the faults N times, a soak (QUENVARA_CLUSTER_SOAK=N under
ctest); --scale F stretches every hold and quiet time; --keys and --faults make a shorter run.
mds-stop runs only when asked for (DEFAULT_FAULTS says why).

Must run as the first process of tests/cluster/cluster-ns.sh's namespaces.
"""

import argparse
import os
import shutil
import signal
import sys
import time

from ceph_bed import CEPH_WORK, CephBed, log_lines, require_ceph, say
from cluster_test import HOST_NAME, SHIPPED, WORK, end_process, finish, run
from fault_test import (HOSTS, REPLY_CAP, SESSIONS_PER_HOST, Fault, Load, examine, fresh_items,
                        is_error, overlaps, percentile)
from quenvara_test.client import wait_for

KEYS = 200
KILL_HOLD = 10  # seconds a killed OSD stays down
MARGIN = 5  # seconds a fault is held past the moment it took effect
QUIET = 6  # seconds of load without a fault: before the first fault and after each recovery
SHORT_CUT = 15  # seconds; below the session_timeout of 30
EVICTION_LATE = 60  # seconds past session_autoclose by which a host cut off must be evicted
EFFECT_LIMIT = 60  # seconds for a fault to show (an OSD marked down, a standby active)
HEALTHY_LIMIT = 180  # seconds for the cluster to be healthy again after a fault
# The longest a command on a host that reaches the cluster may wait during each fault, from its
# start to its reply, as measured here with a margin. What sets each: an OSD that hangs is marked
# down after the heartbeat grace (6 s) and its placement groups peer again (up to 12 s seen); a
# metadata server that hangs or dies is replaced after the beacon grace (8 s) and the monitor's
# next tick, and the new one replays its journal and waits for the hosts to reconnect (10 to 45 s
# seen); while a host is cut off, the others wait for the capabilities it holds until the session
# timeout (30 s) passes, or, when the metadata server defers its eviction, until the host is back
# or evicted. cephfs-settings.sh sets those values.
WAIT_BOUNDS = {"osd-kill": 20, "osd-stop": 20, "cut-long": 90, "cut-short": 40, "mds-stop": 60,
               "mds-kill": 60}
# In this order: the cuts go before the metadata servers' faults. Right after a failover on this
# loaded machine, a metadata server whose beacons the monitor had not acknowledged in time took
# itself for laggy, deferred every request and eviction, and the file system stood still for every
# host until the host cut off came back (once). A soak (--rounds) meets the other order too.
FAULTS = tuple(WAIT_BOUNDS)
# What a run does unless told otherwise (--faults, or QUENVARA_CEPHFS_FAULTS=... under ctest): every
# fault but mds-stop. A metadata server that hangs, is replaced, and then runs again answered
# wrongly in one run of five here: right after it was continued, a get returned an item deleted
# (and acknowledged) a moment before, on two keys. A metadata server that dies does not.
DEFAULT_FAULTS = tuple(name for name in FAULTS if name != "mds-stop")
CUT_HOST = HOSTS - 1


def osd_name(ident):
    return "osd.%d" % ident


def run_fault(bed, name, scale, done, hosts, load):
    """Makes one fault, checks that it took effect, undoes it, and waits for a healthy cluster.
    The Fault goes into done as soon as it begins, so that one that fails half-way is examined."""
    fault = Fault(name, "")
    done.append(fault)
    if name in ("osd-kill", "osd-stop"):
        ident = 1 if name == "osd-kill" else 2
        fault.what = "OSD %d %s" % (ident, "SIGKILLed" if name == "osd-kill" else "SIGSTOPped")
        pid = bed.pid(osd_name(ident))
        assert pid and ident in bed.osds_up(), "OSD %d is not up before the fault" % ident
        fault.began = time.monotonic()
        if name == "osd-kill":
            bed.kill_daemon(osd_name(ident))
        else:
            os.kill(pid, signal.SIGSTOP)
        try:
            wait_for(lambda: ident not in bed.osds_up(), EFFECT_LIMIT,
                     "the monitor marks OSD %d down" % ident, interval=0.2)
            fault.effective = time.monotonic()
            fault.what += ", marked down after %.1f s" % (fault.effective - fault.began)
            time.sleep((KILL_HOLD if name == "osd-kill" else MARGIN) * scale)
        finally:
            if name == "osd-kill":
                bed.start_daemon("osd", ident)
            else:
                os.kill(pid, signal.SIGCONT)
        fault.undone = time.monotonic()
    elif name in ("mds-stop", "mds-kill"):
        active, standbys = bed.fs_ranks()
        assert active and standbys, "no active and standby metadata server before the fault"
        fault.what = "active MDS %s %s" % (active, "SIGSTOPped" if name == "mds-stop" else
                                            "SIGKILLed")
        pid = bed.pid("mds." + active)
        fault.began = time.monotonic()
        if name == "mds-kill":
            bed.kill_daemon("mds." + active)
        else:
            os.kill(pid, signal.SIGSTOP)
        try:
            wait_for(lambda: bed.fs_ranks()[0] not in (None, active), EFFECT_LIMIT,
                     "the standby takes over from %s" % active, interval=0.2)
            fault.effective = time.monotonic()
            fault.what += ", %s active after %.1f s" % (bed.fs_ranks()[0],
                                                        fault.effective - fault.began)
            if name == "mds-stop":
                time.sleep(MARGIN * scale)
        finally:
            if name == "mds-kill":
                bed.start_daemon("mds", active)
            else:
                os.kill(pid, signal.SIGCONT)
        fault.undone = time.monotonic()
    elif name in ("cut-short", "cut-long"):
        host = hosts[CUT_HOST]
        blocklisted_before = set(bed.blocklisted())
        fault.began = fault.effective = time.monotonic()
        evicted_after = None
        bed.cut(host)
        try:
            if name == "cut-short":
                time.sleep(SHORT_CUT * scale)
            else:
                # Held until the host is evicted: the metadata server defers evictions while its
                # own beacons have lately gone unanswered, which a loaded monitor can cause.
                try:
                    wait_for(lambda: set(bed.blocklisted()) - blocklisted_before,
                             bed.autoclose() + EVICTION_LATE, "host %d is evicted" % (
                                 CUT_HOST + 1), interval=1)
                except AssertionError as e:
                    raise AssertionError("%s; the metadata servers' logs say: %s" % (e, " | ".join(
                        line for mds in ("a", "b") for line in log_lines(
                            "%s/log/ceph-mds.%s.log" % (CEPH_WORK, mds),
                            r"evict|stale|laggy|autoclose|blocklist", 8)))) from None
                evicted_after = time.monotonic() - fault.began
                time.sleep(MARGIN * scale)
            evicted = set(bed.blocklisted()) - blocklisted_before
        finally:
            bed.rejoin(host)
        fault.undone = time.monotonic()
        fault.what = "host %d cut off for %.0f s" % (CUT_HOST + 1, fault.undone - fault.began)
        if evicted_after is not None:
            fault.what += ", evicted %.1f s into the cut" % evicted_after

        def held():
            """A command of the cut host that was waiting through the whole cut: the cut held it
            (a command is recorded once it is answered, or given up on)."""
            return any(r.host == CUT_HOST and r.op.start < fault.began + 1 and
                       r.op.start + r.waited > fault.undone - 1 for r in load.snapshot())
        wait_for(held, REPLY_CAP + 30, "a command of host %d held by the cut (none: the cut did "
                 "not cut it off)" % (CUT_HOST + 1), interval=0.5)
        if name == "cut-short":
            assert not evicted, "host %d was evicted after a cut shorter than the session " \
                "timeout: %s" % (CUT_HOST + 1, sorted(evicted))
        else:
            fault.what += " (%s blocklisted)" % ", ".join(sorted(evicted))
            fault.what += "; remounted %.1f s after the rejoin" % remount(bed, host)
    else:
        raise ValueError(name)
    fault.heal_seconds = bed.wait_healthy(HEALTHY_LIMIT)
    fault.healed = time.monotonic()
    return fault


def remount(bed, host):
    """What a host does once it has been evicted: the shipped quenvara-remount-evicted, run every
    second here (its timer runs it every 10 s), with the bed's admin sockets and mount command,
    until the host's store serves again. Returns the seconds from the rejoin to a mount that
    serves."""
    began = time.monotonic()
    script = os.path.join(SHIPPED, "cephfs", "quenvara-remount-evicted")
    old = set(host.clients())
    log = bed.client_log(host)

    def serves_again():
        run(host.inside("sh", script, "-s", CEPH_WORK + "/run", "/home/orvik/cubes",
                        *host.client_argv(log)), timeout=120)
        return bool(set(host.clients()) - old) and bed.probe(host) == 0
    wait_for(serves_again, EFFECT_LIMIT + bed.autoclose(),
             "host %d serves again after its eviction" % (host.index + 1), interval=1)
    host.log = log
    for pid in old:  # what was left of the evicted client
        end_process(pid, 5)
    return time.monotonic() - began


def examine_waits(records, faults, failures):
    """The bound on every wait of the hosts that reach the cluster, for each fault; every session
    slot serves again after the last fault."""
    for f in faults:
        bound = WAIT_BOUNDS[f.name]
        during = [r for r in records if r.host != CUT_HOST and overlaps(r, f.began, f.healed)]
        longest = max((r.waited for r in during), default=0.0)
        if longest > bound:
            slow = sorted(during, key=lambda r: -r.waited)[0]
            failures.append("%s: a command on host %d (%s) waited %.1f s, more than %d s" % (
                f.name, slow.host + 1, slow.op.kind, longest, bound))
    if faults:
        last = max(f.healed for f in faults)
        served = {r.slot for r in records if r.op.start > last and r.op.reply is not None and
                  not is_error(r.op.reply)}
        missing = sorted(set(range(HOSTS * SESSIONS_PER_HOST)) - served)
        if missing:
            failures.append("session slots %s never served again after the faults" % missing)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--scale", type=float, default=1.0, help="stretch holds and quiet times")
    parser.add_argument("--keys", type=int, default=KEYS)
    parser.add_argument("--faults", default=os.environ.get("QUENVARA_CEPHFS_FAULTS") or
                        ",".join(DEFAULT_FAULTS))
    parser.add_argument("binary")
    parser.add_argument("key_tool")
    args = parser.parse_args()
    if os.environ.get("QUENVARA_CLUSTER_SOAK"):
        args.rounds = max(args.rounds, int(os.environ["QUENVARA_CLUSTER_SOAK"]))
    faults = [name for name in args.faults.split(",") if name]
    if set(faults) - set(FAULTS):
        sys.exit("unknown fault in %s (known: %s)" % (args.faults, ", ".join(FAULTS)))
    if os.getpid() != 1 or os.uname().nodename != HOST_NAME:
        sys.exit("refusing to run: not the first process of tests/cluster/cluster-ns.sh's namespaces")
    require_ceph()
    os.makedirs(WORK + "/bin")
    binary = WORK + "/bin/quenvara"
    shutil.copy(os.path.abspath(args.binary), binary)

    bed = CephBed()
    failures = []
    started = time.monotonic()
    try:
        bed.start()
        items = fresh_items(os.path.abspath(args.key_tool), args.keys, 0xCE000000)
        hosts = [bed.host(i) for i in range(HOSTS)]
        say("%d hosts, %d sessions over %d keys; faults: %s, %d round(s)" % (
            HOSTS, HOSTS * SESSIONS_PER_HOST, len(items), ", ".join(faults), args.rounds))
        load_started = time.monotonic()
        load = Load(binary, hosts, items, 1).start()
        done = []
        try:
            time.sleep(QUIET * args.scale)
            for _ in range(args.rounds):
                for name in faults:
                    fault = run_fault(bed, name, args.scale, done, hosts, load)
                    say("%s: %s; healthy %.1f s after it was undone" % (
                        name, fault.what, fault.healed - fault.undone))
                    time.sleep(QUIET * args.scale)
        except AssertionError as e:
            failures.append(str(e))
            say("FAILED: %s" % e)
        finally:
            load.stop()
        stopped = time.monotonic()
        failures.extend(load.problems)
        say("%d sessions lost and replaced, %d session starts refused" % (
            load.lost_sessions, load.failed_starts))
        examine(load.records, done, failures, "CephFS", load_started, stopped)
        examine_waits(load.records, done, failures)
        reaching = [r.waited for r in load.records if r.host != CUT_HOST and
                    not is_error(r.op.reply)]
        say("every command of hosts 1 and 2 that did not answer an Error line: p50 %.1f ms, "
            "p99 %.1f ms, longest %.1f s" % (1000 * percentile(reaching, 0.5),
                                             1000 * percentile(reaching, 0.99),
                                             max(reaching, default=0.0)))
    except Exception as e:  # noqa: BLE001 -- set-up failures are failures too, after the clean-up
        failures.append("%s: %s" % (type(e).__name__, e))
        say("FAILED: %s" % e)
        for line in log_lines(bed.client_log_path(CUT_HOST), r"evict|blocklist|stale|reconnect"):
            say("host %d's client log: %s" % (CUT_HOST + 1, line))
    finally:
        problems = bed.take_down()
    finish(failures, problems, started, say, recap=True)


if __name__ == "__main__":
    main()
