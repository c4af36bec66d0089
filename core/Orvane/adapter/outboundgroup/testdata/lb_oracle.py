#!/usr/bin/env python3
# An independent model of the load-balance consistent-hashing pick. Input lines:
#   <hash as unsigned decimal> <alive flags as a string of 0 and 1>
# Output: one member index per line.
import sys

MASK = (1 << 64) - 1


def jump(key, n):
    b, j = -1, 0
    while j < n:
        b = j
        key = (key * 2862933555777941757 + 1) & MASK
        j = int((b + 1) * (float(1 << 31) / float((key >> 33) + 1)))
    return b


def pick(h, alive):
    n = len(alive)
    for _ in range(5):
        i = jump(h, n)
        if alive[i]:
            return i
        h = (h + 1) & MASK
    for i, a in enumerate(alive):
        if a:
            return i
    return 0


for line in sys.stdin:
    parts = line.split()
    if len(parts) != 2:
        continue
    print(pick(int(parts[0]), [c == "1" for c in parts[1]]))
