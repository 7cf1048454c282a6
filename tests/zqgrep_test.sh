#!/bin/sh
# SPDX-License-Identifier: MIT
# End-to-end runs of the built zqgrep over the corpus in tests/data: every
# option, the exit statuses, the messages, binary files, long lines and
# input that spans many read blocks.
#
# Usage: zqgrep_test.sh ZQGREP DATA_DIR [VERSION]
# VERSION is the one --version must print (the project's, from CMake).
set -u
zqgrep=$1
data=$2
version=${3:-1.0.0}
case $zqgrep in /*) ;; *) zqgrep=$(pwd)/$zqgrep ;; esac
case $data in /*) ;; *) data=$(pwd)/$data ;; esac

LC_ALL=C
export LC_ALL
unset GREP_COLORS GREP_COLOR POSIXLY_CORRECT 2> /dev/null || true

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -R "$data/grep" "$tmp/corpus"
cp "$data/sample.txt" "$tmp/corpus/"
cd "$tmp/corpus" || exit 1

passed=0
failed=0
IN=/dev/null # standard input of the next check
ERR=''       # expected standard error of the next check (printf format)
ANYERR=0     # 1: standard error is not compared

# t STATUS EXPECTED_STDOUT ARGS... : EXPECTED_STDOUT is a printf format.
t() {
    want_status=$1
    want_out=$2
    shift 2
    printf "$want_out" > "$tmp/want.out"
    printf "$ERR" > "$tmp/want.err"
    "$zqgrep" "$@" < "$IN" > "$tmp/got.out" 2> "$tmp/got.err"
    got_status=$?
    ok=1
    [ "$got_status" = "$want_status" ] || ok=0
    cmp -s "$tmp/want.out" "$tmp/got.out" || ok=0
    if [ "$ANYERR" = 0 ]; then
        cmp -s "$tmp/want.err" "$tmp/got.err" || ok=0
    fi
    if [ $ok = 1 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: zqgrep $*"
        echo "  status $got_status, expected $want_status"
        diff "$tmp/want.out" "$tmp/got.out" | head -n 20 | sed 's/^/  out /'
        diff "$tmp/want.err" "$tmp/got.err" | head -n 10 | sed 's/^/  err /'
    fi
    IN=/dev/null
    ERR=''
    ANYERR=0
}

w=words.txt
n=numbers.txt
usage="Usage: zqgrep [OPTION]... PATTERNS [FILE]...\nTry 'zqgrep --help' for more information.\n"

# --- the README's example ---------------------------------------------
t 0 '2:A foobaz is not a barbaz,\n3:but both end in baz: foobaz and barbaz.\n' \
    -n -E '(foo|bar)baz' sample.txt

# --- pattern selection: -G -E -F -e -f -i -x -w -------------------------
t 0 '(parens) [brackets] {braces} a.b a*b a+b a?b a|b\n' -G 'a|b' $w
ERR='zqgrep: conflicting matchers specified\n'
t 2 '' -E -G 'a|b' $w
t 0 '333\n' -G '3\{3\}' $n
t 0 '333\n' -E '3{3}' $n
t 0 'x=1; y=22; z=333\n' -E '2{2}; z' $w
t 0 'the quick brown fox\njumps over the lazy dog\n' -e fox -e lazy $w
t 0 'the quick brown fox\njumps over the lazy dog\n' -e 'fox
lazy' $w
t 0 '1\n22\n' -e 1 -e 22 -x $n
t 0 '333\n4444\n55555\n' -f patterns.txt $n
t 0 '1:the quick brown fox\n2:jumps over the lazy dog\n7:x=1; y=22; z=333\n' -n -f patterns.txt $w
printf '' > empty.pat
t 1 '' -f empty.pat $n
t 0 '1\n22\n333\n4444\n55555\n' -v -f empty.pat $n
IN=patterns.txt
t 0 '333\n4444\n55555\n' -f - $n
ERR='zqgrep: nosuch.pat: No such file or directory\n'
t 2 '' -f nosuch.pat $n
t 0 'the quick brown fox\nThe Quick Brown Fox\n' -i 'quick brown' $w
t 0 'the quick brown fox\nThe Quick Brown Fox\n' --ignore-case 'QUICK' $w
t 0 'foo bar baz\n' -x 'foo bar baz' $w
t 0 'foo bar baz\nfoobar foo_bar foo-bar\n' --line-regexp 'foo.*' $w
t 1 '' -x 'foo' $w
t 1 '' -x -w foo $w
t 0 'foo bar baz\nfoobar foo_bar foo-bar\n' -w foo $w
t 0 'foo bar baz\nfoobar foo_bar foo-bar\n' -w 'foo\|ba.' $w
t 0 'foo bar baz\n' -w 'fo\{2\} ba.' $w
t 0 'foo\nbar\nfoo\nbar\n' -w -o 'foo\|bar' $w
t 0 'abcabc abab aaa\n' -E -w '(abc)\1' $w
t 1 '' -w 'fo' $w
t 0 '(parens) [brackets] {braces} a.b a*b a+b a?b a|b\n' -F 'a*b' $w
t 0 'back\\slash and ^caret$ dollar\n' -F 'back\slash' $w
t 0 'back\\slash and ^caret$ dollar\n' -F '^caret$' $w
t 0 'a.b\n' -F -o 'a.b' $w
t 0 'the quick brown fox\nThe Quick Brown Fox\n' -F -i -e 'FOX' -e 'nothing' $w

# --- output: -v -c -l -L -n -b -o -H -h -q -s -m -----------------------
t 0 '1\n22\n333\n4444\n55555\n' -v '[a-z]' $n
t 1 '' -v '' $n
t 0 '8\n' -c o $w
t 0 '7\n' -c -v o $w
t 0 'words.txt:1\nnumbers.txt:0\n' -c fox $w $n
printf '' > empty.txt
t 1 '0\n' -c x empty.txt
t 0 'words.txt\n' -l fox $w $n
t 0 'numbers.txt\n' -L fox $w $n
t 1 'numbers.txt\n' --files-without-match fox $n
t 0 'words.txt\n' -l -c fox $w
t 0 '7:x=1; y=22; z=333\n' -n '=' $w
t 0 '4:64:foo bar baz\n' -n -b 'baz' $w
t 0 '0:1\n2:22\n5:333\n' -b -e 1 -e 2 -e 3 $n
t 0 '1\n22\n333\n1\n' -E -o '[0-9]+' $w
t 0 '7:117:1\n7:122:22\n7:128:333\n14:313:1\n' -n -b -o -E '[0-9]+' $w
t 0 'abc\nabc\nab\nab\nab\n' -o -e ab -e abc $w
t 0 'aaa\n' -o 'a\{3\}' $w
t 0 'aaa\n' -o 'aa*a' $w
t 0 'words.txt:the quick brown fox\n' -H fox $w
t 0 'the quick brown fox\n1\n' -h -e fox -e '^1$' $w $n
t 0 '' -q fox $w
t 1 '' -q zzz $w
ERR='zqgrep: nosuch: No such file or directory\n'
t 0 '' -q fox nosuch $w
ERR='zqgrep: nosuch: No such file or directory\n'
t 2 'words.txt:the quick brown fox\n' fox nosuch $w
t 2 'words.txt:the quick brown fox\n' -s fox nosuch $w
t 0 '1\n22\n' -m 2 '' $n
t 0 '1\n' -m1 -c '' $n
t 0 '1:1\n' --max-count=1 -n '' $n
t 1 '' -m 0 '' $n
t 1 'numbers.txt\n' -m 0 -L '' $n
t 0 '1\n22\n333\n4444\n55555\n' -m -1 '' $n
ERR='zqgrep: invalid max count\n'
t 2 '' -m x '' $n
t 0 '' -o -v fox $w
t 1 '' -v '.*' $n

# --- files: stdin, directories, -r, -R --------------------------------
IN=$n
t 0 '333\n' 3
IN=$n
t 0 '(standard input):333\n' -H 3 -
IN=$n
t 0 '(standard input):1\nnumbers.txt:1\n' -c 333 - $n
ERR='zqgrep: tree: Is a directory\n'
t 2 '' foo tree
t 2 '' -s foo tree
t 0 'tree/a.txt:foo in a\ntree/sub/b.txt:foo in b\n' -r foo tree
t 0 'tree/a.txt:foo in a\ntree/sub/b.txt:foo in b\n' -r foo tree/
t 0 'tree/a.txt\ntree/sub/b.txt\n' -r -l foo tree
t 0 'tree/sub/deeper/c.txt\n' -r -L foo tree
t 0 'foo in a\nfoo in b\n' -r -h foo tree
t 0 'foo in a\n' -r foo tree/a.txt
(cd tree && "$zqgrep" -r foo > "$tmp/r.out")
if [ "$(cat "$tmp/r.out")" = "$(printf 'a.txt:foo in a\nsub/b.txt:foo in b')" ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: zqgrep -r foo (no operand)"
    cat "$tmp/r.out"
fi
mkdir links
ln -s ../tree/a.txt links/to-a
printf 'foo in links\n' > links/own.txt
t 0 'links/own.txt:foo in links\n' -r foo links
t 0 'links/own.txt:foo in links\nlinks/to-a:foo in a\n' -R foo links
t 0 'foo in a\n' -r foo links/to-a
mkdir -p loop/a
printf 'foo\n' > loop/a/x
ln -s .. loop/a/up
ERR='zqgrep: loop/a/up: warning: recursive directory loop\n'
t 0 'loop/a/x:foo\n' -R foo loop
t 0 'loop/a/x:foo\n' -R -s foo loop
t 0 'loop/a/x:foo\n' -r foo loop
# A tree deeper than PATH_MAX: each level is opened relative to the one
# above it, and the names shown are whole.  Two halves made apart, then
# one moved under the other: no path given to the system is too long.
long=$(printf '%0200d' 0 | tr 0 d)
p15=$long
k=1
while [ $k -lt 15 ]; do p15=$p15/$long; k=$((k + 1)); done
mkdir -p "deep/$p15" "lower/$p15"
printf 'foo half\n' > "deep/$p15/half.txt"
printf 'foo at the bottom\nno\n' > "lower/$p15/f.txt"
mv "lower/$long" "deep/$p15/"
rmdir lower
half=deep
k=0
while [ $k -lt 15 ]; do half=$half/$long; k=$((k + 1)); done
bottom=$half
while [ $k -lt 30 ]; do bottom=$bottom/$long; k=$((k + 1)); done
for j in 1 4; do
    t 0 "$bottom/f.txt:foo at the bottom\n$half/half.txt:foo half\n" -r -j $j foo deep
    t 0 "$bottom/f.txt:1\n$half/half.txt:1\n" -r -j $j -c foo deep
    t 0 "$bottom/f.txt:2:no\n" -r -j $j -n -x no deep
done

# Deeper still, with few descriptors to spare: 2200 levels of one-letter
# names, and files beside the chain that come after it in the walk, once
# the walk is back up.
p1000=a
k=1
while [ $k -lt 1000 ]; do p1000=$p1000/a; k=$((k + 1)); done
p200=a
k=1
while [ $k -lt 200 ]; do p200=$p200/a; k=$((k + 1)); done
mkdir -p "chain/$p1000"
(cd "chain/$p1000" && mkdir -p "$p1000/$p200" && printf 'foo at the bottom\n' > "$p1000/$p200/f.txt")
printf 'foo beside\n' > chain/a/z.txt
printf 'foo last\n' > chain/z.txt
printf 'chain/%s/%s/%s/f.txt:foo at the bottom\nchain/a/z.txt:foo beside\nchain/z.txt:foo last\n' \
    "$p1000" "$p1000" "$p200" > "$tmp/chain.want"
for j in 1 4; do
    (ulimit -n 64 && "$zqgrep" -r -j $j foo chain) > "$tmp/chain.out" 2> "$tmp/chain.err"
    s=$?
    if [ $s = 0 ] && cmp -s "$tmp/chain.want" "$tmp/chain.out" && [ ! -s "$tmp/chain.err" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: zqgrep -r -j $j foo chain (2200 levels, 64 descriptors): status $s"
        head -c 300 "$tmp/chain.err"
    fi
done

# --- bytes: binary files, NUL, bytes above 127, long lines, big input ---
# Empty lines and plain strings, found by the C library's searches: at
# the first line, in runs, last, across no line end, and in a file
# without a final newline.
printf '\nab\n\n\ncd\ne\n\n' > blanks.txt
printf 'a\n\nb' > blanks-open.txt
printf 'x\n\n' > blanks-last.txt
t 0 '1:\n3:\n4:\n7:\n' -n '^$' blanks.txt
t 0 '1:\n3:\n4:\n7:\n' -n -E '^$' blanks.txt
t 0 '1:\n3:\n4:\n7:\n' -n -x '' blanks.txt
t 0 '1:\n3:\n4:\n7:\n' -n -e '^$' -e '^$' blanks.txt
t 0 '2:ab\n5:cd\n6:e\n' -vn '^$' blanks.txt
t 0 '4\n' -c '^$' blanks.txt
t 0 '2:\n' -n '^$' blanks-open.txt
t 0 '2:\n' -n '^$' blanks-last.txt
t 1 '' -F '^$' blanks.txt
t 0 '6:e\n' -n e blanks.txt
t 0 '6\n' -vc e blanks.txt
t 0 '3:b\n' -n b blanks-open.txt
t 0 '1:a\n2:\n' -vn b blanks-open.txt
printf 'xa\nbx\nab\nxxab' > plain.txt
t 0 '3:ab\n4:xxab\n' -n ab plain.txt
t 0 '1:xa\n2:bx\n' -vn ab plain.txt
t 1 '0\n' -c -F 'a.b' plain.txt
t 0 '2\n' -c -E 'a-b|ab' plain.txt
# Where sixteen bytes at a time meet: a pair across their edge, in the
# bytes after the last whole sixteen, and a first byte alone at the end.
printf '%015dab\n%031d\n\n%029dab\n%020da\n' 0 0 0 0 > edges.txt
t 0 '1:000000000000000ab\n4:00000000000000000000000000000ab\n' -n ab edges.txt
t 0 '3:\n' -n '^$' edges.txt
t 0 '2:0000000000000000000000000000000\n3:\n5:00000000000000000000a\n' -n -v ab edges.txt
# Several fixed strings, searched as one list: the bytes special to
# patterns, the list's own separator and a backslash stay themselves.
printf 'a.b\nab\nx\\|y\nx\ny\n[z]*\nz\nTHE end\n' > fixed.txt
printf 'a.b\nx\\|y\n[z]*\nthe\n' > fixed.pat
t 0 '1:a.b\n3:x\\|y\n6:[z]*\n' -n -F -f fixed.pat fixed.txt
t 0 '1:a.b\n3:x\\|y\n6:[z]*\n8:THE end\n' -n -i -F -f fixed.pat fixed.txt
t 0 'a.b\nx\\|y\n[z]*\n' -o -F -f fixed.pat fixed.txt
t 0 '2:ab\n4:x\n5:y\n7:z\n8:THE end\n' -vn -F -f fixed.pat fixed.txt
t 0 '8\n' -c -F -e z -e '' fixed.txt
printf 'text before\nfoo\0bar\nfoo again\n' > binary.dat
ERR='zqgrep: binary.dat: binary file matches\n'
t 0 '' foo binary.dat
t 0 '2\n' -c foo binary.dat
t 0 'binary.dat\n' -l foo binary.dat
t 1 '' zzz binary.dat
t 0 'foo\000bar\n' -a 'foo.bar' binary.dat
t 0 '2:12:foo\000bar\n' -a -n -b 'o.b' binary.dat
t 0 'caf\351\n' -o 'caf.' $w
t 0 '\t\n\t\n\351\n\357\n' -o '[^ -~]' $w
t 0 'caf\351 na\357ve in latin-1\n' '[[:space:]]na.ve' $w
t 0 'no newline at the end\n' 'end$' $w
printf 'foo\nbar\r\nbaz' > crlf.txt
t 1 '' 'bar$' crlf.txt
t 0 '3:baz\n' -n 'baz$' crlf.txt
awk 'BEGIN { s = ""; for (i = 0; i < 300000; i++) s = s "a"; print s "b"; print "short" }' > long.txt
t 0 '1:300000:b\n' -n -b -o 'b' long.txt
t 0 '2:short\n' -n 's' long.txt
# In a binary file a NUL ends a line as a newline does; a hole of a sparse
# file is such a run of NULs, and the file is binary from its start.
head -c 2500000 /dev/zero > zeros.dat
t 1 '0\n' -c x zeros.dat
t 1 '' x zeros.dat
t 0 '2500000\n' -c '^$' zeros.dat
{ head -c 1500000 /dev/zero; printf x; head -c 1500000 /dev/zero; } > nulx.dat
ERR='zqgrep: nulx.dat: binary file matches\n'
t 0 '' x nulx.dat
t 0 '1\n' -c x nulx.dat
t 0 '2999999\n' -c -v x nulx.dat
t 0 '1500000:x\n' -a -b -o x nulx.dat
printf 'one\nhello\n' > hole.dat
truncate -s 3000000 hole.dat
printf 'two\nhello x\n' >> hole.dat
ERR='zqgrep: hole.dat: binary file matches\n'
t 0 '' hello hole.dat
ERR='zqgrep: hole.dat: binary file matches\n'
t 0 '' -n -b 'hello x' hole.dat
t 0 '2\n' -c hello hole.dat
t 0 '1\n' -c '^two' hole.dat
t 0 '2999990\n' -c '^$' hole.dat
t 0 '2999994\n' -c '' hole.dat
t 0 '2999992\n' -c -v hello hole.dat
t 0 '3\n' -m 3 -c '^$' hole.dat
t 0 'hole.dat\n' -l '^two$' hole.dat
t 1 '' -I hello hole.dat
IN=hole.dat
t 0 '2999990\n' -c '^$'
t 0 '4:3000004:hello x\n' -a -n -b 'hello x' hole.dat
t 1 '0\n' -a -c '^two' hole.dat
t 0 '2\n' -a -c hello hole.dat
truncate -s 2000000 lead.dat
printf 'x\nx\n' >> lead.dat
t 0 '2000002\n' -c '' lead.dat
t 0 '2\n' -c '^x$' lead.dat
printf 'a\nb\n' > tail.dat
truncate -s 2000000 tail.dat
t 0 '1999998\n' -c '' tail.dat
t 0 '1999997\n' -c -v a tail.dat
ERR='zqgrep: tail.dat: binary file matches\n'
t 0 '' b tail.dat

# Runs of empty lines, when an empty line has a match.
printf 'a\n\n\n\nb\n\n\nc' > empty.txt
t 0 '2:\n3:\n4:\n6:\n7:\n' -n '^$' empty.txt
t 0 '5\n' -c '^$' empty.txt
t 0 '8\n' -c 'x*' empty.txt
t 0 '2:\n3:\n' -m 2 -n '^$' empty.txt
t 0 '2\n' -m 2 -c '^$' empty.txt
t 0 '3\n' -c -v '^$' empty.txt
t 0 '1:a\n5:b\n8:c\n' -n -v '^$' empty.txt
t 0 '1-a\n2:\n3:\n' -n -B1 -m 2 '^$' empty.txt
printf 'a\0\0\0b\0\0' > empty.z
t 0 '2:\0003:\0005:\000' -z -n '^$' empty.z
t 0 '3\n' -z -c '^$' empty.z
t 0 '2\n' -z -c -v '^$' empty.z

# Lines longer than a read block: a match near the end of one, and a match
# across where a block ends (blocks are of 1 MiB).
{ head -c 3000000 /dev/zero | tr '\0' a; printf 'needle\nshort\n'; } > longer.txt
t 0 '1\n' -c needle longer.txt
t 0 '1:3000000:needle\n' -n -b -o needle longer.txt
t 0 '1\n' -c 'needle$' longer.txt
t 0 '2:short\n' -n short longer.txt
{ head -c 1048573 /dev/zero | tr '\0' a; printf needle; head -c 1951427 /dev/zero | tr '\0' a; echo; } > cut.txt
t 0 '1\n' -c needle cut.txt
t 0 '1\n' -c 'ne*dle' cut.txt
t 0 '1048573:needle\n' -b -o needle cut.txt
t 1 '0\n' -c -v needle cut.txt
t 1 '0\n' -c -x needle cut.txt
t 1 '0\n' -c '\<needle' cut.txt
t 1 '0\n' -c -w needle cut.txt
t 0 '1\n' -c 'aneedlea' cut.txt
t 0 '1\n' -c -E 'ne(ed){0}edle' cut.txt
t 0 '1\n' -c -E 'a{2,3}n(e|x){2}dle' cut.txt
t 0 '1\n' -c 'a\{3\}needle$' longer.txt
t 1 '0\n' -c -w needle longer.txt
t 0 'longer.txt\n' -l 'needle$' longer.txt cut.txt
t 0 'cut.txt\n' -L 'needle$' longer.txt cut.txt
# Matches of no bounded length, in a long line cut between words.
awk 'BEGIN { for (i = 0; i < 262143; i++) printf "abc "; printf "xyneedle"; for (i = 0; i < 500000; i++) printf " abc"; print "" }' > words.long
t 0 '1\n' -c -E '[a-z]+needle' words.long
t 0 '1\n' -c -E '\<[a-z]+needle\>' words.long
t 1 '0\n' -c -E 'b[a-z]+needle' words.long
t 0 '1\n' -c -E 'c [a-z]+needle' words.long
t 0 'words.long\n' -l -E 'x[a-z]*e{2}' words.long
t 1 '0\n' -c -E '\<y[a-z]*needle' words.long
t 0 '1\n' -c -E '\By[a-z]*needle\>' words.long
t 0 '1\n' -c -E '(^|c )x[a-z]+ a' words.long
t 1 '0\n' -c -v -E 'y[a-z]*e{2}' words.long
for f in longer.txt cut.txt nulx.dat hole.dat words.long; do
    for args in '-c needle' '-c -v needle' '-c -w needle' '-c aneedle$' '-c x' '-c ^$' '-c hello' \
        '-c -E [a-z]+needle' '-c -E \<x[a-z]+'; do
        # shellcheck disable=SC2086
        a=$("$zqgrep" $args "$f" 2>&1)
        # shellcheck disable=SC2086
        b=$(cat "$f" | "$zqgrep" $args 2>&1 | sed 's/(standard input)/'"$f"'/')
        if [ "$a" = "$b" ]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            echo "FAIL: zqgrep $args $f: not as through a pipe ($a, $b)"
        fi
    done
done

# -r over a tree with binary files among the text ones.
mkdir bt
printf 'foo text\n' > bt/a.txt
printf 'foo\0bin\n' > bt/b.bin
printf 'x\n' > bt/c.txt
truncate -s 1500000 bt/d.dat
printf 'foo\n' >> bt/d.dat
ERR='zqgrep: bt/b.bin: binary file matches\nzqgrep: bt/d.dat: binary file matches\n'
t 0 'bt/a.txt:foo text\n' -r foo bt
t 0 'bt/a.txt:1\nbt/b.bin:1\nbt/c.txt:0\nbt/d.dat:1\n' -r -c foo bt
t 0 'bt/a.txt\nbt/b.bin\nbt/d.dat\n' -r -l foo bt
t 0 'bt/c.txt\n' -r -L foo bt
awk 'BEGIN { for (i = 0; i < 20000; i++) print "line " i }' > many.txt
t 0 '10\n' -c 'line 1999[0-9]' many.txt
t 0 '20000:line 19999\n' -n '^line 19999$' many.txt
t 0 '13107:133056:line 13106\n' -n -b '^line 13106$' many.txt

# --- colour ---------------------------------------------------------------
t 0 '\033[35m\033[Kwords.txt\033[m\033[K\033[36m\033[K:\033[m\033[K\033[32m\033[K1\033[m\033[K\033[36m\033[K:\033[m\033[K\033[32m\033[K0\033[m\033[K\033[36m\033[K:\033[m\033[Kthe quick brown \033[01;31m\033[Kfox\033[m\033[K\n' \
    --color=always -H -n -b fox $w
t 0 '\033[01;31m\033[Kabc\033[m\033[K\033[01;31m\033[Kabc\033[m\033[K \033[01;31m\033[Kab\033[m\033[K\033[01;31m\033[Kab\033[m\033[K aaa\nt\033[01;31m\033[Kab\033[m\033[K\tseparated\tfields\n' \
    --color=always -e ab -e abc $w
GREP_COLORS='mt=01;32:fn=34:se=33:ne'
export GREP_COLORS
t 0 '\033[34mwords.txt\033[m\033[33m:\033[m\033[32m1\033[m\033[33m:\033[mthe quick brown \033[01;32mfox\033[m\n' \
    --colour=always -H -n fox $w
GREP_COLORS='ms='
t 0 '\033[35m\033[Kwords.txt\033[m\033[K\033[36m\033[K:\033[m\033[Kthe quick brown fox\n' --color=always -H fox $w
unset GREP_COLORS
t 0 'the quick brown fox\n' --color=auto fox $w
t 0 'the quick brown fox\n' --color fox $w
t 0 'the quick brown fox\n' --color=never fox $w
t 0 '\033[35m\033[Kwords.txt\033[m\033[K\n' --color=always -l fox $w
ANYERR=1
t 2 '' --color=sometimes fox $w

# --- pattern debugging ------------------------------------------------------
t 0 'foo bar baz\n  0: (0,3) "foo"\n  1: (0,3) "foo"\n  2: unset\nfoobar foo_bar foo-bar\n  0: (0,3) "foo"\n  1: (0,3) "foo"\n  2: unset\n' \
    --groups -E '(foo|bar)(_)?' $w
t 0 '1:the quick brown fox\n  0: (4,9) "quick"\n  1: (4,6) "qu"\n  2: (6,7) "i"\n  3: unset\n3:The Quick Brown Fox\n  0: (4,6) "Qu"\n  1: unset\n  2: unset\n  3: (4,6) "Qu"\n' \
    --groups -n -E '(qu)(i)?ck|(Qu)' $w
t 0 '22\n  0: (0,2) "22"\n  1: (0,1) "2"\n33\n  0: (0,2) "33"\n  1: (0,1) "3"\n44\n  0: (0,2) "44"\n  1: (0,1) "4"\n44\n  0: (2,4) "44"\n  1: (2,3) "4"\n55\n  0: (0,2) "55"\n  1: (0,1) "5"\n55\n  0: (2,4) "55"\n  1: (2,3) "5"\n' \
    --groups -o '\([0-9]\)\1' $n
t 0 'Node -1 type 1 (r_concat), iv=0( ), iv2=0, len=2 obs=0 cs=nil\n  Node -1 type 0 (r_cset), iv=0( ), iv2=0, len=1 obs=0 cs=[a]\n  Node -1 type 0 (r_cset), iv=0( ), iv2=0, len=1 obs=0 cs=[b]\nab\n' \
    --dump-tree 'ab'
"$zqgrep" --dump-tree -E 'a(b|c)*|x{2,}|[^a-y]' > "$tmp/tree.out"
if [ "$(tail -n 1 "$tmp/tree.out")" = 'a(b|c)*|x{2,32767}|[\00 \01 \02 \03 \04 \05 \06 \07 \010 \011 \012 \013 \014 \015 \016 \017 \020 \021 \022 \023 \024 \025 \026 \027 \030 \031 \032 \033 \034 \035 \036 \037  !"#$%&'"'"'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`z{|}~\0177 \0200 \0201 \0202 \0203 \0204 \0205 \0206 \0207 \0210 \0211 \0212 \0213 \0214 \0215 \0216 \0217 \0220 \0221 \0222 \0223 \0224 \0225 \0226 \0227 \0230 \0231 \0232 \0233 \0234 \0235 \0236 \0237 \0240 \0241 \0242 \0243 \0244 \0245 \0246 \0247 \0250 \0251 \0252 \0253 \0254 \0255 \0256 \0257 \0260 \0261 \0262 \0263 \0264 \0265 \0266 \0267 \0270 \0271 \0272 \0273 \0274 \0275 \0276 \0277 \0300 \0301 \0302 \0303 \0304 \0305 \0306 \0307 \0310 \0311 \0312 \0313 \0314 \0315 \0316 \0317 \0320 \0321 \0322 \0323 \0324 \0325 \0326 \0327 \0330 \0331 \0332 \0333 \0334 \0335 \0336 \0337 \0340 \0341 \0342 \0343 \0344 \0345 \0346 \0347 \0350 \0351 \0352 \0353 \0354 \0355 \0356 \0357 \0360 \0361 \0362 \0363 \0364 \0365 \0366 \0367 \0370 \0371 \0372 \0373 \0374 \0375 \0376 \0377 ]' ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: zqgrep --dump-tree: unparsed pattern"
    tail -n 1 "$tmp/tree.out"
fi
# -w: the pattern between a line edge or a non-word byte on either side.
"$zqgrep" --dump-tree -w 'a\|b' > "$tmp/w.out"
case $(tail -n 1 "$tmp/w.out") in
'\^|['*']a|b['*']|\$') w_tail=1 ;;
*) w_tail=0 ;;
esac
if [ $w_tail = 1 ] && [ "$(head -n 1 "$tmp/w.out" | cut -c1-26)" = 'Node 5 type 1 (r_concat), ' ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: zqgrep --dump-tree -w"
    cat "$tmp/w.out"
fi
t 0 'state 0, is_final 0, is_start 0\n\tEdge cset to 1 [a]\nstate 1, is_final 1, is_start 0\nstate 2, is_final 0, is_start 1\n\tEdge side effect to 0 94\n' \
    --dump-nfa '^a'
t 0 'state 0, is_final 1, is_start 1\n' --dump-nfa ''
t 0 'Node -1 type 0 (r_cset), iv=0( ), iv2=0, len=1 obs=0 cs=[a]\na\nstate 0, is_final 1, is_start 0\nstate 1, is_final 0, is_start 1\n\tEdge cset to 0 [a]\n\nNode -1 type 0 (r_cset), iv=0( ), iv2=0, len=1 obs=0 cs=[b]\nb\nstate 0, is_final 1, is_start 0\nstate 1, is_final 0, is_start 1\n\tEdge cset to 0 [b]\n' \
    --dump-tree -e a --dump-nfa -e b
# --dump-plan: the walk, the finder, the passes and the capture of each.
t 0 'walk: starts\nfinder: set string of 2\npasses: the capture over short subjects, the set string over long subjects, the first end, each start before an end\ncapture: none (automaton alone)\nlead: none\ntrail: none\nevery group written: yes\n' \
    --dump-plan 'ab'
t 0 'walk: one start\npasses: the first start\ncapture: contexts (capture or search)\nlead: start of line\ntrail: none\nevery group written: no\n\nwalk: starts\nfinder: set of literals\npasses: the capture over short subjects, the set of literals\ncapture: none (automaton alone)\nlead: none\ntrail: none\nevery group written: yes\n\nwalk: starts\nfinder: unanchored automaton\npasses: the capture over short subjects, the bound from the end, the first end, each start before an end\ncapture: contexts (capture or search)\nlead: none\ntrail: end of line\nevery group written: yes\n' \
    --dump-plan -E -e '^x(y)?' -e 'foo|bar' -e '[a-z]+c$'

# --- errors and the command line ------------------------------------------
ERR='zqgrep: Unmatched ( or \\(\n'
t 2 '' '\(a' $w
ERR='zqgrep: Unmatched ( or \\(\n'
t 2 '' '\)' $w
ERR='zqgrep: Unmatched ( or \\(\n'
t 2 '' -E '(a' $w
t 0 '(parens) [brackets] {braces} a.b a*b a+b a?b a|b\n' -E 's)' $w
ERR='zqgrep: Unmatched [ or [^\n'
t 2 '' '[a' $w
ERR='zqgrep: Invalid character class name\n'
t 2 '' '[[:foo:]]' $w
ERR='zqgrep: Invalid range end\n'
t 2 '' '[z-a]' $w
ERR='zqgrep: Trailing backslash\n'
t 2 '' 'a\' $w
ERR='zqgrep: Invalid back reference\n'
t 2 '' '\(a\)\2' $w
ERR='zqgrep: Unmatched \\{\n'
t 2 '' 'a\{1' $w
ERR='zqgrep: Invalid content of \\{\\}\n'
t 2 '' 'a\{2,1\}' $w
ERR='zqgrep: Premature end of regular expression\n'
t 2 '' 'a\{1\' $w
ERR='zqgrep: Unmatched ( or \\(\n'
t 2 '' -x '\(a' $w
ERR='zqgrep: Unmatched ( or \\(\n'
t 2 '' -e ok -e '\(a' $w
ERR="zqgrep: invalid option -- 'k'\n$usage"
t 2 '' -k fox $w
ERR="$usage"
t 2 ''
ERR="zqgrep: option requires an argument -- 'e'\n$usage"
t 2 '' -e
ERR="zqgrep: option '--regexp' requires an argument\n$usage"
t 2 '' --regexp
ERR="zqgrep: option '--count' doesn't allow an argument\n$usage"
t 2 '' --count=3 fox $w
ERR="zqgrep: unrecognized option '--frobnicate'\n$usage"
t 2 '' --frobnicate fox $w
ANYERR=1
t 2 '' --co fox $w
t 0 '\033[01;31m\033[Kfox\033[m\033[K\n' --colo=always --only fox $w
t 0 '1:the quick brown fox\n' fox $w -n
t 0 'BARBAZ in capitals needs -i.\n' -- -i sample.txt
t 0 'BARBAZ in capitals needs -i.\n' -e-i sample.txt
t 0 '5:BARBAZ in capitals needs -i.\n' -ne -i sample.txt
POSIXLY_CORRECT=1
export POSIXLY_CORRECT
ERR='zqgrep: -n: No such file or directory\n'
t 2 'words.txt:the quick brown fox\n' fox $w -n
unset POSIXLY_CORRECT
"$zqgrep" --help > "$tmp/help.out"
help_status=$?
case $(cat "$tmp/help.out") in
*--dump-nfa*) has_dump=1 ;;
*) has_dump=0 ;;
esac
if [ $help_status = 0 ] && [ $has_dump = 1 ] &&
    [ "$(head -n 1 "$tmp/help.out")" = 'Usage: zqgrep [OPTION]... PATTERNS [FILE]...' ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: zqgrep --help"
fi
t 0 "zqgrep (zqlib) $version\\n" --version
t 0 "zqgrep (zqlib) $version\\n" -V
if [ -w /dev/full ]; then
    "$zqgrep" fox $w > /dev/full 2> "$tmp/full.err"
    status=$?
    if [ $status = 2 ] && [ "$(cut -c1-19 "$tmp/full.err")" = 'zqgrep: write error' ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: zqgrep writing to /dev/full: status $status"
    fi
fi

# --- the input that is the output ------------------------------------------
# Reading the file standard output writes would grow it without end: such
# a file is skipped with a message and status 2, unless nothing is printed
# of its lines (-q, -c, -l, -L, -m 1).
# guard WANT_STATUS WANT_ERR SETUP_CONTENT ARGS... : zqgrep ARGS >> io/f
guard() {
    want_status=$1
    want_err=$2
    content=$3
    shift 3
    mkdir -p io
    printf "$content" > io/f
    printf 'hello\n' > io/g
    (cd io && "$zqgrep" "$@" >> f 2> ../guard.err < /dev/null)
    got_status=$?
    if [ "$got_status" = "$want_status" ] && [ "$(cat guard.err)" = "$want_err" ] &&
        [ "$(wc -c < io/f)" -lt 1000 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: zqgrep $* >> f: status $got_status, expected $want_status"
        cat guard.err
    fi
}
also='zqgrep: f: input file is also the output'
guard 2 "$also" 'hello\n' hello f
guard 2 "$also" 'hello\n' hello g f
guard 2 "$also" 'hello\n' zzz f
guard 2 "$also" '' hello f
guard 2 "$also" 'hello\n' -v zzz f
guard 2 "$also" 'hello\n' -A1 -o hello f
guard 2 "$also" 'hello\n' -m2 hello f
guard 2 '' 'hello\n' -s hello f
guard 0 '' 'hello\n' -q hello f
guard 0 '' 'hello\n' -c hello f
guard 0 '' 'hello\n' -l hello f
guard 1 '' 'hello\n' -L zzz f g
guard 0 '' 'hello\n' -m1 hello f
guard 2 "zqgrep: ./f: input file is also the output" 'hello\n' -r hello .
printf 'hello\n' > io/f
(cd io && "$zqgrep" hello - < f >> f 2> ../guard.err)
if [ $? = 2 ] && [ "$(cat guard.err)" = 'zqgrep: (standard input): input file is also the output' ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: zqgrep hello - < f >> f"
fi
(cd io && "$zqgrep" -r hello > out 2> ../guard.err)
if [ $? = 2 ] && [ "$(cat guard.err)" = 'zqgrep: out: input file is also the output' ] &&
    [ "$(grep -c hello io/out)" = 2 ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: zqgrep -r hello > out"
    cat guard.err io/out
fi
# Not a regular file: /dev/null is never the input.
if "$zqgrep" hello /dev/null io/g > /dev/null 2> guard.err && [ ! -s guard.err ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: zqgrep hello /dev/null io/g > /dev/null"
fi

# --- exit statuses -------------------------------------------------------------
t 0 'the quick brown fox\nThe Quick Brown Fox\n' -y FOX $w
t 1 '' --no-ignore-case -i -y --no-ignore-case FOX $w
ERR='zqgrep: x: invalid context length argument\n'
t 2 '' -A x fox $w
ERR='zqgrep: -1: invalid context length argument\n'
t 2 '' -C -1 fox $w
ERR='zqgrep: unknown binary-files type\n'
t 2 '' --binary-files=yes fox $w
ERR='zqgrep: unknown devices method\n'
t 2 '' -D hop fox $w
ERR="zqgrep: invalid argument 'hop' for '--directories'\nValid arguments are:\n  - 'read'\n  - 'recurse'\n  - 'skip'\n$usage"
t 1 '' -d hop fox $w
ERR='zqgrep: 0: invalid number of jobs\n'
t 2 '' -j 0 fox $w
ERR='zqgrep: nosuch.txt: No such file or directory\n'
t 2 '' --exclude-from=nosuch.txt fox $w
t 1 '' -I foo binary.dat
t 1 'binary.dat\n' -I -L foo binary.dat
t 1 '' -d skip foo tree
t 1 '' -r --exclude-dir=tree foo tree
ERR='zqgrep: nosuch: No such file or directory\n'
t 2 'words.txt:the quick brown fox\n' -r -j 4 fox nosuch $w
t 0 '' -q -j 4 -r fox tree $w

# --- -r -j: output in the order of one thread ---------------------------------
mkdir -p many/a many/b many/c
i=0
while [ $i -lt 60 ]; do
    awk -v i=$i 'BEGIN { for (k = 0; k < 200 + i * 37; k++) print "line " k " of file " i (k % 7 == 0 ? " match" : "") }' > many/a/f$i.txt
    cp many/a/f$i.txt many/b/g$i.txt
    printf 'match in c %s\n' $i > many/c/h$i.txt
    i=$((i + 1))
done
printf 'binary\0match\n' > many/b/zz.bin
chmod 000 many/c/h7.txt 2> /dev/null
for args in '-n match' '-c match' '-l match' '-L zzz' '-A1 -n match' '-C2 -v match' '-o -b match'; do
    # shellcheck disable=SC2086
    "$zqgrep" -r -j 1 $args many > "$tmp/j1.out" 2> "$tmp/j1.err"
    s1=$?
    # shellcheck disable=SC2086
    "$zqgrep" -r -j 7 $args many > "$tmp/j7.out" 2> "$tmp/j7.err"
    s7=$?
    # shellcheck disable=SC2086
    "$zqgrep" -r $args many > "$tmp/jd.out" 2> "$tmp/jd.err"
    sd=$?
    if [ $s1 = $s7 ] && [ $s1 = $sd ] && cmp -s "$tmp/j1.out" "$tmp/j7.out" &&
        cmp -s "$tmp/j1.out" "$tmp/jd.out" && cmp -s "$tmp/j1.err" "$tmp/j7.err" &&
        [ -s "$tmp/j1.out" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: zqgrep -r -j 7 $args: not as with -j 1 (status $s1 $s7 $sd)"
    fi
done
chmod 644 many/c/h7.txt 2> /dev/null

echo "zqgrep end to end: $passed passed, $failed failed"
[ "$failed" = 0 ]
