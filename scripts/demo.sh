#!/usr/bin/env bash
# Builds the asftitle program alone (no tests), showing the build's progress,
# then retitles a copy of the bundled sample: shows the old title, the new
# one, and the title read back from the file.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '\n== %s\n' "$*"; }

say "configuring the release build in build/release"
cmake --preset release >/dev/null
say "building the program (build/release/src/asftitle)"
cmake --build --preset release -j2 --target asftitle

sample=build/release/sample.wma
cp tests/data/sample.wma "$sample"
new_title="A new title for the sample"
say "retitling a copy of the bundled sample ($sample)"

# Each run on its own line, so that set -e stops the demo when it fails (a
# status inside echo's arguments would be lost).
old_title=$(build/release/src/asftitle "$sample" "$new_title")
echo "old title:       $old_title"
echo "new title:       $new_title"
# The query prints the title the file now holds, and changes nothing.
read_back=$(build/release/src/asftitle "$sample")
echo "title read back: $read_back"
if [[ -z $old_title || $old_title == "$new_title" || $read_back != "$new_title" ]]; then
  echo "demo: FAIL: the title read back is not the one stored" >&2
  exit 1
fi
