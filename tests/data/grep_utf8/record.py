#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs GNU grep on every case of cases.txt under LC_ALL=C.UTF-8 and writes
what it printed to expected.txt, which test_zqgrep_utf8 compares zqgrep
with.  Cases starting with "~" are left out: their results are in
dialect.txt.

    tests/data/grep_utf8/record.py [GREP]     (GREP defaults to grep)

The format, one block a case:

    case ARGS         the case's line of cases.txt
    status N
    > LINE            a line of standard output
    ! LINE            a line of standard error, the program named zqgrep
    noeol             the last line had no end of line
    end

Bytes that are no printable UTF-8 (control bytes, encoding errors) and the
backslash are written \\xNN; a tab stays a tab.
"""
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))


def parse_args(line):
    return [re.sub(rb'\\x([0-9a-fA-F]{2})', lambda m: bytes([int(m.group(1), 16)]), a.encode())
            for a in line.split('\t')]


def escape_line(data):
    out = []
    i = 0
    while i < len(data):
        c = data[i]
        n = 1
        if c >= 0x80:
            for k in (2, 3, 4):
                try:
                    data[i:i + k].decode('utf-8')
                    n = k
                    break
                except UnicodeDecodeError:
                    n = 0
            if n == 0:
                out.append('\\x%02x' % c)
                i += 1
                continue
            out.append(data[i:i + n].decode('utf-8'))
        elif c == 0x5c or (c < 0x20 and c != 0x09) or c == 0x7f:
            out.append('\\x%02x' % c)
        else:
            out.append(chr(c))
        i += n
    return ''.join(out)


def block(mark, data):
    if not data:
        return []
    lines = data.split(b'\n')
    noeol = lines[-1] != b''
    if not noeol:
        lines.pop()
    text = [mark + ' ' + escape_line(line) for line in lines]
    if noeol:
        text.append('noeol')
    return text


def main():
    grep = sys.argv[1] if len(sys.argv) > 1 else 'grep'
    env = {k: v for k, v in os.environ.items()
           if k not in ('GREP_COLORS', 'GREP_COLOR', 'POSIXLY_CORRECT')}
    env['LC_ALL'] = 'C.UTF-8'
    out = []
    with open(os.path.join(here, 'cases.txt'), encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line or line.startswith('#') or line.startswith('~'):
                continue
            r = subprocess.run([grep] + parse_args(line), cwd=here, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True)
            err = re.sub(rb'(?m)^grep:', b'zqgrep:', r.stderr)
            out.append('case ' + line)
            out.append('status %d' % r.returncode)
            out += block('>', r.stdout)
            out += block('!', err)
            out.append('end')
    with open(os.path.join(here, 'expected.txt'), 'w', encoding='utf-8') as f:
        f.write('\n'.join(out) + '\n')


main()
