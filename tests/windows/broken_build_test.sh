#!/usr/bin/env bash
# The Windows build's check must reject a broken build. Builds a copy of the
# sources with the windows preset, confirms the check passes, then breaks one
# thing at a time, rebuilds incrementally and expects the check to fail for
# that reason:
#   - the manifest asks for another execution level (this also shows that an
#     edit of the manifest rebuilds the program),
#   - the resource script files the manifest under id 2, not 1,
#   - the manifest is stripped from the program,
#   - the import library is made without dlltool -k, so the program imports
#     the decorated WMCreateEditor@4, which WMVCore.DLL does not export.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
check=$repo/scripts/check-windows-exe.sh
source "$repo/tests/support/skip.sh"

for tool in cmake i686-w64-mingw32-g++ i686-w64-mingw32-windres \
  i686-w64-mingw32-dlltool i686-w64-mingw32-objdump i686-w64-mingw32-objcopy; do
  if ! command -v "$tool" >/dev/null; then
    skip windows_broken_build "$tool is not installed; the mingw-w64 toolchain is needed to build for Windows"
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir "$tree"
cp -r "$repo/CMakeLists.txt" "$repo/CMakePresets.json" "$repo/README.md" "$repo/LICENSE" \
  "$repo/cmake" "$repo/doc" "$repo/src" "$repo/win" "$tree/"
exe=$tree/build/windows/src/asftitle.exe
log=$work/build.log

build() {
  if ! cmake --build "$tree/build/windows" -j2 >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAIL: the build of the copy failed" >&2
    exit 1
  fi
}

# Runs the check on the copy's program and requires it to fail with a
# message matching the given pattern.
expect_rejected() {
  local what=$1 reason=$2 status=0
  "$check" "$exe" >"$work/check.out" 2>"$work/check.err" || status=$?
  if [[ $status -ne 1 ]]; then
    cat "$work/check.out" "$work/check.err" >&2
    echo "FAIL: $what: the check exited with $status, not 1" >&2
    exit 1
  fi
  if ! grep -qE "$reason" "$work/check.err"; then
    cat "$work/check.err" >&2
    echo "FAIL: $what: the check did not report /$reason/" >&2
    exit 1
  fi
  echo "ok: $what: rejected ($(grep -E "$reason" "$work/check.err" | head -n 1))"
}

# Replaces a file of the copy by an edited version; the edit must change it.
edit() {
  local file=$1 expression=$2
  sed -e "$expression" "$file" >"$work/edited"
  if cmp -s "$file" "$work/edited"; then
    echo "FAIL: the edit '$expression' does not change $file" >&2
    exit 1
  fi
  cat "$work/edited" >"$file"
}

restore() {
  cp "$repo/$1" "$tree/$1"
}

(cd "$tree" && cmake --preset windows >"$log" 2>&1) || {
  cat "$log" >&2
  echo "FAIL: configuring the copy failed" >&2
  exit 1
}
build
if ! "$check" "$exe" >"$work/check.out" 2>&1; then
  cat "$work/check.out" >&2
  echo "FAIL: the check rejects the unbroken build" >&2
  exit 1
fi
echo "ok: the unbroken build passes"

edit "$tree/win/asftitle.manifest" 's/level="asInvoker"/level="requireAdministrator"/'
build
expect_rejected "manifest asking for elevation" 'level="asInvoker"'
restore win/asftitle.manifest

edit "$tree/win/asftitle.rc" 's/^1 24 /2 24 /'
build
expect_rejected "manifest under id 2" 'has id 0x000002, not 1'
restore win/asftitle.rc

build
i686-w64-mingw32-objcopy --remove-section=.rsrc "$exe"
expect_rejected "manifest stripped" 'no manifest resource'
rm "$exe"

edit "$tree/src/CMakeLists.txt" 's/ -m i386 -k / -m i386 /'
# Makefiles do not notice a changed command; a newer .def reruns it.
touch "$tree/win/wmvcore.def"
build
expect_rejected "import library without -k" 'decorated WMCreateEditor@4'

echo "broken builds are rejected"
