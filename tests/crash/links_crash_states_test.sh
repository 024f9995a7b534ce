#!/usr/bin/env bash
# Power loss during a retitle of a file with two hard links that needs a new
# file: every state the power-loss model allows is judged by
# links_crash_states.py. With --split-links, this name holds the old or the
# new file and the other name the old one; with --keep-links, both names
# hold the old or the new file, or, where the rewrite was cut short, its
# backup beside the file holds the old one, which a query reads and the next
# run puts back. The backup is checked made both ways: unnamed until
# complete, and at the temporary name first. The model takes blocks inserted
# into the file (FALLOC_FL_INSERT_RANGE) as one step, which a file system
# need not: the media is moved by a copy from the backup here.
#
# Usage: bash tests/crash/links_crash_states_test.sh PROGRAM
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/crash_states_setup.sh" links_crash_states "$@"
title=$(printf 'T%.0s' {1..3000})  # too long for the padding: a new file, or a rewrite
no_insert=fallocate:error=EOPNOTSUPP

check() {
  local way=$1
  shift
  local report
  report=$("$python" "$repo/tests/crash/links_crash_states.py" "$program" "$sample" "$title" \
    --workdir "$work" "$@") || fail "$way: $report"
  local summary
  summary=$(grep '^summary:' <<<"$report") || fail "$way: no summary: $report"
  echo "$way: $summary"
  [[ $summary == *" violations=0 "* && $summary == *" failures=0" ]] || fail "$way: $report"
}
check "split" --links split
check "split, new file named from the start" --links split --named-new-file
check "links kept, unnamed backup" --links keep --inject "$no_insert"
check "links kept, named backup" --links keep --inject "$no_insert" \
  --named-new-file
echo "links_crash_states: every crash state holds the old or the new file at each name," \
  "or the old file in a backup that the next run puts back"
