"""run.py DEB_DIR [MODULE | MODULE.CLASS[.TEST] ...] [unittest options]

The Debian package in DEB_DIR (the quenvara_*.deb that ./package.sh built), installed into a bare
Debian 12 booted under systemd-nspawn and used by real clients on the guest's 127.0.0.1: the suites
test_*.py here (or the named ones, in the order named) against one guest. Each test class sets up
the state it needs, so any class runs alone or after any other:

    PYTHONPATH=tests/support python3 tests/system/run.py dist test_tls.TlsServingTest -v

Where no guest can be booted (no root, no nspawn) it exits 77, except under CI=true, where that is
a failure.
"""

import sys

from quenvara_test.suites import run_in_guest

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(run_in_guest(sys.argv[1]))
