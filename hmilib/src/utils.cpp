// Typed field access along a path of object keys, and one getter per message field the agent reads.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "panelbridge_json.h"

namespace {

bool is_pointer_code(int type) { return type == json_type_object || type == json_type_array || type == json_type_string; }

// Stores value into out as the type code asks (value has that type, or the code is 255).
void store(json_object *value, int type, void *out) {
    switch (type) {
    case json_type_boolean: *static_cast<uint8_t *>(out) = json_object_get_boolean(value) ? 1 : 0; break;
    case json_type_double: *static_cast<double *>(out) = json_object_get_double(value); break;
    case json_type_int: *static_cast<int32_t *>(out) = json_object_get_int(value); break;
    case json_type_object:
    case json_type_array: *static_cast<json_object **>(out) = value; break;
    case json_type_string: *static_cast<const char **>(out) = json_object_get_string(value); break;
    case HMI_JSON_INT64: *static_cast<int64_t *>(out) = json_object_get_int64(value); break;
    default: break;
    }
}

// Walks root one key at a time, the first key given as an argument and the rest read from ap until
// a null pointer, so the list must end with a null pointer. For example, the keys "body",
// "campaign", "id" on {"body":{"campaign":{"id":"7"}}} write "7" to out. The walk returns -1 as
// soon as a step's container is not an object or lacks the key. It returns 0 otherwise, even when
// nothing was stored.
int get_path(json_object *root, int type, void *out, const char *key, va_list ap) {
    json_object *current = root;
    // The following key is fetched before this one is looked up, so each step knows whether it is
    // on the last key.
    for (const char *next = nullptr; key; key = next) {
        next = va_arg(ap, const char *);
        json_object *value = nullptr;
        if (!json_object_is_type(current, json_type_object) || !json_object_object_get_ex(current, key, &value)) {
            HMI_DEBUG("No %s property in %s", key,
                      redact_message(json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN)).c_str());
            // A miss nulls only pointer-typed outputs. A miss leaves boolean, int and double
            // outputs as the caller set them.
            if (out && is_pointer_code(type))
                *static_cast<void **>(out) = nullptr;
            return -1;
        }
        // A key that holds JSON null at any depth ends the walk with success. Pointer outputs read
        // NULL and scalar outputs keep their old value.
        if (!value) { // JSON null
            if (out && is_pointer_code(type))
                *static_cast<void **>(out) = nullptr;
            return 0;
        }
        // Only the value at the last key is the field: an object on the way is not what was asked for
        // even when an object was (a "version-list" of another type must not read as its "package").
        if (!next && out && (type == HMI_JSON_INT64 || json_object_is_type(value, static_cast<json_type>(type))))
            store(value, type, out);
        current = value;
    }
    return 0;
}

} // namespace

extern "C" {

// This is the exported variadic form of get_path, and its key list must end with a null pointer.
PANELBRIDGE_API int json_get_property(json_object *root, int type, void *out, const char *key, ...) {
    va_list ap;
    va_start(ap, key);
    int rc = get_path(root, type, out, key, ap);
    va_end(ap);
    return rc;
}

// The macro appends the null pointer that ends the key list, so a getter's keys are just the path.
#define PANELBRIDGE_DEFINE_GETTER(name, code, type, ...)                                               \
    PANELBRIDGE_API int name(json_object *message, type *out) {                                       \
        return json_get_property(message, code, out, __VA_ARGS__, nullptr);                            \
    }
// With a null version the getter fails and zeroes *out for pointer codes. Otherwise it reads
// body.package.version-list.<version>.<key>.
#define PANELBRIDGE_DEFINE_VERSION_GETTER(name, code, type, key)                                       \
    PANELBRIDGE_API int name(json_object *message, const char *version, type *out) {                   \
        if (!version) {                                                                                \
            if (out && is_pointer_code(code))                                                          \
                memset(static_cast<void *>(out), 0, sizeof *out);                                      \
            return -1;                                                                                 \
        }                                                                                              \
        return json_get_property(message, code, out, "body", "package", "version-list", version, key, \
                                 nullptr);                                                             \
    }
PANELBRIDGE_GETTERS(PANELBRIDGE_DEFINE_GETTER)
PANELBRIDGE_VERSION_GETTERS(PANELBRIDGE_DEFINE_VERSION_GETTER)

PANELBRIDGE_API int get_pkg_campaignID_from_json(json_object *message, uint32_t *id) {
    const char *text = nullptr;
    // Both a missing path (-1) and a JSON null (0 with text NULL) fail here, and in both cases *id
    // is left untouched.
    if (json_get_property(message, json_type_string, &text, "body", "campaign", "id", nullptr) != 0 || !text)
        return -1;
    unsigned value = 0;
    // The id must start as an unsigned decimal. With "42" *id becomes 42, and with "abc" *id
    // becomes 0 and the call returns -1.
    if (sscanf(text, "%u", &value) != 1) {
        if (id)
            *id = 0;
        return -1;
    }
    if (id)
        *id = value;
    return 0;
}

} // extern "C"
