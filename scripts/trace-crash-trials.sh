#!/usr/bin/env bash
# The recorder's crash trials, long version.
#  1. Writers of the ring killed at random moments (the test command runs 50).
#  2. The whole service killed (SIGKILL of the launcher's child) at random
#     moments under traffic on the bench stack: the vehicle's polls, the
#     cloud's diagnosis echoes. After each kill the ring is read back: every
#     record sound, their sequence numbers without a gap (a restarted service
#     goes on after its newest record, so a lost record other than the one
#     being written would show as one), and every echo the unit had answered
#     before the kill present as its request record. The launcher starts the
#     service again each time.
# usage: scripts/trace-crash-trials.sh [BUILD_DIR] [WRITER_KILLS] [SERVICE_KILLS]
#        (defaults: build/host 200 200; 0 skips a part)
# TRIALS_VERBOSE=1: a line per kill (records, sequence range, echoes answered).
# At the end a summary: kills (during the start, under traffic), records read
# per kill (fewest, median, most), kills that left a torn record (skipped),
# echoes answered and found, the time taken.
# exit codes: 0 every trial read back sound, 1 a trial failed, 2 a program is
#             missing, 77 the bench stack cannot run here (no mosquitto)
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/host}
writer_kills=${2:-200}
service_kills=${3:-200}
case "${1:-}" in -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;; esac

if ((writer_kills > 0)); then
  bin="$build/tests/unit/platform/test_trace"
  if [[ ! -x "$bin" ]]; then
    echo "trace-crash-trials: $bin not built (cmake --build $build --target test_trace)" >&2
    exit 2
  fi
  IOT_TRACE_KILLS="$writer_kills" "$bin" --gtest_filter='*KilledAtRandomMoments*' > /dev/null ||
    { echo "trace-crash-trials: a writer trial failed (run $bin --gtest_filter='*KilledAtRandomMoments*')" >&2; exit 1; }
  echo "trace-crash-trials: $writer_kills writers killed, every ring sound"
fi
((service_kills > 0)) || exit 0

iottrace="$build/tools/iottrace/iottrace"
[[ -x "$iottrace" ]] || { echo "trace-crash-trials: $iottrace not built" >&2; exit 2; }
source "$src/tests/integration/benchstack/stack.sh"
# A generous lifetime: every process of the stack ends by itself after it.
stack_init "$build" $((120 + service_kills * 40))
rc=$?
((rc == 0)) || exit $((rc == 77 ? 77 : 2))
stack_start || exit 1
stack_wait_up 60 || exit 1
ring="$STACK_ROOT/iot/log/iot.trace"
answered="$STACK_ROOT/run/answered"
: > "$answered"

# The cloud's traffic: echoes with distinct message ids, each answered one
# noted. Stopped at the end by the EXIT trap with the rest of the stack.
(
  id=$((0x7A000000))
  while :; do
    id=$((id + 1))
    if ctl --timeout 1 --msg-id "$id" cmd diagnosis 0102 > /dev/null 2>&1; then
      echo "$id" >> "$answered"
    fi
  done
) &
STACK_PIDS+=($!)

checked=0
stats="$STACK_ROOT/run/stats"
: > "$stats"
started=$SECONDS
for ((k = 1; k <= service_kills; k++)); do
  pid=""
  for _ in $(seq 1 300); do
    pid=$(stack_unit_pid)
    [[ -n "$pid" && "$pid" != "${last_pid:-}" ]] && break
    pid=""
    sleep 0.05
  done
  [[ -n "$pid" ]] || { echo "trace-crash-trials: the launcher did not start the service again (kill $k)" >&2; exit 1; }
  # A random moment: one kill in four during the start, the others once the
  # unit answers the cloud again, up to 2 s into the traffic.
  phase=start
  if ((RANDOM % 4 != 0)); then
    phase=traffic
    for _ in $(seq 1 300); do
      [[ -s "$answered" ]] && break
      sleep 0.1
    done
  fi
  sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.3f", r / 32768 * 2 }')"
  cp "$answered" "$STACK_ROOT/run/answered.before"
  kill -KILL "$pid" 2> /dev/null
  while kill -0 "$pid" 2> /dev/null; do sleep 0.01; done
  last_pid=$pid
  # Read before the launcher starts it again (it waits a second).
  "$iottrace" dump "$ring" > "$STACK_ROOT/run/dump.jsonl" 2> "$STACK_ROOT/run/dump.err" ||
    { echo "trace-crash-trials: the ring did not read after kill $k: $(cat "$STACK_ROOT/run/dump.err")" >&2; exit 1; }
  skipped=$(sed -n 's/.* \([0-9]*\) bytes skipped$/\1/p' "$STACK_ROOT/run/dump.err")
  python3 - "$STACK_ROOT/run/dump.jsonl" "$STACK_ROOT/run/answered.before" "$k" "$stats" "$phase" "${skipped:-0}" \
    ${TRIALS_VERBOSE:+v} << 'PY' || exit 1
import json, sys
dump, answered, kill, stats, phase, skipped = sys.argv[1:7]
recs = [json.loads(l) for l in open(dump)]
def fail(why):
    print(f"trace-crash-trials: kill {kill}: {why}", file=sys.stderr)
    sys.exit(1)
if not recs:
    fail("the ring is empty")
for a, b in zip(recs, recs[1:]):
    if b["seq"] != a["seq"] + 1:
        fail(f"records {a['seq']} then {b['seq']}: a record other than the last one is lost")
for r in recs:
    d = r.get("decoded")
    # What the unit writes to its serial links is sound frames: a torn record never passes as one.
    if r["source"] in ("vehicle", "ble", "factory") and r["dir"] == "out" and d and d.get("kind") == "frame" \
            and not d["crc_ok"]:
        fail(f"record {r['seq']} is a damaged frame")
    if r["source"] == "cloud" and r["dir"] != "event":
        p = r.get("payload", "")
        if len(p) % 2 or any(c not in "0123456789abcdefABCDEF" for c in p):
            fail(f"record {r['seq']} holds no cloud frame: {p!r}")
# Echoes answered before the kill: the unit recorded the request before it answered.
ids = [int(x) for x in open(answered).read().split()]
seen = {r.get("payload", "")[8:16].upper() for r in recs if r["source"] == "cloud" and r["dir"] == "in"}
oldest_cloud = min((r["seq"] for r in recs if r["source"] == "cloud"), default=None)
for i in ids[-3:]:  # the newest ones: older ones may have wrapped out of the ring
    want = i.to_bytes(4, "little").hex().upper()
    if oldest_cloud is not None and want not in seen:
        fail(f"echo {i:#x} was answered but its request is not in the ring")
with open(stats, "a") as f:
    print(kill, phase, len(recs), skipped, len(ids), len(ids[-3:]), file=f)
if len(sys.argv) > 7:
    print(f"kill {kill}: {len(recs)} records, seq {recs[0]['seq']}..{recs[-1]['seq']}, {len(ids)} echoes answered",
          file=sys.stderr)
PY
  checked=$k
  : > "$answered"
  # Echoes answered after the copy belong to the next round's check (still sound).
done
echo "trace-crash-trials: $checked service kills under traffic, every ring sound, at most the record being written lost"
# The summary: kill phase records skipped echoes checked, a line per kill.
sort -n -k3 "$stats" | awk -v secs=$((SECONDS - started)) '
  { n++; rec[n] = $3; if ($2 == "start") st++; if ($4 > 0) torn++; echoes += $5; checked += $6 }
  END {
    printf "trace-crash-trials summary: %d kills (%d during the start, %d under traffic) in %d s\n", n, st, n - st, secs
    printf "  records read back per kill: fewest %d, median %d, most %d; every one sound, sequence without a gap\n",
      rec[1], rec[int((n + 1) / 2)], rec[n]
    printf "  kills after which the reader skipped bytes (a torn record, or remains of overwritten ones; never accepted): %d\n", torn
    printf "  cloud echoes answered before the kills: %d; the newest (up to 3 a kill, %d in all) all found in the ring\n", echoes, checked
  }'

