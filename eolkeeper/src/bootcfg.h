// The boot configuration (eolkeeper.json): typed reads by key path, with $NAME references to the
// environment expanded in every string. The file is parsed afresh on every read, so a change made by
// the provisioning tool is seen at the next read; the boot helper never writes it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <json-c/json.h>

namespace eolk {

struct json_put {
    void operator()(json_object *o) const noexcept { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// JSON types of a read, numbered as the configuration's users number them.
enum class CfgType { Boolean = 1, Double = 2, Integer = 3, Object = 4, Array = 5, String = 6 };

// One value read from the configuration. Only the member of the asked type is set.
struct CfgValue {
    bool found = false;  // false when the value had another type (the read still succeeds)
    bool boolean = false;
    double number = 0;
    long long integer = 0;
    json_ptr object;   // object or array: a parsed copy owned by the caller
    std::string text;  // string: expanded
};

// Follows the key path in file and converts the last value. 0, or -1 when the file cannot be parsed,
// a key is missing or a string cannot be expanded (each logged).
[[nodiscard]] int cfg_read(const std::string &file, CfgType type, std::initializer_list<const char *> keys,
                           CfgValue &out);

// Shorthands: 0 and the value when it exists with that type, else -1.
[[nodiscard]] int cfg_string(const std::string &file, std::initializer_list<const char *> keys, std::string &out);
[[nodiscard]] int cfg_object(const std::string &file, std::initializer_list<const char *> keys, json_ptr &out);
[[nodiscard]] int cfg_int(const std::string &file, std::initializer_list<const char *> keys, long long &out);

// Replaces every $NAME (letters, digits, '_') by the variable's value. False when a variable is not
// set, the result is empty or longer than kMaxExpanded (each logged); out is then unchanged.
constexpr size_t kMaxExpanded = 1023;
[[nodiscard]] bool expand_env(const std::string &text, std::string &out);

// The keys of the object "app_list" of the supervisor configuration, in file order. Empty (and
// "No config" logged) when there is none.
std::vector<std::string> app_names(const std::string &file);

// Joins the names with "," (the form the stop list takes).
std::string join_names(const std::vector<std::string> &names);

// A path from parts joined with one "/" (none added after a part that ends with "/").
std::string join_path(std::initializer_list<std::string> parts);

}  // namespace eolk
