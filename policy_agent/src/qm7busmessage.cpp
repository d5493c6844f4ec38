// Readers of the fields of the bus messages the policy agent handles. Results are borrowed from the
// message object; nothing here frees or keeps anything.
#include <cstdlib>
#include <cstring>

#include "pa_internal.hpp"

namespace {

// Walks the keys (NULL-terminated) from root; every value of the wanted type met on the way is stored
// through store (the deepest wins). 0 when every key was found.
template <class Store> int lookup(json_object *root, json_type wanted, va_list ap, Store store) {
    // With no keys at all the result is 0 and store is never called, so the caller's output keeps
    // whatever it held before.
    const char *key = va_arg(ap, const char *);
    if (!key)
        return 0;
    json_object *cur = root;
    bool missing = false;
    for (; key; key = va_arg(ap, const char *)) {
        json_object *next = nullptr;
        // A key is found only when the current value is an object that holds it. Once one key is
        // missing, cur becomes null, so every later key also counts as missing and logs its own
        // warning. The walk still reads every key up to the terminating null.
        if (cur && json_object_is_type(cur, json_type_object) && json_object_object_get_ex(cur, key, &next)) {
            cur = next;
            // Store runs for each value on the path that has the wanted type, not only the last.
            // For example, with json_type_object and keys "body","package", store runs for body
            // and then for package.
            if (cur && json_object_is_type(cur, wanted))
                store(cur);
        } else {
            missing = true;
            PA_LOG(PA_WARN, "No %s property in %s", key, root ? json_object_to_json_string(root) : "null");
            cur = nullptr;
        }
    }
    // The result is -1 when any key was missing, even if store already ran for an earlier value on
    // the path.
    return missing ? -1 : 0;
}

// Unused trailing keys default to null, which ends the key list. string_at(m, out, "type")
// therefore walks only "type".
int string_at(json_object *m, const char **out, const char *k1, const char *k2 = nullptr, const char *k3 = nullptr) {
    return pa_json_get_string(m, json_type_string, out, k1, k2, k3, nullptr);
}

// Ids are strings in the message and are parsed with strtol. "42abc" matches 42, and an id without
// leading digits parses as 0.
bool id_matches(json_object *campaign, int campaign_id) {
    json_object *id = nullptr;
    if (!json_object_object_get_ex(campaign, "id", &id) || !json_object_is_type(id, json_type_string))
        return false;
    return strtol(json_object_get_string(id), nullptr, 10) == campaign_id;
}

} // namespace

// The second parameter is ignored. On failure, out keeps its previous value or a boolean met on
// the way; it is not reset as it is in the string and array readers.
int pa_json_get_bool(json_object *root, int, int *out, ...) {
    va_list ap;
    va_start(ap, out);
    int rc = lookup(root, json_type_boolean, ap, [&](json_object *v) {
        if (out)
            *out = json_object_get_boolean(v) ? 1 : 0;
    });
    va_end(ap);
    return rc;
}

// Same walk for integers. out is left untouched on failure.
int pa_json_get_int(json_object *root, int, int *out, ...) {
    va_list ap;
    va_start(ap, out);
    int rc = lookup(root, json_type_int, ap, [&](json_object *v) {
        if (out)
            *out = json_object_get_int(v);
    });
    va_end(ap);
    return rc;
}

int pa_json_get_string(json_object *root, int, const char **out, ...) {
    va_list ap;
    va_start(ap, out);
    int rc = lookup(root, json_type_string, ap, [&](json_object *v) {
        if (out)
            *out = json_object_get_string(v);
    });
    va_end(ap);
    // The reset matters when store ran on an earlier value. For example, if "body" is itself a
    // string, it is stored, then "package" is missing, and out must not keep the body text.
    if (rc != 0 && out)
        *out = nullptr;
    return rc;
}

// The result is borrowed from root. It is null on failure.
int pa_json_get_array(json_object *root, int, json_object **out, ...) {
    va_list ap;
    va_start(ap, out);
    int rc = lookup(root, json_type_array, ap, [&](json_object *v) {
        if (out)
            *out = v;
    });
    va_end(ap);
    if (rc != 0 && out)
        *out = nullptr;
    return rc;
}

// type both filters the walk and picks the cast, so out must point to an int for boolean and int,
// a double for double, a json_object* for object and array, and a const char* for string. For any
// other type the walk runs but nothing is written.
int pa_json_get_property(json_object *root, int type, void *out, ...) {
    va_list ap;
    va_start(ap, out);
    int rc = lookup(root, static_cast<json_type>(type), ap, [&](json_object *v) {
        if (!out)
            return;
        switch (type) {
        case json_type_boolean:
            *static_cast<int *>(out) = json_object_get_boolean(v) ? 1 : 0;
            break;
        case json_type_double:
            *static_cast<double *>(out) = json_object_get_double(v);
            break;
        case json_type_int:
            *static_cast<int *>(out) = json_object_get_int(v);
            break;
        case json_type_object:
        case json_type_array:
            *static_cast<json_object **>(out) = v;
            break;
        case json_type_string:
            *static_cast<const char **>(out) = json_object_get_string(v);
            break;
        default:
            break;
        }
    });
    va_end(ap);
    // In json-c's enum, object, array and string are the last three values. Only pointer outputs
    // are reset; int and double outputs keep their value.
    if (rc != 0 && out && type >= json_type_object && type <= json_type_string)
        *static_cast<void **>(out) = nullptr;
    return rc;
}

// "type" sits at the top level. Every other reader here looks under "body". The strings are
// borrowed from m.
int pa_get_type(json_object *m, const char **out) { return string_at(m, out, "type"); }
int pa_get_package_name(json_object *m, const char **out) { return string_at(m, out, "body", "package", "name"); }
int pa_get_package_version(json_object *m, const char **out) { return string_at(m, out, "body", "package", "version"); }
int pa_get_reference(json_object *m, const char **out) { return string_at(m, out, "body", "reference"); }
int pa_get_scope(json_object *m, const char **out) { return string_at(m, out, "body", "scope"); }
int pa_get_stage(json_object *m, const char **out) { return string_at(m, out, "body", "stage"); }
// out is left unchanged when the flag is missing.
int pa_get_satisfied(json_object *m, int *out) {
    return pa_json_get_bool(m, json_type_boolean, out, "body", "satisfied", nullptr);
}
int pa_get_campaign_id(json_object *m, const char **out) { return string_at(m, out, "body", "campaign", "id"); }
int pa_get_package_status(json_object *m, const char **out) { return string_at(m, out, "body", "package", "status"); }
int pa_get_package_type(json_object *m, const char **out) { return string_at(m, out, "body", "package", "type"); }

json_object *pa_get_campaign_targets(json_object *m) {
    if (!m)
        return nullptr;
    json_object *targets = nullptr;
    // The return code is not needed because targets is reset to null on any failure.
    pa_json_get_array(m, json_type_array, &targets, "body", "campaign", "targets", nullptr);
    return targets;
}

int pa_campaign_executing(json_object *m, int campaign_id, int *out) {
    json_object *campaigns = nullptr;
    // The array itself must exist. An empty array passes this check but then matches no campaign,
    // so the result is -1.
    if (pa_json_get_array(m, json_type_array, &campaigns, "body", "campaigns", nullptr) != 0 || !campaigns) {
        PA_LOG(PA_WARN, "Invalid jsonObj: %s", m ? json_object_to_json_string(m) : "null");
        return -1;
    }
    size_t n = json_object_array_length(campaigns);
    for (size_t i = 0; i < n; ++i) {
        json_object *c = json_object_array_get_idx(campaigns, i);
        // Only the first campaign with a matching id is used. out is untouched when none matches.
        if (id_matches(c, campaign_id))
            return pa_json_get_bool(c, json_type_boolean, out, "executing", nullptr);
    }
    return -1;
}

int pa_campaign_failed(json_object *m, int campaign_id, const passed_table *table) {
    json_object *campaigns = nullptr;
    if (pa_json_get_array(m, json_type_array, &campaigns, "body", "campaigns", nullptr) != 0 || !campaigns) {
        PA_LOG(PA_WARN, "Invalid jsonObj: %s", m ? json_object_to_json_string(m) : "null");
        return -1;
    }
    // The result stays -1 unless some matching campaign has a targets array. Each such campaign
    // sets it back to 0, so with duplicate ids the last one with targets decides.
    int result = -1;
    size_t n = json_object_array_length(campaigns);
    for (size_t i = 0; i < n; ++i) {
        json_object *c = json_object_array_get_idx(campaigns, i);
        if (!id_matches(c, campaign_id))
            continue;
        json_object *targets = nullptr;
        if (pa_json_get_array(c, json_type_array, &targets, "targets", nullptr) != 0 || !targets) {
            PA_LOG(PA_WARN, "Invalid jsonObj: %s", json_object_to_json_string(m));
            continue;
        }
        size_t count = json_object_array_length(targets);
        PA_LOG(PA_INFO, "target length is : %d", static_cast<int>(count));
        result = 0;
        // This is used only in the log line below.
        const char *id_text = json_object_get_string(json_object_object_get(c, "id"));
        for (size_t t = 0; t < count; ++t) {
            json_object *target = json_object_array_get_idx(targets, t);
            // An update-status of another type is as good as missing.
            json_object *pkg = nullptr, *status_obj = nullptr;
            int status = 0;
            // The explicit type check makes a non-integer status a failure. The status value
            // itself is only logged and never decides the result.
            if (!json_object_object_get_ex(target, "package", &pkg) ||
                !json_object_object_get_ex(pkg, "update-status", &status_obj) ||
                !json_object_is_type(status_obj, json_type_int) ||
                pa_json_get_int(target, json_type_int, &status, "package", "update-status", nullptr) != 0) {
                PA_LOG(PA_ERR, "No update-status found in blob");
                result = -1;
                continue;
            }
            PA_LOG(PA_INFO, "Update status: %d for campaign ID %s", status, id_text);
            const char *name = nullptr;
            // A target whose name is not in the table, or a null table, does not fail the
            // campaign. Only an entry marked failed does.
            if (pa_json_get_string(target, json_type_string, &name, "package", "name", nullptr) == 0 && name && table) {
                auto it = table->find(name);
                if (it != table->end() && it->second.failed)
                    result = -1;
            }
        }
    }
    return result;
}
