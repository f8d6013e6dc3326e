#!/usr/bin/env bash
# Runs every test: the host build's tests, the address and thread sanitizer
# builds' tests and the armhf build's tests under qemu-arm, then builds and
# packages the module's own image. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: scripts/test.sh [--skip-setup] [--only host|asan|tsan|armhf|module] [--help]
  --skip-setup   do not check the Debian packages first
  --only LEG     build and test one leg only
exit: 0 every leg passed, 1 a leg failed, 2 bad options
USAGE
}
die_usage() { echo "test.sh: $*; see scripts/test.sh --help" >&2; exit 2; }

skip_setup=0
only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --skip-setup) skip_setup=1 ;;
    --only) [[ $# -ge 2 ]] || die_usage "--only needs a value"; only="$2"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) die_usage "unknown option $1" ;;
  esac
  shift
done
[[ -z "$only" || "$only" =~ ^(host|asan|tsan|armhf|module)$ ]] || die_usage "--only takes host, asan, tsan, armhf or module, not '$only'"

[[ $skip_setup -eq 1 ]] || bash scripts/setup.sh

jobs=$(nproc)
# Test binaries start brokers, ptys and simulators and mostly wait on them: run
# twice as many as there are cores (on 2 cores this halves the test time), at most 8.
tjobs=$(( jobs * 2 > 8 ? 8 : jobs * 2 ))
status=0
summary=()

leg() {
  local preset=$1
  [[ -z "$only" || "$only" == "$preset" ]] || return 0
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  if ctest --preset "$preset" -j "$tjobs" --timeout 900; then
    summary+=("$preset: passed")
  else
    summary+=("$preset: FAILED")
    status=1
  fi
}

# The module's own image has no tests to run: it must build without the
# simulators, pass its undefined-symbol check (part of the build) and package.
module_leg() {
  [[ -z "$only" || "$only" == module ]] || return 0
  echo "=== module: build, undefined-symbol check and package"
  if cmake --preset module >/dev/null && cmake --build --preset module -j "$jobs" &&
    (cd build/module && cpack -G DEB >/dev/null); then
    summary+=("module: passed")
  else
    summary+=("module: FAILED")
    status=1
  fi
}

leg host
leg asan
leg tsan
leg armhf
module_leg

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
