#!/usr/bin/env bash
# Soak of the vehicle link on the bench stack (every part a process of its
# own, the vehicle paced at 38400 baud): each line fault of the simulated
# vehicle (garbage between frames, bad CRCs, frames split by a 2.5 s gap) runs
# for SECONDS while iotctl sends lock commands one after the other. Checks:
#   - every command is answered (result 1 or 0) within its three tries: no hang;
#   - the service process lives throughout (no crash, no restart);
#   - halfway through each fault the records, read through the unit's getters,
#     hold only the vehicle's true values or the cleared pattern: no corruption;
#   - after the fault the next lock is answered with result 1, and after a
#     clean poll cycle every record holds the vehicle's values again.
#   bench/vehicle/soak_stack_faults.sh [BUILD_DIR] [SECONDS]
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/integration/benchstack/stack.sh"
build=${1:-$top/build/host}
secs=${2:-60}
stack_init "$build" $((3 * (secs + 60) + 120))
rc=$?
((rc == 0)) || exit $rc

# Values the records can only get from the vehicle; odo and remaining capacity
# never look like a cleared field.
scenario="$STACK_ROOT/run/vehicle.scenario"
printf '%s\n' 'odo = 765432' 'range = 37' 'assist = 3' 'motor_power = 310' 'human_power = 95' 'speed = 250' \
  'cadence = 71' 'battery1.soc = 77' 'battery1.voltage = 36123' 'battery1.current = -1500' \
  'battery1.temperature = 27' 'battery1.remaining = 7100' 'battery2.soc = 55' 'battery2.voltage = 35900' \
  'battery3.present = 0' > "$scenario"
stack_start --pace --scenario "$scenario" || exit 1
stack_wait_up 60 || exit 1
unit=$(stack_unit_pid)
echo "unit up after ${SECONDS} s, service pid $unit"

declare -A want=(
  [odo]=765432 [odorange]=37 [motor_power]=310 [human_power]=95 [speed]=250 [cadence]=71 [assist]=3
  [b1.soc]=77 [b1.voltage]=36123 [b1.current]=-1500 [b1.temperature]=27 [b1.remaining]=7100
  [b2.soc]=55 [b2.voltage]=35900
)
# What a cleared field reads (the records start cleared and are cleared again
# when a vehicle part stops answering).
declare -A cleared=(
  [odo]=4294967295 [odorange]=65535 [motor_power]=65535 [human_power]=65535 [speed]=65535 [cadence]=65535
  [assist]=255 [b1.soc]=255 [b1.voltage]=65535 [b1.current]=-1 [b1.temperature]=255 [b1.remaining]=65535
  [b2.soc]=255 [b2.voltage]=65535
)
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
# exact | sane: every field the vehicle's value, or (sane) also the cleared one.
records() {
  local how=$1 got k v bad="" prc
  got=$(stack_probe_records); prc=$?
  ((prc == 77)) && { echo "  records: not checked (no usable gdb)"; return 0; }
  ((prc == 0)) || { echo "  records: probe failed"; return 1; }
  declare -A have=()
  while IFS='=' read -r k v; do have[$k]=$v; done <<< "$got"
  for k in "${!want[@]}"; do
    [[ "${have[$k]:-}" == "${want[$k]}" ]] && continue
    [[ "$how" == sane && "${have[$k]:-}" == "${cleared[$k]}" ]] && continue
    bad+=" $k=${have[$k]:-?}"
  done
  [[ -z "$bad" ]] && { echo "  records $how: ok"; return 0; }
  echo "  records $how: wrong:$bad"
  return 1
}
# Waits until a clean poll cycle has brought every value (at most 40 s).
records_settle() {
  local end=$((SECONDS + 40))
  sleep 16
  until records exact > /dev/null; do
    ((SECONDS < end)) || { records exact; return 1; }
    sleep 4
  done
  echo "  records exact: ok"
}
lock() {  # value -> prints "rc seconds"
  local t0 out rc
  t0=$(date +%s.%N)
  out=$(ctl --timeout 15 cmd motor_lock "$1" 2>&1); rc=$?
  ((rc <= 1)) || echo "  lock $1 at ${SECONDS} s: exit $rc: $out" >&2
  echo "$rc $(python3 -c "print(f'{$(date +%s.%N) - $t0:.2f}')")"
}

records_settle || fail "records before the faults"
for mode in garbage badcrc split; do
  echo "== fault $mode for ${secs} s"
  sim fault "$mode" on > /dev/null
  end=$((SECONDS + secs))
  half=$((SECONDS + secs / 2))
  n=0 ok=0 refused=0 hung=0 worst=0 v=1 probed=0
  while ((SECONDS < end)); do
    read -r rc took < <(lock 0$v)
    v=$((1 - v)); n=$((n + 1))
    case $rc in
      0) ok=$((ok + 1)) ;;
      1) refused=$((refused + 1)) ;;
      *) hung=$((hung + 1)) ;;
    esac
    worst=$(python3 -c "print(max($worst, $took))")
    if ((probed == 0 && SECONDS >= half)); then
      probed=1
      records sane || fail "$mode: records corrupted during the fault"
    fi
    [[ -d /proc/$unit ]] || { fail "$mode: the service process died"; break; }
  done
  sim fault "$mode" off > /dev/null
  echo "  $n lock commands: $ok result 1, $refused result 0, $hung unanswered; slowest answer ${worst} s"
  ((hung == 0)) || fail "$mode: $hung lock commands unanswered"
  # Under a split fault the simulated vehicle works through its input one
  # frame per gap, so it still holds a backlog of queries and lock commands
  # (which it carries out late, flipping its lock): wait until it has caught
  # up, seen from its lock command count standing still.
  t0=$SECONDS prev=-1
  for ((i = 0; i < 30; i++)); do
    cur=$(sim status | sed -n 's/.*"lock_commands":\([0-9]*\).*/\1/p')
    [[ "$cur" == "$prev" ]] && break
    prev=$cur
    sleep 2
  done
  echo "  vehicle caught up after $((SECONDS - t0)) s"
  read -r rc took < <(lock 00)
  ((rc == 0)) && echo "  after the fault: lock answered with result 1 in ${took} s" \
    || fail "$mode: lock after the fault: exit $rc"
  records_settle || fail "$mode: records after the fault"
done

now=$(stack_unit_pid)
[[ "$now" == "$unit" ]] || fail "service pid was $unit, now '$now'"
grep -q '"act":"ended"' "$STACK_ROOT/run/platform.journal" && fail "the launcher saw the service end"
echo "unit console: $(grep -c 'check_error' "$STACK_ROOT/run/unit.log") frames refused by the checks;" \
  "vehicle: $(sim status)"
echo "peak RSS of the unit: $(awk '/VmHWM/ {print $2}' "/proc/$unit/status") KiB; elapsed ${SECONDS} s"
((fails == 0)) && echo "soak passed" || echo "soak FAILED ($fails)"
((fails == 0))
