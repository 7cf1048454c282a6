#!/bin/sh
# SPDX-License-Identifier: MIT
# The RUNPATH of installed programs, from tests/rpath built and staged with
# DESTDIR under several prefixes: none where the library directory is a
# system one, one relative to the program under a private prefix, and that
# one must let the program run.
# Usage: install_rpath.sh SOURCE_DIR C_COMPILER READELF
set -eu
src=$1 cc=$2 readelf=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# check NAME EXPECTED PREFIX [CMAKE ARGS...]: EXPECTED is the RUNPATH, or
# "none".
check() {
  name=$1 expected=$2 prefix=$3
  shift 3
  cmake -S "$src/tests/rpath" -B "$tmp/$name" -DZQ_SOURCE_DIR="$src" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" > "$tmp/$name.log" 2>&1 || { cat "$tmp/$name.log"; exit 1; }
  cmake --build "$tmp/$name" > "$tmp/$name.log" 2>&1 || { cat "$tmp/$name.log"; exit 1; }
  DESTDIR=$tmp/stage-$name cmake --install "$tmp/$name" > "$tmp/$name.log" 2>&1 ||
    { cat "$tmp/$name.log"; exit 1; }
  program=$(find "$tmp/stage-$name" -name asker -type f)
  [ -n "$program" ] || { echo "$name: the program is not installed"; exit 1; }
  got=$("$readelf" -d "$program" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  [ -n "$got" ] || got=none
  echo "$name: $got"
  [ "$got" = "$expected" ] || { echo "$name: RUNPATH $got, expected $expected"; exit 1; }
}

check system_usr none /usr
check system_usr_lib none /usr -DCMAKE_INSTALL_LIBDIR=lib
check system_lib64 none /usr -DCMAKE_INSTALL_LIBDIR=lib64
check private '$ORIGIN/../lib' /opt/zq -DCMAKE_INSTALL_LIBDIR=lib
check private_deep '$ORIGIN/../../lib/x' /opt/zq -DCMAKE_INSTALL_BINDIR=bin/tools \
  -DCMAKE_INSTALL_LIBDIR=lib/x
check absolute_libdir /opt/zq/lib /usr/local -DCMAKE_INSTALL_LIBDIR=/opt/zq/lib
# /usr/local is not one of the platform's directories, whatever the
# loader's configuration says.
check usr_local '$ORIGIN/../lib' /usr/local -DCMAKE_INSTALL_LIBDIR=lib

# The private program finds its library by its RUNPATH alone.
env -u LD_LIBRARY_PATH "$tmp/stage-private/opt/zq/bin/asker" ||
  { echo "private: the installed program does not run"; exit 1; }
echo "install rpath: ok"
