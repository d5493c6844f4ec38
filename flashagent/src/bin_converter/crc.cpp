// Table-driven CRC-32 helpers: the reflected ISO-HDLC table and its unreflected-polynomial twin.
#include "image_convert.h"

#include <array>

namespace {
// The right-shifting construction, for either polynomial.
constexpr std::array<uint32_t, 256> make_table(uint32_t poly) {
    // Shifts each byte value right eight times, xoring in the polynomial whenever a set bit drops
    // out.
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto reflected = make_table(0xEDB88320u);
constexpr auto unreflected = make_table(0x04C11DB7u);
// Checked while compiling, so a change to make_table that alters these entries stops the build.
static_assert(reflected[1] == 0x77073096u && unreflected[1] == 0x06233697u && unreflected[128] == 0x04C11DB7u);

template <size_t N> constexpr std::array<uint32_t, N> copy_of(const std::array<uint32_t, N> &a) { return a; }
}  // namespace

// Exported as plain arrays (the system's layout); filled at compile time.
extern "C" {
FLASHECU_API extern const uint32_t reverse_polinomial[256];
FLASHECU_API extern const uint32_t normal_polinomial[256];
}


// Spells out the 256 elements, so the exported C arrays get the constexpr tables' values at
// compile time.
#define TABLE_ROW(t, i) t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], t[i + 5], t[i + 6], t[i + 7]
#define TABLE_64(t, i) TABLE_ROW(t, i), TABLE_ROW(t, i + 8), TABLE_ROW(t, i + 16), TABLE_ROW(t, i + 24), \
    TABLE_ROW(t, i + 32), TABLE_ROW(t, i + 40), TABLE_ROW(t, i + 48), TABLE_ROW(t, i + 56)
#define TABLE_256(t) TABLE_64(t, 0), TABLE_64(t, 64), TABLE_64(t, 128), TABLE_64(t, 192)

const uint32_t reverse_polinomial[256] = {TABLE_256(reflected)};
const uint32_t normal_polinomial[256] = {TABLE_256(unreflected)};

// One byte step: table 1 picks the reflected table and any other value the second one. The caller
// keeps the running value between calls.
extern "C" uint32_t crc_fast_buffer(uint8_t byte, int table, uint32_t crc) {
    const uint32_t *t = table == 1 ? reverse_polinomial : normal_polinomial;
    return t[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

// Starts from 0 and inverts at the end; a null buffer or zero length gives 0xFFFFFFFF.
extern "C" uint32_t crc_fast_one_time(const uint8_t *buf, size_t len, int table) {
    const uint32_t *t = table == 1 ? reverse_polinomial : normal_polinomial;
    uint32_t crc = 0;
    for (size_t i = 0; buf && i < len; ++i)
        crc = t[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
