#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark corpus: every fortune file of Debian's `fortunes`
# package (not the .dat indexes nor the .u8 links), concatenated four times,
# about 10 MB of English text with mail addresses and URLs.
#
#   bench/make_corpus.sh [--force]     -> bench/corpus/fortunes.txt
#
# The package is installed with apt-get when it is missing (needs root).
# An existing corpus is kept unless --force is given.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out_dir="$here/corpus"
out="$out_dir/fortunes.txt"
src=/usr/share/games/fortunes
copies=4

force=0
for arg in "$@"; do
    case "$arg" in
    --force) force=1 ;;
    *) echo "usage: $0 [--force]" >&2; exit 2 ;;
    esac
done

if [[ -s "$out" && $force -eq 0 ]]; then
    echo "corpus: $out ($(stat -c %s "$out") bytes, kept)"
    exit 0
fi

if ! dpkg-query -W -f='${Status}' fortunes 2>/dev/null | grep -q 'install ok installed'; then
    echo "corpus: installing the fortunes package"
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y --no-install-recommends fortunes >/dev/null; then
        apt-get update >/dev/null
        apt-get install -y --no-install-recommends fortunes >/dev/null
    fi
fi

# A fixed order, whatever the locale, so that every run sees the same bytes.
files=()
while IFS= read -r f; do
    case "$f" in
    *.dat | *.u8) continue ;;
    esac
    [[ -f "$f" ]] && files+=("$f")
done < <(LC_ALL=C ls -1d "$src"/* | LC_ALL=C sort)

if [[ ${#files[@]} -eq 0 ]]; then
    echo "corpus: no fortune files under $src" >&2
    exit 1
fi

mkdir -p "$out_dir"
tmp="$out.tmp.$$"
trap 'rm -f "$tmp"' EXIT
for ((i = 0; i < copies; i++)); do
    cat "${files[@]}"
done >"$tmp"
mv "$tmp" "$out"
trap - EXIT
echo "corpus: $out ($(stat -c %s "$out") bytes from ${#files[@]} files, $copies copies)"
