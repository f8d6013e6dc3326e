#!/usr/bin/env bash
# The flight recorder's cost to the whole service on the bench's traffic, one
# run: the bench stack (tests/integration/benchstack/stack.sh) with the
# vehicle paced at 38400 baud (its polls and broadcasts) and a diagnosis echo
# from the cloud every half second; the service runs alternately with
# "TraceSize" 0 (off) and 1024 (on), killed and started again by its launcher
# between rounds. Each round samples the service process after a warm-up: CPU time
# over SECONDS (the run time of its threads in /proc/<pid>/task/*/schedstat,
# in nanoseconds; ticks of /proc/<pid>/stat are too coarse for a unit that
# uses about 1 % of a core), and resident memory
# (VmRSS at the end). Prints per round, then
#   recorder cpu on/off ratio R   (the median of the paired rounds, on over the off before it)
#   recorder cpu on/off summed R  (the summed CPU on over off)
#   recorder cpu on/off spread A B  (the smallest and largest paired ratio)
#   recorder cpu off rounds A B   (the smallest and largest CPU of the rounds off, us a second:
#                                  the machine's noise, to set against the recorder's share)
#   recorder rss on/off KiB A B   (the largest resident memory on and off)
#   bench/recorder/bench_service_on_off.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#   (defaults: build/release, 30 s, 16 rounds alternating off, on)
# Exit codes: 0 measured, 1 the stack or a round failed, 77 no mosquitto.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
case "${1:-}" in -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;; esac
source "$top/tests/integration/benchstack/stack.sh"
build=${1:-$top/build/release}
secs=${2:-30}
rounds=${3:-16}
warmup=5
stack_init "$build" $((rounds * (secs + warmup + 60) + 120))
rc=$?
((rc == 0)) || exit $rc

set_trace() {  # KiB: the setting the next start reads
  sed -i '/^TraceSize=/d' "$STACK_ROOT/iot/conf/iot.ini" &&
    sed -i "/^\[IotCfg\]/a TraceSize=$1" "$STACK_ROOT/iot/conf/iot.ini" || exit 1
}
stack_start --pace || exit 1
stack_wait_up 60 || exit 1
(
  while :; do
    ctl --timeout 2 cmd diagnosis 0102 > /dev/null 2>&1
    sleep 0.5
  done
) &
STACK_PIDS+=($!)

faults() { awk '{ print $10 }' "/proc/$1/stat" 2> /dev/null; }  # minor page faults
ticks() { cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{ n += $1 } END { printf "%d", n / 1000 }'; }  # us
on_t=0 off_t=0 on_w=0 off_w=0 rss_on=0 rss_off=0 pairs="" last_off="" offs=""
ring="$STACK_ROOT/iot/log/iot.trace"
newest() { "$STACK_BIN/tools/iottrace/iottrace" dump "$ring" 2> /dev/null | tail -1 | sed -n 's/^{"seq":\([0-9]*\).*/\1/p'; }
for ((r = 0; r < rounds; r++)); do
  on=$((r % 2))
  # Every round starts the service afresh with its setting (the stack wrote the file at its start).
  set_trace $((on ? 1024 : 0))
  old=$(stack_unit_pid)
  kill -KILL "$old"  # the service ignores SIGTERM
  while kill -0 "$old" 2> /dev/null; do sleep 0.05; done
  for _ in $(seq 1 200); do
    pid=$(stack_unit_pid)
    [[ -n "$pid" && "$pid" != "$old" ]] && break
    sleep 0.05
  done
  stack_wait_up 60 || exit 1
  unit=$(stack_unit_pid)
  sleep "$warmup"
  ((on)) && q0=$(newest)
  t0=$(ticks "$unit")
  f0=$(faults "$unit")
  w0=$(date +%s.%N)
  sleep "$secs"
  [[ -d /proc/$unit ]] || { echo "the service ended during round $r"; exit 1; }
  t1=$(ticks "$unit")
  f1=$(faults "$unit")
  w1=$(date +%s.%N)
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$unit/status")
  w=$(python3 -c "print($w1 - $w0)")
  recs=""
  if ((on)); then
    q1=$(newest)
    recs=", ${q0:+$((q1 - q0)) records written}"
  fi
  grep -q "^TraceSize=$((on ? 1024 : 0))$" "$STACK_ROOT/iot/conf/iot.ini" || { echo "setting lost in round $r"; exit 1; }
  printf 'round %d recorder %s: %d us of CPU over %.1f s (%.3f%% of one core), %d page faults, VmRSS %d KiB%s\n' "$r" \
    "$( ((on)) && echo on || echo off)" $((t1 - t0)) "$w" "$(python3 -c "print(100 * $((t1 - t0)) / 1e6 / $w)")" \
    $((f1 - f0)) "$rss" "$recs"
  per=$(python3 -c "print($((t1 - t0)) / $w)")
  if ((on)); then
    [[ -n "$last_off" ]] && pairs+=" $(python3 -c "print($per / $last_off)")"
  else
    last_off=$per
    offs+=" $per"
  fi
  if ((on)); then
    on_t=$((on_t + t1 - t0)); on_w=$(python3 -c "print($on_w + $w)")
    ((rss > rss_on)) && rss_on=$rss
  else
    off_t=$((off_t + t1 - t0)); off_w=$(python3 -c "print($off_w + $w)")
    ((rss > rss_off)) && rss_off=$rss
  fi
done
size=$(stat -c %s "$ring" 2> /dev/null || echo 0)
python3 -c "
import statistics
on, off = $on_t / max($on_w, 1e-9), $off_t / max($off_w, 1e-9)
pairs = [float(x) for x in '$pairs'.split()]
offs = [float(x) for x in '$offs'.split()]
print(f'recorder cpu on/off ratio {statistics.median(pairs) if pairs else 0:.3f}')
print(f'recorder cpu on/off summed {on / off if off else 0:.3f}')
if pairs:
    print(f'recorder cpu on/off spread {min(pairs):.3f} {max(pairs):.3f}')
if offs:
    print(f'recorder cpu off rounds {min(offs):.0f} {max(offs):.0f}')"
echo "recorder rss on/off KiB $rss_on $rss_off"
echo "ring file $size bytes"
