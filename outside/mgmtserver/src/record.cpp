/*
 * Turns recorded requests and status records into one-line JSON with json-c. Each to_json builds a
 * tree under a json_ptr that owns the root and frees the whole tree on return. Fields added to an
 * object pass their ownership to it. The result string is copied out before the root, which owns
 * that buffer, is released.
 */
#include <json-c/json.h>

#include <memory>

#include "mgmtserver/mgmtserver.h"

namespace mgmtserver {

namespace {
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, JsonPut>;

// Passing the length keeps the whole string, embedded NUL bytes included.
json_object *text(const std::string &s) { return json_object_new_string_len(s.data(), static_cast<int>(s.size())); }
} // namespace

// Returns every value stored under name, in the container's order, and an empty vector when there
// is none.
std::vector<std::string> RequestRecord::header_values(const std::string &name) const {
    std::vector<std::string> values;
    const auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it)
        values.push_back(it->second);
    return values;
}

std::string RequestRecord::to_json() const {
    json_ptr o(json_object_new_object());
    json_object_object_add(o.get(), "method", text(method));
    json_object_object_add(o.get(), "path", text(path));
    json_object_object_add(o.get(), "query", text(query));
    json_object *h = json_object_new_object();
    // Headers are grouped by name into arrays, so a repeated header adds to the array that already
    // exists instead of replacing it.
    for (const auto &[name, value] : headers) {
        json_object *values = nullptr;
        if (!json_object_object_get_ex(h, name.c_str(), &values)) {
            values = json_object_new_array();
            json_object_object_add(h, name.c_str(), values);
        }
        json_object_array_add(values, text(value));
    }
    json_object_object_add(o.get(), "headers", h);
    json_object_object_add(o.get(), "body_length", json_object_new_int64(static_cast<int64_t>(body.size())));
    // Small bodies are kept whole so a reader can compare them; big ones only by their length.
    if (body.size() <= 4096)
        json_object_object_add(o.get(), "body", text(body));
    json_object_object_add(o.get(), "client_subject", text(client_subject));
    json_object_object_add(o.get(), "status", json_object_new_int(status));
    json_object_object_add(o.get(), "family", text(family));
    // A negative millis means no timing, and the key is left out.
    if (millis >= 0)
        json_object_object_add(o.get(), "millis", json_object_new_double(millis));
    return json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

std::string StatusRecord::to_json() const {
    json_ptr o(json_object_new_object());
    json_object_object_add(o.get(), "kind", text(kind));
    json_object_object_add(o.get(), "correlator", text(correlator));
    json_object_object_add(o.get(), "code", text(code));
    json_object_object_add(o.get(), "message", text(message));
    if (kind == "alert") {
        json_object_object_add(o.get(), "type", text(type));
        json_object_object_add(o.get(), "source", text(source));
    } else {
        // Status records of other kinds embed json as parsed JSON, so the record nests as
        // structure rather than as a quoted string.
        json_object_object_add(o.get(), "record", json_tokener_parse(json.c_str()));
    }
    json_object_object_add(o.get(), "times", json_object_new_int(times));
    return json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

} // namespace mgmtserver
