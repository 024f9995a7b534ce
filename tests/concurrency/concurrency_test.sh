#!/usr/bin/env bash
# Concurrency: 8 runs at once, each with its own title, on the same file
# (two of them through a symbolic link to it). Runs read under a shared lock
# and write under the exclusive one; a run whose file was written by another
# after it read it is refused (ERROR_SHARING_VIOLATION, 32) and writes
# nothing. On a loaded machine, where each of the other runs' rewrites takes
# seconds, a run may wait its whole lock wait while they write in turn
# (ERROR_LOCK_VIOLATION, 33), having written nothing either. Each of the 8
# runs again after either until it lands, as a user would, and:
#  - the titles printed by the runs that landed form one chain: the first saw
#    the original title, every other one saw the title of the run that
#    landed before it (no update is lost, none is seen twice);
#  - the file ends valid, holding the last run's title, its media bytes
#    identical to the original's, with nothing left beside it.
# Rounds where the titles fit the header's padding (in-place writes), where
# they outgrow it (whole-file rewrites), and mixed.
#
# Usage: bash tests/concurrency/concurrency_test.sh PROGRAM [ROUNDS]
set -euo pipefail

fail() { echo "FAIL: concurrency_test: $*" >&2; exit 1; }
[[ $# -ge 1 ]] || fail "usage: concurrency_test.sh PROGRAM [ROUNDS]"
program=$(realpath "$1")
rounds=${2:-4}
[[ -x $program ]] || fail "no program at $program"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
python=/usr/bin/python3
[[ -x $python ]] || python=python3
asffile() { "$python" "$repo/bench/asffile.py" "$@"; }
header_of() { asffile layout "$1" | sed -E 's/^header=([0-9]+) .*/\1/'; }

export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export LC_ALL=C.UTF-8

work=$(mktemp -d "${TMPDIR:-/var/tmp}/asftitle-concurrency.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/files" "$work/out"

runs=8
passed=0
refused=0
timed_out=0
# PROGRAM TARGET TITLE OUT: runs the program until it is neither refused nor
# timed out waiting for the lock; OUT gets the landed run's output and
# OUT.status its status. (A run that wrote nothing printed its title all the
# same: only the landed run's output is kept.)
run_until_landed() {
  local target=$1 title=$2 out=$3 status attempt
  for (( attempt = 0; attempt < 200; ++attempt )); do
    status=0
    "$program" "$target" "$title" >"$out" 2>"$out.err" || status=$?
    case $status in
      32) echo refused >>"$out.refused" ;;
      33) echo waited >>"$out.waited" ;;
      *) break ;;
    esac
  done
  echo "$status" >"$out.status"
}
# KIND SIZE PADDING: titles of 8 to 20 units fit PADDING bytes or not.
one_round() {
  local kind=$1 size=$2 padding=$3 round=$4
  local original=$work/original.wma file=$work/files/song.wma
  rm -f "$work/files/"* "$work/files/".??* "$work/out/"* 2>/dev/null || true
  asffile make "$original" --size "$size" --title "Original" --padding "$padding" >/dev/null
  cp "$original" "$file"
  ln -s song.wma "$work/files/link.wma"
  local old_header original_size
  old_header=$(header_of "$original")
  original_size=$(stat -c %s "$original")

  local titles=() pids=() i title target
  for (( i = 0; i < runs; ++i )); do
    case $kind in
      in-place) title="Run $i of round $round" ;;
      rewrite) title="Run $i of round $round $(printf 'x%.0s' $(seq 1 $(( 3000 + i * 1500 ))))" ;;
      mixed) title="Run $i of round $round $( (( i % 2 )) && printf 'y%.0s' $(seq 1 $(( 4000 * i ))) || true)" ;;
    esac
    titles+=("$title")
    target=$file
    (( i % 4 == 3 )) && target=$work/files/link.wma
    run_until_landed "$target" "$title" "$work/out/$i.out" &
    pids+=($!)
  done
  local status
  for (( i = 0; i < runs; ++i )); do
    wait "${pids[i]}"
    status=$(cat "$work/out/$i.out.status")
    [[ $status -eq 0 ]] || fail "$kind round $round: run $i ended with status $status: $(head -c 300 "$work/out/$i.out.err")"
    [[ ! -s $work/out/$i.out.err ]] || fail "$kind round $round: run $i wrote to stderr: $(head -c 300 "$work/out/$i.out.err")"
    [[ ! -f $work/out/$i.out.refused ]] || refused=$(( refused + $(wc -l <"$work/out/$i.out.refused") ))
    [[ ! -f $work/out/$i.out.waited ]] || timed_out=$(( timed_out + $(wc -l <"$work/out/$i.out.waited") ))
  done

  # The chain of titles seen.
  local final
  final=$(asffile title "$file")
  local seen=() expected=("Original")
  for (( i = 0; i < runs; ++i )); do
    seen+=("$(cat "$work/out/$i.out")")
    [[ ${titles[i]} == "$final" ]] || expected+=("${titles[i]}")
  done
  [[ ${#expected[@]} -eq $runs ]] || fail "$kind round $round: the file's title is none of the runs'"
  if [[ $(printf '%s\n' "${seen[@]}" | sort) != $(printf '%s\n' "${expected[@]}" | sort) ]]; then
    fail "$kind round $round: the titles seen do not form one chain (an update was lost)"
  fi

  # A valid file, its media intact, nothing beside it but the link.
  asffile check "$file" >/dev/null || fail "$kind round $round: the file is damaged"
  [[ -f $file && ! -L $file && -L $work/files/link.wma ]] || fail "$kind round $round: the link or the file was replaced"
  local new_header media
  new_header=$(header_of "$file")
  media=$(( original_size - old_header ))
  [[ $(stat -c %s "$file") -eq $(( new_header + media )) ]] || fail "$kind round $round: wrong file size"
  cmp -s -i "$old_header:$new_header" -n "$media" "$original" "$file" \
    || fail "$kind round $round: the media bytes changed"
  local extra
  extra=$(find "$work/files" -mindepth 1 -maxdepth 1 ! -name song.wma ! -name link.wma -printf '%f ')
  [[ -z $extra ]] || fail "$kind round $round: files left beside it: $extra"
  (( ++passed ))
}

for (( round = 1; round <= rounds; ++round )); do
  one_round in-place 1048576 4096 "$round"
  one_round rewrite $(( 32 << 20 )) 0 "$round"
  one_round mixed $(( 8 << 20 )) 2048 "$round"
done
echo "concurrency_test: $passed rounds of $runs concurrent runs kept one chain of titles and the media intact ($refused runs refused and $timed_out timed out waiting for the lock, run again)"
echo "concurrency_test: $passed passed, 0 failed"
