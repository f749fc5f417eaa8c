"""The Debian package in a booted Debian 12, used the way an administrator and users would:
installation (user, store, socket started), the README's first session byte for byte and answered
command by command, item ownership and the sandbox on the running system, a connection flood, idle
clients against the session limit, a reader that stalls, a put too big for a session's memory, a
missing store, an upgrade while a put is on its way, stopping the socket, and removing and purging
the package. Run by run.py.
"""

import os
import re
import socket
import threading
import time

from quenvara_test.client import LineClient
from quenvara_test.guest import GuestTestCase
from quenvara_test.reference import ABC_DIGEST, BANNER, GOODBYE, OKAY, TOO_MANY
from quenvara_test.serving import served

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "README.md")
PORT = 7070
IDLE = 5  # seconds, set for the test by a drop-in as an administrator would
STORE = "/home/orvik/cubes"
UID = 7070


def readme_first_session():
    """The README's first session as (line typed, reply lines) pairs; the banner comes first with
    nothing typed."""
    with open(README, "rb") as f:
        text = f.read()
    block = re.search(rb"```console\n\$ build/quenvara\n(.*?)```", text, re.S).group(1)
    exchange = [(None, [])]
    for line in block.splitlines():
        if re.match(rb"(put|get|delete|list|exit)( |$)", line):
            exchange.append((line, []))
        else:
            exchange[-1][1].append(line)
    return exchange


def put_items(*items):
    """Puts (name, content) items through one served session."""
    with served(PORT, 5) as client:
        for name, content in items:
            assert client.ask(b"put " + name + b" " + content) == [OKAY], name
        assert client.ask(b"exit") == [GOODBYE]


class InstallTest(GuestTestCase):
    @classmethod
    def setUpClass(cls):
        cls.install(fresh=True)

    def test_install_makes_user_store_and_starts_the_socket(self):
        guest = self.guest
        self.assertEqual(guest.run("systemctl", "is-enabled", "quenvara.socket").stdout, "enabled\n")
        self.assertEqual(guest.run("systemctl", "is-active", "quenvara.socket").stdout, "active\n")
        self.assertEqual(guest.run("id", "-u", "quenvara").stdout, "%d\n" % UID)
        self.assertEqual(guest.run("stat", "-c", "%F %a %u %g", STORE).stdout,
                         "directory 700 %d %d\n" % (UID, UID))
        for path in ("/usr/bin/quenvara", "/usr/bin/quenvara-key", "/usr/bin/quenvara-serve",
                     "/usr/share/man/man1/quenvara.1.gz", "/usr/share/man/man1/quenvara-serve.1.gz",
                     "/usr/share/man/man1/quenvara-key.1.gz",
                     "/usr/share/doc/quenvara/serving.md.gz"):
            self.assertTrue(os.path.exists(guest.path(path)), path)


class ServingTest(GuestTestCase):
    """The installed service with the test's own idle time and deadline, set the way the README
    tells an administrator to; each test starts with an empty store."""

    @classmethod
    def setUpClass(cls):
        cls.install()
        cls.service_setting("idle", "[Service]\nEnvironment=QUENVARA_IDLE=%ds QUENVARA_DEADLINE=%ds\n"
                            % (IDLE, IDLE))

    @classmethod
    def tearDownClass(cls):
        cls.service_setting("idle", None)

    def setUp(self):
        self.empty_store()

    def test_readme_first_session_byte_for_byte_reply_by_reply(self):
        with LineClient.connect(PORT) as client:
            for typed, replies in readme_first_session():
                if typed is not None:
                    client.send(typed + b"\n")
                # Each reply arrives before the next line is sent: nothing waits for the end.
                got = [client.line() for _ in replies]
                self.assertEqual(got, replies, typed)
            self.assertEqual(client.rest(), b"")

    def test_items_belong_to_the_service_user_and_the_sandbox_holds(self):
        guest = self.guest
        with served(PORT, 5) as client:
            self.assertEqual(client.ask(b"put owned content"), [OKAY])
            status = os.stat(guest.path(STORE + "/owned"))
            self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o777),
                             (UID, UID, 0o600))
            pid = guest.run("pgrep", "-n", "-x", "quenvara").stdout.strip()
            proc = guest.run("cat", "/proc/%s/status" % pid).stdout
            self.assertIn("\nUid:\t%d\t%d\t%d\t%d\n" % ((UID,) * 4), proc)
            self.assertIn("\nCapEff:\t0000000000000000\n", proc)
            self.assertEqual(client.ask(b"exit"), [GOODBYE])
        score = guest.run("systemd-analyze", "security", "quenvara.service").stdout
        exposure = float(re.search(r"Overall exposure level for quenvara.service: ([\d.]+)",
                                   score).group(1))
        self.assertLessEqual(exposure, 1.0)
        limits = guest.run("systemctl", "show", "quenvara.service", "-p",
                           "MemoryMax,TasksMax,LimitDATA").stdout.split()
        self.assertEqual(sorted(limits),
                         ["LimitDATA=67108864", "MemoryMax=4563402752", "TasksMax=160"])

    def test_a_connection_flood_leaves_the_socket_serving(self):
        put_items((b"owned", b"content"))
        for _ in range(2000):
            sock = socket.socket()
            try:
                sock.connect(("127.0.0.1", PORT))
            finally:
                sock.close()
        self.assertEqual(self.guest.run("systemctl", "is-active", "quenvara.socket").stdout,
                         "active\n")
        # Every connect starts a session that ends at once; the last of them may take a while.
        with served(PORT, 90) as client:
            self.assertEqual(client.ask(b"list", 2), [b"1 items in database:", b"owned"])
            self.assertEqual(client.ask(b"exit"), [GOODBYE])

    def test_idle_clients_cannot_hold_the_slots(self):
        self.wait_until_no_sessions(15, "the sessions before this test end")
        idle = [self.enterContext(LineClient.connect(PORT)) for _ in range(70)]
        started = time.monotonic()
        first = sorted(client.line() for client in idle)
        self.assertEqual(first, sorted([BANNER] * 64 + [TOO_MANY] * 6))
        # A newcomer is served once the idle sessions have ended, within the idle time.
        served(PORT, IDLE + 3).close()
        self.assertLess(time.monotonic() - started, IDLE + 3)
        ends = sorted(client.rest() for client in idle)
        # Ended as at end of input; the refused ones got their line and a close.
        self.assertEqual(ends, [b""] * 6 + [GOODBYE + b"\n"] * 64)

    def test_a_stalled_reader_is_dropped_and_frees_its_slot(self):
        self.wait_until_no_sessions(IDLE + 5, "the sessions before this test end")
        with served(PORT, 5) as client:
            self.assertEqual(client.ask(b"put big " + b"x" * (1 << 20)), [OKAY])
            self.assertEqual(client.ask(b"put " + ABC_DIGEST + b" " + b"y" * (1 << 20)), [OKAY])
            # Replies far beyond what the sockets' buffers hold, and nobody reads them. The session
            # ends once its reply has not been taken within the deadline (which starts again for
            # each megabyte the buffers take at first).
            mark = self.journal_mark()
            client.send(b"get abc\n" * 64)
            self.wait_until_no_sessions(3 * IDLE + 5, "the stalled session ends")
        # The journal tells why, and whose session it was; never the key or the content.
        records = self.journal_after(mark, "QUENVARA_END=reply-deadline", output="verbose")
        self.assertIn("QUENVARA_PEER=127.0.0.1\n", records)
        self.assertIn("QUENVARA_TRANSPORT=plain\n", records)
        self.assertNotIn("get abc", records)
        self.assertNotIn("yyyy", records)
        with served(PORT, 5) as other:
            self.assertEqual(other.ask(b"delete abc"), [OKAY])
            self.assertEqual(other.ask(b"exit"), [GOODBYE])

    def test_a_put_too_big_for_a_session_gets_one_error_line(self):
        put_items((b"owned", b"content"), (b"big", b"x" * (1 << 20)))
        mebibyte = b"z" * (1 << 20)  # made before the session starts: it must not idle meanwhile

        def send_huge_put():
            client.send(b"put huge ")
            for _ in range(200):
                client.send(mebibyte)
            client.send(b"\nlist\n")

        with served(PORT, 5, client_timeout=120) as client:
            sender = threading.Thread(target=send_huge_put)
            sender.start()
            error = client.line()
            sender.join(120)
            self.assertTrue(error.startswith(b"Error: "), error[:200])
            count = client.line()
            self.assertTrue(re.fullmatch(rb"\d+ items in database:", count), count[:200])
            names = sorted(client.line() for _ in range(int(count.split()[0])))
            self.assertEqual(names, [b"big", b"owned"])
            self.assertEqual(client.ask(b"exit"), [GOODBYE])
        self.assertFalse(os.path.exists(self.guest.path(STORE + "/huge")))

    def test_a_missing_store_answers_each_command_with_an_error(self):
        guest = self.guest
        guest.run("systemctl", "stop", "quenvara.service")
        guest.run("mv", STORE, STORE + ".away")
        try:
            with served(PORT, 5) as client:
                # A store that is not there is no empty store: every command says so in one line.
                for command in (b"list", b"put note text", b"get abc", b"delete abc"):
                    reply = client.ask(command)
                    self.assertEqual(len(reply), 1, (command, reply))
                    self.assertTrue(reply[0].startswith(b"Error: "), (command, reply))
                    self.assertTrue(reply[0].endswith(b": No such file or directory"), (command, reply))
                self.assertEqual(client.ask(b"exit"), [GOODBYE])
        finally:
            guest.run("systemctl", "stop", "quenvara.service")
            guest.run("mv", STORE + ".away", STORE)

    def test_stopping_the_socket_ends_the_sessions(self):
        guest = self.guest
        try:
            with served(PORT, 5) as client:
                guest.run("systemctl", "stop", "quenvara.socket")
                self.assertEqual(guest.run("systemctl", "is-active", "quenvara.service",
                                           check=False).stdout, "inactive\n")
                # Ended between two commands: "Goodbye.", as at the end of input.
                self.assertEqual(client.rest(), GOODBYE + b"\n")
                with self.assertRaises(ConnectionRefusedError):
                    LineClient.connect(PORT)
        finally:
            guest.run("systemctl", "start", "quenvara.socket")
        with served(PORT, 5) as again:
            self.assertEqual(again.ask(b"exit"), [GOODBYE])


class UpgradeTest(GuestTestCase):
    @classmethod
    def setUpClass(cls):
        cls.install()
        cls.service_setting("idle", "[Service]\nEnvironment=QUENVARA_IDLE=%ds\n" % IDLE)

    @classmethod
    def tearDownClass(cls):
        cls.service_setting("idle", None)

    def test_an_upgrade_lets_a_put_in_flight_finish(self):
        # The same package installed again, as an upgrade does it, while a big put is on its way:
        # the put completes under the program that began it, with "Okay." and its whole content,
        # and the next session is served by the newly installed program, from the same acceptor
        # process (handed over, not restarted).
        guest = self.guest
        self.empty_store()
        content = bytes(0x21 + i % 94 for i in range(4 << 20))
        half = len(content) // 2

        def exe(pid):
            return guest.run("readlink", "/proc/%s/exe" % pid).stdout.strip()

        def acceptor():
            return guest.run("systemctl", "show", "-p", "MainPID", "--value",
                             "quenvara.service").stdout.strip()

        with served(PORT, 5, client_timeout=120) as client:
            before = acceptor()
            session = guest.run("pgrep", "-n", "-x", "quenvara").stdout.strip()
            client.send(b"put " + ABC_DIGEST + b" " + content[:half])
            deb = "/root/debs/" + os.path.basename(self.deb)
            reinstall = threading.Thread(target=lambda: guest.run(
                "apt-get", "install", "-y", "--reinstall", deb, timeout=300))
            reinstall.start()
            # A trickle of the content meanwhile, well within the session's idle time.
            sent = half
            while reinstall.is_alive():
                client.send(content[sent:sent + 4096])
                sent += 4096
                reinstall.join(0.5)
            self.assertLess(sent, len(content), "the reinstall outlasted the put's trickle")
            client.send(content[sent:] + b"\n")
            self.assertEqual(client.line(), OKAY)
            self.assertEqual(client.ask(b"get abc"), [content])
            with open(guest.path(STORE + "/" + ABC_DIGEST.decode()), "rb") as f:
                self.assertEqual(f.read(), content)
            self.assertEqual(exe(session), "/usr/bin/quenvara (deleted)")
            self.assertEqual(acceptor(), before)
            self.assertEqual(exe(before), "/usr/bin/quenvara-serve")
            with served(PORT, 5) as newcomer:
                newest = guest.run("pgrep", "-n", "-x", "quenvara").stdout.strip()
                self.assertEqual(exe(newest), "/usr/bin/quenvara")
                self.assertEqual(newcomer.ask(b"delete abc"), [OKAY])
                self.assertEqual(newcomer.ask(b"exit"), [GOODBYE])
            self.assertEqual(client.ask(b"exit"), [GOODBYE])


class RemovalTest(GuestTestCase):
    @classmethod
    def setUpClass(cls):
        cls.install()

    def test_remove_stops_serving_and_purge_keeps_the_items(self):
        guest = self.guest
        self.empty_store()
        put_items((b"owned", b"content"), (b"big", b"x" * (1 << 20)))
        links = [guest.path("/var/lib/prometheus/node-exporter/quenvara-%s.prom" % name)
                 for name in ("serve", "backup")]
        self.assertEqual([os.path.islink(link) for link in links], [True, True])
        with served(PORT, 5) as client:
            guest.run("apt-get", "remove", "-y", "quenvara", timeout=300)
            self.assertEqual(client.rest(), GOODBYE + b"\n")
            with self.assertRaises(ConnectionRefusedError):
                LineClient.connect(PORT)
        # The node exporter must not go on serving the figures of a service that is gone.
        self.assertEqual([os.path.lexists(link) for link in links], [False, False])
        guest.run("apt-get", "purge", "-y", "quenvara", timeout=300)
        self.assertFalse(os.path.exists(guest.path("/var/lib/quenvara-metrics")))
        self.assertEqual(sorted(os.listdir(guest.path(STORE))), ["big", "owned"])
        self.assertEqual(guest.run("stat", "-c", "%a %u", STORE).stdout, "700 %d\n" % UID)
