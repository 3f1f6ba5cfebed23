#!/usr/bin/env bash
# Installs the dependencies, configures, builds and runs the test suite.
# Usage: scripts/run-tests.sh [build-dir] [extra cmake arguments...]
# A first argument that starts with "-" is a cmake argument; the build
# directory is then "build".
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  build=$1
  shift
fi
scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
