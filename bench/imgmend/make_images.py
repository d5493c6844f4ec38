#!/usr/bin/env python3
"""Writes a firmware-like reference image and a new image with scattered changes.

Usage: make_images.py OLD NEW [MIB] [PERCENT]
The reference mixes zero fill, repeated tables and incompressible blocks; the new image changes
PERCENT of its bytes in short runs at random places (deterministic: fixed seed).
"""
import os
import random
import sys

old_path, new_path = sys.argv[1], sys.argv[2]
mib = int(sys.argv[3]) if len(sys.argv) > 3 else 64
percent = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
size = mib << 20
rng = random.Random(1)

parts = []
block = 64 * 1024
table = bytes((i * 37 + (i >> 8)) & 0xFF for i in range(block))
for i in range(size // block):
    kind = rng.random()
    if kind < 0.2:
        parts.append(bytes(block))
    elif kind < 0.5:
        parts.append(table)
    else:
        parts.append(rng.randbytes(block))
old = b"".join(parts)

new = bytearray(old)
changed = 0
target = int(size * percent / 100)
while changed < target:
    run = rng.randint(1, 64)
    pos = rng.randrange(size - run)
    new[pos:pos + run] = rng.randbytes(run)
    changed += run

with open(old_path, "wb") as f:
    f.write(old)
with open(new_path, "wb") as f:
    f.write(new)
