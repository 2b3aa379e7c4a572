#!/usr/bin/env bash
# Builds both modules and runs every test: the C++ kernel tests (CTest) and
# the Python tests (pytest) against the built modules.
#
#   scripts/test.sh            build into ./build and run everything
#   PYTHON=/path/python3 ...   build and test for another interpreter
#   BUILD_DIR=dir ...          build somewhere else
#   PYTEST_ARGS="-k radius"    pass arguments to pytest
#   HDD_SANITIZE=OFF ...       skip the sanitizer build of the kernel tests
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD_DIR=${BUILD_DIR:-$here/build}

cmake -S "$here" -B "$BUILD_DIR" -DPython3_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=Release \
  -DHDD_WARNINGS_AS_ERRORS=ON -DHDD_SANITIZE="${HDD_SANITIZE:-ON}" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
(cd "$BUILD_DIR" && ctest --output-on-failure --no-tests=error)

export HDD_BUILD_DIR="$BUILD_DIR"
status=0
"$PYTHON" -m pytest -q -p no:cacheprovider "$here/tests/python" ${PYTEST_ARGS:-} || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests" >&2
fi
exit "$status"
