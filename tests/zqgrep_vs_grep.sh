#!/bin/sh
# SPDX-License-Identifier: MIT
# zqgrep against the system's GNU grep: for every row of the table below
# both programs run with the same arguments on the same files (in the C
# locale), and their standard output, their exit status and (with the
# program name swapped) their standard error must be byte for byte the same.
#
# The table stays inside the dialect the two share.  Left out on purpose,
# because this library defines them otherwise: back references under -i
# (they compare bytes exactly here), [[.x.]] and [[=x=]] (ordinary bracket
# members here), malformed intervals such as a{,3} in extended patterns
# (ordinary text here), -w around a pattern that can begin or end with a
# non-word byte (-w here means the match lies between \< and \>), and
# messages for bad patterns (each program words its own; only the exit
# status is compared for those).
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
awk 'BEGIN { for (i = 1; i <= 20; i++) print "l" i }' > lines.txt
printf 'one\ntwo\0three\0four\nfive' > records.dat
printf 'call foo() now\nfoo()x\nx foo()\nprice $x here\na$x\n<a@b> mail\nx<a@b>\nfoobar foo\nab abc\n aab\n.foo x.foo\n' > wordy.txt
printf 'foobar\nxfoo foo\nfoofoo\nbarfoo\nfoo_ x\n_foo\nfoo\nfoob foo. x\n' > wordfail.txt
printf 'zero\n\0one foo\nfoo two\n' > nul.bin
mkdir -p globs/sub/deep globs/skip
for f in globs/a.txt globs/b.c globs/sub/c.txt globs/sub/d.c globs/sub/deep/e.txt globs/skip/f.txt globs/.hid.txt; do
    echo "foo in $f" > "$f"
done
printf '*.c\nskip\n' > excludes.txt
# NUL runs, holes and lines longer than a read block (of 1 MiB).
{ head -c 1500000 /dev/zero; printf 'x\nfoo'; head -c 1500000 /dev/zero; } > nulx.dat
printf 'one\nfoo\n' > hole.dat
truncate -s 3000000 hole.dat
printf 'two\nfoo x\n' >> hole.dat
truncate -s 2000000 lead.dat
printf 'foo\n' >> lead.dat
printf 'a\nfoo\n' > tail.dat
truncate -s 2000000 tail.dat
{ head -c 1048573 /dev/zero | tr '\0' a; printf foo; head -c 1951427 /dev/zero | tr '\0' a; printf '\nfoo end\n'; } > cut.txt
mkdir -p bins
printf 'a\n\n\n\nb\n\n\nc\n\n' > empty.txt
printf 'a\0\0\0b\0\0' > empty.z
printf 'def f():\n  def g():\n\tdef h(a,  b):\nxdef\nsdef s\\s\n \v\f\r\n' > spaces.txt
cp binary.dat nulx.dat tail.dat words.txt bins/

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
same '^\s*def ' spaces.txt
same -E -o '\s+' spaces.txt
same -o '\S\+' spaces.txt
same -c '^\S*$' spaces.txt
same -E -o '[\s]+' spaces.txt
same -E -o '[^\S]+' spaces.txt
same -E -o 'h\(\S+\s+\S+' spaces.txt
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

# Context lines: overlaps, -m, separators, -v, -o, several files.
l=lines.txt
same -n -A1 -e l3 -e l5 -e l9 $l
same -n -B2 -e l3 -e l5 -e l12 $l
same -n -C1 -e l3 -e l5 -e l9 $l
same -C2 l1 $l
same -2 -e l4 -e l9 $l
same -12 l9 $l
same -1 -2 l9 $l
same -A1 -C3 l9 $l
same -n -m2 -A2 -e l3 -e l4 -e l5 $l
same -n -m1 -A3 -e l3 -e l5 $l
same -c -m3 -A2 l1 $l
same -n -b -H -A1 -B1 l10 $l
same -0 -e l3 -e l9 $l
same --group-separator=XX -A0 -e l3 -e l9 $l
same --group-separator= -A1 -e l3 -e l9 $l
same --no-group-separator -B1 -e l3 -e l9 $l
same -n -v -C1 '[0-8]$' $l
same -o -A1 -n -e l3 -e l4 -e l9 $l
same -o -B1 -e 'l1[02]' $l
same -o -v -A1 -e 'l1' $l
same -c -A3 l1 $l
same -l -A1 l2 $l $w
same -A1 l20 $l $l
same -B1 -n fox $w $l
same --color=always -n -A1 l19 $l
same --color=always -v -n -C1 '[0-8]$' $l
same --color=always -A1 -e l3 -e l9 $l
GREP_COLORS='sl=1:cx=2'
export GREP_COLORS
same --color=always -A1 -n l19 $l
same --color=always -v -A1 -n 'l[0-8]' $l
GREP_COLORS='sl=1:cx=2:rv:mc=4'
same --color=always -v -A1 -n 'l[0-8]' $l
unset GREP_COLORS
same -A x l1 $l
same -C -1 l1 $l

# -T, -Z, -z, --label.
same -T -n -b -H l1 $l
same -T l1 $l
same -T -H -A1 -n l19 $l
same -T -c l1 $l $l
same -T -n '^$' $w
same -Z -H -n l19 $l
same -Z -l l19 $l $w
same -Z -L l19 $l $w
same -Z -c l19 $l $w
same -Z -H -A1 -n l18 $l
same -z two records.dat
same -z '^two' records.dat
same -z 'one$' records.dat
same -z -c o records.dat
same -z -l o records.dat
same -z 'one.two' records.dat
same -z -n -b f records.dat
same -z -o 'o.' records.dat
same -z 'e[[:space:]]t' records.dat
same -z -x three records.dat
same -z -v o records.dat
input=$l
same --label=numbers -H l2 -
same --label=numbers -c l2 - $w
input=/dev/null

# -w: no word byte beside the match, which may itself begin or end with
# any byte; shorter matches at the same start, then later starts.
same -n -w 'foo()' wordy.txt
same -n -w -F '$x' wordy.txt
same -n -w '<a@b>' wordy.txt
same -n -w -o foo wordy.txt
same -n -w -o -e ab -e abc wordy.txt
same -n -w -o 'ab*' wordy.txt
same -n -w -o 'a*' wordy.txt
same -n -w -o '.foo' wordy.txt
same -n -w -o 'foo.*' wordy.txt
same -c -w '' wordy.txt
same -n -w -E 'ab|abc' wordy.txt
same -n -w -E -o '(foo|foobar) ?' wordy.txt
same --color=always -w -e foo -e 'x<' wordy.txt
same -n -w -v foo wordy.txt
# -w where the leftmost match has a word byte beside it, and a later one
# on the same line or a later line has none.
same -n -w foo wordfail.txt
same -c -w foo wordfail.txt
same -n -v -w foo wordfail.txt
same -n -w -E 'fo+|foob' wordfail.txt
same -n -w -e foo -e bar wordfail.txt
same -n -w -i -F FOO wordfail.txt
same -w -E '([a-z])\1' $w
same -w -o -e 'fo*' -e '\(b\)a\1' $w

# Several patterns in one search: -e, -f, -F lists, -x, anchors, BRE
# alternation, back references beside patterns without.
same -n -e fox -e dog -e 'qu.ck' $w
same -n -e '^foo' -e 'baz$' $w
same -x -e foo -e 'foo bar baz' -e 'x=1.*' $w
same -x -n -e 'a' -e 'ab' -e '1' -e '22' $n
same -n -e 'fo\|ba' -e 'x' $w
same -n -e '\(a\)\1' -e 'fox' $w
same -o -e '\(a\)\1' -e 'ab' -e 'b.' $w
same -c -e '*a' -e 'b' $w
same -n -E -e 'a{2}' -e '(o)\1' -e '^t' $w
same -c -F -f patterns.txt $w $n
same -o -F -e 'a.b' -e 'a*b' -e '[brackets]' $w
same -n -F -x -e 'foo bar baz' -e 'foo' $w
same -n -F -w -e 'bar' -e 'baz' -e 'o' $w
same -n -i -F -e 'QUICK' -e 'LAZY' $w
same -n -e '\<f' -e 'z\>' $w
same -n -v -e o -e a $w
same -c -v -e o -e a $w
same -o -e '' -e ab $w
same -c -e '' -e zzz $w
same -c -v '' $w nosuchfile
same -c -v -e '' -e a $w
same -L -v '' $w
same -c -v -x '' $w
same -c -v -w '' $w
same -c -f /dev/null $w
same -c -x -f /dev/null $w
same -c -v -x -f /dev/null $w
same -L -f /dev/null $w

# Binary files, with each --binary-files type.
same -c 'o.b' binary.dat
same -c 'foo$' binary.dat
same -c '^bar' binary.dat
same -n bar binary.dat
same -I foo binary.dat
same -I -c foo binary.dat
same -I -L foo binary.dat
same -I -l foo binary.dat $w
same --binary-files=without-match foo binary.dat $w
same --binary-files=text -n bar binary.dat
same --binary-files=binary foo binary.dat
same --binary-files=foo foo binary.dat
same -v zzz binary.dat
same -q foo binary.dat
same -A1 zero nul.bin
for f in nulx.dat hole.dat lead.dat tail.dat; do
    same foo $f
    same -c foo $f
    same -c -v foo $f
    same -c '^$' $f
    same -c '' $f
    same -c '^foo$' $f
    same -c -w -v x $f
    same -m 4 -c '^$' $f
    same -l '^t' $f
    same -I foo $f
    same -a -n -b -o 'foo.*' $f
done
same -n '^$' empty.txt
same -c 'x*' empty.txt
same -m 3 -n '^$' empty.txt
same -n -v '^$' empty.txt
same -n -A1 -m 4 '^$' empty.txt
same -z -n '^$' empty.z
same -z -c '^$' empty.z
same -z -c -v '^$' empty.z
same -c foo cut.txt
same -n -b -o foo cut.txt
same -c -v foo cut.txt
same -c -x foo cut.txt
same -c 'afoa' cut.txt
same -n 'foo end' cut.txt
sort_output=1
same -r -c foo bins
same -r -c -v foo bins
same -r -L x bins
sort_output=0
same -c foo nul.bin
same -o -n foo nul.bin

# Directories, devices, --include, --exclude, --exclude-dir.
sort_output=1
same -r --include='*.txt' foo globs
same -r --exclude='*.txt' foo globs
same -r --exclude-dir=skip foo globs
same -r --exclude-dir=sub foo globs
same -r --exclude-dir=sub/ foo globs
same -r --exclude-dir=globs foo globs
same -r --exclude-dir=sub foo globs/sub
same -r --include='*.txt' --exclude='a*' foo globs
same -r --exclude='a*' --include='*.txt' foo globs
same -r --exclude-from=excludes.txt foo globs
same -r --exclude='t/sub/*' foo globs
same -r -c --include='*.c' foo globs
same -r -l --exclude-dir='s*' foo globs
same -r -n foo globs tree
same -d recurse foo globs
same -r -d skip foo globs
same -d skip -r foo globs
same -R -L foo globs
sort_output=0
same --exclude='*.txt' foo globs/a.txt globs/b.c
same --include='*.c' foo globs/a.txt globs/b.c
same --exclude='a.txt' foo globs/a.txt
same -d skip foo globs globs/a.txt
same -d skip foo globs
same -d read foo globs
same -D skip foo globs/a.txt
same -D read foo globs/a.txt
same -D skip foo - < /dev/null
status_only=1
same -d foo foo globs
same -D foo foo globs
status_only=0

# Options kept for compatibility.
same -y FOX $w
same -i --no-ignore-case FOX $w
same --no-ignore-case -i fox $w
same -U fox $w
same --binary fox $w
same --line-buffered -n o $w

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
