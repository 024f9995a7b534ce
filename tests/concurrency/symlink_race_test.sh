#!/usr/bin/env bash
# A folder swapped under the program: the folder that leads to the file is
# another user's, who swaps their folder in it, in a loop of renameat2
# (RENAME_EXCHANGE), with a link to one of root's folders, while the
# program retitles the file through that path again and again, each time
# growing the header, so that the file is replaced. No run may touch the
# file in root's folder (a replacement renamed there would put the other
# user's bytes in its place); every run leaves in the user's folder the old
# file or, when it ends with 0, the retitled one, with nothing beside it.
#
# Usage: bash tests/concurrency/symlink_race_test.sh PROGRAM [SECONDS]
set -euo pipefail

fail() { echo "FAIL: symlink_race_test: $*" >&2; exit 1; }
[[ $# -ge 1 ]] || fail "usage: symlink_race_test.sh PROGRAM [SECONDS]"
program=$(realpath "$1")
seconds=${2:-3}
[[ -x $program ]] || fail "no program at $program"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/tests/support/skip.sh"
python=/usr/bin/python3
[[ -x $python ]] || skip symlink_race_test "needs /usr/bin/python3 to swap the folders"

export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
work=$(mktemp -d "${TMPDIR:-/var/tmp}/asftitle-symlink-race.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/secret" "$work/shared" "$work/shared/album"
"$python" "$repo/bench/asffile.py" make "$work/original.wma" --size 65536 --title "Old" >/dev/null
head -c 100000 /dev/urandom >"$work/secret/song.wma"
chmod 600 "$work/secret/song.wma"
ln -s "$work/secret" "$work/shared/decoy"

"$python" - "$program" "$work" "$seconds" <<'PYTHON' || exit 1
import ctypes, os, subprocess, sys, time

program, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
shared = os.path.join(work, "shared")
secret = os.path.join(work, "secret")
# The user's folder, wherever the swaps put it.
theirs = os.open(os.path.join(shared, "album"), os.O_RDONLY | os.O_DIRECTORY)

def fail(message):
    sys.exit("FAIL: symlink_race_test: " + message)

# The other user: swaps the folder and the link as fast as it can.
swapper = os.fork()
if swapper == 0:
    libc = ctypes.CDLL(None, use_errno=True)
    album, decoy = os.fsencode(shared + "/album"), os.fsencode(shared + "/decoy")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if libc.renameat2(-100, album, -100, decoy, 2) != 0:  # AT_FDCWD, RENAME_EXCHANGE
            os._exit(1)
    os._exit(0)

with open(os.path.join(work, "original.wma"), "rb") as f:
    original = f.read()
with open(os.path.join(secret, "song.wma"), "rb") as f:
    secret_bytes = f.read()
title = "New title " + "x" * 3000
runs = landed = hits = 0
try:
    while True:
        ended, swapped = os.waitpid(swapper, os.WNOHANG)
        if ended:
            swapper = None
            break
        fd = os.open("song.wma", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=theirs)
        os.write(fd, original)
        os.close(fd)
        status = subprocess.run([program, shared + "/album/song.wma", title],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        runs += 1
        with open(os.path.join(secret, "song.wma"), "rb") as f:
            hit = f.read() != secret_bytes
        if hit:
            hits += 1
            with open(os.path.join(secret, "song.wma"), "wb") as f:
                f.write(secret_bytes)
        with open(os.open("song.wma", os.O_RDONLY, dir_fd=theirs), "rb") as f:
            retitled = f.read() != original
        if status == 0 and not hit:
            landed += 1
            if not retitled:
                fail(f"run {runs} ended with 0 but the file in the user's folder kept its old title")
        elif retitled:
            fail(f"run {runs} ended with {status} but changed the file in the user's folder")
        for folder in (theirs, secret):
            if os.listdir(folder) != ["song.wma"]:
                fail(f"run {runs} left files beside the file: {os.listdir(folder)}")
finally:
    if swapper is not None:
        os.kill(swapper, 9)
        os.waitpid(swapper, 0)
print(f"symlink_race_test: {runs} runs while the folder was swapped, {landed} retitled the file, "
      f"{hits} touched the other folder's file")
if swapped != 0:
    fail("the folder swapper failed")
if runs == 0 or landed == 0:
    fail(f"no run retitled the file ({runs} runs): the race was not tried")
if hits:
    fail(f"{hits} runs changed the file in the other folder")
PYTHON
echo "symlink_race_test: 1 passed, 0 failed"
