#!/usr/bin/env bash
# .ci/run must fail when the build fails. Copies the tree (without its build
# folders) to a scratch folder, plants a compile error in the first library
# the build compiles, and runs .ci/run there without its package step: the
# run must end non-zero at the build, before any test or later step starts.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: broken_build: $*" >&2; exit 1; }
# Inside the scratch run this step is past the build, which must have
# stopped the run: fail there rather than start another scratch run.
[[ -z ${ASFTITLE_BROKEN_BUILD_RUN:-} ]] || fail "the scratch run went on past its failed build"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/asftitle-broken-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir "$tree"
tar -C "$repo" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$tree" -xf -

echo '#error planted compile error' >>"$tree/src/asf/byte_reader.cpp"

status=0
# The time limit stops a run that went past the build into the whole suite.
ASFTITLE_BROKEN_BUILD_RUN=1 ASFTITLE_CI_INSTALL=0 timeout 300 bash "$tree/.ci/run" >"$work/run.log" 2>&1 || status=$?

if (( status == 0 )); then
  tail -30 "$work/run.log" >&2
  fail ".ci/run exited 0 over a tree that does not compile"
fi
grep -q 'planted compile error' "$work/run.log" \
  || { tail -30 "$work/run.log" >&2; fail "the run failed (status $status) before it reached the build"; }
# The build is in the first step: no test and no later step may start.
if grep -q '^Test project' "$work/run.log" || [[ $(grep -c '^=== ' "$work/run.log") -ne 1 ]]; then
  grep '^=== ' "$work/run.log" >&2
  fail "the run went on past the failed build"
fi
echo "broken_build: .ci/run stopped at the failed build with status $status"
