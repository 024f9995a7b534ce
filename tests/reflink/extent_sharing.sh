#!/usr/bin/env bash
# A title change that outgrows the header, made on XFS with reflink, must put
# the media bytes of the new file on the extents the original used (shared,
# not copied): the header grows by whole blocks, so the data keeps its offset
# within a block and the copy of it can be a clone.
#
# Usage: tests/reflink/extent_sharing.sh [path/to/asftitle]
# Without an argument the program is built in build-reflink/ (Release).
# Needs root, a loop device and XFS; where mounting is not permitted the
# test is skipped (exit 0, a SKIP line says why; under CI=true it fails).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
asffile="$repo/bench/asffile.py"
python=/usr/bin/python3
[[ -x $python ]] || python=python3

source "$repo/tests/support/skip.sh"
fail() { echo "FAIL: extent_sharing: $*" >&2; exit 1; }

if [[ $# -ge 1 ]]; then
  program=$(realpath "$1")
else
  cmake -S "$repo" -B "$repo/build-reflink" -DCMAKE_BUILD_TYPE=Release \
    -DASFTITLE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$repo/build-reflink" -j2 --target asftitle >/dev/null
  program="$repo/build-reflink/src/asftitle"
fi
[[ -x $program ]] || fail "no program at $program"

[[ $(id -u) -eq 0 ]] || skip extent_sharing "needs root to loop-mount an XFS image"
if ! command -v mkfs.xfs >/dev/null && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq xfsprogs >/dev/null 2>&1 || true
fi
command -v mkfs.xfs >/dev/null || skip extent_sharing "mkfs.xfs is missing (Debian package xfsprogs)"
grep -qw xfs /proc/filesystems || modprobe xfs 2>/dev/null || true

work=$(mktemp -d "${TMPDIR:-/var/tmp}/asftitle-reflink.XXXXXX")
mnt="$work/mnt"
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" || umount -l "$mnt" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$mnt"
truncate -s 1G "$work/xfs.img"
mkfs.xfs -q -m reflink=1 "$work/xfs.img" >/dev/null 2>&1 ||
  skip extent_sharing "mkfs.xfs cannot make a file system with reflink here"
mount -o loop "$work/xfs.img" "$mnt" 2>/dev/null ||
  skip extent_sharing "mounting a loop device is not permitted here"

media="$mnt/media.wma"
kept="$mnt/original.wma"
"$python" "$asffile" make "$media" --size $((64 << 20)) --title "x" >/dev/null
cp --reflink=always "$media" "$kept"  # keeps the original's extents alive
sync -f "$mnt"

layout() { "$python" "$asffile" layout "$1"; }
field() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p"; }
used_bytes() { sync -f "$mnt"; echo $(( ($(stat -f -c '%b' "$mnt") - $(stat -f -c '%f' "$mnt")) * $(stat -f -c '%S' "$mnt") )); }

old_header=$(layout "$media" | field header)
old_inode=$(stat -c %i "$media")
block=$(stat -c %o "$media")
used_before=$(used_bytes)

title="A title long enough that the header has to grow"
printed=$(timeout 300 "$program" "$media" "$title") || fail "asftitle exited with status $?"
[[ $printed == "x" ]] || fail "printed '$printed' as the old title, expected 'x'"
sync -f "$mnt"

[[ $("$python" "$asffile" title "$media") == "$title" ]] || fail "the new title was not stored"
"$python" "$asffile" check "$media" || fail "sizes in the rewritten file disagree"
[[ $(stat -c %i "$media") != "$old_inode" ]] ||
  fail "the title was changed in place; this test needs a rewrite"
new_header=$(layout "$media" | field header)
growth=$((new_header - old_header))
(( growth > 0 && growth % block == 0 )) ||
  fail "the header grew by $growth bytes, not a whole multiple of the $block-byte block"
cmp -s -i "$old_header:$new_header" "$kept" "$media" ||
  fail "the media bytes after the header differ from the original's"

extents=$("$python" "$asffile" shared "$media" "$new_header") || fail "FIEMAP failed on $media"
read -r shared data <<<"$extents"
if (( shared < data - 2 * block )); then
  command -v xfs_io >/dev/null && xfs_io -r -c "fiemap -v" "$media" >&2
  fail "only $shared of $data media bytes share extents with the original (copied, not cloned)"
fi
used_after=$(used_bytes)
grown=$((used_after - used_before))
(( grown < data / 8 )) ||
  fail "used space grew by $grown bytes for $data media bytes (copied, not cloned)"

echo "PASS: extent_sharing: $shared of $data media bytes shared with the original;" \
  "header grew by $growth bytes; used space grew by $grown bytes"
