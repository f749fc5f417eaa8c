#!/usr/bin/env python3
"""Connections served by the installed units beside the same binary forked by socat (the floor), in
a Debian 12 booted under systemd-nspawn with the package installed; and beside them, the same units
reached over TLS (quenvara-tls.socket, stunnel, with the certificate quenvara-tls-cert makes).

serve_bench.py DEB_DIR: time to banner (median, p99 over 200 connections, one at a time) and short
sessions per second (connect, banner, list, exit) with 1, 8 and 32 clients at once, each client a
process of its own. The two servers alternate, round after round; each figure is the median of its
rounds. Goal: sessions per second at least 0.9x socat's at every client count, banner median at most
1.5x socat's. The TLS figures have no goal: they show what a TLS session costs beside a plain one
(each connection a full handshake, TLS 1.3 with an ECDSA P-256 certificate, no resumption; the
client's share of it runs on the same cores).

Then the units alone, with the acceptor's figures for Prometheus on (as installed) and off (a
drop-in that runs it without --metrics-file), alternating measurement by measurement: short sessions
per second at each client count. Goal: with the figures, at least 0.98x the sessions per second
without them.
"""

import glob
import multiprocessing
import os
import re
import ssl
import statistics
import sys
import time

from quenvara_test.client import LineClient, wait_for
from quenvara_test.guest import Guest
from quenvara_test.reference import BANNER, GOODBYE

UNITS = 7070
FLOOR = 7071
TLS = 7443
TLS_CONTEXT = None  # set in main, before the client processes fork
ROUNDS = 3
SECONDS = 4  # per rate measurement
CLIENTS = (1, 8, 32)


class Refused(Exception):
    """The server sent its refusal line instead of the banner (a limit was reached)."""


def connect(port):
    """A client whose banner has come; Refused if the server refused it."""
    wrap = None
    if port == TLS:
        def wrap(sock):
            return TLS_CONTEXT.wrap_socket(sock, server_hostname="127.0.0.1")
    client = LineClient.connect(port, timeout=30, wrap=wrap)
    if client.line() != BANNER:
        client.close()
        raise Refused()
    return client


def end(client):
    """Sends exit and reads up to the session's Goodbye."""
    client.send(b"exit\n")
    while client.line() != GOODBYE:
        pass


def short_session(port):
    with connect(port) as client:
        client.ask(b"list")
        end(client)


def banner_time(port):
    started = time.perf_counter()
    with connect(port) as client:
        elapsed = time.perf_counter() - started
        end(client)
    return elapsed


def client_loop(port, until, counts, refused, index):
    done = 0
    while time.monotonic() < until:
        try:
            short_session(port)
            done += 1
        except (Refused, ConnectionError):  # refused over a limit (a line and a close): not completed
            refused[index] += 1
    counts[index] = done


def rate(port, clients):
    counts = multiprocessing.Array("l", clients)
    refused = multiprocessing.Array("l", clients)
    start = time.monotonic()
    until = start + SECONDS
    workers = [multiprocessing.Process(target=client_loop, args=(port, until, counts, refused, i))
               for i in range(clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(counts) / (time.monotonic() - start), sum(refused)


def settle(guest):
    """Waits until no session of an earlier measurement is still running."""
    wait_for(lambda: guest.run("pgrep", "-x", "quenvara", check=False).returncode != 0, 120,
             "the sessions of the last measurement end", interval=0.05)


METRICS_OFF = "/etc/systemd/system/quenvara.service.d/bench-no-metrics.conf"


def set_metrics(guest, on):
    """The installed acceptor with its figures file, or (a drop-in) without; the service is stopped
    so that the next connection starts it as set."""
    path = guest.path(METRICS_OFF)
    if on:
        if os.path.exists(path):
            os.remove(path)
    else:
        with open(guest.path("/lib/systemd/system/quenvara.service")) as f:
            start = [line for line in f if line.startswith("ExecStart=")][0]
        without = re.sub(r" --metrics-file=\S+", "", start)
        assert without != start, "the installed service writes no figures"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("[Service]\nExecStart=\n" + without)
    guest.run("systemctl", "daemon-reload")
    guest.run("systemctl", "stop", "quenvara.service")
    short_session(UNITS)  # started anew, as set
    written = guest.run("pgrep", "-a", "-x", "quenvara-serve").stdout
    assert ("--metrics-file=" in written) == on, written


def metrics_cost(guest):
    """Sessions per second through the units with the figures on and off, side by side."""
    rates = {(on, n): [] for on in (True, False) for n in CLIENTS}
    for _ in range(ROUNDS):
        for n in CLIENTS:
            for on in (True, False):
                set_metrics(guest, on)
                settle(guest)
                rates[(on, n)].append(rate(UNITS, n)[0])
    set_metrics(guest, True)
    print()
    print("%-30s %12s %12s %8s %8s" % ("", "figures on", "off", "ratio", "goal"))
    ok = True
    for n in CLIENTS:
        on, off = statistics.median(rates[(True, n)]), statistics.median(rates[(False, n)])
        ok &= on / off >= 0.98
        print("%-30s %12.0f %12.0f %8.3f %8s" % ("sessions/s, %d clients" % n, on, off, on / off,
                                                ">= 0.98"))
    return ok


def main():
    global TLS_CONTEXT
    debs = glob.glob(os.path.join(sys.argv[1], "quenvara_*.deb"))
    if len(debs) != 1:
        sys.exit("expected one quenvara_*.deb in %s (run ./package.sh)" % sys.argv[1])
    guest = Guest(sys.stdout)
    try:
        guest.boot()
        guest.install_package(debs[0])
        # The floor: the same installed binary, forked by socat with the same backlog, no sandbox.
        guest.run("systemd-run", "--unit=quenvara-floor", "socat",
                  "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,backlog=128,max-children=64" % FLOOR,
                  "EXEC:/usr/bin/quenvara,nofork")
        guest.enable_tls()
        TLS_CONTEXT = ssl.create_default_context(cafile=guest.path("/etc/quenvara/tls/cert.pem"))
        guest.enter_network()
        for port in (UNITS, FLOOR, TLS):  # all up, and the services started
            short_session(port)
        load = os.getloadavg()
        print("Serving in a booted Debian 12 guest: %d cores, %s, load %.1f %.1f %.1f"
              % (os.cpu_count(), os.uname().release, *load))
        print("units: quenvara.socket + quenvara.service (quenvara-serve), as installed; tls: the same"
              " through quenvara-tls.socket (stunnel); floor: socat fork, backlog 128")
        ports = (UNITS, TLS, FLOOR)
        banners = {port: [] for port in ports}
        rates = {(port, n): [] for port in ports for n in CLIENTS}
        refusals = {port: 0 for port in ports}
        for _ in range(ROUNDS):
            for port in ports:
                settle(guest)
                banners[port] += [banner_time(port) for _ in range(200 // ROUNDS + 1)]
            for n in CLIENTS:
                for port in ports:
                    settle(guest)
                    per_second, refused = rate(port, n)
                    rates[(port, n)].append(per_second)
                    refusals[port] += refused
        print()
        print("%-30s %12s %12s %8s %8s %12s" % ("", "units", "socat", "ratio", "goal", "tls"))
        ok = True
        for what, pick in (("banner median ms", lambda xs: statistics.median(xs)),
                           ("banner p99 ms", lambda xs: sorted(xs)[int(len(xs) * 0.99) - 1])):
            u, f = pick(banners[UNITS]) * 1000, pick(banners[FLOOR]) * 1000
            t = pick(banners[TLS]) * 1000
            goal = "<= 1.5" if "median" in what else ""
            if goal:
                ok &= u / f <= 1.5
            print("%-30s %12.2f %12.2f %8.2f %8s %12.2f" % (what, u, f, u / f, goal, t))
        for n in CLIENTS:
            u, f = statistics.median(rates[(UNITS, n)]), statistics.median(rates[(FLOOR, n)])
            t = statistics.median(rates[(TLS, n)])
            ok &= u / f >= 0.9
            print("%-30s %12.0f %12.0f %8.2f %8s %12.0f" % ("sessions/s, %d clients" % n, u, f,
                                                            u / f, ">= 0.9", t))
        print("%-30s %12d %12d %8s %8s %12d" % ("sessions refused", refusals[UNITS],
                                                refusals[FLOOR], "", "", refusals[TLS]))
        ok &= metrics_cost(guest)
        print()
        print("goal %s" % ("met" if ok else "MISSED"))
        return 0
    finally:
        guest.close()


if __name__ == "__main__":
    sys.exit(main())
