"""The console served over TCP: a port to listen on (free_port), socat running one console per
connection the way the README shows (Server), and a client that a server serves (served).
"""

import random
import socket
import subprocess

from quenvara_test.client import LineClient, wait_for
from quenvara_test.programs import binary
from quenvara_test.reference import BANNER, TOO_MANY
from quenvara_test.sessions import ENVIRONMENT


def free_port():
    """A port that no socket holds now, on any address, for a server to listen on. It comes from
    below the kernel's range of ephemeral ports: a port from that range can be taken as the source
    port of some other test's connection in the moment before the server binds it, and then the
    server cannot start. It stays below GlusterFS's 24007 too, which the cluster tests start."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        top = min(int(ports.read().split()[0]), 24000)
    for port in random.sample(range(10000, top), k=min(200, top - 10000)):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::", port))  # both families: IPv6 sockets also take IPv4 here
            return port
        except OSError:
            continue
    raise AssertionError("no free port below %d" % top)


class Server:
    """socat listening on 127.0.0.1, running one console per connection on the socket itself, the
    way the README shows. Standard error goes to a file on the private /home."""

    def __init__(self, options="max-children=64,backlog=64", socat_options=()):
        self.stderr_path = "/home/.quenvara-socat.err"
        for _ in range(5):
            self.port = free_port()
            with open(self.stderr_path, "wb") as err:
                self.proc = subprocess.Popen(
                    ["socat", *socat_options,
                     "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,%s" % (self.port, options),
                     "EXEC:%s,nofork" % binary()],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=ENVIRONMENT,
                    cwd="/home")
            if self._wait_until_listening():
                return
            self.stop()  # the port was taken in the meantime: try another
        raise RuntimeError("socat did not start listening: %r" % self.stderr())

    def _wait_until_listening(self):
        def answers():
            if self.proc.poll() is not None:
                return "ended"
            try:
                with LineClient.connect(self.port, timeout=1) as probe:
                    probe.ask(b"exit")
                return "listening"
            except (OSError, AssertionError):
                return None
        try:
            return wait_for(answers, 10, "socat listens", interval=0.05) == "listening"
        except AssertionError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()


def served(port, timeout, client_timeout=10):
    """A client of port on 127.0.0.1 that is served (its banner has come), trying again for up to
    timeout seconds while the server refuses with TOO_MANY."""
    def attempt():
        client = LineClient.connect(port, timeout=max(client_timeout, timeout))
        first = client.line()
        if first == BANNER:
            return client
        client.close()
        if first != TOO_MANY:
            raise AssertionError("not served on port %d: %r" % (port, first))
        return None
    return wait_for(attempt, timeout, "served on port %d" % port)
