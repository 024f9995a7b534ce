#!/usr/bin/env bash
# The title line is written at the end of the run: a reader that went away, or
# no standard output at all, must neither stop the new title from being
# stored nor change the exit status.
set -u
program=$1 sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() {  # name, exit status, expected title after the run
  local name=$1 status=$2 expected=$3 now
  now=$("$program" "$work/s.wma" "$expected")
  if [[ $status -ne 0 || $now != "$expected" ]]; then
    echo "FAIL: $name: exit $status, title now '$now', expected '$expected'"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

cp "$sample" "$work/s.wma"
# A pipe whose reader has already exited: writing gets EPIPE (or SIGPIPE).
"$program" "$work/s.wma" "Closed pipe" | true
check "closed pipe" "${PIPESTATUS[0]}" "Closed pipe"

"$program" "$work/s.wma" "No stdout" >&-
check "closed standard output" $? "No stdout"

"$program" "$work/s.wma" "Full device" >/dev/full
check "full device" $? "Full device"

[[ $failures -eq 0 ]]
