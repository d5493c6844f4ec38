/*
 * Turns the JSON body of an update agent's status report into a qm7_status record, checking the
 * fields that the caller's requirement bits ask for. parse_qm7_status clears the record first,
 * then reads either the campaign object or the package object. The package fields come from that
 * object, while sequence, network and duration come from the body. Each requirement is checked
 * right after its field is read. The first failing check releases the whole record through fail
 * and free_qm7_status and returns its bit. A parse that succeeds always allocates the four version
 * collections, even when the report has no version-list.
 */
#include "runtime/qm7_status.h"

#include <json-c/json.h>
#include <string.h>

#include <initializer_list>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/json_build.h"
#include "core/log.h"

namespace {

// One entry of the status text table; several texts share one code.
struct status_name {
    const char *text;
    int32_t code;
};
// Searched in order and the first exact match wins; a status text that is not in the table leaves
// the record at QM7S_NONE.
constexpr status_name status_names[] = {
    {"INSTALL_PENDING", QM7S_INSTALL_PENDING},     {"DOWNLOAD_CONSENT", QM7S_INSTALL_PENDING},
    {"INSTALL_COMPLETED", QM7S_INSTALL_COMPLETED}, {"INSTALL_READY", QM7S_INSTALL_READY},
    {"INSTALL_ABORTED", QM7S_INSTALL_ABORTED},     {"DOWNLOAD_DENIED", QM7S_INSTALL_ABORTED},
    {"INSTALL_IN_PROGRESS", QM7S_INSTALL_IN_PROGRESS}, {"INSTALL_FAILED", QM7S_INSTALL_FAILED},
    {"PACKAGE_REMOVED", QM7S_PACKAGE_REMOVED},     {"INSTALL_POSTPONED", QM7S_INSTALL_POSTPONED},
    {"DOWNLOAD_POSTPONED", QM7S_INSTALL_POSTPONED}, {"INSTALL_ROLLBACK", QM7S_INSTALL_ROLLBACK},
    {"CURRENT_REPORT", QM7S_CURRENT_REPORT},       {"DOWNLOAD_REPORT", QM7S_DOWNLOAD_REPORT},
};

// Returns the named member of obj when obj is an object and the member has the given type, else
// nullptr. A null obj also gives nullptr, so calls can be nested, as in the network lookup.
json_object *member(json_object *obj, const char *name, json_type type) {
    json_object *v = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, name, &v))
        return nullptr;
    return json_object_is_type(v, type) ? v : nullptr;
}

// A member's text, copied; NULL when it is absent, no string, or a string holding a NUL (names,
// versions and ids become node paths and file names: cut short they would name others).
char *text_copy(json_object *obj, const char *name) {
    return f_strdup(json_whole_text(member(obj, name, json_type_string)));
}

// 0 absent or not a boolean, 1 true, 2 false.
int boolean(json_object *obj, const char *name) {
    json_object *v = member(obj, name, json_type_boolean);
    return v ? (json_object_get_boolean(v) ? 1 : 2) : 0;
}

// Common exit of a failed requirement. check only numbers the failing test for the debug line, and
// bit becomes the result. The record is released, so the caller holds nothing after a failure.
int fail(qm7_status *status, int check, int bit) {
    if (debug)
        NA_LOG(LOG_DEBUG, nullptr, "parsing failed at %d: %d", check, bit);
    free_qm7_status(status);
    return bit;
}

}  // namespace

extern "C" void free_qm7_status(qm7_status *s) {
    if (!s)
        return;
    for (char *text : {s->campaign_id, s->type, s->name, s->version, s->file, s->sha256, s->delta_cap,
                       s->rollback_version, s->installation_id, s->message})
        free(text);
    for (json_object *v : {s->downloaded, s->incremental_failed, s->rollback_versions, s->download_reports,
                           s->network, s->ecu_data, s->ecu_failure})
        json_object_put(v);
    memset(s, 0, sizeof *s);
}

extern "C" int parse_qm7_status(json_object *body, qm7_status *s, int required, const char *package_name) {
    // Clearing first lets fail and free_qm7_status release the record at any point of parsing,
    // whatever the caller's struct held before.
    memset(s, 0, sizeof *s);
    json_object *p;
    // With QM7R_CAMPAIGN the campaign object stands in for the package object, so type, name,
    // status and the rest below are read from it. Without that bit, a missing package object fails
    // with QM7R_NO_PACKAGE whatever else is required.
    if (required & QM7R_CAMPAIGN) {
        p = member(body, "campaign", json_type_object);
        if (!p || !(s->campaign_id = text_copy(p, "id")))
            return fail(s, 1, QM7R_CAMPAIGN);
    } else {
        p = member(body, "package", json_type_object);
        if (!p)
            return fail(s, 2, QM7R_NO_PACKAGE);
    }
    if (json_object *seq = member(body, "sequence", json_type_int))
        s->sequence = json_object_get_int64(seq);
    if (json_object *net = member(member(body, "network", json_type_object), "interface", json_type_object))
        s->network = json_object_get(net);

    s->type = text_copy(p, "type");
    if ((required & QM7R_TYPE) && !s->type)
        return fail(s, 3, QM7R_TYPE);
    s->name = text_copy(p, "name");
    if ((required & QM7R_NAME) && !s->name)
        return fail(s, 4, QM7R_NAME);
    if (json_object *m = member(p, "message", json_type_string))
        s->message = f_strdup(json_object_get_string(m));  // free text, only shown
    s->installation_id = text_copy(p, "installation-id");
    // This runs after the name requirement, so with QM7R_NAME set s->name is never null here;
    // without QM7R_NAME, package_name is not compared.
    if ((required & QM7R_NAME) && package_name && strcmp(package_name, s->name) != 0)
        return fail(s, 5, QM7R_NAME);
    s->delta_cap = text_copy(p, "delta-cap");
    if ((required & QM7R_DELTA_CAP) && !s->delta_cap)
        return fail(s, 6, QM7R_DELTA_CAP);
    s->rollback_version = text_copy(p, "rollback-version");
    if ((required & QM7R_ROLLBACK_VERSION) && !s->rollback_version)
        return fail(s, 7, QM7R_ROLLBACK_VERSION);

    json_object *v = nullptr;
    // Both ecu members are kept whatever their JSON type, and each flag is set by presence alone.
    if (json_object_is_type(p, json_type_object) && json_object_object_get_ex(p, "ecu-data", &v)) {
        s->ecu_data = json_object_get(v);
        s->flags |= QM7F_ECU_DATA;
    }
    if (json_object_object_get_ex(p, "ecu-failure", &v)) {
        s->ecu_failure = json_object_get(v);
        s->flags |= QM7F_ECU_FAILURE;
    }

    if (const char *t = json_whole_text(member(p, "status", json_type_string))) {
        for (const auto &n : status_names)
            if (strcmp(n.text, t) == 0) {
                s->status = n.code;
                break;
            }
    }
    if ((required & QM7R_STATUS) && s->status == QM7S_NONE)
        return fail(s, 8, QM7R_STATUS);

    if (boolean(p, "update-incapable") == 1)
        s->flags |= QM7F_UPDATE_INCAPABLE;
    if (boolean(p, "terminal-failure") == 1)
        s->flags |= QM7F_TERMINAL_FAILURE;
    if (boolean(p, "user-agent-download") == 1)
        s->flags |= QM7F_USER_AGENT_DOWNLOAD;
    switch (boolean(p, "update-in-progress")) {
    case 1: s->flags |= QM7F_IN_PROGRESS_TRUE; break;
    case 2: s->flags |= QM7F_IN_PROGRESS_FALSE; break;
    default: break;
    }

    // A removed package skips this block, so QM7R_VERSION is not enforced for it. Otherwise a
    // version counts as given in three cases: when it yields a whole text, when it is JSON null
    // (get_ex then reports it present with a null value), or when it is absent from a
    // CURRENT_REPORT.
    if (s->status != QM7S_PACKAGE_REMOVED) {
        json_object *ver = nullptr;
        bool present = json_object_object_get_ex(p, "version", &ver);
        if (const char *text = present ? json_whole_text(ver) : nullptr) {
            s->version = f_strdup(text);
            s->version_given = 1;
        } else if (present && ver == nullptr) {
            s->version_given = 1;
        } else if (!present && s->status == QM7S_CURRENT_REPORT) {
            s->version_given = 1;
        }
        if ((required & QM7R_VERSION) && !s->version_given)
            return fail(s, 9, QM7R_VERSION);
    }

    json_object *list = member(p, "version-list", json_type_object);
    // file and sha-256 come from the version-list entry named by the version. A report without
    // version text, or without an entry of that name, leaves both null.
    json_object *entry = s->version ? member(list, s->version, json_type_object) : nullptr;
    s->file = text_copy(entry, "file");
    if ((required & QM7R_FILE) && !s->file)
        return fail(s, 10, QM7R_FILE);
    s->sha256 = text_copy(entry, "sha-256");
    if ((required & QM7R_SHA256) && !s->sha256)
        return fail(s, 11, QM7R_SHA256);

    // A negative duration is logged and leaves duration at 0. A larger one is clamped, e.g.
    // 3000000000 becomes 2147483647.
    if (json_object *d = member(body, "duration", json_type_int)) {
        int64_t value = json_object_get_int64(d);
        if (value < 0)
            NA_LOG(LOG_ERROR, nullptr, "Negative duration values are not allowed: %s",
                   json_object_to_json_string_ext(body, JSON_C_TO_STRING_PLAIN));
        else
            s->duration = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    }

    // Created on every parse that gets this far, so a successful result never has these four null.
    s->downloaded = json_object_new_array();
    s->incremental_failed = json_object_new_object();
    s->rollback_versions = json_object_new_array();
    s->download_reports = json_object_new_object();
    std::vector<std::pair<int64_t, std::string>> orders;
    if (list) {
        bool unnamed = false;
        // Entries that are not objects are skipped silently; each remaining version is sorted into
        // the collections by its own members.
        json_object_object_foreach(list, name, value) {
            if (!json_object_is_type(value, json_type_object))
                continue;
            // A version is a node name below the package's versions: an empty one would stand for
            // the versions node itself.
            if (!*name) {
                // Only the first nameless entry of a report is logged.
                if (!unnamed)
                    NA_LOG(LOG_ERROR, nullptr, "Ignoring a version without name in version-list %s",
                           json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN));
                unnamed = true;
                continue;
            }
            if (boolean(value, "downloaded") == 1)
                json_object_array_add(s->downloaded, json_object_new_string(name));
            if (json_object *f = member(value, "incremental-failed", json_type_boolean))
                json_object_object_add(s->incremental_failed, name, json_object_get(f));
            if (json_object *r = member(value, "download-report", json_type_object))
                json_object_object_add(s->download_reports, name, json_object_get(r));
            if (json_object *o = member(value, "rollback-order", json_type_int))
                orders.emplace_back(json_object_get_int64(o), name);
        }
    }
    // Highest rollback-order comes first. stable_sort keeps the order in which the list yielded
    // equal values, e.g. a:1, b:3, c:3 give b, c, a with one duplicate warning.
    std::stable_sort(orders.begin(), orders.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    bool warned = false;
    for (size_t i = 0; i < orders.size(); ++i) {
        // Equal values are adjacent after the sort, so comparing neighbours finds each duplicate;
        // the warning is written once per report.
        if (i > 0 && orders[i].first == orders[i - 1].first && !warned) {
            NA_LOG(LOG_ERROR, nullptr, "Duplicate order value in rollback definition %s",
                   json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN));
            warned = true;
        }
        json_object_array_add(s->rollback_versions, json_object_new_string(orders[i].second.c_str()));
    }
    return 0;
}
