#!/bin/sh
# SPDX-License-Identifier: MIT
# A C program built with -O2 -flto against the built libzq, as a user's
# optimised build would be: its POSIX calls must bind to zqlib's (version
# ZQLIB_1.0), not to the C library's functions of the same names.
# Exits 77 (skipped) when the compiler cannot link with -flto at all, and in
# sanitizer builds.
#
# Usage: lto_consumer.sh CC SOURCE INCLUDE_DIR GENERATED_INCLUDE_DIR LIB_DIR [EXTRA_FLAGS]
set -eu
cc=$1 src=$2 inc=$3 geninc=$4 libdir=$5 extra=${6:-}
# A sanitizer's runtime intercepts regcomp and the rest by name and forwards
# each call as it sees fit, LTO or not: not what this test is about.
case " $extra " in
*" -fsanitize="*)
  echo "SKIP: built with $extra; the sanitizer's interceptors decide where regcomp and regexec go"
  exit 77 ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf 'int main(void) { return 0; }\n' > "$tmp/probe.c"
# shellcheck disable=SC2086
if ! $cc $extra -O2 -flto -o "$tmp/probe" "$tmp/probe.c" > "$tmp/probe.log" 2>&1; then
  echo "SKIP: $cc cannot link with -flto:"
  cat "$tmp/probe.log"
  exit 77
fi
# shellcheck disable=SC2086
$cc $extra -O2 -flto -I"$inc" -I"$geninc" -o "$tmp/lto_consumer" "$src" \
  -L"$libdir" -lzq -Wl,-rpath,"$libdir"

status=0
bound=$(nm -D "$tmp/lto_consumer" | awk '$1 == "U" { print $2 }' |
  grep -E '^reg(comp|exec|nexec|error|free)(@|$)' || true)
for sym in $bound; do
  case $sym in
  *@ZQLIB_1.0) echo "$sym" ;;
  *@*) echo "$sym: bound to another library than zqlib"; status=1 ;;
  *) echo "$sym: no version, bound at run time" ;;
  esac
done
# The C library's regexec handed zqlib's regex_t can wait forever on a lock
# it thinks is there: a hang is a failure too.
timeout 60 "$tmp/lto_consumer" || {
  rc=$?
  [ $rc = 124 ] && echo "lto_consumer hung: a call reached another library with zqlib's regex_t"
  status=1
}
[ $status = 0 ] && echo "lto consumer: ok"
exit $status
