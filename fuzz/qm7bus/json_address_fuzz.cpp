// The JSON form of address chains (stored by the daemon's report queue), parsed and written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qm7bus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    bus_address *chain = nullptr;
    if (qm7bus_json_to_address(text.c_str(), &chain) == 0) {
        char *json = nullptr;
        if (qm7bus_address_to_json(chain, &json) != 0)
            __builtin_trap();
        bus_address *again = nullptr;
        if (qm7bus_json_to_address(json, &again) != 0 || qm7bus_require_address(chain, again) != (chain ? 0 : QM7BUS_ERR_NO_MATCH))
            __builtin_trap();
        std::free(json);
        qm7bus_free_address(again, 1);
    }
    qm7bus_free_address(chain, 1);
    return 0;
}
