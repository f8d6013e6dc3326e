#!/usr/bin/env bash
# A time server for the bench on 127.0.0.1:123 (the port the unit's time sync
# asks), in the foreground until it is killed:
#  - chronyd with its own configuration in DIR and -x, so it never touches the
#    machine's clock and serves the machine's time;
#  - without chronyd, a small SNTP responder (python3) answering with the
#    machine's time.
# When 127.0.0.1:123 is taken already, whatever holds it answers the unit and
# nothing is started.
#   scripts/time-server.sh DIR
set -uo pipefail
dir=${1:?usage: time-server.sh DIR}
mkdir -p "$dir"
if ! python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 123))' 2> /dev/null; then
  echo "127.0.0.1:123 is taken; the server there answers" >&2
  exit 0
fi
if [[ -x /usr/sbin/chronyd ]]; then
  chmod 0777 "$dir"  # chronyd drops to its own user before it writes there
  cat > "$dir/chrony.conf" <<CONF
port 123
bindaddress 127.0.0.1
allow 127.0.0.1
local stratum 8
cmdport 0
driftfile $dir/drift
pidfile $dir/chronyd.pid
CONF
  exec /usr/sbin/chronyd -x -d -f "$dir/chrony.conf"
fi
exec python3 -c '
import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 123))
while True:
    req, peer = s.recvfrom(512)
    if len(req) < 48 or req[0] & 7 != 3:
        continue
    now = time.time() + 2208988800
    stamp = struct.pack(">II", int(now), int((now % 1) * 2**32))
    rep = bytearray(48)
    rep[0] = 4 << 3 | 4          # leap 0, version 4, mode 4 (server)
    rep[1] = 8                   # stratum
    rep[24:32] = req[40:48]      # originate: the client transmit time
    rep[32:40] = stamp           # receive
    rep[40:48] = stamp           # transmit
    s.sendto(bytes(rep), peer)
'
