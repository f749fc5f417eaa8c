"""Drives the real quenvara binary against a private store.

Runs only as root of the private mount namespace that tests/in-store-ns.sh makes (it refuses to
start anywhere else, so it can never touch a real /home/orvik/cubes/). Every test case gets its own
empty tmpfs mounted on the store directory and unmounted afterwards; fault cases replace it with the
variant they need (tiny, short of inodes, read-only, missing, a plain file, unreadable).

The binary's path comes from the environment variable QUENVARA_BIN (run.py sets it from its first
argument).
"""

import collections
import os
import re
import signal
import stat
import subprocess
import sys
import unittest

STORE = "/home/orvik/cubes"
STORE_B = STORE.encode()
HOME_SOURCE = "quenvara-test-home"  # the tmpfs that in-store-ns.sh mounts on /home
STORE_SOURCE = "quenvara-test-store"

BANNER = b"Welcome to Quenvara"
GOODBYE = b"Goodbye."

# Digests that get and delete open, from the definitions of key decoding and the cube hash: the key
# word abc, and every word that decodes to the empty key text (the solved cube).
ABC_DIGEST = b"96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90"
IDENTITY_DIGEST = b"10e230a5d12fd781d513e3b9135a827ddb25aa028cb09d9c1a6c3da73a8633392230"

SESSION_TIMEOUT = 30  # seconds; a healthy session here takes milliseconds

Result = collections.namedtuple("Result", "stdout stderr status")


def binary():
    path = os.environ.get("QUENVARA_BIN")
    if not path:
        sys.exit("QUENVARA_BIN is not set: give the path of the quenvara binary (run.py BINARY ...)")
    return path


def _mounts():
    """(mount point, file system type, source) of every mount this process sees."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            before, after = line.split(" - ", 1)
            mount_point = before.split()[4].replace("\\040", " ")
            fstype, source = after.split()[:2]
            found.append((mount_point, fstype, source))
    return found


def require_private_home():
    """Stops the run unless /home is the throw-away tmpfs of tests/in-store-ns.sh."""
    for mount_point, fstype, source in _mounts():
        if mount_point == "/home" and fstype == "tmpfs" and source == HOME_SOURCE:
            if os.geteuid() != 0:
                sys.exit("the e2e harness needs to be root inside its namespace")
            return
    sys.exit("refusing to run: /home is not the private tmpfs of tests/in-store-ns.sh; "
             "run the suite through tests/in-store-ns.sh")


def _run_tool(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def _restore_store_directory():
    """Leaves STORE as a plain empty directory on /home with nothing mounted on it."""
    while os.path.ismount(STORE):
        _run_tool("umount", STORE)
    if os.path.lexists(STORE) and not os.path.isdir(STORE):
        os.unlink(STORE)
    os.makedirs(STORE, exist_ok=True)
    os.chmod(STORE, 0o755)


def mount_store(options=""):
    """A fresh, empty tmpfs on the store directory (extra tmpfs options such as size=16k)."""
    _restore_store_directory()
    opts = "mode=0755" + ("," + options if options else "")
    _run_tool("mount", "-t", "tmpfs", "-o", opts, STORE_SOURCE, STORE)


def make_store_read_only():
    _run_tool("mount", "--bind", STORE, STORE)
    _run_tool("mount", "-o", "remount,bind,ro", STORE)


def remove_store():
    """The store directory does not exist at all."""
    _restore_store_directory()
    os.rmdir(STORE)


def replace_store_with_file(content=b"not a directory"):
    remove_store()
    with open(STORE, "wb") as f:
        f.write(content)


def item_path(name):
    return STORE_B + b"/" + name


def write_item(name, content, mode=None):
    """Places an item file as another program would (not through the binary)."""
    path = item_path(name)
    with open(path, "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(path, mode)


# Snapshot values for entries that are not plain files.
def directory(*names):
    return ("dir", tuple(sorted(names)))


DIR = directory()  # an empty directory
FIFO = ("fifo",)


def link(target):
    return ("link", target)


def snapshot():
    """The store's exact state: None if it is missing, ("file", content) if it is a plain file,
    otherwise {name: content bytes | directory(names) | link(target) | FIFO} for each entry."""
    try:
        st = os.lstat(STORE_B)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(st.st_mode):
        with open(STORE_B, "rb") as f:
            return ("file", f.read())
    state = {}
    for name in os.listdir(STORE_B):
        path = item_path(name)
        mode = os.lstat(path).st_mode
        if stat.S_ISLNK(mode):
            state[name] = link(os.readlink(path))
        elif stat.S_ISDIR(mode):
            state[name] = directory(*os.listdir(path))
        elif stat.S_ISFIFO(mode):
            state[name] = FIFO  # never opened: that would wait for a writer
        else:
            with open(path, "rb") as f:
                state[name] = f.read()
    return state


def locale_free_environment(**extra):
    # The program is told to read UTF-8 whatever the locale, so it runs in the plainest one.
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))}
    env["LC_ALL"] = "C"
    env.update(extra)
    return env


ENVIRONMENT = locale_free_environment()


def _binary_reachable_by_others(path):
    path = os.path.realpath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    directory = os.path.dirname(path)
    while True:
        if not os.stat(directory).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(directory)
        if parent == directory:
            return True
        directory = parent


def _really_root():
    with open("/proc/self/uid_map") as f:
        return f.read().split() == ["0", "0", "4294967295"]


def unprivileged_prefix():
    """A command prefix that takes away the power to ignore file permissions.

    As real root the program runs as nobody. In a user namespace only uid 0 is mapped, so it stays
    uid 0 but loses CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH; modes 0000 (files, store) and 0555
    (store) then refuse it just as they refuse nobody."""
    if _really_root() and _binary_reachable_by_others(binary()):
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    caps = "-dac_override,-dac_read_search"
    return ["setpriv", "--bounding-set=" + caps, "--inh-caps=" + caps, "--"]


def kill_group(proc):
    """Kills the process and anything it started (they share its new session)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(input_bytes, *, unprivileged=False, env=None, stdin=None, stdout=subprocess.PIPE,
        timeout=SESSION_TIMEOUT):
    """One whole session: input_bytes on standard input (or the given stdin), then end of input."""
    argv = ([*unprivileged_prefix()] if unprivileged else []) + [binary()]
    proc = subprocess.Popen(
        argv, stdin=subprocess.PIPE if stdin is None else stdin, stdout=stdout, stderr=subprocess.PIPE,
        env=env or ENVIRONMENT, start_new_session=True,
        # Not the store: a program that wrote relative paths would look right there.
        cwd="/home")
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


def curry(quoted):
    return b"Mmhhhh... I like curry! But what is " + quoted + b"?"


class Listing:
    """A reply of list: the count line, then these names in whatever order the file system gives."""

    def __init__(self, *names):
        self.names = names


def listing_of(state):
    return Listing(*state.keys())


_COUNT_LINE = re.compile(rb"(\d+) items in database:")


def _expected_and_actual(stdout, reply_lines):
    """Both sides as bytes, with the names of every Listing block put in sorted order."""
    actual = stdout.split(b"\n")
    expected_out, actual_out = [], []
    position = 0
    for reply in reply_lines:
        if isinstance(reply, Listing):
            expected_out.append(b"%d items in database:" % len(reply.names))
            expected_out.extend(sorted(reply.names))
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


class StoreTestCase(unittest.TestCase):
    """Each test starts with an empty store of its own; fresh_store() gives a table row another."""

    maxDiff = 4000
    store_options = ""

    def setUp(self):
        mount_store(self.store_options)
        self.addCleanup(_restore_store_directory)

    def fresh_store(self, options=""):
        mount_store(options)

    def assertSession(self, result, *replies, status=0, goodbye=True):
        """The banner, exactly these reply lines (bytes, or Listing blocks), then "Goodbye." and
        the exit status; nothing on standard error."""
        reply_lines = [BANNER, *replies] + ([GOODBYE] if goodbye else [])
        expected, actual = _expected_and_actual(result.stdout, reply_lines)
        self.assertEqual(actual, expected, "standard output")
        self.assertEqual(result.stderr, b"", "standard error must stay empty")
        self.assertEqual(result.status, status, "exit status")

    def assertStore(self, expected):
        self.assertEqual(snapshot(), expected, "store contents afterwards")

    def assertDenied(self, *argv):
        """Checks that the unprivileged set-up really refuses, so a pass means what it says."""
        denied = subprocess.run([*unprivileged_prefix(), *argv], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        if denied == 0:
            self.fail("fixture: %s succeeded without privileges" % " ".join(argv))
