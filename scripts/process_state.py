#!/usr/bin/env python3
"""Lists the process-wide writable state of a program and refuses any not on the allowed list.

Usage: process_state.py PROGRAM ALLOWED_LIST

The symbols of PROGRAM that live in writable data (.data, .bss; not .data.rel.ro, which is
read-only once loaded, and not .tdata/.tbss, which is per thread) and belong to our code (the
orvane:: and velora:: namespaces) are matched against the regular expressions of ALLOWED_LIST,
one per line, each followed by "#" and the reason it may stay. Guard variables of function-local
statics go with their static. Exit status 1 and the unlisted symbols when any is left.
"""
import re
import subprocess
import sys


def writable_symbols(program):
    out = subprocess.run(["nm", "-C", "--defined-only", "--format=sysv", program],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = [p.strip() for p in line.split("|")]
        if len(parts) < 7:
            continue
        name, section = parts[0], parts[6]
        if section not in (".data", ".bss"):
            continue
        if name.startswith("guard variable for "):
            continue
        if not (name.startswith("orvane::") or name.startswith("velora::")):
            continue
        names.add(name)
    return sorted(names)


def allowed_patterns(path):
    patterns = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            pattern, sep, reason = line.partition("  #")
            if not sep or not reason.strip():
                sys.exit(f"{path}:{n}: an entry needs a reason after '  #'")
            patterns.append((re.compile(pattern.strip()), line))
    return patterns


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    names = writable_symbols(sys.argv[1])
    patterns = allowed_patterns(sys.argv[2])
    used = set()
    left = []
    for name in names:
        hit = next((i for i, (p, _) in enumerate(patterns) if p.search(name)), None)
        if hit is None:
            left.append(name)
        else:
            used.add(hit)
    for i, (_, line) in enumerate(patterns):
        if i not in used:
            print(f"note: no symbol matches the allowed entry: {line}")
    if left:
        print("process-wide writable state that is not allowed (make it part of an object the "
              "engine root builds, or list it with a reason):")
        for name in left:
            print("  " + name)
        return 1
    print(f"{len(names)} writable symbols, all allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
