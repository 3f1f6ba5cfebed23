#!/usr/bin/env bash
# The demo: installs the dependencies, builds, installs into demo/prefix,
# runs the example host for a few seconds and prints the service's log.
# Usage: scripts/run-demo.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3}
scripts/install-deps.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVERN_BUILD_TESTS=OFF -DTALVERN_BUILD_BENCH=OFF ${TALVERN_CMAKE_ARGS:-} >/dev/null
cmake --build build-demo -j"$(nproc)"
rm -rf demo/prefix
cmake --install build-demo --prefix demo/prefix >/dev/null
status=0
demo/prefix/bin/talvern-host --run-for "$seconds" || status=$?
log=demo/prefix/var/log/talvern/talvern.log
echo "== $log"
if [ -f "$log" ]; then cat "$log"; else echo "(no log was written)"; fi
exit "$status"
