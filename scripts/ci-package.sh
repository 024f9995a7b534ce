#!/usr/bin/env bash
# Packaging in CI: the plain build a user makes from a source tarball
# (warnings are not errors there), cmake --install, the manual page's lint,
# the Debian package (its fields; installed into an empty root folder and on
# this machine, run on the bundled sample, then removed without a trace) and
# the Windows ZIP from the cross build. Installs what it needs with apt-get,
# so it runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  cmake make g++ libgtest-dev dpkg-dev file groff man-db mandoc unzip lintian >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { printf -- '--- %s\n' "$*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(asftitle VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "no version in CMakeLists.txt"

# Shows asftitle working: the query, a retitle, and the query again.
try_program() {
  local program=$1 sample=$work/sample.wma title
  [[ $("$program" --version) == "asftitle $version" ]] || fail "$program --version"
  cp tests/data/sample.wma "$sample"
  title=$("$program" "$sample") || fail "$program FILE exited with $?"
  cmp -s tests/data/sample.wma "$sample" || fail "$program FILE changed the file"
  "$program" "$sample" "Packaged" >/dev/null || fail "$program FILE TITLE exited with $?"
  [[ $("$program" "$sample") == Packaged ]] || fail "$program did not store the title"
  echo "ok: $program (sample's title: $title)"
}

# The installed (compressed) page renders without a warning from groff,
# mandoc or man.
lint_page() {
  local page=$1 plain=$work/page.1 complaints
  gzip -dc "$page" >"$plain" || fail "$page is not gzip-compressed"
  complaints=$(groff -man -Tutf8 -ww -z "$plain" 2>&1)
  complaints+=$(mandoc -Tlint -W warning "$plain" 2>&1 || true)
  complaints+=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $complaints ]] || fail "$page: $complaints"
  echo "ok: $page renders without warnings"
}

step "plain build: warnings are not errors"
rm -rf build/plain
cmake -S . -B build/plain >/dev/null
grep -qx 'ASFTITLE_WARNINGS_AS_ERRORS:BOOL=OFF' build/plain/CMakeCache.txt ||
  fail "a plain configure turns warnings into errors"
if grep -rq -e -Werror --include=flags.make build/plain; then fail "-Werror in a plain build"; fi
cmake --build build/plain -j2 --target asftitle >/dev/null
echo "ok: plain build without -Werror"

step "release build and cmake --install"
cmake --preset release >/dev/null
grep -qx 'ASFTITLE_WARNINGS_AS_ERRORS:BOOL=ON' build/release/CMakeCache.txt ||
  fail "the release preset does not turn warnings into errors"
cmake --build --preset release -j2 >/dev/null
cmake --install build/release --prefix "$work/prefix" >/dev/null
for file in bin/asftitle share/man/man1/asftitle.1.gz share/doc/asftitle/README.md \
  share/doc/asftitle/LICENSE share/doc/asftitle/copyright share/doc/asftitle/changelog.gz; do
  [[ -f $work/prefix/$file ]] || fail "cmake --install did not install $file"
done
try_program "$work/prefix/bin/asftitle"
lint_page "$work/prefix/share/man/man1/asftitle.1.gz"

step "Debian package"
rm -f build/release/asftitle_*.deb
(cd build/release && cpack -G DEB >/dev/null)
deb=build/release/asftitle_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "cpack made no $deb"
dpkg-deb -f "$deb" Package Version Architecture Section Maintainer Depends Description
[[ $(dpkg-deb -f "$deb" Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
  fail "Depends is not worked out from the program's libraries"
for field in Section Maintainer Description; do
  [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "no $field field"
done

step "lintian: no error and no warning"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" ||
  fail "lintian reports errors or warnings for $deb"
echo "ok: lintian"

step "the package in an empty root folder"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The empty root has no libc6 to satisfy Depends; the program runs with this
# machine's.
dpkg --root="$root" --force-depends -i "$deb" >/dev/null 2>&1 || fail "dpkg --root -i"
try_program "$root/usr/bin/asftitle"
lint_page "$root/usr/share/man/man1/asftitle.1.gz"
dpkg --root="$root" --purge asftitle >/dev/null 2>&1 || fail "dpkg --root --purge"
left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/lib" \
  -not -path "$root/var/lib/dpkg" -not -path "$root/var/lib/dpkg/*")
[[ -z $left ]] || fail "left after purge: $left"
echo "ok: purged without a trace"

step "the package on this machine"
apt-get install -y -qq "./$deb" >/dev/null
try_program asftitle
man -P cat asftitle 2>/dev/null | grep -q 'asftitle - print or replace the title' ||
  fail "man asftitle"
echo "ok: man asftitle"
apt-get remove -y -qq asftitle >/dev/null
if dpkg -L asftitle >/dev/null 2>&1; then fail "dpkg still lists asftitle after removal"; fi
for path in /usr/bin/asftitle /usr/share/man/man1/asftitle.1.gz /usr/share/doc/asftitle; do
  [[ ! -e $path ]] || fail "$path left after apt-get remove"
done
echo "ok: apt-get remove left nothing"

step "Windows ZIP from the cross build"
[[ -d build/windows ]] || bash scripts/ci-windows.sh >/dev/null
cmake --build --preset windows >/dev/null
rm -f build/windows/asftitle-*.zip
(cd build/windows && cpack -G ZIP >/dev/null)
zip=build/windows/asftitle-$version-win32.zip
[[ -f $zip ]] || fail "cpack made no $zip"
unzip -q "$zip" -d "$work/zip"
top=$work/zip/asftitle-$version-win32
for file in bin/asftitle.exe share/doc/asftitle/README.md share/doc/asftitle/LICENSE; do
  [[ -f $top/$file ]] || fail "$zip has no $file"
done
bash scripts/check-windows-exe.sh "$top/bin/asftitle.exe" >/dev/null ||
  fail "the program in $zip fails its check"
echo "ok: $zip holds the checked program, the README and the licence"
