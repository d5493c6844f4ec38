// Node names from directory names, and escaping of caller data into path components.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    char *decoded = url_decode(text.c_str());
    free(decoded);
    // Escaping is reversible and never yields a separator or a dot segment.
    char *encoded = url_encode(text.c_str());
    if (strchr(encoded, '/') || strcmp(encoded, ".") == 0 || strcmp(encoded, "..") == 0)
        abort();
    char *back = url_decode(encoded);
    if (strcmp(back, text.c_str()) != 0)
        abort();
    free(back);
    free(encoded);
    return 0;
}
