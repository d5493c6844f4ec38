// parse_policy on arbitrary JSON (any value, not only arrays).
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    json_object *policies = json_tokener_parse(text.c_str());
    uint32_t mask = 0xffffffffu;
    policy_values values{};
    int rc = parse_policy(policies, &mask, &values);
    if (rc != 0 && mask != 0xffffffffu)
        __builtin_trap(); // the mask is written only on success
    if (rc == 0 && (mask & ~0x7ffu))
        __builtin_trap(); // only the bits of the table
    json_object_put(policies);
    return 0;
}
