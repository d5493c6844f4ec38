// Agent status reports: any JSON body with any requirement mask and an optional expected name.
#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/alloc.h"
#include "runtime/qm7_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    if (!output_file)
        output_file = fopen("/dev/null", "w");
    int required = (data[0] | (data[1] << 8)) & 0x7ff;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    json_object *body = json_tokener_parse(text.c_str());
    qm7_status s;
    parse_qm7_status(body, &s, required, (required & 0x400) ? nullptr : "p");
    free_qm7_status(&s);
    json_object_put(body);
    return 0;
}
