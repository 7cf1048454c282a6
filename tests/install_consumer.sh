#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the built library into a temporary prefix and builds a small C
# program against it twice: through pkg-config and through find_package,
# then runs the installed zqgrep without LD_LIBRARY_PATH.  A C++ program
# through find_package follows: with CXX at C++14, which zq::zq must raise,
# and with CLANGXX (when given) at its own default standard.
set -eu
build=$1 src=$2 cc=$3 extra=${4:-} cxx=${5:-} clangxx=${6:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" > "$tmp/install.log"
pc=$(find "$tmp/prefix" -name zq.pc | head -n 1)
[ -n "$pc" ] || { echo "zq.pc not installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --exists zq
# The directories themselves, with no way through lib/pkgconfig/../..
# shellcheck disable=SC2046
flags=$(echo $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs zq))
[ "$flags" = "-I$tmp/prefix/include -L$libdir -lzq" ] ||
  { echo "zq.pc gives '$flags'"; cat "$pc"; exit 1; }
# A staged install names the final prefix, never the staging directory.
DESTDIR=$tmp/stage cmake --install "$build" --prefix /opt/zq > "$tmp/stage.log"
staged=$(find "$tmp/stage" -name zq.pc)
grep -qx 'prefix=/opt/zq' "$staged" && ! grep -q "$tmp" "$staged" ||
  { echo "staged zq.pc:"; cat "$staged"; exit 1; }
version=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --modversion zq)
# shellcheck disable=SC2086
$cc $extra -o "$tmp/by_pkgconfig" "$src/consumer.c" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs zq)
LD_LIBRARY_PATH=$libdir "$tmp/by_pkgconfig" > "$tmp/by_pkgconfig.out"
cat "$tmp/by_pkgconfig.out"
grep -qx "zqlib $version" "$tmp/by_pkgconfig.out" ||
  { echo "zqversion.h does not match zq.pc's version $version"; exit 1; }
cmake -S "$src" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" > "$tmp/configure.log"
cmake --build "$tmp/cmake" > "$tmp/build.log"
LD_LIBRARY_PATH=$libdir "$tmp/cmake/consumer"
env -u LD_LIBRARY_PATH "$tmp/cmake/consumer_static"
[ -L "$libdir/libzq.so" ] && [ -L "$libdir/libzq.so.1" ] && [ -f "$libdir/libzq.so.1.0.0" ]
[ -f "$libdir/libzq.a" ]
# The installed programs find the installed library by themselves.
[ -x "$tmp/prefix/bin/zqgrep" ] || { echo "zqgrep not installed"; exit 1; }
[ ! -e "$tmp/prefix/bin/zqdemo" ] || { echo "zqdemo installed without ZQ_INSTALL_DEMO"; exit 1; }
env -u LD_LIBRARY_PATH "$tmp/prefix/bin/zqgrep" --version
loaded=$(env -u LD_LIBRARY_PATH ldd "$tmp/prefix/bin/zqgrep" | awk '$1 == "libzq.so.1" { print $3 }')
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libzq.so.1")" ] ||
  { echo "installed zqgrep does not load $libdir/libzq.so.1:"; ldd "$tmp/prefix/bin/zqgrep"; exit 1; }

# cxx_consumer NAME COMPILER FLAGS [CMAKE ARGS...]
cxx_consumer() {
  name=$1 compiler=$2 flags=$3
  shift 3
  cmake -S "$src" -B "$tmp/$name" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$compiler" -DZQ_CONSUMER_CXX=ON -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" "$@" > "$tmp/$name.log" ||
    { cat "$tmp/$name.log"; exit 1; }
  cmake --build "$tmp/$name" --target consumer_cxx > "$tmp/$name.build.log" 2>&1 ||
    { echo "C++ consumer $name does not build:"; cat "$tmp/$name.build.log"; exit 1; }
  out=$(LD_LIBRARY_PATH=$libdir "$tmp/$name/consumer_cxx")
  echo "$name: $out"
  std=$(echo "$out" | sed -n 's/^C++ \([0-9]*\):.*/\1/p')
  [ -n "$std" ] && [ "$std" -ge 201703 ] || { echo "$name built below C++17"; exit 1; }
}
if [ -n "$cxx" ]; then
  cxx_consumer cxx14 "$cxx" "$extra" -DCMAKE_CXX_STANDARD=14
fi
# Another compiler's program cannot load this build's sanitizer runtime.
if [ -n "$clangxx" ] && [ -z "$extra" ]; then
  cxx_consumer clang_default "$clangxx" ""
fi
echo "install and consume: ok"
