#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine. Idempotent and
# quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake git pkg-config
  libspdlog-dev libfmt-dev libboost-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang lld valgrind binutils
)

install() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  [ -n "${updated:-}" ] || { $sudo apt-get update -qq; updated=1; }
  $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# The fuzzers and sanitizers of clang need the runtime of the clang that is
# installed, whatever its version.
clang_major=$(clang -dumpversion | cut -d. -f1)
installed "libclang-rt-${clang_major}-dev" || install "libclang-rt-${clang_major}-dev"
