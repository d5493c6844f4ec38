// The parsers of the bus-address and bus-group certificate extensions.
#include <cstddef>
#include <cstdint>

#include "certext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qm7::CertAddresses a;
    // When a parse succeeds, every bus-address entry must have a non-empty name and kind 2.
    if (qm7::parse_bus_addresses(data, size, a))
        for (const auto &ua : a.uas)
            if (ua.name.empty() || ua.kind != 2)
                __builtin_trap();
    qm7::CertAddresses g;
    // When a parse succeeds, every group entry must have a non-empty name and kind 3.
    if (qm7::parse_bus_groups(data, size, g))
        for (const auto &grp : g.groups)
            if (grp.name.empty() || grp.kind != 3)
                __builtin_trap();
    return 0;
}
