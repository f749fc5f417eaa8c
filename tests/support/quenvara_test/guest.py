"""A Debian 12 guest booted under systemd-nspawn, for the booted-system suites and the serving
benchmark. The root comes from a cached tarball (make_root.sh makes it once, by debootstrap from
this machine's own mirror) and is unpacked afresh for every boot, so each run starts from a bare
system. Commands run inside the guest through nsenter; this process can join the guest's private
network with enter_network(), after which every socket it opens is on the guest's 127.0.0.1.
close() stops the guest and removes everything the boot made: the nspawn process, the unpacked
root and the cgroups nspawn leaves behind. Needs root.
"""

import ctypes
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from quenvara_test.client import wait_for
from quenvara_test.store import STORE

# tests/support, where make_root.sh is (this file is tests/support/quenvara_test/guest.py).
SUPPORT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = "/var/cache/quenvara-test"
CLONE_NEWNET = 0x40000000


class CannotBoot(Exception):
    """This machine cannot boot a guest (a reason for a skip, not a failure of the package)."""


def cached_root():
    """The root tarball, made when missing; its name carries a digest of the script that makes it."""
    script = os.path.join(SUPPORT, "make_root.sh")
    with open(script, "rb") as f:
        digest = hashlib.md5(f.read()).hexdigest()[:12]
    tarball = os.path.join(CACHE, "bookworm-%s.tar.gz" % digest)
    subprocess.run(["sh", script, tarball], check=True, timeout=1800)
    return tarball


def cgroup_dirs():
    """Every cgroup directory under /sys/fs/cgroup (a few levels deep is where nspawn makes them)."""
    found = set()
    for top, dirs, _ in os.walk("/sys/fs/cgroup"):
        if top.count("/") > 6:
            dirs[:] = []
        found.add(top)
    return found


class Guest:
    def __init__(self, log):
        if os.geteuid() != 0:
            raise CannotBoot("booting a guest needs root")
        for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
            if shutil.which(tool) is None:
                raise CannotBoot("%s is not installed" % tool)
        self.log = log
        self.process = None
        self.leader = None
        self.cgroups_before = cgroup_dirs()
        tarball = cached_root()
        self.work = tempfile.mkdtemp(prefix="quenvara-guest.", dir="/var/tmp")
        self.root = os.path.join(self.work, "root")
        os.mkdir(self.root)
        subprocess.run(["tar", "-C", self.root, "--numeric-owner", "-xzf", tarball], check=True,
                       timeout=300)

    def boot(self, timeout=90):
        console = open(os.path.join(self.work, "console.log"), "wb")
        self.process = subprocess.Popen(
            ["systemd-nspawn", "-b", "-D", self.root, "--register=no", "--keep-unit",
             "--private-network", "--console=read-only", "--machine=quenvara-test"],
            stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
            start_new_session=True)
        console.close()
        deadline = time.monotonic() + timeout
        # The guest's PID 1 is the child of nspawn whose command is systemd.
        while self.leader is None:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise CannotBoot("systemd-nspawn did not boot the guest:\n" + self.console_tail())
            for child in self.children(self.process.pid):
                with open("/proc/%d/comm" % child) as f:
                    if f.read().strip() == "systemd":
                        self.leader = child
            time.sleep(0.1)
        state = ""
        while time.monotonic() < deadline:
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
            if state in ("running", "degraded"):
                break
            time.sleep(0.2)
        else:
            raise CannotBoot("the guest did not finish booting (%s):\n%s"
                             % (state, self.console_tail()))
        # nspawn mounts the memory and pids controllers read-only; without them MemoryMax= and
        # TasksMax= would not hold. A re-executed PID 1 sees them writable.
        for controller in ("memory", "pids"):
            self.run("sh", "-c", "[ ! -d /sys/fs/cgroup/%s ] || mount -o remount,bind,rw "
                     "/sys/fs/cgroup/%s" % (controller, controller))
        self.run("systemctl", "daemon-reexec")
        self.run("systemctl", "is-system-running", "--wait", check=False, timeout=60)

    @staticmethod
    def children(pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def console_tail(self):
        try:
            with open(os.path.join(self.work, "console.log"), "rb") as f:
                return f.read()[-3000:].decode(errors="replace")
        except OSError:
            return ""

    def run(self, *argv, check=True, timeout=120, input=None):
        """Runs argv inside the guest (all its namespaces); returns the CompletedProcess."""
        result = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *argv], input=input,
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError("in the guest, %s ended with %d:\n%s%s"
                                 % (" ".join(argv), result.returncode, result.stdout,
                                    result.stderr))
        return result

    def path(self, inside):
        """The host's path of a file in the guest."""
        return os.path.join(self.root, inside.lstrip("/"))

    def install_package(self, deb, fresh=False):
        """The package file deb installed the way the README says, by apt from the file (the guest
        has no network: its dependencies are part of every Debian 12 with systemd). fresh: purged
        first, so that the guest is as it is right after a first installation (no certificate, the
        TLS socket off); the store and the items in it stay, as a purge leaves them. Returns apt's
        output, or None when the package was already installed."""
        status = self.run("dpkg-query", "-W", "-f=${Status}", "quenvara", check=False).stdout
        if fresh and status:
            self.run("apt-get", "purge", "-y", "quenvara", timeout=300)
        elif status == "install ok installed":
            return None
        self.run("mkdir", "-p", "/root/debs")
        shutil.copy(deb, self.path("/root/debs/"))
        return self.run("apt-get", "install", "-y", "/root/debs/" + os.path.basename(deb),
                        timeout=300).stdout

    def enable_tls(self):
        """A certificate (made if there is none) and the TLS socket enabled and started."""
        if not os.path.exists(self.path("/etc/quenvara/tls/cert.pem")):
            self.run("quenvara-tls-cert")
        self.run("systemctl", "enable", "--now", "quenvara-tls.socket")

    def enter_network(self):
        """Moves this process (its calling thread; the test is single-threaded when it calls this)
        into the guest's network namespace, for good."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/proc/%d/ns/net" % self.leader, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the guest's network")
        finally:
            os.close(fd)

    def close(self):
        if self.process is not None and self.process.poll() is None:
            if self.leader is not None:
                subprocess.run(["nsenter", "-t", str(self.leader), "-a", "systemctl", "poweroff"],
                               capture_output=True, timeout=30)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        # Whatever the guest left mounted inside its root would keep the files from going.
        subprocess.run(["sh", "-c", 'grep -o " %s[^ ]*" /proc/self/mounts | sort -r | '
                        'xargs -r -n1 umount -l' % self.root], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)
        # nspawn leaves its cgroups (payload, supervisor and the guest's own) behind; a cgroup whose
        # last process is still being torn down cannot go at once.
        deadline = time.monotonic() + 10
        while True:
            left = sorted(cgroup_dirs() - self.cgroups_before, key=len, reverse=True)
            for path in left:
                try:
                    os.rmdir(path)
                except OSError:
                    pass
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.2)


GUEST_STORE = STORE


class GuestTestCase(unittest.TestCase):
    """A test against the one guest that run_in_guest() booted for this run, and the package file
    it found (deb). Each class asks for the state it needs in setUpClass (install(), enable_tls()),
    so that any class may run alone or after any other."""

    maxDiff = None
    guest = None
    deb = None

    @classmethod
    def install(cls, fresh=False):
        """The package installed (see Guest.install_package)."""
        return cls.guest.install_package(cls.deb, fresh)

    @classmethod
    def enable_tls(cls):
        cls.guest.enable_tls()

    @classmethod
    def service_setting(cls, name, text):
        """A drop-in for quenvara.service named name (None takes it away), as an administrator
        would write one; the service is stopped so that the next connection starts it anew."""
        path = cls.guest.path("/etc/systemd/system/quenvara.service.d/%s.conf" % name)
        if text is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        cls.guest.run("systemctl", "daemon-reload")
        cls.guest.run("systemctl", "stop", "quenvara.service")

    @classmethod
    def journal_mark(cls):
        """The guest's time now, to the microsecond: journal_after(mark) gives only what comes
        later. Whole seconds would take in the last test's records of the same second."""
        return cls.guest.run("date", "+%Y-%m-%d %H:%M:%S.%6N").stdout.strip()

    @classmethod
    def journal_after(cls, mark, *matches, output="json"):
        """quenvara.service's journal records from mark on that have every FIELD=value in matches:
        dicts for json output, else journalctl's text."""
        out = cls.guest.run("journalctl", "-u", "quenvara.service", "--since", mark, "-o", output,
                            "--no-pager", *matches).stdout
        return [json.loads(line) for line in out.splitlines()] if output == "json" else out

    @classmethod
    def empty_store(cls):
        cls.guest.run("find", GUEST_STORE, "-mindepth", "1", "-delete")

    @classmethod
    def sessions_running(cls):
        return len(cls.guest.run("pgrep", "-x", "quenvara", check=False).stdout.split())

    def wait_until_no_sessions(self, timeout, what):
        wait_for(lambda: self.sessions_running() == 0, timeout, what)
