#!/usr/bin/env bash
# The benchmark: builds asftitle (Release, in build-bench/), makes its input
# files in a temporary folder on the work disk, mounts a 4 GiB XFS image with
# reflink for the copy-on-write row, prints a Markdown table of medians with
# the targets, and removes everything it made.
#
#   bash bench/run.sh            full run (a few minutes)
#   bash bench/run.sh --quick    few runs, to try the harness
#
# Environment: ASFTITLE=path measures that program instead of building one;
# ASFTITLE_BASELINE=path times another build (an earlier version) beside it
# in the command line's rows;
# ASFTITLE_CORPUS_DIR the folder of real files (default ../shared/corpus
# beside the repository);
# BENCH_TMPDIR chooses the parent of the work folder (default /var/tmp, which
# must not be tmpfs). Exit status: 0 all targets met, 1 a target missed,
# other values an error.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=/usr/bin/python3

need=()
[[ -x /usr/bin/time ]] || need+=(time)
[[ -x $python ]] || need+=(python3)
command -v mkfs.xfs >/dev/null || need+=(xfsprogs)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v cc >/dev/null || need+=(gcc)
[[ -x $python ]] && $python -c 'import mutagen' 2>/dev/null || need+=(python3-mutagen)
if ((${#need[@]})); then
  echo "installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [[ -n ${ASFTITLE:-} ]]; then
  program=$(realpath "$ASFTITLE")
else
  echo "building asftitle (Release) in build-bench/" >&2
  log=$(mktemp)
  if ! { cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release \
           -DASFTITLE_BUILD_TESTS=OFF &&
         cmake --build "$repo/build-bench" -j2 --target asftitle; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    echo "the Release build failed" >&2
    exit 2
  fi
  rm -f "$log"
  program="$repo/build-bench/src/asftitle"
fi

parent=${BENCH_TMPDIR:-/var/tmp}
if [[ $(stat -f -c %T "$parent") == tmpfs ]]; then
  echo "$parent is tmpfs; set BENCH_TMPDIR to a folder on a disk" >&2
  exit 2
fi
work=$(mktemp -d "$parent/asftitle-bench.XXXXXX")
mnt="$work/xfs"
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" || umount -l "$mnt" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir "$work/files" "$mnt"

xfs_args=()
if [[ $(id -u) -ne 0 ]]; then
  xfs_args=(--xfs-note "mounting needs root")
elif ! { truncate -s 4G "$work/xfs.img" &&
         mkfs.xfs -q -m reflink=1 "$work/xfs.img" >/dev/null 2>&1; }; then
  xfs_args=(--xfs-note "mkfs.xfs with reflink failed")
elif ! mount -o loop "$work/xfs.img" "$mnt" 2>/dev/null; then
  xfs_args=(--xfs-note "loop mount not permitted")
else
  xfs_args=(--xfs "$mnt")
fi
[[ ${xfs_args[0]} == --xfs ]] || echo "XFS row skipped: ${xfs_args[1]}" >&2

# Real files from other writers, for the layout table, where present.
corpus=${ASFTITLE_CORPUS_DIR:-$repo/../shared/corpus}
corpus_args=()
if [[ -d $corpus ]]; then corpus_args=(--corpus "$corpus"); else echo "no real files in $corpus: layout table skipped" >&2; fi

cd "$repo/bench"
status=0
"$python" bench.py --program "$program" --work "$work/files" "${xfs_args[@]}" "${corpus_args[@]}" "$@" ||
  status=$?

# The command line's costs: the listing and the floor of an in-place retitle.
quick=()
for arg in "$@"; do [[ $arg == --quick ]] && quick=(--quick); done
echo
line_status=0
baseline=()
[[ -n ${ASFTITLE_BASELINE:-} ]] && baseline=(--baseline "$(realpath "$ASFTITLE_BASELINE")")
"$python" command_line.py --program "$program" --work "$work/command-line" "${quick[@]}" \
  "${baseline[@]}" ||
  line_status=$?
((line_status > status)) && status=$line_status
exit "$status"
