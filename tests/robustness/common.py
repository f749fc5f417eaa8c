"""Shared pieces of the robustness suites: the private store, sessions of the real binary, and a
model of the program written from its rules (splitting, quoting, keys, the cube hash, the store
commands) that says what a session must answer.

Runs only as root of the private mount namespace of tests/in-store-ns.sh (run.py checks), so
nothing here can reach a real /home/orvik/cubes/. Each suite mounts a tmpfs of its own on the store
directory and takes it away again.
"""

import functools
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import quenvara_support as support  # noqa: E402
from quenvara_support import (ABC_DIGEST, ABC_TEXT_DIGEST, BANNER, ENVIRONMENT,  # noqa: E402,F401
                              GOODBYE, IDENTITY_DIGEST, STORE, STORE_B, Listing, Result,
                              item_path, lines, make_store_read_only, normalise, write_item)

STORE_SOURCE = "quenvara-robustness-store"

OKAY = b"Okay."
NOT_FOUND = b"Item not found."
WRONG = b"you are doing it wrong."


def binary():
    return os.environ["QUENVARA_BIN"]


def require_private_home():
    return support.store_is_private() and os.geteuid() == 0


# --- the store -----------------------------------------------------------------------------------

unmount_store = support.restore_store_directory


def mount_store(options=""):
    """A fresh, empty tmpfs on the store directory."""
    support.mount_store(STORE_SOURCE, options)


def snapshot():
    """{name: (content, mtime)} of every plain file in the store; anything else by its kind."""
    state = {}
    for name in os.listdir(STORE_B):
        st = os.lstat(item_path(name))
        if stat.S_ISREG(st.st_mode):
            with open(item_path(name), "rb") as f:
                state[name] = (f.read(), st.st_mtime_ns)
        else:
            state[name] = ("kind", stat.S_IFMT(st.st_mode))
    return state


def contents():
    """{name: content} of the store, for comparison with a model."""
    return {name: value[0] for name, value in snapshot().items()}


# --- running the program -------------------------------------------------------------------------

def run(input_bytes, *, prefix=(), stdin=None, stdout=subprocess.PIPE, timeout=60, argv=None,
        env=None):
    """One whole session; prefix is a command that the binary runs under (strace, setpriv ...)."""
    return support.run_session([*prefix, *(argv or [binary()])], input_bytes, stdin=stdin,
                               stdout=stdout, env=env, timeout=timeout)


def unprivileged_prefix():
    """A command prefix that takes away the power to ignore file permissions: as real root the
    program runs as nobody; in a user namespace, where only uid 0 is mapped, it stays uid 0 but
    loses CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so modes refuse it through the owner's bits."""
    return support.setpriv_prefix(support.really_root())


def reachable_binary():
    """The binary copied to where any user can run it (the build tree need not be open to nobody)."""
    directory = "/home/.robustness-bin"
    path = os.path.join(directory, "quenvara")
    if not os.path.exists(path):
        os.makedirs(directory, exist_ok=True)
        os.chmod(directory, 0o755)
        shutil.copy(binary(), path)
        os.chmod(path, 0o755)
    return path


# --- the model -----------------------------------------------------------------------------------

WHITE_SPACE = frozenset(map(chr, [*range(0x09, 0x0E), 0x20, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                  0x202F, 0x205F, 0x3000]))
CONTROL_NAMES = ["NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a", "b", "t", "n", "v", "f", "r",
                 "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",
                 "SUB", "ESC", "FS", "GS", "RS", "US"]


ASCII_CONTROLS = ["NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT",
                  "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                  "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"]


def control_name(c):
    """How a refusal names a control character: its ASCII name, DEL, or U+0080 to U+009F."""
    if ord(c) < 0x20:
        return ASCII_CONTROLS[ord(c)].encode()
    return b"DEL" if c == "\x7f" else b"U+%04X" % ord(c)


def split_line(line):
    """The words of a line of bytes, as bytes. Python's surrogateescape is the program's rule for
    bytes outside valid UTF-8: each stands for U+DC00 plus its value."""
    words, word = [], []
    for c in line.decode("utf-8", "surrogateescape"):
        if c in WHITE_SPACE:
            if word:
                words.append("".join(word).encode("utf-8", "surrogateescape"))
                word = []
        else:
            word.append(c)
    if word:
        words.append("".join(word).encode("utf-8", "surrogateescape"))
    return words


def quote(text):
    chars = text.decode("utf-8", "surrogateescape")
    out = ['"']
    for i, c in enumerate(chars):
        code = ord(c)
        following = chars[i + 1] if i + 1 < len(chars) else ""
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif 0x20 <= code <= 0x7E:
            out.append(c)
        elif code == 0x7F:
            out.append("\\DEL")
        elif code > 0x7F:
            out.append("\\%d" % code + ("\\&" if following.isascii() and following.isdigit() else ""))
        else:
            out.append("\\" + CONTROL_NAMES[code] + ("\\&" if code == 0x0E and following == "H" else ""))
    out.append('"')
    return "".join(out).encode("ascii")


def curry(word):
    return b"Mmhhhh... I like curry! But what is " + quote(word) + b"?"


_HEX_RUN = re.compile(rb"[0-9a-fA-F]*")


def decode_hex_key(word):
    run_ = _HEX_RUN.match(word).group()
    value = int(run_, 16) if run_ else 0
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


FACE_TURNS = [
    [(1, 3, 8, 6), (2, 5, 7, 4), (9, 33, 25, 17), (10, 34, 26, 18), (11, 35, 27, 19)],
    [(9, 11, 16, 14), (10, 13, 15, 12), (1, 17, 41, 40), (4, 20, 44, 37), (6, 22, 46, 35)],
    [(17, 19, 24, 22), (18, 21, 23, 20), (6, 25, 43, 16), (7, 28, 42, 13), (8, 30, 41, 11)],
    [(25, 27, 32, 30), (26, 29, 31, 28), (3, 38, 43, 19), (5, 36, 45, 21), (8, 33, 48, 24)],
    [(33, 35, 40, 38), (34, 37, 39, 36), (3, 9, 46, 32), (2, 12, 47, 29), (1, 14, 48, 27)],
    [(41, 43, 48, 46), (42, 45, 47, 44), (14, 22, 30, 38), (15, 23, 31, 39), (16, 24, 32, 40)],
]


def _turn_permutation(cycles):
    image = list(range(1, 49))
    for cycle in cycles:
        for i, facelet in enumerate(cycle):
            image[facelet - 1] = cycle[(i + 1) % len(cycle)]
    return image


TURNS = [_turn_permutation(cycles) for cycles in FACE_TURNS]


def cube_hash(key_text):
    number = int.from_bytes(key_text, "little")
    digits = []
    while number:
        number, digit = divmod(number, 6)
        digits.append(digit)
    state = list(range(1, 49))
    for digit in reversed(digits):  # the most significant digit's turn acts first
        turn = TURNS[digit]
        state = [turn[v - 1] for v in state]
    value = 0
    for v in reversed(state):
        value = value * 48 + (v - 1)
    return b"%x" % value


@functools.lru_cache(maxsize=8192)
def digest(word):
    """The item name that get and delete open for a typed key word."""
    return cube_hash(decode_hex_key(word))


assert digest(b"abc") == ABC_DIGEST
assert digest(b"") == IDENTITY_DIGEST
assert cube_hash(b"abc") == ABC_TEXT_DIGEST


def write_error(name, reason):
    return b"Error: cannot write item " + quote(name) + b": " + reason


class Model:
    """What a session answers, worked out from the rules, over a dict {item name: content}."""

    NAME_MAX = 255

    def __init__(self, items=None):
        self.items = dict(items or {})

    def reply(self, line):
        """The replies to one line (bytes or Listing), or None for exit."""
        words = split_line(line)
        if not words:
            return []
        command, args = words[0], words[1:]
        if command == b"exit":
            return None
        if command == b"put":
            usage = {0: b"put where, dude?", 1: b"put what, dude?"}
            return [self.put(*args) if len(args) == 2 else usage.get(len(args), WRONG)]
        if command in (b"get", b"delete"):
            if len(args) != 1:
                return [b"%s what, dude?" % command if not args else WRONG]
            name = digest(args[0])
            if command == b"get":
                return [self.items[name] if name in self.items else NOT_FOUND]
            self.items.pop(name, None)
            return [OKAY]
        if command == b"list":
            return [Listing(self.items)]
        return [curry(command)]

    def put(self, name, content):
        refused = b"Error: cannot store an item named " + quote(name) + b": "
        stripped = name.replace(b"/", b"")
        control = next((c for c in name.decode("utf-8", "surrogateescape")
                        if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F), None)
        if control is not None:
            return refused + b"a name cannot hold the character " + control_name(control)
        if not stripped:
            return refused + b'the name is empty once every "/" is removed'
        if stripped in (b".", b".."):
            return refused + b'"." and ".." are not item names'
        if len(stripped) > self.NAME_MAX:
            return write_error(stripped, b"File name too long")
        self.items[stripped] = content
        return OKAY

    def session(self, input_bytes):
        """The whole expected reply list for input_bytes, ending in Goodbye."""
        replies = [BANNER]
        body = input_bytes.split(b"\n")
        if body and body[-1] == b"":
            body.pop()  # the input ended with a line feed
        for line in body:
            reply = self.reply(line)
            if reply is None:
                break
            replies.extend(reply)
        replies.append(GOODBYE)
        return replies


class StoreCase(unittest.TestCase):
    """Each test starts with an empty tmpfs of its own on the store directory."""

    maxDiff = 3000
    store_options = ""

    def setUp(self):
        mount_store(self.store_options)
        self.addCleanup(unmount_store)

    def assertReplies(self, result, replies, status=0):
        """Exactly these replies (which include banner and Goodbye. as the caller wants them),
        nothing on standard error, and the exit status."""
        expected, actual = normalise(result.stdout, replies)
        if expected != actual:
            self.assertEqual(actual[:3000], expected[:3000], "standard output")
            self.fail("standard output differs after its first 3000 bytes")
        self.assertEqual(result.stderr, b"", "standard error must stay empty")
        self.assertEqual(result.status, status, "exit status")

    def assertSession(self, result, *replies, status=0):
        self.assertReplies(result, [BANNER, *replies, GOODBYE], status)
