#!/bin/sh
# SPDX-License-Identifier: MIT
# zqgrep against the system's GNU grep: for every row of the table below
# both programs run with the same arguments on the same files (in the C
# locale), and their standard output, their exit status and (with the
# program name swapped) their standard error must be byte for byte the same.
#
# The table stays inside the dialect the two share.  Left out on purpose,
# because this library defines them otherwise: back references under -i
# (they compare bytes exactly here), \s and \S (the letters s and S here),
# [[.x.]] and [[=x=]] (ordinary bracket members here), malformed intervals
# such as a{,3} in extended patterns (ordinary text here), -w around a
# pattern that can begin or end with a non-word byte (-w here means the
# match lies between \< and \>), and messages for bad patterns (each
# program words its own; only the exit status is compared for those).
#
# Usage: zqgrep_vs_grep.sh ZQGREP DATA_DIR
set -u
zqgrep=$1
data=$2
case $zqgrep in /*) ;; *) zqgrep=$(pwd)/$zqgrep ;; esac
case $data in /*) ;; *) data=$(pwd)/$data ;; esac

if ! command -v grep > /dev/null 2>&1; then
    echo "SKIP: no grep on this system to compare with"
    exit 77
fi
if ! grep --version 2> /dev/null | head -n 1 | grep -q 'GNU grep'; then
    echo "SKIP: the system's grep is not GNU grep"
    exit 77
fi

LC_ALL=C
export LC_ALL
unset GREP_COLORS GREP_COLOR POSIXLY_CORRECT 2> /dev/null || true

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -R "$data/grep" "$tmp/corpus"
cd "$tmp/corpus" || exit 1
printf 'text before\nfoo\0bar\nfoo again\n' > binary.dat
printf 'foo\nbar\r\nbaz' > mixed.txt

passed=0
failed=0
sort_output=0
status_only=0
input=/dev/null

# run PROGRAM ARGS... : output in $tmp/PROGRAM.{out,err,status}
run() {
    prog=$1
    shift
    if [ "$prog" = grep ]; then
        grep "$@" < "$input" > "$tmp/grep.out" 2> "$tmp/grep.err"
        echo $? > "$tmp/grep.status"
        sed 's/^grep:/zqgrep:/' "$tmp/grep.err" > "$tmp/grep.err2"
    else
        "$zqgrep" "$@" < "$input" > "$tmp/zqgrep.out" 2> "$tmp/zqgrep.err"
        echo $? > "$tmp/zqgrep.status"
        cp "$tmp/zqgrep.err" "$tmp/zqgrep.err2"
    fi
    if [ "$sort_output" = 1 ]; then
        sort "$tmp/$prog.out" > "$tmp/$prog.sorted"
        mv "$tmp/$prog.sorted" "$tmp/$prog.out"
    fi
}

# same ARGS... : one row of the table
same() {
    run grep "$@"
    run zqgrep "$@"
    ok=1
    cmp -s "$tmp/grep.status" "$tmp/zqgrep.status" || ok=0
    cmp -s "$tmp/grep.out" "$tmp/zqgrep.out" || ok=0
    if [ "$status_only" = 0 ]; then
        cmp -s "$tmp/grep.err2" "$tmp/zqgrep.err2" || ok=0
    fi
    if [ $ok = 1 ]; then
        passed=$((passed + 1))
        return
    fi
    failed=$((failed + 1))
    echo "DIFFERENT: $*"
    echo "  status: grep $(cat "$tmp/grep.status"), zqgrep $(cat "$tmp/zqgrep.status")"
    diff "$tmp/grep.out" "$tmp/zqgrep.out" | head -n 20 | sed 's/^/  out /'
    if [ "$status_only" = 0 ]; then
        diff "$tmp/grep.err2" "$tmp/zqgrep.err2" | head -n 10 | sed 's/^/  err /'
    fi
}

w=words.txt
n=numbers.txt

# Literals and the basic options.
same fox $w
same -i fox $w
same -v fox $w
same -c o $w
same -c -v o $w
same -n the $w
same -b o $w
same -n -b -H o $w
same -o o $w
same -o -b 'o.' $w
same -o -n -i 'the' $w
same -x 'foo bar baz' $w
same -x -v 'foo bar baz' $w
same -x 'foo' $w
same -w foo $w
same -w -o 'foo' $w
same -w -c 'bar' $w
same -w 'fo*' $w
same -w -o '[a-z]*' $w
same -l fox $w $n
same -L fox $w $n
same -l -v fox $w $n
same -H fox $w
same -h fox $w $n
same -q fox $w
same -q zzz $w
same zzz $w
same -m 2 o $w
same -m 1 -c o $w
same -m 3 -n -v o $w
same -m 0 o $w
same '' $n
same -c '' $w
same -e fox -e dog $w
same -o -e ab -e abc $w
same -o -e abc -e ab $w
same -o -e 'b.' -e 'ab' $w
same -n -f patterns.txt $w $n
same -c -e 1 -e 22 $n
same -E -e 'fox
dog' $w

# Basic patterns.
same 'a\{2\}' $w
same -o 'a\{2,3\}' $w
same -o '\(ab\)\1' $w
same -o '\(a\)\(b\)c\2' $w
same '^[[:upper:]]' $w
same -o '[[:digit:]]\{2,\}' $w
same -o 'o\+' $w
same -o 'ba\?r' $w
same 'foo\|dog' $w
same -o '\<foo\>' $w
same -o '\bba' $w
same -o 'o\B' $w
same -o '\<[a-z]' $w
same -o '[a-z]\>' $w
same -o '\w\+' $w
same -o '\W' $w
same -c '^$' $w
same -n '^' $n
same -o '^.' $w
same -o '.$' $w
same -c '.' $w
same -o 'a*' $w
same -o 'x*' $w
same -o '[]a]' $w
same -o '[^a-z ]' $w
same -o '\.' $w
same -o 'a\*b' $w
same -o '\$' $w
same -o '\^' $w
same 'a^b' $w
same -o 'ret$' $w
same '^\(.*\)$' $n
same -o '[a-c]\{2,3\}' $w
same -o '[[:punct:]]' $w
same -o '[[:space:]]' $w
same -o '[[:alpha:]]*' $w
same -o '[[:xdigit:]]\{3\}' $w
same -o 'x=[0-9]*' $w
same '\(^a\)' $w
same '^*' $w
same -o '3\{2\}$' $w

# Extended patterns.
same -E 'a|b' $w
same -E -o '(foo|bar)+' $w
same -E -o '[0-9]+' $w
same -E -o '(a|ab)(c|bcd)' $w
same -E -o 'a|ab|abc' $w
same -E 'x=[0-9]+; y' $w
same -E '^(the|The) ' $w
same -E -o '\<[a-z]+@[a-z.]+' $w
same -E -o 'a.?b' $w
same -E -o 'o{2}' $w
same -E '^.{5}$' $n
same -E -o '(ab){2}' $w
same -E -o '(a|b)*c' $w
same -E -o '([a-z])\1' $w
same -E -o '[a-z]+ (over|the) [a-z]+' $w
same -E -o 'a{1,2}b{0,1}' $w
same -E -c '(^| )foo( |$)' $w
same -E -o '\(parens\)' $w
same -E -o '[[:upper:]][[:lower:]]+' $w
same -E 'z{3}|4{4}' $w $n
same -E -x '[0-9]{2,4}' $n
same -E -w 'ab|abc' $w
same -E -o 'y=2*' $w

# Case, fixed strings, bytes above 127.
same -i '[A-Z]\{4\}' $w
same -i -o 'THE' $w
same -i -c 'quick' $w
same -i -w 'FOX' $w
same -F 'a.b' $w
same -F -o '[brackets]' $w
same -F -i 'FOX' $w
same -F -x 'foo bar baz' $w
same -F -w -o 'bar' $w
same -o 'caf.' $w
same -o '[^ -~]' $w
same -c 'na.ve' $w

# Colour.
same --color=always fox $w
same --color=always -n -H o $w
same --color=always -o -b 'o.' $w
same --color=always -c fox $w $n
same --color=always -l fox $w $n
same --color=always -L fox $w $n
same --color=always 'x*' $w
same --color=always 'o*' $w
same --color=always -v fox $w
same --color=always -w foo $w
same --color=always -i -n 'the' $w
same --color=never fox $w
same --color=auto fox $w

# Several files, directories, standard input, binary files, errors.
same fox $w $n nosuchfile
same -s fox $w nosuchfile
same -q fox nosuchfile $w
same foo tree
same -s foo tree
sort_output=1
same -r foo tree
same -r -l foo tree
same -r -L foo tree
same -r -c foo tree
same -r -h foo tree
same -r -n foo tree/sub tree/a.txt
sort_output=0
same -r foo tree/a.txt
input=$w
same fox
same -H fox -
same -c fox - $n
input=/dev/null
same foo binary.dat
same -c foo binary.dat
same -l foo binary.dat
same -q foo binary.dat
same -o foo binary.dat
same -a foo binary.dat
same -a -n -o 'ba.' binary.dat
same zzz binary.dat
same -n 'ba' mixed.txt
same -c '' mixed.txt

# Bad patterns: the status and the (empty) output only.
status_only=1
same '\(a' $w
same -E '(a' $w
same '[z-a]' $w
same 'a\{1' $w
same '[[:foo:]]' $w
same 'ab\' $w
same -E 'a{1' $w
status_only=0

total=$((passed + failed))
echo "zqgrep vs grep: $passed of $total rows the same"
[ "$failed" = 0 ]
