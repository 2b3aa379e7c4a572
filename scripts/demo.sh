#!/usr/bin/env bash
# Builds both modules and runs the demo host program (examples/demo.py) on
# generated fleets: training, prediction and update of the fault model, then
# a slow-disk detection. Arguments go to the demo (a work directory). Prints
# a line per stage; a failing stage shows its output.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/stages.sh
. "$here/scripts/stages.sh"
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD_DIR=${BUILD_DIR:-$here/build}
stage_logs="$BUILD_DIR/stage-logs"

stage "packages"
loudly packages "$here/scripts/setup.sh"

stage "configure (log: $stage_logs/configure.log)"
quietly configure cmake -S "$here" -B "$BUILD_DIR" -DPython3_EXECUTABLE="$PYTHON" \
  -DCMAKE_BUILD_TYPE=Release

stage "build"
loudly build cmake --build "$BUILD_DIR" -j "$(nproc)"

stage "demo"
export PYTHONPATH="$BUILD_DIR/python:$here/examples${PYTHONPATH:+:$PYTHONPATH}"
loudly demo "$PYTHON" "$here/examples/demo.py" "$@"
