# shellcheck shell=bash
# The bench stack for scripts (sourced, bash): mosquitto on 127.0.0.1 with a
# free port, the simulated modem, vehicle, IMU, BLE MCU and factory tester
# (idle until factorytool drives it) and the unit through
# its launcher, all in a temporary sandbox root. Everything started here runs
# under `timeout`, so nothing outlives STACK_LIFETIME seconds even when the
# calling script is killed before its EXIT trap runs.
#
#   source tests/integration/benchstack/stack.sh
#   stack_init BUILD_DIR [LIFETIME_S]   # checks the programs, makes the root
#   stack_start [--pace] [--scenario FILE]   # the modem's scenario: STACK_MODEM_SCENARIO
#   stack_wait_up DEADLINE_S            # the unit answers the diagnosis echo
#   ctl cmd motor_lock 01               # iotctl against the unit
#   sim status                          # control line of the simulated vehicle
#   imu scenario moved                  # control line of the simulated IMU
#   blesim status                       # control line of the simulated BLE MCU
#   appctl imei                         # plays the phone app through the BLE MCU
#   factory run                         # factorytool against the simulated tester
#   stack_unit_pid                      # the service process (launcher's child)
#   stack_probe_records                 # the unit's records through its getters (gdb)
#   stack_serve_www                     # HEX files per target over HTTP (STACK_WWW_PORT)
#   stack_restart_broker [DOWN_S]       # broker stopped, started again on the same port
#   stack_stop                          # also run by the EXIT trap
#
# Sets STACK_ROOT, STACK_PORT, STACK_BIN, STACK_IMEI, STACK_LAUNCHER.

STACK_IMEI=866123045678901
STACK_PIDS=()
STACK_ROOT=""
STACK_KEEP=${STACK_KEEP:-0}   # 1: leave the sandbox for a look afterwards
STACK_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)

stack_log() { echo "[stack] $*" >&2; }

# BUILD_DIR [LIFETIME_S]. Returns 77 (skip) when a program the stack needs is missing.
stack_init() {
  STACK_BIN=$(cd "$1" && pwd) || return 1
  STACK_LIFETIME=${2:-150}
  local p
  for p in mosquitto python3 timeout; do
    command -v "$p" > /dev/null || { stack_log "$p not installed"; return 77; }
  done
  for p in tools/iotctl/iotctl tools/iotsvr/iotsvr sim/vehicle/iot-vehicle-sim sim/modem/iot-modem-sim sim/ble/iot-ble-sim \
    sim/factory/iot-factory-sim tools/factorytool/factorytool libIotSvr.so; do
    [[ -e "$STACK_BIN/$p" ]] || { stack_log "$STACK_BIN/$p not built"; return 1; }
  done
  STACK_ROOT=$(mktemp -d /tmp/iot-benchstack-XXXXXX) || return 1
  mkdir -p "$STACK_ROOT"/{dev,sys,proc,etc,iot/conf,iot/lib,iot/log,media/ram,tmp,run}
  trap stack_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

stack_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts a program in the background under a lifetime guard; its pid goes to STACK_PIDS.
stack_spawn() {
  local log=$1; shift
  timeout --kill-after=5 "$STACK_LIFETIME" "$@" > "$log" 2>&1 < /dev/null &
  STACK_PIDS+=($!)
}

# [--pace] [--scenario FILE]: options of the simulated vehicle.
stack_start() {
  local vopts=("$@")
  STACK_PORT=$(stack_free_port) || return 1
  # set_tcp_nodelay: without it the broker's small packets wait for the peer's
  # delayed acknowledgement (about 40 ms per hop on loopback).
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\nlog_dest stdout\n' \
    "$STACK_PORT" > "$STACK_ROOT/run/mosquitto.conf"
  stack_spawn "$STACK_ROOT/run/mosquitto.log" mosquitto -c "$STACK_ROOT/run/mosquitto.conf"
  STACK_BROKER=${STACK_PIDS[-1]}
  # The unit dials once its data call is up; the broker must be listening by then.
  for _ in $(seq 1 100); do
    (exec 3<> "/dev/tcp/127.0.0.1/$STACK_PORT") 2> /dev/null && break
    sleep 0.1
  done
  # The unit sets its clock from a time server on 127.0.0.1 (journal "clock").
  stack_spawn "$STACK_ROOT/run/time-server.log" "$STACK_SRC/scripts/time-server.sh" "$STACK_ROOT/run/chrony"
  # The current server is the local broker (every key of it is needed: host,
  # port, keep-alive, user name, password), the time server the local one; the
  # vehicle is activated.
  printf '[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=%s\nMqttPing=60\nMqttUserName=bench\nMqttUserPass=bench\nWorkingMode=1\nNtpServers=127.0.0.1\nTidyDataInterval=5\nBatteryReportInterval=30\n' \
    "$STACK_PORT" > "$STACK_ROOT/iot/conf/iot.ini"
  chmod 600 "$STACK_ROOT/iot/conf/iot.ini"
  echo "127.0.0.1:$STACK_PORT" > "$STACK_ROOT/run/broker.addr"
  stack_spawn "$STACK_ROOT/run/modem-sim.log" "$STACK_BIN/sim/modem/iot-modem-sim" --root "$STACK_ROOT" \
    --scenario "${STACK_MODEM_SCENARIO:-$STACK_SRC/sim/modem/scenarios/default.ini}"
  stack_spawn "$STACK_ROOT/run/vehicle-sim.log" "$STACK_BIN/sim/vehicle/iot-vehicle-sim" --root "$STACK_ROOT" "${vopts[@]}"
  # The unit opens both ports at start-up: wait for the modem's and the vehicle's links.
  for _ in $(seq 1 100); do
    [[ -L "$STACK_ROOT/dev/smd7" && -L "$STACK_ROOT/dev/ttyHSL1" && -S "$STACK_ROOT/run/vehicle-sim.sock" ]] && break
    sleep 0.1
  done
  [[ -L "$STACK_ROOT/dev/ttyHSL1" ]] || { stack_log "the simulated vehicle did not start"; return 1; }
  # The IMU's sysfs tree must be there before the unit's single detection.
  local topts=()
  if [[ -x "$STACK_BIN/sim/imu/iot-imu-sim" ]]; then
    topts=(--scenario "$STACK_SRC/sim/factory/scenarios/bench.ini")  # the tester's ranges for the still IMU
    stack_spawn "$STACK_ROOT/run/imu-sim.log" "$STACK_BIN/sim/imu/iot-imu-sim" --root "$STACK_ROOT" --scenario still
    for _ in $(seq 1 50); do
      [[ -S "$STACK_ROOT/run/imu-sim.sock" ]] && break
      sleep 0.1
    done
  fi
  # The BLE MCU's port must be there before the unit starts (the unit opens it
  # first and starts no other port without it); its key line goes to the vehicle.
  # STACK_BLE_OPTS: further options of the simulated BLE MCU (--silent-ack ...).
  # shellcheck disable=SC2086
  stack_spawn "$STACK_ROOT/run/ble-sim.log" "$STACK_BIN/sim/ble/iot-ble-sim" --root "$STACK_ROOT" ${STACK_BLE_OPTS:-}
  for _ in $(seq 1 100); do
    [[ -L "$STACK_ROOT/dev/ttyHSL2" && -S "$STACK_ROOT/run/ble-sim.sock" ]] && break
    sleep 0.1
  done
  [[ -L "$STACK_ROOT/dev/ttyHSL2" ]] || { stack_log "the simulated BLE MCU did not start"; return 1; }
  # The factory tester sits idle on the factory port before the unit opens it.
  stack_spawn "$STACK_ROOT/run/factory-sim.log" "$STACK_BIN/sim/factory/iot-factory-sim" --root "$STACK_ROOT" \
    --modem-scenario "${STACK_MODEM_SCENARIO:-$STACK_SRC/sim/modem/scenarios/default.ini}" "${topts[@]}"
  for _ in $(seq 1 100); do
    [[ -L "$STACK_ROOT/dev/ttyHSL3" && -S "$STACK_ROOT/run/factory-sim.sock" ]] && break
    sleep 0.1
  done
  [[ -L "$STACK_ROOT/dev/ttyHSL3" ]] || { stack_log "the simulated factory tester did not start"; return 1; }
  # The library where the module keeps it, named by the record: the launcher's
  # choice and an update's A/B switch work as on the module.
  cp "$STACK_BIN/libIotSvr.so" "$STACK_ROOT/iot/lib/libIotSvr.so"
  printf '/iot/lib/libIotSvr.so' > "$STACK_ROOT/iot/conf/libiot.ini"
  stack_spawn "$STACK_ROOT/run/unit.log" "$STACK_BIN/tools/iotsvr/iotsvr" --root "$STACK_ROOT" ${STACK_UNIT_OPTS:-}
  STACK_LAUNCHER=$(pgrep -P "${STACK_PIDS[-1]}" -x iotsvr | head -1)
  for _ in $(seq 1 50); do
    [[ -n "$STACK_LAUNCHER" ]] && break
    sleep 0.1
    STACK_LAUNCHER=$(pgrep -P "${STACK_PIDS[-1]}" -x iotsvr | head -1)
  done
  [[ -n "$STACK_LAUNCHER" ]] || { stack_log "the launcher did not start"; return 1; }
}

# DOWN_S: stops the broker, waits DOWN_S seconds and starts it again on the same
# port (the unit must reconnect by itself). Returns once it listens again.
stack_restart_broker() {
  kill "$STACK_BROKER" 2> /dev/null
  wait "$STACK_BROKER" 2> /dev/null
  sleep "${1:-5}"
  stack_spawn "$STACK_ROOT/run/mosquitto.log" mosquitto -c "$STACK_ROOT/run/mosquitto.conf"
  STACK_BROKER=${STACK_PIDS[-1]}
  for _ in $(seq 1 100); do
    (exec 3<> "/dev/tcp/127.0.0.1/$STACK_PORT") 2> /dev/null && return 0
    sleep 0.1
  done
  stack_log "the broker did not come back"
  return 1
}

ctl() { "$STACK_BIN/tools/iotctl/iotctl" --broker "tcp://127.0.0.1:$STACK_PORT" --imei "$STACK_IMEI" "$@"; }
sim() { "$STACK_BIN/sim/vehicle/iot-vehicle-sim" --root "$STACK_ROOT" --send "$*"; }
imu() { "$STACK_BIN/sim/imu/iot-imu-sim" --root "$STACK_ROOT" --send "$*"; }
blesim() { "$STACK_BIN/sim/ble/iot-ble-sim" --root "$STACK_ROOT" --send "$*"; }
appctl() { "$STACK_BIN/tools/appctl/appctl" --root "$STACK_ROOT" "$@"; }
factory() { "$STACK_BIN/tools/factorytool/factorytool" --root "$STACK_ROOT" "$@"; }

# The service process: the launcher's child (the launcher forks it and waits).
stack_unit_pid() { pgrep -P "$STACK_LAUNCHER" | head -1; }

# DEADLINE_S: waits until the unit's session answers the diagnosis echo.
stack_wait_up() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    ctl --timeout 2 cmd diagnosis 0102 > /dev/null 2>&1 && return 0
    sleep 0.5
  done
  stack_log "the unit did not come up on the broker within $1 s; last console lines:"
  tail -20 "$STACK_ROOT/run/unit.log" >&2
  return 1
}

# Reads the unit's vehicle and battery records by calling its exported getters
# inside the running service process (gdb attaches, calls, detaches). Prints
# key=value lines. Returns 77 when gdb is missing or may not attach.
stack_probe_records() {
  command -v gdb > /dev/null || { stack_log "gdb not installed"; return 77; }
  local pid out
  pid=$(stack_unit_pid)
  [[ -n "$pid" ]] || { stack_log "no service process"; return 1; }
  # Casts: the getters are read by their exported names, with or without debug information.
  out=$(timeout 60 gdb -p "$pid" -batch -nx -q \
    -ex 'set $m = (unsigned char *)((unsigned char *(*)(void))motor_info_get_protocol)()' \
    -ex 'set $b = (unsigned char *)((unsigned char *(*)(void))battery_info_get_protocol)()' \
    -ex 'set $f = (unsigned char *)((void *(*)(unsigned long))malloc)(8)' \
    -ex 'set $r = ((int (*)(unsigned char *))get_Bits_Field8_t)($f)' \
    -ex 'set $lock = ((int (*)(void))get_MotorLockStatus)()' \
    -ex 'set $on = ((int (*)(void))get_BikeOnStatus)()' \
    -ex 'printf "probe=ok\n"' \
    -ex 'printf "odo=%u\nodorange=%u\nerror=%u\n", *(unsigned int *)$m, *(unsigned short *)($m+4), *(unsigned int *)($m+6)' \
    -ex 'printf "motor_power=%u\nhuman_power=%u\n", *(unsigned short *)($m+10), *(unsigned short *)($m+12)' \
    -ex 'printf "speed=%u\ncadence=%u\nassist=%u\n", *(unsigned short *)($m+14), *(unsigned short *)($m+16), $m[18]' \
    -ex 'printf "bits=%u\nbits_ok=%d\nlocked=%d\nbike_on=%d\n", $f[0], $r, $lock, $on' \
    -ex 'printf "b1.soc=%u\nb2.soc=%u\nb3.soc=%u\n", $b[10], $b[11], $b[12]' \
    -ex 'printf "b1.voltage=%u\nb2.voltage=%u\nb3.voltage=%u\n", *(unsigned short *)($b+13), *(unsigned short *)($b+15), *(unsigned short *)($b+17)' \
    -ex 'printf "b1.current=%d\nb2.current=%d\nb3.current=%d\n", *(short *)($b+19), *(short *)($b+21), *(short *)($b+23)' \
    -ex 'printf "b1.temperature=%u\nb2.temperature=%u\nb3.temperature=%u\n", *(unsigned short *)($b+25), *(unsigned short *)($b+27), *(unsigned short *)($b+29)' \
    -ex 'printf "b1.remaining=%u\nb2.remaining=%u\nb3.remaining=%u\n", *(unsigned short *)($b+31), *(unsigned short *)($b+33), *(unsigned short *)($b+35)' \
    -ex 'printf "b1.charging=%u\nb2.charging=%u\nb3.charging=%u\n", $b[37], $b[38], $b[39]' \
    -ex 'printf "b1.error=%u\nb2.error=%u\nb3.error=%u\n", *(unsigned short *)($b+4), *(unsigned short *)($b+6), *(unsigned short *)($b+8)' \
    -ex 'printf "b1.address=%u\nb2.address=%u\nb3.address=%u\n", $b[40], $b[41], $b[42]' \
    -ex 'call ((void (*)(void *))free)($f)' \
    2>&1)
  if ! grep -q '^probe=ok' <<< "$out"; then
    if grep -qi 'ptrace: Operation not permitted\|could not attach' <<< "$out"; then
      stack_log "gdb may not attach here"
      return 77
    fi
    stack_log "gdb probe failed:"
    echo "$out" | tail -5 >&2
    return 1
  fi
  grep -E '^[a-z0-9_.]+=-?[0-9]+$' <<< "$out"
}

# Generated HEX files per target (scripts/gen_ota_hex.py) and their images in
# STACK_ROOT/www, served by python's http.server on 127.0.0.1; sets STACK_WWW_PORT.
stack_serve_www() {
  mkdir -p "$STACK_ROOT/www"
  python3 "$STACK_SRC/scripts/gen_ota_hex.py" "$STACK_ROOT/www" || return 1
  stack_spawn "$STACK_ROOT/run/www.log" python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$STACK_ROOT/www"
  STACK_WWW_PORT=""
  for _ in $(seq 1 100); do
    STACK_WWW_PORT=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$STACK_ROOT/run/www.log" | head -1)
    [[ -n "$STACK_WWW_PORT" ]] && return 0
    sleep 0.1
  done
  stack_log "the HTTP server did not start"
  return 1
}

stack_stop() {
  trap - EXIT
  local p unit=""
  [[ -n "${STACK_LAUNCHER:-}" ]] && unit=$(stack_unit_pid)
  # The launcher kills its service on SIGTERM; the service pid is killed too in
  # case the launcher is already gone.
  for p in ${STACK_LAUNCHER:-} $unit "${STACK_PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
  [[ -n "$unit" ]] && kill -KILL "$unit" 2> /dev/null
  wait 2> /dev/null || true
  if [[ -n "$STACK_ROOT" && -d "$STACK_ROOT" ]]; then
    if [[ "$STACK_KEEP" == 1 ]]; then
      stack_log "sandbox kept in $STACK_ROOT"
    else
      rm -rf "$STACK_ROOT"
    fi
  fi
}
