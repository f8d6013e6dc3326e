#!/usr/bin/env bash
# The idle unit's CPU over a floor doing the same I/O, on the same bench stack
# in the same run (docs/bench.md, "The idle floor"). The stack of
# tests/integration/benchstack/stack.sh (mosquitto on 127.0.0.1, modem, vehicle
# paced at 38400, IMU, BLE MCU, factory tester, the unit through its launcher)
# comes up once; then ROUNDS times, interleaved:
#   unit window:  the unit runs, its CPU time is sampled over PERIOD seconds;
#   floor window: the unit is stopped (SIGSTOP), build/.../bench/idle/idle_floor
#                 opens the same ports and does the same traffic against the
#                 same simulators; its CPU is sampled over PERIOD seconds after
#                 SETTLE seconds of start-up; then the unit is continued
#                 (SIGCONT) and left SETTLE seconds before its next window.
# CPU: the run time in /proc/<pid>/task/*/schedstat (ns), summed over the
# threads, and utime+stime of /proc/<pid>/stat beside it. Prints the per-thread
# wake-ups (schedstat's third field) of the unit's busiest threads.
#   bench/idle/bench_idle.sh [BUILD_DIR] [PERIOD_S] [ROUNDS] [SETTLE_S]
# Exit status 0 when the ratio is at most 1.2.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/integration/benchstack/stack.sh"
build=${1:-$top/build/release}
period=${2:-60}
rounds=${3:-3}
settle=${4:-20}
floor_bin="$build/bench/idle/idle_floor"
[[ -x "$floor_bin" ]] || { echo "bench_idle: $floor_bin not built"; exit 1; }
stack_init "$build" $((rounds * (2 * period + 3 * settle + 10) + 240))
rc=$?
((rc == 0)) || exit $rc
stack_start --pace || exit 1
nmea_log="${IOT_TESTDATA:-$top/../shared/testdata}/nmea/quectel.log"
if [[ -f "$nmea_log" ]]; then
  "$STACK_BIN/sim/modem/iot-modem-sim" --root "$STACK_ROOT" ctl nmea file "$nmea_log" > /dev/null || true
fi
stack_wait_up 60 || exit 1
unit=$(stack_unit_pid)
echo "unit up (service pid $unit); warming up ${settle} s"
sleep "$settle"
hz=$(getconf CLK_TCK)

run_ns() {  # PID: run time of all its threads, ns
  cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{s += $1} END {printf "%d\n", s}'
}
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
thread_stats() {  # PID: tid run_ns wakeups
  local t
  for t in /proc/"$1"/task/*; do
    read -r r _ w < "$t/schedstat" 2> /dev/null && echo "${t##*/} $r $w $(tr " " _ < "$t/comm" 2> /dev/null)"  # names may hold blanks
  done
}

unit_ns=0 floor_ns=0 unit_t=0 floor_t=0 unit_w=0 floor_w=0
declare -A tr0=() tw0=() tr=() tw=() tn=()
for ((r = 1; r <= rounds; r++)); do
  [[ -d /proc/$unit ]] || { echo "the service process $unit ended"; exit 1; }
  while read -r tid rn w c; do tr0[$tid]=$rn; tw0[$tid]=$w; done < <(thread_stats "$unit")
  a=$(run_ns "$unit"); at=$(ticks "$unit"); w0=$(date +%s.%N)
  sleep "$period"
  b=$(run_ns "$unit"); bt=$(ticks "$unit"); w1=$(date +%s.%N)
  while read -r tid rn w c; do
    tr[$tid]=$((${tr[$tid]:-0} + rn - ${tr0[$tid]:-0})); tw[$tid]=$((${tw[$tid]:-0} + w - ${tw0[$tid]:-0})); tn[$tid]=$c
  done < <(thread_stats "$unit")
  read -r unit_ns unit_t unit_w < <(python3 -c "print($unit_ns + $b - $a, $unit_t + $bt - $at, $unit_w + $w1 - $w0)")
  echo "round $r unit:  $(python3 -c "print(f'{100 * ($b - $a) / 1e9 / ($w1 - $w0):.3f}')")% of one core"

  kill -STOP "$unit"
  "$floor_bin" "$STACK_ROOT" "$STACK_PORT" $((settle + period + 2)) > "$STACK_ROOT/run/floor.log" 2>&1 &
  fp=$!
  sleep "$settle"
  a=$(run_ns "$fp"); at=$(ticks "$fp"); w0=$(date +%s.%N)
  sleep "$period"
  b=$(run_ns "$fp"); bt=$(ticks "$fp"); w1=$(date +%s.%N)
  wait "$fp"
  kill -CONT "$unit"
  read -r floor_ns floor_t floor_w < <(python3 -c "print($floor_ns + $b - $a, $floor_t + $bt - $at, $floor_w + $w1 - $w0)")
  echo "round $r floor: $(python3 -c "print(f'{100 * ($b - $a) / 1e9 / ($w1 - $w0):.3f}')")% of one core; $(cat "$STACK_ROOT/run/floor.log")"
  sleep "$settle"
done
echo "unit threads by run time over the unit windows (tid comm: run ms, wake-ups):"
for tid in "${!tr[@]}"; do
  echo "${tr[$tid]} $tid ${tn[$tid]} ${tw[$tid]}"
done | sort -nr | head -12 | awk '{printf "  %s %s: %.1f ms, %d wake-ups\n", $2, $3, $1 / 1e6, $4}'
python3 - "$unit_ns" "$unit_w" "$floor_ns" "$floor_w" "$unit_t" "$floor_t" "$hz" << 'PY'
import sys
un, uw, fn, fw, ut, ft, hz = map(float, sys.argv[1:])
u, f = 100 * un / 1e9 / uw, 100 * fn / 1e9 / fw
print(f"unit cpu {u:.3f}% of one core ({ut / hz:.2f} s utime+stime over {uw:.0f} s)")
print(f"floor cpu {f:.3f}% of one core ({ft / hz:.2f} s utime+stime over {fw:.0f} s)")
ratio = u / f if f > 0 else float("inf")
print(f"idle unit over the floor: ratio {ratio:.2f}")
sys.exit(0 if ratio <= 1.2 else 1)
PY
