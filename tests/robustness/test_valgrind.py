"""A sample of sessions under valgrind's memcheck: every command, their usage and error replies, a
long line and bytes outside UTF-8. No memory error, no leak, exactly the replies of the rules, and
no descriptor left open at the end but the three standard ones. Run against uninstrumented builds
only (a sanitized binary cannot run under valgrind).
"""

import unittest

from quenvara_test.reference import Model, digest
from quenvara_test.sessions import lines, run
from quenvara_test.store import make_store_read_only, write_item
from quenvara_test.store_case import StoreTestCase

REQUIRED_TOOLS = ["valgrind"]
LOG = "/home/robustness-valgrind.log"
MEMCHECK = ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=definite,indirect,possible", "--errors-for-leak-kinds=definite,indirect,possible",
            "--track-fds=yes", "--log-file=" + LOG, "--"]

ABC = digest(b"abc")
SAMPLE = [
    b"", b"put", b"put a", b"put a b c", b"put a hello", b"put a hi", b"put /x/y/ z", b"list",
    b"get", b"get a b", b"get abc", b"put " + ABC + b" secret", b"get ABC00", b"delete", b"delete abc",
    b"delete abc", b"get abc", b"put / x", b"put .. x", b"put a\0b x", b"put " + b"n" * 300 + b" x",
    b"put \xff\xfe\xc0\xaf content\xed\xa0\x80", b"hello\xe2\x82", "h\u00e91 \u3000".encode(),
    b"put long " + b"L" * 200_000, b"get " + b"f" * 20_000, b"list", b"EXIT",
]


def descriptors_left_open(log):
    """The descriptors that the program opened and never closed, from valgrind's --track-fds
    report (the inherited ones, such as valgrind's own log file, are not the program's)."""
    report = [line.split("== ", 1)[-1].strip() for line in log.splitlines()]
    return [line for i, line in enumerate(report) if line.startswith("Open file descriptor")
            and (i + 1 == len(report) or report[i + 1] != "<inherited from parent>")]


class Memcheck(StoreTestCase):
    def memcheck(self, script):
        result = run(lines(*script), prefix=MEMCHECK, timeout=120)
        with open(LOG) as f:
            log = f.read()
        self.assertIn("ERROR SUMMARY: 0 errors", log, log[-3000:])
        self.assertIn("FILE DESCRIPTORS:", log, "fixture: valgrind reports open descriptors")
        self.assertEqual(descriptors_left_open(log), [], "a file stayed open")
        return result

    def test_sample_session(self):
        model = Model()
        self.assertReplies(self.memcheck(SAMPLE), model.session(lines(*SAMPLE)))
        self.assertEqual(len(model.items), 4, "fixture")

    def test_sample_session_on_a_read_only_store(self):
        write_item(ABC, b"kept")
        make_store_read_only()
        script = [b"put a b", b"get abc", b"delete abc", b"list"]
        result = self.memcheck(script)
        self.assertEqual(result.stdout.count(b"\nError: "), 2, result.stdout)
        self.assertEqual(result.status, 0)


if __name__ == "__main__":
    unittest.main()
