#!/usr/bin/env bash
# Short form of tools/iotfleet/iotfleet: builds the host programs when they are
# missing, then runs the fleet with the options given (iotfleet --help).
#   scripts/fleet.sh --units 10 --duration 120 --report /tmp/fleet.json
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  echo "usage: scripts/fleet.sh [iotfleet options]   (builds build/host first when its programs are missing)"
  echo "exit: that of iotfleet: 0 healthy, 1 a unit was not healthy, 2 bad options, 3 could not start"
  exec tools/iotfleet/iotfleet --help
fi
if [[ ! -x build/host/tools/iotctl/iotctl || ! -f build/host/libIotSvr.so ]]; then
  cmake --preset host > /dev/null
  cmake --build build/host -j 4
fi
exec tools/iotfleet/iotfleet "$@"
