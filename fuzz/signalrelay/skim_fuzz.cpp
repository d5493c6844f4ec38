// The top-level member skim that names the asker's reply-id in a text too large to parse: whatever the
// text, it stays inside it, and a value it finds is the one json-c finds for the first such member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dtn_dbg_level = -2;
    // A copy of exactly the input's length, so that a read past its end is caught.
    std::string text(reinterpret_cast<const char *>(data), size);
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    if (!copy)
        return 0;
    if (size)
        memcpy(copy, data, size);
    std::string out;
    bool found = skim_member_text(copy, size, "reply-id", out);
    // A valid object with one "reply-id", a text, gives that text. Compared only for texts in plain
    // JSON: json-c also takes escaped member names, single quotes and comments, which the skim leaves.
    json_tokener *tok = json_tokener_new();
    sr_json obj(tok ? json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(size)) : nullptr);
    bool whole = tok && json_tokener_get_error(tok) == json_tokener_success && json_tokener_get_parse_end(tok) == size;
    if (tok)
        json_tokener_free(tok);
    json_object *v = nullptr;
    bool plain = text.find_first_of("\\'/") == std::string::npos && text.find("reply-id") == text.rfind("reply-id");
    if (whole && plain && obj && json_object_is_type(obj.get(), json_type_object) &&
        json_object_object_get_ex(obj.get(), "reply-id", &v) && json_object_is_type(v, json_type_string) &&
        static_cast<size_t>(json_object_get_string_len(v)) <= kMaxSkimmedText) {
        if (!found || out != std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v))))
            abort();
    }
    free(copy);
    return 0;
}
