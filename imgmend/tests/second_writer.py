#!/usr/bin/env python3
"""A second, independent patch writer (Python's tarfile and lzma), and a check that imgmend applies
its patches byte for byte: plain, in random pieces, with a 1 KiB input buffer, and interrupted then
resumed. It makes other choices than the C++ test writer: copies from other reference offsets,
insert-only records, header lines in random order with CRLF, upper-case digests, the RLEDIFF token
with the value 0, and a few more.

Usage: second_writer.py IMGMEND_BINARY
"""
import hashlib
import io
import os
import random
import subprocess
import sys
import tarfile
import tempfile

IMGMEND = sys.argv[1]


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def rle(diff):
    code = bytearray()
    i = 0
    while i < len(diff):
        zeros = 0
        while i < len(diff) and diff[i] == 0 and zeros < 255:
            zeros += 1
            i += 1
        code.append(zeros)
        if i == len(diff):
            return bytes(code)
        code.append(diff[i])
        i += 1
    return bytes(code)


class Writer:
    def __init__(self, rng, sector, delay, split, rle_on, digests):
        self.rng, self.S, self.SD, self.split = rng, sector, delay, split
        self.rle_on, self.digests = rle_on, digests

    def ref_ok(self, q, p, base):
        # A diff run from reference q at output p stays at or above the overwrite bound when the
        # reference is no more than SECTORDELAY - 1 sectors behind the output (never behind it
        # without a delay, so that the patch can be applied in place all the same).
        if q < base:
            return False
        return q >= p - self.S * max(self.SD - 1, 0)

    def records(self, ref, new, a, b, base):
        index = {}
        for q in range(base, len(ref) - 15, 16):
            index.setdefault(ref[q:q + 16], q)
        recs = []
        extra = bytearray()
        cur = None  # (D, R, diff)
        delta = 0
        p = a

        def flush():
            nonlocal cur, extra
            if cur is not None or extra:
                d, r, diff = cur if cur else (0, 0, b"")
                recs.append((d, r, diff, bytes(extra)))
            cur, extra = None, bytearray()

        while p < b:
            cands = [p, p + delta]
            hit = index.get(new[p:p + 16])
            if hit is not None:
                cands.append(hit)
            best, best_len = None, 0
            for q in cands:
                if q < 0 or q >= len(ref) or not self.ref_ok(q, p, base):
                    continue
                n = 0
                while p + n < b and q + n < len(ref) and new[p + n] == ref[q + n] and n < 64:
                    n += 1
                if n > best_len:
                    best, best_len = q, n
            if best is None or best_len < 8:
                extra.append(new[p])
                p += 1
                continue
            # a diff run: go on while no more than 8 of the last 16 bytes differ
            q = best
            n, misses = 0, []
            while p + n < b and q + n < len(ref):
                miss = new[p + n] != ref[q + n]
                misses.append(miss)
                if len(misses) > 16:
                    misses.pop(0)
                if sum(misses) > 8:
                    break
                n += 1
            while n > 0 and new[p + n - 1] != ref[q + n - 1]:
                n -= 1
            flush()
            diff = bytes((new[p + i] - ref[q + i]) & 0xFF for i in range(n))
            cur = (n, q - base, diff)
            delta = q - p
            p += n
        flush()
        out = bytearray()
        for d, r, diff, x in recs:
            out += varint(d)
            if d:
                out += varint(r)
            out += varint(len(x))
            if d:
                if self.rle_on:
                    code = b"" if not any(diff) else rle(diff)
                    out += varint(len(code)) + code
                else:
                    out += diff
            out += x
        return bytes(out) + b"\x00\x00"

    def patch(self, ref, new):
        S, split = self.S, self.split
        size = len(new)
        splitnum = max(1, -(-size // split))
        refsplits = -(-len(ref) // split)
        digest_list = b""
        if self.digests:
            h = hashlib.sha256()
            ds = []
            for off in range(0, size, S):
                h.update(new[off:off + S])
                ds.append(h.copy().digest())
            digest_list = varint(len(ds)) + b"".join(ds)
        fields = [
            ("2.6", "VERSION"),
            ("  %d" % self.SD, "SECTORDELAY"),
            ("1" if self.digests else "0", "OPTIONS"),
            ("%d" % S, "SECTORSIZE"),
            ("%d" % split, "SPLITSIZE"),
            ("%d" % splitnum, "SPLITNUM"),
            ("%d" % len(ref), "REFSIZE"),
            ("%d" % size, "SIZE"),
            (hashlib.sha256(ref).hexdigest().upper(), "REF"),
            (hashlib.sha256(new).hexdigest(), "NEW"),
            ("%d" % 4096, "COMMENT"),
        ]
        if self.rle_on:
            fields.append(("0", "RLEDIFF"))
        self.rng.shuffle(fields)
        eol = "\r\n" if self.rng.random() < 0.5 else "\n"
        text = "QM7DELTA" + eol + "".join("%s:%s: trailing words%s" % (v, k, eol) for v, k in fields)
        members = [("p-vrfy", text.encode())]
        for k in range(splitnum):
            base = split * k
            if refsplits and base > split * (refsplits - 1):
                base = split * (refsplits - 1)
            body = digest_list if (k == 0 or self.rng.random() < 0.5) else varint(0) if self.digests else b""
            body += self.records(ref, new, min(split * k, size), min(split * (k + 1), size), base)
            members.append(("p-dat%d.xz" % k, lzma_compress(body)))
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for name, data in members:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        return out.getvalue()


def lzma_compress(data):
    import lzma
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                         filters=[{"id": lzma.FILTER_LZMA2, "preset": 1}])


def image(rng, n):
    out = bytearray()
    while len(out) < n:
        kind = rng.randrange(3)
        run = rng.randrange(200, 2000)
        out += bytes(run) if kind == 0 else bytes(rng.randrange(256) for _ in range(run)) if kind == 1 \
            else bytes((i * 13) & 0xFF for i in range(run))
    return bytes(out[:n])


def edit(rng, ref):
    new = bytearray(ref)
    for _ in range(30):
        pos = rng.randrange(len(new))
        new[pos] = (new[pos] + rng.randrange(1, 256)) & 0xFF
    cut = rng.randrange(len(new))
    new[cut:cut] = image(rng, rng.randrange(10, 900))        # insertion: later data moves
    cut = rng.randrange(len(new) - 500)
    del new[cut:cut + rng.randrange(10, 400)]                # deletion
    return bytes(new)


def run(args):
    return subprocess.run([IMGMEND] + args, capture_output=True, text=True)


def main():
    rng = random.Random(2024)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        old, new_path, patch = (os.path.join(tmp, n) for n in ("old", "new", "patch"))
        cases = 0
        for sector, delay, split in [(512, 0, 1 << 20), (1024, 1, 7000), (4096, 2, 1 << 20), (512, 4, 9000),
                                     (1024, 0, 3000)]:
            for rle_on in (True, False):
                ref = image(rng, rng.randrange(20000, 40000))
                new = edit(rng, ref)
                if rng.random() < 0.3:
                    new = new + image(rng, 5000)
                w = Writer(rng, sector, delay, split, rle_on, digests=True)
                with open(old, "wb") as f:
                    f.write(ref)
                with open(patch, "wb") as f:
                    f.write(w.patch(ref, new))
                runs = [[], ["-z"], ["-i", "1"], ["-z", "-i", "1"]]
                for args in runs:
                    if os.path.exists(new_path):
                        os.remove(new_path)
                    r = run(args + [old, new_path, patch])
                    got = open(new_path, "rb").read() if os.path.exists(new_path) else b""
                    if r.returncode != 0 or not r.stdout.startswith("Success\n") or got != new:
                        failures += 1
                        print("FAIL", sector, delay, split, rle_on, args, r.returncode, r.stdout, r.stderr)
                cut = str(rng.randrange(1, len(new)))
                scratch = os.path.join(tmp, "scratch")
                for f in (new_path, scratch):
                    if os.path.exists(f):
                        os.remove(f)
                first = run(["-P", cut, "-F", scratch, old, new_path, patch])
                second = run(["-R", "-F", scratch, old, new_path, patch])
                got = open(new_path, "rb").read()
                if "OVPERR_WRITE" not in first.stdout or not second.stdout.startswith("Success\n") or got != new:
                    failures += 1
                    print("FAIL resume", sector, delay, split, rle_on, cut, first.stdout, second.stdout)
                cases += 1
        print("%d cases, %d failures" % (cases, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
