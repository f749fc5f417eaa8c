#!/usr/bin/env python3
"""Serves the built console through socat on 127.0.0.1, one process per connection, the way the
README shows, and drives two clients at once through whole sessions.

Each client waits for every reply before it sends the next line, as a person at a terminal would:
a reply held back in a buffer until the session ends shows up here as a time-out. Binaries come
from the environment (QUENVARA, QUENVARA_KEY). Must run where /home is the private tmpfs of
tests/in-store-ns.sh. Everything is bounded in time; socat is stopped at the end.
"""

import sys
import unittest

from quenvara_test.client import LineClient
from quenvara_test.programs import require_tools
from quenvara_test.reference import BANNER, GOODBYE, NOT_FOUND, OKAY
from quenvara_test.serving import Server
from quenvara_test.sessions import new_key
from quenvara_test.store_case import StoreTestCase

REPLY_TIMEOUT = 10  # seconds for any one reply


class ServedThroughSocatTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.server = Server("max-children=4", socat_options=["-T", "30"])
        self.addCleanup(self.server.stop)

    def test_two_clients_share_the_store_at_once(self):
        key_a, name_a = new_key()
        key_b, name_b = new_key()
        a = self.enterContext(LineClient.connect(self.server.port, timeout=REPLY_TIMEOUT))
        b = self.enterContext(LineClient.connect(self.server.port, timeout=REPLY_TIMEOUT))
        # Both sessions are open before either has done anything.
        self.assertEqual(a.exchange([], 1), [BANNER])
        self.assertEqual(b.exchange([], 1), [BANNER])
        self.assertEqual(a.exchange([b"put " + name_a + b" from-a"], 1), [OKAY])
        # Each command reads the store afresh, so b sees a's item at once.
        self.assertEqual(b.exchange([b"list"], 2), [b"1 items in database:", name_a])
        self.assertEqual(b.exchange([b"put " + name_b + b" from-b"], 1), [OKAY])
        self.assertEqual(a.exchange([b"get " + key_a], 1), [b"from-a"])
        self.assertEqual(b.exchange([b"get " + key_b], 1), [b"from-b"])
        listing = a.exchange([b"list"], 3)
        self.assertEqual(listing[0], b"2 items in database:")
        self.assertEqual(sorted(listing[1:]), sorted([name_a, name_b]))
        self.assertEqual(a.exchange([b"delete " + key_a], 1), [OKAY])
        self.assertEqual(b.exchange([b"get " + key_a], 1), [NOT_FOUND])
        self.assertTrue(a.finish(), "exit answers Goodbye. and closes the connection")
        # b is still served after a has gone; its end of input ends its session.
        self.assertEqual(b.exchange([b"list"], 2), [b"1 items in database:", name_b])
        b.close_input()
        self.assertEqual(b.exchange([], 1), [GOODBYE])
        self.assertTrue(b.at_end())
        self.assertStore({name_b: b"from-b"})


if __name__ == "__main__":
    require_tools("socat")
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
