#!/usr/bin/env bash
# Runs every test: the host build's tests, the address and thread sanitizer
# builds' tests and the module (armhf) build's tests under qemu-arm. Installs
# what it needs first.
# Usage: scripts/test.sh [--skip-setup] [--only host|asan|tsan|armhf]
set -euo pipefail
cd "$(dirname "$0")/.."

skip_setup=0
only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --skip-setup) skip_setup=1 ;;
    --only) only="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

[[ $skip_setup -eq 1 ]] || bash scripts/setup.sh

jobs=$(nproc)
# Test binaries start brokers, ptys and simulators: keep the test run parallel but bounded.
tjobs=$(( jobs > 8 ? 8 : jobs ))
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

leg host
leg asan
leg tsan
leg armhf

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
