#!/usr/bin/env python3
"""quenvara-key against the console: the name it prints is the item that get and delete open.

Binaries come from the environment: QUENVARA (the console) and QUENVARA_KEY (the key tool).
NamesOpenItemsTest drives real sessions and must run where /home/orvik/cubes is a private tmpfs
(tests/in-store-ns.sh); it refuses to run anywhere else. UsageTest needs no store.

Usage: key_tool_test.py [TEST_CLASS ...]
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                os.pardir, "tests", "support"))
from quenvara_support import (ABC_DIGEST, BANNER, GOODBYE, STORE, run_session,  # noqa: E402
                              store_is_private)

QUENVARA = os.environ.get("QUENVARA", "build/quenvara")
QUENVARA_KEY = os.environ.get("QUENVARA_KEY", "build/quenvara-key")
USAGE_START = b"usage: quenvara-key new\n"

# Pinned by hand from the hash's definition: the key word abc.
ABC_NAME = ABC_DIGEST.decode()


def key_tool(*args, stdin=b"", stdout=subprocess.PIPE):
    return subprocess.run([QUENVARA_KEY, *args], input=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=30)


def name_of(key):
    run = key_tool("name", key)
    assert run.returncode == 0 and run.stderr == b"", run
    return run.stdout.decode().rstrip("\n")


def session(*lines):
    """Runs one console session and returns its reply lines between the banner and Goodbye."""
    run = run_session([QUENVARA], "".join(l + "\n" for l in lines).encode(), timeout=30,
                      env=os.environ, cwd=None)
    out = run.stdout.decode().split("\n")
    assert run.status == 0 and run.stderr == b"", run
    assert out[0] == BANNER.decode() and out[-2:] == [GOODBYE.decode(), ""], out
    return out[1:-2]


class NamesOpenItemsTest(unittest.TestCase):
    def setUp(self):
        if not store_is_private():
            self.fail(f"{STORE} is not a private tmpfs: run me through tests/in-store-ns.sh")
        for entry in os.listdir(STORE):
            os.unlink(os.path.join(STORE, entry))

    def test_name_is_the_item_get_and_delete_open(self):
        keys = [
            "abc", "ABC", "000abc", "abc00", "abcxyz",  # these five open one item
            "0x1f",  # reads as the digit 0: the empty key
            "zz",  # no hexadecimal digit at all: the empty key as well
            "f", "1" * 63, "deadbeef" * 40,
        ]
        for i, key in enumerate(keys):
            with self.subTest(key=key):
                self.setUp()
                name = name_of(key)
                self.assertRegex(name, r"^[0-9a-f]{65,68}$")
                self.assertEqual(
                    session(f"put {name} content{i}", "list", f"get {key}", f"delete {key}",
                            "list", f"get {key}"),
                    ["Okay.", "1 items in database:", name, f"content{i}", "Okay.",
                     "0 items in database:", "Item not found."])
        self.assertEqual(name_of("abc"), ABC_NAME)
        self.assertEqual({name_of(k) for k in keys[:5]}, {ABC_NAME})
        self.assertEqual(name_of("0x1f"), name_of("zz"))

    def test_name_of_a_key_read_from_standard_input(self):
        # The first line is split as the console splits it, so the word that get would see counts.
        for stdin in ["abc\n", "abc", "  abc \t\r\n", "\u00a0abc\u3000\n", "abc\nignored\n"]:
            with self.subTest(stdin=stdin):
                run = key_tool("name", stdin=stdin.encode())
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (0, (ABC_NAME + "\n").encode(), b""))
        for stdin, why in [("", b"no key"), ("\n", b"no key"), (" \t\nabc\n", b"no key"),
                           ("ab cd\n", b"more than one word")]:
            with self.subTest(stdin=stdin):
                run = key_tool("name", stdin=stdin.encode())
                self.assertEqual((run.returncode, run.stdout), (1, b""))
                self.assertIn(why, run.stderr)

    def test_new_keys_differ_and_open_their_items(self):
        made = []
        for _ in range(4):
            run = key_tool("new")
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            key, name = run.stdout.decode().split("\n")[:2]
            self.assertEqual(run.stdout.decode(), f"{key}\n{name}\n")
            self.assertRegex(key, r"^[0-9a-f]{64}$")
            self.assertEqual(name, name_of(key))
            made.append((key, name))
        self.assertEqual(len({k for k, _ in made}), len(made))
        self.assertEqual(len({n for _, n in made}), len(made))
        puts = [f"put {name} secret{i}" for i, (_, name) in enumerate(made)]
        gets = [f"get {key}" for key, _ in made]
        self.assertEqual(session(*puts, *gets),
                         ["Okay."] * len(made) + [f"secret{i}" for i in range(len(made))])


class UsageTest(unittest.TestCase):
    def test_wrong_calls_print_usage_on_stderr_and_exit_2(self):
        for args in [[], ["bogus"], ["-h"], ["--nope"], ["new", "x"], ["name", "a", "b"],
                     ["name", ""], ["name", "ab cd"], ["name", " abc"], ["--help", "x"],
                     ["--version", "new"], ["NEW"]]:
            with self.subTest(args=args):
                run = key_tool(*args)
                self.assertEqual((run.returncode, run.stdout), (2, b""))
                self.assertTrue(run.stderr.startswith(b"quenvara-key: "), run.stderr)
                self.assertIn(USAGE_START, run.stderr)

    def test_help_and_version_go_to_stdout(self):
        run = key_tool("--help")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertTrue(run.stdout.startswith(USAGE_START), run.stdout)
        run = key_tool("--version")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertRegex(run.stdout.decode(), r"^quenvara-key \d+\.\d+\.\d+\n$")

    def test_output_that_cannot_be_written_is_a_failure(self):
        with open("/dev/full", "wb") as full:
            for args in [["new"], ["name", "abc"], ["--help"]]:
                with self.subTest(args=args):
                    run = key_tool(*args, stdout=full)
                    self.assertEqual(run.returncode, 1)
                    self.assertIn(b"No space left on device", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
