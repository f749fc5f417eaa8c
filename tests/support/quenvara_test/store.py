"""The private store: /home/orvik/cubes, on which every helper here refuses to act unless /home is
the throw-away tmpfs of tests/in-store-ns.sh (store_is_private() recognises it by its source name).
A fresh tmpfs or ext4 file system on the store directory, a store that is missing, read-only or a
file, items placed as another program would place them, and snapshots of the store's exact state.
"""

import os
import stat
import subprocess
import sys

from quenvara_test.programs import really_root

STORE = "/home/orvik/cubes"
STORE_B = STORE.encode()
HOME_SOURCE = "quenvara-test-home"  # the tmpfs that in-store-ns.sh mounts on /home
STORE_SOURCE = "quenvara-test-store"  # the tmpfs each test case mounts on the store directory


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


def private_store_problem():
    """Why the store helpers must not run here, or None as root of tests/in-store-ns.sh."""
    if not store_is_private():
        return "/home is not the private tmpfs of tests/in-store-ns.sh; run through tests/in-store-ns.sh"
    if os.geteuid() != 0:
        return "the store helpers need to be root inside the namespace of tests/in-store-ns.sh"
    return None


def require_private_store():
    """Stops the run unless /home is the throw-away tmpfs of tests/in-store-ns.sh."""
    problem = private_store_problem()
    if problem:
        sys.exit("refusing to run: " + problem)


def run_tool(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def restore_store_directory():
    """Leaves STORE as a plain empty directory on /home with nothing mounted on it."""
    problem = private_store_problem()
    if problem:  # checked before every change, so no helper can ever reach a real store
        raise RuntimeError("refusing to touch %s: %s" % (STORE, problem))
    while os.path.ismount(STORE):
        run_tool("umount", STORE)
    if os.path.lexists(STORE) and not os.path.isdir(STORE):
        os.unlink(STORE)
    os.makedirs(STORE, exist_ok=True)
    os.chmod(STORE, 0o755)


def mount_store(source=STORE_SOURCE, options=""):
    """A fresh, empty tmpfs named source on the store directory (extra tmpfs options such as
    size=16k)."""
    restore_store_directory()
    run_tool("mount", "-t", "tmpfs", "-o", "mode=0755" + ("," + options if options else ""),
             source, STORE)


EXT4_IMAGE = "/home/store.ext4"  # on the namespace's private /home


def mount_ext4_store(test, size="8M"):
    """A fresh, empty ext4 file system of size in a loop-mounted image on the store directory, so
    that syncs reach a journal and a disk; removed when test ends. Where none can be mounted (it
    takes real root and loop devices) test is skipped, except under CI=true where such a machine
    fails it."""
    restore_store_directory()
    if os.path.exists(EXT4_IMAGE):
        os.unlink(EXT4_IMAGE)
    run_tool("mkfs.ext4", "-q", "-F", "-m", "0", EXT4_IMAGE, size)
    mounted = subprocess.run(["mount", "-o", "loop", EXT4_IMAGE, STORE], capture_output=True)
    if mounted.returncode != 0:
        why = mounted.stderr.decode(errors="replace").strip()
        if os.environ.get("CI") == "true" and really_root() and os.path.exists("/dev/loop-control"):
            test.fail("root could not loop-mount an ext4 image: " + why)
        test.skipTest("no loop-mounted ext4 here (needs root and loop devices): " + why)
    test.addCleanup(lambda: os.path.exists(EXT4_IMAGE) and os.unlink(EXT4_IMAGE))
    test.addCleanup(restore_store_directory)
    os.rmdir(os.path.join(STORE, "lost+found"))  # the store holds items only
    os.chmod(STORE, 0o755)


def remove_store():
    """The store directory does not exist at all."""
    restore_store_directory()
    os.rmdir(STORE)


def replace_store_with_file(content=b"not a directory"):
    remove_store()
    with open(STORE, "wb") as f:
        f.write(content)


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


# Snapshot values for entries that are not plain files.
def directory(*names):
    return ("dir", tuple(sorted(names)))


DIR = directory()  # an empty directory
FIFO = ("fifo",)


def link(target):
    return ("link", target)


def snapshot(mtimes=False):
    """The store's exact state: None if it is missing, ("file", content) if it is a plain file,
    otherwise {name: content bytes | directory(names) | link(target) | FIFO} for each entry; with
    mtimes, a plain file's value is (content, modification time in ns)."""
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
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            state[name] = link(os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            state[name] = directory(*os.listdir(path))
        elif stat.S_ISFIFO(st.st_mode):
            state[name] = FIFO  # never opened: that would wait for a writer
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                state[name] = (f.read(), st.st_mtime_ns) if mtimes else f.read()
        else:
            state[name] = ("kind", stat.S_IFMT(st.st_mode))
    return state
