#!/bin/sh
# The long version of the recorder's crash trial: writers of the ring killed
# at random moments, 200 times (the test command runs 50).
# usage: scripts/trace-crash-trials.sh [BUILD_DIR] [KILLS]
# exit codes: 0 every trial read back sound, 1 a trial failed, 2 the test binary is missing
set -eu
build=${1:-build/host}
kills=${2:-200}
bin="$build/tests/unit/platform/test_trace"
if [ ! -x "$bin" ]; then
  echo "trace-crash-trials: $bin not built (cmake --build $build --target test_trace)" >&2
  exit 2
fi
IOT_TRACE_KILLS="$kills" "$bin" --gtest_filter='*KilledAtRandomMoments*' || exit 1
