#!/bin/sh
# Installs the built library into a temporary prefix and builds a small C
# program against it twice: through pkg-config and through find_package.
set -eu
build=$1 src=$2 cc=$3 extra=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" > "$tmp/install.log"
pc=$(find "$tmp/prefix" -name zq.pc | head -n 1)
[ -n "$pc" ] || { echo "zq.pc not installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --exists zq
# shellcheck disable=SC2086
$cc $extra -o "$tmp/by_pkgconfig" "$src/consumer.c" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs zq)
LD_LIBRARY_PATH=$libdir "$tmp/by_pkgconfig"
cmake -S "$src" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" > "$tmp/configure.log"
cmake --build "$tmp/cmake" > "$tmp/build.log"
LD_LIBRARY_PATH=$libdir "$tmp/cmake/consumer"
[ -L "$libdir/libzq.so" ] && [ -L "$libdir/libzq.so.1" ] && [ -f "$libdir/libzq.so.1.0.0" ]
[ -f "$libdir/libzq.a" ]
echo "install and consume: ok"
