#!/usr/bin/env bash
# The replay on the bench with the real unit: a session of a lock, a light
# and an extra-data request recorded on the bench stack (all simulators),
# then played back by `iottrace replay` into the unit started again without
# the vehicle and BLE simulators (the replay takes their ports, the cloud's
# requests go through the broker, the AT port and the GNSS epochs with
# --modem). Prints the comparison per source.
# Then the same recording with the vehicle's answer to the lock changed to a
# refusal (as a changed vehicle would give it): the unit must answer the
# cloud's lock with result 0, and the replay must show that difference on
# the cloud at the lock's answer.
# usage: scripts/trace-replay-bench.sh [BUILD_DIR]   (default build/host)
# exit codes: 0 both replays as described, 1 not, 2 a program is missing,
#             77 the bench stack cannot run here (no mosquitto)
set -uo pipefail
case "${1:-}" in -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;; esac
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/host}
iottrace="$build/tools/iottrace/iottrace"
[[ -x "$iottrace" ]] || { echo "trace-replay-bench: $iottrace not built" >&2; exit 2; }
source "$src/tests/integration/benchstack/stack.sh"
stack_init "$build" 400
rc=$?
((rc == 0)) || exit $((rc == 77 ? 77 : 2))
stack_start || exit 1
stack_wait_up 60 || exit 1
ctl --timeout 10 cmd motor_lock 01 > /dev/null && ctl --timeout 10 cmd light 01 > /dev/null &&
  ctl --timeout 20 extra > /dev/null || { echo "trace-replay-bench: the recorded session failed" >&2; exit 1; }
sleep 1
work="$STACK_ROOT/run/replay"
mkdir -p "$work"
cp "$STACK_ROOT/iot/log/iot.trace" "$work/session.trace"

# The unit and the simulators the replay stands in for, stopped.
for p in "${STACK_PIDS[@]}"; do
  case "$({ tr '\0' ' ' < "/proc/$p/cmdline"; } 2> /dev/null)" in
    *iot-vehicle-sim* | *iot-ble-sim* | *iotsvr*) kill "$p"; wait "$p" 2> /dev/null ;;
  esac
done

# FILE LABEL: one replay into a freshly started unit; its comparison in $work/LABEL.out.
replay() {
  rm -f "$STACK_ROOT/iot/log/iot.trace"
  "$iottrace" replay "$1" --root "$STACK_ROOT" --broker "tcp://127.0.0.1:$STACK_PORT" --modem --wait 60 \
    --out "$work/$2.got" > "$work/$2.out" 2> "$work/$2.err" &
  local rp=$!
  for _ in $(seq 1 100); do
    [[ -L "$STACK_ROOT/dev/ttyHSL1" ]] && break
    sleep 0.05
  done
  timeout --kill-after=5 120 "$STACK_BIN/tools/iotsvr/iotsvr" --root "$STACK_ROOT" > "$STACK_ROOT/run/unit-$2.log" 2>&1 &
  local unit=$!
  wait "$rp"
  local st=$?
  kill "$unit" 2> /dev/null
  wait "$unit" 2> /dev/null
  echo "== replay of the $2 recording: exit $st"
  cut -c1-400 "$work/$2.out"
  return $st
}

fail=0
replay "$work/session.trace" session
# The cloud's answers are the same as recorded (periodic broadcasts may differ).
grep -q '^{"source":"cloud","recorded":4,"replayed":4,"same":4}$' "$work/session.out" ||
  { echo "FAIL the cloud's answers differ in the faithful replay"; fail=1; }
# The modem's side: every AT command the unit sent had its recorded answer; the epochs were handed over.
grep -q '^{"source":"modem",' "$work/session.out" && ! grep -q '"no_recorded_answer"' "$work/session.out" ||
  { echo "FAIL the faithful replay left an AT command without its recorded answer"; fail=1; }
grep -q '^{"source":"gnss","recorded":[1-9]' "$work/session.out" ||
  { echo "FAIL the faithful replay compared no GNSS epoch"; fail=1; }

# The lock's answer refused: 02 02 01 1A 01 01 00 <01> ... becomes <00>, CRC made again.
python3 - "$work/session.trace" "$work/changed.trace" << 'PY' || exit 1
import struct, sys, zlib
img = bytearray(open(sys.argv[1], "rb").read())
def crc16(b):
    c = 0xFFFF
    for x in b:
        c ^= x << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) & 0xFFFF if c & 0x8000 else (c << 1) & 0xFFFF
    return c
pos, done = 64, False
while pos + 48 <= len(img):
    magic, total = struct.unpack_from("<II", img, pos)
    if magic != 0x52544F49 or total < 48 or pos + total > len(img):
        pos += 1
        continue
    src, d, nlen, flags, _, dlen = struct.unpack_from("<BBHHHI", img, pos + 32)
    data = pos + 44 + nlen
    frame = bytes(img[data:data + dlen])
    # The vehicle's answer to the lock command: from the motor controller (1) to the remote source (2), 011A.
    if not done and src == 1 and d == 0 and frame[:5] == bytes([2, 2, 1, 0x1A, 1]) and frame[7:8] == b"\x01":
        f = bytearray(frame)
        f[7] = 0
        c = crc16(f[1:len(f) - 3])
        f[-3], f[-2] = c & 0xFF, c >> 8
        img[data:data + dlen] = f
        struct.pack_into("<I", img, pos + total - 4, zlib.crc32(bytes(img[pos:pos + total - 4])))
        done = True
    pos += total
if not done:
    sys.exit("trace-replay-bench: no answer to the lock in the recording")
open(sys.argv[2], "wb").write(img)
PY
replay "$work/changed.trace" changed
grep -q '^{"source":"cloud",.*"first_difference":{"recorded_index":[0-9]*,"recorded":{[^}]*"topic":"[^"]*cmd/response/.*"name":"motor_lock".*"result":1}},"replayed_index":[0-9]*,"replayed":{.*"name":"motor_lock".*"result":0}' \
  "$work/changed.out" || { echo "FAIL the changed lock answer is not the cloud's first difference"; fail=1; }
((fail == 0)) && echo "trace-replay-bench: the faithful replay answers the cloud as recorded; the changed one differs at the lock's answer"
exit $fail
