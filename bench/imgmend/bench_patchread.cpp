// Patch application on memory devices: the decoder's own cost (XZ, control records, diff
// addition, SHA-256, sector staging) without file I/O.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ovpatch.h"
#include "patchwriter.h"

// ov_malloc allocates 16 bytes more than asked and returns the address just past them; ov_free
// steps back the same 16 bytes before freeing. The two must stay paired, and the offset must
// change in both at once. A failed malloc yields null.
extern "C" __attribute__((visibility("default"))) void *ov_malloc(size_t size, const char *) {
    auto *raw = static_cast<uint8_t *>(std::malloc(size + 16));
    if (!raw)
        return nullptr;
    return raw + 16;
}

extern "C" __attribute__((visibility("default"))) void ov_free(void *block, const char *) {
    if (block)
        std::free(static_cast<uint8_t *>(block) - 16);
}

namespace {

struct Mem {
    std::vector<uint8_t> ref, out, scratch;
};

// The device picks the buffer: OVP_DEV_REF reads ref, OVP_DEV_NEW reads out, and anything else
// reads scratch. Bytes past the end read as zero, and the full length is always reported. Example:
// a 10-byte buffer read at offset 8 for 4 bytes copies 2 bytes, zeroes 2 and returns 4.
size_t mem_read(void *user, int device, size_t offset, uint8_t *buffer, size_t length) {
    auto *m = static_cast<Mem *>(user);
    auto &b = device == OVP_DEV_REF ? m->ref : device == OVP_DEV_NEW ? m->out : m->scratch;
    size_t have = offset < b.size() ? std::min(length, b.size() - offset) : 0;
    std::memcpy(buffer, b.data() + offset, have);
    std::memset(buffer + have, 0, length - have);
    return length;
}

// Only OVP_DEV_NEW writes to out; every other device writes to scratch. The buffer grows to offset
// + length, and resize zero-fills any gap.
size_t mem_write(void *user, int device, size_t offset, const uint8_t *data, size_t length) {
    auto *m = static_cast<Mem *>(user);
    auto &b = device == OVP_DEV_NEW ? m->out : m->scratch;
    if (b.size() < offset + length)
        b.resize(offset + length);
    std::memcpy(b.data() + offset, data, length);
    return length;
}

// Seeded with 1, so every run builds the same 16 MiB reference (16,777,216 bytes) and the same
// patch. The reference is laid out in 64 KiB bands that cycle through zero, a byte pattern and
// random bytes. The image then rewrites random runs of 1–64 bytes until at least 3% (503,316
// bytes) differ.
struct Fixture {
    std::vector<uint8_t> ref, img, patch;
    explicit Fixture(bool rle) {
        std::mt19937 rng(1);
        ref.resize(16u << 20);
        for (size_t i = 0; i < ref.size(); ++i)
            ref[i] = (i >> 16) % 3 == 0 ? 0 : (i >> 16) % 3 == 1 ? (uint8_t)(i * 37) : (uint8_t)rng();
        img = ref;
        for (size_t changed = 0; changed < img.size() * 3 / 100;) {
            size_t run = 1 + rng() % 64, pos = rng() % (img.size() - run);
            for (size_t i = 0; i < run; ++i)
                img[pos + i] = (uint8_t)rng();
            changed += run;
        }
        patchwriter::Options o;
        o.rlediff = rle;
        o.sector_delay = 1;
        patch = patchwriter::make_patch(ref, img, o);
    }
};

void BM_Apply(benchmark::State &state) {
    // Both fixtures are built once, on first use, before any timed iteration.
    static const Fixture rle(true), raw(false);
    const Fixture &f = state.range(0) ? rle : raw;
    std::vector<uint8_t> rdbuf(4096), wrbuf(8192), work(2048), ctxmem(ovpPrepare() + 16);
    Mem m;
    m.ref = f.ref;
    for (auto _ : state) {
        // Each iteration resets out to the reference, so every decode starts from the unpatched
        // image. This copy counts in the timed time.
        m.out.assign(f.ref.begin(), f.ref.end());
        auto *ctx = reinterpret_cast<OvpContext *>(ctxmem.data());
        OvpConfig cfg{mem_read, mem_write, nullptr, &m, 4096, rdbuf.data(), 8192, wrbuf.data(), 8192};
        ovpInit(ctx, &cfg, work.data(), work.size());
        std::vector<uint8_t> buf(f.patch);
        size_t left = 0;
        OvpStatus st = ovpProcess(ctx, buf.data(), buf.size(), &left);
        // On OVPOK_INFO the decoder is called once more with the first left bytes of the same
        // buffer. Any status other than OVPOK_DONE after that marks the run failed.
        if (st == OVPOK_INFO)
            st = ovpProcess(ctx, buf.data(), left, &left);
        if (st != OVPOK_DONE)
            state.SkipWithError("decode failed");
    }
    // Throughput is measured in image bytes produced, not patch bytes read.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.img.size());
}
BENCHMARK(BM_Apply)->Arg(1)->Arg(0)->ArgName("rle")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
