/*
 * Pulls the few header fields shown on chancap's progress line out of a raw capture record,
 * reading each field only when the bytes read cover it.
 */
#include "cfr_record.h"

#include <cstring>

namespace {
template <class T> T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // the driver writes in the CPU's own byte order
    return v;
}
}  // namespace

cfr_record_info cfr_record_parse(const uint8_t *buf, size_t len) {
    cfr_record_info r;
    if (buf == nullptr) return r;
    if (len > 25) r.phymode = buf[25];
    if (len >= 28) r.freq = load<uint16_t>(buf + 26);
    if (len >= cfr_header_len) r.payload_len = load<uint32_t>(buf + 40);
    if (len >= cfr_header_len) {
        // The sum is 64-bit, so a payload length near 2^32 cannot wrap around to a small offset
        // inside the buffer.
        uint64_t magic_at = uint64_t{cfr_header_len} + r.payload_len;
        if (magic_at + 4 <= len) r.end_magic = load<uint32_t>(buf + magic_at);
    }
    return r;
}
