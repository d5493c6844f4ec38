// The header of a channel-capture record as the WLAN driver writes it, read only for chancap's
// progress line (the bytes are copied unchanged).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t cfr_header_len = 44;

struct cfr_record_info {
    unsigned phymode = 0;      // offset 25, 8-bit
    unsigned freq = 0;         // offset 26, 16-bit
    uint32_t payload_len = 0;  // offset 40, 32-bit
    uint32_t end_magic = 0;    // after the payload; 0 unless header, payload and magic were all read
};

// Reads the fields that lie within the `len` bytes read; a field cut off by the read stays 0.
cfr_record_info cfr_record_parse(const uint8_t *buf, size_t len);
