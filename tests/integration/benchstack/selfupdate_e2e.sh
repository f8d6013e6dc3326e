#!/usr/bin/env bash
# The unit's own update end to end on the bench stack:
#   - the simulated vehicle's flashing tool (node 0xAA, `libsend`) sends the
#     stripped library over the vehicle link; the unit answers every step,
#     restarts into the other file (the launcher's journal "load" names it),
#     the record names it, and the backup steps run 10 s after that start;
#   - `iotctl ota 6 URL` from the bench's web server: "result 1" reaches
#     iotctl before the restart, and the unit restarts into the first file.
# SELFUPDATE_PACE=1: the vehicle link paced at 38400 (minutes for a library;
# the figure to read is libsend's ratio over the wire-time floor).
# Exit 0 passed, 1 failed, 77 skipped (no mosquitto or strip, or a library
# over the image buffer: the sanitizer builds).
#   selfupdate_e2e.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stack.sh"

pace=${SELFUPDATE_PACE:-0}
stack_init "${1:?usage: selfupdate_e2e.sh BUILD_DIR}" $((pace == 1 ? 900 : 200))
rc=$?
((rc == 0)) || exit $rc
command -v strip > /dev/null || { stack_log "strip not installed"; exit 77; }

fails=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
journal() { cat "$STACK_ROOT/run/platform.journal" 2> /dev/null; }
# PATTERN DEADLINE_S: waits until the journal has a line matching PATTERN.
wait_journal() {
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    journal | grep -q -- "$1" && return 0
    sleep 0.2
  done
  return 1
}

lib="$STACK_ROOT/tmp/libIotSvr.stripped.so"
strip --strip-unneeded -o "$lib" "$STACK_BIN/libIotSvr.so" || exit 1
size=$(stat -c %s "$lib")
echo "stripped library: $size bytes"
# A sanitizer build's library is many times larger than the 1 MiB image buffer.
((size <= 1048572)) || { stack_log "the stripped library ($size bytes) does not fit the 1 MiB image buffer"; exit 77; }

opts=()
((pace == 1)) && opts=(--pace)
stack_start "${opts[@]}" || exit 1
stack_wait_up 60 || exit 1

# ---- serial: libsend over the vehicle link ----
t0=$SECONDS
out=$(sim "libsend $lib" 2>&1)
last=$(tail -1 <<< "$out")
if [[ "$last" == ok* ]] && grep -q "libsend 100%" <<< "$out"; then
  pass "libsend: $last ($((SECONDS - t0)) s)"
else
  fail "libsend: $out"
fi
if wait_journal '"act":"load","lib":"/iot/lib/libIotSvrEx.so"' 30; then
  pass "the unit restarted into /iot/lib/libIotSvrEx.so"
else
  fail "no start of libIotSvrEx.so; journal tail: $(journal | tail -5)"
fi
[[ "$(cat "$STACK_ROOT/iot/conf/libiot.ini")" == /iot/lib/libIotSvrEx.so ]] && pass "record names the Ex file" ||
  fail "record: $(cat "$STACK_ROOT/iot/conf/libiot.ini")"
cmp -s "$lib" "$STACK_ROOT/iot/lib/libIotSvrEx.so" && pass "Ex file is the sent library" || fail "Ex file differs"
t_load=$(journal | grep '"act":"load","lib":"/iot/lib/libIotSvrEx.so"' | tail -1 | sed 's/{"t":\([0-9.]*\),.*/\1/')
if wait_journal '"act":"tool","argv":\["mount"' 40; then
  t_mount=$(journal | grep '"act":"tool","argv":\["mount"' | tail -1 | sed 's/{"t":\([0-9.]*\),.*/\1/')
  pass "backup steps ran $(python3 -c "print(round($t_mount - $t_load, 1))") s after the start"
else
  fail "no backup steps after the start"
fi

# ---- cloud: iotctl ota 6 URL ----
stack_wait_up 60 || fail "the unit did not come back"
stack_serve_www || exit 1
cp "$lib" "$STACK_ROOT/www/lib.so"
loads_before=$(journal | grep -c '"act":"load","lib":"/iot/lib/libIotSvr.so"')
out=$(ctl --timeout 60 ota 6 "http://127.0.0.1:$STACK_WWW_PORT/lib.so" 2>&1)
if grep -q '"result":1' <<< "$out"; then
  pass "iotctl shows result 1: $(tail -1 <<< "$out")"
else
  fail "iotctl ota 6: $out"
fi
end=$((SECONDS + 30))
while ((SECONDS < end)) && (($(journal | grep -c '"act":"load","lib":"/iot/lib/libIotSvr.so"') == loads_before)); do
  sleep 0.2
done
if (($(journal | grep -c '"act":"load","lib":"/iot/lib/libIotSvr.so"') > loads_before)); then
  pass "the unit restarted into /iot/lib/libIotSvr.so"
else
  fail "no restart into libIotSvr.so; journal tail: $(journal | tail -5)"
fi
[[ "$(cat "$STACK_ROOT/iot/conf/libiot.ini")" == /iot/lib/libIotSvr.so ]] && pass "record names the main file" ||
  fail "record: $(cat "$STACK_ROOT/iot/conf/libiot.ini")"
stack_wait_up 60 && pass "the unit is up on the downloaded library" || fail "the unit did not come up"

((fails == 0)) && echo "selfupdate_e2e: passed" || echo "selfupdate_e2e: $fails failed"
((fails == 0))
