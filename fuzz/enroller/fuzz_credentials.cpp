// The decrypted credential file's KEY=VALUE lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enroller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    enroller::Credentials out;
    // The input is viewed as text without copying; the parsed result is ignored, so only crashes
    // and sanitizer reports count.
    enroller::parse_credentials(std::string_view(reinterpret_cast<const char *>(data), size), out);
    return 0;
}
