"""The figures of the installed service and backup as Prometheus's node exporter serves them, read
from the exporter's own endpoint on the guest's loopback: the package installed first and the
exporter after it (its textfile directory made for it by the package's links), sessions opened and
ended every way the test can, refusals of each kind it can provoke (the session limit over TCP; the
per-source limit, the connection rate and a bad PROXY header on the TLS front's local socket, as
stunnel would reach it), a backup that succeeds and one that fails. Every figure moves as the test
did, count for count; the exporter never meets a file half-written; a full figures directory costs
a journal line and no session. Run by run.py.
"""

import os
import socket
import threading
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

from quenvara_test.client import LineClient, wait_for
from quenvara_test.guest import GuestTestCase
from quenvara_test.reference import BANNER, GOODBYE, OKAY, TOO_MANY
from quenvara_test.serving import served

PORT = 7070
EXPORTER = "http://127.0.0.1:9100/metrics"
FIGURES = "/var/lib/quenvara-metrics"
TEXTFILES = "/var/lib/prometheus/node-exporter"
STORE = "/home/orvik/cubes"
UID = 7070
LIMIT = 3
# Seconds; longer than the service takes to rewrite its figures, so that sessions held open are
# seen running before they idle out.
IDLE = 20
SETTINGS = ("[Service]\nEnvironment=QUENVARA_MAX_SESSIONS=%d QUENVARA_PER_SOURCE=1 "
            "QUENVARA_CONNECT_RATE=1 QUENVARA_CONNECT_BURST=1 QUENVARA_IDLE=%ds "
            "QUENVARA_DEADLINE=%ds\n" % (LIMIT, IDLE, IDLE))
TOO_MANY_FROM_SOURCE = b"Error: too many sessions from your address, try again later"
CONNECT_RATE = b"Error: too many connections from your address, try again later"
# A figure is rewritten within seconds of a change; this is room for a loaded machine.
FIGURES_TIMEOUT = 30


def scrape():
    """{(sample name, ((label, value), ...)): value} of everything the exporter serves now."""
    with urllib.request.urlopen(EXPORTER, timeout=10) as response:
        text = response.read().decode()
    return {(sample.name, tuple(sorted(sample.labels.items()))): sample.value
            for family in text_string_to_metric_families(text) for sample in family.samples}


def figure(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def family(samples, name):
    """{label value: value} of a counter labelled by one word (transport or reason)."""
    return {labels[0][1]: value for (sample, labels), value in samples.items() if sample == name}


def version(samples, file):
    """The figures of one file ("serve" or "backup") in samples."""
    return tuple(sorted((key, value) for key, value in samples.items()
                        if key[0].startswith("quenvara_") and
                        key[0].startswith("quenvara_backup_") == (file == "backup")))


class Watcher(threading.Thread):
    """Scrapes the exporter, and reads the figures files as it does, again and again while the
    services rewrite them: every scrape must succeed without a textfile error, every file must
    parse. Keeps each file's figures as it saw them, to tell that it read across rewrites."""

    def __init__(self, guest):
        super().__init__(daemon=True)
        self.guest = guest
        self.halt = threading.Event()
        self.problems = []
        self.scrapes = 0
        self.versions = {"serve": set(), "backup": set()}  # each file's figures as scraped

    def run(self):
        while not self.halt.is_set():
            try:
                samples = scrape()
                self.scrapes += 1
                if figure(samples, "node_textfile_scrape_error") != 0:
                    self.problems.append("the exporter could not read a textfile")
                for file in self.versions:
                    self.versions[file].add(version(samples, file))
                for name in ("serve.prom", "backup.prom"):
                    with open(self.guest.path(FIGURES + "/" + name)) as f:
                        list(text_string_to_metric_families(f.read()))
            except Exception as error:  # every failure is one to report
                self.problems.append(repr(error))
            self.halt.wait(0.2)  # a scrape costs the exporter some CPU

    def stop(self):
        self.halt.set()
        self.join(30)


def local_client(guest, source):
    """A connection to the sessions' local socket, as stunnel makes one: a PROXY header naming
    source first (none when source is None)."""
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(10)
    sock.connect("/proc/%d/root/run/quenvara/session.sock" % guest.leader)
    client = LineClient(sock)
    if source is not None:
        client.send(b"PROXY TCP4 %s 127.0.0.1 40000 7443\r\n" % source)
    return client


class MetricsTest(GuestTestCase):
    @classmethod
    def setUpClass(cls):
        # The exporter comes after the package, and finds the links waiting in its directory.
        guest = cls.guest
        guest.run("apt-get", "purge", "-y", "prometheus-node-exporter", timeout=300)
        guest.run("rm", "-rf", "/var/lib/prometheus")
        cls.install(fresh=True)
        exporter = guest.run("sh", "-c", "ls /var/cache/apt/archives/prometheus-node-exporter_*.deb")
        guest.run("apt-get", "install", "-y", "--no-install-recommends", exporter.stdout.strip(),
                  timeout=300)
        wait_for(lambda: guest.run("systemctl", "is-active", "prometheus-node-exporter.service",
                                   check=False).stdout == "active\n", 30, "the exporter runs")
        wait_for(cls.scrape_or_none, 30, "the exporter answers")
        cls.service_setting("metrics", SETTINGS)

    @classmethod
    def tearDownClass(cls):
        cls.service_setting("metrics", None)

    @staticmethod
    def scrape_or_none():
        try:
            return scrape()
        except OSError:
            return None

    def setUp(self):
        self.empty_store()

    def watch(self):
        watcher = Watcher(self.guest)
        watcher.start()
        self.addCleanup(watcher.stop)
        return watcher

    def assertWatched(self, watcher, file, samples):
        """The watcher read file across its rewrites, up to the figures of samples, and never met
        a file it could not read."""
        wait_for(lambda: version(samples, file) in watcher.versions[file] or watcher.problems,
                 FIGURES_TIMEOUT, "the watcher sees the last figures")
        watcher.stop()
        self.assertEqual(watcher.problems[:5], [], "%d scrapes" % watcher.scrapes)
        # Read across rewrites, not once at the end.
        self.assertGreaterEqual(len(watcher.versions[file]), 2, watcher.versions[file])

    def wait_for_figures(self, check, what):
        """Waits until check(samples) holds for a scrape; fails with the last one's figures."""
        last = {}

        def holds():
            last.clear()
            last.update(scrape())
            return check(last)

        try:
            wait_for(holds, FIGURES_TIMEOUT, what, interval=0.5)
        except AssertionError as failure:
            ours = {k: v for k, v in last.items() if k[0].startswith("quenvara_")}
            raise AssertionError("%s; the figures: %r" % (failure, ours)) from None
        return last

    def test_the_links_wait_for_an_exporter_installed_later(self):
        guest = self.guest
        for name in ("serve", "backup"):
            self.assertEqual(guest.run("readlink", "%s/quenvara-%s.prom" % (TEXTFILES, name)).stdout,
                             "%s/%s.prom\n" % (FIGURES, name))
        self.assertEqual(guest.run("stat", "-c", "%a %U", FIGURES).stdout, "755 quenvara\n")
        self.assertEqual(figure(scrape(), "node_textfile_scrape_error"), 0)
        # What the package asks of systemd-tmpfiles at every boot holds beside the exporter's
        # directories (a path it found unsafe would fail systemd-tmpfiles-setup.service).
        guest.run("systemd-tmpfiles", "--create", "quenvara.conf")

    def test_the_service_figures_move_as_the_sessions_did(self):
        guest = self.guest
        guest.run("systemctl", "stop", "quenvara.service")
        self.wait_until_no_sessions(15, "the sessions before this test end")
        watcher = self.watch()
        before = float(guest.run("date", "+%s.%N").stdout)
        # The limit over TCP: loopback is not counted per source.
        held = [self.enterContext(LineClient.connect(PORT, timeout=IDLE + 10)) for _ in range(LIMIT)]
        self.assertEqual([client.line() for client in held], [BANNER] * LIMIT)
        with LineClient.connect(PORT) as refused:
            self.assertEqual(refused.line(), TOO_MANY)
            self.assertEqual(refused.rest(), b"")
        self.wait_for_figures(lambda s: figure(s, "quenvara_sessions_running") == LIMIT and
                              figure(s, "quenvara_sessions_limit") == LIMIT, "sessions at the limit")
        # Ended by exit, by the end of the input, and by idling.
        self.assertEqual(held[0].ask(b"put alpha first"), [OKAY])
        self.assertEqual(held[0].ask(b"exit"), [GOODBYE])
        held[1].close()
        self.assertEqual(held[2].rest(), GOODBYE + b"\n")
        self.wait_until_no_sessions(IDLE + 5, "the plain sessions end")
        # Through the TLS front's socket: the sources its PROXY headers name are counted.
        first = self.enterContext(local_client(guest, b"203.0.113.7"))
        self.assertEqual(first.line(), BANNER)
        time.sleep(1.2)  # a connection's token back for that source: only its session count refuses
        with local_client(guest, b"203.0.113.7") as second:
            self.assertEqual(second.line(), TOO_MANY_FROM_SOURCE)
        self.assertEqual(first.ask(b"exit"), [GOODBYE])
        with local_client(guest, b"203.0.113.8") as client:
            self.assertEqual(client.line(), BANNER)
            self.assertEqual(client.ask(b"exit"), [GOODBYE])
        self.wait_until_no_sessions(5, "the session from 203.0.113.8 ends")
        # Its one token a second is spent: the next connection within the second is refused.
        with local_client(guest, b"203.0.113.8") as client:
            self.assertEqual(client.line(), CONNECT_RATE)
        with local_client(guest, None) as client:
            client.send(b"GET / HTTP/1.0\r\n\r\n")
            client.rest()
        self.wait_until_no_sessions(5, "the local sessions end")

        started = {"plain": LIMIT, "tls": 2}
        refusals = {"too-many-sessions": 1, "too-many-from-source": 1, "connect-rate": 1,
                    "bad-proxy-header": 1, "cannot-start": 0}
        ends = {"exit": 3, "end-of-input": 1, "idle": 1}
        ended = sum(ends.values())

        def moved(s):
            return (family(s, "quenvara_sessions_started_total") == started and
                    family(s, "quenvara_connections_refused_total") == refusals and
                    {k: v for k, v in family(s, "quenvara_sessions_ended_total").items() if v} == ends
                    and figure(s, "quenvara_session_duration_seconds_count") == ended and
                    figure(s, "quenvara_sessions_running") == 0)

        samples = self.wait_for_figures(moved, "every figure as the test moved it")
        after = float(guest.run("date", "+%s.%N").stdout)
        # Every reason the service can give is there from its first write, at 0 when unused.
        reasons = family(samples, "quenvara_sessions_ended_total")
        for reason in ("exit", "end-of-input", "idle", "line-deadline", "reply-deadline",
                       "store-deadline", "stopped"):
            self.assertIn(reason, reasons)
        self.assertEqual(figure(samples, "quenvara_proxy_headers_refused_total"), 1)
        self.assertEqual(figure(samples, "quenvara_accept_failures_total"), 0)
        self.assertTrue(before - 1 <= figure(samples, "quenvara_serve_start_time_seconds") <= after)
        buckets = sorted((float(labels[0][1]), value) for (name, labels), value in samples.items()
                         if name == "quenvara_session_duration_seconds_bucket")
        self.assertEqual([bound for bound, _ in buckets],
                         [1, 10, 60, 300, 900, 3600, 14400, float("inf")])
        counts = [count for _, count in buckets]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(counts[-3:], [ended] * 3)  # none lasted an hour
        self.assertGreaterEqual(figure(samples, "quenvara_session_duration_seconds_sum"), IDLE)
        # No client's address, name, key or content in any figure.
        with open(guest.path(FIGURES + "/serve.prom")) as f:
            text = f.read()
        for secret in ("203.0.113", "127.0.0.1", "alpha", "first"):
            self.assertNotIn(secret, text)
        self.assertWatched(watcher, "serve", samples)

    def backup(self, succeeds):
        before = float(self.guest.run("date", "+%s.%N").stdout)
        result = self.guest.run("systemctl", "start", "quenvara-backup.service", check=False,
                                timeout=300)
        self.assertEqual(result.returncode == 0, succeeds, result.stderr)
        return before, float(self.guest.run("date", "+%s.%N").stdout)

    def test_the_backup_figures_keep_the_last_success(self):
        guest = self.guest
        for name, content in (("alpha", b"first"), ("beta", b"second")):  # as a put leaves them
            path = guest.path(STORE + "/" + name)
            with open(path, "wb") as f:
                f.write(content)
            os.chown(path, UID, UID)
            os.chmod(path, 0o600)
        watcher = self.watch()
        before, after = self.backup(succeeds=True)

        def ended_within(start, end):
            def check(s):
                ended = figure(s, "quenvara_backup_last_run_timestamp_seconds")
                return ended is not None and start - 0.01 <= ended <= end + 0.01
            return check

        samples = self.wait_for_figures(ended_within(before, after), "the backup's figures")
        success = figure(samples, "quenvara_backup_last_run_timestamp_seconds")
        expected = {"quenvara_backup_last_success": 1,
                    "quenvara_backup_last_success_timestamp_seconds": success,
                    "quenvara_backup_items": 2, "quenvara_backup_bytes": len(b"firstsecond")}
        self.assertEqual({name: figure(samples, name) for name in expected}, expected)
        self.assertLessEqual(figure(samples, "quenvara_backup_last_duration_seconds"), after - before)
        # The store gone: the run fails, and the last success stays as it was.
        guest.run("systemctl", "stop", "quenvara.service")
        guest.run("mv", STORE, STORE + ".away")
        try:
            before, after = self.backup(succeeds=False)
        finally:
            guest.run("mv", STORE + ".away", STORE)
        samples = self.wait_for_figures(ended_within(before, after), "the failed backup's figures")
        self.assertEqual({name: figure(samples, name) for name in expected},
                         {**expected, "quenvara_backup_last_success": 0})
        self.assertWatched(watcher, "backup", samples)

    def test_a_full_figures_directory_costs_a_journal_line_and_no_session(self):
        guest = self.guest
        guest.run("systemctl", "stop", "quenvara.service")
        guest.run("mount", "-t", "tmpfs", "-o", "size=4k,mode=0755", "full-figures", FIGURES)

        def unmount():
            guest.run("systemctl", "stop", "quenvara.service")
            guest.run("umount", FIGURES)

        self.addCleanup(unmount)
        guest.run("sh", "-c", "cat /dev/zero > %s/filler" % FIGURES, check=False)
        mark = self.journal_mark()

        def session():
            with served(PORT, 5) as client:
                self.assertEqual(client.ask(b"put alpha first"), [OKAY])
                self.assertEqual(client.ask(b"list", 2), [b"1 items in database:", b"alpha"])
                self.assertEqual(client.ask(b"exit"), [GOODBYE])

        session()
        records = wait_for(lambda: [r["MESSAGE"] for r in self.journal_after(mark)
                                    if "No space left on device" in r.get("MESSAGE", "")],
                           FIGURES_TIMEOUT, "the service says it cannot write its figures")
        self.assertIn(FIGURES + "/serve.prom", records[0])
        session()  # still serving
        self.assertEqual(self.guest.run("systemctl", "is-active", "quenvara.service").stdout,
                         "active\n")
        self.backup(succeeds=True)
        journal = guest.run("journalctl", "-u", "quenvara-backup.service", "--since", mark,
                            "-o", "cat", "--no-pager").stdout
        self.assertIn('quenvara-backup: cannot write the figures to "%s/backup.prom": '
                      "No space left on device" % FIGURES, journal)
        self.assertEqual(guest.run("systemctl", "show", "-p", "Result", "--value",
                                   "quenvara-backup.service").stdout, "success\n")
