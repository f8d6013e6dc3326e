#!/usr/bin/env bash
# The main job: the unit against simulated hardware and a local broker, in a
# sandbox. Builds what is needed, provisions a settings file, starts mosquitto on
# 127.0.0.1, the simulated modem and vehicle, the simulated factory tester
# (idle until factorytool drives it), then the unit through the launcher,
# and shows its console until Ctrl-C.
# Usage: scripts/run.sh [--root DIR] [--skip-setup] [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

root="$top/build/bench-root"
skip_setup=0
build=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --root) root="$2"; shift ;;
    --skip-setup) skip_setup=1 ;;
    --no-build) build=0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

[[ $skip_setup -eq 1 ]] || bash scripts/setup.sh --native-only
bin="$top/build/host"
if [[ $build -eq 1 ]]; then
  cmake --preset host >/dev/null
  cmake --build --preset host -j "$(nproc)"
fi

mkdir -p "$root"
root=$(cd "$root" && pwd)
rm -rf "$root/run" "$root/dev"
mkdir -p "$root"/{dev,sys,proc,etc,iot/conf,iot/lib,iot/log,media/ram,tmp,run}

pids=()
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "bench stopped; sandbox kept in $root"
}
trap cleanup INT TERM EXIT

# A free TCP port on 127.0.0.1 for the broker.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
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

# The unit sets its clock from the time server on 127.0.0.1 (journal "clock").
scripts/time-server.sh "$root/run/chrony" > "$root/run/time-server.log" 2>&1 &
pids+=($!)

# Settings: the current server is the local broker, the time server the local
# one; the vehicle is activated.
ini="$root/iot/conf/iot.ini"
if [[ ! -f "$ini" ]]; then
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
  chmod 600 "$ini"
else
  sed -i "s/^MqttPort=.*/MqttPort=$port/" "$ini"
  grep -q '^NtpServers=' "$ini" || sed -i 's/^\[IotCfg\]$/[IotCfg]\nNtpServers=127.0.0.1/' "$ini"
fi
echo "127.0.0.1:$port" > "$root/run/broker.addr"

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
sleep 0.5
# The modem replays the southern LTE module's receiver log when the shared
# test data is there; otherwise it keeps the scenario's synthetic fix.
if [[ -f "$nmea_log" ]]; then
  "$bin/sim/modem/iot-modem-sim" --root "$root" ctl nmea file "$nmea_log" > /dev/null || true
fi

cat <<MSG
=== bench: broker mqtt://127.0.0.1:$port, sandbox $root
    journal: $root/run/platform.journal   logs: $root/iot/log/
MSG
ctl="$bin/tools/iotctl/iotctl --broker tcp://127.0.0.1:$port --imei $imei"
cat <<MSG
    simulated modem: $bin/sim/modem/iot-modem-sim --root $root ctl status      (call drop, reg roaming, sim remove ...)
    simulated vehicle: $bin/sim/vehicle/iot-vehicle-sim --root $root --send status   (power on, fault garbage on ...)
    simulated IMU: $bin/sim/imu/iot-imu-sim --root $root --send status   (scenario still|moved|tipped, fault zero on ...)
    simulated BLE MCU: $bin/sim/ble/iot-ble-sim --root $root --send status   (main off, ack off, fault forged on ...)
    phone app: $bin/tools/appctl/appctl --root $root imei     (server, interval 60, light on ...; docs/appctl.md)
    factory tester: $bin/tools/factorytool/factorytool --root $root run   (send F418, soak 60 ...)
    talk to the unit (IMEI $imei), for example:
      $ctl cmd diagnosis 0102     diagnosis echo
      $ctl cmd motor_lock 01     lock the motor (docs/iotctl.md lists names and bodies)
      $ctl watch                responses, reports and events as JSON lines
      $ctl extra                the extra vehicle data (versions, ICCID, models)
      $ctl --count 3 battery    one reply per battery
    firmware updates from $root/www (http://127.0.0.1:$www/):
      $ctl ota 8 http://127.0.0.1:$www/GD32.hex                 vehicle MCU
      $ctl ota 3 http://127.0.0.1:$www/DC35_CAN.hex             display
      $ctl ota 1 http://127.0.0.1:$www/C20.hex --mcu-id 0       motor controller C20
      $ctl ota 1 http://127.0.0.1:$www/CW40.hex --mcu-id 1      motor controller CW40 (scenario motor_model = CW40)
MSG
# This build's library where the module keeps it: in the file the record
# names (the main one without a record), so updates switch between the two.
record="$root/iot/conf/libiot.ini"
active=$(cat "$record" 2>/dev/null || true)
[[ "$active" == /iot/lib/libIotSvr.so || "$active" == /iot/lib/libIotSvrEx.so ]] || active=/iot/lib/libIotSvr.so
cp "$bin/libIotSvr.so" "$root$active.tmp" && mv "$root$active.tmp" "$root$active"
printf '%s' "$active" > "$record.tmp" && mv "$record.tmp" "$record"
echo "=== unit console (Ctrl-C stops everything)"
"$bin/tools/iotsvr/iotsvr" --root "$root" &
pids+=($!)
wait "${pids[-1]}" || true
