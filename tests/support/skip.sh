# Sourced by the shell tests: skip NAME REASON... ends a test that cannot run
# here (a checker is missing, a privilege is lacking). It prints SKIP and
# exits 77, which ctest reports as skipped (SKIP_RETURN_CODE, set by
# asftitle_add_shell_test in tests/CMakeLists.txt); under CI=true, where CI
# installs everything and runs as root, it fails instead (exit 1).
skip() {
  local name=$1
  shift
  if [[ ${CI:-} == true ]]; then
    echo "FAIL: $name: a skip under CI=true, where nothing may be skipped: $*" >&2
    exit 1
  fi
  echo "SKIP: $name: $*"
  exit 77
}
