#!/usr/bin/env bash
# A disabled test (a GoogleTest name that starts with DISABLED_, or a test
# given the DISABLED property) is "Not Run" for ctest, which still exits 0:
# a check that did not happen, as a skip is. Under CI=true, where nothing
# may be skipped, any disabled test fails this one, as a skip fails itself.
#
# Usage: bash tests/ci/disabled_tests_test.sh BUILD_DIR
set -euo pipefail
fail() { echo "FAIL: disabled_tests: $*" >&2; exit 1; }
[[ $# -eq 1 ]] || fail "usage: disabled_tests_test.sh BUILD_DIR"
python=/usr/bin/python3
[[ -x $python ]] || python=python3
# Listed from a copy of the build's test files: ctest writes its log under
# the folder it lists, where the run that runs this test keeps its own, which
# the skip reasons after its summary are read from.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$1" && find . -name CTestTestfile.cmake -exec cp --parents {} "$scratch" \;)
listing=$(ctest --test-dir "$scratch" --show-only=json-v1) || fail "ctest could not list the tests of $1"
disabled=$("$python" -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    if any(p["name"] == "DISABLED" and p["value"] for p in test.get("properties", [])):
        print(test["name"])
' <<<"$listing")
if [[ -z $disabled ]]; then
  echo "disabled_tests: no test is disabled"
elif [[ ${CI:-} == true ]]; then
  fail "disabled tests under CI=true, where nothing may be skipped:"$'\n'"$disabled"
else
  echo "disabled_tests: not run here, and a failure under CI=true:"$'\n'"$disabled"
fi
