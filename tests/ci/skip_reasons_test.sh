#!/usr/bin/env bash
# After the tests, ctest prints each skipped test's reason (skip_reasons.sh,
# run as CTEST_CUSTOM_POST_TEST): from a log of a shell test's skip, a
# GoogleTest test's skip of two lines and a test that passed, the two
# reasons, and nothing at all where nothing skipped.
set -euo pipefail
script=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/skip_reasons.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Testing/Temporary"
log=$work/Testing/Temporary/LastTest.log.tmp
cat >"$log" <<'LOG'
1/3 Test: cli.man_page
Output:
----------------------------------------------------------
SKIP: man_page: groff is not installed (apt-get install groff mandoc)
<end of output>
2/3 Test: e2e.Apply.Readers
Output:
----------------------------------------------------------
[ RUN      ] Apply.Readers
/src/tests/e2e/apply_test.cpp:12: Skipped
these readers are not installed:
ffprobe

[  SKIPPED ] Apply.Readers (0 ms)
<end of output>
3/3 Test: e2e.Apply.Plain
Output:
----------------------------------------------------------
[       OK ] Apply.Plain (1 ms)
<end of output>
LOG
expected='Why tests skipped:
  cli.man_page: groff is not installed (apt-get install groff mandoc)
  e2e.Apply.Readers: these readers are not installed: ffprobe'
got=$(cd "$work" && bash "$script")
if [[ $got != "$expected" ]]; then
  echo "FAIL: skip_reasons: got"$'\n'"$got"$'\n'"expected"$'\n'"$expected" >&2
  exit 1
fi
sed -i '/SKIP\|Skipped\|SKIPPED/d' "$log"
got=$(cd "$work" && bash "$script")
if [[ -n $got ]]; then
  echo "FAIL: skip_reasons: printed for a log without skips: $got" >&2
  exit 1
fi
echo "skip_reasons: each skipped test's reason, and nothing without skips"
