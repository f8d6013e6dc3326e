#!/usr/bin/env bash
# End to end on the bench stack: broker, simulated modem and vehicle, and the
# unit loaded by its launcher, each a process of its own on 127.0.0.1.
#   - the lock command from iotctl changes the simulated motor controller's
#     lock and is answered with result 1; unlock likewise;
#   - the light command switches the display's light, result 1;
#   - with the vehicle silent the lock command is answered with result 0, after
#     three lock frames on the line; with the vehicle back a lock works again;
#   - the polled values reach the unit's records: its getters, called inside
#     the service process, return the simulated vehicle's values, including
#     ones changed while the unit runs;
#   - the clock is set from the bench's time server on 127.0.0.1;
#   - the signal figure of the modem's synthetic fix reaches the vehicle in
#     the satellite broadcast (0xF409);
#   - the service process is the same one at the end (no crash, no restart).
# Exit 0 passed, 1 failed, 77 skipped (no mosquitto, or no usable gdb for the
# record check; every other check has run by then and failures still fail).
#   benchstack_e2e.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stack.sh"

stack_init "${1:?usage: benchstack_e2e.sh BUILD_DIR}" 150
rc=$?
((rc == 0)) || exit $rc

fails=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
# name, want-exit, want-result, iotctl args...
expect_cmd() {
  local name=$1 want_rc=$2 want_result=$3; shift 3
  local t0=$SECONDS out rc
  out=$(ctl "$@" 2>&1); rc=$?
  if ((rc == want_rc)) && grep -q "\"result\":${want_result}[,}]" <<< "$out"; then
    pass "$name: exit $rc, result $want_result ($((SECONDS - t0)) s)"
  else
    fail "$name: exit $rc (want $want_rc), answer: $out"
  fi
}
# JSON member of the simulated vehicle's status line.
sim_field() { sim status | sed -n "s/.*\"$1\":\(-\?[0-9]*\).*/\1/p"; }
expect_sim() {
  local v; v=$(sim_field "$1")
  [[ "$v" == "$2" ]] && pass "vehicle $1 = $2" || fail "vehicle $1 = '$v', want $2"
}

# Distinct values, so a record can only hold them by way of the poll.
scenario="$STACK_ROOT/run/vehicle.scenario"
cat > "$scenario" << 'SC'
odo = 111111
range = 37
assist = 3
motor_power = 310
human_power = 95
motor_error = 7
speed = 250
cadence = 71
battery1.soc = 77
battery1.voltage = 36123
battery1.current = -1500
battery1.temperature = 27
battery1.remaining = 7100
battery1.charging = 0
battery2.soc = 55
battery2.voltage = 35900
battery2.current = -800
battery2.temperature = 29
battery2.remaining = 5200
battery3.soc = 33
battery3.voltage = 35100
battery3.current = 300
battery3.temperature = 31
battery3.remaining = 3300
SC

# The vehicle bytes paced at 38400 baud, as on the unit's line.
stack_start --pace --scenario "$scenario" || exit 1
stack_wait_up 45 || exit 1
unit=$(stack_unit_pid)
echo "unit up after ${SECONDS} s, service pid $unit"

# The clock was set from the bench's time server (a recorded set on the PC).
for _ in $(seq 1 100); do
  grep -q '"act":"clock"' "$STACK_ROOT/run/platform.journal" 2> /dev/null && break
  sleep 0.1
done
if grep -q '"act":"clock"' "$STACK_ROOT/run/platform.journal" 2> /dev/null; then
  pass "clock set from the time server on 127.0.0.1"
else
  fail "no clock set in the journal; time server: $(tail -3 "$STACK_ROOT/run/time-server.log" 2> /dev/null)"
fi

# Changed while the unit runs: only a later poll can bring these.
sim set odo 765432 > /dev/null
sim set battery2.soc 42 > /dev/null
changed=$SECONDS

expect_cmd "lock"   0 1 --timeout 15 cmd motor_lock 01
expect_sim lock 1
expect_cmd "unlock" 0 1 --timeout 15 cmd motor_lock 00
expect_sim lock 0
expect_cmd "light on"  0 1 --timeout 15 cmd light 01
expect_sim light 1
expect_cmd "light off" 0 1 --timeout 15 cmd light 00
expect_sim light 0
expect_cmd "light on again" 0 1 --timeout 15 cmd light 01
expect_cmd "lock again" 0 1 --timeout 15 cmd motor_lock 01

# The four best SNRs of the synthetic fix, 45 + 44 + 42 + 38, in the broadcast.
for _ in $(seq 1 40); do
  [[ $(sim_field snr) == 169 ]] && break
  sleep 0.5
done
expect_sim snr 169

# The records, read through the unit's getters inside the service process
# (locked, light on). A full poll cycle takes 15 s, so look once a cycle has
# passed since the change. Each look stops the process for a moment, and a
# query written right after it discards what arrived meanwhile (the port drops
# unread input before every write): look rarely, and again a little later
# when a value is still missing.
declare -A want=(
  [odo]=765432 [odorange]=37 [error]=7 [motor_power]=310 [human_power]=95 [speed]=250 [cadence]=71 [assist]=3
  [bits]=11 [bits_ok]=1 [locked]=1 [bike_on]=1
  [b1.soc]=77 [b1.voltage]=36123 [b1.current]=-1500 [b1.temperature]=27 [b1.remaining]=7100 [b1.charging]=0
  [b2.soc]=42 [b2.voltage]=35900 [b2.current]=-800 [b2.temperature]=29 [b2.remaining]=5200
  [b3.soc]=33 [b3.voltage]=35100 [b3.current]=300 [b3.temperature]=31 [b3.remaining]=3300
  [b1.address]=5 [b2.address]=21 [b3.address]=37
)
records_rc=1
while ((SECONDS < changed + 16)); do sleep 0.5; done
deadline=$((SECONDS + 30))
while :; do
  got=$(stack_probe_records); prc=$?
  if ((prc == 77)); then records_rc=77; break; fi
  mismatch=""
  if ((prc == 0)); then
    declare -A have=()
    while IFS='=' read -r k v; do have[$k]=$v; done <<< "$got"
    for k in "${!want[@]}"; do
      [[ "${have[$k]:-}" == "${want[$k]}" ]] || mismatch+=" $k=${have[$k]:-?}(want ${want[$k]})"
    done
    [[ -z "$mismatch" ]] && { records_rc=0; break; }
  fi
  echo "     records at ${SECONDS} s not yet there:${mismatch:- probe failed}"
  ((SECONDS < deadline)) || break
  sleep 4
done
case $records_rc in
  0) pass "records hold the polled values (${#want[@]} fields through the getters)" ;;
  77) echo "skip records check: gdb cannot call into the unit here" ;;
  *) fail "records:${mismatch:- probe failed}" ;;
esac

# Silent vehicle: three tries of 2 s each, then result 0.
before=$(sim_field lock_commands)
sim fault silence on > /dev/null
expect_cmd "lock, vehicle silent" 1 0 --timeout 20 cmd motor_lock 01
after=$(sim_field lock_commands)
sim fault silence off > /dev/null
((after - before == 3)) && pass "three lock frames sent to the silent vehicle" \
  || fail "lock frames sent to the silent vehicle: $((after - before)), want 3"
# Good frames after the silence are handled again.
expect_cmd "unlock, vehicle back" 0 1 --timeout 15 cmd motor_lock 00
expect_sim lock 0

# Same service process throughout: nothing crashed or restarted it.
now=$(stack_unit_pid)
[[ -n "$now" && "$now" == "$unit" ]] && pass "service pid $unit alive throughout" \
  || fail "service pid was $unit, now '${now}'"
grep -q '"act":"ended"' "$STACK_ROOT/run/platform.journal" && fail "the launcher saw the service end" || true
echo "bad frames seen by the vehicle: $(sim_field bad_frames)"

echo "elapsed ${SECONDS} s"
if ((fails > 0)); then
  echo "--- last unit console lines"
  tail -40 "$STACK_ROOT/run/unit.log"
  echo "$fails check(s) failed"
  exit 1
fi
((records_rc == 77)) && exit 77
echo "all checks passed"
exit 0
