#!/usr/bin/env bash
# End to end on the bench stack: mosquitto on 127.0.0.1, the simulated modem,
# the simulated vehicle (paced at 38400 baud) and the unit through the
# launcher. Checks lock, light and the silent vehicle through iotctl, then
# measures the unit's own cost with the poll running from outside the process
# (CPU time from /proc/<pid>/stat, peak resident memory VmHWM) over SECONDS.
#   bench/vehicle/bench_stack.sh [BUILD_DIR] [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/../.."
bin=$(cd "${1:-build/host}" && pwd)
secs=${2:-300}
root=$(mktemp -d /tmp/iot-bench-stack-XXXXXX)
mkdir -p "$root"/{dev,sys,proc,etc,iot/conf,iot/lib,iot/log,media/ram,tmp,run}
imei=866123045678901
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$root/run/mosquitto.conf"
mosquitto -c "$root/run/mosquitto.conf" > "$root/run/mosquitto.log" 2>&1 &
pids+=($!)
printf '[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=%s\nMqttUserName=bench\nMqttUserPass=bench\nWorkingMode=1\n' "$port" \
  > "$root/iot/conf/iot.ini"
chmod 600 "$root/iot/conf/iot.ini"
"$bin/sim/modem/iot-modem-sim" --root "$root" > "$root/run/modem-sim.log" 2>&1 < /dev/null &
pids+=($!)
"$bin/sim/vehicle/iot-vehicle-sim" --root "$root" --pace > "$root/run/vehicle-sim.log" 2>&1 < /dev/null &
pids+=($!)
sleep 1
"$bin/tools/iotsvr/iotsvr" --root "$root" --lib "$bin/libIotSvr.so" > "$root/run/unit.log" 2>&1 < /dev/null &
launcher=$!
pids+=($launcher)

sim() { "$bin/sim/vehicle/iot-vehicle-sim" --root "$root" --send "$1"; }
ctl() { "$bin/tools/iotctl/iotctl" --broker "tcp://127.0.0.1:$port" --imei "$imei" --timeout 15 "$@"; }

# Wait for the unit's session: the diagnosis echo answers once it is subscribed.
up=0
for _ in $(seq 1 60); do
  if ctl --timeout 2 cmd diagnosis 0102 > /dev/null 2>&1; then up=1; break; fi
  sleep 1
done
if [[ $up -ne 1 ]]; then
  echo "the unit did not come up on the broker; last console lines:"
  tail -20 "$root/run/unit.log"
  exit 1
fi
fail=0
check() {  # name, expected exit status, command...
  local name=$1 want=$2; shift 2
  local out; out=$("$@" 2>&1); local rc=$?
  echo "$name: exit $rc $out"
  [[ $rc -eq $want ]] || fail=1
}
check "lock"          0 ctl cmd motor_lock 0100
sim status | grep -q '"lock":1' && echo "  vehicle locked" || { echo "  vehicle not locked"; fail=1; }
check "unlock"        0 ctl cmd motor_lock 0000
check "light on"      0 ctl cmd light 0100
sim status | grep -q '"light":1' && echo "  light on" || { echo "  light off"; fail=1; }
sim "fault silence on" > /dev/null
check "lock, silent"  1 ctl cmd motor_lock 0100
sim "fault silence off" > /dev/null

unit=$(pgrep -P "$launcher" | head -1)
[[ -n "$unit" ]] || unit=$launcher
hz=$(getconf CLK_TCK)
read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$unit/stat")
sleep "$secs"
read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$unit/stat")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$unit/status")
cpu=$(python3 -c "print(f'{100.0*(($u1+$s1)-($u0+$s0))/$hz/$secs:.3f}')")
echo "unit pid $unit over ${secs}s: cpu ${cpu}% of one core, peak RSS ${hwm} KiB"
sim status
exit $fail
