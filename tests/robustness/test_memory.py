"""Memory across lines: a session of a million lines peaks at the memory of a thousand-line one,
since nothing accumulates from one command to the next. Peak resident memory comes from the
kernel's accounting of the finished process (wait4, in a small launcher), so it measures the process
as a whole and says nothing about time. Run against uninstrumented builds only: a sanitizer's allocator keeps freed
memory on purpose.
"""

import os
import stat
import unittest

from quenvara_test.reference import ABC_DIGEST, BANNER, GOODBYE, NOT_FOUND, OKAY, digest, quote
from quenvara_test.sessions import run, run_key_tool
from quenvara_test.store import STORE
from quenvara_test.store_case import StoreTestCase

WORK = "/home/robustness-memory"
MIB = 1 << 20


def block():
    """A thousand lines of every kind, the same each time they repeat."""
    name = digest(b"abc")
    out = []
    for i in range(1000):
        kind = i % 10
        if kind == 0:
            out.append(b"put n%d %s" % (i % 8, b"c" * (i % 997 + 1)))
        elif kind == 1:
            out.append(b"put " + name + b" " + b"v" * (i % 500 + 1))
        elif kind in (2, 3):
            out.append(b"get abc")
        elif kind == 4:
            out.append(b"delete %x" % i)
        elif kind == 5:
            out.append(b"list")
        elif kind == 6:
            out.append(b"hello \xff\xfe " * (i % 50 + 1))
        elif kind == 7:
            out.append(b"")
        elif kind == 8:
            out.append(b"put " + b" w" * (i % 300))
        else:
            out.append("get \u3000 %x\u00a0x" .encode() % i)
    return b"".join(line + b"\n" for line in out)


def peak_kib(input_path, stdout_path=os.devnull, limit=()):
    """Peak resident memory, in KiB, of one whole session fed from input_path (under the prlimit
    options in limit)."""
    launcher = os.environ.get("QUENVARA_PEAK_RSS")
    assert launcher, "QUENVARA_PEAK_RSS must name the peak_rss launcher (built beside the tests)"
    report = WORK + "/peak"
    prefix = [launcher, report, *(["prlimit", *limit] if limit else [])]
    with open(input_path, "rb") as stdin, open(stdout_path, "wb") as stdout:
        done = run(None, prefix=prefix, stdin=stdin, stdout=stdout, timeout=300)
    assert (done.status, done.stderr) == (0, b""), (done.status, done.stderr[:300])
    with open(report) as f:
        return int(f.read())


class Memory(StoreTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(WORK, exist_ok=True)

    def test_a_million_lines_in_the_memory_of_a_thousand(self):
        lines_1k = block()
        with open(WORK + "/1k", "wb") as f:
            f.write(lines_1k)
        with open(WORK + "/1m", "wb") as f:
            for _ in range(1000):
                f.write(lines_1k)
        small, large = peak_kib(WORK + "/1k"), peak_kib(WORK + "/1m")
        print("\npeak resident memory: 1,000 lines %d KiB, 1,000,000 lines %d KiB" % (small, large))
        self.assertLess(large - small, 1024, "memory grew with the number of lines")

    def test_a_64_mib_line(self):
        # The line must be held whole; a few times its size is the bound, and the lines after it
        # run as usual.
        with open(WORK + "/64m", "wb") as f:
            f.write(b"put " + digest(b"abc") + b" " + b"y" * (64 * MIB) + b"\nget abc\nlist\n")
        peak = peak_kib(WORK + "/64m")
        print("\npeak resident memory: put and get of a 64 MiB item %d KiB" % peak)
        self.assertLess(peak, 5 * 64 * 1024)

    def test_lines_and_items_beyond_the_memory_limit(self):
        # A service sets a data limit per session (RLIMIT_DATA). What does not fit is answered with
        # one Error line, and the session goes on with the next line.
        limit = 64 * MIB
        name = digest(b"abc")
        with open(os.path.join(STORE, name.decode()), "wb") as f:
            f.write(b"z" * (100 * MIB))
        with open(WORK + "/over", "wb") as f:
            f.write(b"put big " + b"x" * (200 * MIB) + b"\nlist\nget abc\nput a b\n"
                    + b"put last " + b"x" * (200 * MIB))
        with open(WORK + "/over", "rb") as stdin:
            result = run(None, prefix=["prlimit", "--data=%d" % limit], stdin=stdin, timeout=120)
        too_long = b"Error: the line is too long for this session's memory; it was discarded"
        self.assertEqual(result.stdout.split(b"\n"), [
            BANNER, too_long, b"1 items in database:", name,
            b"Error: cannot read item " + quote(name) + b": Cannot allocate memory", OKAY, too_long,
            GOODBYE, b""])
        self.assertEqual((result.stderr, result.status), (b"", 0))
        self.assertEqual(sorted(os.listdir(STORE)), sorted([name.decode(), "a"]))

    def test_keys_beyond_the_memory_limit(self):
        # GMP aborts the process when an allocation fails, so a key whose conversion would not fit
        # is refused before it starts: one Error line, nothing on standard error, and the session
        # goes on. Keys of 10 and 16 MB need 60 and 100 MB (the first made GMP abort); keys of a
        # megabyte or two fit and work.
        big, huge = b"f" + b"3" * (10 * MIB), b"f" + b"3" * (16 * MIB)
        fits = os.urandom(512 * 1024).hex().encode()  # 512 KiB of key text, all converted
        named = run_key_tool("name", stdin=fits + b"\n")
        self.assertEqual((named.returncode, named.stderr), (0, b""))
        fits_name = named.stdout.strip()
        cheap = b"abc" + b"00" * MIB  # a long text whose trailing zero bytes add nothing
        for name in (fits_name, ABC_DIGEST):
            with open(os.path.join(STORE, name.decode()), "wb") as f:
                f.write(b"v-" + name[:4])
        with open(WORK + "/keys", "wb") as f:
            f.write(b"get " + big + b"\ndelete " + huge + b"\nget " + fits + b"\nget " + cheap
                    + b"\ndelete " + fits + b"\nget " + fits + b"\n")
        with open(WORK + "/keys", "rb") as stdin:
            result = run(None, prefix=["prlimit", "--data=%d" % (64 * MIB)], stdin=stdin,
                         timeout=120)
        too_long = b"Error: the key is too long for this session's memory"
        self.assertEqual(result.stdout.split(b"\n"), [
            BANNER, too_long, too_long, b"v-" + fits_name[:4], b"v-" + ABC_DIGEST[:4], OKAY,
            NOT_FOUND, GOODBYE, b""])
        self.assertEqual((result.stderr, result.status), (b"", 0))

    def test_a_million_long_names_listed_within_a_session_limit(self):
        # A million names of 255 bytes, a quarter of a gigabyte, listed under the service's data
        # limit, in the file system's order, as plain readdir (os.listdir) yields it.
        for i in range(1000000):
            os.mknod(os.path.join(STORE, "%07d" % i + "n" * 248), stat.S_IFREG | 0o644)
        with open(WORK + "/list", "wb") as f:
            f.write(b"list\nput a b\n")
        peak = peak_kib(WORK + "/list", WORK + "/listed", limit=["--data=%d" % (64 * MIB)])
        print("\npeak resident memory: list of 1,000,000 names of 255 bytes %d KiB" % peak)
        names = os.listdir(STORE.encode())
        names.remove(b"a")
        with open(WORK + "/listed", "rb") as f:
            self.assertEqual(f.read(), b"".join(
                [BANNER + b"\n", b"1000000 items in database:\n"] + [n + b"\n" for n in names]
                + [OKAY + b"\n", GOODBYE + b"\n"]))


if __name__ == "__main__":
    unittest.main()
