#!/usr/bin/env python3
"""The Debian package, installed into a bare Debian 12 booted under systemd-nspawn and used by real
clients on the guest's 127.0.0.1, the way an administrator and users would:

installation (user, store, socket started), the README's first session byte for byte and answered
command by command, item ownership and the sandbox on the running system, a connection flood, idle
clients against the session limit, a reader that stalls, a put too big for a session's memory, a
missing store, stopping the socket, and removing and purging the package.

systemd-nspawn test DEB_DIR: DEB_DIR holds the quenvara_*.deb that ./package.sh built. Where no guest
can be booted (no root, no nspawn) it exits 77, except under CI=true, where that is a failure.
"""

import glob
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, os.pardir, "tests", "support"))
from guest import CannotBoot, Guest, wait_for  # noqa: E402
from quenvara_support import BANNER, GOODBYE  # noqa: E402
import tls_test  # noqa: E402
from tls_test import TlsTest  # noqa: E402,F401 (TLS serving; runs after the tests above)

README = os.path.join(HERE, os.pardir, os.pardir, os.pardir, "README.md")
PORT = 7070
IDLE = 5  # seconds, set for the test by a drop-in as an administrator would
STORE = "/home/orvik/cubes"
UID = 7070
TOO_MANY = b"Error: too many sessions, try again later"
DEB = None
GUEST = None


class Client:
    """One connection to the served port, read line by line with a time limit."""

    def __init__(self, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        self.pending = b""

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed; unfinished line %r" % self.pending[:200])
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def send(self, data):
        self.sock.sendall(data + b"\n")

    def ask(self, data, count=1):
        self.send(data)
        return [self.line() for _ in range(count)]

    def rest(self):
        """Everything up to the close of the connection (a reset counts as a close)."""
        data = self.pending
        self.pending = b""
        try:
            while chunk := self.sock.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
        return data

    def close(self):
        self.sock.close()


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


def sessions_running():
    out = GUEST.run("pgrep", "-x", "quenvara", check=False).stdout
    return len(out.split())



def served(timeout):
    """A new client that is served (banner) within timeout seconds, retrying on a refusal line."""
    deadline = time.monotonic() + timeout
    while True:
        client = Client(timeout=max(10, timeout))
        first = client.line()
        if first == BANNER:
            return client
        client.close()
        if first != TOO_MANY or time.monotonic() > deadline:
            raise AssertionError("not served within %g s: %r" % (timeout, first))
        time.sleep(0.1)


class BootedSystemTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # Installed the way the README says, by apt from the file, in the booted guest (which has
        # no network: the package's dependencies are part of every Debian 12 with systemd).
        GUEST.run("mkdir", "-p", "/root/debs")
        subprocess.run(["cp", DEB, GUEST.path("/root/debs/")], check=True)
        deb = "/root/debs/" + os.path.basename(DEB)
        cls.install_log = GUEST.run("apt-get", "install", "-y", deb,
                                    timeout=300).stdout
        GUEST.enter_network()

    def test_01_install_makes_user_store_and_starts_the_socket(self):
        self.assertEqual(GUEST.run("systemctl", "is-enabled", "quenvara.socket").stdout, "enabled\n")
        self.assertEqual(GUEST.run("systemctl", "is-active", "quenvara.socket").stdout, "active\n")
        self.assertEqual(GUEST.run("id", "-u", "quenvara").stdout, "%d\n" % UID)
        self.assertEqual(GUEST.run("stat", "-c", "%F %a %u %g", STORE).stdout,
                         "directory 700 %d %d\n" % (UID, UID))
        for path in ("/usr/bin/quenvara", "/usr/bin/quenvara-key", "/usr/bin/quenvara-serve",
                     "/usr/share/man/man1/quenvara.1.gz", "/usr/share/man/man1/quenvara-serve.1.gz",
                     "/usr/share/man/man1/quenvara-key.1.gz"):
            self.assertTrue(os.path.exists(GUEST.path(path)), path)
        # The test's own idle time and deadline, set the way the README tells an administrator to.
        dropin = GUEST.path("/etc/systemd/system/quenvara.service.d/idle.conf")
        os.makedirs(os.path.dirname(dropin))
        with open(dropin, "w") as f:
            f.write("[Service]\nEnvironment=QUENVARA_IDLE=%ds QUENVARA_DEADLINE=%ds\n"
                    % (IDLE, IDLE))
        GUEST.run("systemctl", "daemon-reload")

    def test_02_readme_first_session_byte_for_byte_reply_by_reply(self):
        client = Client()
        try:
            for typed, replies in readme_first_session():
                if typed is not None:
                    client.send(typed)
                # Each reply arrives before the next line is sent: nothing waits for the end.
                got = [client.line() for _ in replies]
                self.assertEqual(got, replies, typed)
            self.assertEqual(client.rest(), b"")
        finally:
            client.close()

    def test_03_items_belong_to_the_service_user_and_the_sandbox_holds(self):
        client = served(5)
        try:
            self.assertEqual(client.ask(b"put owned content"), [b"Okay."])
            status = os.stat(GUEST.path(STORE + "/owned"))
            self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o777),
                             (UID, UID, 0o600))
            pid = GUEST.run("pgrep", "-n", "-x", "quenvara").stdout.strip()
            proc = GUEST.run("cat", "/proc/%s/status" % pid).stdout
            self.assertIn("\nUid:\t%d\t%d\t%d\t%d\n" % ((UID,) * 4), proc)
            self.assertIn("\nCapEff:\t0000000000000000\n", proc)
            self.assertEqual(client.ask(b"exit"), [GOODBYE])
        finally:
            client.close()
        score = GUEST.run("systemd-analyze", "security", "quenvara.service").stdout
        exposure = float(re.search(r"Overall exposure level for quenvara.service: ([\d.]+)",
                                   score).group(1))
        self.assertLessEqual(exposure, 1.0)
        limits = GUEST.run("systemctl", "show", "quenvara.service", "-p",
                           "MemoryMax,TasksMax,LimitDATA").stdout.split()
        self.assertEqual(sorted(limits),
                         ["LimitDATA=67108864", "MemoryMax=4563402752", "TasksMax=80"])

    def test_04_a_connection_flood_leaves_the_socket_serving(self):
        for _ in range(2000):
            sock = socket.socket()
            try:
                sock.connect(("127.0.0.1", PORT))
            finally:
                sock.close()
        self.assertEqual(GUEST.run("systemctl", "is-active", "quenvara.socket").stdout, "active\n")
        # Every connect starts a session that ends at once; the last of them may take a while.
        client = served(90)
        try:
            self.assertEqual(client.ask(b"list", 2), [b"1 items in database:", b"owned"])
            self.assertEqual(client.ask(b"exit"), [GOODBYE])
        finally:
            client.close()

    def test_05_idle_clients_cannot_hold_the_slots(self):
        wait_for(lambda: sessions_running() == 0, 15, "the flood's sessions end")
        idle = [Client() for _ in range(70)]
        started = time.monotonic()
        try:
            first = sorted(client.line() for client in idle)
            self.assertEqual(first, sorted([BANNER] * 64 + [TOO_MANY] * 6))
            # A newcomer is served once the idle sessions have ended, within the idle time.
            newcomer = served(IDLE + 3)
            self.assertLess(time.monotonic() - started, IDLE + 3)
            newcomer.close()
            ends = sorted(client.rest() for client in idle)
            # Ended as at end of input; the refused ones got their line and a close.
            self.assertEqual(ends, [b""] * 6 + [GOODBYE + b"\n"] * 64)
        finally:
            for client in idle:
                client.close()

    def test_06_a_stalled_reader_is_dropped_and_frees_its_slot(self):
        wait_for(lambda: sessions_running() == 0, IDLE + 5, "the idle sessions end")
        client = served(5)
        try:
            self.assertEqual(client.ask(b"put big " + b"x" * (1 << 20)), [b"Okay."])
            abc = b"96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90"
            self.assertEqual(client.ask(b"put " + abc + b" " + b"y" * (1 << 20)), [b"Okay."])
            # Replies far beyond what the sockets' buffers hold, and nobody reads them. The session
            # ends once its reply has not been taken within the deadline (which starts again for
            # each megabyte the buffers take at first).
            since = GUEST.run("date", "+%Y-%m-%d %H:%M:%S").stdout.strip()
            client.sock.sendall(b"get abc\n" * 64)
            wait_for(lambda: sessions_running() == 0, 3 * IDLE + 5, "the stalled session ends")
        finally:
            client.close()
        # The journal tells why, and whose session it was; never the key or the content.
        records = GUEST.run("journalctl", "-u", "quenvara.service", "--since", since, "-o",
                            "verbose", "--no-pager", "QUENVARA_END=reply-deadline").stdout
        self.assertIn("QUENVARA_PEER=127.0.0.1\n", records)
        self.assertIn("QUENVARA_TRANSPORT=plain\n", records)
        self.assertNotIn("get abc", records)
        self.assertNotIn("yyyy", records)
        other = served(5)
        try:
            self.assertEqual(other.ask(b"delete abc"), [b"Okay."])
            self.assertEqual(other.ask(b"exit"), [GOODBYE])
        finally:
            other.close()

    def test_07_a_put_too_big_for_a_session_gets_one_error_line(self):
        mebibyte = b"z" * (1 << 20)  # made before the session starts: it must not idle meanwhile

        def send_huge_put():
            client.sock.sendall(b"put huge ")
            for _ in range(200):
                client.sock.sendall(mebibyte)
            client.sock.sendall(b"\nlist\n")

        client = served(5)
        client.sock.settimeout(120)
        try:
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
        finally:
            client.close()
        self.assertFalse(os.path.exists(GUEST.path(STORE + "/huge")))

    def test_08_a_missing_store_answers_each_command_with_an_error(self):
        GUEST.run("systemctl", "stop", "quenvara.service")
        GUEST.run("mv", STORE, STORE + ".away")
        try:
            client = served(5)
            try:
                # A store that is not there is no empty store: every command says so in one line.
                for command in (b"list", b"put note text", b"get abc", b"delete abc"):
                    reply = client.ask(command)
                    self.assertEqual(len(reply), 1, (command, reply))
                    self.assertTrue(reply[0].startswith(b"Error: "), (command, reply))
                    self.assertTrue(reply[0].endswith(b": No such file or directory"), (command, reply))
                self.assertEqual(client.ask(b"exit"), [GOODBYE])
            finally:
                client.close()
        finally:
            GUEST.run("systemctl", "stop", "quenvara.service")
            GUEST.run("mv", STORE + ".away", STORE)

    def test_09_stopping_the_socket_ends_the_sessions(self):
        client = served(5)
        try:
            GUEST.run("systemctl", "stop", "quenvara.socket")
            self.assertEqual(GUEST.run("systemctl", "is-active", "quenvara.service",
                                       check=False).stdout, "inactive\n")
            self.assertEqual(client.rest(), b"")
            with self.assertRaises(ConnectionRefusedError):
                Client()
        finally:
            client.close()
        GUEST.run("systemctl", "start", "quenvara.socket")
        again = served(5)
        self.assertEqual(again.ask(b"exit"), [GOODBYE])
        again.close()

    def test_10_remove_stops_serving_and_purge_keeps_the_items(self):
        client = served(5)
        try:
            GUEST.run("apt-get", "remove", "-y", "quenvara", timeout=300)
            self.assertEqual(client.rest(), b"")
            with self.assertRaises(ConnectionRefusedError):
                Client()
        finally:
            client.close()
        GUEST.run("apt-get", "purge", "-y", "quenvara", timeout=300)
        self.assertEqual(sorted(os.listdir(GUEST.path(STORE))), ["big", "owned"])
        self.assertEqual(GUEST.run("stat", "-c", "%a %u", STORE).stdout, "700 %d\n" % UID)


def main():
    global DEB, GUEST
    ci = os.environ.get("CI") == "true"
    debs = sorted(glob.glob(os.path.join(sys.argv[1], "quenvara_*.deb")))
    if len(debs) != 1:
        print("expected one quenvara_*.deb in %s (run ./package.sh first), found %d"
              % (sys.argv[1], len(debs)))
        return 1 if ci else 77
    DEB = debs[0]
    try:
        GUEST = Guest(sys.stdout)
        GUEST.boot()
    except CannotBoot as why:
        if GUEST is not None:
            GUEST.close()
        print("cannot boot a Debian guest here: %s" % why)
        return 1 if ci else 77
    try:
        print("testing %s in a guest booted from %s" % (os.path.basename(DEB), GUEST.root))
        tls_test.use(GUEST, DEB)
        result = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False).result
        if not result.wasSuccessful():
            journal = GUEST.run("journalctl", "-b", "--no-pager", "-n", "60", check=False)
            print("--- the guest's journal, last lines ---\n" + journal.stdout)
        return 0 if result.wasSuccessful() else 1
    finally:
        GUEST.close()


if __name__ == "__main__":
    sys.exit(main())
