"""The Python test support: what the Python tests and benchmarks that drive the real programs
share, one module to a job. A test imports each name from the module that holds it:

    programs     where the programs under test are, the tools a run needs, real root, and the rule
                 for a run that cannot happen here (cannot_run: exit 77, a failure under CI=true)
    store        the private store and the guard that keeps the tests off a real one; mounts, items
                 and snapshots
    client       the one line client (LineClient) and the one wait (wait_for)
    sessions     running the programs: whole sessions under a time limit, conversations, big
                 sessions, the key tool
    serving      the console served over TCP by socat, a free port, a client that is served
    reference    the model of the console written from its rules: the reply words, splitting,
                 quoting, keys, the cube hash, the store commands, what a session must answer
    store_case   StoreTestCase, the TestCase base of the suites against the private store
    guest        a Debian 12 guest booted under systemd-nspawn (Guest) and its TestCase base
    suites       the suites' run.py: run_suites, run_in_guest
    syscall_trace  a session's system calls under strace, to inject a fault into exactly one

CTest puts tests/support on PYTHONPATH for every Python test; by hand:

    PYTHONPATH=tests/support tests/in-store-ns.sh python3 tests/e2e/run.py build/quenvara
"""
