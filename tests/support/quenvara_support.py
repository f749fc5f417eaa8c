"""What the Python tests that drive the real programs share: the store and the guard that keeps
them off a real one, the program's fixed lines and known digests, and whole sessions run under a
time limit.

The store helpers act on /home/orvik/cubes; they are only ever called where /home is the throw-away
tmpfs of tests/in-store-ns.sh, which store_is_private() recognises by its source name. Each suite
imports this module by putting this directory on sys.path from its own file's location.
"""

import collections
import os
import re
import signal
import subprocess

STORE = "/home/orvik/cubes"
STORE_B = STORE.encode()
HOME_SOURCE = "quenvara-test-home"  # the tmpfs that in-store-ns.sh mounts on /home

BANNER = b"Welcome to Quenvara"
GOODBYE = b"Goodbye."

# Digests from the definitions of key decoding and the cube hash: the key word abc, every word that
# decodes to the empty key text (the solved cube), and the key text abc itself.
ABC_DIGEST = b"96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90"
IDENTITY_DIGEST = b"10e230a5d12fd781d513e3b9135a827ddb25aa028cb09d9c1a6c3da73a8633392230"
ABC_TEXT_DIGEST = b"a78b1d4dfd40eaac82872bc254b1959a1dfbf0125674642b293598313b4feec5840"

Result = collections.namedtuple("Result", "stdout stderr status")


# --- the private store ---------------------------------------------------------------------------

def mounts():
    """(mount point, file system type, source) of every mount this process sees."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            before, after = line.split(" - ", 1)
            mount_point = before.split()[4].replace("\\040", " ")
            fstype, source = after.split()[:2]
            found.append((mount_point, fstype, source))
    return found


def store_is_private():
    """True inside tests/in-store-ns.sh, whose /home is a fresh tmpfs named quenvara-test-home."""
    return ("/home", "tmpfs", HOME_SOURCE) in mounts()


def run_tool(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def restore_store_directory():
    """Leaves STORE as a plain empty directory on /home with nothing mounted on it."""
    while os.path.ismount(STORE):
        run_tool("umount", STORE)
    if os.path.lexists(STORE) and not os.path.isdir(STORE):
        os.unlink(STORE)
    os.makedirs(STORE, exist_ok=True)
    os.chmod(STORE, 0o755)


def mount_store(source, options=""):
    """A fresh, empty tmpfs named source on the store directory (extra tmpfs options such as
    size=16k)."""
    restore_store_directory()
    run_tool("mount", "-t", "tmpfs", "-o", "mode=0755" + ("," + options if options else ""),
             source, STORE)


def make_store_read_only():
    run_tool("mount", "--bind", STORE, STORE)
    run_tool("mount", "-o", "remount,bind,ro", STORE)


def item_path(name):
    return STORE_B + b"/" + name


def write_item(name, content, mode=None):
    """Places an item file as another program would (not through the binary)."""
    path = item_path(name)
    with open(path, "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(path, mode)


# --- running the program -------------------------------------------------------------------------

def locale_free_environment(**extra):
    # The program is told to read UTF-8 whatever the locale, so it runs in the plainest one.
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))}
    env["LC_ALL"] = "C"
    env.update(extra)
    return env


ENVIRONMENT = locale_free_environment()


def really_root():
    """Root of the machine, not uid 0 of a user namespace."""
    with open("/proc/self/uid_map") as f:
        return f.read().split() == ["0", "0", "4294967295"]


def setpriv_prefix(as_nobody):
    """A command prefix that takes away the power to ignore file permissions: run as nobody, or
    (where only uid 0 is mapped) stay uid 0 without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH."""
    if as_nobody:
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    caps = "-dac_override,-dac_read_search"
    return ["setpriv", "--bounding-set=" + caps, "--inh-caps=" + caps, "--"]


def kill_group(proc):
    """Kills the process and anything it started (they share its new session)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_session(argv, input_bytes, *, stdin=None, stdout=subprocess.PIPE, env=None, timeout,
                cwd="/home"):
    """One whole session of argv: input_bytes on standard input (or the given stdin), then end of
    input. A session still running after timeout seconds is killed with all it started, and fails.
    It runs in /home by default, not the store: a program that wrote relative paths would look
    right there."""
    proc = subprocess.Popen(
        argv, stdin=subprocess.PIPE if stdin is None else stdin, stdout=stdout, stderr=subprocess.PIPE,
        env=env or ENVIRONMENT, start_new_session=True, cwd=cwd)
    try:
        out, err = proc.communicate(input_bytes if stdin is None else None, timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        out, err = proc.communicate()
        raise AssertionError("the session did not end within %d s; standard output so far: %r"
                             % (timeout, (out or b"")[-2000:])) from None
    return Result(out, err, proc.returncode)


def lines(*texts):
    """Input bytes: each text as one line ended by a line feed."""
    return b"".join(t + b"\n" for t in texts)


# --- comparing replies ---------------------------------------------------------------------------

class Listing:
    """The reply of list: the count line, then these names in whatever order the store gives."""

    def __init__(self, names):
        self.names = sorted(names)

    def __repr__(self):
        return "Listing(%r)" % self.names


_COUNT_LINE = re.compile(rb"(\d+) items in database:")


def normalise(stdout, replies):
    """Both sides as byte strings, each Listing block's names put in sorted order, so that a
    session's output compares with its expected replies (bytes lines and Listing blocks)."""
    actual = stdout.split(b"\n")
    expected_out, actual_out, position = [], [], 0
    for reply in replies:
        if isinstance(reply, Listing):
            expected_out.append(b"%d items in database:" % len(reply.names))
            expected_out.extend(reply.names)
            count_line = actual[position] if position < len(actual) else b""
            match = _COUNT_LINE.fullmatch(count_line)
            count = int(match.group(1)) if match else 0
            actual_out.append(count_line)
            actual_out.extend(sorted(actual[position + 1:position + 1 + count]))
            position += 1 + count
        else:
            expected_out.append(reply)
            if position < len(actual):
                actual_out.append(actual[position])
            position += 1
    actual_out.extend(actual[position:])
    expected_out.append(b"")  # every reply line ends with a line feed
    return b"\n".join(expected_out), b"\n".join(actual_out)
