#!/bin/sh
# SPDX-License-Identifier: MIT
# zqgrep beside GNU grep and ripgrep (when installed) on shapes that are
# slow or large for some tool: wall time (best of RUNS) and peak resident
# memory of each, every run capped.  C locale; every command writes to a
# file (GNU grep stops at the first match when its output is /dev/null).
#
# Rows:
#   -E -c -f with 1000 and 10 000 patterns like pa[a-z]*ans? over the first
#     2 MiB of the corpus (a word's first two letters, [a-z]*, its last two,
#     s?; the corpus's words of four letters or more, lower-cased, distinct
#     patterns in the order their words first appear, as bench_shapes makes
#     them)
#   -c x over 100 MB of NUL bytes (written out, not sparse)
#   -r -c x over a copy of /usr/bin (or of BIN_DIR)
#   -c x over a 1 GiB sparse file whose one line is at its end
# ripgrep runs with -uuu (no ignore files, hidden and binary files searched),
# without -E and -r (its syntax is extended, it recurses), with its own
# threads.  In a binary file GNU grep takes NUL bytes for line ends, so its
# -c counts differ there.  The counts (summed over the files for -r) are shown
# so that a tool that answers differently stands out ("*").
#
# Usage: bench/run_shapes_grep.sh [OUT]
#   OUT      the table, also printed (default build/shapes_grep.txt)
# Environment: ZQGREP (default build/tools/zqgrep), GREP (/usr/bin/grep),
#   RG (rg on PATH; RG=none leaves it out), CORPUS (bench/corpus/fortunes.txt),
#   RUNS (3), CAP (seconds a run may take, default 20; a slower run shows
#   >CAP), BIN_DIR (directory copied for -r, default /usr/bin).
set -u
here=$(cd "$(dirname "$0")" && pwd)
zqgrep=${ZQGREP:-$here/../build/tools/zqgrep}
grep=${GREP:-/usr/bin/grep}
rg=${RG:-$(command -v rg || echo none)}
corpus=${CORPUS:-$here/corpus/fortunes.txt}
runs=${RUNS:-3}
cap=${CAP:-20}
bin_dir=${BIN_DIR:-/usr/bin}
out=${1:-$here/../build/shapes_grep.txt}
LC_ALL=C
export LC_ALL
unset GREP_COLORS GREP_COLOR POSIXLY_CORRECT RIPGREP_CONFIG_PATH 2> /dev/null || true

for f in "$zqgrep" "$grep" "$corpus" "$bin_dir"; do
    if [ ! -e "$f" ]; then
        echo "missing: $f" >&2
        exit 1
    fi
done
tools="zqgrep grep"
[ "$rg" != none ] && [ -x "$rg" ] && tools="$tools rg"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "making the inputs in $tmp" >&2
head -c 2097152 "$corpus" > "$tmp/2mib"
# ASCII letters only, as bench_shapes reads them
# shellcheck disable=SC2018,SC2019
tr -cs 'A-Za-z' '\n' < "$corpus" | tr 'A-Z' 'a-z' | awk '
    length($0) >= 4 && !word[$0]++ {
        p = substr($0, 1, 2) "[a-z]*" substr($0, length($0) - 1) "s?"
        if (!pat[p]++) { print p; if (++n == 10000) exit }
    }' > "$tmp/p10000"
head -n 1000 "$tmp/p10000" > "$tmp/p1000"
head -c 100000000 /dev/zero > "$tmp/nul"
truncate -s 1G "$tmp/sparse"
echo 'the one line, with an x' >> "$tmp/sparse"
cp -a "$bin_dir/." "$tmp/bin/" 2> /dev/null || cp -R "$bin_dir/." "$tmp/bin/"

# Peak resident memory: GNU time, else Python's getrusage, else none.  It
# wraps timeout, whose waited-for child is counted.
if /usr/bin/time -f %M -o "$tmp/m" true 2> /dev/null; then
    measure() { /usr/bin/time -f %M -o "$tmp/rss" "$@"; }
elif command -v python3 > /dev/null 2>&1; then
    measure() {
        python3 -c '
import resource, subprocess, sys
rc = subprocess.call(sys.argv[2:])
open(sys.argv[1], "w").write("%d\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(rc)' "$tmp/rss" "$@"
    }
else
    measure() { echo - > "$tmp/rss"; "$@"; }
fi

# run TOOL ARGS...: sets ms (best wall time, or >CAP), kb (peak resident
# memory of the fastest run, or of the capped one up to the cap) and count
# (the output's counts, summed)
run() {
    tool=$1
    shift
    case $tool in
    zqgrep) cmd=$zqgrep ;;
    grep) cmd=$grep ;;
    rg)
        cmd="$rg -uuu"
        # its -E names an encoding and -r a replacement; it recurses anyway
        for a; do
            shift
            case $a in -E | -r) ;; *) set -- "$@" "$a" ;; esac
        done
        ;;
    esac
    best=''
    kb=-
    count=-
    i=0
    while [ $i -lt "$runs" ]; do
        start=$(date +%s%N)
        # shellcheck disable=SC2086
        measure timeout -k 2 "$cap" $cmd "$@" < /dev/null > "$tmp/out" 2> "$tmp/err"
        rc=$?
        end=$(date +%s%N)
        if [ $rc = 124 ] || [ $rc = 137 ]; then
            # the memory it had taken by then
            [ -z "$best" ] && best=capped && kb=$(tail -n 1 "$tmp/rss")
            break
        fi
        us=$(((end - start) / 1000))
        if [ -z "$best" ] || [ $us -lt "$best" ]; then
            best=$us
            kb=$(tail -n 1 "$tmp/rss")
            count=$(awk -F: '{ n += $NF } END { print n + 0 }' "$tmp/out")
        fi
        i=$((i + 1))
        # a slow row is timed once
        [ $us -gt 2000000 ] && break
    done
    if [ "$best" = capped ]; then
        ms=">$cap s"
    else
        ms=$(awk -v us="$best" 'BEGIN { printf "%.1f", us / 1000 }')
    fi
}

rows="-E -c -f 1000 patterns, 2 MiB|-E -c -f $tmp/p1000 $tmp/2mib
-E -c -f 10000 patterns, 2 MiB|-E -c -f $tmp/p10000 $tmp/2mib
-c x, 100 MB of NUL|-c x $tmp/nul
-r -c x, copy of $bin_dir|-r -c x $tmp/bin
-c x, 1 GiB sparse, line at end|-c x $tmp/sparse"

{
    printf 'wall ms (best of %s runs, capped at %s s) and peak resident KB; ' "$runs" "$cap"
    printf 'count: the summed -c output\n\n'
    printf '%-34s' row
    for t in $tools; do printf ' %12s %10s' "$t ms" "$t KB"; done
    printf '  counts\n'
} | tee "$out"
echo "$rows" | while IFS='|' read -r name args; do
    line=$(printf '%-34s' "$name")
    counts=''
    first=''
    differ=''
    for t in $tools; do
        echo "  $name: $t" >&2
        # shellcheck disable=SC2086
        run "$t" $args
        line=$(printf '%s %12s %10s' "$line" "$ms" "$kb")
        counts="$counts${counts:+ }$count"
        if [ "$count" != - ]; then
            [ -z "$first" ] && first=$count
            [ "$count" != "$first" ] && differ='*'
        fi
    done
    printf '%s  %s%s\n' "$line" "$counts" "$differ" | tee -a "$out"
done
echo "(counts in the order of the columns; * where they differ)" | tee -a "$out"
