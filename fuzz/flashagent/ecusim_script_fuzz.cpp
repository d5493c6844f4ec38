// The ECU simulator's script parser on arbitrary text: a script or a message, never a crash.
#include "script.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    auto script = ecusim::parse_script(std::string(reinterpret_cast<const char *>(data), size), "fuzz", error);
    if (!script && error.empty())
        __builtin_trap();
    return 0;
}
