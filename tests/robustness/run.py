"""run.py BINARY [MODULE ...] [unittest options]

Runs robustness suites (test_MODULE.py here; all of them if none is named) against BINARY. Must
run inside tests/in-store-ns.sh, which gives it a private /home:

    PYTHONPATH=tests/support tests/in-store-ns.sh python3 tests/robustness/run.py build/quenvara test_load -v

A suite names the tools it needs in REQUIRED_TOOLS; without them it is skipped (exit 77), except
under CI=true, where a missing tool is a failure.
"""

import os

from quenvara_test.suites import run_suites

HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__":
    run_suites(HERE, __doc__)
