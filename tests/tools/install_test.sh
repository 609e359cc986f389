#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the example against it, with CMake's
# find_package and with pkg-config; each build must render two seconds of the module.
#
#   install_test.sh BUILD_DIR EXAMPLES_DIR MODULE CXX CMAKE
set -euo pipefail
build=$1 examples=$2 module=$3 cxx=$4 cmake=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() { echo "FAIL: $*"; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install"
}
for file in include/tavrel/host/tavrel_host.h include/tavrel/player/player.h \
            include/tavrel/machine/machine.h lib/libtavrel_host.a lib/libtavrel_machine.a \
            lib/cmake/tavrel/tavrelConfig.cmake lib/cmake/tavrel/tavrelConfigVersion.cmake \
            lib/cmake/tavrel/tavrelTargets.cmake lib/pkgconfig/tavrel.pc bin/tavrel-play; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
# The package names its targets in its own namespace.
grep -q 'tavrel::host' "$prefix/lib/cmake/tavrel/tavrelTargets.cmake" || fail "no tavrel::host"
# Nothing in it points back into the source or build trees.
if grep -rqF -e "$build" -e "$(dirname "$examples")" "$prefix/lib/cmake" "$prefix/lib/pkgconfig"; then
  fail "the package refers to the build or source tree"
fi

# Two seconds of stereo frames, and not all silence.
check_wav() {
  python3 - "$1" <<'PY' || fail "$1 is not two seconds of sound"
import sys, wave, array
w = wave.open(sys.argv[1])
assert w.getframerate() == 44100 and w.getnchannels() == 2 and w.getsampwidth() == 2
assert w.getnframes() == 88200, w.getnframes()
data = array.array('h', w.readframes(w.getnframes()))
assert max(abs(v) for v in data) > 1000
PY
}

# find_package(tavrel)
"$cmake" -S "$examples" -B "$work/with-cmake" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"; fail "the example does not configure"
}
"$cmake" --build "$work/with-cmake" >"$work/build.log" 2>&1 || {
  cat "$work/build.log"; fail "the example does not build"
}
"$work/with-cmake/render" "$module" "$work/cmake.wav" || fail "the example does not run"
check_wav "$work/cmake.wav"

# pkg-config
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs tavrel) || fail "pkg-config does not know tavrel"
"$cxx" -std=c++17 "$examples/render.cpp" -o "$work/render-pc" $flags || fail "pkg-config build"
"$work/render-pc" "$module" "$work/pc.wav" || fail "the pkg-config build does not run"
check_wav "$work/pc.wav"
cmp -s "$work/cmake.wav" "$work/pc.wav" || fail "the two builds render differently"
echo PASS
