#!/usr/bin/env bash
# The receiver logs the unit must refuse, replayed on the bench stack for
# minutes: "$GN" sentences only (neo-m8n), every GGA with a wrong checksum and
# an empty fix quality (firefly-II), no fix and a cut last sentence
# (holux-gm-210). The modem replays each log from its start, an epoch every
# 20 ms, looping; the unit must never have a position (the satellite figure
# in its 0xF409 broadcast stays 0: it is sent only with a fix) and its service
# process must live throughout.
#   bench/positioning/refused_logs.sh [BUILD_DIR] [SECONDS_PER_LOG]
# Exit 0 when every log passes, 1 otherwise, 77 without the shared test data.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/integration/benchstack/stack.sh"
build=${1:-$top/build/host}
secs=${2:-120}
data="${IOT_TESTDATA:-$top/../shared/testdata}/nmea"
[[ -d "$data" ]] || { echo "no shared test data"; exit 77; }
logs=(neo-m8n.log firefly-II.log holux-gm-210.log)
fail=0
for log in "${logs[@]}"; do
  stack_init "$build" $((secs + 120)) || exit $?
  # The default scenario, its receiver replaced by the log.
  STACK_MODEM_SCENARIO="$STACK_ROOT/run/modem.ini"
  { cat "$top/sim/modem/scenarios/default.ini"
    printf '\n[gnss]\nnmea_log = %s\ninterval_ms = 20\n' "$data/$log"; } > "$STACK_MODEM_SCENARIO"
  export STACK_MODEM_SCENARIO
  stack_start || exit 1
  stack_wait_up 60 || exit 1
  unit=$(stack_unit_pid)
  end=$((SECONDS + secs))
  seen=""
  while ((SECONDS < end)); do
    sleep 5
    [[ -d /proc/$unit ]] || break
    snr=$(sim status | sed -n 's/.*"snr":\(-\?[0-9]*\).*/\1/p')
    [[ -n "$snr" && "$snr" != 0 && "$snr" != -1 ]] && seen="$seen $snr"
  done
  epochs=$("$STACK_BIN/sim/modem/iot-modem-sim" --root "$STACK_ROOT" ctl status | sed -n 's/.* epoch=\([0-9/]*\).*/\1/p')
  if [[ ! -d /proc/$unit ]]; then
    echo "FAIL $log: the service process ended"; fail=1
  elif [[ -n "$seen" ]]; then
    echo "FAIL $log: satellite figures reached the vehicle:$seen"; fail=1
  else
    echo "ok   $log: ${secs} s replayed (modem at epoch $epochs), no position, service alive"
  fi
  stack_stop
  STACK_PIDS=()
  STACK_LAUNCHER=""
done
exit $fail
