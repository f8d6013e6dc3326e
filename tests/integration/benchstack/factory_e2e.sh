#!/usr/bin/env bash
# End to end on the bench stack with the simulated factory tester on the
# factory port (started idle before the unit):
#   - factorytool run passes every row, none skipped (factory mode on, every
#     row, factory mode off), the vehicle's answers coming back through the
#     vehicle link and the BLE MCU's through the BLE link, the position rows
#     against the modem's synthetic fix;
#   - a BLE MCU frame to node 9 reaches the tester, the app's does not;
#   - with factory mode on the simulated vehicle receives no polls, the BLE MCU
#     no backup-battery polls, and a dropped data call is not dialled again;
#     off, the polls and the data call resume;
#   - line faults (garbage, bad CRCs, gaps over 100 ms, lengths over 2100) are
#     dropped and the good queries between them answered;
#   - the service process is the same one at the end.
# Exit 0 passed, 1 failed, 77 skipped (no mosquitto).
#   factory_e2e.sh BUILD_DIR [SOAK_SECONDS]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stack.sh"

soak=${2:-10}
stack_init "${1:?usage: factory_e2e.sh BUILD_DIR [SOAK_SECONDS]}" $((200 + soak))
rc=$?
((rc == 0)) || exit $rc

fails=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
received() { sim status | sed -n 's/.*"frames":\([0-9]*\).*/\1/p'; }
ble_polls() { blesim status | sed -n 's/.*"polls":\([0-9]*\).*/\1/p'; }

stack_start || exit 1
stack_wait_up 60 || exit 1
unit=$(stack_unit_pid)

out=$(factory run); rc=$?
echo "$out"
summary=$(tail -1 <<< "$out")
if ((rc == 0)) && grep -q '"fail":0,"skip":0' <<< "$summary"; then
  pass "factorytool run: $(sed -n 's/.*"pass":\([0-9]*\).*"skip":\([0-9]*\).*"seconds":\([0-9.]*\).*/\1 passed, \2 skipped, \3 s/p' <<< "$summary")"
else
  fail "factorytool run: exit $rc, $summary"
fi
grep -q '^PASS F40D' <<< "$out" && grep -q '^PASS F425' <<< "$out" \
  && pass "vehicle answers returned through the vehicle link" || fail "vehicle answers not returned"
ble_rows=$(grep -c -E '^PASS (F413|F414|F415|F416|F403|F41A|F402) ' <<< "$out")
((ble_rows == 7)) && pass "BLE MCU answers returned through the BLE link (7 rows)" \
  || fail "BLE MCU answers: $ble_rows of 7 rows passed"
grep -q '^PASS F40A .*AC 62 CC 06 FC FA 57 01' <<< "$out" \
  && pass "position: the synthetic fix 114.0579 E, 22.5431 N" || fail "position row"

# The return path from the BLE side: the BLE MCU's frame to node 9 reaches the
# tester (one more frame received), the app's frame to node 9 does not.
tester_in() { factory status | sed -n 's/.*"frames_in":\([0-9]*\).*/\1/p'; }
ble_frame() {  # DST SRC ID [PAYLOAD HEX]: a frame as hex, CRC-16/CCITT-FALSE low byte first
  python3 - "$@" << 'PY'
import sys
dst, src, mid = int(sys.argv[1], 16), int(sys.argv[2], 16), int(sys.argv[3], 16)
p = bytes.fromhex(sys.argv[4] if len(sys.argv) > 4 else "")
f = bytes([2, dst, src, mid & 0xFF, mid >> 8, len(p) & 0xFF, len(p) >> 8]) + p
crc = 0xFFFF
for b in f[1:]:
    crc ^= b << 8
    for _ in range(8):
        crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
print((f + bytes([crc & 0xFF, crc >> 8, 3])).hex())
PY
}
t0=$(tester_in)
blesim raw "$(ble_frame 09 07 F402 0BB8)" > /dev/null
sleep 0.5
t1=$(tester_in)
blesim app 09 F413 > /dev/null  # waits up to 3 s for an answer that does not come
t2=$(tester_in)
[[ -n "$t0" ]] && ((t1 == t0 + 1)) && pass "BLE MCU frame to node 9 reached the tester" \
  || fail "BLE MCU frame to node 9: tester frames $t0 then $t1"
[[ -n "$t1" && "$t2" == "$t1" ]] && pass "the app's frame to node 9 did not reach the tester" \
  || fail "the app's frame to node 9 reached the tester ($t1 then $t2)"

# Factory mode on: no polls, and a dropped data call is not dialled again (the
# LTE supervision idles; outside factory mode it redials within about 5 s).
modem() { "$STACK_BIN/sim/modem/iot-modem-sim" --root "$STACK_ROOT" ctl "$@"; }
connected() { modem status | sed -n 's/.* connected=\([01]\).*/\1/p'; }
factory send F41F 0100 > /dev/null || fail "factory mode on not answered"
sleep 1
r1=$(received)
b1=$(ble_polls)
modem call drop > /dev/null
redialled=0
for _ in $(seq 1 10); do sleep 1; [[ "$(connected)" == 1 ]] && redialled=1; done
r2=$(received)
b2=$(ble_polls)
[[ -n "$r1" && "$r1" == "$r2" ]] && pass "factory mode on: no polls ($r1 frames before and after 10 s)" \
  || fail "factory mode on: the vehicle received $r1 then $r2 frames"
[[ -n "$b1" && "$b1" == "$b2" ]] && pass "factory mode on: no BLE polls ($b1 before and after 10 s)" \
  || fail "factory mode on: the BLE MCU saw $b1 then $b2 polls"
((redialled == 0)) && pass "factory mode on: dropped data call not redialled in 10 s" \
  || fail "factory mode on: the data call was redialled"
factory send F41F 0000 > /dev/null || fail "factory mode off not answered"
for _ in $(seq 1 30); do sleep 1; [[ "$(connected)" == 1 ]] && break; done
r3=$(received)
((r3 > r2)) && pass "factory mode off: polls resume ($((r3 - r2)) frames)" || fail "factory mode off: no polls"
for _ in $(seq 1 12); do (($(ble_polls) > b2)) && break; sleep 1; done
b3=$(ble_polls)
((b3 > b2)) && pass "factory mode off: BLE polls resume ($((b3 - b2)))" || fail "factory mode off: no BLE polls"
[[ "$(connected)" == 1 ]] && pass "factory mode off: data call dialled again" || fail "factory mode off: no data call"
stack_wait_up 40 && pass "factory mode off: the cloud session answers" || fail "factory mode off: no cloud answer"

s=$(factory soak "$soak"); rc=$?
q=$(sed -n 's/.*"queries":\([0-9]*\).*/\1/p' <<< "$s")
a=$(sed -n 's/.*"answered":\([0-9]*\).*/\1/p' <<< "$s")
if ((rc == 0)) && [[ -n "$q" ]] && ((q > 0 && a == q)); then
  pass "line faults for $soak s: $s"
else
  fail "line faults for $soak s: $s"
fi
factory send F418 | grep -q '^payload 01 03 00 0D' && pass "answered after the faults" || fail "no answer after the faults"

[[ "$(stack_unit_pid)" == "$unit" ]] && pass "same service process $unit" || fail "the service process changed"
((fails == 0)) && echo "factory end to end: passed" || echo "factory end to end: $fails failed"
exit $((fails > 0))
