// JSON key-path helpers: a typed read and a presence test along a path of object keys, a string
// setter that can save the document, and a formatting helper.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "relay.h"

namespace {
// Reads and writes values at the end of a path of object keys in a json-c tree, the path given as
// variadic C strings ending with a null pointer. json_get_value stores a scalar through out and
// deep-copies an object or array, which the caller then owns. json_has_path only tests that every
// key exists. json_set_value replaces a string value and can write the whole document to a file
// and sync. plain_text renders objects for log lines, and utils_asprintf returns a formatted
// string allocated by vasprintf, which the caller frees.
const char *plain_text(json_object *obj) {
    return obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN) : "(null)";
}

// Returns null when the copy fails, and the caller must release a copy it receives.
json_object *deep_copy(json_object *value) {
    // The copy shares nothing with the message.
    json_object *copy = nullptr;
    return json_object_deep_copy(value, &copy, nullptr) == 0 ? copy : nullptr;
}
}  // namespace

// The type is one of json-c's json_type values, and only 1 to 6 (boolean through string) can
// match. A match at any level along the path stores the value and sets 0. A missing key sets -1
// and makes every later key miss too. A returned string points into obj and lives only as long as
// obj does.
extern "C" int json_get_value(json_object *obj, int type, void *out, ...) {
    if (!out) {
        DTN_LOG(0, "Wrong Value");
        return -1;
    }
    bool container = type == json_type_object || type == json_type_array;
    if (container)
        *static_cast<json_object **>(out) = nullptr;
    va_list ap;
    va_start(ap, out);
    int result = -1;
    json_object *at = obj;
    json_object *container_found = nullptr;  // copied once the walk is over: only the last one is kept
    for (const char *key = va_arg(ap, const char *); key; key = va_arg(ap, const char *)) {
        json_object *next = nullptr;
        if (!at || !json_object_is_type(at, json_type_object) || !json_object_object_get_ex(at, key, &next)) {
            DTN_LOG(2, "No %s property in %s\n", key, plain_text(obj));
            result = -1;
            at = nullptr;
            continue;
        }
        at = next;
        if (type < 1 || type > 6) {
            result = -1;
            continue;
        }
        if (!json_object_is_type(at, static_cast<json_type>(type)))
            continue;
        switch (type) {
        case json_type_boolean: *static_cast<int *>(out) = json_object_get_boolean(at) ? 1 : 0; break;
        case json_type_int: *static_cast<int *>(out) = json_object_get_int(at); break;
        case json_type_double: *static_cast<double *>(out) = json_object_get_double(at); break;
        case json_type_string: *static_cast<const char **>(out) = json_object_get_string(at); break;
        default: container_found = at; break;
        }
        result = 0;
    }
    va_end(ap);
    if (result == 0 && container) {
        *static_cast<json_object **>(out) = deep_copy(container_found);
        if (!container_found || !*static_cast<json_object **>(out))
            result = -1;
    }
    return result;
}

// An empty path gives 1, and a null obj with a non-empty path gives 0.
extern "C" int json_has_path(json_object *obj, int type, ...) {
    (void)type;  // the type does not change the answer
    va_list ap;
    va_start(ap, type);
    json_object *at = obj;
    int found = 1;
    for (const char *key = va_arg(ap, const char *); key; key = va_arg(ap, const char *)) {
        json_object *next = nullptr;
        if (!at || !json_object_is_type(at, json_type_object) || !json_object_object_get_ex(at, key, &next)) {
            found = 0;
            break;
        }
        at = next;
    }
    va_end(ap);
    return found;
}

// Only string values are replaced, by deleting the key and adding a new string under it. When file
// is given, the whole root is written and synced even if the path failed. A failed write also
// gives -1.
extern "C" int json_set_value(json_object *root, const char *file, int type, const char *value, ...) {
    va_list ap;
    va_start(ap, value);
    int result = -1;
    json_object *parent = nullptr;
    json_object *at = root;
    for (const char *key = va_arg(ap, const char *); key; key = va_arg(ap, const char *)) {
        json_object *next = nullptr;
        if (!at || !json_object_is_type(at, json_type_object) || !json_object_object_get_ex(at, key, &next)) {
            DTN_LOG(0, "No %s property in %s\n", key, plain_text(root));
            result = -1;
            at = nullptr;
            continue;
        }
        parent = at;
        at = next;
        if (!json_object_is_type(at, static_cast<json_type>(type)))
            continue;
        if (type != json_type_string || !value) {
            result = -1;
            continue;
        }
        json_object *fresh = json_object_new_string(value);
        if (!fresh) {
            result = -1;
            continue;
        }
        json_object_object_del(parent, key);
        // json_object_object_add takes the new string only on success, so on failure it is
        // released here.
        if (json_object_object_add(parent, key, fresh) != 0) {
            json_object_put(fresh);
            result = -1;
            at = nullptr;
            continue;
        }
        at = fresh;
        result = 0;
    }
    va_end(ap);
    if (file) {
        if (json_object_to_file_ext(file, root, JSON_C_TO_STRING_PRETTY) != 0)
            result = -1;
        sync();
    }
    return result;
}

extern "C" char *utils_asprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    int n = vasprintf(&out, fmt, ap);
    va_end(ap);
    // On failure vasprintf leaves out undefined, so only the return count is trusted.
    return n < 0 ? nullptr : out;
}
