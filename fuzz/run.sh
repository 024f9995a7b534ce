#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and
# UndefinedBehaviorSanitizer, replays every kept regression input, then fuzzes
# each target for SECONDS_PER_TARGET seconds from the seeds in
# fuzz/corpus/<target>/ (and ../shared/corpus when present).
#
# Usage: bash fuzz/run.sh SECONDS_PER_TARGET [TARGET...]
#   TARGET: header, editor (default: both)
# Environment: ASFTITLE_FUZZ_BUILD (build folder, default build/fuzz),
#   ASFTITLE_FUZZ_JOBS (parallel fuzzing jobs per target, default 1).
#
# Fails on any crash, leak, timeout (over 10 s for one input), excess memory
# (over 2 GiB) or sanitizer report. A failing input is left in
# <build>/artifacts/<target>/; keep it as fuzz/regressions/<target>/<name>
# once the fault is fixed.
set -euo pipefail

usage() { echo "usage: bash fuzz/run.sh SECONDS_PER_TARGET [header|editor ...]" >&2; exit 2; }
[[ $# -ge 1 && $1 =~ ^[0-9]+$ ]] || usage
seconds=$1
shift
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(header editor)

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ASFTITLE_FUZZ_BUILD:-$repo/build/fuzz}
shared_corpus=$repo/../shared/corpus

# libFuzzer and the sanitizer runtimes come with Debian's libclang-rt-14-dev.
if ! command -v clang++ >/dev/null || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "fuzz: installing clang and libclang-rt-14-dev"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
  else
    echo "fuzz: FAIL: clang++ with libFuzzer is missing (Debian: clang libclang-rt-14-dev)" >&2
    exit 1
  fi
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
flags+=" -fno-omit-frame-pointer -g -O1"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DASFTITLE_BUILD_FUZZERS=ON -DASFTITLE_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}" >"$build.build.log" 2>&1 \
  || { tail -50 "$build.build.log" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1
common=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=1048576 -print_final_stats=1)

status=0
for target in "${targets[@]}"; do
  binary=$build/fuzz/${target}_fuzz
  [[ -x $binary ]] || { echo "fuzz: FAIL: no target $binary" >&2; exit 1; }
  artifacts=$build/artifacts/$target/
  mkdir -p "$artifacts"

  # 1. Every input that ever found a fault, and every seed, once each.
  replay=()
  for folder in "$repo/fuzz/regressions/$target" "$repo/fuzz/corpus/$target"; do
    [[ -d $folder ]] || { echo "fuzz: FAIL: no folder $folder" >&2; exit 1; }
    replay+=("$folder"/*)
  done
  if [[ ${#replay[@]} -gt 0 ]]; then
    echo "fuzz: $target: replaying ${#replay[@]} regression and seed inputs"
    if ! "$binary" "${common[@]}" -artifact_prefix="$artifacts" "${replay[@]}" \
        >"$build/$target.replay.log" 2>&1; then
      tail -60 "$build/$target.replay.log" >&2
      echo "fuzz: FAIL: $target: a kept input fails again" >&2
      status=1
      continue
    fi
  fi

  # 2. Fuzzing for the time given, from the seeds; new inputs go to a
  # scratch corpus, never into the repository.
  [[ $seconds -gt 0 ]] || continue
  scratch=$build/corpus/$target
  mkdir -p "$scratch"
  seeds=("$repo/fuzz/corpus/$target")
  [[ -d $shared_corpus ]] && seeds+=("$shared_corpus")
  log=$build/$target.fuzz.log
  echo "fuzz: $target: fuzzing for ${seconds}s from ${seeds[*]}"
  jobs=${ASFTITLE_FUZZ_JOBS:-1}
  parallel=()
  [[ $jobs -gt 1 ]] && parallel=(-fork="$jobs")
  if "$binary" "${common[@]}" "${parallel[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$artifacts" "$scratch" "${seeds[@]}" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$log" \
      | sed "s/^/fuzz: $target: /" || true
  else
    tail -80 "$log" >&2
    echo "fuzz: FAIL: $target: see $log; the input is in $artifacts" >&2
    status=1
  fi
done

if [[ $status -eq 0 ]]; then
  echo "fuzz: ${#targets[@]} passed, 0 failed"
else
  echo "fuzz: FAILED" >&2
fi
exit $status
