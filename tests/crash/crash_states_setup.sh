# Sourced by the power-loss tests of this folder, with the test's name and
# its arguments: source crash_states_setup.sh NAME "$@". It checks the usage
# (one argument, PROGRAM), skips where strace is missing, and sets
#   fail MESSAGE   the test's failure;
#   program        the program's absolute path;
#   repo, sample   the repository and the sample file;
#   python         the Python 3 that runs the model (powerloss.py here);
#   work           a scratch folder removed at exit.
test_name=$1
fail() { echo "FAIL: $test_name: $*" >&2; exit 1; }
[[ $# -eq 2 ]] || fail "usage: ${test_name}_test.sh PROGRAM"
program=$(realpath "$2")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/tests/support/skip.sh"
command -v strace >/dev/null || skip "$test_name" "strace is not installed"
python=/usr/bin/python3
[[ -x $python ]] || python=python3

export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
work=$(mktemp -d "${TMPDIR:-/var/tmp}/asftitle-$test_name.XXXXXX")
trap 'rm -rf "$work"' EXIT
sample=$repo/tests/data/sample.wma
