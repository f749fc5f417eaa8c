#!/usr/bin/env python3
"""cluster_test.py BINARY KEY_TOOL

Two hosts sharing one store on a real distributed file system: a GlusterFS server on loopback, a
volume with its brick in a temporary directory, mounted twice as hosts A and B, each mount bound at
/home/orvik/cubes in a private mount namespace of its own, where the real binary runs.

With the settings that packaging/cluster/ ships (gluster-volume.sh turns the volume options
performance.stat-prefetch, performance.open-behind and performance.quick-read off;
home-orvik-cubes.mount mounts with direct-io-mode=enable) it checks:
  - across hosts: what one host puts, the other lists, gets and deletes, with exact replies;
  - contention: writers on both hosts replace one item with two large contents while readers on
    both hosts get it: every read is one whole content, never a mix, never empty or short;
  - stale handles: get, delete and put right after a delete on the other host answer as for an
    absent item (Item not found., Okay., Okay.), in every try; each try's item is a fresh one,
    named by KEY_TOOL (quenvara-key), so that no try inherits handles from another;
  - fresh reads: a get right after a put on the other host returns what that put stored.
The same contention, stale-handle and fresh-read runs on a second volume with GlusterFS's defaults
are a control: their bad reads and answers are printed, not failed on, and show that the checks can
see the faults the settings remove. Last it prints what a command costs on both volumes and on tmpfs.

Must run as the first process of tests/cluster/cluster-ns.sh, whose namespaces make everything here
private and end whatever is left when this ends; it still takes down every mount, volume and daemon
it made itself, in order, also when a check fails.
"""

import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

from quenvara_test.client import LineClient, wait_for
from quenvara_test.programs import require_tools
from quenvara_test.reference import ABC_DIGEST, BANNER, GOODBYE, NOT_FOUND, OKAY
from quenvara_test.sessions import ENVIRONMENT

# What the GlusterFS tests need (Debian: glusterfs-server, glusterfs-client, fuse3).
GLUSTER_TOOLS = ("glusterd", "gluster", "glusterfs", "mount.glusterfs")

HOST_NAME = "quenvara-cluster"  # the name cluster-ns.sh gives this namespace and resolves
WORK = "/run/quenvara-cluster"  # on the namespace's own tmpfs
GLUSTERD_PID = WORK + "/glusterd.pid"

KEY = b"abc"
NAME = ABC_DIGEST
# Two large contents of different lengths and bytes, so that a mix of the two, or either cut short,
# differs from both.
CONTENTS = (b"a" * 100_000, b"b" * 90_000)
READS_PER_READER = 2000  # one reader on each host
STALE_TRIES = 20
FRESH_TRIES = 300
COST_ROUNDS = 500  # a put and a get each
REPLY_TIMEOUT = 30  # seconds for any one reply
# What an administrator is given: the script that sets the volume's options, and the mount unit,
# whose Options= every host mounts with. The test uses them as shipped.
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "packaging",
                       "cluster")
GLUSTER_SHIPPED = os.path.join(SHIPPED, "glusterfs")


def shipped_mount_options():
    with open(os.path.join(GLUSTER_SHIPPED, "home-orvik-cubes.mount")) as f:
        options = [line.split("=", 1)[1].strip() for line in f if line.startswith("Options=")]
    assert len(options) == 1, "home-orvik-cubes.mount has one Options= line"
    return options[0]


def say(text):
    print("cluster: " + text, flush=True)


def run(argv, timeout=60):
    """Runs a tool to completion; its output, or an error that carries it."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("%s failed (status %d): %s" % (" ".join(argv), done.returncode,
                                                          done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def alive(pid):
    """True while pid runs; a process that has ended but is not yet reaped (every orphan here is
    this process's child, the namespace's first) counts as ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return False


def end_process(pid, grace=10, unasked=0):
    """Waits up to unasked seconds for pid to end by itself, then asks it to end, waits up to grace
    seconds, and kills it."""
    for sig, wait in ((None, unasked), (signal.SIGTERM, grace), (signal.SIGKILL, 5)):
        if sig is not None:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                return
        try:
            wait_for(lambda: not alive(pid), wait, "process %d ends" % pid, interval=0.05)
            return
        except AssertionError:
            pass
    raise RuntimeError("process %d does not end" % pid)


def processes(word):
    """PIDs of the processes whose command line holds word as a whole argument."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if word.encode() in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
    return found


class Problems(list):
    """What went wrong while taking a run down: each step is attempted whatever the others did."""

    def attempt(self, what, action, *args):
        try:
            action(*args)
        except Exception as e:  # noqa: BLE001 -- go on taking the rest down
            self.append("%s: %s" % (what, e))


def checker(failures, say):
    """check(what, action): runs one check and says how it went and how long it took; an
    AssertionError is a failure, recorded, and the run goes on with the next check."""
    def check(what, action):
        began = time.monotonic()
        try:
            action()
            say("%s: passed (%.0f s)" % (what, time.monotonic() - began))
        except AssertionError as e:
            failures.append("%s: %s" % (what, e))
            say("%s: FAILED: %s" % (what, e))
    return check


def finish(failures, problems, started, say, recap=False):
    """Ends a run: the clean-up's problems are failures too; with recap, every failure again in a
    line of its own (its details were said as they came); the verdict; the exit status."""
    for problem in problems:
        failures.append("clean-up: " + problem)
        say("clean-up FAILED: " + problem)
    if recap:
        for failure in failures:
            say("FAILED: " + failure.split("\n", 1)[0])
    say("%s in %.0f s" % ("passed" if not failures else "%d FAILED" % len(failures),
                          time.monotonic() - started))
    sys.exit(1 if failures else 0)


# --- the GlusterFS server, its volumes and their mounts --------------------------------------------

class Cluster:
    """Everything the run starts, so that the clean-up can take it down in reverse order."""

    def __init__(self):
        self.glusterd = None
        self.volumes = []
        self.mounts = []  # (mount point, PID of its FUSE client)
        self.hosts = []

    def gluster(self, *args):
        return run(["gluster", "--mode=script", *args])

    def start(self):
        os.makedirs(WORK, exist_ok=True)
        run(["glusterd", "-p", GLUSTERD_PID])
        with open(GLUSTERD_PID) as f:
            self.glusterd = int(f.read())
        def answers():
            try:
                self.gluster("volume", "list")
                return True
            except RuntimeError:
                return False
        wait_for(answers, 60, "glusterd answers gluster volume list", interval=0.2)

    def volume(self, name):
        brick = "%s/bricks/%s" % (WORK, name)
        os.makedirs(brick)
        # force: the brick is not on a disk of its own (GlusterFS refuses that otherwise).
        self.gluster("volume", "create", name, "%s:%s" % (HOST_NAME, brick), "force")
        self.volumes.append(name)
        self.gluster("volume", "start", name)

    def mount(self, volume, label, options):
        point = "%s/mounts/%s" % (WORK, label)
        os.makedirs(point)
        run(["mount", "-t", "glusterfs", *(["-o", options] if options else []),
             "%s:/%s" % (HOST_NAME, volume), point])
        clients = processes(point)
        self.mounts.append((point, clients[0] if clients else None))
        return point

    def host(self, label, store):
        host = Host(label, store)
        self.hosts.append(host)
        return host

    def take_down(self):
        """Hosts, mounts (waiting for each FUSE client to end), volumes, daemons, bricks."""
        problems = Problems()
        attempt = problems.attempt
        for host in self.hosts:
            attempt("host " + host.label, host.close)
        for point, client in reversed(self.mounts):
            attempt("umount " + point, run, ["umount", point])
            # A FUSE client ends a moment after its umount; its brick must outlive it.
            if client is not None:
                attempt("FUSE client of " + point, end_process, client, 5, 20)
        for name in reversed(self.volumes):
            attempt("volume stop " + name, self.gluster, "volume", "stop", name)
            attempt("volume delete " + name, self.gluster, "volume", "delete", name)
        if self.glusterd is not None:
            attempt("glusterd", end_process, self.glusterd)
        # Brick servers of volumes that did not stop, and any other GlusterFS process left.
        for pid in processes("glusterfsd") + processes("/usr/sbin/glusterfsd") + \
                processes("/usr/sbin/glusterfs"):
            attempt("process %d" % pid, end_process, pid, 5)
        attempt("work directory", shutil.rmtree, WORK)
        return problems

    @staticmethod
    def log_tail():
        try:
            with open("/var/log/glusterfs/glusterd.log", errors="replace") as f:
                return "".join(f.readlines()[-15:])
        except OSError as e:
            return str(e)


class Host:
    """A host: a private mount namespace whose /home is a fresh tmpfs and whose /home/orvik/cubes is
    the given directory (a GlusterFS mount, or a tmpfs). A process holds the namespace open; every
    session enters it."""

    SETUP = """
        mount -t tmpfs -o mode=0755 quenvara-cluster-home /home
        mkdir -p /home/orvik/cubes
        mount --bind "$1" /home/orvik/cubes
        cd /home
        echo ready
        exec sleep 3600"""

    def __init__(self, label, store):
        self.label = label
        self.holder = subprocess.Popen(self.holder_argv(store), stdout=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.holder.stdout], [], [], REPLY_TIMEOUT)
        if not ready or self.holder.stdout.readline() != b"ready\n":
            self.close()
            raise RuntimeError("host %s: its namespace could not be set up" % label)

    def holder_argv(self, store):
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-eu", "-c", self.SETUP,
                "host", store]

    def argv(self, binary):
        # --wd: the holder's working directory, /home, never the store.
        return ["nsenter", "--target", str(self.holder.pid), "--mount", "--wd", "--", binary]

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(timeout=10)
        self.holder.stdout.close()


# --- sessions ------------------------------------------------------------------------------------

class Session:
    """One session of the binary on a host, driven a line at a time."""

    def __init__(self, host, binary, stdin=None):
        self.errors = open("%s/stderr-%s-%d" % (WORK, host.label, id(self)), "w+b")
        self.proc = subprocess.Popen(host.argv(binary), stdin=stdin or subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errors, env=ENVIRONMENT)
        self.host = host
        self.client = LineClient(read_fd=self.proc.stdout.fileno(),
                                 write_fd=self.proc.stdin.fileno() if self.proc.stdin else None,
                                 timeout=REPLY_TIMEOUT, label="host " + host.label)
        try:
            self.expect([BANNER])
        except BaseException:
            self.kill()
            raise

    def line(self):
        return self.client.line()

    def ask(self, command):
        return self.client.ask(command)[0]

    def ask_list(self):
        """The reply of list: the count line and the names, sorted."""
        count_line = self.client.ask(b"list")[0]
        words = count_line.split()
        count = int(words[0]) if words and words[0].isdigit() else 0
        return [count_line] + sorted(self.line() for _ in range(count))

    def expect(self, replies):
        got = [self.line() for _ in replies]
        assert got == replies, "host %s: expected %r, got %r" % (
            self.host.label, [r[:60] for r in replies], [g[:60] for g in got])

    def close(self):
        """Ends the session with exit; it must say Goodbye., end with status 0 and write nothing on
        standard error."""
        try:
            if self.proc.stdin:
                self.client.send(b"exit\n")
                self.proc.stdin.close()
            self.expect([GOODBYE])
            status = self.proc.wait(timeout=REPLY_TIMEOUT)
            self.errors.seek(0)
            stderr = self.errors.read()
            assert (status, stderr) == (0, b""), "host %s: status %d, standard error %r" % (
                self.host.label, status, stderr[:300])
        finally:
            self.kill()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.stdout.close()
        self.errors.close()


def ask_each(session, command, expected):
    reply = session.ask(command)
    assert reply == expected, "host %s: %s answered %r, not %r" % (
        session.host.label, command[:60], reply[:80], expected[:80])


@contextlib.contextmanager
def sessions_on(binary, *hosts):
    """A session on each host, by host: closed (and their Goodbye checked) when the block ends
    normally, killed whatever happens."""
    sessions = {host: Session(host, binary) for host in hosts}
    try:
        yield sessions
        for session in sessions.values():
            session.close()
    finally:
        for session in sessions.values():
            session.kill()


# --- the checks ----------------------------------------------------------------------------------

def across_hosts(binary, a, b):
    """An item put on A is listed, read and deleted on B; then A finds it gone."""
    with sessions_on(binary, a, b) as sessions:
        sa, sb = sessions[a], sessions[b]
        ask_each(sa, b"put " + NAME + b" hello", OKAY)
        assert sb.ask_list() == [b"1 items in database:", NAME], "B lists the item A put"
        ask_each(sb, b"get " + KEY, b"hello")
        ask_each(sb, b"delete " + KEY, OKAY)
        assert sb.ask_list() == [b"0 items in database:"], "B lists nothing after its delete"
        ask_each(sa, b"get " + KEY, NOT_FOUND)
        ask_each(sa, b"delete " + KEY, OKAY)
        assert sa.ask_list() == [b"0 items in database:"], "A lists nothing after B's delete"


def classify(reply):
    if reply in CONTENTS:
        return "whole"
    if reply == b"":
        return "empty"
    if reply == NOT_FOUND:
        return "absent"
    if reply.startswith(b"Error: "):
        return "error"
    if any(content.startswith(reply) for content in CONTENTS):
        return "short"
    if b"\0" in reply:
        return "zero-filled"
    return "mixed"


def contention(binary, a, b, reads=READS_PER_READER):
    """Writers on both hosts replace the item with the two contents for as long as readers on both
    hosts get it (reads gets each). The item exists before the readers start and is never deleted,
    so each read must be one whole content. Returns the count of each kind of read, the error replies, the contents
    the readers saw whole, and the puts each writer made."""
    with_item = Session(a, binary)
    try:
        ask_each(with_item, b"put " + NAME + b" " + CONTENTS[0], OKAY)
        with_item.close()
    finally:
        with_item.kill()

    counts, errors, seen, puts, problems = {}, set(), set(), [0, 0], []
    stop = threading.Event()
    lock = threading.Lock()

    def reported(body):
        """Runs body in a thread; whatever it raises goes to the main thread."""
        def run_body(*args):
            try:
                body(*args)
            except Exception as e:  # noqa: BLE001
                problems.append(e)
        return run_body

    def write(index, host):
        session = Session(host, binary)
        try:
            while not stop.is_set():
                ask_each(session, b"put " + NAME + b" " + CONTENTS[index], OKAY)
                puts[index] += 1
            session.close()
        finally:
            session.kill()

    def read(host):
        path = "%s/gets-%s" % (WORK, host.label)
        with open(path, "wb") as f:
            f.write((b"get " + KEY + b"\n") * reads)
        with open(path, "rb") as gets:
            session = Session(host, binary, stdin=gets)
        try:
            for _ in range(reads):
                reply = session.line()
                kind = classify(reply)
                with lock:
                    counts[kind] = counts.get(kind, 0) + 1
                    if kind == "whole":
                        seen.add(reply[:1])
                    elif kind == "error":
                        errors.add(reply[:200])
            session.close()
        finally:
            session.kill()

    writers = [threading.Thread(target=reported(write), args=(i, h)) for i, h in enumerate((a, b))]
    readers = [threading.Thread(target=reported(read), args=(h,)) for h in (a, b)]
    for t in writers + readers:
        t.start()
    for t in readers:
        t.join()
    stop.set()
    for t in writers:
        t.join()
    if problems:
        raise problems[0]
    return counts, errors, seen, puts


def describe(counts, errors):
    """The number of bad reads, and what they were."""
    bad = {k: v for k, v in counts.items() if k != "whole"}
    text = ", ".join("%s %d" % (k, v) for k, v in sorted(bad.items())) or "none"
    if errors:
        text += "; errors: " + "; ".join(sorted(short(e) for e in errors))
    return sum(bad.values()), text


def fresh_items(key_tool, count):
    """(key, name) pairs of items no run has touched yet, named by quenvara-key."""
    items = []
    for i in range(count):
        key = b"%x" % (0xC0FFEE00 + i)
        name = subprocess.run([key_tool, "name", key], stdout=subprocess.PIPE, check=True,
                              timeout=30).stdout.strip()
        items.append((key, name))
    return items


def stale_handles(binary, key_tool, a, b, tries=STALE_TRIES):
    """Each try takes an item of its own: one host writes it and the other reads it, or the other way
    round, so both hold a handle for it; the one host deletes it; then the other host runs one
    command on it, which must answer as for an absent item: get "Item not found.", delete "Okay.",
    and put "Okay." with the item stored again. tries tries for each command, alternating the
    hosts and which of them wrote the item. Returns the wrong answers by command, and those of the
    steps before it as "set-up" (the defaults give some there too)."""
    items = iter(fresh_items(key_tool, 3 * tries))
    wrong = {"get": [], "delete": [], "put": [], "set-up": []}

    def step(host, command, expected, label):
        reply = sessions[host].ask(command)
        if reply != expected:
            wrong[label].append(reply)
        return reply == expected

    with sessions_on(binary, a, b) as sessions:
        for word in ("get", "delete", "put"):
            for attempt in range(tries):
                key, name = next(items)
                deleter, other = (a, b) if attempt % 2 == 0 else (b, a)
                writer, reader = (other, deleter) if attempt % 4 < 2 else (deleter, other)
                step(writer, b"put " + name + b" first", OKAY, "set-up")
                step(reader, b"get " + key, b"first", "set-up")
                step(deleter, b"delete " + key, OKAY, "set-up")
                if word == "put":
                    if step(other, b"put " + name + b" again", OKAY, word):
                        step(deleter, b"get " + key, b"again", word)
                else:
                    step(other, word.encode() + b" " + key, NOT_FOUND if word == "get" else OKAY, word)
    return wrong


def short(reply):
    """A reply as text, item names in it as NAME, a long one cut (a content that was not the one
    asked for, say)."""
    reply = re.sub(rb'"[0-9a-f]{65,68}"', b'"NAME"', reply)
    text = reply[:80].decode(errors="replace")
    return text + ("... (%d bytes)" % len(reply) if len(reply) > 80 else "")


def describe_replies(replies):
    return ": " + "; ".join(sorted(set(short(r) for r in replies))) if replies else ""


def describe_wrong(wrong, tries=STALE_TRIES):
    text = ", ".join("%s %d" % (word, len(wrong[word])) for word in ("get", "delete", "put"))
    text += " of %d tries each" % tries
    if wrong["set-up"]:
        text += "; %d wrong answers while setting up the tries" % len(wrong["set-up"])
    replies = sorted(set(short(r) for rs in wrong.values() for r in rs))
    return text + ("; answers: " + "; ".join(replies) if replies else "")


def fresh_reads(binary, a, b, tries=FRESH_TRIES):
    """A get right after a put on the other host must return what that put stored: tries
    tries, the hosts taking turns. Returns the replies that were something else."""
    wrong = []
    with sessions_on(binary, a, b) as sessions:
        for attempt in range(tries):
            writer, reader = (a, b) if attempt % 2 == 0 else (b, a)
            content = b"fresh%d" % attempt
            ask_each(sessions[writer], b"put " + NAME + b" " + content, OKAY)
            reply = sessions[reader].ask(b"get " + KEY)
            if reply != content:
                wrong.append(reply)
    return wrong


def cost(binary, host):
    """Milliseconds a command takes on host's store: one session of put and get pairs."""
    path = "%s/cost-input" % WORK
    with open(path, "wb") as f:
        for i in range(COST_ROUNDS):
            f.write(b"put " + NAME + b" content%d\nget " % i + KEY + b"\n")
        f.write(b"delete " + KEY + b"\n")
    started = time.monotonic()
    with open(path, "rb") as commands:
        done = subprocess.run(host.argv(binary), stdin=commands, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=ENVIRONMENT, timeout=120)
    elapsed = time.monotonic() - started
    replies = done.stdout.split(b"\n")
    assert done.returncode == 0 and replies.count(OKAY) == COST_ROUNDS + 1, \
        "host %s: the timed session failed: %r" % (host.label, done.stdout[-300:] + done.stderr)
    return elapsed * 1000 / (2 * COST_ROUNDS + 1)


# --- the run -------------------------------------------------------------------------------------

def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if os.getpid() != 1 or os.uname().nodename != HOST_NAME:
        sys.exit("refusing to run: not the first process of tests/cluster/cluster-ns.sh's namespaces")
    require_tools(*GLUSTER_TOOLS)
    source, key_tool = (os.path.abspath(arg) for arg in sys.argv[1:3])
    for program in (source, key_tool):
        if not os.access(program, os.X_OK):
            sys.exit("not an executable program: " + program)

    os.makedirs(WORK + "/bin")
    # A copy every host can reach: the hosts' fresh /home could hide a build tree below /home.
    binary = WORK + "/bin/quenvara"
    shutil.copy(source, binary)

    cluster = Cluster()
    failures = []
    started = time.monotonic()
    try:
        cluster.start()
        cluster.volume("tuned")
        # The sessions run as root here, so root owns the store.
        run(["sh", os.path.join(GLUSTER_SHIPPED, "gluster-volume.sh"), "tuned", "0", "0"])
        cluster.volume("defaults")
        options = shipped_mount_options()
        a = cluster.host("A", cluster.mount("tuned", "tuned-A", options))
        b = cluster.host("B", cluster.mount("tuned", "tuned-B", options))
        ca = cluster.host("control-A", cluster.mount("defaults", "defaults-A", ""))
        cb = cluster.host("control-B", cluster.mount("defaults", "defaults-B", ""))
        os.makedirs(WORK + "/tmpfs-store")
        local = cluster.host("tmpfs", WORK + "/tmpfs-store")
        say("GlusterFS up in %.1f s: volume tuned (gluster-volume.sh, mount options %s) and volume "
            "defaults, each mounted twice" % (time.monotonic() - started, options))

        check = checker(failures, say)
        check("across hosts", lambda: across_hosts(binary, a, b))

        def tuned_contention():
            counts, errors, seen, puts = contention(binary, a, b)
            bad, text = describe(counts, errors)
            say("contention with the settings: %d bad reads of %d (%s); %d and %d puts" % (
                bad, 2 * READS_PER_READER, text, puts[0], puts[1]))
            assert bad == 0, "%d bad reads: %s" % (bad, text)
            assert len(seen) == 2, "the readers never saw both contents: the writers did not overlap"
            for host in (a, b):
                session = Session(host, binary)
                try:
                    assert session.ask(b"get " + KEY) in CONTENTS, "the item is left whole"
                    session.close()
                finally:
                    session.kill()
        check("contention", tuned_contention)

        def tuned_stale():
            wrong = stale_handles(binary, key_tool, a, b)
            say("right after a delete on the other host, with the settings: wrong answers: " +
                describe_wrong(wrong))
            assert not any(wrong.values()), describe_wrong(wrong)
        check("stale handles", tuned_stale)

        def tuned_fresh():
            wrong = fresh_reads(binary, a, b)
            say("a get right after a put on the other host, with the settings: %d of %d returned "
                "something else%s" % (len(wrong), FRESH_TRIES, describe_replies(wrong)))
            assert not wrong, "%d stale reads" % len(wrong)
        check("fresh reads", tuned_fresh)

        # The control: reported, never failed on.
        counts, errors, _, _ = contention(binary, ca, cb)
        bad, text = describe(counts, errors)
        say("control, GlusterFS defaults: %d bad reads of %d (%s)" % (
            bad, 2 * READS_PER_READER, text))
        wrong = stale_handles(binary, key_tool, ca, cb)
        say("control, GlusterFS defaults: right after a delete on the other host, wrong answers: " +
            describe_wrong(wrong))
        wrong = fresh_reads(binary, ca, cb)
        say("control, GlusterFS defaults: a get right after a put on the other host: %d of %d "
            "returned something else%s" % (len(wrong), FRESH_TRIES, describe_replies(wrong)))

        costs = [(label, cost(binary, host)) for label, host in
                 (("GlusterFS with the settings", a), ("GlusterFS defaults", ca), ("tmpfs", local))]
        say("cost per command (put and get of a small item): " +
            ", ".join("%s %.2f ms" % c for c in costs))
    except Exception as e:  # noqa: BLE001 -- set-up failures are failures too, after the clean-up
        failures.append("%s: %s" % (type(e).__name__, e))
        say("FAILED: %s" % e)
        if not cluster.mounts:
            say("glusterd.log, last lines:\n" + cluster.log_tail())
    finally:
        problems = cluster.take_down()
    finish(failures, problems, started, say)


if __name__ == "__main__":
    main()
