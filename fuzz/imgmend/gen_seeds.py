#!/usr/bin/env python3
"""Writes the seed patches of fuzz_patchread with the test patch writer.

Usage: gen_seeds.py PATCHWRITER_BINARY
Each seed is two control bytes (piece seed, buffer pick) and a patch against the fuzz target's
fixed 16 KiB reference.
"""
import os
import random
import subprocess
import sys
import tempfile

writer = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
out_dir = os.path.join(here, "corpus", "fuzz_patchread")
ref = bytes(((i * 31) ^ (i >> 7)) & 0xFF for i in range(16384))

rng = random.Random(7)
def edited(data, count):
    b = bytearray(data)
    for _ in range(count):
        b[rng.randrange(len(b))] = rng.randrange(256)
    return bytes(b)

cases = [
    ("edit_rle", edited(ref, 30), ["-s", "1024"], b"\x01\x01"),
    ("edit_raw_delay", edited(ref, 30), ["-n", "-s", "512", "-d", "2"], b"\x02\x25"),
    ("growth_splits_list", edited(ref, 10) + bytes(range(256)) * 8, ["-s", "1024", "-p", "6000", "-l", "-c", "64"], b"\x03\x24"),
    ("shrink", edited(ref[:9000], 5), ["-s", "4096", "-d", "1"], b"\x04\x11"),
    ("equal_list", ref, ["-s", "2048", "-l"], b"\x05\x62"),
]
with tempfile.TemporaryDirectory() as tmp:
    old = os.path.join(tmp, "old")
    with open(old, "wb") as f:
        f.write(ref)
    for name, new_image, flags, prefix in cases:
        new = os.path.join(tmp, "new")
        patch = os.path.join(tmp, "patch")
        with open(new, "wb") as f:
            f.write(new_image)
        subprocess.run([writer, "-x", "1"] + flags + [old, new, patch], check=True)
        with open(patch, "rb") as f:
            body = f.read()
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(prefix + body)
