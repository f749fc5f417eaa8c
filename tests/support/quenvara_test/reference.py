"""The model of the console, written from its rules and not from its code: the words it answers
with, the splitting of a line into words, quoting, the decoding of key words and the cube hash, the
store commands (Model) and so what a whole session must answer, and the comparison of a session's
output with those replies (Listing, normalise).
"""

import functools
import re

BANNER = b"Welcome to Quenvara"
GOODBYE = b"Goodbye."
OKAY = b"Okay."
NOT_FOUND = b"Item not found."
# What the acceptor sends a client it will not serve now, before it closes the connection.
TOO_MANY = b"Error: too many sessions, try again later"
WRONG = b"you are doing it wrong."
LIST_ERROR = b'Error: cannot list the store "/home/orvik/cubes/": '

# Digests from the definitions of key decoding and the cube hash: the key word abc, every word that
# decodes to the empty key text (the solved cube), and the key text abc itself.
ABC_DIGEST = b"96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90"
IDENTITY_DIGEST = b"10e230a5d12fd781d513e3b9135a827ddb25aa028cb09d9c1a6c3da73a8633392230"
ABC_TEXT_DIGEST = b"a78b1d4dfd40eaac82872bc254b1959a1dfbf0125674642b293598313b4feec5840"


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


def curry_quoted(quoted):
    """The reply to an unknown command word, given the word as the reply quotes it."""
    return b"Mmhhhh... I like curry! But what is " + quoted + b"?"


def curry(word):
    """The reply to the unknown command word `word`, quoted by the model."""
    return curry_quoted(quote(word))


def item_error(action, quoted_name, reason):
    """The reply when a file operation on an item fails (action: write, read or delete)."""
    return b"Error: cannot " + action + b" item " + quoted_name + b": " + reason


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
    """The digest of a key text: a cube permutation, not a cryptographic hash (a cube solver turns
    a digest back into a key)."""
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


class Listing:
    """The reply of list: the count line, then these names in whatever order the store gives."""

    def __init__(self, names=()):
        self.names = sorted(names)

    def __repr__(self):
        return "Listing(%r)" % self.names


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
        # A lone byte 0x80 to 0x9F (not UTF-8) comes out of surrogateescape as U+DC80 to U+DC9F.
        control = next((c for c in name.decode("utf-8", "surrogateescape")
                        if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or 0xDC80 <= ord(c) <= 0xDC9F),
                       None)
        if control is not None and ord(control) >= 0xDC80:
            return refused + b"a name cannot hold the byte 0x%02X" % (ord(control) - 0xDC00)
        if control is not None:
            return refused + b"a name cannot hold the character " + control_name(control)
        if not stripped:
            return refused + b'the name is empty once every "/" is removed'
        if stripped in (b".", b".."):
            return refused + b'"." and ".." are not item names'
        if len(stripped) > self.NAME_MAX:
            return item_error(b"write", quote(stripped), b"File name too long")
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


# --- comparing replies ---------------------------------------------------------------------------

_COUNT_LINE = re.compile(rb"(\d+) items in database:")


def normalise(stdout, replies):
    """Both sides as byte strings, each Listing block's names put in sorted order, so that a
    session's output compares with its expected replies (bytes lines and Listing blocks)."""
    actual = stdout.split(b"\n")
    expected_out, actual_out, position = [], [], 0
    for reply in replies:
        if isinstance(reply, Listing):
            expected_out.append(b"%d items in database:" % len(reply.names))
            expected_out.extend(reply.names)
            count_line = actual[position] if position < len(actual) else b""
            match = _COUNT_LINE.fullmatch(count_line)
            count = int(match.group(1)) if match else 0
            actual_out.append(count_line)
            actual_out.extend(sorted(actual[position + 1:position + 1 + count]))
            position += 1 + count
        else:
            expected_out.append(reply)
            if position < len(actual):
                actual_out.append(actual[position])
            position += 1
    actual_out.extend(actual[position:])
    expected_out.append(b"")  # every reply line ends with a line feed
    return b"\n".join(expected_out), b"\n".join(actual_out)
