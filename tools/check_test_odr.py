#!/usr/bin/env python3
"""Finds names that two files of one test program define differently.

The test files of a folder share a program (cmake/VelmoraTesting.cmake),
compiled a few files to a unit. A class, an inline function or an object
outside an anonymous namespace that two of them define under one name
breaks no build: the linker keeps one of the definitions, and the other
file's cases silently run it. This reads the defined symbols of each
program's objects with nm, with the source line of each, and reports every
symbol that two objects define at different places (or, where there is no
line, with different sizes).

Finding a symbol's line (nm -l) is what costs: nm looks each symbol up in
the debug information, and a large unit has thousands. So the symbols are
read twice: first without lines, to learn which names two objects of one
program share; then with lines, only from the objects that define such a
name, and only for the external symbols (the folded kinds all are; the
local ones are most of nm's lookups).

Usage: check_test_odr.py [--nm NM] [--jobs N] LIST...
Each LIST names a program's object files, one a line. Exits 1 on a clash.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys

# Weak definitions (inline functions, templates, vtables, typeinfo, inline
# variables) and unique globals: the kinds a linker folds without a word.
FOLDED = set("WVu")


def place(where):
    """The file's name and line, without a discriminator. Only the name:
    an object ccache made in another checkout names that checkout's path."""
    where = where.split(" (discriminator")[0].strip()
    path, sep, line = where.rpartition(":")
    return os.path.basename(path) + sep + line if sep else where


def defined_symbols(nm, obj, lines):
    """{mangled name: (place, size)} for the folded symbols of obj; the
    place is "" unless lines."""
    out = subprocess.run([nm, "--extern-only", "--defined-only", "-S"] + (["-l"] if lines else []) + [obj],
                         check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        where = ""
        if "\t" in line:
            line, where = line.split("\t", 1)
        fields = line.split()
        if len(fields) == 4:
            _, size, kind, name = fields
        elif len(fields) == 3:
            _, kind, name = fields
            size = ""
        else:
            continue
        if kind in FOLDED:
            symbols[name] = (place(where), size)
    return symbols


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def clashes(objects, symbols_of):
    """(name, [(object, place, size)...]) for each name defined two ways."""
    seen = {}
    for obj in objects:
        for name, (where, size) in symbols_of[obj].items():
            seen.setdefault(name, []).append((obj, where, size))
    found = []
    for name, defs in seen.items():
        if len(defs) < 2:
            continue
        places = {w for _, w, _ in defs if w}
        sizes = {s for _, _, s in defs if s}
        if len(places) > 1 or (not places and len(sizes) > 1):
            found.append((name, defs))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("lists", nargs="+")
    args = parser.parse_args()

    programs = {}
    for path in args.lists:
        with open(path) as f:
            objects = [line.strip() for line in f if line.strip()]
        if len(objects) > 1:
            programs[os.path.basename(path)[: -len(".objects")]] = objects
    every = sorted({o for objs in programs.values() for o in objs})
    missing = [o for o in every if not os.path.exists(o)]
    if missing:
        print("check_test_odr: not built: " + " ".join(missing), file=sys.stderr)
        return 2
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        symbols_of = dict(zip(every, pool.map(lambda o: defined_symbols(args.nm, o, False), every)))
        # The objects that define a name another object of their program
        # defines too: only their places can differ.
        shared = set()
        for objects in programs.values():
            owners = {}
            for obj in objects:
                for name in symbols_of[obj]:
                    owners.setdefault(name, []).append(obj)
            shared.update(o for objs in owners.values() if len(objs) > 1 for o in objs)
        shared = sorted(shared)
        symbols_of.update(zip(shared, pool.map(lambda o: defined_symbols(args.nm, o, True), shared)))

    failed = False
    for program, objects in sorted(programs.items()):
        found = clashes(objects, symbols_of)
        if not found:
            continue
        failed = True
        readable = demangle([name for name, _ in found])
        for (name, defs), text in zip(found, readable):
            print(f"{program}: {text} is defined at {len(defs)} places:")
            for obj, where, size in defs:
                print(f"  {os.path.basename(obj)}: {where or '(no line)'} size {size or '?'}")
    print(f"check_test_odr: {len(programs)} programs of several objects, {len(every)} objects read"
          + (": clashes above" if failed else ", no clash"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
