#!/usr/bin/env bash
# The main job: the unit against simulated hardware and a local broker, in a
# sandbox. Builds what is needed, provisions a settings file, starts mosquitto on
# 127.0.0.1 (or points the unit at the broker given with --broker), the
# simulated modem and vehicle, the simulated factory tester (idle until
# factorytool drives it), then the unit through the launcher, and shows its
# console until Ctrl-C. docs/bench.md describes the bench.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

usage() {
  cat <<'USAGE'
usage: scripts/run.sh [options]
  --root DIR            sandbox of this bench (default build/bench-root); one bench per root
  --fresh               write the settings file anew (default: keep the last run's, broker rewritten)
  --broker HOST:PORT    point the unit at this broker instead of starting the bench's own
  --tls-ca FILE         with --broker: TLS, the broker's certificate checked against FILE
  --user NAME           with --broker: the unit's login name
  --password-file FILE  with --broker: the unit's password, first line of FILE
  --console short|full  terminal shows the console without frame dumps (short, default) or all of it;
                        the full console is always in ROOT/run/unit-console.log
  --jobs N              build with N parallel jobs (default: all cores)
  --build-dir DIR       programs from DIR (default build/host)
  --no-build            do not build first
  --skip-setup          do not check the Debian packages first
  --help                this text
exit: 0 the unit ended (the reason is printed), 130 stopped with Ctrl-C, 1 could not start (for example the root is in use), 2 bad options
USAGE
}
die_usage() { echo "run.sh: $*; see scripts/run.sh --help" >&2; exit 2; }
need_value() { [[ $# -ge 2 && -n "$2" && "$2" != --* ]] || die_usage "$1 needs a value"; }

root="$top/build/bench-root"
skip_setup=0
build=1
fresh=0
jobs=$(nproc)
bin="$top/build/host"
broker=""
tls_ca=""
user=""
password_file=""
console=short
while [[ $# -gt 0 ]]; do
  case "$1" in
    --root) need_value "$@"; root="$2"; shift ;;
    --fresh) fresh=1 ;;
    --broker) need_value "$@"; broker="$2"; shift ;;
    --tls-ca) need_value "$@"; tls_ca="$2"; shift ;;
    --user) need_value "$@"; user="$2"; shift ;;
    --password-file) need_value "$@"; password_file="$2"; shift ;;
    --console) need_value "$@"; console="$2"; shift ;;
    --jobs) need_value "$@"; jobs="$2"; shift ;;
    --build-dir) need_value "$@"; bin="$2"; shift ;;
    --skip-setup) skip_setup=1 ;;
    --no-build) build=0 ;;
    -h|--help) usage; exit 0 ;;
    *) die_usage "unknown option $1" ;;
  esac
  shift
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || die_usage "--jobs wants a positive number, not '$jobs'"
[[ "$console" == short || "$console" == full ]] || die_usage "--console is short or full, not '$console'"
broker_host="" broker_port=""
if [[ -n "$broker" ]]; then
  [[ "$broker" =~ ^([A-Za-z0-9.-]+):([0-9]{1,5})$ ]] || die_usage "--broker wants HOST:PORT, not '$broker'"
  broker_host=${BASH_REMATCH[1]} broker_port=${BASH_REMATCH[2]}
  ((broker_port >= 1 && broker_port <= 65535)) || die_usage "--broker port $broker_port out of range"
  [[ -z "$tls_ca" || -r "$tls_ca" ]] || die_usage "--tls-ca $tls_ca cannot be read"
  [[ -z "$user" || "$user" =~ ^[A-Za-z0-9._@-]{1,31}$ ]] || die_usage "--user wants at most 31 letters, digits or ._@-"
  if [[ -n "$password_file" ]]; then
    [[ -r "$password_file" ]] || die_usage "--password-file $password_file cannot be read"
    [[ -n "$user" ]] || die_usage "--password-file needs --user"
  fi
elif [[ -n "$tls_ca$user$password_file" ]]; then
  die_usage "--tls-ca, --user and --password-file go with --broker"
fi
# The default build folder is made by the build below (a fresh clone has none yet).
if [[ "$bin" != "$top/build/host" ]]; then
  b=$(cd "$bin" 2>/dev/null && pwd) || die_usage "--build-dir $bin: no such folder"
  bin=$b
fi

# One bench per root: a second one would delete the first one's run/ and dev/
# (its simulators' links and control sockets) and point iot.ini at its own broker.
mkdir -p "$root"
root=$(cd "$root" && pwd)
exec 9>> "$root/bench.lock"
if ! flock -n 9; then
  holder=$(cat "$root/bench.pid" 2>/dev/null || echo "?")
  echo "run.sh: $root is in use by the bench of process $holder (scripts/run.sh); stop it with Ctrl-C in its terminal, or start another bench with --root DIR" >&2
  exit 1
fi
echo $$ > "$root/bench.pid"

[[ $skip_setup -eq 1 ]] || bash scripts/setup.sh --native-only
if [[ $build -eq 1 ]]; then
  # --build-dir: that build folder as it is configured; otherwise the host preset.
  [[ "$bin" != "$top/build/host" ]] || cmake --preset host >/dev/null
  cmake --build "$bin" -j "$jobs"
fi

rm -rf "$root/run" "$root/dev"
mkdir -p "$root"/{dev,sys,proc,etc,iot/conf,iot/lib,iot/log,media/ram,tmp,run}

pids=()
unit_pid=""
# Why the unit ended, from the launcher's and the platform's journal lines.
unit_end_reason() {
  local j="$root/run/platform.journal" ended how
  [[ -f "$j" ]] || return 0
  ended=$(grep '"act":"ended"' "$j" | tail -1)
  [[ -n "$ended" ]] || return 0
  local why status
  why=$(sed -n 's/.*"why":"\([a-z]*\)".*/\1/p' <<< "$ended")
  status=$(sed -n 's/.*"status":\([0-9]*\).*/\1/p' <<< "$ended")
  how=$(grep -E '"act":"(poweroff|reboot)"' "$j" | tail -1 | sed -n 's/.*"how":"\([^"]*\)".*/\1/p')
  case "$why" in
    poweroff) echo "unit ended: power-off (asked by ${how:-?}); last reasons in its hour log:"
              grep -rh -i 'power' "$root/iot/log" 2>/dev/null | tail -3 | sed 's/^/    /' ;;
    restart) echo "unit ended: restart (asked by ${how:-?}); the launcher starts it again unless stopped" ;;
    crash) echo "unit ended: crash (status $status); see $root/run/unit-console.log" ;;
    *) echo "unit ended: $why (status $status)" ;;
  esac
}
cleanup() {
  [[ -z "${cleaning:-}" ]] || return 0
  cleaning=1
  trap '' INT TERM
  trap - EXIT
  local stopped_by_user=$1 p alive
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Bounded: a program that ignores SIGTERM gets SIGKILL after 5 s.
  for _ in $(seq 1 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [[ $stopped_by_user -eq 1 ]] || unit_end_reason
  rm -f "$root/bench.pid"
  echo "bench stopped; sandbox kept in $root (console: $root/run/unit-console.log)"
}
trap 'cleanup 1; exit 130' INT TERM
trap 'cleanup 0' EXIT

ini="$root/iot/conf/iot.ini"
# Sets KEY=VALUE in the [IotCfg] section (added when missing); VALUE taken literally.
set_key() {
  python3 - "$ini" "$1" "$2" <<'PY'
import sys
path, key, value = sys.argv[1:4]
lines = open(path).read().splitlines()
out, done = [], False
for l in lines:
    if l.split('=', 1)[0].strip() == key:
        if not done:
            out.append(key + '=' + value)
            done = True
        continue
    out.append(l)
if not done:
    i = out.index('[IotCfg]') + 1 if '[IotCfg]' in out else len(out)
    out.insert(i, key + '=' + value)
open(path, 'w').write('\n'.join(out) + '\n')
PY
}
del_key() { sed -i "/^$1=/d" "$ini"; }

if [[ -z "$broker" ]]; then
  # A free TCP port on 127.0.0.1 for the broker.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  host=127.0.0.1
  # set_tcp_nodelay: without it the broker's small packets wait for the peer's
  # delayed acknowledgement (about 40 ms per hop on loopback).
  cat > "$root/run/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
log_dest stdout
CONF
  mosquitto -c "$root/run/mosquitto.conf" > "$root/run/mosquitto.log" 2>&1 &
  pids+=($!)
else
  host=$broker_host port=$broker_port
fi

# The unit sets its clock from the time server on 127.0.0.1 (journal "clock").
scripts/time-server.sh "$root/run/chrony" > "$root/run/time-server.log" 2>&1 &
pids+=($!)

# Settings: the current server is the bench's broker (or --broker), the time
# server the local one; the vehicle is activated. Without --fresh the last
# run's file stays, and only the broker keys are rewritten.
kept=""
if [[ $fresh -eq 1 || ! -f "$ini" ]]; then
  cat > "$ini" <<INI
[IotCfg]
MqttHost=127.0.0.1
MqttPort=$port
MqttPing=60
MqttUserName=bench
MqttUserPass=bench
WorkingMode=1
NtpServers=127.0.0.1
TidyDataInterval=5
BatteryReportInterval=30
INI
else
  kept=$(grep -E '^[A-Za-z]+=' "$ini" | grep -vE '^(MqttHost|MqttPort|MqttUserPass|MqttTls|MqttCaFile)=' | tr '\n' ' ')
  grep -q '^NtpServers=' "$ini" || set_key NtpServers 127.0.0.1
fi
chmod 600 "$ini"
set_key MqttHost "$host"
set_key MqttPort "$port"
if [[ -n "$tls_ca" ]]; then
  cp "$tls_ca" "$root/iot/conf/broker-ca.pem"
  set_key MqttTls 1
  set_key MqttCaFile /iot/conf/broker-ca.pem
else
  del_key MqttTls
  del_key MqttCaFile
fi
if [[ -n "$user" ]]; then
  set_key MqttUserName "$user"
  if [[ -n "$password_file" ]]; then
    pass=$(head -n 1 "$password_file" | tr -d '\r')
    # The settings file cannot give these back (the unit refuses them too).
    if [[ "$pass" == *[\;\#]* || "$pass" == *" " || ${#pass} -gt 31 ]]; then
      echo "run.sh: the password in $password_file has ';' or '#', ends in a blank or is longer than 31" >&2
      exit 2
    fi
    set_key MqttUserPass "$pass"
    unset pass
  fi
fi
echo "$host:$port" > "$root/run/broker.addr"

scenario="$top/sim/modem/scenarios/default.ini"
imei=$(sed -n 's/^imei *= *//p' "$scenario" | head -1)
"$bin/sim/modem/iot-modem-sim" --root "$root" --scenario "$scenario" > "$root/run/modem-sim.log" 2>&1 &
pids+=($!)
"$bin/sim/vehicle/iot-vehicle-sim" --root "$root" > "$root/run/vehicle-sim.log" 2>&1 &
pids+=($!)
# The tester checks the motion rows against the still IMU, and the position
# rows against the synthetic fix unless the modem replays a receiver log (below).
tester_ini="$root/run/factory-tester.ini"
: > "$tester_ini"
# Before the unit: it detects the IMU once, at start-up.
if [[ -x "$bin/sim/imu/iot-imu-sim" ]]; then
  "$bin/sim/imu/iot-imu-sim" --root "$root" --scenario still > "$root/run/imu-sim.log" 2>&1 &
  pids+=($!)
  cat "$top/sim/factory/scenarios/bench.ini" >> "$tester_ini"
fi
nmea_log="${IOT_TESTDATA:-$top/../shared/testdata}/nmea/quectel.log"
[[ -f "$nmea_log" ]] && printf 'expect.F40A = *8\nexpect.F409 = *2\nexpect.F420 = *2\n' >> "$tester_ini"
# The BLE MCU's port first: without it the unit starts none of its serial links.
"$bin/sim/ble/iot-ble-sim" --root "$root" > "$root/run/ble-sim.log" 2>&1 &
pids+=($!)
"$bin/sim/factory/iot-factory-sim" --root "$root" --modem-scenario "$scenario" --scenario "$tester_ini" \
  > "$root/run/factory-sim.log" 2>&1 &
pids+=($!)
# Firmware files for the peripheral updates, served on 127.0.0.1.
mkdir -p "$root/www"
python3 scripts/gen_ota_hex.py "$root/www"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$root/www" > "$root/run/www.log" 2>&1 &
pids+=($!)
www=""
for _ in $(seq 1 50); do
  www=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$root/run/www.log" | head -1)
  [[ -n "$www" ]] && break
  sleep 0.1
done
# Every simulator's link and control socket before the unit opens its ports.
for _ in $(seq 1 100); do
  [[ -S "$root/run/vehicle-sim.sock" && -S "$root/run/ble-sim.sock" && -S "$root/run/factory-sim.sock" && -L "$root/dev/smd7" ]] && break
  sleep 0.1
done
# The modem replays the southern LTE module's receiver log when the shared
# test data is there; otherwise it keeps the scenario's synthetic fix.
if [[ -f "$nmea_log" ]]; then
  "$bin/sim/modem/iot-modem-sim" --root "$root" ctl nmea file "$nmea_log" > /dev/null || true
fi

if [[ -z "$broker" ]]; then
  broker_url="tcp://127.0.0.1:$port"
  echo "=== bench: broker mqtt://127.0.0.1:$port (the bench's own), sandbox $root"
else
  if [[ -n "$tls_ca" ]]; then broker_url="ssl://$host:$port --cafile $tls_ca"; else broker_url="tcp://$host:$port"; fi
  echo "=== bench: broker $host:$port (--broker${tls_ca:+, TLS}${user:+, user $user}), sandbox $root"
  echo "    iotctl logs in with its own --user NAME --password-file FILE on that broker"
fi
if [[ -n "$kept" ]]; then
  echo "    settings kept from the last run ($ini, --fresh writes them anew): $kept"
else
  echo "    settings written anew: $ini"
fi
cat <<MSG
    console: $root/run/unit-console.log   hour logs: $root/iot/log/   journal: $root/run/platform.journal
    flight recorder: $root/iot/log/iot.trace   ($bin/tools/iottrace/iottrace dump $root/iot/log/iot.trace; docs/recorder.md)
MSG
ctl="$bin/tools/iotctl/iotctl --broker $broker_url --imei $imei"
cat <<MSG
    simulated modem: $bin/sim/modem/iot-modem-sim --root $root ctl help      (call drop, reg roaming, sim remove ...)
    simulated vehicle: $bin/sim/vehicle/iot-vehicle-sim --root $root --send help   (status, power on, fault garbage on ...)
    simulated IMU: $bin/sim/imu/iot-imu-sim --root $root --send help   (scenario still|moved|tipped, fault zero on ...)
    simulated BLE MCU: $bin/sim/ble/iot-ble-sim --root $root --send help   (main off, ack off, fault forged on ...)
    phone app: $bin/tools/appctl/appctl --root $root imei     (server, interval 60, light on ...; docs/appctl.md)
    factory tester: $bin/tools/factorytool/factorytool --root $root run   (send F418, soak 60 ...)
    talk to the unit (IMEI $imei) once it is online, for example:
      $ctl interval report 60     report every 60 s
      $ctl lock on                lock the motor (lock off, light on|off, power on|off)
      $ctl watch                  responses, reports and events as JSON lines
      $ctl extra                  the extra vehicle data (versions, ICCID, models)
      $ctl --count 3 battery      one reply per battery
      $ctl cmd diagnosis 0102     any command by name or number, body in hex (docs/iotctl.md)
    firmware updates from $root/www (http://127.0.0.1:$www/):
      $ctl ota 8 http://127.0.0.1:$www/GD32.hex                 vehicle MCU
      $ctl ota 3 http://127.0.0.1:$www/DC35_CAN.hex             display
      $ctl ota 1 http://127.0.0.1:$www/C20.hex --mcu-id 0       motor controller C20
      $ctl ota 1 http://127.0.0.1:$www/CW40.hex --mcu-id 1      motor controller CW40 (scenario motor_model = CW40)
    docs/bench.md: every command, scenarios, fault switches, troubleshooting
MSG
# This build's library where the module keeps it: in the file the record
# names (the main one without a record), so updates switch between the two.
record="$root/iot/conf/libiot.ini"
active=$(cat "$record" 2>/dev/null || true)
[[ "$active" == /iot/lib/libIotSvr.so || "$active" == /iot/lib/libIotSvrEx.so ]] || active=/iot/lib/libIotSvr.so
cp "$bin/libIotSvr.so" "$root$active.tmp" && mv "$root$active.tmp" "$root$active"
printf '%s' "$active" > "$record.tmp" && mv "$record.tmp" "$record"
echo "=== unit console (Ctrl-C stops everything; --console full shows the frame dumps too)"
# The whole console goes to the file; the terminal gets it without the hex
# dumps (short), and a line when the unit's session is up.
console_filter() {
  if [[ "$console" == full ]]; then
    awk '{ print; fflush() }
      /Runing lib:/ { online = 0 }
      /onSubscribe_Success/ && !online { online = 1; print "=== unit online (subscribed)"; fflush() }'
  else
    awk '
      { sub(/\r+$/, ""); gsub(/\r/, "") }
      /Runing lib:/ { online = 0 }
      /onSubscribe_Success/ { if (!online) { online = 1; print "=== unit online (subscribed)"; fflush() }; next }
      /^-\[[0-9]+l\[-----/ || /^-----------.*------------------------$/ { next }
      /^([0-9a-f][0-9a-f] +)+$/ { next }
      { sub(/^-----------------------------------/, "") }
      /^[[:space:]]*$/ { next }
      { print; fflush() }'
  fi
}
"$bin/tools/iotsvr/iotsvr" --root "$root" > >(tee "$root/run/unit-console.log" | console_filter) 2>&1 &
unit_pid=$!
pids+=($unit_pid)
wait "$unit_pid" || true
