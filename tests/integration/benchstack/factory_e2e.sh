#!/usr/bin/env bash
# End to end on the bench stack with the simulated factory tester on the
# factory port (started idle before the unit):
#   - factorytool run passes every row (factory mode on, every row, factory
#     mode off), the vehicle's answers coming back through the vehicle link;
#     rows that need the simulated BLE MCU are skipped while it is absent;
#   - with factory mode on the simulated vehicle receives no polls and a dropped
#     data call is not dialled again; off, polls and the data call resume;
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
received() { sim status | sed -n 's/.*"received":\([0-9]*\).*/\1/p'; }

stack_start || exit 1
stack_wait_up 60 || exit 1
unit=$(stack_unit_pid)

out=$(factory run); rc=$?
echo "$out"
summary=$(tail -1 <<< "$out")
if ((rc == 0)) && grep -q '"fail":0' <<< "$summary"; then
  pass "factorytool run: $(sed -n 's/.*"pass":\([0-9]*\).*"skip":\([0-9]*\).*"seconds":\([0-9.]*\).*/\1 passed, \2 skipped, \3 s/p' <<< "$summary")"
else
  fail "factorytool run: exit $rc, $summary"
fi
grep -q '^PASS F40D' <<< "$out" && grep -q '^PASS F425' <<< "$out" \
  && pass "vehicle answers returned through the vehicle link" || fail "vehicle answers not returned"

# Factory mode on: no polls, and a dropped data call is not dialled again (the
# LTE supervision idles; outside factory mode it redials within about 5 s).
modem() { "$STACK_BIN/sim/modem/iot-modem-sim" --root "$STACK_ROOT" ctl "$@"; }
connected() { modem status | sed -n 's/.* connected=\([01]\).*/\1/p'; }
factory send F41F 0100 > /dev/null || fail "factory mode on not answered"
sleep 1
r1=$(received)
modem call drop > /dev/null
redialled=0
for _ in $(seq 1 10); do sleep 1; [[ "$(connected)" == 1 ]] && redialled=1; done
r2=$(received)
[[ -n "$r1" && "$r1" == "$r2" ]] && pass "factory mode on: no polls ($r1 frames before and after 10 s)" \
  || fail "factory mode on: the vehicle received $r1 then $r2 frames"
((redialled == 0)) && pass "factory mode on: dropped data call not redialled in 10 s" \
  || fail "factory mode on: the data call was redialled"
factory send F41F 0000 > /dev/null || fail "factory mode off not answered"
for _ in $(seq 1 30); do sleep 1; [[ "$(connected)" == 1 ]] && break; done
r3=$(received)
((r3 > r2)) && pass "factory mode off: polls resume ($((r3 - r2)) frames)" || fail "factory mode off: no polls"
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
