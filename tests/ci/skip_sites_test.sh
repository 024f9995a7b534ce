#!/usr/bin/env bash
# Every skip goes through the functions that fail under CI=true: ASFTEST_SKIP()
# (tests/support/skip.h) in the GoogleTest suites, `skip` (tests/support/
# skip.sh) in the shell tests. A GTEST_SKIP or a hand-made SKIP line anywhere
# else would pass silently in CI.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$repo"
found=$(grep -rn --include='*.cpp' --include='*.h' --include='*.sh' -e 'GTEST_SKIP' -e 'echo "SKIP' \
  tests fuzz scripts | grep -v -e '^tests/support/skip\.' -e '^tests/ci/skip_sites_test\.sh' || true)
if [[ -n $found ]]; then
  echo "$found" >&2
  echo "FAIL: skip_sites: skips that CI would not see; use ASFTEST_SKIP() or skip from tests/support" >&2
  exit 1
fi
echo "skip_sites: every skip goes through tests/support/skip.*"
