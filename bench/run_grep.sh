#!/bin/sh
# SPDX-License-Identifier: MIT
# zqgrep beside GNU grep, and ripgrep when it is installed, on the corpus
# and on a copy of the system's C headers, in the C locale, output through
# a pipe (GNU grep stops at the first match when it sees /dev/null).  Uses
# hyperfine when it is installed, else the best of a few timed runs.
# Then, when bench/corpus/utf8.txt is there, zqgrep beside GNU grep and
# ripgrep on that UTF-8 text under LC_ALL=C.UTF-8.  HEADERS names a tree
# to search in place of a copy of /usr/include.
#
# Usage: bench/run_grep.sh [ZQGREP [CORPUS [RUNS [CAP]]]]
#   ZQGREP  defaults to build/tools/zqgrep
#   CORPUS  defaults to bench/corpus/fortunes.txt (make_corpus.sh makes it)
#   RUNS    timed runs of each command (default 10)
#   CAP     seconds one run may take (default 60); a slower command is
#           shown as >CAP and not timed further
# UTF8_CORPUS (default bench/corpus/utf8.txt) and RG (default rg) name the
# UTF-8 text and ripgrep; either missing skips that table.  UTF8_ONLY=1
# leaves out the first table.
set -u
here=$(cd "$(dirname "$0")" && pwd)
zqgrep=${1:-$here/../build/tools/zqgrep}
corpus=${2:-$here/corpus/fortunes.txt}
runs=${3:-10}
cap=${4:-60}
grep=${GREP:-/usr/bin/grep}
utf8_corpus=${UTF8_CORPUS:-$here/corpus/utf8.txt}
rg=${RG:-rg}
have_rg=0
command -v "$rg" > /dev/null 2>&1 && have_rg=1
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
tr -cs 'A-Za-z' '\n' < "$corpus" | awk 'length($0) >= 3' | sort | uniq -c |
    sort -k1,1nr -k2 | awk 'NR > 50 { print $2 }' | head -n 35000 > "$tmp/words35000"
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
headers=${HEADERS:-}
if [ -z "$headers" ] && [ -d /usr/include ]; then
    cp -R /usr/include "$tmp/headers" 2> /dev/null
    headers=$tmp/headers
fi

# name|arguments[|target[|grep's arguments[|ripgrep's arguments]]] (split
# on blanks, so a pattern holds none: the suffix row ends in [[:blank:]]);
# the target is the corpus unless named, the tree of parts for -r.  grep's
# arguments are zqgrep's unless given (grep has no -j); ripgrep runs only
# where its arguments are given ('=': zqgrep's), with its filters off.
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
programs|-r -c x|$programs
word list 35000|-F -f $tmp/words35000|||=
empty lines|-c ^$|||=
word the|-w the|||=
invert e|-v e|||=
headers|-r -n struct|$headers||-n struct
headers -j1|-j1 -r -n struct|$headers|-r -n struct|-j1 -n struct
headers -j2|-j2 -r -n struct|$headers|-r -n struct|-j2 -n struct
headers -j4|-j4 -r -n struct|$headers|-r -n struct|-j4 -n struct
headers -j8|-j8 -r -n struct|$headers|-r -n struct|-j8 -n struct
headers -l|-r -l -w int|$headers||-l -w int"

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

# times_of COMMAND... : the mean time of each (a command is split on
# blanks), in ms, on one line; hyperfine runs them in turn
times_of() {
    if [ $have_hyperfine = 1 ]; then
        hyperfine -N --output=pipe --warmup 1 --runs "$runs" --export-json "$tmp/h.json" \
            "$@" > /dev/null 2>&1
        times=$(tr ',' '\n' < "$tmp/h.json" | sed -n 's/.*"mean": *\([0-9.e-]*\).*/\1/p' |
            awk '{ printf "%.1f ", $1 * 1000 }')
        # A failed run falls back to the loop.
        # shellcheck disable=SC2086
        if [ $(echo $times | wc -w) = $# ]; then
            echo $times
            return
        fi
    fi
    for command in "$@"; do
        # shellcheck disable=SC2086
        printf '%s ' "$(best_of $command)"
    done
    echo
}

# Peak resident kilobytes of one run, when /usr/bin/time can tell.
peak_kb() {
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f %M -o "$tmp/peak" "$@" < /dev/null 2> /dev/null | cat > /dev/null
        tail -n 1 "$tmp/peak"
    else
        echo -
    fi
}

# ratio A B: A / B as "1.2x", or - without B.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b != "-" && b > 0) printf "%.1fx", a / b; else print "-" }'
}

[ -n "${UTF8_ONLY:-}" ] && rows=''
[ -n "$rows" ] && printf '%-16s %10s %10s %10s %8s %8s %10s %10s %10s\n' row 'zqgrep ms' 'grep ms' 'rg ms' \
    /grep /rg 'zqgrep KB' 'grep KB' 'rg KB'
echo "$rows" | while IFS='|' read -r name row_args row_target row_grep row_rg; do
    args=$row_args
    target=${row_target:-$corpus}
    case $args in -r* | -j*) [ -n "$row_target" ] || target=$tmp/tree ;; esac
    grep_args=${row_grep:-$args}
    rg_args=''
    if [ $have_rg = 1 ] && [ -n "$row_rg" ]; then
        rg_args=$row_rg
        [ "$rg_args" = = ] && rg_args=$args
        # As grep reads: no ignore files, hidden and binary files searched.
        rg_args="--no-config -uuu $rg_args"
    fi
    if [ ! -e "$target" ]; then
        printf '%-16s %10s\n' "$name" 'no target'
        continue
    fi
    # shellcheck disable=SC2086
    if ! within_cap "$zqgrep" $args "$target"; then
        printf '%-16s %10s %10s %10s\n' "$name" ">${cap}000" - -
        continue
    fi
    rk=-
    rgt=-
    if [ $have_hyperfine = 1 ]; then
        set -- "$zqgrep $args $target" "$grep $grep_args $target"
        [ -n "$rg_args" ] && set -- "$@" "$rg $rg_args $target"
        hyperfine -N --output=pipe --warmup 1 --runs "$runs" --export-json "$tmp/h.json" \
            "$@" > /dev/null 2>&1
        times=$(tr ',' '\n' < "$tmp/h.json" | sed -n 's/.*"mean": *\([0-9.e-]*\).*/\1/p' |
            awk '{ printf "%.1f ", $1 * 1000 }')
        # A failed run falls back to the loop.
        # shellcheck disable=SC2086
        set -- $times
    else
        set --
    fi
    if [ $# -ge 2 ]; then
        zq=$1
        gr=$2
        [ $# -ge 3 ] && rgt=$3
    else
        # shellcheck disable=SC2086
        zq=$(best_of "$zqgrep" $args "$target")
        # shellcheck disable=SC2086
        gr=$(best_of "$grep" $grep_args "$target")
        # shellcheck disable=SC2086
        [ -n "$rg_args" ] && rgt=$(best_of "$rg" $rg_args "$target")
    fi
    # shellcheck disable=SC2086
    zk=$(peak_kb "$zqgrep" $args "$target")
    # shellcheck disable=SC2086
    gk=$(peak_kb "$grep" $grep_args "$target")
    # shellcheck disable=SC2086
    [ -n "$rg_args" ] && rk=$(peak_kb "$rg" $rg_args "$target")
    printf '%-16s %10s %10s %10s %8s %8s %10s %10s %10s\n' "$name" "$zq" "$gr" "$rgt" \
        "$(ratio "$zq" "$gr")" "$(ratio "$zq" "$rgt")" "$zk" "$gk" "$rk"
done

# ---- UTF-8 text, by character -------------------------------------------
if [ ! -e "$utf8_corpus" ] || ! command -v "$rg" > /dev/null 2>&1; then
    echo "UTF-8 rows skipped: no $utf8_corpus (make_corpus.sh makes it) or no ripgrep" >&2
    exit 0
fi
LC_ALL=C.UTF-8
export LC_ALL
# name|arguments[|ripgrep's arguments, when its dialect words them otherwise]
# (no range of letters: GNU grep in C.UTF-8 takes none but ASCII ones)
# (ripgrep's patterns are extended ones, its -E names an encoding, and its
# POSIX classes are ASCII only: \p{..} stands for them)
rows="literal ru|-c что
literal de|-c für
literal zh|-c 人生
ascii literal|-c the
ignore case ru|-c -i россия
ignore case de|-i über
dot|-c -E д.м
list|-c -E [аеиоуыэюя]{3}
classes|-c -E [[:upper:]][[:lower:]]{8}|-c \p{Lu}\p{Ll}{8}
words|-c -w -i это
only matching|-o -E [[:alpha:]]+ость|-o \pL+ость
line length|-c -x -E .{20,30}
alternation|-c -e Москва -e Berlin -e 北京 -e София
never matches|-c Шёпотzqx"
echo
printf '%-16s %12s %12s %12s %8s %8s\n' 'UTF-8 row' 'zqgrep ms' 'grep ms' 'rg ms' '/grep' '/rg'
echo "$rows" | while IFS='|' read -r name row_args rg_args; do
    args=$row_args
    rargs=${rg_args:-$(echo "$row_args" | sed 's/-E //')}
    # shellcheck disable=SC2086
    if ! within_cap "$zqgrep" $args "$utf8_corpus"; then
        printf '%-16s %12s\n' "$name" ">${cap}000"
        continue
    fi
    # shellcheck disable=SC2086
    set -- $(times_of "$zqgrep $args $utf8_corpus" "$grep $args $utf8_corpus" "$rg $rargs $utf8_corpus")
    printf '%-16s %12s %12s %12s %8s %8s\n' "$name" "$1" "$2" "$3" \
        "$(awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }')" \
        "$(awk -v a="$1" -v b="$3" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }')"
done
