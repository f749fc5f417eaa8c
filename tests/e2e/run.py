"""run.py BINARY [MODULE ...] [unittest options]

Runs the end-to-end tests (all test_*.py here, or the named modules) against BINARY. Must run
inside tests/in-store-ns.sh, which gives it a private /home:

    tests/in-store-ns.sh python3 tests/e2e/run.py build/quenvara test_dialogue -v
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ["QUENVARA_BIN"] = os.path.abspath(sys.argv[1])
    sys.path.insert(0, HERE)
    import harness

    harness.require_private_home()
    if not os.access(harness.binary(), os.X_OK):
        sys.exit("not an executable program: " + harness.binary())
    rest = sys.argv[2:]
    option_values = {i + 1 for i, a in enumerate(rest) if a == "-k"}
    named = [a for i, a in enumerate(rest) if not a.startswith("-") and i not in option_values]
    if not named:
        names = sorted(f[:-3] for f in os.listdir(HERE) if f.startswith("test_") and f.endswith(".py"))
        rest += names
    unittest.main(module=None, argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
