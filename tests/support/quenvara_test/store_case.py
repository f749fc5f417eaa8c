"""StoreTestCase, the TestCase base of the suites that run the programs against the private store:
each test on a fresh, empty store, with assertions on a whole session's replies and on the store
afterwards.
"""

import subprocess
import unittest

from quenvara_test.reference import BANNER, GOODBYE, normalise
from quenvara_test.sessions import BigSession, unprivileged_prefix
from quenvara_test.store import mount_store, restore_store_directory, snapshot


class StoreTestCase(unittest.TestCase):
    """Each test starts with an empty tmpfs of its own on the store directory; fresh_store() gives a
    table row another."""

    maxDiff = 4000
    store_options = ""

    def setUp(self):
        mount_store(options=self.store_options)
        self.addCleanup(restore_store_directory)

    def fresh_store(self, options=""):
        mount_store(options=options)

    def assertReplies(self, result, replies, status=0):
        """Exactly these replies (bytes lines and Listing blocks, banner and Goodbye. included as
        the caller wants them), nothing on standard error, and the exit status."""
        expected, actual = normalise(result.stdout, replies)
        if expected != actual:
            self.assertEqual(actual[:3000], expected[:3000], "standard output")
            self.fail("standard output differs after its first 3000 bytes")
        self.assertEqual(result.stderr, b"", "standard error must stay empty")
        self.assertEqual(result.status, status, "exit status")

    def assertSession(self, result, *replies, status=0, goodbye=True):
        """The banner, exactly these replies, then "Goodbye." and the exit status; nothing on
        standard error."""
        self.assertReplies(result, [BANNER, *replies] + ([GOODBYE] if goodbye else []), status)

    def big_session(self, pieces, timeout=180):
        """A BigSession that ends with status 0 and nothing on standard error; its output file goes
        when the test ends."""
        session = BigSession(pieces, timeout)
        self.addCleanup(session.close)
        self.assertEqual((session.result.stderr, session.result.status), (b"", 0),
                         "standard error and exit status")
        return session

    def assertStore(self, expected):
        self.assertEqual(snapshot(), expected, "store contents afterwards")

    def assertDenied(self, *argv):
        """Checks that the unprivileged set-up really refuses, so a pass means what it says."""
        denied = subprocess.run([*unprivileged_prefix(), *argv], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        if denied == 0:
            self.fail("fixture: %s succeeded without privileges" % " ".join(argv))
