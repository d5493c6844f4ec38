// Parsing of the tar member headers and of the patch's header text. Pure functions over buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ovpatch.h"

namespace ovp {

inline constexpr size_t kTarBlock = 512;

// A tar member header: the NUL-terminated name must equal `expected`, the size field holds octal
// digits ended by a NUL. Returns false when either does not hold.
bool tar_name_is(const uint8_t *block, const char *expected);
bool tar_size(const uint8_t *block, uint64_t *size);

struct HeaderFacts {
    bool rlediff = false;
    uint32_t sector_delay = 0;
    uint32_t options = 0;
    uint32_t sector_size = 0;
    uint32_t split_size = 0;
    uint32_t split_num = 0;
    uint32_t ref_size = 0;
    uint32_t size = 0;
    uint8_t ref_sha[32] = {};
    uint8_t new_sha[32] = {};
    char version[16] = {};
    bool has_comment = false;
    char comment[32] = {};
};

// Parses the "p-vrfy" member (tar header block followed by its data block, 1024 bytes).
// OVPOK, OVPERR_HDR or OVPERR_VER; *why names the fault for the log.
OvpStatus parse_header(const uint8_t *member, HeaderFacts *facts, const char **why);

}  // namespace ovp
