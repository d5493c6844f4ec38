// Canonical text of JSON from outside: no crash, and the text is a fixed point.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "core/canonical_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    json_tokener *tok = json_tokener_new();
    json_object *value = json_tokener_parse_ex(tok, reinterpret_cast<const char *>(data), static_cast<int>(size));
    json_tokener_free(tok);
    char *canon = canonical_json(value);
    if (canon) {
        json_tokener *strict = json_tokener_new();
        json_tokener_set_flags(strict, JSON_TOKENER_STRICT);
        json_object *again = json_tokener_parse_ex(strict, canon, static_cast<int>(strlen(canon)) + 1);  // the NUL ends a number
        if (json_tokener_get_error(strict) != json_tokener_success)
            abort();
        json_tokener_free(strict);
        char *canon2 = canonical_json(again);
        // The canonical text is valid JSON and reads back to the same canonical text.
        if (!canon2 || strcmp(canon, canon2) != 0)
            abort();
        free(canon2);
        json_object_put(again);
        free(canon);
    }
    json_object_put(value);
    return 0;
}
