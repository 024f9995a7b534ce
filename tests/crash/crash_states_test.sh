#!/usr/bin/env bash
# Power loss during a replacement: replace_crash_states.py traces a run,
# replays every state that a power loss can leave (4 KiB writes atomic,
# metadata in any order the flushes allow), and runs the program again on
# each. Every state must hold the old or the new file, and whatever else it
# holds beside the file must be removed by the next run. Both ways of making
# the new file are checked: unnamed until complete, and named from the start
# (where the file system has no unnamed files).
#
# Usage: bash tests/crash/crash_states_test.sh PROGRAM
# The power-loss model is powerloss.py beside this script; it needs strace.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/crash_states_setup.sh" crash_states "$@"
title=$(printf 'T%.0s' {1..3000})  # too long for the padding: a replacement

# The index of the openat that asks for an unnamed file, among all the
# program's openat calls (the C library's own come first), so that the
# traced run can be made to take the named way.
cp "$sample" "$work/probe.wma"
unnamed_open=$(cd "$work" && strace -qq -e trace=openat -o "$work/openat.txt" \
  "$program" probe.wma "$title" >/dev/null && grep -n O_TMPFILE "$work/openat.txt" | cut -d: -f1)
[[ -n $unnamed_open ]] || fail "the program made no unnamed file"

check() {
  local way=$1
  shift
  local report
  report=$("$python" "$repo/tests/crash/replace_crash_states.py" "$program" "$sample" "$title" \
    --workdir "$work" "$@") || fail "$way: the checker failed: $report"
  local summary
  summary=$(grep '^summary:' <<<"$report") || fail "$way: no summary from the checker: $report"
  echo "$way: $summary"
  [[ $summary == *" violations=0 "* ]] || fail "$way: a crash state holds neither file: $report"
  [[ $summary != *never* ]] || fail "$way: a crash state leaves what no run removes: $report"
}
check "unnamed new file"
check "named new file" --inject "openat:error=EOPNOTSUPP:when=$unnamed_open"
echo "crash_states: every crash state holds the old or the new file, and nothing that stays"
