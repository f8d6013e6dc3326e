#!/usr/bin/env bash
# A small fleet through tools/iotfleet: five complete units, a lock wave, a
# broker outage of 5 s (the reconnect storm), an unlock wave; the report must
# show every unit connected, every command answered with result 1, every unit
# back after the outage and the tidy reports the interval predicts, counted at
# the broker. Also: the slices of a fleet partition it, with valid IMEIs.
set -uo pipefail
BIN=$(cd "${1:?usage: fleet_e2e.sh BUILD_DIR}" && pwd)
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
FLEET="$SRC/tools/iotfleet/iotfleet"
for p in mosquitto /usr/bin/python3 timeout; do
  command -v "$p" > /dev/null || { echo "SKIP: $p not installed"; exit 77; }
done
work=$(mktemp -d /tmp/iot-fleet-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Slices: 10 units over 3 machines, each index once, IMEIs distinct with a valid check digit.
for k in 1 2 3; do
  "$FLEET" --units 10 --slice "$k/3" --fleet 42 --list >> "$work/slices" || fail "--list of slice $k/3"
done
/usr/bin/python3 - "$work/slices" <<'PY' || fail "slices"
import sys
rows = [l.split() for l in open(sys.argv[1])]
idx = [int(r[0]) for r in rows]
assert sorted(idx) == list(range(10)), idx
imeis = [r[1] for r in rows]
assert len(set(imeis)) == 10
for m in imeis:
    assert len(m) == 15 and m.isdigit() and m[6:8] == "42", m
    s = 0
    for i, ch in enumerate(reversed(m)):
        d = int(ch) * (2 if i % 2 else 1)
        s += d - 9 if d > 9 else d
    assert s % 10 == 0, "check digit of " + m
PY
out=$("$FLEET" --units 4 --slice 0/2 2>&1); rc=$?
[[ $rc -eq 2 && $(wc -l <<< "$out") -eq 1 && "$out" == *"--slice"* ]] || fail "a bad --slice: exit $rc, '$out'"

"$FLEET" --build-dir "$BIN" --units 5 --ramp 1 --duration 34 --progress 10 \
  --scenario "$SRC/tests/integration/fleet/small.ini" --report "$work/r.json" > "$work/run.log" 2>&1
rc=$?
cat "$work/run.log"
[[ $rc -eq 0 ]] || fail "iotfleet exit $rc"
root=$(sed -n 's/.*sandboxes in \(.*\)$/\1/p' "$work/run.log" | head -1)
[[ -n "$root" && ! -e "$root" ]] || fail "the sandboxes ($root) are still there"
if pgrep -f -- "$root/" > /dev/null; then fail "processes of the fleet outlived it"; fi
grep -q "connect times" "$work/r.txt" || fail "no text summary"
/usr/bin/python3 -c 'import matplotlib' 2> /dev/null && { [[ -s "$work/r.png" ]] || fail "no plot"; }
/usr/bin/python3 - "$work/r.json" <<'PY' || fail "report"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["units"] == 5 and r["healthy"] and r["healthy_units"] == 5, r["per_unit"]
assert r["connected_at_end"] == 5
assert r["first_connect_s"]["n"] == 5 and 0 < r["first_connect_s"]["max"] < 30
assert len(r["outages"]) == 1 and r["outages"][0]["reconnect_s"]["n"] == 5
assert [w["name"] for w in r["waves"]] == ["lock", "unlock"]
for w in r["waves"]:
    assert w["sent"] == 5 and w["answered"] == 5 and w["result_1"] == 5, w
assert 0.95 <= r["reports"]["tidy_ratio_min"] <= r["reports"]["tidy_ratio_max"] <= 1.05, r["reports"]
assert r["reports"]["foreign_messages"] == 0
for u in r["per_unit"]:
    assert u["imei"][6:8] == "42" and u["sessions"] == 2, u
    for k in ("service", "modem", "vehicle", "imu", "ble"):
        assert u["mem"][k]["rss_kib"] > 0 and k in u["cpu_pct"], (k, u)
PY
echo "PASS"
