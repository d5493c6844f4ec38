// CRC-32 (IEEE 802.3): table of the non-reflected polynomial, bytes and remainder reflected.
#include <array>

#include "basekit_util.h"

namespace {
constexpr uint32_t kPoly = 0x04C11DB7u;

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t d = 0; d < 256; ++d) {
        uint32_t r = d << 24;
        for (int b = 0; b < 8; ++b)
            r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
        t[d] = r;
    }
    return t;
}
// Built at compile time, so crcFast is correct even when nobody ran crcInit.
constexpr std::array<uint32_t, 256> kTable = make_table();

constexpr uint8_t reflect8(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i))
            r |= static_cast<uint8_t>(1u << (7 - i));
    return r;
}
constexpr uint32_t reflect32(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i)
        if (v & (1u << i))
            r |= 1u << (31 - i);
    return r;
}
} // namespace

extern "C" {

void crcInit(void) {}

uint32_t crcFast(const void *data, int len) {
    if (!data || len <= 0)
        return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t rem = 0xFFFFFFFFu;
    for (int i = 0; i < len; ++i) {
        uint8_t d = static_cast<uint8_t>(reflect8(p[i]) ^ (rem >> 24));
        rem = kTable[d] ^ (rem << 8);
    }
    return reflect32(rem) ^ 0xFFFFFFFFu;
}

} // extern "C"
