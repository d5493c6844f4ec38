// The check of one received header line, as the curl back end's header callback runs it.
#include <stddef.h>
#include <stdint.h>

#include "session/curl_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    header_line line{};
    const char *problem = check_header_line(reinterpret_cast<const char *>(data), size, &line);
    if (!problem && line.kind == HEADER_LINE_FIELD) {
        if (line.name_length >= line.line_length || line.value_offset > line.line_length || line.line_length + 2 != size)
            __builtin_trap();
    }
    return 0;
}
