# Sourced by the shell wrappers and tests: cannot_run REASON ends a run that cannot happen on this
# machine. It prints "skipped: REASON" and exits 77 (CTest's skip code), except under CI=true, where
# a skip would hide a broken machine: there it prints the reason to standard error and exits 1.
# shellcheck shell=sh

cannot_run() {
  if [ "${CI:-}" = true ]; then
    echo "${0##*/}: $1 (CI=true, so this is a failure, not a skip)" >&2
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}
