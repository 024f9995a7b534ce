#!/usr/bin/env bash
# Crash test: a title change that outgrows the header makes asftitle rewrite
# the whole file; kill it with SIGKILL at random moments of that rewrite and
# check, after every kill, that the path holds a complete file, either the
# old one byte for byte or the new one (new title, media bytes identical to
# the original's), and that no junk is left: an unnamed temporary file dies
# with the process, and a named one (the moment between naming it and
# renaming it) is removed by the next run under the file's lock.
#
# Usage: bash tests/crash/crash_test.sh PROGRAM [--size BYTES] [--kills N] [--seed N] [--in-place]
#   --size   file size (default 268435456, 256 MiB)
#   --kills  kills that must land while the program runs (default 60)
#   --seed   seed of the random kill moments (default: from the clock; printed)
#   --in-place  instead, a title of the same length in a header that holds
#            a large object (as album art would) after the Content
#            Description: the change stays in one page, so it is made in
#            place, by a write of that page after the whole header, many
#            pages long, is read and checked; the file must be the old one
#            or exactly the one an uninterrupted run makes. (A longer title would shift every byte after it across
#            pages; the program replaces the file then, as in the default
#            mode.)
# Works in ${TMPDIR:-/var/tmp}; needs about 3 x SIZE free there.
set -euo pipefail

fail() { echo "FAIL: crash_test: $*" >&2; exit 1; }
[[ $# -ge 1 ]] || fail "usage: crash_test.sh PROGRAM [--size BYTES] [--kills N] [--seed N]"
program=$(realpath "$1")
shift
size=268435456
kills_wanted=60
in_place=0
mode=rewrite
seed=$(( $(date +%s%N) % 1000000 ))
while [[ $# -gt 0 ]]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --kills) kills_wanted=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --in-place) in_place=1; mode="in-place write"; shift ;;
    *) fail "unknown option $1" ;;
  esac
done
[[ -x $program ]] || fail "no program at $program"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
python=/usr/bin/python3
[[ -x $python ]] || python=python3
asffile() { "$python" "$repo/bench/asffile.py" "$@"; }

# The program leaves its editor to process exit by design: no
# leak report for that in a sanitizer build.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export LC_ALL=C.UTF-8

work=$(mktemp -d "${TMPDIR:-/var/tmp}/asftitle-crash.XXXXXX")
trap 'rm -rf "$work"' EXIT
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
(( free_kib > 3 * size / 1024 + 65536 )) || fail "needs $((3 * size / 1048576)) MiB free in $work"

mkdir "$work/original" "$work/edited"
original=$work/original/song.wma
file=$work/edited/song.wma
old_title="Old title"
# Longer than the header's padding (none), so the whole file is rewritten.
new_title="A new title far longer than the old one, which the header has no room for"
if (( in_place )); then
  new_title="New title"  # as long as the old one: only its own bytes change
  # Header: File Properties, Content Description, an object of random bytes
  # (half of SIZE, at most 32 MiB), 4 KiB of Padding; then Data of at most
  # 1 MiB, so that the kills land in the header's write more often than in
  # the flush of media pages.
  "$python" - "$original" "$size" "$old_title" <<'PY'
import os, struct, sys, uuid
path, size, title = sys.argv[1], int(sys.argv[2]), sys.argv[3]
guid = lambda text: uuid.UUID(text).bytes_le
def obj(text, body):
    return guid(text) + struct.pack("<Q", 24 + len(body)) + body
stored = (title + "\0").encode("utf-16-le")
big = min(size // 2, 32 << 20)
children = [
    obj("8CABDCA1-A947-11CF-8EE4-00C00C205365", bytes(16) + struct.pack("<Q", 0) + bytes(40)
        + struct.pack("<I", 2) + bytes(12)),
    obj("75B22633-668E-11CF-A6D9-00AA0062CE6C", struct.pack("<5H", len(stored), 0, 0, 0, 0) + stored),
    obj("12345678-1234-4234-8234-123456789ABC", os.urandom(big)),
    obj("1806D474-CADF-4509-A4BA-9AABCB96AAE8", bytes(4096)),
]
header = b"".join(children)
media = max(min(size - 30 - len(header) - 50, 1 << 20), 0)
with open(path, "wb") as f:
    f.write(guid("75B22630-668E-11CF-A6D9-00AA0062CE6C")
            + struct.pack("<QIBB", 30 + len(header), len(children), 1, 2) + header)
    f.write(guid("75B22636-668E-11CF-A6D9-00AA0062CE6C") + struct.pack("<Q", 50 + media)
            + bytes(16) + struct.pack("<Q", 0) + b"\x01\x01")
    left = media
    while left:
        chunk = os.urandom(min(left, 1 << 20))
        f.write(chunk)
        left -= len(chunk)
PY
  # What an uninterrupted run makes.
  reference=$work/original/reference.wma
  cp "$original" "$reference"
  "$program" "$reference" "$new_title" >/dev/null || fail "an uninterrupted in-place run failed"
  cmp -s "$original" "$reference" && fail "the in-place run changed nothing"
  [[ $(stat -c %s "$reference") -eq $(stat -c %s "$original") ]] || fail "the title did not fit in place"
else
  asffile make "$original" --size "$size" --title "$old_title" >/dev/null
fi
old_header=$(asffile layout "$original" | sed -E 's/^header=([0-9]+) .*/\1/')
original_size=$(stat -c %s "$original")
cp "$original" "$file"

# What may sit beside the file after a kill: nothing, or the temporary file
# of ours, named after the file, which the next run that changes the file
# removes.
leftovers() { find "$work/edited" -mindepth 1 -maxdepth 1 ! -name song.wma -printf '%f\n'; }
check_leftovers_are_ours() {
  local name
  while IFS= read -r name; do
    [[ $name == ".asftitle-song.wma" ]] || fail "junk left beside the file: $name"
  done < <(leftovers)
}

# The file is the original byte for byte, or completely retitled: "old" or
# "new" on stdout.
check_file() {
  [[ -f $file && ! -L $file ]] || fail "no regular file at the path after a kill"
  if cmp -s "$original" "$file"; then
    echo old
    return
  fi
  if (( in_place )); then
    cmp -s "$reference" "$file" || fail "the file is neither the old one nor the retitled one" \
      "(first difference from the retitled one: $(cmp "$reference" "$file" 2>&1 | head -1))"
    echo new
    return
  fi
  asffile check "$file" >/dev/null || fail "the file is damaged: $(asffile layout "$file" 2>&1)"
  local title
  title=$(asffile title "$file")
  [[ $title == "$new_title" ]] || fail "the file has neither title: '$title'"
  local new_header
  new_header=$(asffile layout "$file" | sed -E 's/^header=([0-9]+) .*/\1/')
  local media=$(( original_size - old_header ))
  [[ $(stat -c %s "$file") -eq $(( new_header + media )) ]] || fail "the new file has the wrong size"
  cmp -s -i "$old_header:$new_header" -n "$media" "$original" "$file" \
    || fail "the media bytes of the new file differ from the original's"
  echo new
}

# Files that merely look like temporary files of ours are someone else's:
# a run leaves them alone.
lookalikes=(".song.wma.asftitle-Zz0123" ".asftitle-$(stat -c %i "$file")" ".asftitle-song.wma")
for name in "${lookalikes[@]}"; do head -c 4096 "$original" >"$work/edited/$name"; done
"$program" "$file" "$old_title" >/dev/null || fail "a run beside look-alikes failed ($?)"
for name in "${lookalikes[@]}"; do
  [[ -f $work/edited/$name ]] || fail "a run removed a file it did not make: $name"
  rm -f "$work/edited/$name"
done
cmp -s "$original" "$file" || fail "a run that changed no title changed the file"

# Uninterrupted runs give the length of a rewrite (the shortest of three).
duration_ns=0
for (( i = 0; i < 3; ++i )); do
  start=$(date +%s%N)
  "$program" "$file" "$new_title" >/dev/null || fail "an uninterrupted run failed ($?)"
  took=$(( $(date +%s%N) - start ))
  (( duration_ns == 0 || took < duration_ns )) && duration_ns=$took
  [[ $(check_file) == new ]] || fail "an uninterrupted run did not retitle the file"
  [[ -z $(leftovers) ]] || fail "an uninterrupted run left files: $(leftovers | tr '\n' ' ')"
  cp "$original" "$file"
done
echo "crash_test: ${size}-byte file, a $mode takes $(( duration_ns / 1000000 )) ms; seed $seed"

RANDOM=$seed
kills=0 old=0 new=0 finished=0 named_leftovers=0 iterations=0
max_iterations=$(( kills_wanted * 8 ))
while (( kills < kills_wanted )); do
  (( ++iterations <= max_iterations )) || fail "only $kills of $kills_wanted kills landed in $max_iterations runs"
  # A moment in the run, in microseconds: every other one uniform over 110%
  # of its length, the others over its last 40%, where the new file is
  # synced, named and renamed into place.
  span_us=$(( duration_ns * 11 / 10000 + 1 ))
  from_us=0
  (( iterations % 2 == 0 )) && from_us=$(( duration_ns * 6 / 10000 ))
  delay_us=$(( from_us + (RANDOM * 32768 + RANDOM) % (span_us - from_us) ))
  "$program" "$file" "$new_title" >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%06d' $(( delay_us / 1000000 )) $(( delay_us % 1000000 )))"
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  { wait "$pid"; } 2>/dev/null || status=$?
  if (( status == 137 )); then
    (( ++kills ))
  elif (( status == 0 )); then
    # Finished first: aim earlier from now on (a loaded machine runs faster
    # or slower than the timed runs did).
    (( ++finished ))
    duration_ns=$(( duration_ns * 9 / 10 ))
  else
    fail "a run ended with status $status before the kill"
  fi

  state=$(check_file)
  check_leftovers_are_ours
  if [[ -n $(leftovers) ]]; then
    (( ++named_leftovers ))
    # The next run that changes the file removes them under its lock (a run
    # that changes nothing writes nothing, that removal included).
    "$program" "$file" "Cleaning run" >/dev/null || fail "the run after a kill failed"
    [[ -z $(leftovers) ]] || fail "the next run did not remove: $(leftovers | tr '\n' ' ')"
    [[ $(asffile title "$file") == "Cleaning run" ]] || fail "the cleaning run did not retitle the file"
    cp "$original" "$file"
  fi
  if [[ $state == new ]]; then
    (( status == 137 )) && (( ++new ))
    cp "$original" "$file"
  else
    (( ++old ))
  fi
done

# A final run to completion leaves exactly the retitled file.
"$program" "$file" "$new_title" >/dev/null || fail "the final run failed"
[[ $(check_file) == new ]] || fail "the final run did not retitle the file"
[[ -z $(leftovers) ]] || fail "the final run left files: $(leftovers | tr '\n' ' ')"

echo "crash_test: $kills kills during the $mode: $old left the old file, $new the new one;" \
  "$named_leftovers left a named temporary file that the next run removed;" \
  "$finished runs finished before their kill"
echo "crash_test: 1 passed, 0 failed"
