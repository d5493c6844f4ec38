// The key algorithm shared by the plug-in and the ECU simulator: an FNV-1a digest of the signature
// text and the level, mixed with the seed. Not a secret: a stand-in for an ECU maker's algorithm.
#include "ecusecalgo.h"

extern "C" uint32_t ecusecalgo_key(uint32_t seed, const char *text, uint8_t level) {
    uint32_t h = 0x811C9DC5u ^ level;
    for (const char *p = text ? text : ""; *p; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    uint32_t k = seed ^ h;
    unsigned r = (level % 31u) + 1u;
    k = (k << r) | (k >> (32u - r));
    k = k * 0x9E3779B1u + 0x7F4A7C15u;
    return k ^ (k >> 15);
}
