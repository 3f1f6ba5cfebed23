#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, builds a plugin out of tree
# with find_package(talvern) and with pkg-config, runs it as "metricsPlugin"
# under the installed example host and checks what happened.
# Usage: run_package_test.sh <cmake> <build dir> <this directory> <c++ compiler> <generator>
set -euo pipefail
cmake=$1 build=$2 here=$3 cxx=$4 generator=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
for f in lib/cmake/talvern/talvernConfig.cmake lib/cmake/talvern/talvernConfigVersion.cmake \
  lib/cmake/talvern/TalvernPlugin.cmake lib/pkgconfig/talvern-plugin.pc bin/talvern-host lib/libtalvern.so; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done

# Only the prefix is given: nothing of the source or build tree may be used.
"$cmake" -S "$here" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring the plugin"; }
"$cmake" --build "$work/build" --verbose >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the plugin"; }
plugin=$work/build/libpackage_plugin.so
[ -f "$plugin" ] || fail "no libpackage_plugin.so"
grep -q -E -- "(-I|-isystem )$prefix/include" "$work/build.log" || fail "plugin not compiled against $prefix/include"

# The dynamic symbols: the two entry points and nothing hidden, no unique ones.
check_exports() {
  local functions unique
  functions=$(nm -D --defined-only "$1" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
  [ "$functions" = "VhCreateObject VhDestroyObject " ] || fail "$1 exports functions: $functions"
  unique=$(nm -D --defined-only "$1" | awk '$2 == "u"')
  [ -z "$unique" ] || fail "$1 has unique symbols: $unique"
}
check_exports "$plugin"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags talvern-plugin) || fail "pkg-config --cflags talvern-plugin"
case " $cflags " in *" -I$prefix/include "*) ;; *) fail "pkg-config cflags without -I$prefix/include: $cflags" ;; esac
# shellcheck disable=SC2086
"$cxx" $cflags -Wall -Wextra -Wnon-virtual-dtor -Werror -fPIC -shared "$here/package_plugin.cpp" \
  -o "$work/libpkgconfig_plugin.so" || fail "building the plugin with the pkg-config flags"
check_exports "$work/libpkgconfig_plugin.so"

cp "$plugin" "$prefix/lib/plugins/"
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

export TALVERN_PACKAGE_TRACE=$work/trace
status=0
"$prefix/bin/talvern-host" --run-for 1 >"$work/host.log" 2>&1 || status=$?
log=$prefix/var/log/talvern/talvern.log
show() {
  echo "== host output" >&2
  cat "$work/host.log" >&2
  echo "== $log" >&2
  cat "$log" >&2 || true
  echo "== trace" >&2
  cat "$work/trace" >&2 || true
}
[ "$status" -eq 0 ] || { show; fail "talvern-host exited $status"; }
grep -q "successfully started 'metricsPlugin'" "$log" || { show; fail "metricsPlugin was not started"; }
expected=$'metricsPlugin init\nmetricsPlugin start\nmetricsPlugin stop\nmetricsPlugin uninit\nmetricsPlugin destroy'
[ "$(cat "$work/trace" 2>/dev/null)" = "$expected" ] || { show; fail "the plugin's calls differ from: $expected"; }
echo "package test passed"
