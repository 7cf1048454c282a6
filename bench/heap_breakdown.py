#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Peak heap of bench_peers workloads (zqlib only), broken down by owner.

    bench/heap_breakdown.py [--build DIR] [--budget BYTES] [WORKLOAD ...]

Runs build/bench/heap_profile for each workload (all of them by default)
with --stacks, names the frames of every block in use at the peak with
addr2line, and sums the blocks by the record that owns them.  Bytes are
usable sizes, as bench_peers counts them.
"""
import argparse
import collections
import os
import subprocess
import sys
import tempfile

WORKLOADS = ["literal", "names", "icase", "mail", "uri", "ipv4", "three-words", "heading",
             "love-line", "backref"]

# Frames that only pass an allocation on.
WRAPPERS = {"zq_malloc", "zq_calloc", "zq_realloc", "zq_new_zeroed", "zq_cache_malloc",
            "zq_cache_alloc_bounded", "zq_cset", "grow", "push"}

# (owner, function names): the innermost frame that is not a wrapper and
# that some rule names decides.
RULES = [
    ("superstates", ["zq_superstate"]),
    ("supersets", ["zq_superset_make_item", "zq_superset_cons"]),
    ("superset index", ["zq_finder_for_store", "zq_resize_finder", "zq_enter_superset",
                        "zq_superset_make_table"]),
    ("char classes", ["zq_make_char_class"]),
    ("DFA edges", ["zq_add_dfa_edges"]),
    ("miss scratch (zqsuper)", ["zq_superstate_eclosure_union", "zq_build_destination"]),
    ("machine records", ["zq_make_zq"]),
    ("NFA states", ["zq_nfa_state"]),
    ("NFA edges", ["zq_nfa_edge"]),
    ("NFA edge sets", ["zq_copy_cset"]),
    ("futures", ["future_for"]),
    ("interned cells", ["new_cell"]),
    ("intern index", ["grow_index"]),
    ("futures walk scratch", ["note_reached", "visit", "run"]),
    ("automaton records", ["find_or_make_record", "zq_make_unfaniverse"]),
    ("automaton table", ["zq_hash_store", "push_down"]),
]


def resolve(stack_lines):
    """{(module, offset): [function, ...] innermost first}"""
    by_module = collections.defaultdict(set)
    for _, frames in stack_lines:
        for module, offset in frames:
            by_module[module].add(offset)
    names = {}
    for module, offsets in by_module.items():
        offsets = sorted(offsets)
        if not os.path.exists(module):
            continue
        out = subprocess.run(["addr2line", "-f", "-i", "-C", "-a", "-e", module] +
                             [hex(o) for o in offsets], capture_output=True, text=True).stdout
        current = None
        lines = out.splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.startswith("0x") and (i + 1 >= len(lines) or not lines[i + 1].startswith("0x")):
                current = int(line, 16)
                names[(module, current)] = []
                i += 1
                continue
            if current is not None and i + 1 < len(lines):
                fn = line.split("(")[0].split("<")[0].strip().split(" ")[-1]
                fn = fn.split("::")[-1]
                names[(module, current)].append((fn, lines[i + 1]))
                i += 2
                continue
            i += 1
    return names


def owner(functions):
    """Owner of one stack, given its functions (name, place) innermost first."""
    inner = [(f, place) for f, place in functions
             if f not in WRAPPERS and "heap_profile.cpp" not in place and f not in ("??", "")]
    for f, _ in inner[:4]:
        for rule_owner, fns in RULES:
            if f in fns:
                return rule_owner
    if any(g == "zq_posix_regcomp" for g, _ in inner):
        return "compiled pattern (regcomp)"
    made_by = [(f, os.path.basename(place.split(":")[0])) for f, place in inner]
    made_by = [(f, base) for f, base in made_by if base.startswith("zq")]
    if not made_by:
        return "other"
    f, base = made_by[0]
    if base in ("zqnode.cpp", "zqcset.cpp", "zqsimp.cpp"):
        # trees made while executing: named after who asked for them
        for g, gbase in made_by:
            if gbase not in ("zqnode.cpp", "zqcset.cpp", "zqsimp.cpp", "zqbase.h"):
                return "expression trees (%s %s)" % (gbase, g)
    return "%s %s" % (base, f)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--budget")
    ap.add_argument("workloads", nargs="*")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "heap_profile")
    corpus = os.path.join(here, "corpus", "fortunes.txt")
    for w in args.workloads or WORKLOADS:
        with tempfile.NamedTemporaryFile(suffix=".stacks") as tmp:
            cmd = [exe, w, corpus, "--stacks", tmp.name]
            if args.budget:
                cmd += ["--budget", args.budget]
            summary = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
            stack_lines = []
            with open(tmp.name) as f:
                for line in f:
                    parts = line.split()
                    frames = []
                    for p in parts[1:]:
                        module, _, off = p.rpartition("+")
                        frames.append((module, int(off, 16)))
                    stack_lines.append((int(parts[0]), frames))
        names = resolve(stack_lines)
        totals = collections.Counter()
        for size, frames in stack_lines:
            functions = []
            for fr in frames:
                functions += names.get(fr, [])
            totals[owner(functions)] += size
        print("== " + summary.strip().replace("\n", "\n   "))
        for k, v in totals.most_common():
            print("   %-40s %8d" % (k, v))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
