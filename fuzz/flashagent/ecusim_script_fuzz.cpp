// The ECU simulator's script parser on arbitrary text: a script or a message, never a crash; an ECU
// made from a script it accepts reads every DID (the memory map's pokes and DIDs included).
#include "ecu.h"
#include "script.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    auto script = ecusim::parse_script(std::string(reinterpret_cast<const char *>(data), size), "fuzz", error);
    if (!script && error.empty())
        __builtin_trap();
    if (!script || script->mem_size > (1u << 20))
        return 0;
    ecusim::Ecu ecu(*script);
    for (const auto &[id, where] : script->memory_dids)
        if (ecu.handle({0x22, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}).empty())
            __builtin_trap();
    return 0;
}
