#!/usr/bin/env bash
# The Windows build in CI: installs Debian's mingw-w64 toolchain, builds the
# windows preset from scratch, checks the program and shows that the check
# rejects broken builds. Installing needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686)
as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null

rm -rf build/windows
cmake --preset windows
cmake --build --preset windows

bash scripts/check-windows-exe.sh build/windows/src/asftitle.exe
bash tests/windows/broken_build_test.sh
