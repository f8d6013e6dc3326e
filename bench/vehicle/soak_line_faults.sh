#!/bin/sh
# Manual soak of the vehicle link under line faults: each fault mode (garbage,
# bad CRCs, split frames) runs for SECONDS (default 120) against the simulated
# vehicle, with lock commands throughout; the records must stay sane.
#   bench/vehicle/soak_line_faults.sh [BUILD_DIR] [SECONDS]
set -e
build=${1:-build/host}
secs=${2:-120}
IOT_VEHICLE_SOAK_S=$secs exec "$build/tests/integration/vehicle/test_vehicle_link" \
  --gtest_filter='VehicleLinkTest.LineFaultsDoNotCrashHangOrCorruptRecords'
