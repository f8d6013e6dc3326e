#!/usr/bin/env bash
# The bench walked as README.md and docs/bench.md tell a newcomer to, through
# scripts/run.sh itself, each documented command's output checked:
#   - start, "unit online (subscribed)", the saved console, the banner;
#   - iotctl interval report 60 (iot.ini holds 60), lock, light, watch, extra,
#     battery, an update of the display with its progress, appctl's decoded
#     fields, factorytool run;
#   - the traps: a second run.sh on the same root is refused and the first
#     bench keeps working; a hex interval cannot be typed; ota 7 refused; each
#     "result":0 has its reason in the unit's hour log (missing file, CW40
#     before its model is set, refused password, power with the BLE MCU
#     silent); appctl server nonsense exits non-zero;
#   - Ctrl-C stops everything: no process of the bench is left;
#   - --broker: a second mosquitto with TLS (a test CA made by openssl) and a
#     password; the unit connects and answers.
# Exit 0 passed, 1 failed, 77 skipped (mosquitto or openssl missing).
#   walkthrough_e2e.sh BUILD_DIR
set -uo pipefail
set -m  # each bench in a process group of its own, as in a terminal (Ctrl-C reaches all of it)
src=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "${1:?usage: walkthrough_e2e.sh BUILD_DIR}" && pwd) || exit 1
for p in mosquitto mosquitto_passwd openssl python3 timeout flock; do
  command -v "$p" > /dev/null || { echo "skip: $p not installed"; exit 77; }
done
tmp=$(mktemp -d /tmp/iot-walkthrough-XXXXXX) || exit 1
pgids=()
stop_all() {
  local g
  for g in "${pgids[@]}"; do kill -INT -- "-$g" 2> /dev/null; done
  for g in "${pgids[@]}"; do
    for _ in $(seq 1 100); do kill -0 -- "-$g" 2> /dev/null || break; sleep 0.1; done
    kill -KILL -- "-$g" 2> /dev/null
  done
  rm -rf "$tmp"
}
trap stop_all EXIT

fails=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
has() { grep -q -- "$2" <<< "$3" && pass "$1" || fail "$1: '$2' not in: $(head -c 600 <<< "$3")"; }

# BENCH_ROOT OUT [run.sh options]: starts a bench in the background; sets bench_pid.
start_bench() {
  local root=$1 out=$2; shift 2
  timeout --kill-after=5 300 "$src/scripts/run.sh" --root "$root" --skip-setup --no-build --build-dir "$bin" "$@" \
    > "$out" 2>&1 < /dev/null &
  bench_pid=$!
  pgids+=("$bench_pid")
}
# OUT DEADLINE_S: waits for the banner line of the unit's session.
wait_online() {
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    grep -q '^=== unit online (subscribed)' "$1" && return 0
    sleep 0.2
  done
  return 1
}
# Processes that still have the root on their command line.
left_in() { pgrep -f -- "$1" | grep -v "^$$\$" || true; }

# Every program of the bench has --help (exit 0) and says in one line what was wrong.
for p in scripts/run.sh scripts/test.sh; do
  "$src/$p" --help > /dev/null 2>&1 && pass "$p --help" || fail "$p --help"
done
for p in tools/iotctl/iotctl tools/appctl/appctl tools/factorytool/factorytool sim/modem/iot-modem-sim \
  sim/vehicle/iot-vehicle-sim sim/imu/iot-imu-sim sim/ble/iot-ble-sim sim/factory/iot-factory-sim; do
  o=$("$bin/$p" --help 2>&1) && has "$p --help" "usage" "$o" || fail "$p --help: $o"
done
for p in tools/iotctl/iotctl tools/appctl/appctl sim/vehicle/iot-vehicle-sim sim/ble/iot-ble-sim; do
  o=$("$bin/$p" --bogus 2>&1)
  [[ $(wc -l <<< "$o") == 1 ]] && has "$p: one line for a wrong option" "bogus" "$o" || fail "$p --bogus: $o"
done
o=$("$src/scripts/run.sh" --root 2>&1); rc=$?
((rc == 2)) && has "run.sh --root without a value" "--root needs a value" "$o" || fail "run.sh --root: exit $rc: $o"

root="$tmp/bench1"
out="$tmp/bench1.out"
start_bench "$root" "$out"
t0=$SECONDS
wait_online "$out" 60 && pass "unit online after $((SECONDS - t0)) s" || { fail "unit not online"; tail -30 "$out"; exit 1; }
banner=$(cat "$out")
has "banner names the console file" "console: $root/run/unit-console.log" "$banner"
has "banner: settings written anew" "settings written anew" "$banner"
[[ -s "$root/run/unit-console.log" ]] && pass "console saved" || fail "no console file"
grep -q '^   *[0-9a-f][0-9a-f] [0-9a-f][0-9a-f] ' "$out" && fail "frame dumps on the terminal" || pass "terminal without frame dumps"

# The commands as the banner prints them.
ctl_line=$(sed -n 's/^ *\(.*iotctl --broker [^ ]* --imei [0-9]*\) interval report 60 .*/\1/p' "$out" | head -1)
[[ -n "$ctl_line" ]] || { fail "banner has no iotctl line"; exit 1; }
read -r -a ctl <<< "$ctl_line"
www=$(sed -n 's|.*firmware updates from .* (http://127.0.0.1:\([0-9]*\)/).*|\1|p' "$out")
A=("$bin/tools/appctl/appctl" --root "$root")
V=("$bin/sim/vehicle/iot-vehicle-sim" --root "$root" --send)
B=("$bin/sim/ble/iot-ble-sim" --root "$root" --send)
hour_log() { cat "$root"/iot/log/*/*.log 2> /dev/null; }

o=$("${ctl[@]}" interval report 60 2>&1); rc=$?
((rc == 0)) && has "interval report 60: result 1" '"result":1' "$o" || fail "interval report 60: exit $rc: $o"
grep -q '^ReportingInterval=60$' "$root/iot/conf/iot.ini" && pass "iot.ini holds 60" || fail "iot.ini: $(cat "$root/iot/conf/iot.ini")"
o=$("${ctl[@]}" interval report 0x60 2>&1); rc=$?
((rc == 3)) && has "hex interval refused in one line" "decimal" "$o" || fail "hex interval: exit $rc: $o"
o=$("${ctl[@]}" lock on 2>&1) && has "lock on" '"result":1' "$o" || fail "lock on: $o"
has "vehicle locked" '"lock":1' "$("${V[@]}" status)"
o=$("${ctl[@]}" light on 2>&1) && has "light on" '"result":1' "$o" || fail "light on: $o"
has "vehicle light on" '"light":1' "$("${V[@]}" status)"
o=$("${ctl[@]}" --count 1 --timeout 20 watch 2> /dev/null) && has "watch: a report" '"type":"' "$o" || fail "watch: $o"
o=$("${ctl[@]}" extra 2>&1) && has "extra" '"type":"extra' "$o" || fail "extra: $o"
o=$("${ctl[@]}" --count 3 battery 2> /dev/null)
(($(grep -c '"type":"battery' <<< "$o") == 3)) && pass "battery: three replies" || fail "battery: $o"

# An update of the display: the unit's download progress in the console, the answer on iotctl.
o=$("${ctl[@]}" ota 3 "http://127.0.0.1:$www/DC35_CAN.hex" 2>&1); rc=$?
((rc == 0)) && has "ota 3: result 1" '"result":1' "$o" || fail "ota 3: exit $rc: $o"
has "ota 3: iotctl says it sent it" "update of target 3 sent" "$o"
has "ota 3: download progress in the console" "download 100%" "$(cat "$root/run/unit-console.log")"
o=$("${ctl[@]}" ota 7 "http://127.0.0.1:$www/x.hex" 2>&1); rc=$?
((rc == 3)) && has "ota 7 refused" "never answers target 7" "$o" || fail "ota 7: exit $rc: $o"

# Each result 0 with its reason in the hour log.
o=$("${ctl[@]}" ota 8 "http://127.0.0.1:$www/missing.hex" 2>&1); rc=$?
((rc == 1)) && has "ota of a missing file: result 0, pointing at the hour log" "hour log" "$o" || fail "ota missing: exit $rc: $o"
has "hour log: ota 8: http status 404" "ota 8: result 0: http status 404" "$(hour_log)"
o=$("${ctl[@]}" ota 1 "http://127.0.0.1:$www/CW40.hex" --mcu-id 1 2>&1); rc=$?
((rc == 1)) || fail "CW40 before its model is set: exit $rc: $o"
has "hour log: CW40 before its model" "ota 1: result 0: CW40" "$(hour_log)"
o=$(printf 'se;cret\n' | "${ctl[@]}" switch-server "127.0.0.1:1883" bob 2>&1); rc=$?
((rc == 1)) || fail "refused password: exit $rc: $o"
has "hour log: switch refused" "switch refused: password contains ';'" "$(hour_log)"
grep -q 'se;cret' "$root"/iot/log/*/*.log "$root/run/unit-console.log" && fail "the password reached a log" || pass "password in no log"
# The opposite of the vehicle's power state, with the BLE MCU (its key line) silent.
want=on
grep -q '"power":1' <<< "$("${V[@]}" status)" && want=off
"${B[@]}" "fault silence on" > /dev/null
o=$("${ctl[@]}" --timeout 25 power "$want" 2>&1); rc=$?
"${B[@]}" "faults off" > /dev/null
((rc == 1)) || fail "power $want, BLE MCU silent: exit $rc: $o"
has "hour log: power refused with its reason" "power $want: result 0: the vehicle did not announce" "$(hour_log)"

# appctl: decoded numbers; a refusal is not success.
has "appctl csq decoded" '"csq":[0-9]' "$("${A[@]}" csq)"
has "appctl gps decoded" '"latitude":' "$("${A[@]}" gps)"
has "appctl interval decoded" '"seconds":60' "$("${A[@]}" interval)"
"${A[@]}" server nonsense > /dev/null 2>&1; rc=$?
((rc == 3)) && pass "appctl server nonsense: exit 3" || fail "appctl server nonsense: exit $rc"
has "hour log: the BLE server text refused" "server over BLE: not switched: the text is not HOST:PORT" "$(hour_log)"

# Every simulator: help, faults off, and one reply to a command it does not know.
M=("$bin/sim/modem/iot-modem-sim" --root "$root" ctl)
I=("$bin/sim/imu/iot-imu-sim" --root "$root" --send)
F=("$bin/tools/factorytool/factorytool" --root "$root")
for sim in M V I B F; do
  declare -n cmd_of=$sim
  o=$("${cmd_of[@]}" help 2>&1) && has "$sim: help lists faults off" "faults off" "$o" || fail "$sim help: $o"
  o=$("${cmd_of[@]}" "faults off" 2>&1) && pass "$sim: faults off" || fail "$sim faults off: $o"
  o=$("${cmd_of[@]}" bogus 2>&1) && fail "$sim: bogus accepted"
  has "$sim: unknown command" "error unknown command 'bogus'; 'help' lists the commands" "$o"
  unset -n cmd_of
done

o=$("$bin/tools/factorytool/factorytool" --root "$root" run 2>&1); rc=$?
((rc == 0)) && has "factorytool run" "PASS" "$o" || fail "factorytool run: exit $rc: $(tail -5 <<< "$o")"
o=$("$bin/tools/factorytool/factorytool" --root "$root" soak 7 2>&1); rc=$?
((rc == 0)) && has "factorytool soak: progress" "soak: 5 of 7 s (71%)" "$o" || fail "factorytool soak: exit $rc: $o"
has "factorytool soak: summary" '^ok {"faults":[0-9]*,"queries":[1-9]' "$o"

# A second bench on the same root: refused, the first untouched.
o=$("$src/scripts/run.sh" --root "$root" --skip-setup --no-build --build-dir "$bin" 2>&1 < /dev/null); rc=$?
((rc == 1)) && has "second run.sh refused" "is in use by the bench of process" "$o" || fail "second run.sh: exit $rc: $o"
[[ -S "$root/run/vehicle-sim.sock" && -L "$root/dev/ttyHSL1" && -s "$root/run/platform.journal" ]] &&
  pass "first bench's run/ and dev/ intact" || fail "first bench's files gone"
o=$("${ctl[@]}" cmd diagnosis 0102 2>&1) && pass "first bench still answers" || fail "first bench: $o"
has "first bench's vehicle still there" '"lock":1' "$("${V[@]}" status)"

# The main battery gone: after the low-power check's minute the unit switches
# itself off, and the bench ends saying why (meanwhile the TLS bench below).
o=$("${A[@]}" threshold 20 2>&1) && has "appctl threshold 20" '"seconds":20' "$o" || fail "appctl threshold 20: $o"
"${B[@]}" "main off" > /dev/null
gone=$SECONDS
bench1=$bench_pid

# --broker: the user's own broker with TLS and a password.
tls="$tmp/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 -subj /CN=walk-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign > "$tls/openssl.log" 2>&1
openssl req -newkey rsa:2048 -nodes -keyout "$tls/srv.key" -out "$tls/srv.csr" -subj /CN=127.0.0.1 >> "$tls/openssl.log" 2>&1
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$tls/srv.ext"
openssl x509 -req -in "$tls/srv.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -out "$tls/srv.pem" \
  -days 2 -extfile "$tls/srv.ext" >> "$tls/openssl.log" 2>&1 || { fail "openssl: $(tail -3 "$tls/openssl.log")"; exit 1; }
# The broker may drop to its own user: it must read its files.
chmod 755 "$tmp" "$tls"
chmod 644 "$tls"/*
printf 'Walk-Pw-7\n' > "$tls/unit.pw"
: > "$tls/passwd"
mosquitto_passwd -b "$tls/passwd" unit Walk-Pw-7 2> /dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$tls/mosquitto.conf" << CONF
listener $port 127.0.0.1
allow_anonymous false
password_file $tls/passwd
cafile $tls/ca.pem
certfile $tls/srv.pem
keyfile $tls/srv.key
persistence false
CONF
timeout 200 mosquitto -c "$tls/mosquitto.conf" > "$tls/mosquitto.log" 2>&1 &
pgids+=($!)
root2="$tmp/tlsbench"
out2="$tmp/tlsbench.out"
start_bench "$root2" "$out2" --broker "127.0.0.1:$port" --tls-ca "$tls/ca.pem" --user unit --password-file "$tls/unit.pw"
wait_online "$out2" 60 && pass "--broker with TLS: unit online" || fail "--broker with TLS: not online: $(tail -20 "$out2")"
has "--broker banner" "broker 127.0.0.1:$port (--broker, TLS, user unit)" "$(cat "$out2")"
o=$("$bin/tools/iotctl/iotctl" --broker "ssl://127.0.0.1:$port" --cafile "$tls/ca.pem" --user unit \
  --password-file "$tls/unit.pw" --imei 866123045678901 cmd diagnosis 0102 2>&1) &&
  pass "--broker with TLS: the unit answers" || fail "--broker with TLS: $o"
grep -q 'Walk-Pw-7' "$out2" "$root2/run/unit-console.log" && fail "the broker password reached the console" || pass "broker password on no console"
for _ in $(seq 1 $((10 * (gone + 100 - SECONDS)))); do kill -0 "$bench1" 2> /dev/null || break; sleep 0.1; done
end=$(tail -8 "$out")
has "power-off explained at the bench's end ($((SECONDS - gone)) s after main off)" "unit ended: power-off" "$end"
has "with its reason from the hour log" "main battery has not supplied the unit" "$end"
sleep 0.3
left=$(left_in "$root")
[[ -z "$left" ]] && pass "no process left after the unit's power-off" || fail "left after the power-off: $(ps -o pid,args -p "${left//$'\n'/,}")"

# Ctrl-C: everything stops.
# The bench may take its full 5 s stop bound and more on a loaded machine: wait up to 30 s.
kill -INT -- "-$bench_pid"
for _ in $(seq 1 300); do kill -0 "$bench_pid" 2> /dev/null || break; sleep 0.1; done
has "bench stopped with Ctrl-C" "bench stopped; sandbox kept" "$(tail -5 "$out2")"
sleep 0.3
left=$(left_in "$root2")
[[ -z "$left" ]] && pass "no process left after Ctrl-C" || fail "left after Ctrl-C: $(ps -o pid,args -p "${left//$'\n'/,}")"

echo "walkthrough: $fails failed, $((SECONDS)) s"
((fails == 0))
