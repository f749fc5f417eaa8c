"""TLS serving of the installed package in the booted guest, run by run.py: the TLS socket is off
until the administrator enables it, the certificate command, a TLS session giving exactly the plain
session's bytes and sharing its limits, clients that trust another CA or speak TLS 1.1 or plain
text refused, no key on the wire, and purging taking the key.

The TLS clients are the guest's own openssl s_client, as the README shows them; the wire is watched
with a packet socket on the guest's loopback interface (AF_PACKET, the tap tcpdump itself uses),
which sees every frame of both directions.
"""

import os
import re
import socket
import ssl
import subprocess
import time

from quenvara_test.client import LineClient, wait_for
from quenvara_test.guest import GuestTestCase
from quenvara_test.reference import BANNER, GOODBYE, TOO_MANY

PLAIN = 7070
TLS = 7443
TLS_DIR = "/etc/quenvara/tls"
CERT = TLS_DIR + "/cert.pem"
KEY = TLS_DIR + "/key.pem"
IDLE = 4  # seconds: the sessions' idle time while the limits are tested
FROM_SOURCE = b"Error: too many sessions from your address, try again later"
OPENED = BANNER + b"\n"
ENDED = GOODBYE + b"\n"


def plain_session(data):
    """The same input through the plain port, all at once; returns what the server sent."""
    with LineClient.connect(PLAIN, timeout=20) as client:
        client.send(data)
        return client.rest()


class LoopbackTap:
    """Every frame on the guest's loopback interface while it is open (the test process is in the
    guest's network namespace)."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("lo", 0))
        self.frames = []
        return self

    def __exit__(self, *_):
        time.sleep(0.2)
        self.sock.setblocking(False)
        try:
            while True:
                self.frames.append(self.sock.recv(65536))
        except BlockingIOError:
            pass
        self.sock.close()

    def carried(self, data):
        return any(data in frame for frame in self.frames)


class TlsGuestTestCase(GuestTestCase):
    """The package installed, a key and its item's name; TLS served when the class asks for it."""

    tls = True

    @classmethod
    def setUpClass(cls):
        cls.install(fresh=not cls.tls)
        if cls.tls:
            cls.enable_tls()
        key, name = cls.guest.run("quenvara-key", "new").stdout.split()
        cls.key, cls.name = key.encode(), name.encode()

    def in_guest(self, argv, data=b"", timeout=30):
        """Runs argv in the guest with data as its input; returns (status, output bytes)."""
        result = subprocess.run(["nsenter", "-t", str(self.guest.leader), "-a", *argv], input=data,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
        return result.returncode, result.stdout

    def tls_session(self, data, *options, cafile=CERT, env=()):
        """A session through the TLS port by openssl s_client, with the README's verifying options
        and these; returns (status, what the server sent)."""
        return self.in_guest(["env", *env, "timeout", "20", "openssl", "s_client", "-connect",
                              "127.0.0.1:%d" % TLS, "-quiet", "-verify_return_error", "-CAfile",
                              cafile, *options], data)


class TlsSetupTest(TlsGuestTestCase):
    """Right after installation."""

    tls = False

    def test_off_until_a_certificate_is_made_and_the_socket_enabled(self):
        self.assertEqual(self.guest.run("systemctl", "is-enabled", "quenvara-tls.socket",
                                        check=False).stdout, "disabled\n")
        self.assertEqual(self.guest.run("systemctl", "is-active", "quenvara-tls.socket",
                                        check=False).stdout, "inactive\n")
        with self.assertRaises(ConnectionRefusedError):
            LineClient.connect(TLS, timeout=5)
        made = self.guest.run("quenvara-tls-cert").stdout
        printed = re.search(r"SHA-256 fingerprint: ([0-9A-F:]{95})\n", made).group(1)
        actual = self.guest.run("openssl", "x509", "-in", CERT, "-noout", "-fingerprint",
                                "-sha256").stdout
        self.assertEqual(actual.strip().split("=")[1], printed)
        self.assertEqual(self.guest.run("stat", "-c", "%a %U", CERT, KEY).stdout,
                         "644 root\n600 root\n")
        names = self.guest.run("openssl", "x509", "-in", CERT, "-noout", "-ext",
                               "subjectAltName").stdout
        self.assertIn("DNS:localhost", names)
        # A second run keeps the pair it finds.
        with open(self.guest.path(KEY), "rb") as f:
            key_before = f.read()
        again = self.guest.run("quenvara-tls-cert", check=False)
        self.assertEqual(again.returncode, 1)
        self.assertIn("--force", again.stderr)
        with open(self.guest.path(KEY), "rb") as f:
            self.assertEqual(f.read(), key_before)
        self.guest.run("systemctl", "enable", "--now", "quenvara-tls.socket")
        self.assertEqual(self.guest.run("systemctl", "is-active", "quenvara-tls.socket").stdout,
                         "active\n")

class TlsServingTest(TlsGuestTestCase):
    def test_a_tls_session_is_the_plain_session_byte_for_byte(self):
        data = b"".join(line + b"\n" for line in (
            b"put " + self.name + b" secret-content", b"list", b"get " + self.key,
            b"get " + self.key.upper(), b"curry", b"delete " + self.key, b"get " + self.key,
            b"exit"))
        plain = plain_session(data)
        self.assertTrue(plain.startswith(OPENED) and plain.endswith(b"Goodbye.\n"), plain)
        self.assertIn(b"\nsecret-content\nsecret-content\n", plain)
        status, tls = self.tls_session(data)
        self.assertEqual(status, 0)
        self.assertEqual(tls, plain)

    def test_tls_and_plain_sessions_share_one_acceptor_and_its_limits(self):
        # A small session limit and a short idle time, set as an administrator would: the TLS
        # client takes the slot that is left, or is refused like a plain one when there is none,
        # and its session ends on idling as a plain one does.
        self.service_setting("tls-test-limit", "[Service]\nEnvironment=QUENVARA_MAX_SESSIONS=3 "
                             "QUENVARA_IDLE=%ds\n" % IDLE)
        plain = []
        try:
            for _ in range(2):
                plain.append(LineClient.connect(PLAIN))
                self.assertEqual(plain[-1].line(), BANNER)
            self.assertEqual(self.tls_session(b"exit\n"), (0, OPENED + ENDED))
            plain.append(LineClient.connect(PLAIN))
            self.assertEqual(plain[-1].line(), BANNER)
            # The client sends nothing: input that reaches a refused connection after it has been
            # closed would reset it, and the line with it.
            self.assertEqual(self.tls_session(b"")[1], TOO_MANY + b"\n")
            for client in plain:
                client.close()
            self.wait_until_no_sessions(10, "the plain sessions end")
            started = time.monotonic()
            self.assertEqual(self.tls_session(b""), (0, OPENED + ENDED))
            self.assertGreaterEqual(time.monotonic() - started, IDLE)
        finally:
            for client in plain:
                client.close()
            self.service_setting("tls-test-limit", None)
        # stunnel itself runs as its own user, with no capability.
        stunnel = self.guest.run("pgrep", "-x", "stunnel4").stdout.split()
        self.assertEqual(len(stunnel), 1)
        proc = self.guest.run("cat", "/proc/%s/status" % stunnel[0]).stdout
        uid = self.guest.run("id", "-u", "quenvara-tls").stdout.strip()
        self.assertIn("\nUid:\t%s\t%s\t%s\t%s\n" % ((uid,) * 4), proc)
        self.assertIn("\nCapEff:\t0000000000000000\n", proc)

    def test_tls_clients_are_limited_by_their_own_address_and_recorded(self):
        # Two other hosts on the guest's loopback device, let through the TLS socket's address
        # list; sessions are counted per address, two at most.
        hosts = ["192.0.2.7", "192.0.2.8"]
        for address in hosts:
            self.guest.run("ip", "addr", "replace", address + "/32", "dev", "lo")
        dropins = {"quenvara-tls.socket": "[Socket]\nIPAddressAllow=192.0.2.0/24\n",
                   "quenvara-tls.service": "[Service]\nIPAddressAllow=192.0.2.0/24\n"}

        def tls_dropins(present):
            for unit, text in dropins.items():
                path = self.guest.path("/etc/systemd/system/%s.d/tls-test-hosts.conf" % unit)
                if present:
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write(text)
                elif os.path.exists(path):
                    os.remove(path)
            self.guest.run("systemctl", "daemon-reload")
            self.guest.run("systemctl", "restart", "quenvara-tls.socket")

        self.service_setting("tls-test-per-source", "[Service]\nEnvironment=QUENVARA_PER_SOURCE=2\n")
        tls_dropins(True)
        context = ssl.create_default_context(cafile=self.guest.path(CERT))
        mark = self.journal_mark()

        clients = []

        def tls_from(address):
            raw = socket.socket()
            raw.settimeout(20)
            raw.bind((address, 0))
            raw.connect(("127.0.0.1", TLS))
            clients.append(LineClient(context.wrap_socket(raw, server_hostname="localhost"),
                                      timeout=20, label="TLS from " + address))
            return clients[-1]

        def records():
            return self.journal_after(mark, "QUENVARA_TRANSPORT=tls")

        try:
            for _ in range(2):
                self.assertEqual(tls_from(hosts[0]).line(), BANNER)
            self.assertEqual(tls_from(hosts[0]).line(), FROM_SOURCE)
            self.assertEqual(tls_from(hosts[1]).ask(b"exit", 2), [BANNER, GOODBYE])
            # A TCP connection to the TLS port that sends nothing holds stunnel's thread for
            # seconds, not minutes.
            with LineClient.connect(TLS, timeout=30) as silent:
                started = time.monotonic()
                self.assertEqual(silent.rest(), b"")
                self.assertLess(time.monotonic() - started, 20)
            # The sessions end (their clients close) while the service runs, so each is recorded.
            for client in clients:
                client.close()
            wait_for(lambda: sum("QUENVARA_END" in r for r in records()) >= 3, 20,
                     "a record of each ended TLS session")
        finally:
            for client in clients:
                client.close()
            self.service_setting("tls-test-per-source", None)
            tls_dropins(False)
        ended = [r for r in records() if "QUENVARA_END" in r]
        self.assertEqual(sorted(r["QUENVARA_PEER"] for r in ended), [hosts[0], hosts[0], hosts[1]])
        exited = [r for r in ended if r["QUENVARA_PEER"] == hosts[1]][0]
        self.assertEqual(exited["QUENVARA_END"], "exit")
        self.assertEqual(exited["SYSLOG_IDENTIFIER"], "quenvara-serve")
        self.assertGreaterEqual(int(exited["QUENVARA_DURATION_MS"]), 0)
        self.assertTrue(1 <= int(exited["QUENVARA_PEER_PORT"]) <= 65535)
        refused = [r for r in records() if "QUENVARA_REFUSAL" in r]
        self.assertEqual([(r["QUENVARA_PEER"], r["QUENVARA_REFUSAL"]) for r in refused],
                         [(hosts[0], "too-many-from-source")])

    def test_clients_that_do_not_speak_tls_1_2_with_our_certificate_get_no_session(self):
        other = "/tmp/tls-test-other"
        self.guest.run("quenvara-tls-cert", "--force", "--dir", other, "localhost")
        refused = {
            "trusting another CA": self.tls_session(b"list\nexit\n", cafile=other + "/cert.pem"),
            # The client's own floor lowered, so that only the server can refuse TLS 1.1.
            "TLS 1.1": self.tls_session(b"list\nexit\n", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0",
                                        env=["OPENSSL_CONF=/dev/null"]),
        }
        for what, (status, received) in refused.items():
            self.assertNotEqual(status, 0, what)
            self.assertNotIn(b"Welcome", received, what)
        # The same lowered client, speaking TLS 1.2, is served: the refusal above is the server's.
        status, received = self.tls_session(b"exit\n", "-tls1_2", "-cipher", "DEFAULT@SECLEVEL=0",
                                            env=["OPENSSL_CONF=/dev/null"])
        self.assertEqual((status, received), (0, OPENED + ENDED))
        # Plain text on the TLS port: a TLS alert at most, never a session.
        with LineClient.connect(TLS, timeout=10) as client:
            client.send(b"list\nexit\n")
            received = client.rest()
        self.assertNotIn(b"Welcome", received)
        self.assertNotIn(b"items in database", received)

    def test_the_key_never_crosses_the_wire_in_the_clear(self):
        data = b"put %s wire-content\nget %s\ndelete %s\nexit\n" % (self.name, self.key, self.key)
        with LoopbackTap() as plain:
            received = plain_session(data)
        self.assertIn(b"\nwire-content\n", received)
        # The control: the tap sees a plain session's key and content.
        self.assertTrue(plain.carried(self.key) and plain.carried(b"wire-content"))
        with LoopbackTap() as tls:
            status, received = self.tls_session(data)
        self.assertEqual((status, received), (0, OPENED + b"Okay.\nwire-content\nOkay.\nGoodbye.\n"))
        port = TLS.to_bytes(2, "big")
        self.assertTrue(sum(port in frame for frame in tls.frames) > 10, "no TLS frames seen")
        for secret in (self.key, self.key.upper(), self.name, b"wire-content"):
            self.assertFalse(tls.carried(secret), secret)

    def test_the_tls_service_is_hardened(self):
        score = self.guest.run("systemd-analyze", "security", "quenvara-tls.service").stdout
        exposure = float(re.search(r"Overall exposure level for quenvara-tls.service: ([\d.]+)",
                                   score).group(1))
        self.assertLessEqual(exposure, 1.0)

class TlsPurgeTest(TlsGuestTestCase):
    def test_purge_takes_the_key_and_leaves_the_items(self):
        self.assertTrue(os.path.exists(self.guest.path(KEY)), "fixture: a key to take")
        self.assertEqual(plain_session(b"put %s kept\nexit\n" % self.name),
                         OPENED + b"Okay.\n" + ENDED)
        self.guest.run("apt-get", "purge", "-y", "quenvara", timeout=300)
        self.assertFalse(os.path.exists(self.guest.path(KEY)))
        self.assertFalse(os.path.exists(self.guest.path("/etc/quenvara")))
        with self.assertRaises(ConnectionRefusedError):
            LineClient.connect(TLS, timeout=5)
        with open(self.guest.path("/home/orvik/cubes/" + self.name.decode()), "rb") as f:
            self.assertEqual(f.read().rstrip(b"\n"), b"kept")
