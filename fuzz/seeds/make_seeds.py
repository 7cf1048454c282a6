#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the conformance data.

    python3 fuzz/seeds/make_seeds.py [CONFORMANCE_DIR]

CONFORMANCE_DIR defaults to tests/data/conformance of this repository.

pattern/  flags byte + pattern                   (fuzz_pattern)
match/    flags byte + length byte + pattern + subject   (fuzz_match)
tables/   a few hand-made operation streams     (fuzz_tables)
Files are named by the SHA-1 of their content, as libFuzzer names units.
"""
import hashlib
import os
import re
import sys

here = os.path.dirname(os.path.abspath(__file__))
repository = os.path.dirname(os.path.dirname(here))


def unescape(s):
    out = bytearray()
    i = 0
    simple = {'n': 10, 't': 9, 'r': 13, 'f': 12, 'v': 11, 'a': 7, 'b': 8, '\\': 92}
    while i < len(s):
        c = s[i]
        if c == '\\' and i + 1 < len(s):
            n = s[i + 1]
            if n in simple:
                out.append(simple[n]); i += 2; continue
            if n == 'x':
                m = re.match(r'[0-9a-fA-F]{1,2}', s[i + 2:])
                if m:
                    out.append(int(m.group(0), 16)); i += 2 + len(m.group(0)); continue
        out += c.encode('latin-1')
        i += 1
    return bytes(out)


def cases(path):
    last = None
    for line in open(path, encoding='latin-1'):
        line = line.rstrip('\n')
        if not line or line.startswith('#') or line.startswith('NOTE'):
            continue
        fields = re.split(r'\t+', line)
        if len(fields) < 4:
            continue
        flags, pattern, subject = fields[0], fields[1], fields[2]
        flags = re.sub(r'^:[^:]*:', '', flags).lstrip('{')
        if pattern == 'SAME':
            pattern = last
        last = pattern
        if pattern is None or not re.search('[BE]', flags):
            continue
        if re.search('[^BEinbe$0-9]', flags):
            continue
        subject = '' if subject == 'NULL' else subject
        if '$' in flags:
            pat, subj = unescape(pattern), unescape(subject)
        else:
            pat, subj = pattern.encode('latin-1'), subject.encode('latin-1')
        for dialect in 'BE':
            if dialect not in flags:
                continue
            bits = 1 if dialect == 'E' else 0
            bits |= 2 if 'i' in flags else 0
            bits |= 4 if 'n' in flags else 0
            ebits = (16 if 'b' in flags else 0) | (32 if 'e' in flags else 0)
            yield bits, ebits, pat, subj


# (flag bits, pattern, subject); \udcXX is the invalid byte XX
UTF8_CASES = [
    (1, 'caf.', 'café'),
    (3, '(é|σ)+\\1', 'ÉσςΣ'),
    (1, '[α-ω[:upper:]]+\\>', 'ΩαβγΔ x'),
    (0, '\\<\\w\\{2,\\}', '¿жив? 日本'),
    (5, '^[^[:alnum:]].$', 'x\n—😀\n\udcff'),
    (3, '(k+)\\1', 'kK\u212ak'),
    (1, '[\udcff\udce6]\udc97.', '\udce6\udc97\udca5\udcff\udc97é'),
]


def write(directory, data):
    os.makedirs(directory, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(data)


def main():
    conformance = (sys.argv[1] if len(sys.argv) > 1 else
                   os.path.join(repository, 'tests', 'data', 'conformance'))
    for dat in sorted(os.listdir(conformance)):
        if not dat.endswith('.dat'):
            continue
        for bits, ebits, pat, subj in cases(os.path.join(conformance, dat)):
            write(os.path.join(here, 'pattern'), bytes([bits]) + pat)
            if len(pat) < 256:
                write(os.path.join(here, 'match'), bytes([bits | ebits, len(pat)]) + pat + subj)
    # UTF-8 mode: bit 4 of a pattern unit, bit 6 of a match unit
    for bits, pat, subj in UTF8_CASES:
        pat, subj = pat.encode('utf-8', 'surrogateescape'), subj.encode('utf-8', 'surrogateescape')
        write(os.path.join(here, 'pattern'), bytes([bits | 16]) + pat)
        write(os.path.join(here, 'match'), bytes([bits | 64, len(pat)]) + pat + subj)
    tables = os.path.join(here, 'tables')
    # hash table: one nibble for every key, stores, finds, removes, counts
    write(tables, bytes([0, 0]) + bytes(b for k in range(12) for b in (0, k)) +
          bytes(b for k in range(12) for b in (2, k)) + bytes([4, 0]) +
          bytes(b for k in range(0, 12, 2) for b in (3, k)) + bytes([4, 0]))
    # hash table: spread keys, failing allocations in between
    write(tables, bytes([0, 15]) + bytes(b for k in range(40) for b in (0, k * 7 % 256, 5, k)))
    # bitsets: 256 and 45 members, every operation once, also on one set
    for size in (256, 45, 0):
        write(tables, bytes([1, size & 255, size >> 8]) + bytes(range(7, 7 + 64)) +
              bytes(range(14)) + bytes(op | 0x80 for op in range(14)) +
              bytes(op | 0x40 for op in range(14)))


main()
