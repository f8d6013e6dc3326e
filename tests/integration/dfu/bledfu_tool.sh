#!/usr/bin/env bash
# bledfu against the simulated BLE MCU program (its application face; the
# tool switches it to its bootloader): help, usage errors, a package sent,
# a refused package with its reason, and the exit codes.
#   bledfu_tool.sh BUILD_DIR
set -uo pipefail
bin=$(cd "${1:?usage: bledfu_tool.sh BUILD_DIR}" && pwd)
root=$(mktemp -d /tmp/iot-bledfu-XXXXXX) || exit 1
sim_pid=""
cleanup() {
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2> /dev/null && wait "$sim_pid" 2> /dev/null
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root"/{dev,run,tmp}
fails=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
bledfu() { timeout 60 "$bin/tools/bledfu/bledfu" "$@"; }

out=$(bledfu --help); rc=$?
((rc == 0)) && grep -q '^exit status' <<< "$out" && pass "--help" || fail "--help exit $rc"
out=$(bledfu --root "$root" 2>&1); rc=$?
((rc == 2)) && grep -q '^bledfu: no package given' <<< "$out" && pass "no package: 2" || fail "no package: $rc $out"
out=$(bledfu --root "$root" --bogus x.zip 2>&1); rc=$?
((rc == 2)) && pass "unknown option: 2" || fail "unknown option: $rc"
out=$(bledfu --root "$root" "$root/none.zip" 2>&1); rc=$?
((rc == 4)) && pass "missing package: 4" || fail "missing package: $rc $out"

python3 - "$root/tmp" << 'PY'
import sys, zipfile, random
d = sys.argv[1]
random.seed(5)
dat = bytes(random.randrange(256) for _ in range(141))
app = bytes(random.randrange(256) for _ in range(9000))
m = '{"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"}}}'
with zipfile.ZipFile(d + "/good.zip", "w") as z:
    z.writestr("manifest.json", m); z.writestr("app.dat", dat); z.writestr("app.bin", app)
with zipfile.ZipFile(d + "/legacy.zip", "w") as z:
    z.writestr("manifest.json", '{"manifest":{"application":{"bin_file":"a","dat_file":"b","init_packet_data":{}}}}')
open(d + "/crc", "w").write("%08X" % (__import__("zlib").crc32(app)))
PY

timeout 100 "$bin/sim/ble/iot-ble-sim" --root "$root" > "$root/run/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 50); do [[ -S "$root/run/ble-sim.sock" ]] && break; sleep 0.1; done
blesim() { "$bin/sim/ble/iot-ble-sim" --root "$root" --send "$*"; }

out=$(bledfu --root "$root" --time-scale 20 "$root/tmp/good.zip" 2>&1); rc=$?
st=$(blesim status)
if ((rc == 0)) && grep -q '^bledfu: dfu result 0: done' <<< "$out" \
  && grep -q "\"image_len\":9000,\"image_crc\":\"$(cat "$root/tmp/crc")\"" <<< "$st"; then
  pass "package sent: $(grep -c 'object' <<< "$out") progress lines"
else
  fail "send: exit $rc: $out / $st"
fi
grep -q '9000/9000 bytes (100%)' <<< "$out" && pass "progress to 100%" || fail "progress: $out"

out=$(bledfu --root "$root" --time-scale 20 "$root/tmp/legacy.zip" 2>&1); rc=$?
((rc == 1)) && grep -q '^bledfu: dfu result 1: Cannot find json DFU image object!' <<< "$out" \
  && pass "legacy package refused with its reason" || fail "legacy: exit $rc: $out"
out=$(bledfu --root "$root" --time-scale 20 --port ttyHSL2_abcdefg "$root/tmp/good.zip" 2>&1); rc=$?
((rc == 1)) && grep -q 'Invalid TTY port!' <<< "$out" && pass "15-character port: 1" || fail "port: $rc $out"

if ((fails > 0)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
