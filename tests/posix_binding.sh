#!/bin/sh
# SPDX-License-Identifier: MIT
# A C program built on zqposix.h must call this library's POSIX functions
# however it is compiled and linked (GCC's link-time optimisation under
# --as-needed once bound such calls to the C library's regex), while a unit
# of the same program built on the C library's <regex.h> keeps calling the
# C library's.  A program linked against the unprefixed names, as programs
# were when those were this library's default version, still runs.
#   posix_binding.sh <libzq.so> <libzq.a> <include dirs, :-separated> <probe.c> <objdump> <cc> [<clang>] [<extra flags>]
# The <regex.h> unit, binding_libc_unit.c, is beside the probe.
set -u
so=$1 archive=$2 include=$3 probe=$4 objdump=$5 cc=$6 clang=${7:-} extra=${8:-}
includes=""
old_ifs=$IFS
IFS=:
for dir in $include; do includes="$includes -I $dir"; done
IFS=$old_ifs
libdir=$(dirname "$so")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
n=0

# build <how> <compiler and flags...>: compiles, runs and inspects one
# program; <how> is shared, static or old (shared, linked as before).
build() {
  how=$1
  shift
  n=$((n + 1))
  exe=$tmp/probe$n
  units="$probe $libc_unit"
  want="zqlib
the C library"
  if [ "$how" = old ]; then
    units="-DPROBE_OLD_LINK $probe"
    want=zqlib
  fi
  # shellcheck disable=SC2086
  if ! "$@" $extra $includes -o "$exe" $units $libs > "$tmp/log" 2>&1; then
    echo "FAIL ($how): does not build: $*"; cat "$tmp/log"; fail=1; return
  fi
  out=$(LD_LIBRARY_PATH=$libdir "$exe" 2>&1)
  if [ "$out" != "$want" ]; then
    echo "FAIL ($how): the program ran $out: $*"; fail=1
  fi
  symbols=$("$objdump" -T "$exe")
  for f in regcomp regexec regnexec regerror regfree; do
    bound=$(printf '%s\n' "$symbols" | grep -E "[[:space:]]$f\$")
    # (A sanitizer's runtime may stand in for the C library's.)
    if [ "$how" = old ] &&
      ! printf '%s\n' "$bound" | grep -Eq "\\(ZQLIB_1\\.0\\)[[:space:]]+$f\$"; then
      echo "FAIL ($how): $f is not bound to $f@ZQLIB_1.0: $*"
      printf '%s\n' "$bound"; fail=1
    fi
    if [ "$how" != old ] && printf '%s\n' "$bound" | grep -q ZQLIB; then
      echo "FAIL ($how): the unprefixed $f is bound to zqlib: $*"; fail=1
    fi
    if [ "$how" = shared ] &&
      ! printf '%s\n' "$symbols" | grep -Eq "\\(ZQLIB_1\\.0\\)[[:space:]]+zq_posix_$f\$"; then
      echo "FAIL ($how): $f is not bound to zq_posix_$f@ZQLIB_1.0: $*"; fail=1
    fi
  done
}

libc_unit=$(dirname "$probe")/binding_libc_unit.c
libs="-L$libdir -lzq"
build shared "$cc" -O2 -flto
build shared "$cc" -O2
build shared "$cc" -O0
# A compiler without assembler names for declarations gets macros.
build shared "$cc" -O2 -U__ELF__
# A sanitizer's runtime defines regcomp and the others without a version,
# which an old program's versioned references also bind to.
if [ -z "$extra" ]; then
  build old "$cc" -O2
fi
# The static archive is C++ inside.
libs="$archive -lstdc++ -lm -pthread"
build static "$cc" -O2 -flto
build static "$cc" -O2
# Another compiler cannot always share a sanitizer runtime with this build.
if [ -n "$clang" ] && [ -z "$extra" ]; then
  libs="-L$libdir -lzq"
  build shared "$clang" -O2 -flto
  build shared "$clang" -O2
  build shared "$clang" -O2 -U__ELF__
  build old "$clang" -O2
  # An archive of GCC's link-time objects is for GCC alone.
  if ! "$objdump" -h "$archive" 2> /dev/null | grep -q '\.gnu\.lto_'; then
    libs="$archive -lstdc++ -lm -pthread"
    build static "$clang" -O2
  fi
fi
echo "$n builds checked"
exit $fail
