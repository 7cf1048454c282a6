#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports only the library's entries, each under the
# version node ZQLIB_1.0, and every entry the library defines is exported.
set -u
so=$1 archive=$2 list=$3
fail=0
exported=$(nm -D --defined-only "$so" | awk '{print $3}')
for sym in $exported; do
  name=${sym%%@*}
  ver=${sym#*@}
  case $name in ZQLIB_1.0) continue ;; esac
  if ! grep -qx "$name" "$list"; then
    echo "exported but not an entry: $sym"; fail=1
  fi
  if [ "$ver" != "@ZQLIB_1.0" ]; then
    echo "not in version ZQLIB_1.0: $sym"; fail=1
  fi
done
defined=$(nm --defined-only -g "$archive" 2>/dev/null | awk 'NF==3 {print $3}' | sort -u)
count=0
while read -r name; do
  if printf '%s\n' "$defined" | grep -qx "$name"; then
    if ! printf '%s\n' "$exported" | grep -qx "$name@@ZQLIB_1.0"; then
      echo "entry defined but not exported: $name"; fail=1
    fi
    count=$((count + 1))
  elif [ "${ZQ_REQUIRE_ALL_EXPORTS:-1}" = 1 ]; then
    echo "entry missing: $name"; fail=1
  fi
done < "$list"
echo "$count of $(wc -l < "$list") entries exported"
exit $fail
