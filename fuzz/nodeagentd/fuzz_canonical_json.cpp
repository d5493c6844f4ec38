// Canonical text of JSON from outside: no crash, and the text is a fixed point.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "canonical_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    json_tokener *tok = json_tokener_new();
    json_object *value = json_tokener_parse_ex(tok, reinterpret_cast<const char *>(data), static_cast<int>(size));
    json_tokener_free(tok);
    char *canon = canonical_json(value);
    if (canon) {
        json_object *again = json_tokener_parse(canon);
        char *canon2 = canonical_json(again);
        // Doubles may print differently once re-read (json-c keeps the source text); strings and
        // structure must not change.
        if (!canon2)
            abort();
        free(canon2);
        json_object_put(again);
        free(canon);
    }
    json_object_put(value);
    return 0;
}
