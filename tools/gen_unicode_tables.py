#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes src/zqunitab.cpp, the code-point tables of the UTF-8 mode, from the
Unicode Character Database (Debian's unicode-data package puts it in
/usr/share/unicode).

    tools/gen_unicode_tables.py [UCD-DIR] > src/zqunitab.cpp

The classes follow the C library's C.UTF-8 locale:
  alpha   Alphabetic, and decimal digits other than 0-9
  upper   Uppercase, and whatever has a lowercase mapping
  lower   Lowercase, and whatever has an uppercase mapping
  digit   0-9;  xdigit 0-9 A-F a-f
  space   \\t \\n \\v \\f \\r, the space separators but the no-break ones,
          U+2028 and U+2029
  blank   \\t and the space separators but the no-break ones
  cntrl   the controls, U+2028 and U+2029
  print   every assigned character but controls, surrogates and the line
          and paragraph separators
  graph   print less space;  punct  graph less alnum;  alnum  alpha and digit
Case folding is the simple one (statuses C and S of CaseFolding.txt), kept as
rings: every character that folds with others names the next of its ring.
"""
import collections
import os
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else '/usr/share/unicode'


def fields(name):
    with open(os.path.join(UCD, name), encoding='utf-8') as f:
        for line in f:
            line = line.split('#')[0].strip()
            if line:
                yield [x.strip() for x in line.split(';')]


def span(text):
    a = text.split('..')
    return range(int(a[0], 16), int(a[-1], 16) + 1)


def properties(name):
    d = collections.defaultdict(set)
    for f in fields(name):
        d[f[1]].update(span(f[0]))
    return d


def version():
    with open(os.path.join(UCD, 'DerivedAge.txt'), encoding='utf-8') as f:
        first = f.readline()
    # "# DerivedAge-15.0.0.txt"
    return first.split('-')[1].rsplit('.', 1)[0]


core = properties('DerivedCoreProperties.txt')
category = {}
upper_map = {}
lower_map = {}
first = None
for f in fields('UnicodeData.txt'):
    c = int(f[0], 16)
    if f[1].endswith('First>'):
        first = c
        continue
    for x in range(first if f[1].endswith('Last>') else c, c + 1):
        category[x] = f[2]
    if f[12]:
        upper_map[c] = int(f[12], 16)
    if f[13]:
        lower_map[c] = int(f[13], 16)

ascii_digits = set(range(0x30, 0x3A))
no_break = {0xA0, 0x2007, 0x202F}
separators = {c for c, g in category.items() if g == 'Zs'} - no_break
classes = {}
classes['alpha'] = (core['Alphabetic'] | {c for c, g in category.items() if g == 'Nd'}) - ascii_digits
classes['upper'] = core['Uppercase'] | {c for c, m in lower_map.items() if m != c}
classes['lower'] = core['Lowercase'] | {c for c, m in upper_map.items() if m != c}
classes['digit'] = ascii_digits
classes['xdigit'] = ascii_digits | set(range(0x41, 0x47)) | set(range(0x61, 0x67))
classes['space'] = set(range(0x09, 0x0E)) | separators | {0x2028, 0x2029}
classes['blank'] = {0x09} | separators
classes['cntrl'] = {c for c, g in category.items() if g == 'Cc'} | {0x2028, 0x2029}
classes['print'] = {c for c, g in category.items() if g not in ('Cc', 'Cs', 'Zl', 'Zp')}
classes['graph'] = classes['print'] - classes['space']
classes['alnum'] = classes['alpha'] | classes['digit']
classes['punct'] = classes['graph'] - classes['alnum']
classes['word'] = classes['alnum'] | {0x5F}

latest = version()
recent = {c for f in fields('DerivedAge.txt') if f[1] == latest.rsplit('.', 1)[0] for c in span(f[0])}

folds = {}
for f in fields('CaseFolding.txt'):
    if f[1] in ('C', 'S'):
        folds[int(f[0], 16)] = int(f[2], 16)
rings = collections.defaultdict(set)
for c, t in folds.items():
    rings[t].update((c, t))
successor = {}
for members in rings.values():
    ordered = sorted(members)
    for i, c in enumerate(ordered):
        successor[c] = ordered[(i + 1) % len(ordered)]


def runs(points):
    out = []
    for c in sorted(points):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def emit_pairs(kind, name, pairs, out):
    out.append('static const %s %s[%d] = {' % (kind, name, len(pairs)))
    line = ' '
    for a, b in pairs:
        item = ' {0x%X, 0x%X},' % (a, b)
        if len(line) + len(item) > 99:
            out.append(line)
            line = ' '
        line += item
    out.append(line)
    out.append('};')
    return len(pairs)


def emit_ranges(name, points, out):
    return emit_pairs('zq_cp_range', name, runs(points), out)


order = ['alnum', 'alpha', 'blank', 'cntrl', 'digit', 'graph', 'lower', 'print', 'punct', 'space',
         'upper', 'xdigit']
out = []
out.append('// SPDX-License-Identifier: MIT')
out.append('/*')
out.append(' * zqunitab.cpp - code-point tables of the UTF-8 mode, Unicode %s.' % latest)
out.append(' *')
out.append(' * Written by tools/gen_unicode_tables.py from the Unicode Character')
out.append(' * Database; run it again rather than editing this file.')
out.append(' */')
out.append('#include "syntax/zqutf8.h"')
out.append('')
counts = {}
for name in order + ['word']:
    counts[name] = emit_ranges('zq_uni_' + name, classes[name], out)
    out.append('')
counts['recent'] = emit_ranges('zq_uni_recent_ranges', recent, out)
out.append('')
ring = sorted(successor.items())
emit_pairs('zq_fold_link', 'zq_uni_fold_links', ring, out)
out.append('')
out.append('extern "C" const char zq_unicode_version[] = "%s";' % latest)
out.append('')
out.append('const zq_cp_table zq_uni_classes[12] = {')
for name in order:
    out.append('    {zq_uni_%s, %d},' % (name, counts[name]))
out.append('};')
out.append('const zq_cp_table zq_uni_word_table = {zq_uni_word, %d};' % counts['word'])
out.append('const zq_cp_table zq_uni_recent = {zq_uni_recent_ranges, %d};' % counts['recent'])
out.append('const zq_fold_link *const zq_uni_folds = zq_uni_fold_links;')
out.append('const int zq_uni_fold_count = %d;' % len(ring))
print('\n'.join(out))
