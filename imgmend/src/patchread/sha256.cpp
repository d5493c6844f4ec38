// SHA-256 (FIPS 180-4) with a copyable state, and the varint code of patch control data.
// The portable compression function serves every target; x86-64 machines with the SHA extensions
// take the hardware path, chosen once at run time.
#include "ovp_sha256.h"

#include <cstring>

#if defined(__x86_64__) && !defined(OVP_SHA256_PORTABLE_ONLY)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// The SHA-256 round constants, one per round; compress_shani loads them four at a time from this
// array.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Runs blocks 64-byte blocks from data through the 64 rounds and adds each result into h in place;
// data must hold blocks * 64 bytes.
void compress_portable(uint32_t h[8], const uint8_t *data, size_t blocks) {
    while (blocks--) {
        uint32_t w[64];
        // Message words are read big-endian.
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t)data[4 * i] << 24 | (uint32_t)data[4 * i + 1] << 16 |
                   (uint32_t)data[4 * i + 2] << 8 | data[4 * i + 3];
        // Extends the 16 message words to 64, each built from four earlier words.
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the working variables back into h chains this block to the next one.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
        data += 64;
    }
}

#if defined(__x86_64__) && !defined(OVP_SHA256_PORTABLE_ONLY)
// Gives the same result as compress_portable. The SHA instructions keep the state as two vectors
// ordered ABEF and CDGH, so h is rearranged into that layout on entry and back on exit, once per
// call rather than once per block.
__attribute__((target("sha,sse4.1"))) void compress_shani(uint32_t h[8], const uint8_t *data, size_t blocks) {
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&h[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&h[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                 // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);           // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);   // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);        // CDGH

    while (blocks--) {
        const __m128i abef = state0, cdgh = state1;
        __m128i m[4];
        // fully unrolled, the message words stay in registers
#if defined(__clang__)
#pragma unroll
#else
#pragma GCC unroll 16
#endif
        // Each pass runs four rounds on message group g, two per sha256rnds2, using the low and
        // then the high half of msg. The groups are held in the four-slot ring m. sha256msg1 and
        // sha256msg2 compute groups 4 to 15 ahead of their use, which is why each runs only for
        // its range of g.
        for (int g = 0; g < 16; ++g) {
            if (g < 4)
                m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)), mask);
            __m128i msg = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(&K[4 * g])));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (g >= 3 && g <= 14) {
                __m128i t = _mm_alignr_epi8(m[g & 3], m[(g + 3) & 3], 4);
                m[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) & 3], t), m[g & 3]);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            if (g >= 1 && g <= 12)
                m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], m[g & 3]);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
        data += 64;
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);              // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);           // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);        // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);           // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&h[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&h[4]), state1);
}

using compress_fn = void (*)(uint32_t *, const uint8_t *, size_t);

// Takes the hardware path only when CPUID reports SSSE3 and SSE4.1 in leaf 1 and the SHA
// extensions in leaf 7, EBX bit 29. If a leaf cannot be read or a flag is missing, the portable
// path is used.
compress_fn pick_compress() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3))
        return compress_portable;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 29)))
        return compress_portable;
    return compress_shani;
}

void compress(uint32_t h[8], const uint8_t *data, size_t blocks) {
    // The function-local static picks once, on first use, and its initialization runs once even
    // under concurrent calls.
    static const compress_fn fn = pick_compress();
    fn(h, data, blocks);
}
#else
void compress(uint32_t h[8], const uint8_t *data, size_t blocks) { compress_portable(h, data, blocks); }
#endif

}  // namespace

// Returns nullptr for a null state; otherwise sets an empty buffer, zero counts and the standard
// initial hash value.
extern "C" sha256_state *sha256_init(sha256_state *state) {
    static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    if (!state)
        return nullptr;
    std::memset(state->block, 0, sizeof state->block);
    state->fill = 0;
    state->bits = 0;
    std::memcpy(state->h, iv, sizeof iv);
    return state;
}

// A null state, null data or zero length is ignored. A partial block is topped up first, then
// whole blocks are compressed straight from data, and the rest is buffered. Example: with fill 60
// and length 100, 4 bytes complete the buffered block, one 64-byte block is hashed from data, and
// 32 bytes stay behind with fill 32. bits counts only compressed bits.
extern "C" void sha256_update(sha256_state *state, const void *data, size_t length) {
    if (!state || !data || !length)
        return;
    auto p = static_cast<const uint8_t *>(data);
    if (state->fill) {
        size_t n = 64 - state->fill < length ? 64 - state->fill : length;
        std::memcpy(state->block + state->fill, p, n);
        state->fill += (uint32_t)n;
        p += n;
        length -= n;
        if (state->fill < 64)
            return;
        compress(state->h, state->block, 1);
        state->bits += 512;
        state->fill = 0;
    }
    if (length >= 64) {
        size_t blocks = length / 64;
        compress(state->h, p, blocks);
        state->bits += (uint64_t)blocks * 512;
        p += blocks * 64;
        length -= blocks * 64;
    }
    if (length) {
        std::memcpy(state->block, p, length);
        state->fill = (uint32_t)length;
    }
}

extern "C" void sha256_final(sha256_state *state, uint8_t digest[32]) {
    if (!state || !digest)
        return;
    // The total is taken before padding and includes the bytes still buffered.
    uint64_t total = state->bits + (uint64_t)state->fill * 8;
    state->block[state->fill++] = 0x80;
    // The 8-byte length needs bytes 56 to 63. When the 0x80 byte leaves fill above 56, this block
    // is zero-padded and compressed, and the length goes into a fresh block. Example: 56 buffered
    // bytes take two blocks, 55 take one.
    if (state->fill > 56) {
        std::memset(state->block + state->fill, 0, 64 - state->fill);
        compress(state->h, state->block, 1);
        state->fill = 0;
    }
    std::memset(state->block + state->fill, 0, 56 - state->fill);
    // The bit count is stored big-endian.
    for (int i = 0; i < 8; ++i)
        state->block[56 + i] = (uint8_t)(total >> (56 - 8 * i));
    compress(state->h, state->block, 1);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = (uint8_t)(state->h[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(state->h[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(state->h[i] >> 8);
        digest[4 * i + 3] = (uint8_t)state->h[i];
    }
    // h is not reset, so sha256_init must run before the state hashes anything else.
    state->fill = 0;
    state->bits = total;
}

// Stores seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
// gives 0xAC 0x02. A uint32_t takes at most 5 bytes, so out needs room for 5. Returns the count
// written, or 0 for a null out.
extern "C" int varienc(uint32_t value, uint8_t *out) {
    if (!out)
        return 0;
    int n = 0;
    while (value >= 0x80) {
        out[n++] = (uint8_t)(value | 0x80);
        value >>= 7;
    }
    out[n++] = (uint8_t)value;
    return n;
}

// Reads until a byte with its top bit clear, so p must hold such a byte; bits past 64 are dropped.
// The number of bytes consumed is not returned.
extern "C" uint64_t varidec(const uint8_t *p) {
    if (!p)
        return 0;
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7, ++p) {
        if (shift < 64)
            v |= (uint64_t)(*p & 0x7f) << shift;
        if (!(*p & 0x80))
            return v;
    }
}
