#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zqgrep beside GNU grep: the rows of a table run through both programs.

    tools/zqgrep_parity.py [--zqgrep PATH] [--grep PATH] [--cases FILE] [-v]
        runs every row through both programs on a copy of tests/data/grep
        (with a few files made there) and lists the rows whose exit status,
        standard output, standard error (the program's name swapped) or, for
        rows that read a file on standard input, what is left of it differ.
        Rows under a [dialect: ...] heading differ on purpose (zqgrep's
        manual and the README say how); they are listed as such.
    tools/zqgrep_parity.py --record OUT --cases FILE [--grep PATH]
        writes what GNU grep does on each row of FILE, for the tests to
        compare zqgrep with (tests/data/grep_recorded).

A row is the arguments as a shell would split them, after NAME=value words
that set the environment and a word stdin=FILE that gives the standard
input (else /dev/null).  Every run has LC_ALL=C and no other GREP_ setting.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(ROOT, "tests", "data", "grep")
DEFAULT_CASES = [os.path.join(HERE, "zqgrep_parity.txt"),
                 os.path.join(ROOT, "tests", "data", "grep_recorded", "cases.txt")]


def parse_cases(path):
    """Rows as (line, text, group, env, stdin, args)."""
    rows = []
    group = ""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    number = 0
    while number < len(lines):
        text = lines[number]
        number += 1
        first = number
        if not text.strip() or text.lstrip().startswith("#"):
            continue
        heading = re.fullmatch(r"\[(.*)\]\s*", text)
        if heading:
            group = heading.group(1)
            continue
        while True:  # a quoted newline goes on to the next line
            try:
                words = shlex.split(text)
                break
            except ValueError:
                if number >= len(lines):
                    raise
                text += "\n" + lines[number]
                number += 1
        env = []
        stdin = None
        while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
            name, value = words.pop(0).split("=", 1)
            if name == "stdin":
                stdin = value
            elif name == "sort":
                env.append((name, value))
            else:
                env.append((name, value))
        rows.append((first, text, group, env, stdin, words))
    return rows


def run(program, args, env_items, stdin, cwd):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    # A sanitizer's settings reach a zqgrep built with it.
    env.update((k, v) for k, v in os.environ.items() if k.endswith("SAN_OPTIONS"))
    env.update(env_items)
    # sort=1: the lines of the output in any order (-r walks directories
    # in the order they come).
    in_order = env.pop("sort", "") != "1"
    with open(os.path.join(cwd, stdin) if stdin else os.devnull, "rb") as source:
        done = subprocess.run([program] + args, cwd=cwd, env=env, stdin=source,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        rest = b""
        if stdin:
            while True:
                more = os.read(source.fileno(), 65536)
                if not more:
                    break
                rest += more
    out = done.stdout if in_order else b"".join(sorted(done.stdout.splitlines(True)))
    return done.returncode, out, done.stderr, rest


def as_zqgrep(stderr):
    """GNU grep's messages with zqgrep's name."""
    out = re.sub(rb"(?m)^[^\n:]*grep:", b"zqgrep:", stderr)
    out = out.replace(b"Usage: grep ", b"Usage: zqgrep ")
    return out.replace(b"'grep --help'", b"'zqgrep --help'")


def escape(data, space=False):
    out = []
    for b in data:
        c = chr(b)
        if c == "\\":
            out.append("\\\\")
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif c == " " and space:
            out.append("\\x20")
        elif 32 <= b < 127:
            out.append(c)
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def make_fixtures(where):
    """The fixtures of the repository, and some made here as the tests make them."""
    shutil.copytree(FIXTURES, where)

    def put(name, data):
        with open(os.path.join(where, name), "wb") as f:
            f.write(data)

    def sparse(name, before, size, after):
        with open(os.path.join(where, name), "wb") as f:
            f.write(before)
            f.truncate(size)
            f.seek(size)
            f.write(after)

    put("binary.dat", b"text before\nfoo\0bar\nfoo again\n")
    put("mixed.txt", b"foo\nbar\r\nbaz")
    put("lines.txt", "".join("l%d\n" % i for i in range(1, 21)).encode())
    put("records.dat", b"one\ntwo\0three\0four\nfive")
    put("empty.txt", b"a\n\n\n\nb\n\n\nc\n\n")
    put("empty.z", b"a\0\0\0b\0\0")
    put("wordy.txt", b"call foo() now\nfoo()x\nx foo()\nprice $x here\na$x\n<a@b> mail\n"
        b"x<a@b>\nfoobar foo\nab abc\n aab\n.foo x.foo\n")
    put("wordfail.txt", b"foobar\nxfoo foo\nfoofoo\nbarfoo\nfoo_ x\n_foo\nfoo\nfoob foo. x\n")
    put("nul.bin", b"zero\n\0one foo\nfoo two\n")
    for name in ("a.txt", "b.c", "sub/c.txt", "sub/d.c", "sub/deep/e.txt", "skip/f.txt", ".hid.txt"):
        os.makedirs(os.path.dirname(os.path.join(where, "globs", name)), exist_ok=True)
        put("globs/" + name, ("foo in globs/%s\n" % name).encode())
    put("excludes.txt", b"*.c\nskip\n")
    # NUL runs, holes and lines longer than a read block.
    put("nulx.dat", b"\0" * 1500000 + b"x\nfoo" + b"\0" * 1500000)
    sparse("hole.dat", b"one\nfoo\n", 3000000, b"two\nfoo x\n")
    sparse("lead.dat", b"", 2000000, b"foo\n")
    sparse("tail.dat", b"a\nfoo\n", 2000000, b"")
    put("cut.txt", b"a" * 1048573 + b"foo" + b"a" * 1951427 + b"\nfoo end\n")
    os.makedirs(os.path.join(where, "bins"))
    for name in ("binary.dat", "nulx.dat", "tail.dat", "words.txt"):
        shutil.copy(os.path.join(where, name), os.path.join(where, "bins", name))


def check_grep(grep):
    try:
        first = subprocess.run([grep, "--version"], stdout=subprocess.PIPE, check=False).stdout
    except OSError:
        first = b""
    first = first.split(b"\n")[0].decode(errors="replace")
    if "GNU grep" not in first:
        sys.exit("%s is not GNU grep (%s)" % (grep, first or "not found"))
    return first


def record(args):
    version = check_grep(args.grep)
    if not args.cases or len(args.cases) != 1:
        sys.exit("--record takes one --cases file")
    args.cases = args.cases[0]
    rows = parse_cases(args.cases)
    with tempfile.TemporaryDirectory() as tmp:
        cwd = os.path.join(tmp, "grep")
        shutil.copytree(FIXTURES, cwd)
        lines = ["# What %s does in the C locale on each row of %s, made by"
                 % (version, os.path.relpath(args.cases, ROOT)),
                 "# tools/zqgrep_parity.py --record; run in tests/data/grep.", ""]
        for number, text, group, env, stdin, words in rows:
            status, out, err, rest = run(args.grep, words, env, stdin, cwd)
            lines.append("case %s: %s" % (group, escape(text.encode())))
            lines.append("args " + " ".join(escape(w.encode(), True) for w in words))
            for name, value in env:
                lines.append("env %s=%s" % (name, escape(value.encode())))
            if stdin:
                lines.append("stdin " + stdin)
            lines.append("status %d" % status)
            lines.append("out " + escape(out))
            lines.append("err " + escape(as_zqgrep(err)))
            if stdin:
                lines.append("rest " + escape(rest))
            lines.append("")
    with open(args.record, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    print("%d rows recorded in %s" % (len(rows), args.record))


def compare(args):
    check_grep(args.grep)
    rows = [row for cases in args.cases or DEFAULT_CASES for row in parse_cases(cases)]
    agree = dialect = other = 0
    with tempfile.TemporaryDirectory() as tmp:
        cwd = os.path.join(tmp, "grep")
        make_fixtures(cwd)
        for number, text, group, env, stdin, words in rows:
            g = run(args.grep, words, env, stdin, cwd)
            z = run(args.zqgrep, words, env, stdin, cwd)
            g = (g[0], g[1], as_zqgrep(g[2]), g[3])
            if g == z:
                agree += 1
                continue
            why = group if group.startswith("dialect") else ""
            if why:
                dialect += 1
            else:
                other += 1
            print("%s %d: %s" % ("DIALECT" if why else "DIFFERENT", number, text))
            if why:
                print("  (%s)" % why)
            if args.verbose or not why:
                for label, a, b in (("status", g[0], z[0]), ("out", g[1], z[1]),
                                    ("err", g[2], z[2]), ("rest", g[3], z[3])):
                    if a != b:
                        if isinstance(a, int):
                            print("  status: grep %d, zqgrep %d" % (a, b))
                        else:
                            print("  %s grep:   %s" % (label, escape(a)[:300]))
                            print("  %s zqgrep: %s" % (label, escape(b)[:300]))
    print("%d rows: %d agree, %d differ by documented dialect rules, %d differ otherwise"
          % (len(rows), agree, dialect, other))
    return 1 if other else 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--zqgrep", default=os.path.join(ROOT, "build", "tools", "zqgrep"))
    p.add_argument("--grep", default=shutil.which("grep") or "/usr/bin/grep")
    p.add_argument("--cases", action="append",
                   help="a table of rows (again for more); by default this tool's "
                   "and the recorded rows of the tests")
    p.add_argument("--record", metavar="OUT")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show the differences of dialect rows too")
    args = p.parse_args()
    args.zqgrep = os.path.abspath(args.zqgrep)
    if "/" in args.grep:
        args.grep = os.path.abspath(args.grep)
    if args.record:
        record(args)
        return 0
    return compare(args)


if __name__ == "__main__":
    sys.exit(main())
