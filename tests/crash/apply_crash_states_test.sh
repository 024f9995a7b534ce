#!/usr/bin/env bash
# Power loss during one --apply over four files, three retitled in place
# and one replaced, with the undo list in a regular file: every state the
# checker's model allows is judged by apply_crash_states.py. Each file holds
# the old or the new file, every file that holds the new one has its record
# in the undo list the state holds, and a crash after the run's end finds
# every file new. Checked in one group of files, and in groups of two (a
# run allowed few descriptors).
#
# Usage: bash tests/crash/apply_crash_states_test.sh PROGRAM
set -euo pipefail

fail() { echo "FAIL: apply_crash_states: $*" >&2; exit 1; }
[[ $# -eq 1 ]] || fail "usage: apply_crash_states_test.sh PROGRAM"
program=$(realpath "$1")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/tests/support/skip.sh"
checker=$repo/../shared/tools/crashstates.py
[[ -f $checker ]] || skip apply_crash_states "no power-loss checker at $checker"
command -v strace >/dev/null || skip apply_crash_states "strace is not installed"
python=/usr/bin/python3
[[ -x $python ]] || python=python3

export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
work=$(mktemp -d "${TMPDIR:-/var/tmp}/asftitle-apply-crash.XXXXXX")
trap 'rm -rf "$work"' EXIT
sample=$repo/tests/data/sample.wma

check() {
  local way=$1
  shift
  local report
  report=$("$python" "$repo/tests/crash/apply_crash_states.py" "$checker" "$program" "$sample" \
    --workdir "$work" "$@") || fail "$way: $report"
  local summary
  summary=$(grep '^summary:' <<<"$report") || fail "$way: no summary: $report"
  echo "$way: $summary"
  [[ $summary == *" violations=0" ]] || fail "$way: $report"
}
check "one group"
check "groups of two" --descriptors 22
echo "apply_crash_states: every crash state holds each file old or new, and the record of" \
  "every new one in the undo list"
