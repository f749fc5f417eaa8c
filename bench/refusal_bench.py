#!/usr/bin/env python3
"""What a connection refused for its rate costs beside a session start, through the real
quenvara-serve behind systemd-socket-activate (no Accept), in a private store and a network
namespace of its own (bench/refusal_bench.sh makes both).

refusal_bench.py QUENVARA_SERVE QUENVARA: one source (an address of fd00:0:0:9::/64 on the loopback
device) connects one connection at a time, first within its rate (each a session: time to banner,
then exit), then far over it (each refused with "Error: too many connections from your address";
time to that line). For each: the median and p99 of the time from connect() to the first line, and
the CPU time spent per connection by quenvara-serve (user + system) and by the sessions it started
(their waited-for time). Goal: a refusal costs the acceptor less CPU than a session start costs
acceptor and session together, by at least ten times.
"""

import os
import socket
import statistics
import subprocess
import sys
import time

SOURCE = "fd00:0:0:9::1"
SESSIONS = 300
REFUSALS = 5000


def cpu(pid):
    """(own, waited-for children's) CPU seconds of a process."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


def first_line(port, then=b""):
    """Time from connect() to the first line, and the line; then sends then and reads to the end
    (for a session, whatever the line was)."""
    sock = socket.socket(socket.AF_INET6)
    sock.bind((SOURCE, 0))
    started = time.perf_counter()
    sock.connect((SOURCE, port))
    line = b""
    while not line.endswith(b"\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        line += chunk
    elapsed = time.perf_counter() - started
    if line.startswith(b"Welcome"):
        then = then or b"exit\n"
    if then:
        sock.sendall(then)
        while sock.recv(4096):
            pass
    sock.close()
    return elapsed, line


def measure(server, port, count, rate, expect, then=b""):
    own0, children0 = cpu(server.pid)
    times = []
    while len(times) < count:
        elapsed, line = first_line(port, then)
        if line.startswith(expect):
            times.append(elapsed)
        elif not line.startswith(b"Welcome"):  # a token refilled meanwhile: not timed
            sys.exit("unexpected reply %r (rate %s)" % (line, rate))
    time.sleep(0.5)  # the last sessions reaped
    own1, children1 = cpu(server.pid)
    return (statistics.median(times), sorted(times)[int(len(times) * 0.99) - 1],
            (own1 - own0) / count, (children1 - children0) / count)


def serve(serve_binary, program, port, *options):
    return subprocess.Popen(["systemd-socket-activate", "-l", str(port), serve_binary, *options,
                             program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def main():
    serve_binary, program = sys.argv[1], sys.argv[2]
    subprocess.run(["ip", "-6", "addr", "add", SOURCE + "/128", "dev", "lo", "nodad"], check=True)
    results = {}
    for name, options, count, expect, then in (
            ("session start", ["--connect-rate=0"], SESSIONS, b"Welcome to Quenvara", b"exit\n"),
            ("refused for its rate", ["--connect-rate=1", "--connect-burst=1"], REFUSALS,
             b"Error: too many connections", b"")):
        port = 17000 + len(results)
        server = serve(serve_binary, program, port, *options)
        try:
            time.sleep(0.5)
            if "rate=1" in options[0]:
                first_line(port, b"exit\n")  # the one token of the burst
            results[name] = measure(server, port, count, options[0], expect, then)
        finally:
            server.terminate()
            server.wait()
    print("One source, one connection at a time, through quenvara-serve (%d cores, load %.1f)"
          % (os.cpu_count(), os.getloadavg()[0]))
    print("%-24s %12s %12s %16s %18s" % ("", "median ms", "p99 ms", "acceptor CPU us",
                                          "sessions' CPU us"))
    for name, (median, p99, own, children) in results.items():
        print("%-24s %12.3f %12.3f %16.1f %18.1f" % (name, median * 1000, p99 * 1000, own * 1e6,
                                                     children * 1e6))
    start = results["session start"]
    refusal = results["refused for its rate"]
    ratio = (start[2] + start[3]) / max(refusal[2], 1e-9)
    print("a session start costs %.0fx the CPU of a refusal: goal >= 10x, %s"
          % (ratio, "met" if ratio >= 10 else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
