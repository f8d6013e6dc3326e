#!/usr/bin/env bash
# End to end through the simulated BLE MCU on the bench stack:
#   - the cloud's power command presses and releases the key line at the BLE
#     MCU, the vehicle switches, result 1; with the BLE MCU silent: result 0
#     and the vehicle unchanged;
#   - appctl (the phone app) reads IMEI and server, sets an interval, switches
#     the light, gets the vehicle's and the BLE MCU's answers wrapped;
#   - the poll's backup voltage is in iot_battery (read with gdb when it can attach);
#   - the launcher feeds the watchdog;
#   - forged sources, garbage, bad CRCs and split frames among app commands:
#     no crash, nothing changed, good frames answered;
#   - the display's activation and a server change from the app restart the
#     unit (journal).
# Exit 0 passed, 1 failed, 77 skipped (no mosquitto).
#   ble_e2e.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stack.sh"

stack_init "${1:?usage: ble_e2e.sh BUILD_DIR}" 170
rc=$?
((rc == 0)) || exit $rc

fails=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
field() { sed -n "s/.*\"$1\":\(-\?[0-9]*\).*/\1/p" <<< "$2"; }
sim_field() { field "$1" "$(sim status)"; }
ble_field() { field "$1" "$(blesim status)"; }
expect_cmd() {  # name, want-exit, want-result, iotctl args...
  local name=$1 want_rc=$2 want_result=$3; shift 3
  local out rc
  out=$(ctl "$@" 2>&1); rc=$?
  if ((rc == want_rc)) && grep -q "\"result\":${want_result}[,}]" <<< "$out"; then
    pass "$name: exit $rc, result $want_result"
  else
    fail "$name: exit $rc (want $want_rc), answer: $out"
  fi
}
expect_app() {  # name, grep pattern, appctl args...
  local name=$1 pat=$2; shift 2
  local out
  out=$(appctl "$@" 2>&1)
  grep -q -- "$pat" <<< "$out" && pass "app $name: $out" || fail "app $name: '$out' lacks $pat"
}

stack_start || exit 1
stack_wait_up 45 || exit 1
unit=$(stack_unit_pid)
started=$SECONDS
echo "unit up after ${SECONDS} s, service pid $unit"

# Power off and on through the key line.
[[ $(sim_field power) == 1 ]] || fail "vehicle not on at start"
blesim clear > /dev/null
expect_cmd "power off" 0 1 --timeout 20 cmd bike_control 00
[[ $(sim_field power) == 0 ]] && pass "vehicle switched off" || fail "vehicle power $(sim_field power), want 0"
keys=$(blesim records | grep -o '"kind":"key","cmd":[01]' | sed 's/.*://' | tr -d '\n')
[[ "$keys" == 10 ]] && pass "key line pressed then released" || fail "key frames '$keys', want 10"
expect_cmd "power on" 0 1 --timeout 20 cmd bike_control 01
[[ $(sim_field power) == 1 ]] && pass "vehicle switched on" || fail "vehicle power $(sim_field power), want 1"
blesim fault silence on > /dev/null
expect_cmd "power off, BLE MCU silent" 1 0 --timeout 25 cmd bike_control 00
blesim fault silence off > /dev/null
[[ $(sim_field power) == 1 ]] && pass "vehicle unchanged" || fail "vehicle power $(sim_field power), want 1"

# The phone app.
expect_app imei '"text":"'"$STACK_IMEI"'"' imei
expect_app server '"text":"127.0.0.1:'"$STACK_PORT"'"' server
expect_app "interval 60" '"payload":"3C00"' interval 60
expect_app "interval read back" '"payload":"3C00"' interval
grep -q '^ReportingInterval=60' "$STACK_ROOT/iot/conf/iot.ini" && pass "interval stored" || fail "interval not stored"
expect_app "light on" '"id":"0119"' light on
[[ $(sim_field light) == 1 ]] && pass "vehicle light on" || fail "vehicle light $(sim_field light)"
expect_app "vehicle version" '"id":"F40D","len":4,"payload":"01000005"' vehicle
expect_app "backup voltage, low byte first" '"id":"F402","len":2,"payload":"A00F"' voltage
expect_app model '"text":"Qubo20"' model

# The backup battery as the poll stored it, read inside the service process.
if command -v gdb > /dev/null; then
  while ((SECONDS < started + 12)); do sleep 1; done
  out=$(timeout 60 gdb -p "$(stack_unit_pid)" -batch -nx -q \
    -ex 'set $p = (unsigned char *)((void *(*)(void))get_iot_battery_info)()' \
    -ex 'printf "iot_battery=%u/%u\n", *(unsigned short *)$p, $p[3]' 2>&1)
  if grep -q '^iot_battery=4000/1$' <<< "$out"; then
    pass "iot_battery holds 4000 mV, main battery present"
  elif grep -qi 'ptrace: Operation not permitted\|could not attach' <<< "$out"; then
    echo "skip iot_battery check: gdb cannot attach here"
  else
    fail "iot_battery: $(grep '^iot_battery' <<< "$out" || tail -2 <<< "$out")"
  fi
fi

# Broken input among app commands: each fault for a few seconds, good frames in between.
# (Garbage only precedes good frames, which must still be answered.)
for f in forged garbage badcrc split; do
  blesim fault "$f" on > /dev/null
  if [[ $f == garbage ]]; then
    expect_app "imei behind garbage" '"text":"'"$STACK_IMEI"'"' imei
  else
    appctl interval 30 > /dev/null 2>&1 && fail "a $f frame was answered"
  fi
  blesim fault "$f" off > /dev/null
  expect_app "imei after $f" '"text":"'"$STACK_IMEI"'"' imei
done
blesim raw "02 06 03 28 F4 02 00 05 00 00 00 03" > /dev/null  # bad CRC, forged source
grep -q '^ReportingInterval=60' "$STACK_ROOT/iot/conf/iot.ini" && pass "broken frames changed nothing" \
  || fail "interval changed: $(grep ReportingInterval "$STACK_ROOT/iot/conf/iot.ini")"
now=$(stack_unit_pid)
[[ "$now" == "$unit" ]] && pass "service pid $unit alive through the faults" || fail "service pid was $unit, now '$now'"

# The launcher feeds the watchdog every 20 s.
while ((SECONDS < started + 22)); do sleep 1; done
feeds=$(ble_field feeds)
((feeds >= 1)) && pass "watchdog fed ($feeds feeds)" || fail "no watchdog feed in $((SECONDS - started)) s"

# The display's activation restarts the unit.
sim frame 3 0xF401 01 > /dev/null
for _ in $(seq 1 50); do grep -q '"act":"reboot"' "$STACK_ROOT/run/platform.journal" && break; sleep 0.2; done
grep -q '"act":"reboot"' "$STACK_ROOT/run/platform.journal" && pass "activation restarts the unit" \
  || fail "no restart after the activation"
stack_wait_up 45 || fail "unit not back after the restart"
reboots=$(grep -c '"act":"reboot"' "$STACK_ROOT/run/platform.journal")
# A server change from the app restarts it too (with the new server stored).
other=$(stack_free_port)
expect_app "server change echoed" '"text":"127.0.0.1:'"$other"'"' server "127.0.0.1:$other"
for _ in $(seq 1 50); do
  (($(grep -c '"act":"reboot"' "$STACK_ROOT/run/platform.journal") > reboots)) && break
  sleep 0.2
done
(($(grep -c '"act":"reboot"' "$STACK_ROOT/run/platform.journal") > reboots)) && pass "server change restarts the unit" \
  || fail "no restart after the server change"
grep -q "^MqttPort=$other" "$STACK_ROOT/iot/conf/iot.ini" && grep -q "^MqttOfficialPort=$other" "$STACK_ROOT/iot/conf/iot.ini" \
  && pass "new server stored as current and official" || fail "server not stored"

echo "elapsed ${SECONDS} s"
if ((fails > 0)); then
  echo "--- last unit console lines"
  tail -40 "$STACK_ROOT/run/unit.log"
  echo "--- BLE MCU"
  blesim status
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
exit 0
