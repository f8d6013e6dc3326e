#!/usr/bin/env bash
# Runs the NMEA fuzzer for SECONDS (default 120), seeded from the shared
# receiver logs (each log, and each of its lines, is a seed in a temporary
# corpus that is removed afterwards; nothing is copied into the project).
#   fuzz/positioning/run.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/fuzz}" && pwd)
secs=${2:-120}
bin="$build/fuzz/positioning/fuzz_nmea"
[[ -x "$bin" ]] || { echo "build the fuzz preset first: cmake --preset fuzz && cmake --build build/fuzz --target fuzz_nmea"; exit 1; }
data="${IOT_TESTDATA:-$top/../shared/testdata}/nmea"
work=$(mktemp -d /tmp/iot-fuzz-nmea-corpus-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/found"
if [[ -d "$data" ]]; then
  for f in "$data"/*.log; do
    cp "$f" "$work/corpus/$(basename "$f")"
    split -l 12 -d -a 4 "$f" "$work/corpus/$(basename "$f" .log)-"
  done
fi
cd "$work/found"
rc=0
"$bin" -max_total_time="$secs" -max_len=4096 -timeout=10 "$work/corpus" || rc=$?
# Keep what it found beside the build.
if compgen -G "$work/found/*" > /dev/null; then
  mkdir -p "$build/fuzz-found" && mv "$work"/found/* "$build/fuzz-found/"
  echo "findings in $build/fuzz-found"
fi
exit $rc
