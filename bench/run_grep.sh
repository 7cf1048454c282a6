#!/bin/sh
# SPDX-License-Identifier: MIT
# zqgrep beside GNU grep on the corpus, in the C locale, output through a
# pipe (GNU grep stops at the first match when it sees /dev/null).  Uses
# hyperfine when it is installed, else the best of a few timed runs.
#
# Usage: bench/run_grep.sh [ZQGREP [CORPUS [RUNS [CAP]]]]
#   ZQGREP  defaults to build/tools/zqgrep
#   CORPUS  defaults to bench/corpus/fortunes.txt (make_corpus.sh makes it)
#   RUNS    timed runs of each command (default 10)
#   CAP     seconds one run may take (default 60); a slower command is
#           shown as >CAP and not timed further
set -u
here=$(cd "$(dirname "$0")" && pwd)
zqgrep=${1:-$here/../build/tools/zqgrep}
corpus=${2:-$here/corpus/fortunes.txt}
runs=${3:-10}
cap=${4:-60}
grep=${GREP:-/usr/bin/grep}
LC_ALL=C
export LC_ALL
unset GREP_COLORS GREP_COLOR POSIXLY_CORRECT 2> /dev/null || true

for f in "$zqgrep" "$grep" "$corpus"; do
    if [ ! -e "$f" ]; then
        echo "missing: $f" >&2
        exit 1
    fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Word lists: the corpus's words of five letters or more, by falling
# frequency, after the 50 commonest (which match almost every line).
tr -cs 'A-Za-z' '\n' < "$corpus" | awk 'length($0) >= 5' | sort | uniq -c |
    sort -k1,1nr -k2 | awk 'NR > 50 { print $2 }' > "$tmp/words"
head -n 100 "$tmp/words" > "$tmp/words100"
head -n 1000 "$tmp/words" > "$tmp/words1000"
# The corpus cut into 64 files in 8 directories, for -r.
mkdir "$tmp/tree"
split -n l/64 "$corpus" "$tmp/tree/part"
k=0
for f in "$tmp"/tree/part*; do
    d=$tmp/tree/d$((k % 8))
    mkdir -p "$d"
    mv "$f" "$d/"
    k=$((k + 1))
done
# Inputs that are not plain text: NUL bytes, a sparse file with one line
# at its end, the corpus without a newline, and a directory of programs.
head -c 104857600 /dev/zero > "$tmp/zeros"
truncate -s 1G "$tmp/sparse" && echo hello >> "$tmp/sparse"
tr -d '\n' < "$corpus" > "$tmp/oneline"
programs=${PROGRAMS:-/usr/bin}

# name|arguments[|target] (split on blanks, so a pattern holds none: the
# suffix row ends in [[:blank:]]; the target comes last: the corpus unless
# named, the tree of parts for -r)
rows="literal|the
ignore case|-i the
digits|-E [0-9]{4}
suffix|-E [a-z]+ing[[:blank:]]
never matches|zqxjkv
word list 100|-F -f $tmp/words100
word list 1000|-F -f $tmp/words1000
count|-c the
invert|-v e
words|-w -i that
recursive|-r -n love
NUL bytes|-c x|$tmp/zeros
sparse 1 GiB|-c hello|$tmp/sparse
no newline|-c zqxjkv|$tmp/oneline
programs|-r -c x|$programs"

best_of() { # best_of COMMAND... : the shortest of $runs wall-clock times, in ms
    best=''
    i=0
    while [ $i -lt "$runs" ]; do
        start=$(date +%s%N)
        "$@" < /dev/null | cat > /dev/null
        end=$(date +%s%N)
        t=$(((end - start) / 1000))
        if [ -z "$best" ] || [ $t -lt $best ]; then best=$t; fi
        i=$((i + 1))
    done
    awk -v us="$best" 'BEGIN { printf "%.1f", us / 1000 }'
}

# One run under the cap: 0 when it finished in time.
within_cap() {
    timeout "$cap" "$@" < /dev/null > /dev/null 2>&1
    [ $? != 124 ]
}

have_hyperfine=0
command -v hyperfine > /dev/null 2>&1 && have_hyperfine=1

# Peak resident kilobytes of one run, when /usr/bin/time can tell.
peak_kb() {
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f %M -o "$tmp/peak" "$@" < /dev/null 2> /dev/null | cat > /dev/null
        tail -n 1 "$tmp/peak"
    else
        echo -
    fi
}

printf '%-16s %12s %12s %8s %10s %10s\n' row 'zqgrep ms' 'grep ms' ratio 'zqgrep KB' 'grep KB'
echo "$rows" | while IFS='|' read -r name row_args row_target; do
    args=$row_args
    target=${row_target:-$corpus}
    case $args in -r*) [ -n "$row_target" ] || target=$tmp/tree ;; esac
    # shellcheck disable=SC2086
    if ! within_cap "$zqgrep" $args "$target"; then
        printf '%-16s %12s %12s %8s\n' "$name" ">${cap}000" - -
        continue
    fi
    if [ $have_hyperfine = 1 ]; then
        # shellcheck disable=SC2086
        hyperfine -N --output=pipe --warmup 1 --runs "$runs" --export-json "$tmp/h.json" \
            "$zqgrep $args $target" "$grep $args $target" > /dev/null 2>&1
        times=$(tr ',' '\n' < "$tmp/h.json" | sed -n 's/.*"mean": *\([0-9.e-]*\).*/\1/p' |
            awk '{ printf "%.1f ", $1 * 1000 }')
        # A failed run falls back to the loop.
        # shellcheck disable=SC2086
        set -- $times
        if [ $# -lt 2 ]; then
            zq=$(best_of "$zqgrep" $args "$target")
            gr=$(best_of "$grep" $args "$target")
        else
            zq=$1
            gr=$2
        fi
    else
        # shellcheck disable=SC2086
        zq=$(best_of "$zqgrep" $args "$target")
        # shellcheck disable=SC2086
        gr=$(best_of "$grep" $args "$target")
    fi
    ratio=$(awk -v a="$zq" -v b="$gr" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "-" }')
    # shellcheck disable=SC2086
    zk=$(peak_kb "$zqgrep" $args "$target")
    # shellcheck disable=SC2086
    gk=$(peak_kb "$grep" $args "$target")
    printf '%-16s %12s %12s %8s %10s %10s\n' "$name" "$zq" "$gr" "$ratio" "$zk" "$gk"
done
