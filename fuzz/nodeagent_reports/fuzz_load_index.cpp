// Any bytes as the report-queue index: the result is always an object, whose text parses again to an
// object.
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>

#include "session/report_queue.h"
#include "nodeagent_message.h"

// The code logs what it refuses; a run of millions of inputs must not.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    nodeagent_set_quiet(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    json_object *index = parse_index_text(nullptr, reinterpret_cast<const char *>(data), size);
    if (!json_object_is_type(index, json_type_object))
        abort();
    json_object *again = json_tokener_parse(json_object_to_json_string(index));
    if (!json_object_is_type(again, json_type_object))
        abort();
    json_object_put(again);
    json_object_put(index);
    return 0;
}
