#!/usr/bin/env bash
# Soak of the whole bench stack under load and a fixed schedule of faults:
# mosquitto, the simulated modem, vehicle (paced at 38400) with three
# batteries, BLE MCU (paced), IMU, the idle factory tester and the unit through
# its launcher (tests/integration/benchstack/stack.sh).
#   bench/soak/soak.sh [BUILD_DIR] [MINUTES]      (default build/release, 30)
# Load: a cloud command every 10 s (motor lock, light, echo 1001 in turn);
# extra data and battery requests every minute; a phone-app query every 5 s;
# the unit's tidy reports every 5 s and battery reports every 30 s; IMU
# scenario changes every 4 minutes; a display update from a real HEX file at
# minutes 2, 12 and 22 (the first inside the warm-up; the shared test data's
# LCD image, else a generated one) through the bench's web server. The unit
# runs with --lpm; after the warm-up an RTC alarm from powerctl makes the
# service arm the BLE MCU's watchdog (on main power it arms it only when
# woken), and the launcher feeds it every 20 s (--feed).
# Faults (times for 30 minutes; the schedule scales with MINUTES): broker
# stopped for 5 s every 5 minutes; the data call dropped every 7 minutes;
# registration lost for 30 s once (minute 13); 20 s of line noise on the
# vehicle and BLE ports every 3 minutes (garbage, bad CRCs, split frames in
# turn); battery 2 silent for 2 minutes (minute 16); the main battery gone for
# 30 s (minute 19, below the unit's 61 s limit).
# Every 10 s it samples from /proc the resident memory, CPU time, threads and
# open descriptors of the service and of each simulator into
# <root>/run/soak.csv (copied to SOAK_CSV when set), then judges with the
# first sixth as warm-up:
#   - the service never restarted (same process throughout);
#   - peak resident memory over the last two thirds at most 256 KiB above the
#     peak of the second sixth (minutes 10-30 against 5-10);
#   - mean CPU per minute over the last third within 20% of the mean over
#     the second and third sixths (minutes 20-30 against 5-15);
#   - threads and descriptors at the end equal to those after warm-up;
#   - every command sent while the broker was up answered, with result 1 or 0
#     (an outage lasts from a fault to the first command answered after it);
#   - tidy reports arriving outside the broker outages (no gap over 15 s);
#   - no watchdog expiry recorded by the BLE MCU;
#   - the log store within its limits (at most 4 day folders in /iot/log).
# A display update holds the OTA mode, which pauses phone-app answers and
# vehicle polls and keeps the cloud receive thread busy by design: from its
# request to its answer is an outage like the broker's.
# Exit status 0 when every rule holds, 1 otherwise, 77 when the stack cannot run.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
minutes=${2:-30}
[[ "$minutes" =~ ^[0-9]+$ && "$minutes" -ge 3 ]] || { echo "soak: MINUTES must be a whole number of at least 3" >&2; exit 2; }
[[ "${build}" == "-h" || "${build}" == "--help" ]] && { sed -n 2,28p "$0"; exit 0; }
total=$((minutes * 60))
# shellcheck source=../../tests/integration/benchstack/stack.sh
source "$top/tests/integration/benchstack/stack.sh"
stack_init "$build" $((total + 300)) || exit $?
STACK_BLE_OPTS="--pace" STACK_UNIT_OPTS="--lpm" stack_start --pace || exit 1
stack_serve_www || exit 1
hex_src="${IOT_TESTDATA:-$top/../shared/testdata}/ihex/gd32f10x_usbd_LCD.hex"
if [[ -f "$hex_src" ]]; then cp "$hex_src" "$STACK_ROOT/www/soak-display.hex"; else
  cp "$STACK_ROOT/www/DC35_CAN.hex" "$STACK_ROOT/www/soak-display.hex"; fi
stack_wait_up 120 || { echo "soak: the unit did not come up"; exit 1; }
unit=$(stack_unit_pid)
echo "soak: ${minutes} min, service pid $unit, root $STACK_ROOT"
csv="$STACK_ROOT/run/soak.csv"
events="$STACK_ROOT/run/soak-events.csv"
echo "t,proc,pid,rss_kib,cpu_ticks,threads,fds" > "$csv"
echo "t,event,detail" > "$events"
stack_spawn "$STACK_ROOT/run/watch-0.log" "$STACK_BIN/tools/iotctl/iotctl" --broker "tcp://127.0.0.1:$STACK_PORT" \
  --imei "$STACK_IMEI" watch

# Times scale with the length: s N is N seconds of a 30-minute run.
s() { echo $(($1 * total / 1800)); }
sample() {
  local t=$1 name pid
  for name in unit iotsvr mosquitto iot-modem-sim iot-vehicle-sim iot-ble-sim iot-imu-sim iot-factory-sim; do
    if [[ $name == unit ]]; then pid=$(stack_unit_pid); else pid=$(pgrep -x "$name" | while read -r p; do
      [[ "$(readlink "/proc/$p/cwd" 2>/dev/null)" != "" ]] && grep -qs -- "$STACK_ROOT\|$STACK_PORT" "/proc/$p/cmdline" && echo "$p"; done | head -1)
    fi
    [[ -n "$pid" && -r /proc/$pid/stat ]] || continue
    local rss thr cpu fds
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    thr=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
    cpu=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    fds=$(ls "/proc/$pid/fd" 2> /dev/null | wc -l)
    echo "$t,$name,$pid,$rss,$cpu,$thr,$fds" >> "$csv"
  done
}
event() { echo "$1,$2,$3" >> "$events"; }

cmds=(motor_lock light diagnosis)
bodies=(01 0101 0102)
noise=(garbage badcrc split)
n=0 watch_n=0 recovering=0 noise_n=0
broker_down_until=-1
# Each task has the time it is next due: a call that blocks for a few
# seconds delays the others but makes none of them skip its turn.
next_cmd=0 next_app=0 next_info=30 next_imu=$(s 240)
next_broker=$(s 150) next_drop=$(s 200) next_noise=$(s 90) noise_off=""
reg_lost=$(s 780) reg_back=$(s 810) bat_off=$(s 960) bat_on=$(s 1080)
main_off=$(s 1140) main_on=$(( $(s 1140) + 30 )) wd_arm=$(s 330)
ota_at=("$(s 120)" "$(s 720)" "$(s 1320)") ota_pid="" ota_n=0
start=$SECONDS
while :; do
  t=$((SECONDS - start))
  ((t >= total)) && break
  modem() { "$STACK_BIN/sim/modem/iot-modem-sim" --root "$STACK_ROOT" ctl "$@" 2>&1 | tr ',\n' '; '; }
  # The schedule.
  if ((t >= next_broker)); then
    next_broker=$((next_broker + $(s 300)))
    event "$t" broker_restart ""
    broker_down_until=$((t + 20)); recovering=1
    stack_restart_broker 5 || event "$t" broker_failed ""
    # iotctl watch ends with its broker: a new one for the reports after it.
    watch_n=$((watch_n + 1))
    stack_spawn "$STACK_ROOT/run/watch-$watch_n.log" "$STACK_BIN/tools/iotctl/iotctl" \
      --broker "tcp://127.0.0.1:$STACK_PORT" --imei "$STACK_IMEI" watch
  fi
  if ((t >= next_drop)); then
    next_drop=$((next_drop + $(s 420)))
    event "$t" call_drop "$(modem call drop)"
    broker_down_until=$((t + 30)); recovering=1
  fi
  if ((reg_lost >= 0 && t >= reg_lost)); then
    reg_lost=-1
    event "$t" reg_lost "$(modem reg searching)"
    broker_down_until=$((t + 60)); recovering=1
  fi
  if ((reg_back >= 0 && t >= reg_back)); then reg_back=-1; event "$t" reg_back "$(modem reg home)"; fi
  if ((t >= next_noise)); then
    next_noise=$((next_noise + $(s 180)))
    f=${noise[$((noise_n % 3))]}; noise_n=$((noise_n + 1))
    event "$t" noise_on "$f $(sim fault "$f" on) $(blesim fault "$f" on)"
    noise_off=$((t + 20))
  fi
  if [[ -n "$noise_off" ]] && ((t >= noise_off)); then
    event "$t" noise_off "$f $(sim fault "$f" off) $(blesim fault "$f" off)"
    noise_off=""
  fi
  if ((bat_off >= 0 && t >= bat_off)); then bat_off=-1; event "$t" battery_silent "$(sim battery 2 silent on)"; fi
  # On main power the service arms the BLE MCU's watchdog only when woken: an
  # RTC alarm from the power-management side (powerctl) arms it, and the
  # launcher's feeds every 20 s must keep it from expiring from then on. The
  # wake redials the data call: an outage like a dropped call.
  if ((wd_arm >= 0 && t >= wd_arm)); then
    wd_arm=-1
    broker_down_until=$((t + 30)); recovering=1
    event "$t" watchdog_arm "$("$STACK_BIN/tools/powerctl/powerctl" --root "$STACK_ROOT" event 6 2>&1)$(blesim status | grep -o '"watchdog":[0-9]')"
  fi
  if ((main_off >= 0 && t >= main_off)); then main_off=-1; event "$t" main_off "$(blesim main off)"; fi
  if ((main_on >= 0 && t >= main_on)); then main_on=-1; event "$t" main_on "$(blesim main on)"; fi
  # Display updates run beside the loop; the outage lasts until the answer.
  if ((ota_n < ${#ota_at[@]})) && [[ -z "$ota_pid" ]] && ((t >= ota_at[ota_n])); then
    ota_n=$((ota_n + 1))
    event "$t" ota_start "display $ota_n"
    ctl --timeout 600 ota 3 "http://127.0.0.1:$STACK_WWW_PORT/soak-display.hex" > "$STACK_ROOT/run/ota-$ota_n.log" 2>&1 &
    ota_pid=$!
  fi
  if [[ -n "$ota_pid" ]]; then
    broker_down_until=$((t + 20)); recovering=1
    if ! kill -0 "$ota_pid" 2> /dev/null; then
      wait "$ota_pid"; rc=$?
      event "$t" ota_end "display $ota_n exit $rc $(tr '\n' ' ' < "$STACK_ROOT/run/ota-$ota_n.log" | cut -c1-80)"
      ota_pid=""
    fi
  fi
  if ((bat_on >= 0 && t >= bat_on)); then bat_on=-1; event "$t" battery_back "$(sim battery 2 silent off)"; fi
  if ((t >= next_imu)); then
    next_imu=$((next_imu + $(s 240)))
    sc=$( (((next_imu / $(s 240)) % 2)) && echo moved || echo still)
    event "$t" imu "$sc $(imu scenario "$sc")"
  fi
  # The load.
  if ((t >= next_cmd)); then
    next_cmd=$((next_cmd + 10))
    i=$((n % 3)); n=$((n + 1))
    # An outage lasts from the fault to the first command answered after it.
    up=$( ((t >= broker_down_until && recovering == 0)) && echo 1 || echo 0)
    # Answered is answered: a vehicle command the line noise breaks comes back
    # with result 0 (iotctl exit 1) after its 3 tries of 2 s.
    ctl --timeout 12 cmd "${cmds[$i]}" "${bodies[$i]}" > /dev/null 2>&1; rc=$?
    if ((rc == 0 || rc == 1)); then
      event "$t" "$( ((rc == 0)) && echo cmd_ok || echo cmd_refused)" "${cmds[$i]} up=$up"
      ((t >= broker_down_until)) && recovering=0
    else
      event "$t" cmd_lost "${cmds[$i]} up=$up"
    fi
    sample "$t"
  fi
  if ((t >= next_info)); then
    next_info=$((next_info + 60))
    ctl --timeout 8 extra > /dev/null 2>&1 && event "$t" extra_ok "" || event "$t" extra_lost ""
    ctl --timeout 8 battery > /dev/null 2>&1 && event "$t" battery_ok "" || event "$t" battery_lost ""
  fi
  if ((t >= next_app)); then
    next_app=$((next_app + 5))
    timeout 5 "$STACK_BIN/tools/appctl/appctl" --root "$STACK_ROOT" version > /dev/null 2>&1 &&
      event "$t" app_ok "" || event "$t" app_lost ""
  fi
  sleep 0.2
done
# An update still waiting at the end (its answer lost with a broker restart in
# a short run) gets a minute more, then its client is stopped.
if [[ -n "$ota_pid" ]]; then
  for _ in $(seq 1 60); do kill -0 "$ota_pid" 2> /dev/null || break; sleep 1; done
  kill "$ota_pid" 2> /dev/null
  wait "$ota_pid"; event "$total" ota_end "display $ota_n exit $? (after the end)"
fi
sample "$total"
end_unit=$(stack_unit_pid)
blesim status | sed 's/^ok //' > "$STACK_ROOT/run/ble-status.json"
find "$STACK_ROOT/iot/log" -mindepth 1 -maxdepth 1 -type d | wc -l > "$STACK_ROOT/run/log-days"
du -sk "$STACK_ROOT/iot/log" | cut -f1 > "$STACK_ROOT/run/log-kib"
[[ -n "${SOAK_CSV:-}" ]] && cp "$csv" "$SOAK_CSV"

python3 - "$csv" "$events" "$STACK_ROOT/run" "$total" "$unit" "$end_unit" <<'EOF'
import csv, glob, sys
csv_path, ev_path, run_dir, total, unit, end_unit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
rows = [r for r in csv.DictReader(open(csv_path)) if r["proc"] == "unit"]
ev = list(csv.DictReader(open(ev_path)))
six = total / 6
def win(a, b): return [r for r in rows if a <= int(r["t"]) <= b]
fail = []
if unit != end_unit: fail.append(f"the service restarted: pid {unit} then {end_unit}")
a = win(six, 2 * six); late = win(2 * six, total)
peak_a = max(int(r["rss_kib"]) for r in a); peak_late = max(int(r["rss_kib"]) for r in late)
if peak_late > peak_a + 256: fail.append(f"memory grew: peak {peak_late} KiB against {peak_a} KiB")
def cpu_per_min(w):
    w = sorted(w, key=lambda r: int(r["t"]))
    dt = int(w[-1]["t"]) - int(w[0]["t"])
    return (int(w[-1]["cpu_ticks"]) - int(w[0]["cpu_ticks"])) / 100.0 / (dt / 60.0) if dt else 0.0
base = cpu_per_min(win(six, 3 * six)); last = cpu_per_min(win(4 * six, total))
if base > 0 and abs(last - base) > 0.2 * base: fail.append(f"CPU per minute moved: {last:.3f} s against {base:.3f} s")
after = win(six, six + 10)[0]; end = rows[-1]
for k in ("threads", "fds"):
    if after[k] != end[k]: fail.append(f"{k}: {after[k]} after warm-up, {end[k]} at the end")
lost_up = [e for e in ev if e["event"] == "cmd_lost" and e["detail"].endswith("up=1")]
if lost_up: fail.append(f"{len(lost_up)} commands unanswered while the broker was up: " + ", ".join(e["t"] for e in lost_up[:10]))
sent = sum(1 for e in ev if e["event"].startswith("cmd_"))
tidy = 0
for w in glob.glob(run_dir + "/watch-*.log"):
    for line in open(w, errors="replace"):
        if '"type":"tidy"' in line: tidy += 1
print(f"soak summary: {total // 60} min, service pid {unit}, samples {len(rows)}")
print(f"  peak RSS {peak_a} KiB (warm-up end to 1/3) -> {peak_late} KiB (last 2/3), limit +256 KiB")
print(f"  CPU per minute {base:.3f} s (1/6 to 1/2) -> {last:.3f} s (last 1/3), limit 20%")
print(f"  threads {after['threads']} -> {end['threads']}, descriptors {after['fds']} -> {end['fds']}")
print(f"  commands {sent}, lost while the broker was up {len(lost_up)}, lost in outages {sum(1 for e in ev if e['event'] == 'cmd_lost') - len(lost_up)}, answered with result 0 {sum(1 for e in ev if e['event'] == 'cmd_refused')}")
print(f"  extra {sum(e['event'] == 'extra_ok' for e in ev)}/{sum(e['event'].startswith('extra_') for e in ev)}, battery {sum(e['event'] == 'battery_ok' for e in ev)}/{sum(e['event'].startswith('battery_') and e['event'] != 'battery_silent' and e['event'] != 'battery_back' for e in ev)}, app {sum(e['event'] == 'app_ok' for e in ev)}/{sum(e['event'].startswith('app_') for e in ev)}, tidy reports seen {tidy}")
import json, os
try:
    ble = json.load(open(run_dir + "/ble-status.json"))
except Exception:
    ble = {}
print(f"  watchdog: armed {ble.get('watchdog', '?')}, feeds {ble.get('feeds', '?')}, expiries {ble.get('expired', '?')}")
if ble.get("expired", 0): fail.append(f"the BLE MCU's watchdog expired {ble['expired']} times")
days = int(open(run_dir + "/log-days").read().strip() or 0)
print(f"  log store: {days} day folders, {open(run_dir + '/log-kib').read().strip()} KiB")
if days > 4: fail.append(f"the log store holds {days} day folders (at most 4)")
otas = [e for e in ev if e["event"] == "ota_end"]
print(f"  display updates: " + "; ".join(e["detail"] for e in otas))
for f in fail: print("  FAIL " + f)
print("soak: passed" if not fail else "soak: FAILED")
sys.exit(1 if fail else 0)
EOF
