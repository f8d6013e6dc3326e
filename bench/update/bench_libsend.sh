#!/usr/bin/env bash
# The serial self-update over its wire-time floor: the bench stack with the
# vehicle link paced at 38400 baud, `libsend` of the stripped library from the
# simulated flashing tool (node 0xAA, 32-byte chunks). The simulator counts the
# bytes both ways on the link during the transfer; the floor is their wire time
# at 38400 (10 bits a byte), and the ratio is the transfer's time over it (goal
# at most 1.10). Then the same checks as the end-to-end test (restart into the
# other file, backup, cloud install). Takes about 7 minutes for a 1 MiB library.
#   bench/update/bench_libsend.sh [BUILD_DIR]
# Exit status 0 when every check passes and the ratio is at most 1.10.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/host}
out=$(SELFUPDATE_PACE=1 bash "$top/tests/integration/benchstack/selfupdate_e2e.sh" "$build" 2>&1)
rc=$?
echo "$out"
ratio=$(sed -n 's/.*libsend: ok .* ratio \([0-9.]*\).*/\1/p' <<< "$out" | head -1)
[[ -n "$ratio" ]] || { echo "bench_libsend: no ratio"; exit 1; }
echo "bench_libsend: ratio over the wire-time floor $ratio (goal <= 1.10)"
((rc == 0)) && python3 -c "import sys; sys.exit(0 if $ratio <= 1.10 else 1)"
