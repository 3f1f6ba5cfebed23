#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and moves it elsewhere (the
# package must not depend on where it was installed to), builds a plugin out
# of tree with find_package(talvern) and with pkg-config, with the build's
# compiler and with clang++ where it is installed, runs each plugin as
# "metricsPlugin" under the installed example host and checks what happened.
# Usage: run_package_test.sh <cmake> <build dir> <this directory> <c++ compiler> <generator> <compiler's CMake id>
set -euo pipefail
cmake=$1 build=$2 here=$3 cxx=$4 generator=$5 cxx_id=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The include directory named by the pkg-config flags of the tree at $1. The
# .pc file names it relative to itself (.../lib/pkgconfig/../../include), so
# it is compared resolved.
pc_includedir() {
  local cflags flag
  cflags=$(PKG_CONFIG_PATH=$1/lib/pkgconfig pkg-config --cflags talvern-plugin) ||
    fail "pkg-config --cflags talvern-plugin for $1"
  for flag in $cflags; do
    case $flag in -I*)
      realpath -e -- "${flag#-I}" || fail "pkg-config names a missing include directory: $cflags"
      return
      ;;
    esac
  done
  fail "pkg-config cflags without -I: $cflags"
}

installed=$work/installed
"$cmake" --install "$build" --prefix "$installed" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
for f in lib/cmake/talvern/talvernConfig.cmake lib/cmake/talvern/talvernConfigVersion.cmake \
  lib/cmake/talvern/TalvernPlugin.cmake lib/pkgconfig/talvern-plugin.pc bin/talvern-host lib/libtalvern.so; do
  [ -f "$installed/$f" ] || fail "$f not installed"
done
include=$(pc_includedir "$installed") || exit 1
[ "$include" = "$(realpath "$installed/include")" ] || fail "pkg-config names $include, not $installed/include"

# Everything below uses the moved tree; the place it was installed to is gone.
prefix=$work/prefix
mv "$installed" "$prefix"
include=$(pc_includedir "$prefix") || exit 1
[ "$include" = "$(realpath "$prefix/include")" ] || fail "moved to $prefix, pkg-config names $include"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags talvern-plugin) || fail "pkg-config --cflags talvern-plugin"

# The dynamic symbols: the two entry points and nothing hidden, no unique ones.
check_exports() {
  local functions unique
  functions=$(nm -D --defined-only "$1" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
  [ "$functions" = "VhCreateObject VhDestroyObject " ] || fail "$1 exports functions: $functions"
  unique=$(nm -D --defined-only "$1" | awk '$2 == "u"')
  [ -z "$unique" ] || fail "$1 has unique symbols: $unique"
}

compilers=("$cxx") ids=("$cxx_id")
if [ "$cxx_id" != Clang ]; then
  if clang=$(command -v clang++); then
    compilers+=("$clang") ids+=(Clang)
  else
    echo "clang++ is not installed: the clang builds were skipped"
  fi
fi

plugins=()
for i in "${!compilers[@]}"; do
  compiler=${compilers[$i]} id=${ids[$i]}
  tag=$(echo "$id" | tr '[:upper:]' '[:lower:]')

  # Only the prefix is given: nothing of the source or build tree may be used.
  out=$work/build-$tag
  "$cmake" -S "$here" -B "$out" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$out.configure.log" 2>&1 ||
    { cat "$out.configure.log"; fail "configuring the plugin with $compiler"; }
  "$cmake" --build "$out" --verbose >"$out.build.log" 2>&1 ||
    { cat "$out.build.log"; fail "building the plugin with $compiler"; }
  [ -f "$out/libpackage_plugin.so" ] || fail "no libpackage_plugin.so from $compiler"
  grep -q -E -- "(-I|-isystem )$prefix/include" "$out.build.log" ||
    fail "plugin not compiled against $prefix/include by $compiler"
  check_exports "$out/libpackage_plugin.so"
  plugins+=("$out/libpackage_plugin.so")

  # The pkg-config flags alone are taken by every compiler; the language level
  # and (for GCC) -fno-gnu-unique are the plugin build's to add.
  # shellcheck disable=SC2086
  "$compiler" $cflags -Werror -c -x c++ /dev/null -o "$work/empty-$tag.o" ||
    fail "$compiler does not take the pkg-config flags: $cflags"
  extra=(-std=c++17)
  [ "$id" != GNU ] || extra+=(-fno-gnu-unique)
  # shellcheck disable=SC2086
  "$compiler" "${extra[@]}" $cflags -Wall -Wextra -Wnon-virtual-dtor -Werror -fPIC -shared \
    "$here/package_plugin.cpp" -o "$work/libpkgconfig_plugin-$tag.so" ||
    fail "building the plugin with $compiler and the pkg-config flags"
  check_exports "$work/libpkgconfig_plugin-$tag.so"
  plugins+=("$work/libpkgconfig_plugin-$tag.so")
done

cat >"$prefix/etc/allPlugins.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<settings>
	<plugins>
		<plugin name="metricsPlugin" dll="/opt/varnholtsys/lib/plugins/libpackage_plugin.so"/>
	</plugins>
</settings>
XML
cat >"$prefix/etc/features.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<config>
	<features/>
</config>
XML
cat >"$prefix/etc/logsettings.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<settings>
	<level>debug</level>
</settings>
XML

log=$prefix/var/log/talvern/talvern.log
export TALVERN_PACKAGE_TRACE=$work/trace
expected=$'metricsPlugin init\nmetricsPlugin start\nmetricsPlugin stop\nmetricsPlugin uninit\nmetricsPlugin destroy'
show() {
  echo "== $plugin" >&2
  echo "== host output" >&2
  cat "$work/host.log" >&2
  echo "== $log" >&2
  cat "$log" >&2 || true
  echo "== trace" >&2
  cat "$TALVERN_PACKAGE_TRACE" >&2 || true
}
for plugin in "${plugins[@]}"; do
  cp "$plugin" "$prefix/lib/plugins/libpackage_plugin.so"
  rm -rf "$prefix/var/log/talvern" "$TALVERN_PACKAGE_TRACE"
  status=0
  "$prefix/bin/talvern-host" --run-for 1 >"$work/host.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { show; fail "talvern-host exited $status with $plugin"; }
  grep -q "successfully started 'metricsPlugin'" "$log" || { show; fail "metricsPlugin was not started from $plugin"; }
  [ "$(cat "$TALVERN_PACKAGE_TRACE" 2>/dev/null)" = "$expected" ] ||
    { show; fail "the calls to $plugin differ from: $expected"; }
done
echo "package test passed (${#plugins[@]} plugins: ${compilers[*]})"
