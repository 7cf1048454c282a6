#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the side-by-side benchmark of zqlib and the other engines.
#
#   bench/run_peers.sh [bench_peers options...]     e.g. --mb 1 --limit 30
#
# Installs the engines' Debian packages when they are missing (needs root),
# builds the bench_peers target in build/ (the default preset; ZQ_BENCH_BUILD
# names another build directory), builds the corpus, runs the benchmark and
# keeps its tables in <build>/bench_peers.txt.  Progress goes to stderr.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${ZQ_BENCH_BUILD:-$root/build}
case "$build" in
/*) ;;
*) build="$root/$build" ;;
esac

packages=(libtre-dev libpcre2-dev libre2-dev)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "run_peers: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update >/dev/null
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ "$build" == "$root/build" ]]; then
    # (re)configure so that newly installed engines are found
    (cd "$root" && cmake --preset default >/dev/null)
else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target bench_peers -j"$(nproc)" >/dev/null

"$here/make_corpus.sh" >&2

"$build/bench/bench_peers" "$@" | tee "$build/bench_peers.txt"
