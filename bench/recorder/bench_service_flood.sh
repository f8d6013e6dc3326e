#!/usr/bin/env bash
# The flight recorder's cost to the whole service under traffic heavy enough
# to show it, one run: the real service (iotsvr --once) with the simulated
# modem and a peer that floods its BLE and vehicle ports with frames (each
# one the link refuses and the recorder records, about 2,000 records a
# second, some 200 times the bench's traffic). The service runs alternately
# with "TraceSize" 0 (off) and 1024 (on), started afresh for each round;
# each round samples the service's CPU (the run time of its threads,
# /proc/<pid>/task/*/schedstat) over SECONDS after a warm-up, and counts the
# records written. Prints per round, then
#   flood cpu on/off ratio R      (median of the paired rounds, on over the off before it)
#   flood cpu on/off spread A B   (the smallest and largest paired ratio)
#   flood recorder ns/record N    (the median of the pairs' CPU difference per record written)
#   bench/recorder/bench_service_flood.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#   (defaults: build/release, 10 s, 12 rounds alternating off, on)
# Exit codes: 0 measured, 1 a round failed, 2 a program is missing.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
case "${1:-}" in -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;; esac
build=$(cd "${1:-$top/build/release}" 2> /dev/null && pwd) || { echo "bench_service_flood: no build ${1:-build/release}" >&2; exit 2; }
secs=${2:-10}
rounds=${3:-12}
warmup=3
iotsvr="$build/tools/iotsvr/iotsvr" modem="$build/sim/modem/iot-modem-sim" iottrace="$build/tools/iottrace/iottrace"
for p in "$iotsvr" "$modem" "$iottrace"; do
  [[ -x "$p" ]] || { echo "bench_service_flood: $p not built" >&2; exit 2; }
done
work=$(mktemp -d /tmp/iot-recflood-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2> /dev/null; wait "$p" 2> /dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
root="$work/root"
mkdir -p "$root/iot/conf" "$root/dev"
"$modem" --root "$root" > "$work/modem.log" 2>&1 &
pids+=($!)
# The peer: a frame with a wrong check on each port whenever it can be written; what the unit writes is read away.
python3 - "$root" > "$work/flood.log" 2>&1 << 'PY' &
import os, pty, select, sys, time, tty
root = sys.argv[1]
masters = []
for port in ("ttyHSL1", "ttyHSL2"):
    m, s = pty.openpty()
    tty.setraw(s)
    masters.append((m, s))
    os.symlink(os.ttyname(s), f"{root}/dev/{port}")
frame = bytes([2, 2, 1, 0x0D, 1, 4, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 3])
fds = [m for m, _ in masters]
while True:
    r, w, _ = select.select(fds, fds, [], 0.05)
    for m in r:
        os.read(m, 4096)
    for m in w:
        os.write(m, frame)
    time.sleep(0.0005)
PY
pids+=($!)
for _ in $(seq 1 100); do
  [[ -L "$root/dev/ttyHSL2" && -S "$root/run/modem.sock" ]] && break
  sleep 0.05
done

ticks() { cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{ n += $1 } END { printf "%d", n / 1000 }'; }  # us
newest() { "$iottrace" dump "$root/iot/log/iot.trace" 2> /dev/null | tail -1 | sed -n 's/^{"seq":\([0-9]*\).*/\1/p'; }
results="$work/rounds"
: > "$results"
for ((r = 0; r < rounds; r++)); do
  on=$((r % 2))
  printf '[IotCfg]\nTraceSize=%d\n' $((on ? 1024 : 0)) > "$root/iot/conf/iot.ini"
  "$iotsvr" --root "$root" --once > "$work/unit-$r.log" 2>&1 &
  launcher=$!
  pids+=($launcher)
  unit=""
  for _ in $(seq 1 200); do
    unit=$(cat "/proc/$launcher/task/$launcher/children" 2> /dev/null | awk '{ print $1 }')
    [[ -n "$unit" ]] && break
    sleep 0.05
  done
  [[ -n "$unit" ]] || { echo "bench_service_flood: the service did not start in round $r" >&2; exit 1; }
  sleep "$warmup"
  ((on)) && q0=$(newest)
  t0=$(ticks "$unit")
  w0=$(date +%s.%N)
  sleep "$secs"
  t1=$(ticks "$unit")
  w1=$(date +%s.%N)
  [[ -d /proc/$unit ]] || { echo "bench_service_flood: the service ended during round $r" >&2; exit 1; }
  recs=0
  ((on)) && recs=$(($(newest) - q0))
  kill -KILL "$unit"
  wait "$launcher" 2> /dev/null
  python3 -c "print($r, $on, $((t1 - t0)), $w1 - $w0, $recs)" >> "$results"
done
python3 - "$results" << 'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
pairs, per_rec, prev = [], [], None
for r, on, us, wall, recs in rows:
    us, wall, recs = int(us), float(wall), int(recs)
    rate = us / wall  # us of CPU a second
    extra = f", {recs} records written ({recs / wall:.0f} a second)" if on == "1" else ""
    print(f"round {r} recorder {'on' if on == '1' else 'off'}: {us} us of CPU over {wall:.1f} s "
          f"({rate / 1e4:.2f}% of one core){extra}")
    if on == "0":
        prev = rate
    elif prev:
        pairs.append(rate / prev)
        if recs:
            per_rec.append((rate - prev) * wall * 1000 / recs)
if not pairs:
    sys.exit("bench_service_flood: no pair of rounds")
print(f"flood cpu on/off ratio {statistics.median(pairs):.4f}")
print(f"flood cpu on/off spread {min(pairs):.4f} {max(pairs):.4f}")
print(f"flood recorder ns/record {statistics.median(per_rec):.0f}" if per_rec else "flood recorder ns/record -")
PY
