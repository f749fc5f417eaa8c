"""A session killed at any instant of a put or a delete (SIGKILL as it enters each of the command's
system calls in turn, by strace's injection) leaves the item old or new, whole: a fresh session
then reads its old content or its new one (a new item: absent or whole), never an empty, torn or
partial one, and lists items only, not the new file that the put left behind.

Each command runs on tmpfs, on ext4 in a loop image, and on power_cut_fs, a FUSE file system that
cannot reserve space (fallocate answers EOPNOTSUPP there, as on CephFS and most FUSE file systems).
"""

import os
import unittest

from crash_cases import BYSTANDER, NAME, SCENARIOS, acknowledged, check_item
from power_cut import PowerCutFs, power_cut_fs_binary, require_fuse
from quenvara_test.sessions import lines, run
from quenvara_test.store import STORE, mount_ext4_store, restore_store_directory, write_item
from quenvara_test.store_case import StoreTestCase
from quenvara_test.syscall_trace import TRACED, command_calls, inject, trace_calls

REQUIRED_TOOLS = ["strace", "mkfs.ext4"]


def empty_store():
    for name in os.listdir(STORE.encode()):
        os.unlink(os.path.join(STORE.encode(), name))


def place(before):
    """The store as a scenario starts: the bystander, and the item if it has one."""
    empty_store()
    write_item(*BYSTANDER)
    if before is not None:
        write_item(NAME, before)


class KilledSession(StoreTestCase):
    def kill_at_every_call(self, where):
        for label, before, command, after in SCENARIOS:
            with self.subTest(where=where, scenario=label):
                place(before)
                _, calls = trace_calls(lines(command))
                seen = set()
                for call in command_calls(calls, 0):
                    context = "%s, %s, killed entering %s" % (where, label, call.text[:120])
                    place(before)
                    result = run(lines(command), env=TRACED,
                                 prefix=inject((call.name, "signal=SIGKILL", call.nth)))
                    self.assertFalse(acknowledged(result), context + ": answered before it was killed")
                    found = check_item(self, before, after, context)
                    seen.add("new" if found == after else "old")
                # The first call is too early for the change and the reply is too late to stop it.
                self.assertEqual(seen, {"old", "new"}, "%s, %s: both sides of the change" % (where, label))

    def test_tmpfs(self):
        self.kill_at_every_call("tmpfs")

    def test_ext4(self):
        mount_ext4_store(self, "64M")
        self.kill_at_every_call("ext4")

    def test_a_file_system_that_cannot_reserve(self):
        require_fuse()
        restore_store_directory()  # power_cut_fs takes the store directory's place, not a tmpfs's
        fs = PowerCutFs(power_cut_fs_binary(), STORE)
        fs.start()
        self.addCleanup(fs.close)
        self.kill_at_every_call("power_cut_fs")


if __name__ == "__main__":
    unittest.main()
