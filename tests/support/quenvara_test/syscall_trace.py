"""The system calls a session makes, read from a run under strace, so that a fault can be injected
into exactly one of them later.

strace's injection counts the calls of each kind from the start of the process (when=N), so the
Nth call of a kind is the same call in any run of the same script on the same store. A put's new
file has a name drawn afresh by every process, so its calls are found here by what they act on
rather than by a fixed path.
"""

import os
import re
from collections import namedtuple

from quenvara_test.sessions import ENVIRONMENT, run

# name: the call's name as strace gives it; nth: how many calls of that name the process had made,
# this one included; text: the whole line, paths of descriptors decoded (-y).
Call = namedtuple("Call", "name nth text")

STAGING_MARK = ".quenvara-put\\"  # how strace shows the start of a staging file's name

# LeakSanitizer cannot work in a traced process; the rest of a sanitized build's checks still run.
TRACED = dict(ENVIRONMENT, ASAN_OPTIONS=":".join(
    filter(None, [ENVIRONMENT.get("ASAN_OPTIONS"), "detect_leaks=0"])))

_LINE = re.compile(r"^(?:\d+ +)?([a-z0-9_]+)\(")


def trace_calls(script, faults=(), log="/home/quenvara-syscalls.trace"):
    """Runs script in one session under strace, with faults injected as inject() takes them; the
    session's result and every call it made, in order."""
    result = run(script, env=TRACED, prefix=["strace", "-qq", "-y", "-o", log, *_injections(faults), "--"])
    calls, seen = [], {}
    with open(log, errors="replace") as f:
        for line in f:
            match = _LINE.match(line)
            if not match or "resumed>" in line:
                continue
            name = match.group(1)
            seen[name] = seen.get(name, 0) + 1
            calls.append(Call(name, seen[name], line.rstrip("\n")))
    os.unlink(log)
    return result, calls


def is_reply(call):
    return call.name == "write" and re.match(r"^(?:\d+ +)?write\(1[<,]", call.text) is not None


def is_input(call):
    return call.name == "read" and re.match(r"^(?:\d+ +)?read\(0[<,]", call.text) is not None


def command_calls(calls, command_index):
    """The calls of the command_index-th command line (0 for the first) of a session fed its whole
    input at once: from the call after the last read of input before it to its own reply, included.
    A command whose reply is not written as one call is no fit here."""
    replies = [i for i, call in enumerate(calls) if is_reply(call)]
    start, end = replies[command_index] + 1, replies[command_index + 1] + 1
    reads = [i for i in range(start, end) if is_input(calls[i])]
    return calls[(reads[-1] + 1 if reads else start):end]


def first_call(calls, name, mark=STAGING_MARK):
    """The first call named name whose line holds mark (by default: acting on a staging file)."""
    for call in calls:
        if call.name == name and mark in call.text:
            return call
    raise AssertionError("no %s call on %r in the trace" % (name, mark))


def _injections(faults):
    return [a for name, what, nth in faults for a in ("-e", "inject=%s:%s:when=%s" % (name, what, nth))]


def inject(*faults):
    """strace's prefix for faults, each (name, what, nth): what is "error=EIO" or "signal=SIGKILL",
    at the nth call of that name ("1+": every call)."""
    return ["strace", "-f", "-qq", "-o", "/dev/null", *_injections(faults), "--"]
