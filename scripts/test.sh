#!/usr/bin/env bash
# Builds both modules and runs every test: the C++ kernel tests (CTest), also
# built with the sanitizers, and the Python tests (pytest) against the built
# modules. Prints a line per stage; a failing stage shows its output.
#
#   scripts/test.sh            build into ./build and run everything
#   PYTHON=/path/python3 ...   build and test for another interpreter
#   BUILD_DIR=dir ...          build somewhere else
#   PYTEST_ARGS="-k radius"    pass arguments to pytest
#   HDD_SANITIZE=OFF ...       skip the sanitizer build of the kernel tests
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/stages.sh
. "$here/scripts/stages.sh"
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD_DIR=${BUILD_DIR:-$here/build}
sanitize=${HDD_SANITIZE:-ON}
stage_logs="$BUILD_DIR/stage-logs"

stage "packages"
loudly packages "$here/scripts/setup.sh"

stage "configure (log: $stage_logs/configure.log)"
quietly configure cmake -S "$here" -B "$BUILD_DIR" -DPython3_EXECUTABLE="$PYTHON" \
  -DCMAKE_BUILD_TYPE=Release -DHDD_WARNINGS_AS_ERRORS=ON -DHDD_SANITIZE="$sanitize"

stage "build"
loudly build cmake --build "$BUILD_DIR" -j "$(nproc)"

ctest_in_build() { (cd "$BUILD_DIR" && ctest --output-on-failure --no-tests=error "$@"); }
stage "kernel tests (log: $stage_logs/kernel-tests.log)"
quietly kernel-tests ctest_in_build -E '^sanitized\.'
stage_summary kernel-tests 'tests passed'
if [ "$sanitize" = OFF ]; then
  stage "sanitized kernel tests: left out (HDD_SANITIZE=OFF)"
else
  stage "sanitized kernel tests (log: $stage_logs/sanitized-kernel-tests.log)"
  quietly sanitized-kernel-tests ctest_in_build -R '^sanitized\.'
  stage_summary sanitized-kernel-tests 'tests passed'
fi

# The long tests name themselves as they start; the ten slowest are listed
# at the end.
stage "python tests"
export HDD_BUILD_DIR="$BUILD_DIR"
status=0
# shellcheck disable=SC2086
"$PYTHON" -m pytest -q -p no:cacheprovider --durations=10 "$here/tests/python" ${PYTEST_ARGS:-} ||
  status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests" >&2
fi
[ "$status" -eq 0 ] || stage_failed "python tests" "$status"
stage "all tests passed"
