#!/usr/bin/env bash
# Firmware updates end to end on the bench stack, paced at 38400 baud:
# `iotctl ota` sends the request through the broker, the unit downloads the
# HEX file from a local http.server, loads it and flashes the simulated
# bootloader. Flashes GD32, DC35 and CW40 with the vendor image
# gd32f10x_usbd_LCD.hex (shared test data; expected images by srec_cat) and a
# generated C20 file (expected image by the generator), checks the result, the
# flash saved by the simulator and that no poll reached the vehicle during an
# update but polls do after it; then the failures (result 0, no bootloader
# traffic where the file is bad) and the faults the unit must ride out.
#   bench/update/bench_ota_stack.sh [BUILD_DIR]
# Exit status 0 when every check passes.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/integration/benchstack/stack.sh"
build=${1:-$top/build/host}
testdata=${IOT_TESTDATA:-$top/../shared/testdata}
lcd="$testdata/ihex/gd32f10x_usbd_LCD.hex"
[[ -f "$lcd" ]] || { echo "no shared test data ($lcd)"; exit 77; }
command -v srec_cat > /dev/null || { echo "srec_cat not installed"; exit 77; }
stack_init "$build" 1500 || exit $?
stack_start --pace || exit 1
stack_serve_www || exit 1
stack_wait_up 60 || exit 1
www="http://127.0.0.1:$STACK_WWW_PORT"
w="$STACK_ROOT/www"
cp "$lcd" "$w/LCD.hex"
# The windows of the loaders, filled with 0xFF, the CRC-32/MPEG-2 after them.
expect() {  # name lo hi crc_offset
  srec_cat "$lcd" -Intel -crop "$2" "$3" -offset "-$2" -fill 0xFF 0 "$4" -o "$w/$1.image" -Binary || return 1
  python3 - "$w/$1.image" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
crc = 0xFFFFFFFF
for b in d:
    crc ^= b << 24
    for _ in range(8):
        crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
open(sys.argv[1], "ab").write(crc.to_bytes(4, "little"))
PY
}
expect LCD_GD32 0x08004000 0x08020000 114684 && expect LCD_DC35 0x08004000 0x08040000 245756 &&
  expect LCD_CW40 0x08005000 0x0803C000 225276 || exit 1
head -c 100000 "$w/C20.hex" > "$w/truncated.hex"
python3 - "$w/GD32.hex" "$w/badsum.hex" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
lines[5] = lines[5][:-2] + ("00" if lines[5][-2:] != "00" else "01")
open(sys.argv[2], "w").write("\n".join(lines))
PY

fail=0
bstat() { sim boot status | sed 's/^ok //'; }
field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }
ota() {  # name want_exit iotctl-ota-args...
  local name=$1 want=$2; shift 2
  local t0=$SECONDS out rc
  out=$(ctl --timeout "${OTA_TIMEOUT:-400}" ota "$@" 2> /dev/null); rc=$?
  echo "  $name: exit $rc in $((SECONDS - t0)) s $out"
  ((rc == want)) || { echo "    expected exit $want"; fail=1; }
}
same_flash() {  # node image-file bytes
  sim boot "$1" save "$STACK_ROOT/run/flash.bin" > /dev/null
  if cmp -s -n "$3" "$STACK_ROOT/run/flash.bin" "$2"; then echo "    flash equals $(basename "$2")"; else
    echo "    flash differs from $(basename "$2")"; fail=1
  fi
}

echo "== flashes (paced)"
for t in "8 LCD.hex 8 LCD_GD32.image 114688" "3 LCD.hex 3 LCD_DC35.image 245760" \
         "1 LCD.hex cw40 LCD_CW40.image 225280 --mcu-id 1" "1 C20.hex 1 C20.image 114688 --mcu-id 0"; do
  read -r target file node image bytes extra <<< "$t"
  [[ "$node" == cw40 ]] && sim set motor_model CW40 > /dev/null
  [[ "$node" == 1 ]] && sim set motor_model C20 > /dev/null
  before=$(bstat)
  # shellcheck disable=SC2086
  ota "target $target $file" 0 "$target" "$www/$file" $extra
  after=$(bstat)
  polls=$(( $(field "$after" other_frames_in_update) - $(field "$before" other_frames_in_update) ))
  echo "    polls during the update: $polls"
  ((polls == 0)) || fail=1
  same_flash "$node" "$w/$image" "$bytes"
done
frames() { sim status | python3 -c 'import json,sys; print(json.loads(sys.stdin.read()[3:])["frames"])'; }
f0=$(frames)
sleep 5
f1=$(frames)
((f1 > f0)) && echo "  the vehicle is polled again ($((f1 - f0)) frames in 5 s)" || { echo "  no poll after the updates"; fail=1; }

echo "== refused before the bootloader"
for t in "broken-download http://127.0.0.1:1/GD32.hex" "404 $www/missing.hex" "truncated $www/truncated.hex" \
         "bad-checksum $www/badsum.hex"; do
  read -r name url <<< "$t"
  b0=$(field "$(bstat)" boot_frames)
  ota "$name" 1 8 "$url"
  b1=$(field "$(bstat)" boot_frames)
  ((b1 == b0)) || { echo "    bootloader traffic: $((b1 - b0)) frames"; fail=1; }
done
sim set motor_model C20 > /dev/null
ota "CW40 file to a C20" 1 1 "$www/CW40.hex" --mcu-id 0

echo "== faults"
sim boot 8 silence on > /dev/null; ota "GD32 silent" 1 8 "$www/GD32.hex"; sim boot 8 silence off > /dev/null
sim boot 3 busy 9 > /dev/null; ota "display NAK past the attempts" 1 3 "$www/DC35_CAN.hex"; sim boot 3 busy 0 > /dev/null
sim set gd_boot 1 > /dev/null; ota "boot version 1" 1 8 "$www/GD32.hex"
sim set gd_boot 3 > /dev/null; ota "boot version 3" 1 8 "$www/GD32.hex"; sim set gd_boot 2 > /dev/null
sim boot 3 cut 10 > /dev/null; ota "power off mid-transfer" 1 3 "$www/DC35_CAN.hex"; sim boot power on > /dev/null
sim boot 8 lose 1 > /dev/null; ota "lost reply" 0 8 "$www/GD32.hex"
same_flash 8 "$w/GD32.image" 114688
sim boot 3 corrupt 4096 > /dev/null; ota "corrupted flash byte" 0 3 "$www/DC35_CAN.hex"
same_flash 3 "$w/DC35_CAN.image" 245760
OTA_TIMEOUT=15 ota "target 7: no response" 2 7 "$www/GD32.hex"
exit $fail
