#!/usr/bin/env bash
# Long checks through the simulated BLE MCU on the bench stack (minutes, so
# not part of ctest):
#   1. soak: SOAK seconds of forged sources, garbage, bad CRCs and split
#      frames among app commands: the service stays the same process, the
#      settings stay unchanged, good frames are answered throughout;
#   2. main battery removed with LowPowerThreshold set and the BLE MCU not
#      acknowledging: three notices, the unit stays on, and tries again 61 s
#      later; acknowledged: the power-off is in the journal.
#   bench/ble/ble_stack_checks.sh [BUILD_DIR] [SOAK_SECONDS]
# Exit status 0 when every check passed.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/integration/benchstack/stack.sh"
build=${1:-$top/build/host}
soak=${2:-120}
stack_init "$build" $((soak + 300))
rc=$?
((rc == 0)) || exit $rc

fails=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
count_notices() { blesim records | grep -o '"bytes":"0207062CF4' | wc -l; }

STACK_BLE_OPTS=--silent-ack
stack_start || exit 1
stack_wait_up 60 || exit 1
unit=$(stack_unit_pid)
appctl interval 45 > /dev/null || fail "interval not set"

# 1. Soak.
end=$((SECONDS + soak))
answered=0 asked=0
faults=(forged garbage badcrc split)
while ((SECONDS < end)); do
  f=${faults[RANDOM % 4]}
  blesim fault "$f" on > /dev/null
  case $f in
    garbage) appctl imei > /dev/null 2>&1 || fail "imei behind garbage unanswered" ;;
    *) appctl interval 5 > /dev/null 2>&1 && fail "a $f frame was answered" ;;
  esac
  blesim fault "$f" off > /dev/null
  asked=$((asked + 1))
  appctl version > /dev/null 2>&1 && answered=$((answered + 1))
done
((answered == asked)) && pass "soak ${soak} s: $answered of $asked good queries answered" \
  || fail "soak: $answered of $asked good queries answered"
grep -q '^ReportingInterval=45' "$STACK_ROOT/iot/conf/iot.ini" && pass "settings unchanged by the broken frames" \
  || fail "interval changed: $(grep ReportingInterval "$STACK_ROOT/iot/conf/iot.ini")"
[[ "$(stack_unit_pid)" == "$unit" ]] && pass "same service process after the soak" || fail "the service restarted or crashed"

# 2. Main battery gone, notice not acknowledged, then acknowledged.
appctl threshold 30 > /dev/null || fail "threshold not set"
blesim clear > /dev/null
blesim main off > /dev/null
gone=$SECONDS
while ((SECONDS < gone + 80)) && (($(count_notices) < 3)); do sleep 1; done
n=$(count_notices)
((n == 3)) && pass "three notices after $((SECONDS - gone)) s without the main battery" || fail "$n notices"
sleep 8
grep -q '"act":"poweroff"' "$STACK_ROOT/run/platform.journal" && fail "powered off without an acknowledge" \
  || pass "unacknowledged: the unit stays on"
blesim ack on > /dev/null
again=$SECONDS
while ((SECONDS < again + 80)) && ! grep -q '"act":"poweroff"' "$STACK_ROOT/run/platform.journal"; do sleep 1; done
grep -q '"act":"poweroff"' "$STACK_ROOT/run/platform.journal" \
  && pass "acknowledged: power-off in the journal $((SECONDS - gone)) s after the loss" \
  || fail "no power-off after the acknowledge"

echo "elapsed ${SECONDS} s"
((fails == 0)) && { echo "all checks passed"; exit 0; }
tail -30 "$STACK_ROOT/run/unit.log"
echo "$fails check(s) failed"
exit 1
