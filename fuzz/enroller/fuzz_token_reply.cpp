// The token reply of the provisioning service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "basekit_log.h"
#include "enroller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dbg_level = -2; // quiet
    enroller::Secret token;
    // expires and created start at 0 so they hold a defined value even when parsing fails; the
    // parsed values are never checked.
    long long expires = 0, created = 0;
    enroller::parse_token_reply(std::string_view(reinterpret_cast<const char *>(data), size), token, expires, created);
    return 0;
}
