"""A CephFS on this machine for the cluster tests: one monitor, one manager, three OSDs (BlueStore on
sparse files), an active and a standby metadata server, and client hosts, each a network namespace
of its own with its own ceph-fuse mount at /home/orvik/cubes in a mount namespace of its own.

The daemons run in the network namespace of tests/cluster/cluster-ns.sh (the "server"), on a
bridge at SERVER_ADDRESS; each host reaches them through a veth pair into that bridge, so an
iptables rule in a host's namespace cuts that host off and nothing else. Everything the bed keeps
(configuration, monitor and OSD data, logs, sockets, pid files) is under one directory on the
namespace's tmpfs. Authentication is off: this is a test bed, nothing outside the namespace can reach
it. The client settings are those packaging/cluster/ ships (ceph-client.conf); the server settings
that matter to Quenvara (timeouts, pool size) are those of cephfs-settings.sh, applied the same way.

What an operator runs on real machines differs in what this bed cannot show: three monitors, cephx,
a failure domain of hosts rather than OSDs (all the OSDs here share one disk), and memory settings
above the floors kept here so that the whole bed fits in about 2 GB.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import uuid

from cluster_test import SHIPPED, Host, Problems, alive, end_process, processes, run
from fault_test import HOSTS, SERVER_ADDRESS, in_netns, make_network
from quenvara_test.client import wait_for
from quenvara_test.programs import require_tools

CEPH_WORK = "/run/quenvara-ceph"  # on cluster-ns.sh's private /run
CONF = CEPH_WORK + "/ceph.conf"
OSDS = 3
MDS_NAMES = ("a", "b")
STORE_DIRECTORY = "/quenvara"  # the directory of the file system that every host mounts
TOOLS = ("ceph-mon", "ceph-mgr", "ceph-osd", "ceph-mds", "ceph-fuse", "ceph", "monmaptool",
         "iptables")
START_LIMIT = 180  # seconds for the bed to come up (31 to 51 s seen)

# The server side of the test bed; cephfs-settings.sh, as shipped, then sets the timeouts. Only
# the bed has every OSD on one host: a down OSD is reported by its peers on that same host.
SERVER_CONF = """[global]
fsid = {fsid}
mon_host = {address}
public_network = {network}
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
auth_allow_insecure_global_id_reclaim = false
run_dir = {work}/run
admin_socket = {work}/run/$cluster-$name.asok
log_file = {work}/log/$cluster-$name.log
pid_file = {work}/run/$cluster-$name.pid
mon_data = {work}/mon/$cluster-$id
mgr_data = {work}/mgr/$cluster-$id
osd_data = {work}/osd/$cluster-$id
mds_data = {work}/mds/$cluster-$id
osd_pool_default_size = 3
osd_pool_default_min_size = 2
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_data_avail_warn = 5
mon_allow_pool_delete = true
mon_osd_reporter_subtree_level = osd
mon_osd_min_down_reporters = 1
mon_osd_adjust_heartbeat_grace = false

[osd]
bluestore_block_size = 8589934592
bluestore_cache_autotune = false
bluestore_cache_size = 67108864
osd_memory_target = 939524096
osd_recovery_sleep_hdd = 0
osd_objectstore = bluestore

[mds]
mds_cache_memory_limit = 134217728

[client]
log_file = /dev/null
admin_socket = {work}/run/$cluster-$name.$pid.asok
pid_file = {work}/run/$cluster-$name.$pid.pid
"""


def say(text):
    print("ceph: " + text, flush=True)


def require_ceph():
    """Skips the run unless the servers, the client and the tools are installed (Debian: ceph-mon
    ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common uuid-runtime iptables)."""
    require_tools(*TOOLS)


def client_settings():
    """The [client] settings packaging/cluster/ceph-client.conf ships, as KEY = VALUE lines."""
    lines = []
    with open(os.path.join(SHIPPED, "cephfs", "ceph-client.conf")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line and not line.startswith("["):
                lines.append(line)
    return lines


class CephHost(Host):
    """A client host: a process that holds a mount namespace (whose /home is a fresh tmpfs) inside
    the host's network namespace; ceph-fuse mounts the store at /home/orvik/cubes there, as a real
    host would, so that a remount replaces it under every session of the host."""

    # Under the mount, an empty read-only directory, as doc/many-hosts.md tells operators to have:
    # while the store is not mounted (between an eviction and the remount) a put fails there rather
    # than store an item on the host's own disk.
    SETUP = """
        mount -t tmpfs -o mode=0755 quenvara-cluster-home /home
        mkdir -p /home/orvik/cubes
        mount -t tmpfs -o ro,mode=0555 quenvara-not-mounted /home/orvik/cubes
        cd /home
        echo ready
        exec sleep 100000"""

    def __init__(self, label, index):
        self.index = index
        self.log = None  # the log file of this host's ceph-fuse, while it has one
        super().__init__(label, None)

    def holder_argv(self, store):
        return in_netns(self.index, "unshare", "--mount", "--propagation", "private", "--", "sh",
                        "-eu", "-c", self.SETUP, "host")

    def inside(self, *argv):
        """argv run in this host's mount and network namespaces."""
        return ["nsenter", "--target", str(self.holder.pid), "--mount", "--net", "--", *argv]

    def mounted(self):
        with open("/proc/%d/mounts" % self.holder.pid) as f:
            return any(line.split()[1] == "/home/orvik/cubes" and "fuse" in line.split()[2]
                       for line in f)

    @staticmethod
    def client_argv(log):
        """The command that mounts the store, but for where (ceph-fuse goes to the background once
        the mount is there)."""
        return ["ceph-fuse", "-c", CONF, "--log-file", log, "--client_mountpoint=" + STORE_DIRECTORY]

    def mount_argv(self, log):
        return self.client_argv(log) + ["/home/orvik/cubes"]

    def mount(self, log):
        run(self.inside(*self.mount_argv(log)), timeout=90)
        if not self.mounted():
            raise RuntimeError("ceph-fuse did not mount host %s; log %s" % (self.label, log))
        self.log = log

    def clients(self):
        """The ceph-fuse processes of this host, by their log file (one per host)."""
        return processes(self.log) if self.log else []

    def unmount(self):
        """Takes the mount away even when its client hangs: the connection is aborted first, which
        ends every request waiting on it, then the mount is detached and its clients ended."""
        if not self.log:
            return
        abort_fuse_connections(self.holder.pid)
        subprocess.run(self.inside("umount", "-l", "/home/orvik/cubes"), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        for pid in self.clients():
            end_process(pid, 10)
        self.log = None

    def close(self):
        try:
            self.unmount()
        finally:
            super().close()


def abort_fuse_connections(holder_pid):
    """Aborts the FUSE connection of the store mount in holder_pid's mount namespace, if any."""
    try:
        with open("/proc/%d/mountinfo" % holder_pid) as f:
            for line in f:
                fields = line.split()
                if fields[4] == "/home/orvik/cubes" and "fuse" in line.split(" - ", 1)[1]:
                    device = fields[2].split(":")[1]
                    with open("/sys/fs/fuse/connections/%s/abort" % device, "w") as abort:
                        abort.write("1")
    except OSError:
        pass


class CephBed:
    """The daemons and hosts a run starts, so that take_down can end them in reverse order."""

    def __init__(self):
        self.daemons = {}  # "osd.0", "mds.a", ... -> Popen
        self.hosts = []
        self.fsid = str(uuid.uuid4())

    # --- the commands ---

    def ceph(self, *args, timeout=60):
        return run(["ceph", "-c", CONF, *args], timeout=timeout)

    def ceph_json(self, *args, timeout=60):
        """A command's JSON answer (what it says besides, on standard error, is left out)."""
        done = subprocess.run(["ceph", "-c", CONF, *args, "--format", "json"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError("ceph %s failed (status %d): %s" % (
                " ".join(args), done.returncode, done.stderr.decode(errors="replace")))
        return json.loads(done.stdout)

    def start_daemon(self, kind, ident):
        """Starts a daemon in the foreground, as this process's child."""
        name = "%s.%s" % (kind, ident)
        self.daemons[name] = subprocess.Popen(
            ["ceph-" + kind, "-f", "-c", CONF, "-i", str(ident)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open("%s/log/%s.stderr" % (CEPH_WORK, name), "ab"))
        return self.daemons[name]

    def pid(self, name):
        daemon = self.daemons.get(name)
        return daemon.pid if daemon is not None and daemon.poll() is None else None

    def kill_daemon(self, name):
        """SIGKILLs a daemon and reaps it."""
        daemon = self.daemons[name]
        daemon.kill()
        daemon.wait(timeout=30)

    # --- start ---

    def start(self):
        started = time.monotonic()
        # Where a hung mount's connection is aborted (systemd mounts it on a booted host).
        if not os.path.ismount("/sys/fs/fuse/connections"):
            run(["mount", "-t", "fusectl", "fusectl", "/sys/fs/fuse/connections"])
        make_network()
        for sub in ("run", "log", "mon", "mgr", "osd", "mds", "hosts"):
            os.makedirs("%s/%s" % (CEPH_WORK, sub), exist_ok=True)
        with open(CONF, "w") as f:
            f.write(SERVER_CONF.format(fsid=self.fsid, address=SERVER_ADDRESS,
                                       network=SERVER_ADDRESS.rsplit(".", 1)[0] + ".0/24",
                                       work=CEPH_WORK))
            f.write("".join(line + "\n" for line in client_settings()))
        monmap = CEPH_WORK + "/monmap"
        run(["monmaptool", "--create", "--fsid", self.fsid, "--addv", "a",
             "[v2:%s:3300,v1:%s:6789]" % (SERVER_ADDRESS, SERVER_ADDRESS),
             "--enable-all-features", "--set-min-mon-release", "pacific", "--clobber", monmap])
        os.makedirs("%s/mon/ceph-a" % CEPH_WORK)
        run(["ceph-mon", "-c", CONF, "--mkfs", "-i", "a", "--monmap", monmap])
        self.start_daemon("mon", "a")
        os.makedirs("%s/mgr/ceph-x" % CEPH_WORK)
        self.start_daemon("mgr", "x")
        wait_for(self.answers, 60, "the monitor answers", interval=0.5)
        for _ in range(OSDS):
            osd_uuid = str(uuid.uuid4())
            ident = self.ceph("osd", "new", osd_uuid).strip()
            os.makedirs("%s/osd/ceph-%s" % (CEPH_WORK, ident))
            run(["ceph-osd", "-c", CONF, "-i", ident, "--mkfs", "--osd-uuid", osd_uuid],
                timeout=120)
            self.start_daemon("osd", ident)
        for name in MDS_NAMES:
            os.makedirs("%s/mds/ceph-%s" % (CEPH_WORK, name))
            self.start_daemon("mds", name)
        self.ceph("osd", "pool", "create", "fs_meta", "16")
        self.ceph("osd", "pool", "create", "fs_data", "32")
        self.ceph("fs", "new", "fs", "fs_meta", "fs_data")
        run(["sh", os.path.join(SHIPPED, "cephfs", "cephfs-settings.sh"), "fs", "-c", CONF])
        self.wait_healthy(START_LIMIT)
        # The store directory, made once through a mount of the whole tree from the server side.
        top = CEPH_WORK + "/top"
        os.makedirs(top)
        run(["ceph-fuse", "-c", CONF, "--log-file", CEPH_WORK + "/log/top.log", top], timeout=60)
        try:
            os.makedirs(top + STORE_DIRECTORY, mode=0o700)
        finally:
            run(["umount", top])
        say("up in %.1f s: 1 monitor, 1 manager, %d OSDs, MDS %s (one standby), pools of size 3 and "
            "min_size 2" % (time.monotonic() - started, OSDS, " and ".join(MDS_NAMES)))

    def answers(self):
        try:
            self.ceph("mon", "stat", timeout=10)
            return True
        except (RuntimeError, subprocess.TimeoutExpired):
            return False

    def host(self, index):
        host = CephHost("h%d" % (index + 1), index)
        self.hosts.append(host)
        host.mount(self.client_log(host))
        return host

    def client_log(self, host):
        return self.client_log_path(host.index)

    @staticmethod
    def client_log_path(index):
        return "%s/log/client-h%d.log" % (CEPH_WORK, index + 1)

    def probe(self, host, timeout=5):
        """Lists the store directory on host: 0 when that works, the status of ls when it fails,
        None when it does not answer within timeout seconds (a process stuck in the mount is left
        to end when it can)."""
        proc = subprocess.Popen(host.inside("ls", "/home/orvik/cubes"), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            return None

    def autoclose(self):
        """The file system's session_autoclose, in seconds."""
        for fs in self.ceph_json("fs", "dump")["filesystems"]:
            return int(fs["mdsmap"]["session_autoclose"])
        raise RuntimeError("no file system")

    # --- state ---

    def status(self):
        return self.ceph_json("status")

    def fs_ranks(self):
        """(active MDS name or None, [standby names]) from the file system map."""
        dump = self.ceph_json("fs", "dump")
        active = None
        for fs in dump.get("filesystems", []):
            for info in fs["mdsmap"]["info"].values():
                if info["state"] == "up:active":
                    active = info["name"]
        return active, [s["name"] for s in dump.get("standbys", [])]

    def osds_up(self):
        """OSD ids that the map says are up."""
        return {o["osd"] for o in self.ceph_json("osd", "dump")["osds"] if o["up"]}

    def healthy(self):
        """Every OSD up and in, every PG active+clean, one active MDS and a standby."""
        try:
            status = self.status()
            active, standbys = self.fs_ranks()
        except (RuntimeError, subprocess.TimeoutExpired, ValueError):
            return False
        osdmap = status["osdmap"]
        pgs = status["pgmap"]
        clean = sum(s["count"] for s in pgs.get("pgs_by_state", [])
                    if s["state_name"] == "active+clean")
        return (osdmap["num_up_osds"] == OSDS and osdmap["num_in_osds"] == OSDS and
                pgs["num_pgs"] > 0 and clean == pgs["num_pgs"] and active is not None and
                len(standbys) == len(MDS_NAMES) - 1)

    def wait_healthy(self, limit):
        began = time.monotonic()
        try:
            wait_for(self.healthy, limit, "the cluster is healthy", interval=0.5)
        except AssertionError:
            raise AssertionError("the cluster is not healthy after %d s: %s" % (
                limit, self.ceph("status")))
        return time.monotonic() - began

    def blocklisted(self):
        """The client addresses on the OSD blocklist."""
        done = subprocess.run(["ceph", "-c", CONF, "osd", "blocklist", "ls"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=60, check=True)
        return [line.split()[0] for line in done.stdout.decode().splitlines() if line.strip()]

    # --- cutting a host off ---

    def cut(self, host):
        for rule in cut_rules():
            run(in_netns(host.index, "iptables", "-A", *rule))

    def rejoin(self, host):
        for rule in cut_rules():
            run(in_netns(host.index, "iptables", "-D", *rule))

    # --- end ---

    def take_down(self):
        problems = Problems()
        attempt = problems.attempt
        # The daemons' and clients' logs, kept where asked for (they go with the namespace's /run).
        if os.environ.get("QUENVARA_CEPH_LOGS"):
            attempt("keeping the logs", lambda: shutil.copytree(
                CEPH_WORK + "/log", os.environ["QUENVARA_CEPH_LOGS"], dirs_exist_ok=True))
        for host in self.hosts:
            attempt("host " + host.label, host.close)
        # Daemons in reverse order of start: the metadata servers, the OSDs, the manager, the
        # monitor. A stopped one is continued first, or it would never see its SIGTERM.
        for name, daemon in reversed(list(self.daemons.items())):
            if daemon.poll() is None:
                try:
                    os.kill(daemon.pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
                attempt(name, end_process, daemon.pid, 10)
                attempt(name, daemon.wait, 10)
        return problems


def cut_rules():
    """Every packet between the host and the servers, both ways."""
    return [["OUTPUT", "-d", SERVER_ADDRESS, "-j", "DROP"],
            ["INPUT", "-s", SERVER_ADDRESS, "-j", "DROP"]]


def log_lines(path, pattern, limit=5):
    """The last lines of a log that match a pattern."""
    try:
        with open(path, errors="replace") as f:
            found = [line.rstrip() for line in f if re.search(pattern, line)]
        return found[-limit:]
    except OSError:
        return []


__all__ = ["CephBed", "CephHost", "CONF", "CEPH_WORK", "HOSTS", "require_ceph", "say", "alive",
           "log_lines", "abort_fuse_connections"]
