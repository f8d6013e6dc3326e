#!/usr/bin/env bash
# Motion sensing end to end on the bench stack: the unit, the simulated
# vehicle (motor locked, power off) and the simulated IMU. Standing still for STILL_S
# seconds raises nothing; "moved" raises the movement alarm within 2 s;
# "tipped" the fall alarm within a minute; each fault for FAULT_S seconds
# raises nothing and leaves the unit running, and the filter works afterwards.
# The alarms are read from the unit's console; the cloud events, once they are
# published, also show in `iotctl watch` (saved to <root>/run/watch.log).
#   bench/sensing/motion_e2e.sh [BUILD_DIR] [STILL_S] [FAULT_S]
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/integration/benchstack/stack.sh"
build=${1:-$top/build/host}
still=${2:-600}
fault_s=${3:-120}
faults=(unreadable unwritable garbage two outside zero nogyro)
stack_init "$build" $((still + ${#faults[@]} * (fault_s + 15) + 300))
rc=$?
((rc == 0)) || exit $rc
[[ -x "$STACK_BIN/sim/imu/iot-imu-sim" ]] || { echo "iot-imu-sim not built"; exit 1; }
stack_start || exit 1
stack_wait_up 60 || exit 1
log="$STACK_ROOT/run/unit.log"
timeout $((still + ${#faults[@]} * (fault_s + 15) + 200)) \
  "$STACK_BIN/tools/iotctl/iotctl" --broker "tcp://127.0.0.1:$STACK_PORT" --imei "$STACK_IMEI" watch \
  > "$STACK_ROOT/run/watch.log" 2>&1 &
STACK_PIDS+=($!)
# Parked: locked, vehicle off, the receiver's output frozen where the modem supports it.
ctl --timeout 20 cmd motor_lock 01 > /dev/null || { echo "lock failed"; exit 1; }
sim power off > /dev/null || echo "vehicle power off not taken"
"$STACK_BIN/sim/modem/iot-modem-sim" --root "$STACK_ROOT" ctl nmea freeze > /dev/null 2>&1 ||
  echo "the simulated modem has no 'nmea freeze': receiver output not frozen"

fail=0
alarms() { grep -c "angle_offset > $1" "$log"; }
# PATTERN SECONDS: waits for the count of console lines to grow.
wait_more() {
  local pat=$1 secs=$2 n0 end
  n0=$(alarms "$pat")
  end=$((SECONDS + secs))
  while ((SECONDS < end)); do
    (($(alarms "$pat") > n0)) && return 0
    sleep 0.1
  done
  return 1
}
alive() { [[ -n "$(stack_unit_pid)" ]]; }

echo "still for ${still} s"
sleep 12   # the sensing loop's start delay and warm-up
n=$(alarms 3)
sleep "$still"
(($(alarms 3) == n)) && echo "  still: no alarm" || { echo "  still: ALARM"; fail=1; }

imu scenario moved > /dev/null
t0=$SECONDS
if wait_more 3 2; then echo "  moved: movement alarm after $((SECONDS - t0)) s or less"; else echo "  moved: no alarm within 2 s"; fail=1; fi
imu scenario tipped > /dev/null
t0=$SECONDS
if wait_more 60 60; then echo "  tipped: fall alarm after $((SECONDS - t0)) s"; else echo "  tipped: no fall alarm within 60 s"; fail=1; fi

for f in "${faults[@]}"; do
  imu scenario still > /dev/null
  sleep 2
  imu fault "$f" on > /dev/null
  n=$(alarms 3)
  sleep "$fault_s"
  imu faults off > /dev/null
  sleep 2
  if ! alive; then echo "  $f: unit not running"; fail=1; continue; fi
  (($(alarms 3) == n)) || { echo "  $f: alarm during the fault"; fail=1; }
  imu scenario moved > /dev/null
  if wait_more 3 5; then echo "  $f: no alarm during ${fault_s} s, filter works afterwards"; else
    echo "  $f: no movement alarm after the fault"; fail=1; fi
done
events=$(grep -c '"type":"event' "$STACK_ROOT/run/watch.log" || true)
echo "events seen by iotctl watch: $events"
exit $fail
