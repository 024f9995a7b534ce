#!/usr/bin/env bash
# The manual page renders without a warning; its exit status list names the
# same statuses with the same exit codes as the README's table; and the
# options that --help lists are those of the page's OPTIONS and the README's
# Usage, so the three cannot drift apart.
# usage: man_page_test.sh BUILT_PAGE README PROGRAM
set -u
page=$1 readme=$2 program=$3
source "$(dirname "${BASH_SOURCE[0]}")/../support/skip.sh"

for tool in groff mandoc; do
  if ! command -v "$tool" >/dev/null; then
    skip man_page "$tool is not installed (apt-get install groff mandoc)"
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

complaints=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[[ -z $complaints ]] || fail "groff: $complaints"
complaints=$(mandoc -Tlint -W warning "$page" 2>&1)
[[ -z $complaints ]] || fail "mandoc: $complaints"

# "NAME (VALUE) CODE" for every row of the README's status table.
readme_statuses=$(awk -F'|' '
  /^## Exit status/ { in_section = 1; next }
  /^## / { in_section = 0 }
  in_section && /^\| `/ {
    status = $2
    gsub(/`|HRESULT_FROM_WIN32\(|\)`/, "", status)
    gsub(/^ +| +$/, "", status)
    code = $4
    gsub(/ /, "", code)
    print status, code
  }' "$readme" | sort)
# "NAME (VALUE) CODE" for every status named with its value under each
# ".B CODE" of the page's EXIT STATUS section.
page_statuses=$(awk '
  /^\.SH "EXIT STATUS"/ { in_section = 1; next }
  /^\.SH / { in_section = 0 }
  !in_section { next }
  /^\.B [0-9]+$/ { code = $2; next }
  /^\.(TP|PP)/ { code = ""; next }
  code != "" {
    line = $0
    while (match(line, /[A-Z][A-Z0-9_]+ \((0x[0-9A-F]+|0)\)/)) {
      print substr(line, RSTART, RLENGTH), code
      line = substr(line, RSTART + RLENGTH)
    }
  }' "$page" | sort)

if [[ -z $readme_statuses ]]; then
  fail "no status table found in $readme"
elif [[ $readme_statuses != "$page_statuses" ]]; then
  fail "the page's exit statuses differ from the README's:"
  diff <(echo "$readme_statuses") <(echo "$page_statuses")
else
  echo "ok: $(wc -l <<<"$readme_statuses") statuses, as in the README"
fi
# The option names in a text: -x, --word and -- alone, one a line.
option_names() {
  tr -s ' ,|[]()"' '\n' | grep -xE -- '-[A-Za-z0-9]|--[a-z][a-z-]*|--' | sort -u
}
help_text=$("$program" --help)
help_options=$(option_names <<<"$help_text")
# The page's OPTIONS: the tag line after each .TP.
page_options=$(awk '
  /^\.SH OPTIONS/ { in_section = 1; next }
  /^\.SH / { in_section = 0 }
  in_section && tagged { print; tagged = 0; next }
  in_section && /^\.TP/ { tagged = 1 }' "$page" | sed -e 's/\\-/-/g' -e 's/^\.[A-Z]* //' | option_names)
# The README's Usage: its block of command lines.
readme_options=$(awk '
  /^## Usage/ { in_section = 1; next }
  /^## / { in_section = 0 }
  in_section && /^```/ { in_block = !in_block; next }
  in_section && in_block' "$readme" | option_names)
if [[ -z $help_options ]]; then
  fail "--help names no option"
elif [[ $help_options != "$page_options" || $help_options != "$readme_options" ]]; then
  fail "the options differ between --help, the page and the README:"
  diff <(echo "$help_options") <(echo "$page_options")
  diff <(echo "$help_options") <(echo "$readme_options")
else
  echo "ok: $(wc -l <<<"$help_options") options, the same in --help, the page and the README"
fi
[[ $help_text == *"asftitle(1)"* && $help_text == *"EXIT STATUS"* ]] ||
  fail "--help does not name the page and its exit status table"

[[ $failures -eq 0 ]]
