#!/usr/bin/env bash
# Checks a built asftitle.exe without running it: a 32-bit (PE32) console
# program that imports WMCreateEditor, undecorated, from WMVCore.DLL, starts
# through the C runtime's wide entry, prints with the C runtime's wprintf,
# needs no toolchain DLL, and embeds a manifest (resource type 24, id 1)
# asking for the asInvoker execution level without UI access.
#
# usage: scripts/check-windows-exe.sh PATH/TO/asftitle.exe
# Set OBJDUMP to use another objdump than i686-w64-mingw32-objdump.
# Exits 0 when every check passes, 1 when one fails, 2 on a usage error.
set -euo pipefail
export LC_ALL=C

objdump=${OBJDUMP:-i686-w64-mingw32-objdump}

if [[ $# -ne 1 ]]; then
  echo "usage: $0 PATH/TO/asftitle.exe" >&2
  exit 2
fi
exe=$1
if [[ ! -f $exe ]]; then
  echo "check: $exe: no such file" >&2
  exit 2
fi
if ! command -v "$objdump" >/dev/null; then
  echo "check: $objdump not found (binutils-mingw-w64-i686)" >&2
  exit 2
fi

failures=0
pass() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

headers=$("$objdump" -p "$exe")

# PE32, not PE32+: the program runs as a 32-bit process.
if grep -qE $'^Magic\t+010b\t+\\(PE32\\)$' <<<"$headers"; then
  pass "PE32"
else
  fail "not a PE32 (32-bit) executable"
fi

# Subsystem 3: a console program, given the console it was started from.
if grep -qE $'^Subsystem\t+00000003\t+\\(Windows CUI\\)$' <<<"$headers"; then
  pass "console subsystem (Windows CUI)"
else
  fail "subsystem is not Windows CUI (console)"
fi

# Imports as "dll!name" lines, the DLL name in lower case (Windows matches it
# without regard to case); the member name is matched exactly.
imports=$(awk '
  /^\tDLL Name: / { dll = tolower($3); next }
  /^$/ { dll = "" }
  dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ { print dll "!" $NF }
' <<<"$headers")

if grep -qxF 'wmvcore.dll!WMCreateEditor' <<<"$imports"; then
  pass "imports WMCreateEditor from WMVCore.DLL"
elif grep -q '^wmvcore\.dll!WMCreateEditor@' <<<"$imports"; then
  fail "imports the decorated WMCreateEditor@4, which WMVCore.DLL does not export (import library made without dlltool -k)"
else
  fail "does not import WMCreateEditor from WMVCore.DLL"
fi

# -municode: the C runtime splits the UTF-16 command line for wmain.
if grep -qxF 'msvcrt.dll!__wgetmainargs' <<<"$imports"; then
  pass "wide start-up (__wgetmainargs)"
else
  fail "does not take its arguments from __wgetmainargs (wmain start-up, -municode)"
fi

# The title is printed by the C runtime's own wprintf.
if grep -qxF 'msvcrt.dll!wprintf' <<<"$imports"; then
  pass "prints with msvcrt.dll's wprintf"
else
  fail "does not import wprintf from msvcrt.dll"
fi

# Linked statically: the toolchain's runtime DLLs are not beside the program.
toolchain_dlls=$(cut -d'!' -f1 <<<"$imports" | sort -u | grep -E '^lib.*\.dll$' || true)
if [[ -z $toolchain_dlls ]]; then
  pass "no toolchain DLLs imported"
else
  fail "imports toolchain DLLs: $(tr '\n' ' ' <<<"$toolchain_dlls")"
fi

# Resource leaves as "type id address size" from the resource directory,
# where an entry's indentation says its level: type, name, language.
leaves=$(awk '
  /^The \.rsrc Resource Directory section:/ { in_rsrc = 1; next }
  !in_rsrc { next }
  /^$/ { in_rsrc = 0; next }
  {
    line = $0
    sub(/^[0-9a-f]+/, "", line)
    match(line, /^ +/)
    depth = RLENGTH
  }
  /Entry: ID: / {
    id = $0
    sub(/.*Entry: ID: /, "", id)
    sub(/,.*/, "", id)
    if (depth == 3) { type = id; name = "" }
    else if (depth == 5) { name = id }
    next
  }
  /Entry: name: / { if (depth == 3) type = "named"; else if (depth == 5) name = "named"; next }
  /Leaf: Addr: / {
    addr = $0; sub(/.*Addr: /, "", addr); sub(/,.*/, "", addr)
    size = $0; sub(/.*Size: /, "", size); sub(/,.*/, "", size)
    print type, name, addr, size
  }
' <<<"$headers")

manifests=$(awk '$1 == "0x000018"' <<<"$leaves")
manifest_count=$(grep -c . <<<"$manifests" || true)
manifest=""
if [[ $manifest_count -eq 0 ]]; then
  fail "no manifest resource (type 24)"
elif [[ $manifest_count -gt 1 ]]; then
  fail "$manifest_count manifest resources; Windows would read only one"
else
  read -r _ manifest_id manifest_rva manifest_size <<<"$manifests"
  if [[ $manifest_id != 0x000001 ]]; then
    fail "manifest resource has id $manifest_id, not 1 (the one read when the process starts)"
  else
    pass "manifest resource, type 24, id 1"
    image_base=$(awk '$1 == "ImageBase" { print $2 }' <<<"$headers")
    # .rsrc: VMA (image base included) and file offset.
    read -r rsrc_vma rsrc_file_offset < <("$objdump" -h "$exe" | awk '$2 == ".rsrc" { print $4, $6 }')
    offset=$((16#$rsrc_file_offset + 16#$image_base + manifest_rva - 16#$rsrc_vma))
    manifest=$(dd if="$exe" iflag=skip_bytes,count_bytes skip=$offset \
      count=$((manifest_size)) status=none | tr '\r\n\t' '   ')
  fi
fi

if [[ -n $manifest ]]; then
  level_elements=$(grep -oE '<requestedExecutionLevel[^>]*>' <<<"$manifest" || true)
  if [[ $(grep -c . <<<"$level_elements" || true) -ne 1 ]]; then
    fail "manifest has no single requestedExecutionLevel element"
  elif ! grep -qE '[[:space:]]level="asInvoker"' <<<"$level_elements"; then
    fail "manifest does not ask for level=\"asInvoker\": $level_elements"
  elif ! grep -qE '[[:space:]]uiAccess="false"' <<<"$level_elements"; then
    fail "manifest does not say uiAccess=\"false\": $level_elements"
  else
    pass "manifest: $level_elements"
  fi
fi

if [[ $failures -ne 0 ]]; then
  echo "$exe: $failures check(s) failed" >&2
  exit 1
fi
echo "$exe: all checks passed"
