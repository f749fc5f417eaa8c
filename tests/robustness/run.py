"""run.py BINARY MODULE [unittest options]

Runs one robustness suite (test_MODULE.py here) against BINARY. Must run inside tests/in-store-ns.sh,
which gives it a private /home:

    tests/in-store-ns.sh python3 tests/robustness/run.py build/quenvara test_load -v

A suite names the tools it needs in REQUIRED_TOOLS; without them it is skipped (exit 77), except
under CI=true, where a missing tool is a failure.
"""

import importlib
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77


def cannot_run(reason):
    if os.environ.get("CI") == "true":
        sys.exit("%s (CI=true, so this is a failure, not a skip)" % reason)
    print("skipped: " + reason)
    sys.exit(SKIP)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    os.environ["QUENVARA_BIN"] = os.path.abspath(sys.argv[1])
    sys.path.insert(0, HERE)
    import common

    if not common.require_private_home():
        sys.exit("refusing to run: /home is not the private tmpfs of tests/in-store-ns.sh, "
                 "or this is not its root")
    if not os.access(common.binary(), os.X_OK):
        sys.exit("not an executable program: " + common.binary())
    module = importlib.import_module(sys.argv[2])
    for tool in getattr(module, "REQUIRED_TOOLS", []):
        if shutil.which(tool) is None:
            cannot_run(tool + " is not installed")
    unittest.main(module=module, argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)


if __name__ == "__main__":
    main()
