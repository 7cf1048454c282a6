#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark corpora:
#
#   bench/corpus/fortunes.txt  every fortune file of Debian's `fortunes` and
#       `fortunes-min` packages (not the .dat indexes nor the .u8 links),
#       concatenated four times, about 10 MB of English text with mail
#       addresses and URLs;
#   bench/corpus/utf8.txt  those of `fortunes-de`, `fortunes-ru`,
#       `fortunes-zh` and `fortunes-bg`, once, about 9 MB of UTF-8 text:
#       German, Russian, Chinese and Bulgarian.
#
#   bench/make_corpus.sh [--force]
#
# Missing packages are installed with apt-get (needs root).  An existing
# corpus is kept unless --force is given.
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

# install PACKAGE...: those not installed yet
install() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    echo "corpus: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; then
        apt-get update >/dev/null
        apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

# fortune_files PACKAGE...: their fortune files, in a fixed order whatever
# the locale, so that every run sees the same bytes (the packages share a
# directory: a package's own list tells its files)
fortune_files() {
    local p
    for p in "$@"; do
        dpkg-query -L "$p" 2>/dev/null || true
    done | LC_ALL=C sort -u | while IFS= read -r f; do
        case "$f" in
        "$src"/*) ;;
        *) continue ;;
        esac
        case "$f" in
        *.dat | *.u8) continue ;;
        esac
        [[ -f "$f" && ! -L "$f" ]] && printf '%s\n' "$f"
    done
}

# build OUT COPIES PACKAGE...
build() {
    local out=$1 copies=$2
    shift 2
    if [[ -s "$out" && $force -eq 0 ]]; then
        echo "corpus: $out ($(stat -c %s "$out") bytes, kept)"
        return 0
    fi
    install "$@"
    local files=()
    while IFS= read -r f; do
        files+=("$f")
    done < <(fortune_files "$@")
    if [[ ${#files[@]} -eq 0 ]]; then
        echo "corpus: no fortune files of $* under $src" >&2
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
}

build "$out" "$copies" fortunes fortunes-min
build "$out_dir/utf8.txt" 1 fortunes-de fortunes-ru fortunes-zh fortunes-bg
