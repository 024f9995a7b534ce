#!/usr/bin/env bash
# Power loss during one --apply over four files, three retitled in place
# and one replaced, with the undo list in a regular file: every state the
# power-loss model allows is judged by apply_crash_states.py. Each file holds
# the old or the new file, every file that holds the new one has its record
# in the undo list the state holds, and a crash after the run's end finds
# every file new. Checked in one group of files, and in groups of two (a
# run allowed few descriptors).
#
# Usage: bash tests/crash/apply_crash_states_test.sh PROGRAM
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/crash_states_setup.sh" apply_crash_states "$@"

check() {
  local way=$1
  shift
  local report
  report=$("$python" "$repo/tests/crash/apply_crash_states.py" "$program" "$sample" \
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
