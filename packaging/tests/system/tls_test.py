"""TLS serving of the installed package in the booted guest, run by system_test.py (which boots the
guest and hands it over with use()): the TLS socket is off until the administrator enables it, the
certificate command, a TLS session giving exactly the plain session's bytes and sharing its limits,
clients that trust another CA or speak TLS 1.1 or plain text refused, and no key on the wire.

The TLS clients are the guest's own openssl s_client, as the README shows them; the wire is watched
with a packet socket on the guest's loopback interface (AF_PACKET, the tap tcpdump itself uses),
which sees every frame of both directions.
"""

import json
import os
import re
import socket
import ssl
import subprocess
import time
import unittest

from guest import wait_for

GUEST = None
DEB = None
PLAIN = 7070
TLS = 7443
TLS_DIR = "/etc/quenvara/tls"
CERT = TLS_DIR + "/cert.pem"
KEY = TLS_DIR + "/key.pem"
BANNER = b"Welcome to Quenvara\n"
TOO_MANY = b"Error: too many sessions, try again later\n"
FROM_SOURCE = b"Error: too many sessions from your address, try again later\n"
IDLE = 4  # seconds: the sessions' idle time while the limits are tested


def use(guest, deb):
    global GUEST, DEB
    GUEST, DEB = guest, deb


def in_guest(argv, data=b"", timeout=30):
    """Runs argv in the guest with data as its input; returns (status, output bytes)."""
    result = subprocess.run(["nsenter", "-t", str(GUEST.leader), "-a", *argv], input=data,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    return result.returncode, result.stdout


def tls_session(data, *options, cafile=CERT, env=()):
    """A session through the TLS port by openssl s_client, with the README's verifying options and
    these; returns (status, what the server sent)."""
    return in_guest(["env", *env, "timeout", "20", "openssl", "s_client", "-connect",
                     "127.0.0.1:%d" % TLS, "-quiet", "-verify_return_error", "-CAfile", cafile,
                     *options], data)


def read_to_close(sock):
    """Everything up to the close of the connection (a reset counts as a close)."""
    received = b""
    try:
        while chunk := sock.recv(65536):
            received += chunk
    except ConnectionResetError:
        pass
    return received


def plain_session(data):
    """The same input through the plain port, all at once; returns what the server sent."""
    with socket.create_connection(("127.0.0.1", PLAIN), timeout=20) as sock:
        sock.sendall(data)
        return read_to_close(sock)


def sessions_running():
    return len(GUEST.run("pgrep", "-x", "quenvara", check=False).stdout.split())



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


class TlsTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # The package may have been removed by an earlier test: install it again, as is.
        status = GUEST.run("dpkg-query", "-W", "-f=${Status}", "quenvara", check=False).stdout
        if status != "install ok installed":
            GUEST.run("mkdir", "-p", "/root/debs")
            subprocess.run(["cp", DEB, GUEST.path("/root/debs/")], check=True)
            GUEST.run("apt-get", "install", "-y", "/root/debs/" + os.path.basename(DEB),
                      timeout=300)
        GUEST.enter_network()
        key, name = GUEST.run("quenvara-key", "new").stdout.split()
        cls.key, cls.name = key.encode(), name.encode()

    def test_1_off_until_a_certificate_is_made_and_the_socket_enabled(self):
        self.assertEqual(GUEST.run("systemctl", "is-enabled", "quenvara-tls.socket",
                                   check=False).stdout, "disabled\n")
        self.assertEqual(GUEST.run("systemctl", "is-active", "quenvara-tls.socket",
                                   check=False).stdout, "inactive\n")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", TLS), timeout=5).close()
        made = GUEST.run("quenvara-tls-cert").stdout
        printed = re.search(r"SHA-256 fingerprint: ([0-9A-F:]{95})\n", made).group(1)
        actual = GUEST.run("openssl", "x509", "-in", CERT, "-noout", "-fingerprint",
                           "-sha256").stdout
        self.assertEqual(actual.strip().split("=")[1], printed)
        self.assertEqual(GUEST.run("stat", "-c", "%a %U", CERT, KEY).stdout,
                         "644 root\n600 root\n")
        names = GUEST.run("openssl", "x509", "-in", CERT, "-noout", "-ext",
                          "subjectAltName").stdout
        self.assertIn("DNS:localhost", names)
        # A second run keeps the pair it finds.
        with open(GUEST.path(KEY), "rb") as f:
            key_before = f.read()
        again = GUEST.run("quenvara-tls-cert", check=False)
        self.assertEqual(again.returncode, 1)
        self.assertIn("--force", again.stderr)
        with open(GUEST.path(KEY), "rb") as f:
            self.assertEqual(f.read(), key_before)
        GUEST.run("systemctl", "enable", "--now", "quenvara-tls.socket")
        self.assertEqual(GUEST.run("systemctl", "is-active", "quenvara-tls.socket").stdout,
                         "active\n")

    def test_2_a_tls_session_is_the_plain_session_byte_for_byte(self):
        data = b"".join(line + b"\n" for line in (
            b"put " + self.name + b" secret-content", b"list", b"get " + self.key,
            b"get " + self.key.upper(), b"curry", b"delete " + self.key, b"get " + self.key,
            b"exit"))
        plain = plain_session(data)
        self.assertTrue(plain.startswith(BANNER) and plain.endswith(b"Goodbye.\n"), plain)
        self.assertIn(b"\nsecret-content\nsecret-content\n", plain)
        status, tls = tls_session(data)
        self.assertEqual(status, 0)
        self.assertEqual(tls, plain)

    def test_3_tls_and_plain_sessions_share_one_acceptor_and_its_limits(self):
        # A small session limit and a short idle time, set as an administrator would: the TLS
        # client takes the slot that is left, or is refused like a plain one when there is none,
        # and its session ends on idling as a plain one does.
        dropin = GUEST.path("/etc/systemd/system/quenvara.service.d/tls-test-limit.conf")
        os.makedirs(os.path.dirname(dropin), exist_ok=True)
        with open(dropin, "w") as f:
            f.write("[Service]\nEnvironment=QUENVARA_MAX_SESSIONS=3 QUENVARA_IDLE=%ds\n" % IDLE)
        GUEST.run("systemctl", "daemon-reload")
        GUEST.run("systemctl", "restart", "quenvara.service")
        plain = []
        try:
            for _ in range(2):
                plain.append(socket.create_connection(("127.0.0.1", PLAIN), timeout=10))
                self.assertEqual(plain[-1].recv(len(BANNER), socket.MSG_WAITALL), BANNER)
            self.assertEqual(tls_session(b"exit\n"), (0, BANNER + b"Goodbye.\n"))
            plain.append(socket.create_connection(("127.0.0.1", PLAIN), timeout=10))
            self.assertEqual(plain[-1].recv(len(BANNER), socket.MSG_WAITALL), BANNER)
            # The client sends nothing: input that reaches a refused connection after it has been
            # closed would reset it, and the line with it.
            self.assertEqual(tls_session(b"")[1], TOO_MANY)
            for sock in plain:
                sock.close()
            wait_for(lambda: sessions_running() == 0, 10, "the plain sessions end")
            started = time.monotonic()
            self.assertEqual(tls_session(b""), (0, BANNER + b"Goodbye.\n"))
            self.assertGreaterEqual(time.monotonic() - started, IDLE)
        finally:
            for sock in plain:
                sock.close()
            os.remove(dropin)
            GUEST.run("systemctl", "daemon-reload")
            GUEST.run("systemctl", "restart", "quenvara.service")
        # stunnel itself runs as its own user, with no capability.
        stunnel = GUEST.run("pgrep", "-x", "stunnel4").stdout.split()
        self.assertEqual(len(stunnel), 1)
        proc = GUEST.run("cat", "/proc/%s/status" % stunnel[0]).stdout
        uid = GUEST.run("id", "-u", "quenvara-tls").stdout.strip()
        self.assertIn("\nUid:\t%s\t%s\t%s\t%s\n" % ((uid,) * 4), proc)
        self.assertIn("\nCapEff:\t0000000000000000\n", proc)

    def test_3b_tls_clients_are_limited_by_their_own_address_and_recorded(self):
        # Two other hosts on the guest's loopback device, let through the TLS socket's address
        # list; sessions are counted per address, two at most.
        hosts = ["192.0.2.7", "192.0.2.8"]
        for address in hosts:
            GUEST.run("ip", "addr", "add", address + "/32", "dev", "lo")
        dropins = {"quenvara.service": "[Service]\nEnvironment=QUENVARA_PER_SOURCE=2\n",
                   "quenvara-tls.socket": "[Socket]\nIPAddressAllow=192.0.2.0/24\n",
                   "quenvara-tls.service": "[Service]\nIPAddressAllow=192.0.2.0/24\n"}
        for unit, text in dropins.items():
            path = GUEST.path("/etc/systemd/system/%s.d/tls-test-hosts.conf" % unit)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        GUEST.run("systemctl", "daemon-reload")
        GUEST.run("systemctl", "restart", "quenvara.service", "quenvara-tls.socket")
        context = ssl.create_default_context(cafile=GUEST.path(CERT))
        since = GUEST.run("date", "+%Y-%m-%d %H:%M:%S").stdout.strip()
        held = []

        def tls_from(address):
            raw = socket.socket()
            raw.settimeout(20)
            raw.bind((address, 0))
            raw.connect(("127.0.0.1", TLS))
            sock = context.wrap_socket(raw, server_hostname="localhost")
            held.append(sock)
            return sock

        def first_line(sock):
            line = b""
            while not line.endswith(b"\n"):
                chunk = sock.recv(1)
                if not chunk:
                    break
                line += chunk
            return line

        try:
            for _ in range(2):
                self.assertEqual(first_line(tls_from(hosts[0])), BANNER)
            self.assertEqual(first_line(tls_from(hosts[0])), FROM_SOURCE)
            other = tls_from(hosts[1])
            self.assertEqual(first_line(other), BANNER)
            other.sendall(b"exit\n")
            self.assertEqual(first_line(other), b"Goodbye.\n")
        finally:
            for sock in held:
                sock.close()
        # A TCP connection to the TLS port that sends nothing holds stunnel's thread for seconds.
        with socket.create_connection(("127.0.0.1", TLS), timeout=30) as silent:
            started = time.monotonic()
            self.assertEqual(read_to_close(silent), b"")
            self.assertLess(time.monotonic() - started, 20)

        def records():
            out = GUEST.run("journalctl", "-u", "quenvara.service", "--since", since, "-o", "json",
                            "--no-pager", "QUENVARA_TRANSPORT=tls").stdout
            return [json.loads(line) for line in out.splitlines()]

        wait_for(lambda: sum("QUENVARA_END" in r for r in records()) >= 3, 20,
                 "a record of each ended TLS session")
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
        for unit in dropins:
            os.remove(GUEST.path("/etc/systemd/system/%s.d/tls-test-hosts.conf" % unit))
        GUEST.run("systemctl", "daemon-reload")
        GUEST.run("systemctl", "restart", "quenvara.service", "quenvara-tls.socket")

    def test_4_clients_that_do_not_speak_tls_1_2_with_our_certificate_get_no_session(self):
        other = "/tmp/tls-test-other"
        GUEST.run("quenvara-tls-cert", "--force", "--dir", other, "localhost")
        refused = {
            "trusting another CA": tls_session(b"list\nexit\n", cafile=other + "/cert.pem"),
            # The client's own floor lowered, so that only the server can refuse TLS 1.1.
            "TLS 1.1": tls_session(b"list\nexit\n", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0",
                                   env=["OPENSSL_CONF=/dev/null"]),
        }
        for what, (status, received) in refused.items():
            self.assertNotEqual(status, 0, what)
            self.assertNotIn(b"Welcome", received, what)
        # The same lowered client, speaking TLS 1.2, is served: the refusal above is the server's.
        status, received = tls_session(b"exit\n", "-tls1_2", "-cipher", "DEFAULT@SECLEVEL=0",
                                       env=["OPENSSL_CONF=/dev/null"])
        self.assertEqual((status, received), (0, BANNER + b"Goodbye.\n"))
        # Plain text on the TLS port: a TLS alert at most, never a session.
        with socket.create_connection(("127.0.0.1", TLS), timeout=10) as sock:
            sock.sendall(b"list\nexit\n")
            received = read_to_close(sock)
        self.assertNotIn(b"Welcome", received)
        self.assertNotIn(b"items in database", received)

    def test_5_the_key_never_crosses_the_wire_in_the_clear(self):
        data = b"put %s wire-content\nget %s\ndelete %s\nexit\n" % (self.name, self.key, self.key)
        with LoopbackTap() as plain:
            received = plain_session(data)
        self.assertIn(b"\nwire-content\n", received)
        # The control: the tap sees a plain session's key and content.
        self.assertTrue(plain.carried(self.key) and plain.carried(b"wire-content"))
        with LoopbackTap() as tls:
            status, received = tls_session(data)
        self.assertEqual((status, received), (0, BANNER + b"Okay.\nwire-content\nOkay.\nGoodbye.\n"))
        port = TLS.to_bytes(2, "big")
        self.assertTrue(sum(port in frame for frame in tls.frames) > 10, "no TLS frames seen")
        for secret in (self.key, self.key.upper(), self.name, b"wire-content"):
            self.assertFalse(tls.carried(secret), secret)

    def test_6_the_tls_service_is_hardened(self):
        score = GUEST.run("systemd-analyze", "security", "quenvara-tls.service").stdout
        exposure = float(re.search(r"Overall exposure level for quenvara-tls.service: ([\d.]+)",
                                   score).group(1))
        self.assertLessEqual(exposure, 1.0)

    def test_7_purge_takes_the_key_and_leaves_the_items(self):
        self.assertEqual(plain_session(b"put %s kept\nexit\n" % self.name),
                         BANNER + b"Okay.\nGoodbye.\n")
        GUEST.run("apt-get", "purge", "-y", "quenvara", timeout=300)
        self.assertFalse(os.path.exists(GUEST.path(KEY)))
        self.assertFalse(os.path.exists(GUEST.path("/etc/quenvara")))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", TLS), timeout=5).close()
        with open(GUEST.path("/home/orvik/cubes/" + self.name.decode()), "rb") as f:
            self.assertEqual(f.read().rstrip(b"\n"), b"kept")
