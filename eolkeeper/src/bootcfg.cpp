// Typed reads of the boot configuration and $NAME expansion.
#include "bootcfg.h"

#include <cctype>
#include <cstdlib>

#include "basekit_log.h"

namespace eolk {

// Copies text, replacing each '$' and the run of letters, digits and underscores after it with
// that environment variable's value. For example, "$ORVIX_DATA_DIR/etc" with ORVIX_DATA_DIR=/d
// gives "/d/etc". An unset name, an empty result or a result longer than kMaxExpanded returns
// false with out unchanged.
bool expand_env(const std::string &text, std::string &out) {
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '$') {
            result += c;
            ++i;
            continue;
        }
        size_t start = ++i;
        while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
            ++i;
        std::string name = text.substr(start, i - start);
        const char *value = getenv(name.c_str());
        if (!value) {
            dbglog(LOGGIT_ERR, "Failed to find env $%s\n", name.c_str());
            return false;
        }
        result += value;
        // Stops substituting once past the limit. The check after the loop then rejects the text,
        // and it also catches text that grew too long from plain characters alone.
        if (result.size() > kMaxExpanded)
            break;
    }
    if (result.empty())
        return false;
    if (result.size() > kMaxExpanded) {
        dbglog(LOGGIT_ERR, "Expanded text is longer than %zu characters\n", kMaxExpanded);
        return false;
    }
    out = std::move(result);
    return true;
}

// Follows keys from the document root, each one naming a member of an object. A missing member or
// a non-object on the way returns -1. A value of another type returns 0 with found false. A string
// value is expanded, and a failed expansion returns -1. out is assigned only on a 0 return.
int cfg_read(const std::string &file, CfgType type, std::initializer_list<const char *> keys, CfgValue &out) {
    json_ptr root(json_object_from_file(file.c_str()));
    if (!root) {
        dbglog(LOGGIT_ERR, "Invalid config file %s", file.c_str());
        return -1;
    }
    json_object *cur = root.get();
    for (const char *key : keys) {
        json_object *next = nullptr;
        if (!json_object_is_type(cur, json_type_object) || !json_object_object_get_ex(cur, key, &next)) {
            // The file's text is not logged: it holds pass phrases and keys of the tree.
            dbglog(LOGGIT_INFO, "No %s property in %s\n", key, file.c_str());
            return -1;
        }
        cur = next;
    }
    CfgValue v;
    switch (type) {
    case CfgType::Boolean:
        if ((v.found = json_object_is_type(cur, json_type_boolean)))
            v.boolean = json_object_get_boolean(cur);
        break;
    case CfgType::Double:
        if ((v.found = json_object_is_type(cur, json_type_double)))
            v.number = json_object_get_double(cur);
        break;
    case CfgType::Integer:
        if ((v.found = json_object_is_type(cur, json_type_int)))
            v.integer = json_object_get_int64(cur);
        break;
    case CfgType::Object:
    case CfgType::Array:
        if ((v.found = json_object_is_type(cur, type == CfgType::Object ? json_type_object : json_type_array)))
            v.object.reset(json_object_get(cur));  // keeps the value alive once the document is released
        break;
    case CfgType::String:
        if ((v.found = json_object_is_type(cur, json_type_string))) {
            if (!expand_env(json_object_get_string(cur), v.text))
                return -1;
        }
        break;
    }
    out = std::move(v);
    return 0;
}

// Like cfg_object and cfg_int, this treats a missing path and a wrong type alike as -1 and leaves
// out untouched.
int cfg_string(const std::string &file, std::initializer_list<const char *> keys, std::string &out) {
    CfgValue v;
    if (cfg_read(file, CfgType::String, keys, v) != 0 || !v.found)
        return -1;
    out = std::move(v.text);
    return 0;
}

int cfg_object(const std::string &file, std::initializer_list<const char *> keys, json_ptr &out) {
    CfgValue v;
    if (cfg_read(file, CfgType::Object, keys, v) != 0 || !v.found)
        return -1;
    out = std::move(v.object);
    return 0;
}

int cfg_int(const std::string &file, std::initializer_list<const char *> keys, long long &out) {
    CfgValue v;
    if (cfg_read(file, CfgType::Integer, keys, v) != 0 || !v.found)
        return -1;
    out = v.integer;
    return 0;
}

// Returns the member names of the top-level "app_list" object in the object's order. A missing
// list and an empty one both log "No config" and yield an empty vector.
std::vector<std::string> app_names(const std::string &file) {
    std::vector<std::string> names;
    json_ptr list;
    if (cfg_object(file, {"app_list"}, list) == 0) {
        json_object_object_foreach(list.get(), key, val) {
            (void)val;
            names.emplace_back(key);
        }
    }
    if (names.empty())
        dbglog(LOGGIT_ERR, "No config\n");
    return names;
}

// Comma-separated with no spaces, e.g. {"a","b"} gives "a,b" and no names gives "".
std::string join_names(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &n : names) {
        if (!out.empty())
            out += ',';
        out += n;
    }
    return out;
}

// Adds '/' before a part only when the text so far is empty or does not end in '/'. So
// {"/d","etc"} and {"/d/","etc"} both give "/d/etc", {"","etc"} gives "/etc", and {"/d","/etc"}
// gives "/d//etc", because a part's leading slash is kept.
std::string join_path(std::initializer_list<std::string> parts) {
    std::string out;
    bool first = true;
    for (const auto &p : parts) {
        if (!first && (out.empty() || out.back() != '/'))
            out += '/';
        out += p;
        first = false;
    }
    return out;
}

}  // namespace eolk
