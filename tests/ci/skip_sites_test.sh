#!/usr/bin/env bash
# Every skip goes through the functions that fail under CI=true: ASFTEST_SKIP()
# (tests/support/skip.h) in the GoogleTest suites, `skip` (tests/support/
# skip.sh) in the shell tests. A GTEST_SKIP or a hand-made SKIP line anywhere
# else would pass silently in CI. Every shell test is added with
# asftitle_add_shell_test, so that ctest shows its skip as skipped.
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
# A shell test added by add_test alone would report its skip as a pass.
shell_tests=$(grep -rzoP 'add_test\s*\([^)]*COMMAND\s+(ba)?sh\b[^)]*\)' --include=CMakeLists.txt tests |
  tr '\0' '\n' | grep -v 'add_test(NAME ${name} COMMAND bash ${script} ${ARGN})' || true)
if [[ -n $shell_tests ]]; then
  echo "$shell_tests" >&2
  echo "FAIL: skip_sites: a shell test without SKIP_RETURN_CODE; add it with asftitle_add_shell_test" >&2
  exit 1
fi
echo "skip_sites: every skip goes through tests/support/skip.*, and ctest reports a shell test's as one"
