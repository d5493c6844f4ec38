// json-c handles and small readers shared by the intake and the report builders.
#pragma once

#include <json-c/json.h>

#include <memory>
#include <string>

namespace agentcore {

template <auto Fn> struct c_deleter {
    template <class T> void operator()(T *p) const noexcept {
        if (p)
            Fn(p);
    }
};
using json_ptr = std::unique_ptr<json_object, c_deleter<json_object_put>>;

// The member `key` of obj when it is of type t (borrowed), else nullptr.
inline json_object *member(json_object *obj, const char *key, json_type t) {
    json_object *v = nullptr;
    if (!obj || !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, t))
        return nullptr;
    return v;
}

// The compact text of a value, as it goes on the bus.
inline std::string to_text(json_object *obj) {
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

} // namespace agentcore
