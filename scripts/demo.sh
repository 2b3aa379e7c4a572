#!/usr/bin/env bash
# Builds both modules and runs the demo host program (examples/demo.py) on
# generated fleets: training, prediction and update of the fault model, then
# a slow-disk detection. Arguments go to the demo (a work directory).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD_DIR=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$BUILD_DIR" -DPython3_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" >/dev/null
PYTHONPATH="$BUILD_DIR/python:$here/examples${PYTHONPATH:+:$PYTHONPATH}" exec "$PYTHON" "$here/examples/demo.py" "$@"
