// The device id read from the tree: its fourth colon-separated field is the serial.
#include <cstdint>
#include <string>

#include "dmtree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string serial;
    if (eolk::devid_serial(text, serial) && (serial.empty() || serial.find(':') != std::string::npos ||
                                             text.find(serial) == std::string::npos))
        __builtin_trap();
    return 0;
}
