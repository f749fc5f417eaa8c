#!/usr/bin/env python3
"""The real quenvara-serve and console behind a listening socket passed the way systemd passes it
(systemd-socket-activate, no Accept): sessions served, the session limit answered with a line and
lifted when a session ends, a connection flood survived, the idle time and the transfer deadline
handed to the sessions (the latter also bounding a command's wait on the store), the limits per source (IPv6 networks, connection rate), the PROXY header on
the local socket, the acceptor's own faults, the records of ended sessions and refusals, and a
reload (SIGHUP) handing the acceptor over to its program file as it is now, with the running
sessions kept and still counted, or, where the program cannot be started, serving on as before; and
the metrics file, read with prometheus_client's parser, counting what the records tell, and a full
disk under it costing one line and no session. Binaries come from the environment (QUENVARA,
QUENVARA_SERVE).
Must run where /home/orvik/cubes is a private tmpfs (tests/in-store-ns.sh), in a network namespace
of its own (unshare --net), where it gives the loopback device addresses of fd00::/48 to play other
hosts.
"""

import collections
import errno
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from quenvara_test.client import LineClient, wait_for
from quenvara_test.programs import require_tools
from quenvara_test.reference import ABC_DIGEST, BANNER, GOODBYE, TOO_MANY
from quenvara_test.serving import free_port
from quenvara_test.store import STORE, item_path, store_is_private, write_item

QUENVARA = os.environ.get("QUENVARA", "build/quenvara")
QUENVARA_SERVE = os.environ.get("QUENVARA_SERVE", "build/quenvara-serve")
TIMEOUT = 10
FROM_SOURCE = b"Error: too many sessions from your address, try again later"
RATE = b"Error: too many connections from your address, try again later"
CANNOT_START = b"Error: cannot start a session, try again later"
LINE_LATE = b"Error: the line was not complete in time; the session ends"
STORE_LATE = b"Error: the store did not answer within 2 s; the session ends"
STDERR = "/home/.quenvara-serve.err"
WRITE_CHECK = 5  # seconds between the metrics file's checks for changes (metrics_file.h)
REFUSAL_NAMES = {TOO_MANY: "too-many-sessions", FROM_SOURCE: "too-many-from-source",
                 RATE: "connect-rate", CANNOT_START: "bad-proxy-header"}


def refused(reply):
    """A refusal: the line, or as much of it as came before the close (a refused client that had
    already sent its input may be reset before the line reaches it)."""
    return (TOO_MANY + b"\n").startswith(reply)


def host(network, number):
    """An address of a network of fd00::/48, to be put on this namespace's loopback device."""
    return "fd00:0:0:%x::%x" % (network, number)


def add_hosts(*addresses):
    for address in addresses:
        subprocess.run(["ip", "-6", "addr", "add", address + "/128", "dev", "lo", "nodad"],
                       check=True, capture_output=True)


def read_metrics(path):
    """Every sample of the metrics file at path, by name and labels (sorted pairs), or None while
    there is no file."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return {(sample.name, tuple(sorted(sample.labels.items()))): sample.value
            for family in text_string_to_metric_families(text) for sample in family.samples}


def by_label(metrics, name, label):
    """A labelled metric's values by its label's value."""
    return {dict(labels)[label]: value for (sample, labels), value in metrics.items()
            if sample == name}


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return sum(int(f) for f in fields[11:13]) / os.sysconf("SC_CLK_TCK")


# Connects from one address as fast as it can, closing each connection at once, and prints how many
# got a banner, how many were refused for their rate, and the seconds from before its first connect
# to after its last reply.
STORM = """
import socket, sys, time
address, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
served = refused = 0
began = time.monotonic()
for _ in range(count):
    s = socket.socket(socket.AF_INET6)
    s.settimeout(10)
    s.bind((address, 0))
    s.connect((address, port))
    line = s.recv(100)
    if line.startswith(b"Welcome"):
        served += 1
    elif line.startswith(b"Error: too many connections"):
        refused += 1
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\\1\\0\\0\\0\\0\\0\\0\\0")
    s.close()
print(served, refused, time.monotonic() - began)
"""


class AcceptorTest(unittest.TestCase):
    def serve(self, *options, listen=None, wrapper=(), ready=True, acceptor=QUENVARA_SERVE):
        """Starts quenvara-serve on a fresh port of every address (and on the local socket path
        listen, if given) with the options; its standard error, where its records go without a
        journal, goes to STDERR. Unless told not to, waits until it serves."""
        if not store_is_private():
            self.fail(f"{STORE} is not a private tmpfs: run me through tests/in-store-ns.sh")
        self.port = free_port()
        sockets = ["-l", str(self.port)] + (["-l", listen] if listen else [])
        with open(STDERR, "wb") as err:
            self.server = subprocess.Popen(
                ["systemd-socket-activate", *sockets, *wrapper, acceptor, *options, QUENVARA],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(self.stop)
        if ready:
            self.assertEqual(self.served(b"exit\n", TIMEOUT, "served"),
                             BANNER + b"\n" + GOODBYE + b"\n")

    def stop(self):
        self.server.terminate()
        try:
            self.server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()

    def connect(self, timeout=TIMEOUT):
        return LineClient.connect(self.port, timeout=timeout, refused_for=TIMEOUT)

    def connect_from(self, address, timeout=TIMEOUT):
        sock = socket.socket(socket.AF_INET6)
        sock.settimeout(timeout)
        sock.bind((address, 0))
        sock.connect((address, self.port))
        return LineClient(sock, timeout=timeout, label=address)

    def session(self, text, timeout=TIMEOUT):
        """What the server sends for text, sent at once; a reset or a failed send as a refusal."""
        try:
            with self.connect(timeout) as client:
                client.send(text)
                client.close_input()
                return client.rest()
        except OSError:
            return TOO_MANY + b"\n"

    def served(self, text, timeout, what):
        """The reply to the first session, of those tried one after another for up to timeout
        seconds, that the server does not refuse."""
        return wait_for(lambda: (reply := self.session(text, timeout)) and not refused(reply)
                        and reply, timeout, what, interval=0.05)

    def records(self):
        """The acceptor's records so far (lines on standard error, where there is no journal)."""
        with open(STDERR, "rb") as err:
            return err.read().decode(errors="replace")

    def wait_for_record(self, pattern, timeout=TIMEOUT):
        try:
            wait_for(lambda: re.search(pattern, self.records()), timeout, "a record like %r"
                     % pattern, interval=0.05)
        except AssertionError as error:
            raise AssertionError("%s in:\n%s" % (error, self.records())) from None

    def recorded_counts(self):
        """The sessions ended per END reason and the connections refused per reason that the
        records tell, those told alone and those a storm's summary sums up."""
        records = self.records()
        ended = collections.Counter(re.findall(r"^quenvara-serve: session ended: .*END=([a-z-]+)",
                                               records, re.M))
        refused = collections.Counter(re.findall(
            r"^quenvara-serve: refused a connection: .*REFUSAL=([a-z-]+)\)$", records, re.M))
        for line in re.findall(r"^quenvara-serve: refused \d+ more connections.*$", records, re.M):
            for name, count in re.findall(r"REFUSED_([A-Z_]+)=(\d+)", line):
                refused[name.lower().replace("_", "-")] += int(count)
        return ended, refused

    def test_metrics_file_counts_what_the_records_tell(self):
        path = "/home/.metrics/serve.prom"
        os.makedirs(os.path.dirname(path))
        self.addCleanup(shutil.rmtree, os.path.dirname(path))
        sock_path = "/home/.quenvara-metrics-session.sock"
        self.addCleanup(lambda: os.path.exists(sock_path) and os.unlink(sock_path))
        single = host(5, 1)
        add_hosts(single)
        began = time.time()
        # As the service runs it: the file must be readable by the collector's user all the same.
        umask = os.umask(0o077)
        try:
            self.serve("--max-sessions=3", "--per-source=1", "--connect-rate=1",
                       "--connect-burst=2", "--idle=3s", "--proxy-local", "--metrics-file=" + path,
                       listen=sock_path)
        finally:
            os.umask(umask)
        wait_for(lambda: read_metrics(path), TIMEOUT, "the metrics file is written at start")
        ended = collections.Counter(exit=1)  # serve()'s own session
        refused = collections.Counter()

        def expect_refusal(reply):
            line = reply.rstrip(b"\n")
            self.assertIn(line, REFUSAL_NAMES, reply)
            refused[REFUSAL_NAMES[line]] += 1
            return line

        def local(data):
            sock = socket.socket(socket.AF_UNIX)
            sock.settimeout(TIMEOUT)
            sock.connect(sock_path)
            sock.sendall(data)
            with LineClient(sock, label="local") as client:
                return client.rest()

        self.assertEqual(self.session(b""), BANNER + b"\n" + GOODBYE + b"\n")
        ended["end-of-input"] += 1
        self.assertEqual(local(b"PROXY TCP4 192.0.2.7 127.0.0.1 40000 7443\r\nexit\n"),
                         BANNER + b"\n" + GOODBYE + b"\n")
        ended["exit"] += 1
        self.assertEqual(expect_refusal(local(b"list\n")), CANNOT_START)
        with self.connect() as client:
            self.assertEqual(client.line(), BANNER)
            self.assertEqual(client.rest(), GOODBYE + b"\n")
        ended["idle"] += 1
        # Rewritten within a check or two of a change.
        idle = ("quenvara_sessions_ended_total", (("reason", "idle"),))
        wait_for(lambda: read_metrics(path)[idle] == 1, 2 * WRITE_CHECK + TIMEOUT,
                 "the idle end in the metrics file")
        # One source's session, then its refusals: over its share first, then over its rate; all
        # of it, and the whole limit taken, well within the idle time.
        held = [self.enterContext(self.connect_from(single))]
        self.assertEqual(held[0].line(), BANNER)
        lines = []
        while not lines or lines[-1] != RATE and len(lines) < 10:
            lines.append(expect_refusal(self.enterContext(self.connect_from(single)).rest()))
        self.assertEqual([lines[0], lines[-1]], [FROM_SOURCE, RATE], lines)
        held += [self.enterContext(self.connect()) for _ in range(2)]
        for client in held[1:]:
            self.assertEqual(client.line(), BANNER)
        self.assertEqual(expect_refusal(self.enterContext(self.connect()).rest()), TOO_MANY)
        self.assertEqual(held[0].ask(b"exit"), [GOODBYE])
        ended["exit"] += 1
        for client in held[1:]:
            client.close_input()
            self.assertEqual(client.rest(), GOODBYE + b"\n")
            ended["end-of-input"] += 1
        wait_for(lambda: sum(self.recorded_counts()[0].values()) == sum(ended.values()), TIMEOUT,
                 "every end recorded")
        # Written a last time at exit, when the storms' counts are recorded too.
        self.server.terminate()
        self.assertEqual(self.server.wait(timeout=TIMEOUT), 0)

        metrics = read_metrics(path)
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o644)
        self.assertEqual(os.listdir(os.path.dirname(path)), ["serve.prom"])
        recorded_ended, recorded_refused = self.recorded_counts()
        file_ended = by_label(metrics, "quenvara_sessions_ended_total", "reason")
        file_refused = by_label(metrics, "quenvara_connections_refused_total", "reason")
        # Every reason is there, and only the ways this test made count.
        self.assertEqual({reason: count for reason, count in file_ended.items() if count},
                         dict(ended))
        self.assertEqual(dict(recorded_ended), dict(ended))
        self.assertIn("line-deadline", file_ended)
        self.assertEqual({reason: count for reason, count in file_refused.items() if count},
                         dict(refused))
        self.assertEqual(dict(recorded_refused), dict(refused))
        self.assertEqual(set(file_refused), {"too-many-sessions", "too-many-from-source",
                                             "connect-rate", "cannot-start", "bad-proxy-header"})
        self.assertEqual(by_label(metrics, "quenvara_sessions_started_total", "transport"),
                         {"plain": sum(ended.values()) - 1, "tls": 1})
        self.assertEqual(metrics[("quenvara_proxy_headers_refused_total", ())], 1)
        self.assertEqual(metrics[("quenvara_accept_failures_total", ())], 0)
        self.assertEqual(metrics[("quenvara_sessions_running", ())], 0)
        self.assertEqual(metrics[("quenvara_sessions_limit", ())], 3)
        self.assertLessEqual(began - 1, metrics[("quenvara_serve_start_time_seconds", ())])
        self.assertLessEqual(metrics[("quenvara_serve_start_time_seconds", ())], time.time())
        count = metrics[("quenvara_session_duration_seconds_count", ())]
        self.assertEqual(count, sum(ended.values()))
        self.assertEqual(metrics[("quenvara_session_duration_seconds_bucket", (("le", "+Inf"),))],
                         count)
        self.assertGreater(metrics[("quenvara_session_duration_seconds_sum", ())], 1)
        self.assertNotIn("metrics file", self.records())

    def test_a_full_metrics_disk_costs_one_line_and_no_session(self):
        directory = "/home/.metrics-full"
        os.makedirs(directory)
        self.addCleanup(os.rmdir, directory)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", directory], check=True)
        self.addCleanup(subprocess.run, ["umount", directory], check=True)
        filler = os.path.join(directory, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"x" * 512)
        except OSError as error:
            self.assertEqual(error.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        path = os.path.join(directory, "serve.prom")
        self.serve("--metrics-file=" + path)
        failed = r"cannot write the metrics file %s: write: No space left on device" % path
        self.wait_for_record(failed)
        for _ in range(3):
            self.assertEqual(self.session(b"exit\n"), BANNER + b"\n" + GOODBYE + b"\n")
        # Tried again at the next checks, told no more.
        time.sleep(WRITE_CHECK + 1)
        os.unlink(filler)
        self.wait_for_record(r"the metrics file %s is written again" % path,
                             timeout=WRITE_CHECK + TIMEOUT)
        self.assertEqual(len(re.findall(failed, self.records())), 1, self.records())
        metrics = read_metrics(path)
        self.assertEqual(by_label(metrics, "quenvara_sessions_started_total", "transport"),
                         {"plain": 4, "tls": 0})
        self.assertEqual(os.listdir(directory), ["serve.prom"])

    def test_session_limit_answers_and_lifts_when_a_session_ends(self):
        self.serve("--max-sessions=3", "--per-source=1")
        held = [self.enterContext(self.connect()) for _ in range(3)]
        # Loopback clients are not limited per source (--per-source=1), only in total.
        for client in held:
            self.assertEqual(client.line(), BANNER)
        with self.connect() as one_too_many:
            self.assertEqual(one_too_many.rest(), TOO_MANY + b"\n")
        self.assertEqual(held[0].ask(b"exit"), [GOODBYE])
        self.assertEqual(held[0].rest(), b"")
        # The ended session's slot is free as soon as the acceptor has reaped it.
        reply = self.served(b"list\n", TIMEOUT, "the ended session's slot is free")
        self.assertEqual(reply, BANNER + b"\n0 items in database:\n" + GOODBYE + b"\n")

    def test_survives_a_flood_of_connects(self):
        self.serve("--max-sessions=64")
        # Each connect is reset at once; the booted-system test floods the installed units with
        # plain connects.
        for _ in range(1000):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            try:
                sock.connect(("127.0.0.1", self.port))
            except OSError:
                pass
            sock.close()
        self.assertIsNone(self.server.poll())
        # Served once the flood's sessions have run, each of which starts a process; until then
        # every slot may be taken, and the client is told to try again.
        reply = self.served(b"list\nexit\n", 120, "served after the flood")
        self.assertEqual(reply, BANNER + b"\n0 items in database:\n" + GOODBYE + b"\n")

    def test_idle_session_ends_as_at_end_of_input(self):
        self.serve("--idle=1s")
        with self.connect() as client:
            started = time.monotonic()
            self.assertEqual(client.line(), BANNER)
            self.assertEqual(client.ask(b"list"), [b"0 items in database:"])
            self.assertEqual(client.rest(), GOODBYE + b"\n")
            self.assertLess(time.monotonic() - started, 1 + 3)
        self.wait_for_record(r"END=idle")

    def test_trickling_cannot_hold_a_slot_past_the_deadline(self):
        self.serve("--max-sessions=2", "--idle=30s", "--deadline=2s")
        trickling = [self.enterContext(self.connect()) for _ in range(2)]
        started = time.monotonic()
        for client in trickling:
            self.assertEqual(client.line(), BANNER)

        # One byte every 0.3 s and never a line feed: each byte arrives well within any per-read
        # time-out, but the line is never complete.
        def trickle(client):
            try:
                while True:
                    client.send(b"x")
                    time.sleep(0.3)
            except OSError:
                pass  # cut

        for client in trickling:
            threading.Thread(target=trickle, args=(client,), daemon=True).start()
        for client in trickling:
            self.assertEqual(client.rest(timeout=2 + 5), LINE_LATE + b"\n")
        self.assertGreater(time.monotonic() - started, 2 - 0.5)
        # Their slots are free again.
        self.assertEqual(self.served(b"exit\n", TIMEOUT, "a slot"), BANNER + b"\n" + GOODBYE + b"\n")
        self.wait_for_record(r"session ended: line-deadline \(PEER=127\.0\.0\.1 PEER_PORT=\d+ "
                             r"TRANSPORT=plain END=line-deadline DURATION_MS=\d+\)")

    def test_a_slow_line_within_the_deadline_is_served_and_idling_still_says_goodbye(self):
        self.serve("--idle=1s", "--deadline=3s")
        with self.connect() as client:
            self.assertEqual(client.line(), BANNER)
            # Typed over 1.6 s, with pauses shorter than the idle time.
            for byte in b"list":
                client.send(bytes([byte]))
                time.sleep(0.4)
            self.assertEqual(client.ask(b""), [b"0 items in database:"])
            self.assertEqual(client.rest(), GOODBYE + b"\n")

    def test_a_reader_that_stops_taking_a_reply_loses_its_session(self):
        write_item(ABC_DIGEST, b"z" * (32 << 20))
        self.addCleanup(os.unlink, item_path(ABC_DIGEST))
        self.serve("--idle=60s", "--deadline=2s")
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(TIMEOUT)
        sock.connect(("127.0.0.1", self.port))
        stop = threading.Event()

        def trickle():
            # Taking a little now and then, far less than a megabyte per deadline.
            while not stop.wait(0.5) and sock.recv(1024):
                pass

        reader = threading.Thread(target=trickle)
        with sock:
            started = time.monotonic()
            sock.sendall(b"get abc\n")
            reader.start()
            try:
                # The kernel's buffers take some megabytes at once, and the clock starts again for
                # each megabyte taken: a few deadlines at most.
                self.wait_for_record(r"END=reply-deadline", timeout=2 * 5)
            finally:
                stop.set()
                reader.join()
            self.assertGreater(time.monotonic() - started, 2 - 0.5)

    def serve_with_a_slow_store(self, deadline, delay):
        """Serves with the transfer deadline, each session's open of the item abc names held up
        for delay seconds (strace), as a network file system cut off from its servers holds it."""
        require_tools("strace")
        write_item(ABC_DIGEST, b"hello")
        self.addCleanup(os.unlink, item_path(ABC_DIGEST))
        self.serve("--idle=60s", "--deadline=%ds" % deadline, shutil.which("strace"), "-f", "-qq",
                   "-o", "/dev/null", "-P", item_path(ABC_DIGEST), "-e", "trace=openat", "-e",
                   "inject=openat:delay_enter=%d" % (delay * 1_000_000))

    def test_a_store_that_does_not_answer_ends_the_session_with_a_line(self):
        self.serve_with_a_slow_store(deadline=2, delay=12)
        with self.connect() as client:
            self.assertEqual(client.line(), BANNER)
            started = time.monotonic()
            client.send(b"get abc\n")
            self.assertEqual(client.rest(timeout=12), STORE_LATE + b"\n")
            # Said and closed by the session while its call was still held.
            self.assertLess(time.monotonic() - started, 12)
        # The process ends, and is recorded, once the call returns.
        self.wait_for_record(r"END=store-deadline", timeout=12 + TIMEOUT)

    def test_a_slow_store_within_the_deadline_is_waited_for(self):
        self.serve_with_a_slow_store(deadline=4, delay=1)
        with self.connect() as client:
            self.assertEqual(client.line(), BANNER)
            self.assertEqual(client.ask(b"get abc"), [b"hello"])
            self.assertEqual(client.ask(b"exit"), [GOODBYE])

    def signal_the_one_session(self, sig):
        sessions = subprocess.run(["pgrep", "-P", str(self.server.pid)],
                                  capture_output=True, text=True).stdout.split()
        self.assertEqual(len(sessions), 1)
        os.kill(int(sessions[0]), sig)

    def test_ends_are_recorded_with_their_reasons(self):
        self.serve()
        self.assertEqual(self.session(b""), BANNER + b"\n" + GOODBYE + b"\n")
        self.wait_for_record(r"session ended: exit \(PEER=127\.0\.0\.1 PEER_PORT=\d+ "
                             r"TRANSPORT=plain END=exit DURATION_MS=\d+\)")
        self.wait_for_record(r"END=end-of-input")
        # A session killed by a signal is recorded with it.
        with self.connect() as client:
            self.assertEqual(client.line(), BANNER)
            self.signal_the_one_session(signal.SIGKILL)
        self.wait_for_record(r"END=signal DURATION_MS=\d+ SIGNAL=SIGKILL")
        # SIGTERM, as a stop of the service sends it, is an orderly end with its own reason.
        with self.connect() as client:
            self.assertEqual(client.line(), BANNER)
            self.signal_the_one_session(signal.SIGTERM)
            self.assertEqual(client.rest(), GOODBYE + b"\n")
        self.wait_for_record(r"END=stopped DURATION_MS=\d+\)")

    def test_ipv6_peers_are_counted_per_network(self):
        hosts = [host(1, n) for n in range(1, 21)]
        add_hosts(*hosts, host(2, 1))
        self.serve("--per-source=3", "--connect-rate=0")
        lines = [self.enterContext(self.connect_from(address)).line() for address in hosts]
        self.assertEqual(sorted(lines), sorted([BANNER] * 3 + [FROM_SOURCE] * 17))
        # Another network of the same /48 is another source.
        with self.connect_from(host(2, 1)) as other:
            self.assertEqual(other.line(), BANNER)
        self.wait_for_record(r"refused a connection: too-many-from-source "
                             r"\(PEER=fd00:0:0:1::\w+ PEER_PORT=\d+ TRANSPORT=plain "
                             r"REFUSAL=too-many-from-source\)")

    def test_a_connect_storm_from_one_source_leaves_others_served(self):
        storm, other = host(9, 1), host(3, 1)
        add_hosts(storm, other)
        self.serve("--connect-rate=10", "--connect-burst=30")
        storming = subprocess.Popen([sys.executable, "-c", STORM, storm, str(self.port), "10000"],
                                    stdout=subprocess.PIPE, text=True)
        times = []
        while storming.poll() is None or len(times) < 3:
            started = time.monotonic()
            with self.connect_from(other) as client:
                self.assertEqual(client.line(), BANNER)
                times.append(time.monotonic() - started)
                self.assertEqual(client.ask(b"exit"), [GOODBYE])
            time.sleep(0.1)
        out, _ = storming.communicate(timeout=TIMEOUT)
        served, rate_refused, seconds = out.split()
        served, rate_refused, seconds = int(served), int(rate_refused), float(seconds)
        self.assertEqual(served + rate_refused, 10000)
        # The source's bucket holds the burst (30) when its first connection comes and gains the
        # rate (10) a second from then on (ConnectRate, src/serve/limits.cpp), and every connection
        # of the storm comes within the seconds it timed. Two more for the edges: the acceptor dates
        # the connections of one wake-up by one clock reading taken before it accepts them, so the
        # first may be dated before the storm began, which the full bucket makes worth one token at
        # most; and the bucket counts in floating point.
        self.assertLessEqual(served, 30 + 10 * seconds + 2, "served in %.1f s" % seconds)
        self.assertGreater(rate_refused, 5000)
        self.assertLess(max(times), 1.0, times)
        # Told once, then summed up per interval: never a line per refused connection.
        self.wait_for_record(r"refused \d+ more connections in 10 s: \d+ connect-rate "
                             r"\(REFUSED=\d+ REFUSED_CONNECT_RATE=\d+\)", timeout=15)
        self.assertLess(self.records().count("refused"), 20, self.records())

    def test_reconnecting_after_goodbye_is_not_refused(self):
        self.serve("--max-sessions=4")
        refusals = []

        def client():
            for _ in range(100):
                reply = self.session(b"exit\n")
                if reply != BANNER + b"\n" + GOODBYE + b"\n":
                    refusals.append(reply)

        threads = [threading.Thread(target=client) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(refusals, [])

    def test_proxy_header_on_the_local_socket_names_the_peer(self):
        path = "/home/.quenvara-session.sock"
        self.serve("--per-source=1", "--connect-rate=0", "--proxy-local", listen=path)

        def local(header):
            sock = socket.socket(socket.AF_UNIX)
            sock.settimeout(TIMEOUT)
            sock.connect(path)
            sock.sendall(header)
            return self.enterContext(LineClient(sock, label="local"))

        first = local(b"PROXY TCP4 192.0.2.7 127.0.0.1 40000 7443\r\n")
        self.assertEqual(first.line(), BANNER)
        # The same client address over TLS is the same source; another is not.
        self.assertEqual(local(b"PROXY TCP6 ::ffff:192.0.2.7 ::1 40001 7443\r\nlist\n").rest(),
                         FROM_SOURCE + b"\n")
        v2 = (b"\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c" + bytes([192, 0, 2, 8, 127, 0, 0, 1])
              + b"\x9c\x41\x1d\x13")
        self.assertEqual(local(v2 + b"list\nexit\n").rest(),
                         BANNER + b"\n0 items in database:\n" + GOODBYE + b"\n")
        self.wait_for_record(r"PEER=192\.0\.2\.8 PEER_PORT=40001 TRANSPORT=tls END=exit")
        first.close()
        self.wait_for_record(r"PEER=192\.0\.2\.7 PEER_PORT=40000 TRANSPORT=tls END=end-of-input")
        # Without a valid header, no session; on the TCP port a header is no header at all.
        for header in (b"list\n", b"PROXY TCP4 192.0.2.7 127.0.0.1 1 2\n", b"PROXY TCP4 x\r\n"):
            self.assertEqual(local(header).rest(), CANNOT_START + b"\n", header)
        reply = self.session(b"PROXY TCP4 192.0.2.9 127.0.0.1 1 2\r\nexit\n").split(b"\n")
        self.assertEqual([reply[0], reply[2:]], [BANNER, [GOODBYE, b""]])
        self.assertIn(b'what is "PROXY"?', reply[1])
        # Counted after the refusal above, and told when its interval ends.
        self.wait_for_record(r"refused 3 more connections in 10 s: 3 bad-proxy-header "
                             r"\(REFUSED=3 REFUSED_BAD_PROXY_HEADER=3\)", timeout=15)

    def test_survives_signals_an_administrator_may_send(self):
        self.serve()
        with self.connect() as client:
            self.assertEqual(client.line(), BANNER)
            for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE):
                os.kill(self.server.pid, sig)
            time.sleep(0.2)
            self.assertIsNone(self.server.poll())
            self.assertEqual(client.ask(b"list"), [b"0 items in database:"])
        self.assertEqual(self.session(b"exit\n"), BANNER + b"\n" + GOODBYE + b"\n")

    def test_out_of_descriptors_it_waits_instead_of_spinning(self):
        # Descriptors 0-2, the listening socket and the signalfd: every accept fails with EMFILE.
        self.serve(wrapper=["prlimit", "--nofile=5:5", "--"], ready=False)
        waiting = [self.enterContext(self.connect()) for _ in range(3)]
        self.wait_for_record(r"accept failed: Too many open files")
        before = cpu_seconds(self.server.pid)
        time.sleep(2)
        self.assertLess(cpu_seconds(self.server.pid) - before, 0.2)
        self.assertLess(self.records().count("quenvara-serve:"), 3, self.records())
        self.assertEqual(len(waiting), 3)

    def test_reload_hands_over_to_the_new_program_file_and_keeps_the_sessions(self):
        # The acceptor from a file that an upgrade replaces, as dpkg does: a new file renamed over
        # the path, so the running image is of a file that is gone.
        os.makedirs("/home/programs", exist_ok=True)
        acceptor = "/home/programs/quenvara-serve"
        shutil.copy(QUENVARA_SERVE, acceptor)
        self.addCleanup(shutil.rmtree, "/home/programs")
        note = os.path.join(STORE, "note")
        self.addCleanup(lambda: os.path.exists(note) and os.unlink(note))
        metrics = "/home/programs/serve.prom"
        self.serve("--max-sessions=2", "--metrics-file=" + metrics, acceptor=acceptor)
        exe = f"/proc/{self.server.pid}/exe"
        old, other = self.enterContext(self.connect()), self.enterContext(self.connect())
        for client in (old, other):
            self.assertEqual(client.line(), BANNER)
        running = ("quenvara_sessions_running", ())
        started = ("quenvara_serve_start_time_seconds", ())
        before = wait_for(lambda: (m := read_metrics(metrics)) and m[running] == 2 and m,
                          2 * WRITE_CHECK + TIMEOUT, "2 sessions running in the metrics file")
        # A put whose line is still on its way while the acceptor is replaced.
        old.send(b"put note half")
        shutil.copy(QUENVARA_SERVE, acceptor + ".new")
        os.rename(acceptor + ".new", acceptor)
        self.assertTrue(os.readlink(exe).endswith(" (deleted)"))
        os.kill(self.server.pid, signal.SIGHUP)
        wait_for(lambda: os.readlink(exe) == acceptor, TIMEOUT, "the acceptor is replaced")
        self.assertIsNone(self.server.poll())
        # The new image counts the sessions it adopted, from a start time of its own.
        wait_for(lambda: read_metrics(metrics)[started] > before[started], TIMEOUT,
                 "the new image's metrics")
        self.assertEqual(read_metrics(metrics)[running], 2)
        old.send(b"-and-half\n")
        self.assertEqual(old.line(), b"Okay.")
        self.assertEqual(old.ask(b"get 0"), [b"Item not found."])
        with open(note, "rb") as f:
            self.assertEqual(f.read(), b"half-and-half")
        # Both sessions still count against the limit in the new image...
        with self.connect() as one_too_many:
            self.assertEqual(one_too_many.rest(), TOO_MANY + b"\n")
        # ...and an ended one frees its slot there.
        self.assertEqual(other.ask(b"exit"), [GOODBYE])
        # Its end is recorded by the new image, which knows it only by its process.
        self.wait_for_record(r"session ended: exit \(END=exit\)")
        wait_for(lambda: read_metrics(metrics)[running] == 1, 2 * WRITE_CHECK + TIMEOUT,
                 "the ended session leaves the metrics' running sessions")
        reply = self.served(b"list\n", TIMEOUT, "the ended session's slot is free")
        self.assertEqual(reply, BANNER + b"\n1 items in database:\nnote\n" + GOODBYE + b"\n")

    def test_a_reload_that_cannot_start_the_program_keeps_serving_as_before(self):
        os.makedirs("/home/programs", exist_ok=True)
        acceptor = "/home/programs/quenvara-serve"
        shutil.copy(QUENVARA_SERVE, acceptor)
        self.addCleanup(shutil.rmtree, "/home/programs")
        self.serve(acceptor=acceptor)
        os.unlink(acceptor)
        os.kill(self.server.pid, signal.SIGHUP)
        self.wait_for_record(r"cannot start %s: No such file or directory" % re.escape(acceptor))
        self.assertIsNone(self.server.poll())
        listener = os.readlink(f"/proc/{self.server.pid}/fd/3")
        with self.connect() as client:
            self.assertEqual(client.line(), BANNER)
            session = int(subprocess.run(["pgrep", "-P", str(self.server.pid)], check=True,
                                         capture_output=True).stdout.split()[0])
            # What the abandoned hand-over set up is undone: a session inherits neither the
            # listening socket nor the variables that would pass it on.
            fds = os.listdir(f"/proc/{session}/fd")
            self.assertNotIn(listener, [os.readlink(f"/proc/{session}/fd/{fd}") for fd in fds])
            with open(f"/proc/{session}/environ", "rb") as environ:
                self.assertNotIn(b"LISTEN_FDS=", environ.read())
            self.assertEqual(client.ask(b"exit"), [GOODBYE])

    def test_usage_errors_before_serving(self):
        for args in (["--idle=soon", QUENVARA], []):
            result = subprocess.run([QUENVARA_SERVE, *args], capture_output=True, timeout=TIMEOUT)
            self.assertEqual(result.returncode, 2)
            self.assertIn(b"usage: quenvara-serve", result.stderr)
        # Not started by systemd: no socket to serve.
        result = subprocess.run([QUENVARA_SERVE, QUENVARA], capture_output=True, timeout=TIMEOUT,
                                env={k: v for k, v in os.environ.items() if k != "LISTEN_FDS"})
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"no listening socket", result.stderr)

    def test_descriptors_that_are_not_listening_stream_sockets_are_refused(self):
        pair = socket.socketpair()
        self.addCleanup(pair[1].close)
        cases = [("regular file", open("/home/.not-a-socket", "wb"), b"not a socket"),
                 ("datagram socket", socket.socket(socket.AF_INET, socket.SOCK_DGRAM),
                  b"not a stream socket"),
                 ("stream socket, not listening", socket.socket(),
                  b"a socket that is not listening"),
                 ("connected socket", pair[0], b"a socket that is not listening")]
        for what, passed, why in cases:
            with self.subTest(what), passed:
                result = subprocess.run(
                    ["sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" "$@" 3<&%d' % passed.fileno(),
                     QUENVARA_SERVE, QUENVARA], pass_fds=[passed.fileno()], capture_output=True,
                    timeout=TIMEOUT)
                self.assertEqual(result.returncode, 2, result)
                self.assertIn(b"descriptor 3 is " + why, result.stderr)


if __name__ == "__main__":
    require_tools("systemd-socket-activate", "ip", "prlimit", "pgrep")
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
