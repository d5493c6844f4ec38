// Values out of nested JSON objects by a path of keys, and the RAII wrapper of json-c objects.
#pragma once

#include <json-c/json.h>

#include <memory>
#include <string>

template <auto Fn> struct c_deleter {
    template <class T> void operator()(T *p) const noexcept {
        if (p)
            Fn(p);
    }
};
using json_ptr = std::unique_ptr<json_object, c_deleter<json_object_put>>;

// End marker of a key path.
#define DTN_JSON_END static_cast<const char *>(nullptr)

// Walks root by the keys (const char *, ended by DTN_JSON_END) and stores in out the value of every
// step that has the wanted type (json_type codes 1 boolean, 2 double, 3 int, 4 object, 5 array,
// 6 string): int for boolean and int, double, a borrowed text valid while root lives, or a new deep
// copy of an object or array (json_object *, the caller puts it). Returns 0 when every key was found;
// -1 otherwise (a missing key is logged at level 2 and a stored copy released and cleared).
int dtn_json_get(json_object *root, int type, void *out, ...);
// True when every key of the path exists; the type does not change the answer.
bool dtn_json_has(json_object *root, int type, ...);

// The text member key of obj, or nullptr when it is missing or not a text. Borrowed from obj.
const char *dtn_json_text(json_object *obj, const char *key);
// json-c's default text form of obj.
std::string dtn_json_string(json_object *obj);
// Parses exactly length bytes (stopping at a zero byte); nullptr when it is not one JSON value.
json_ptr dtn_json_parse(const char *text, size_t length);
