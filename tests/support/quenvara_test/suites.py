"""The run.py of the suite directories: run_suites runs suites against a build's console in the
private store, run_in_guest the booted-system suites in a Debian guest.
"""

import glob
import importlib
import os
import sys
import unittest

from quenvara_test.guest import CannotBoot, Guest, GuestTestCase
from quenvara_test.programs import binary, cannot_run, require_tools
from quenvara_test.store import require_private_store


def run_suites(directory, usage):
    """The run.py of a suite directory: run.py BINARY [MODULE ...] [unittest options] runs the
    named test modules (all test_*.py of directory if none is named) against BINARY, as root of
    tests/in-store-ns.sh. The modules are found beside run.py, the directory Python puts first on
    its path for a script. A module names the tools it needs in REQUIRED_TOOLS; without them the
    run is skipped (exit 77), except under CI=true."""
    if len(sys.argv) < 2:
        sys.exit(usage)
    os.environ["QUENVARA"] = os.path.abspath(sys.argv[1])
    require_private_store()
    if not os.access(binary(), os.X_OK):
        sys.exit("not an executable program: " + binary())
    rest = sys.argv[2:]
    option_values = {i + 1 for i, a in enumerate(rest) if a == "-k"}
    named = [a for i, a in enumerate(rest) if not a.startswith("-") and i not in option_values]
    if not named:
        named = sorted(f[:-3] for f in os.listdir(directory) if f.startswith("test_") and f.endswith(".py"))
        rest += named
    for name in named:
        require_tools(*getattr(importlib.import_module(name.split(".")[0]), "REQUIRED_TOOLS", []))
    unittest.main(module=None, argv=[sys.argv[0], *rest], verbosity=2)


def run_in_guest(deb_dir):
    """The runner of the booted-system suites: run.py DEB_DIR [MODULE | MODULE.CLASS[.TEST] ...]
    [unittest options] boots one guest, joins its network, and runs the named tests (every
    test_*.py beside run.py if none is named) in the order named. Where no guest can be booted or
    no package is there, the run is skipped (exit 77), except under CI=true."""
    debs = sorted(glob.glob(os.path.join(deb_dir, "quenvara_*.deb")))
    if len(debs) != 1:
        cannot_run("expected one quenvara_*.deb in %s (run ./package.sh first), found %d"
                   % (deb_dir, len(debs)))
    guest = None
    try:
        guest = Guest(sys.stdout)
        guest.boot()
    except CannotBoot as why:
        if guest is not None:
            guest.close()
        cannot_run("cannot boot a Debian guest here: %s" % why)
    try:
        print("testing %s in a guest booted from %s" % (os.path.basename(debs[0]), guest.root))
        GuestTestCase.guest, GuestTestCase.deb = guest, debs[0]
        guest.enter_network()
        here = os.path.dirname(os.path.abspath(sys.argv[0]))
        rest = sys.argv[2:]
        if not [a for a in rest if not a.startswith("-")]:
            rest += sorted(f[:-3] for f in os.listdir(here) if f.startswith("test_") and f.endswith(".py"))
        result = unittest.main(module=None, argv=[sys.argv[0], "-v", *rest], exit=False).result
        if not result.wasSuccessful():
            journal = guest.run("journalctl", "-b", "--no-pager", "-n", "60", check=False)
            print("--- the guest's journal, last lines ---\n" + journal.stdout)
        return 0 if result.wasSuccessful() else 1
    finally:
        guest.close()
