// One read of up to 4096 bytes from the relay file: the progress line's fields never come from
// beyond the bytes read (the read is copied to a buffer of its exact size).
#include <cstdint>
#include <cstring>
#include <memory>

#include "cfr_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) size = 4096;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
    if (size) memcpy(buf.get(), data, size);
    cfr_record_info r = cfr_record_parse(buf.get(), size);
    if (size < 44 + 4 && r.end_magic != 0) __builtin_trap();
    return 0;
}
