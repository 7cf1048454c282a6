#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports only the library's entries, each under the
# version node ZQLIB_1.0, and every entry the library defines is exported.
# An entry written name@ZQLIB_1.0 is there only as that non-default
# version, which programs linked earlier find and new links never take.
set -u
so=$1 archive=$2 list=$3
fail=0
exported=$(nm -D --defined-only "$so" | awk '{print $3}')
for sym in $exported; do
  case $sym in
    ZQLIB_1.0) continue ;;
    *@@ZQLIB_1.0) entry=${sym%%@*} ;;
    *@ZQLIB_1.0) entry=$sym ;;
    *) echo "not in version ZQLIB_1.0: $sym"; fail=1; continue ;;
  esac
  if ! grep -qx "$entry" "$list"; then
    echo "exported but not an entry: $sym"; fail=1
  fi
done
defined=$(nm --defined-only -g "$archive" 2>/dev/null | awk 'NF==3 {print $3}' | sort -u)
count=0
while read -r entry; do
  case $entry in
    *@*) want=$entry ;;
    *) want=$entry@@ZQLIB_1.0 ;;
  esac
  if printf '%s\n' "$defined" | grep -qx "$entry"; then
    if ! printf '%s\n' "$exported" | grep -qx "$want"; then
      echo "entry defined but not exported as $want"; fail=1
    fi
    count=$((count + 1))
  elif [ "${ZQ_REQUIRE_ALL_EXPORTS:-1}" = 1 ]; then
    echo "entry missing: $entry"; fail=1
  fi
done < "$list"
echo "$count of $(wc -l < "$list") entries exported"
exit $fail
