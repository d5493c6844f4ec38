// JSON helpers: key-path getter and presence test.
#include "json_path.h"

#include <cstdarg>
#include <cstring>

#include "dtn_log.h"

namespace {
// Returns null when the printed text cannot be parsed again; the caller stores that null as it
// stands.
json_object *deep_copy(json_object *value) {
    // Printed and parsed again, so the copy shares nothing with root.
    return json_tokener_parse(json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN));
}
} // namespace

int dtn_json_get(json_object *root, int type, void *out, ...) {
    va_list ap;
    va_start(ap, out);
    int result = 0;
    bool stored_copy = false;
    json_object *at = root;
    // The walk goes on after a missing key with at set to null, so every later key is also
    // reported missing and logged, and the result stays -1.
    for (const char *key = va_arg(ap, const char *); key; key = va_arg(ap, const char *)) {
        json_object *next = nullptr;
        if (!at || !json_object_object_get_ex(at, key, &next)) {
            DTN_LOG(2, "No %s property in %s\n", key,
                    root ? json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN) : "(null)");
            result = -1;
            at = nullptr;
            continue;
        }
        at = next;
        // A type outside 1 to 6 still walks the whole path, but makes the call fail and stores
        // nothing.
        if (type < 1 || type > 6) {
            result = -1;
            continue;
        }
        // Any step of the wanted type is stored, not only the last key, so out ends with the
        // deepest matching value; a step of another type leaves out as it was.
        if (!out || !json_object_is_type(at, static_cast<json_type>(type)))
            continue;
        switch (type) {
        case json_type_boolean: *static_cast<int *>(out) = json_object_get_boolean(at) ? 1 : 0; break;
        case json_type_int: *static_cast<int *>(out) = json_object_get_int(at); break;
        case json_type_double: *static_cast<double *>(out) = json_object_get_double(at); break;
        case json_type_string: *static_cast<const char **>(out) = json_object_get_string(at); break;
        default: {
            auto **slot = static_cast<json_object **>(out);
            // An earlier step's copy is put before being replaced, so only the deepest object or
            // array copy survives and the caller owns just that one.
            if (stored_copy)
                json_object_put(*slot);
            *slot = deep_copy(at);
            stored_copy = true;
            break;
        }
        }
    }
    va_end(ap);
    // On failure only a copy made by this call is released; texts and numbers already written to
    // out stay there.
    if (result != 0 && stored_copy) {
        auto **slot = static_cast<json_object **>(out);
        json_object_put(*slot);
        *slot = nullptr;
    }
    return result;
}

bool dtn_json_has(json_object *root, int type, ...) {
    (void)type; // the answer does not depend on it
    va_list ap;
    va_start(ap, type);
    bool found = true;
    json_object *at = root;
    for (const char *key = va_arg(ap, const char *); key; key = va_arg(ap, const char *)) {
        // at is overwritten by each lookup, so the walk goes one level deeper per key; an empty
        // key list gives true.
        if (!at || !json_object_object_get_ex(at, key, &at)) {
            found = false;
            break;
        }
    }
    va_end(ap);
    return found;
}

const char *dtn_json_text(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!obj || !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

std::string dtn_json_string(json_object *obj) {
    // A null obj, or a null text from json-c, gives the empty string.
    const char *t = obj ? json_object_to_json_string(obj) : nullptr;
    return t ? t : "";
}

json_ptr dtn_json_parse(const char *text, size_t length) {
    if (!text)
        return nullptr;
    // A zero byte inside the given length ends the text there, so the size limit and the parse see
    // only the bytes before it.
    length = strnlen(text, length);
    // The limit keeps the length within the int that json_tokener_parse_ex takes.
    if (length > 64u * 1024u * 1024u)
        return nullptr;
    // One tokener per thread, reset around every text, so that its buffers are made once.
    thread_local std::unique_ptr<json_tokener, c_deleter<json_tokener_free>> tokener(json_tokener_new());
    json_tokener *tok = tokener.get();
    if (!tok)
        return nullptr;
    json_tokener_reset(tok);
    json_ptr obj(json_tokener_parse_ex(tok, text, static_cast<int>(length)));
    bool complete = obj && json_tokener_get_error(tok) == json_tokener_success;
    // The parse end is read before the reset below, which would discard it.
    size_t end = complete ? json_tokener_get_parse_end(tok) : 0;
    json_tokener_reset(tok); // drops what an unfinished text left behind
    if (!complete)
        return nullptr;
    // Nothing but white space may follow the value.
    for (size_t i = end; i < length; ++i)
        if (!strchr(" \t\r\n", text[i]))
            return nullptr;
    return obj;
}
