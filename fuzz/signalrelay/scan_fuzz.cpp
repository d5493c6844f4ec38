// The walk over a request text that runs before it is parsed: whatever the text, it stays inside it;
// for a text that json-c parses whole, it finds the reply-id json-c finds (and tells when there are
// two, which json-c cannot), and it counts at least as many values as json-c builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "relay.h"

namespace {
size_t values_of(json_object *v) {
    size_t n = 1;
    if (json_object_is_type(v, json_type_array)) {
        for (size_t i = 0, len = json_object_array_length(v); i < len; ++i)
            n += values_of(json_object_array_get_idx(v, i));
    } else if (json_object_is_type(v, json_type_object)) {
        json_object_object_foreach(v, key, value) {
            (void)key;
            n += values_of(value);
        }
    }
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dtn_dbg_level = -2;
    // A copy of exactly the input's length, so that a read past its end is caught.
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    if (!copy)
        return 0;
    if (size)
        memcpy(copy, data, size);
    const size_t n = strnlen(copy, size);  // as the agent takes a message text
    const request_scan scan = scan_request(copy, n);
    if (scan.has_reply_id && (scan.reply_ids != 1 || !scan.plain))
        abort();
    if (scan.plain) {
        json_tokener *tok = json_tokener_new();
        sr_json obj(tok ? json_tokener_parse_ex(tok, copy, static_cast<int>(n)) : nullptr);
        bool whole = tok && json_tokener_get_error(tok) == json_tokener_success && json_tokener_get_parse_end(tok) == n;
        if (tok)
            json_tokener_free(tok);
        if (whole && obj) {
            if (values_of(obj.get()) > scan.values + 1)
                abort();
            json_object *v = nullptr;
            bool member = json_object_is_type(obj.get(), json_type_object) &&
                          json_object_object_get_ex(obj.get(), "reply-id", &v);
            if (member != (scan.reply_ids > 0))
                abort();
            if (scan.reply_ids == 1) {
                bool text = json_object_is_type(v, json_type_string);
                size_t len = text ? static_cast<size_t>(json_object_get_string_len(v)) : 0;
                // Written, a byte of the value takes at most six bytes (\u0041).
                if (scan.has_reply_id && (!text || scan.reply_id != json_object_get_string(v) || len > kMaxReplyIdBytes))
                    abort();
                if (!scan.has_reply_id && text && len <= kMaxReplyIdBytes / 6)
                    abort();
            }
        }
    }
    free(copy);
    return 0;
}
