#!/usr/bin/env bash
# Compares this tree's asftitle with the one of BASE_COMMIT (default: the
# parent of the first commit not on main, else HEAD~1), both built Release
# in a scratch folder outside the repository, on the files of
# bench/compare.py, and prints its table.
#
#   bash bench/compare.sh [BASE_COMMIT] [compare.py options]
#
# Environment: BENCH_TMPDIR chooses the parent of the scratch folder
# (default /var/tmp, which must not be tmpfs).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -gt 0 && $1 != -* ]]; then
  base_commit=$1
  shift
else
  base_commit=$(git -C "$repo" merge-base HEAD main 2>/dev/null || git -C "$repo" rev-parse HEAD~1)
fi
parent=${BENCH_TMPDIR:-/var/tmp}
if [[ $(stat -f -c %T "$parent") == tmpfs ]]; then
  echo "$parent is tmpfs; set BENCH_TMPDIR to a folder on a disk" >&2
  exit 2
fi
work=$(mktemp -d "$parent/asftitle-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

build() {  # SOURCE BUILD_DIR
  local log="$work/build.log"
  if ! { cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DASFTITLE_BUILD_TESTS=OFF &&
         cmake --build "$2" -j2 --target asftitle; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "the Release build of $1 failed" >&2
    exit 2
  fi
}
echo "building $base_commit and this tree (Release)" >&2
mkdir "$work/base-source" "$work/files"
git -C "$repo" archive "$base_commit" | tar -x -C "$work/base-source"
build "$work/base-source" "$work/base-build"
build "$repo" "$work/new-build"

cd "$repo/bench"
/usr/bin/python3 compare.py --base "$work/base-build/src/asftitle" \
  --program "$work/new-build/src/asftitle" --work "$work/files" "$@"
