#!/bin/sh
# SPDX-License-Identifier: MIT
# A C program built on zqposix.h must call this library's POSIX functions
# however it is compiled and linked: GCC's link-time optimisation under
# --as-needed once bound such calls to the C library's regex.
#   posix_binding.sh <libzq.so> <libzq.a> <include dirs, :-separated> <probe.c> <objdump> <cc> [<clang>] [<extra flags>]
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

# build <how> <compiler and flags...>: compiles, runs and inspects one program.
build() {
  how=$1
  shift
  n=$((n + 1))
  exe=$tmp/probe$n
  # shellcheck disable=SC2086
  if ! "$@" $extra $includes -o "$exe" "$probe" $libs > "$tmp/log" 2>&1; then
    echo "FAIL ($how): does not build: $*"; cat "$tmp/log"; fail=1; return
  fi
  out=$(LD_LIBRARY_PATH=$libdir "$exe" 2>&1)
  if [ "$out" != zqlib ]; then
    echo "FAIL ($how): the program ran $out: $*"; fail=1
  fi
  symbols=$("$objdump" -T "$exe")
  if printf '%s\n' "$symbols" | grep -Eq 'GLIBC.*[[:space:]](regcomp|regexec|regerror|regfree)$'; then
    echo "FAIL ($how): bound to the C library:"
    printf '%s\n' "$symbols" | grep -E 'reg(comp|exec|error|free)$'; fail=1
  fi
  if [ "$how" = shared ]; then
    for f in regcomp regexec regnexec regerror regfree; do
      if ! printf '%s\n' "$symbols" | grep -Eq "\\(ZQLIB_1\\.0\\)[[:space:]]+zq_posix_$f\$"; then
        echo "FAIL ($how): $f is not bound to zq_posix_$f@ZQLIB_1.0: $*"; fail=1
      fi
    done
  fi
}

libs="-L$libdir -lzq"
build shared "$cc" -O2 -flto
build shared "$cc" -O2
build shared "$cc" -O0
# The static archive is C++ inside.
libs="$archive -lstdc++ -lm -pthread"
build static "$cc" -O2 -flto
build static "$cc" -O2
# Another compiler cannot always share a sanitizer runtime with this build.
if [ -n "$clang" ] && [ -z "$extra" ]; then
  libs="-L$libdir -lzq"
  build shared "$clang" -O2 -flto
  build shared "$clang" -O2
  # An archive of GCC's link-time objects is for GCC alone.
  if ! "$objdump" -h "$archive" 2> /dev/null | grep -q '\.gnu\.lto_'; then
    libs="$archive -lstdc++ -lm -pthread"
    build static "$clang" -O2
  fi
fi
echo "$n builds checked"
exit $fail
