/*
 * Fuzzes the JSON string writer: any bytes are quoted as one JSON string, then parsed back
 * strictly. The round trip must always give a string, and must give back the exact input whenever
 * the writer emitted no replacement escape.
 */
#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string json;
    diaggate::append_json_string(json, text);

    json_tokener *tok = json_tokener_new();
    // Strict mode with UTF-8 validation turns any loose syntax or invalid byte the writer lets
    // through into a parse error, which aborts below.
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    json_object *parsed = json_tokener_parse_ex(tok, json.data(), static_cast<int>(json.size()));
    const bool ok = parsed && json_tokener_get_error(tok) == json_tokener_success &&
                    json_object_is_type(parsed, json_type_string);
    // Valid text comes back unchanged; anything else at least comes back as a string.
    if (!ok)
        std::abort();
    if (json.find("\\ufffd") == std::string::npos &&
        std::string_view(json_object_get_string(parsed), static_cast<size_t>(json_object_get_string_len(parsed))) != text)
        std::abort();
    json_object_put(parsed);
    json_tokener_free(tok);
    return 0;
}
