"""The crash tests' side of power_cut_fs (tests/crash/power_cut_fs.cpp), the FUSE file system that
loses power on command: PowerCutFs starts it on a mount point, sends it commands (sync, cut, cut
SEED, pending) and ends it; require_fuse and enter_private_namespace decide whether a suite can run
here and move it into a namespace of its own, where no mount outlives the run.

CTest puts tests/support and this directory on PYTHONPATH and names the binary in $POWER_CUT_FS; by
hand:

    PYTHONPATH=tests/support:tests/crash POWER_CUT_FS=build/tests/crash/power_cut_fs \\
        python3 tests/crash/power_cut_fs_test.py
"""

import os
import subprocess
import sys

from quenvara_test.client import LineClient
from quenvara_test.programs import BUILD, cannot_run
from quenvara_test.store import mounts

START_TIMEOUT = 30  # seconds for "ready"; mounting takes milliseconds
EXIT_TIMEOUT = 30  # seconds from the end of its input to its exit; it takes milliseconds
NAMESPACE_OPTIONS = ["--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                     "--mount-proc"]
IN_NAMESPACE = "POWER_CUT_IN_NAMESPACE"  # set in the run that enter_private_namespace started


def power_cut_fs_binary():
    """$POWER_CUT_FS (CTest sets it), else the one in build/."""
    return os.environ.get("POWER_CUT_FS") or os.path.join(BUILD, "tests", "crash", "power_cut_fs")


def require_fuse():
    """Ends the run (a skip, or a failure under CI=true) where no FUSE file system can be mounted in
    a namespace of its own."""
    if os.geteuid() != 0:
        cannot_run("mounting power_cut_fs in a private mount namespace needs root")
    if not os.path.exists("/dev/fuse"):
        cannot_run("there is no /dev/fuse, so no FUSE file system can be mounted")
    # Opening it is what mounting does: a container may list the device yet refuse it.
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        cannot_run("/dev/fuse cannot be opened: " + error.strerror)
    if not os.access(power_cut_fs_binary(), os.X_OK):
        sys.exit("power_cut_fs is not built: %s (set POWER_CUT_FS)" % power_cut_fs_binary())


def enter_private_namespace():
    """Runs this script again as the first process of private mount and process namespaces, unless
    this is that run. A mount that a failed run leaves, or one whose file system was killed on a
    time-out, then ends with the namespace instead of staying on the machine."""
    if os.environ.get(IN_NAMESPACE) == "1":
        return
    try:
        probe = subprocess.run(["unshare", *NAMESPACE_OPTIONS, "--", "true"],
                               capture_output=True, text=True)
    except FileNotFoundError:
        cannot_run("unshare (util-linux) is not installed")
    if probe.returncode != 0:
        cannot_run("cannot make private mount and process namespaces: " + probe.stderr.strip())
    sys.stdout.flush()
    os.execvpe("unshare", ["unshare", *NAMESPACE_OPTIONS, "--", sys.executable, *sys.argv],
               dict(os.environ, **{IN_NAMESPACE: "1"}))


def is_mounted(path):
    return os.path.realpath(path) in (point for point, _, _ in mounts())


class PowerCutFs:
    """One power_cut_fs on an existing empty directory. start() returns once it serves the mount;
    close() ends its input, expects it to exit with status 0, and leaves the directory unmounted
    even when it did not. Usable as a context manager."""

    def __init__(self, binary, mount_point):
        self.binary = binary
        self.mount_point = mount_point
        self.process = None
        self.client = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.close()

    def start(self):
        self.process = subprocess.Popen([self.binary, self.mount_point], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, bufsize=0)
        self.client = LineClient(read_fd=self.process.stdout.fileno(),
                                 write_fd=self.process.stdin.fileno(), label="power_cut_fs")
        ready = self.client.line(timeout=START_TIMEOUT)
        if ready != b"ready":
            raise AssertionError("power_cut_fs said %r instead of ready" % ready)

    def command(self, text):
        """Sends one command and returns its answer, without the line feed."""
        return self.client.ask(text.encode())[0].decode()

    def _ok(self, text):
        answer = self.command(text)
        if answer != "ok":
            raise AssertionError("power_cut_fs answered %r to %r" % (answer, text))

    def sync(self):
        """Every change so far becomes durable."""
        self._ok("sync")

    def cut(self, seed=None):
        """A power loss: only what was durable stays, or with a seed, also a prefix of every log of
        pending changes, drawn from the seed."""
        self._ok("cut" if seed is None else "cut %d" % seed)

    def pending(self):
        """How many changes are not durable yet."""
        answer = self.command("pending")
        word, _, count = answer.partition(" ")
        if word != "pending" or not count.isdigit():
            raise AssertionError("power_cut_fs answered %r to pending" % answer)
        return int(count)

    def close(self):
        if self.process is None:
            return
        process, self.process = self.process, None
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        killed = False
        try:
            status = process.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            status = process.wait()
            killed = True
        finally:
            process.stdout.close()
            left_mounted = is_mounted(self.mount_point)
            if left_mounted:
                subprocess.run(["umount", "--lazy", self.mount_point], check=True)
        if killed:
            raise AssertionError("power_cut_fs did not exit within %d s of the end of its input"
                                 % EXIT_TIMEOUT)
        if status != 0:
            raise AssertionError("power_cut_fs exited with status %d" % status)
        if left_mounted:
            raise AssertionError("power_cut_fs exited but left %s mounted" % self.mount_point)
