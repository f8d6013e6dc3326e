#!/usr/bin/env bash
# What the cloud learns unasked, end to end on the bench stack, where each
# report needs another subsystem's process:
#   - positioning: with the modem's synthetic fix (south and west) the tidy
#     reports carry the GNSS column in micro-degrees, beside the vehicle's
#     odometer and range and the BLE MCU's backup voltage; the receiver
#     without a fix (`nmea nofix`) turns the next reports to the serving cell,
#     and the fix back turns them back; the phone app reads the same position;
#   - vehicle and status check: battery data reports per battery and
#     `iotctl battery` with one reply per battery, each with its own values;
#     `iotctl extra` complete with the vehicle on, motor and display fields
#     0xFF with it off;
#   - sensing: vehicle off and locked through the cloud's commands, the IMU
#     moved: event 2 within seconds;
#   - BLE MCU: the main battery lost with a threshold set: event 3 carrying
#     the threshold, then the power-off in the journal.
# Exit 0 passed, 1 failed, 77 skipped (no mosquitto).
#   telemetry_e2e.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stack.sh"

stack_init "${1:?usage: telemetry_e2e.sh BUILD_DIR}" 150
rc=$?
((rc == 0)) || exit $rc

fails=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
modem() { "$STACK_BIN/sim/modem/iot-modem-sim" --root "$STACK_ROOT" ctl "$@" > /dev/null; }
watch_log=$STACK_ROOT/run/watch.log
watch_lines() { wc -l < "$watch_log"; }
# FROM_LINE DEADLINE_S PATTERN: prints the first line after FROM_LINE matching PATTERN.
wait_line() {
  local from=$1 end=$((SECONDS + $2)) pat=$3 hit
  while :; do
    hit=$(tail -n +"$((from + 1))" "$watch_log" | grep -m1 -- "$pat")
    [[ -n "$hit" ]] && { echo "$hit"; return 0; }
    ((SECONDS < end)) || return 1
    sleep 0.3
  done
}
tidy_re='"type":"tidy"'
# name, line, pattern
expect_in() { grep -q -- "$3" <<< "$2" && pass "$1" || fail "$1: '$2' lacks $3"; }

# A fix south and west of zero, so signs and rounding travel too.
cp "$STACK_SRC/sim/modem/scenarios/default.ini" "$STACK_ROOT/run/modem.ini"
sed -i 's/^synthetic = .*/synthetic = -36.745989, -174.734548/' "$STACK_ROOT/run/modem.ini"
export STACK_MODEM_SCENARIO=$STACK_ROOT/run/modem.ini
# Batteries with values of their own: a report or reply taking another
# battery's field shows.
cat > "$STACK_ROOT/run/vehicle.scenario" << 'SC'
odo = 111111
range = 37
battery1.soc = 77
battery1.voltage = 36123
battery1.remaining = 7100
battery2.soc = 55
battery2.voltage = 35900
battery2.current = -800
battery2.remaining = 5200
battery2.sn = BMS-SIM-0000000000000002
battery3.soc = 33
battery3.voltage = 35100
battery3.temperature = 31
battery3.remaining = 3300
battery3.sn = BMS-SIM-0000000000000003
SC

stack_start --scenario "$STACK_ROOT/run/vehicle.scenario" || exit 1
stack_wait_up 45 || exit 1
echo "unit up after ${SECONDS} s"
stack_spawn "$watch_log" "$STACK_BIN/tools/iotctl/iotctl" --broker "tcp://127.0.0.1:$STACK_PORT" --imei "$STACK_IMEI" watch
sleep 1

# Main battery gone now: the check counts 61 seconds before the notice, so
# everything else runs meanwhile.
out=$(appctl threshold 20 2>&1)
expect_in "low-power threshold 20 set from the app" "$out" '"payload":"1400"'
blesim main off > /dev/null
gone=$SECONDS
blesim voltage 3850 > /dev/null
appctl order ORD-2026-0042 > /dev/null

# 1. Positioning: the GNSS column, then the cell column without a fix.
line=$(wait_line 0 35 "$tidy_re.*\"fix\":true.*\"backup_mv\":3850") \
  || fail "no tidy report with a fix and 3850 mV: $(tail -2 "$watch_log")"
[[ -n "$line" ]] && expect_in "tidy report: the fix in micro-degrees, vehicle and backup battery" "$line" \
  '"lat":-36.745989,"lon":-174.734548,"alt":45,"snr_sum":169,"csq":23,"odo":111111,"range":37,"backup_mv":3850,"bits":1,'
expect_in "the app reads the position" "$(appctl gps 2>&1)" '"payload":"2CC395F5FB4CCFFD"'
modem nmea nofix on
from=$(watch_lines)
line=$(wait_line "$from" 15 "$tidy_re.*\"fix\":false") || fail "still a fix 15 s after nofix"
[[ -n "$line" ]] && expect_in "no fix: the serving cell" "$line" '"mcc":460,"mnc":1,"tac":10783,"cell":49873'
from=$(watch_lines)
line=$(wait_line "$from" 10 "$tidy_re") && expect_in "the next report stays on the cell" "$line" '"fix":false'
modem nmea nofix off
from=$(watch_lines)
wait_line "$from" 15 "$tidy_re.*\"fix\":true" > /dev/null && pass "fix back: the GNSS column again" \
  || fail "no fix 15 s after nofix off"

# 2. Batteries: the count comes from the status check, the values per node.
out=$(ctl --timeout 10 --count 3 battery 2>&1)
n=$(grep -c '"type":"battery_response"' <<< "$out")
((n == 3)) && pass "battery reply: three replies" || fail "battery reply: $n replies: $out"
expect_in "battery 1 reply" "$(grep '"node":5,' <<< "$out")" '"serial":"BMS-SIM-0000000000000001".*"capacity":7100,.*"soc":77,"voltage":36123'
expect_in "battery 2 reply" "$(grep '"node":21,' <<< "$out")" '"serial":"BMS-SIM-0000000000000002".*"capacity":5200,.*"soc":55,"voltage":35900,"current":-800'
expect_in "battery 3 reply" "$(grep '"node":37,' <<< "$out")" '"serial":"BMS-SIM-0000000000000003".*"capacity":3300,.*"soc":33,"voltage":35100,"current":-1200,"temperature":31'
out=$(ctl --timeout 15 extra 2>&1)
expect_in "extra-data reply complete" "$out" \
  '"mc_software":"03010401","mc_boot":"02000002","iccid":"89860121801097564807","mc_serial":"MC-SIM-00000000000000042","model":"Qubo20","display_software":"02070108","display_model":"DC35",.*"gd_software":"01000005","ble_software":"02000103"'
# The first battery reports leave 15 + 30 s after the start.
for node in '5,"capacity":7100,"soc":77,"voltage":36123' '21,"capacity":5200,"soc":55,"voltage":35900,"current":-800' \
  '37,"capacity":3300,"soc":33,"voltage":35100,"current":-1200,"temperature":31'; do
  wait_line 0 45 "\"type\":\"battery\",\"node\":$node,.*\"interval\":30" > /dev/null \
    && pass "battery data report node ${node%%,*}" || fail "no battery data report node ${node%%,*} matching $node"
done

# 3. Sensing: off and locked through the cloud, then the bike is moved.
for c in "bike_control 00" "motor_lock 01"; do
  out=$(ctl --timeout 20 cmd $c 2>&1)
  expect_in "$c" "$out" '"result":1'
done
out=$(ctl --timeout 15 extra 2>&1)
expect_in "extra-data reply, vehicle off" "$out" \
  '"mc_software":"FFFFFFFF","mc_boot":"FFFFFFFF","iccid":"89860121801097564807",.*"model":"Qubo20","display_software":"FFFFFFFF",.*"gd_software":"01000005","ble_software":"02000103"'
from=$(watch_lines)
imu scenario moved > /dev/null
moved=$SECONDS
if wait_line "$from" 5 '"type":"event","code":2,"name":"moved_while_locked","arg_len":0,"arg":0' > /dev/null; then
  pass "moved while locked: event 2 after $((SECONDS - moved)) s"
else
  fail "no event 2 within 5 s of the move"
fi
imu scenario still > /dev/null

# 4. Main battery lost: event 3 with the threshold, then the unit powers off.
line=$(wait_line 0 $((gone + 90 - SECONDS)) '"type":"event","code":3') \
  && expect_in "main battery lost: event 3 after $((SECONDS - gone)) s" "$line" '"name":"main_battery_lost","arg_len":2,"arg":20' \
  || fail "no event 3 within 90 s of the loss"
for _ in $(seq 1 30); do grep -q '"act":"poweroff"' "$STACK_ROOT/run/platform.journal" && break; sleep 0.2; done
grep -q '"act":"poweroff"' "$STACK_ROOT/run/platform.journal" && pass "power-off in the journal" \
  || fail "no power-off in the journal"

echo "elapsed ${SECONDS} s"
if ((fails > 0)); then
  echo "--- reports"
  tail -15 "$watch_log"
  echo "--- last unit console lines"
  tail -30 "$STACK_ROOT/run/unit.log"
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
exit 0
