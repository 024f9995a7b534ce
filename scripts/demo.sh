#!/usr/bin/env bash
# Builds asftitle and retitles a copy of the bundled sample: shows the old
# title, the new one, and the title read back from the file.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release -j2 >/dev/null

sample=build/release/sample.wma
cp tests/data/sample.wma "$sample"
new_title="A new title for the sample"

echo "old title:       $(build/release/src/asftitle "$sample" "$new_title")"
echo "new title:       $new_title"
# Retitling again prints the title the file now holds.
echo "title read back: $(build/release/src/asftitle "$sample" "$new_title")"
