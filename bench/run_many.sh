#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs bench_many: many patterns in turn, a pattern compiled
# twice, and threads, zqlib beside the C library (and PCRE2 and RE2 when
# their packages are there).
#
#   bench/run_many.sh [bench_many options...]     e.g. --mb 2 --only threads
#
# Installs PCRE2's and RE2's Debian packages when they are missing and it
# runs as root (they are optional: without them their columns are left out),
# builds the bench_many target in build/ (the default preset; ZQ_BENCH_BUILD
# names another build directory), builds the corpus, runs the benchmark and
# keeps its tables in <build>/bench_many.txt.  Progress goes to stderr.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${ZQ_BENCH_BUILD:-$root/build}
case "$build" in
/*) ;;
*) build="$root/$build" ;;
esac

packages=(libpcre2-dev libre2-dev)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
    if [[ $(id -u) -eq 0 ]]; then
        echo "run_many: installing ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update >/dev/null
        apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "run_many: ${missing[*]} missing, those engines will be left out" >&2
    fi
fi

if [[ "$build" == "$root/build" ]]; then
    # (re)configure so that newly installed engines are found
    (cd "$root" && cmake --preset default >/dev/null)
else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target bench_many -j"$(nproc)" >/dev/null

"$here/make_corpus.sh" >&2

"$build/bench/bench_many" "$@" | tee "$build/bench_many.txt"
