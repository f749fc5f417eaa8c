"""The programs under test, the tools a run needs, whether this is the machine's real root, and
the rule for a run that cannot happen here. Each program comes from the environment (CTest and the
suites' run.py set QUENVARA, QUENVARA_KEY, QUENVARA_BACKUP), else from the source tree's build/.
"""

import os
import shutil
import sys

# This file is tests/support/quenvara_test/programs.py.
BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir,
                     "build")


def binary():
    """The console program: $QUENVARA (CTest and the suites' run.py set it), else build/quenvara."""
    return os.environ.get("QUENVARA") or os.path.join(BUILD, "quenvara")


def key_tool_binary():
    """The key tool: $QUENVARA_KEY, else build/quenvara-key."""
    return os.environ.get("QUENVARA_KEY") or os.path.join(BUILD, "quenvara-key")


def backup_binary():
    """The backup tool: $QUENVARA_BACKUP, else build/quenvara-backup."""
    return os.environ.get("QUENVARA_BACKUP") or os.path.join(BUILD, "quenvara-backup")


SKIP = 77  # CTest's skip code


def cannot_run(reason):
    """Skips the whole run (exit 77), except under CI=true, where a skip would hide a broken machine."""
    if os.environ.get("CI") == "true":
        sys.exit("%s (CI=true, so this is a failure, not a skip)" % reason)
    print("skipped: " + reason)
    sys.exit(SKIP)


def require_tools(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            cannot_run(tool + " is not installed")


def really_root():
    """Root of the machine, not uid 0 of a user namespace."""
    with open("/proc/self/uid_map") as f:
        return f.read().split() == ["0", "0", "4294967295"]
