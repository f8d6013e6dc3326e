#!/usr/bin/env bash
# The unit's own cost on the bench stack, measured from outside the process:
# mosquitto on 127.0.0.1, the simulated modem, the simulated vehicle paced at
# 38400 baud and the unit through its launcher (tests/integration/benchstack/
# stack.sh starts and stops them). After a quick lock/light/silent check and a
# warm-up, it samples the service process (the launcher's child) while the
# poll runs: CPU time as utime+stime from /proc/<pid>/stat over SECONDS, peak
# resident memory VmHWM from /proc/<pid>/status, and the CPU time of each of
# its threads. Targets: at most 1% of one core, at most 16 MiB.
#   bench/vehicle/bench_stack.sh [BUILD_DIR] [SECONDS] [WARMUP_SECONDS]
# Use an optimised build for the figures: cmake --preset release -B build/<dir>.
# The stack also starts the simulated factory tester, idle, before the unit.
# Exit status 0 when both targets are met, 1 otherwise (or on a failed check).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/integration/benchstack/stack.sh"
build=${1:-$top/build/release}
secs=${2:-300}
warmup=${3:-20}
stack_init "$build" $((secs + warmup + 180))
rc=$?
((rc == 0)) || exit $rc

stack_start --pace || exit 1
# The modem replays the southern LTE module's receiver log when the shared
# test data is there; otherwise it keeps the scenario's synthetic fix.
nmea_log="${IOT_TESTDATA:-$top/../shared/testdata}/nmea/quectel.log"
if [[ -f "$nmea_log" ]]; then
  "$STACK_BIN/sim/modem/iot-modem-sim" --root "$STACK_ROOT" ctl nmea file "$nmea_log" > /dev/null || true
fi
stack_wait_up 60 || exit 1
unit=$(stack_unit_pid)
echo "unit up after ${SECONDS} s (service pid $unit, build $STACK_BIN)"

fail=0
check() {  # name, expected exit status, iotctl args...
  local name=$1 want=$2; shift 2
  local out rc
  out=$(ctl --timeout 20 "$@" 2>&1); rc=$?
  echo "  $name: exit $rc $out"
  ((rc == want)) || fail=1
}
check "lock" 0 cmd motor_lock 01
sim status | grep -q '"lock":1' || { echo "  vehicle not locked"; fail=1; }
check "unlock" 0 cmd motor_lock 00
check "light on" 0 cmd light 01
sim status | grep -q '"light":1' || { echo "  vehicle light off"; fail=1; }
check "light off" 0 cmd light 00
sim fault silence on > /dev/null
check "lock, vehicle silent" 1 cmd motor_lock 01
sim fault silence off > /dev/null
check "unlock, vehicle back" 0 cmd motor_lock 00

sleep "$warmup"
# The satellites' signal figure of the replayed log (or the synthetic fix) in
# the 0xF409 broadcast; the log has seconds without a fix, so look a while.
snr=0
for ((i = 0; i < 40; i++)); do
  v=$(sim status | sed -n 's/.*"snr":\(-\?[0-9]*\).*/\1/p')
  [[ -n "$v" && "$v" -gt 0 ]] && { snr=$v; break; }
  sleep 0.5
done
echo "  vehicle's satellite figure: $snr"
((snr > 0)) || { echo "  no satellite figure reached the vehicle"; fail=1; }
hz=$(getconf CLK_TCK)
# utime stime cutime cstime: fields 14-17, counted after the command name.
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12, $13, $14, $15}'; }
threads() {  # tid ticks, one per line
  local t
  for t in /proc/"$unit"/task/*; do
    sed 's/^.*) //' "$t/stat" 2> /dev/null | awk -v tid="${t##*/}" '{print tid, $12 + $13}'
  done
}
declare -A t0=()
while read -r tid v; do t0[$tid]=$v; done < <(threads)
read -r u0 s0 cu0 cs0 < <(ticks "$unit")
w0=$(date +%s.%N)
echo "measuring ${secs} s with the poll running ..."
# VmRSS now and then, to see whether it keeps growing.
rss_samples=()
for ((i = 0; i < 10; i++)); do
  sleep "$(python3 -c "print($secs / 10)")"
  [[ -d /proc/$unit ]] || break
  rss_samples+=("$(awk '/VmRSS/ {print $2}' "/proc/$unit/status")")
done
if [[ ! -d /proc/$unit ]]; then
  echo "the service process $unit ended during the measurement"
  exit 1
fi
read -r u1 s1 cu1 cs1 < <(ticks "$unit")
w1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$unit/status")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$unit/status")
nthreads=$(awk '/Threads/ {print $2}' "/proc/$unit/status")
declare -A t1=()
while read -r tid v; do t1[$tid]=$v; done < <(threads)
# Thread entry functions by thread id, when gdb is there (after the window: the
# attach stops the process for a moment).
declare -A entry=()
if command -v gdb > /dev/null; then
  while read -r tid fn; do entry[$tid]=$fn; done < <(timeout 60 gdb -p "$unit" -batch -nx -q \
    -ex 'thread apply all bt 40' 2> /dev/null | awk '
      /^Thread .*LWP [0-9]+/ { match($0, /LWP [0-9]+/); tid = substr($0, RSTART + 4, RLENGTH - 4); prev = "" }
      /^#[0-9]+ / { f = ($3 == "in") ? $4 : $2
                    if (f == "start_thread" || f == "__libc_start_call_main") print tid, prev
                    prev = f }')
fi
entry[$unit]="main thread (start-up, then the supervision loop)"

read -r cpu user sys wall < <(python3 -c "
hz, w = $hz, $w1 - $w0
print(f'{100.0 * (($u1 + $s1) - ($u0 + $s0)) / hz / w:.3f} {($u1 - $u0) / hz:.2f} {($s1 - $s0) / hz:.2f} {w:.1f}')")
echo "unit pid $unit over ${wall} s: cpu ${cpu}% of one core (user ${user} s, system ${sys} s," \
  "children $(((cu1 + cs1) - (cu0 + cs0))) ticks), peak RSS ${hwm} KiB, RSS now ${rss} KiB, ${nthreads} threads"
echo "RSS samples (KiB): ${rss_samples[*]}"
echo "threads with CPU time in the window (tid: ticks of 1/${hz} s, entry function; ?? = a library without symbols):"
for tid in "${!t1[@]}"; do
  d=$((t1[$tid] - ${t0[$tid]:-0}))
  ((d > 0)) && echo "  $tid: $d ${entry[$tid]:-}"
done | sort -t: -k2 -nr | head -12
echo "vehicle: $(sim status)"

python3 -c "import sys; sys.exit(0 if $cpu <= 1.0 and $hwm <= 16384 else 1)" || {
  echo "target missed (1% of one core, 16384 KiB)"
  fail=1
}
exit $fail
