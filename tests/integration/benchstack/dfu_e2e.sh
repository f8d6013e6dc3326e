#!/usr/bin/env bash
# The BLE chip's update end to end on the bench stack: the launcher's --dfu
# runs uart_mcu_update inside the running service with the vendor's nRF52840
# package; the phone app is answered before and after; the simulated BLE MCU
# holds the package's image; bledfu refuses while the unit runs.
# Exit 0 passed, 1 failed, 77 skipped (no mosquitto or no package).
#   dfu_e2e.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stack.sh"

pkg="${IOT_TESTDATA:-${IOT_SHARED_DIR:-$here/../../../../shared}/testdata}/nordic_dfu/iosdfu_nrf52840_sdk_17.1_app.zip"
[[ -f "$pkg" ]] || { echo "skip: no $pkg"; exit 77; }

stack_init "${1:?usage: dfu_e2e.sh BUILD_DIR}" 120
rc=$?
((rc == 0)) || exit $rc

fails=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

export STACK_UNIT_OPTS="--dfu $pkg"
stack_start || exit 1
# The phone app before the update (the unit may already be switching: retry).
before=""
for _ in $(seq 1 20); do
  before=$(appctl imei 2>&1) && break
  sleep 0.5
done
grep -q '"text":"'"$STACK_IMEI"'"' <<< "$before" && pass "app answered before: $before" || fail "app before: $before"

out=$("$STACK_BIN/tools/bledfu/bledfu" --root "$STACK_ROOT" "$pkg" 2>&1); rc=$?
((rc == 3)) && pass "bledfu refuses while the unit runs: $out" || fail "bledfu exit $rc: $out"

for _ in $(seq 1 600); do
  grep -q 'iotsvr: dfu result' "$STACK_ROOT/run/unit.log" && break
  sleep 0.1
done
res=$(grep 'iotsvr: dfu result' "$STACK_ROOT/run/unit.log")
[[ "$res" == "iotsvr: dfu result 0: done" ]] && pass "$res" || fail "result: '$res'"
grep -q 'iotsvr: dfu application: object [0-9]*, 53624/53624 bytes (100%)' "$STACK_ROOT/run/unit.log" \
  && pass "progress reached 100%" || fail "no final progress line"
want=$(python3 -c 'import sys,zipfile,zlib; print("%08X" % zlib.crc32(zipfile.ZipFile(sys.argv[1]).read("app.bin")))' "$pkg")
st=$(blesim status)
grep -q "\"image_len\":53624,\"image_crc\":\"$want\"" <<< "$st" && pass "simulator holds the image (crc $want)" \
  || fail "simulator: $st"
grep -q '"mode":"application"' <<< "$st" && pass "chip back in its application" || fail "mode: $st"
after=""
for _ in $(seq 1 10); do
  after=$(appctl imei 2>&1) && break
  sleep 0.5
done
grep -q '"text":"'"$STACK_IMEI"'"' <<< "$after" && pass "app answered after: $after" || fail "app after: $after"

echo "elapsed ${SECONDS} s"
if ((fails > 0)); then
  tail -40 "$STACK_ROOT/run/unit.log"
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
exit 0
