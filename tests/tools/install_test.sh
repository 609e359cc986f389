#!/usr/bin/env bash
# Installs the build into a temporary prefix: the libraries, the host interface and the
# headers it names (and no others), the three host programs. Then builds the example against
# it, with CMake's find_package and with pkg-config, given nothing but the prefix; each build
# must render two seconds of the module, from its file and from memory alike.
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
for file in lib/libtavrel_host.a lib/libtavrel_hostio.a lib/libtavrel_machine.a \
            lib/cmake/tavrel/tavrelConfig.cmake lib/cmake/tavrel/tavrelConfigVersion.cmake \
            lib/cmake/tavrel/tavrelTargets.cmake lib/pkgconfig/tavrel.pc; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
for program in tavrel-play tavrel-convert tavrel-compose; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
"$prefix/bin/tavrel-play" --version >/dev/null || fail "the installed tavrel-play does not run"
"$prefix/bin/tavrel-compose" "$work/composed.uni" || fail "the installed tavrel-compose does not run"
"$prefix/bin/tavrel-convert" "$work/composed.uni" "$work/converted.uni" ||
  fail "the installed tavrel-convert does not run"
# The host interface and the headers it names, and nothing of the inside.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
expected="./tavrel/driver/sample_flags.h ./tavrel/host/tavrel_host.h ./tavrel/loader/module.h "
[ "$headers" = "$expected" ] || fail "installed headers: $headers (expected $expected)"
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

# pkg-config: the include folder is all a program needs, and a program's own headers of the
# same names as the inside ones ("loader/module.h") are not taken for them.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cflags=$(pkg-config --cflags tavrel) || fail "pkg-config does not know tavrel"
set -- $cflags
[ $# = 1 ] && [ "${1#-I}" != "$1" ] &&
  [ "$(realpath "${1#-I}")" = "$(realpath "$prefix/include")" ] ||
  fail "pkg-config --cflags gives $cflags, not the include folder alone"
flags=$(pkg-config --cflags --libs tavrel)
for header in host/tavrel_host.h loader/module.h driver/sample_flags.h; do
  mkdir -p "$work/own/$(dirname "$header")"
  echo '#error "a program header taken for one of the library'"'"'s"' >"$work/own/$header"
done
"$cxx" -std=c++17 -I"$work/own" "$examples/render.cpp" -o "$work/render-pc" $flags ||
  fail "pkg-config build"
"$work/render-pc" "$module" "$work/pc.wav" || fail "the pkg-config build does not run"
check_wav "$work/pc.wav"
cmp -s "$work/cmake.wav" "$work/pc.wav" || fail "the two builds render differently"

# The module handed over from memory renders as the file does.
"$work/render-pc" - "$work/memory.wav" <"$module" || fail "the module from memory does not render"
cmp -s "$work/memory.wav" "$work/pc.wav" || fail "the module from memory renders differently"
echo PASS
