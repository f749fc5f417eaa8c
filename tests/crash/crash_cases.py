"""What the crash tests do to a store, and what they accept afterwards: the commands cut short
(a put of a new item or over an old one, small and of several MiB, larger and smaller, and a
delete), and the check that a fresh session finds the item old or new, whole, and lists items
only. Contents are made of one byte repeated, different for the old and the new, so any mix or
cut of the two differs from both.
"""

from quenvara_test.reference import BANNER, GOODBYE, NOT_FOUND, OKAY, digest
from quenvara_test.sessions import lines, run
from quenvara_test.store import item_path, snapshot

KEY = b"abc"
NAME = digest(KEY)
PATH = item_path(NAME).decode()
BYSTANDER = (b"bystander", b"left alone")
MIB = 1 << 20

# (label, the item before or None, the command, the item after it or None)
SCENARIOS = [
    ("new item, small", None, b"put " + NAME + b" " + b"n" * 10, b"n" * 10),
    ("new item, 4 MiB", None, b"put " + NAME + b" " + b"n" * (4 * MIB), b"n" * (4 * MIB)),
    ("smaller over small", b"o" * 20, b"put " + NAME + b" " + b"n" * 5, b"n" * 5),
    ("1 MiB over 4 MiB", b"o" * (4 * MIB), b"put " + NAME + b" " + b"n" * MIB, b"n" * MIB),
    ("6 MiB over 4 MiB", b"o" * (4 * MIB), b"put " + NAME + b" " + b"n" * (6 * MIB),
     b"n" * (6 * MIB)),
    ("delete", b"o" * 20, b"delete " + KEY, None),
]


def describe(content):
    """Content told as its runs of one byte ("1048576 bytes 'n' then 3145728 bytes 'o'")."""
    if content is None:
        return "absent"
    runs = []
    while content and len(runs) < 4:
        rest = content.lstrip(content[:1])
        runs.append("%d bytes %r" % (len(content) - len(rest), content[:1].decode("latin-1")))
        content = rest
    return " then ".join(runs) + (" then more" if content else "") if runs else "empty"


def check_item(test, before, after, context):
    """A fresh session's get and list: the item is before or after, whole (None: absent), and the
    listing names items only, the bystander among them. Returns which of the two it found."""
    result = run(lines(b"get " + KEY, b"list"))
    test.assertEqual((result.stderr, result.status), (b"", 0), context)
    replies = result.stdout.split(b"\n")
    test.assertEqual(replies[0], BANNER, context)
    test.assertEqual(replies[-2:], [GOODBYE, b""], context)
    got, listing = replies[1], replies[2:-2]
    found = None if got == NOT_FOUND else got
    if found != before and found != after:
        test.fail("%s: the item is %s, neither old (%s) nor new (%s)"
                  % (context, describe(found), describe(before), describe(after)))
    test.assertEqual(listing[0], b"%d items in database:" % (len(listing) - 1), context)
    expected = sorted([BYSTANDER[0]] + ([NAME] if found is not None else []))
    test.assertEqual(sorted(listing[1:]), expected, "%s: the listing shows items only" % context)
    test.assertEqual(snapshot().get(BYSTANDER[0]), BYSTANDER[1], context)
    return found


def acknowledged(result):
    """True if the session's one command was answered "Okay."."""
    return result.stdout.split(b"\n")[1:2] == [OKAY]
