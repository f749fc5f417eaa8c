#!/usr/bin/env python3
"""quenvara-key against the console: the name it prints is the item that get and delete open.

Binaries come from the environment: QUENVARA (the console) and QUENVARA_KEY (the key tool).
NamesOpenItemsTest drives real sessions and must run where /home is the private tmpfs of
tests/in-store-ns.sh; it refuses to run anywhere else. UsageTest needs no store.

Usage: key_tool_test.py [TEST_CLASS ...]
"""

import sys
import unittest

from quenvara_test.reference import ABC_DIGEST, NOT_FOUND, OKAY, Listing
from quenvara_test.sessions import lines, run, run_key_tool
from quenvara_test.store_case import StoreTestCase

USAGE_START = b"usage: quenvara-key new\n"


def name_of(key):
    done = run_key_tool("name", key)
    assert done.returncode == 0 and done.stderr == b"", done
    return done.stdout.rstrip(b"\n")


class NamesOpenItemsTest(StoreTestCase):
    def test_name_is_the_item_get_and_delete_open(self):
        keys = [
            b"abc", b"ABC", b"000abc", b"abc00", b"abcxyz",  # these five open one item
            b"0x1f",  # reads as the digit 0: the empty key
            b"zz",  # no hexadecimal digit at all: the empty key as well
            b"f", b"1" * 63, b"deadbeef" * 40,
        ]
        for i, key in enumerate(keys):
            with self.subTest(key=key):
                self.fresh_store()
                name = name_of(key)
                self.assertRegex(name, rb"^[0-9a-f]{65,68}$")
                content = b"content%d" % i
                self.assertSession(
                    run(lines(b"put " + name + b" " + content, b"list", b"get " + key, b"delete " + key,
                              b"list", b"get " + key)),
                    OKAY, b"1 items in database:", name, content, OKAY, Listing(), NOT_FOUND)
        # Pinned by hand from the hash's definition: the key word abc.
        self.assertEqual(name_of(b"abc"), ABC_DIGEST)
        self.assertEqual({name_of(k) for k in keys[:5]}, {ABC_DIGEST})
        self.assertEqual(name_of(b"0x1f"), name_of(b"zz"))

    def test_name_of_a_key_read_from_standard_input(self):
        # The first line is split as the console splits it, so the word that get would see counts.
        for stdin in ["abc\n", "abc", "  abc \t\r\n", "\u00a0abc\u3000\n", "abc\nignored\n"]:
            with self.subTest(stdin=stdin):
                done = run_key_tool("name", stdin=stdin.encode())
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, ABC_DIGEST + b"\n", b""))
        for stdin, why in [("", b"no key"), ("\n", b"no key"), (" \t\nabc\n", b"no key"),
                           ("ab cd\n", b"more than one word")]:
            with self.subTest(stdin=stdin):
                done = run_key_tool("name", stdin=stdin.encode())
                self.assertEqual((done.returncode, done.stdout), (1, b""))
                self.assertIn(why, done.stderr)

    def test_new_keys_differ_and_open_their_items(self):
        made = []
        for _ in range(4):
            done = run_key_tool("new")
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            key, name = done.stdout.split(b"\n")[:2]
            self.assertEqual(done.stdout, key + b"\n" + name + b"\n")
            self.assertRegex(key, rb"^[0-9a-f]{64}$")
            self.assertEqual(name, name_of(key))
            made.append((key, name))
        self.assertEqual(len({k for k, _ in made}), len(made))
        self.assertEqual(len({n for _, n in made}), len(made))
        puts = [b"put %s secret%d" % (name, i) for i, (_, name) in enumerate(made)]
        gets = [b"get " + key for key, _ in made]
        self.assertSession(run(lines(*puts, *gets)),
                           *[OKAY] * len(made), *[b"secret%d" % i for i in range(len(made))])


class UsageTest(unittest.TestCase):
    def test_wrong_calls_print_usage_on_stderr_and_exit_2(self):
        for args in [[], ["bogus"], ["-h"], ["--nope"], ["new", "x"], ["name", "a", "b"],
                     ["name", ""], ["name", "ab cd"], ["name", " abc"], ["--help", "x"],
                     ["--version", "new"], ["NEW"]]:
            with self.subTest(args=args):
                done = run_key_tool(*args)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertTrue(done.stderr.startswith(b"quenvara-key: "), done.stderr)
                self.assertIn(USAGE_START, done.stderr)

    def test_help_and_version_go_to_stdout(self):
        done = run_key_tool("--help")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(done.stdout.startswith(USAGE_START), done.stdout)
        done = run_key_tool("--version")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertRegex(done.stdout.decode(), r"^quenvara-key \d+\.\d+\.\d+\n$")

    def test_output_that_cannot_be_written_is_a_failure(self):
        with open("/dev/full", "wb") as full:
            for args in [["new"], ["name", "abc"], ["--help"]]:
                with self.subTest(args=args):
                    done = run_key_tool(*args, stdout=full)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(b"No space left on device", done.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
