"""run.py BINARY [MODULE ...] [unittest options]

Runs the end-to-end tests (all test_*.py here, or the named modules) against BINARY. Must run
inside tests/in-store-ns.sh, which gives it a private /home; every test case gets its own empty
tmpfs on the store directory:

    PYTHONPATH=tests/support tests/in-store-ns.sh python3 tests/e2e/run.py build/quenvara test_dialogue -v
"""

import os

from quenvara_test.suites import run_suites

HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__":
    run_suites(HERE, __doc__)
