/*
 * Builds the JSON bodies of outgoing control messages from a ctl_msg record, and keeps per-package
 * command sequence counters in the tree. add_package_body and build_kind_body read only the
 * record's fields. JSON values the record holds are added by reference, so the record and the
 * built body share them. build_download_list and build_encryption read a version's download
 * descriptors and its encryption nodes in the tree. next_command_sequence and check_sequence_value
 * both reach their counter through counter_node under counter_lock, so each counter is found or
 * made, changed and saved by one thread at a time.
 */
#include "runtime/msg_body.h"

#include <json-c/json.h>
#include <string.h>

#include <mutex>
#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "nodeagent_node.h"
#include "runtime/update_records.h"
#include "tree/tree.h"

namespace {

// A missing text is left out when optional, and otherwise sent as a JSON null member, so the
// receiver still sees the member. For example, a NULL version is dropped, while a NULL package
// gives "name": null.
void add_text(json_object *obj, const char *name, const char *text, bool optional) {
    if (text)
        json_object_object_add(obj, name, json_object_new_string(text));
    else if (!optional)
        json_object_object_add(obj, name, nullptr);
}

// Takes a new reference with json_object_get before adding, so the record keeps its own reference
// and both share the value; a NULL value adds nothing.
void add_ref(json_object *obj, const char *name, json_object *value) {
    if (value)
        json_object_object_add(obj, name, json_object_get(value));
}

// URL-encodes text for use as one tree path segment; a NULL result from url_encode yields an empty
// string.
std::string escaped(const char *text) {
    char *e = url_encode(text);
    std::string s = e ? e : "";
    free(e);
    return s;
}

// The sequence counters are read, changed and saved under this lock: between the find that misses
// and the make, no other thread may make the same counter.
std::mutex counter_lock;

// The held counter node at path, or, when there is none, a new unsaved int node holding `initial`:
// the caller's one save then writes it (making it with `initial` saved it once more, a synchronous
// write of a value nobody reads). NULL when it can be neither found nor made.
nodeagent_node_t *counter_node(nodeagent_tree_t *tree, const char *path, int64_t initial) {
    // An existing counter is returned as it is, whatever it holds; initial only matters for a node
    // made here.
    nodeagent_node_t *node = nodeagent_node_find(tree, path, 0);
    if (node)
        return node;
    node = nodeagent_node_make(tree, path, NODE_FORMAT_INT);
    // A new node whose value cannot be set is freed, so callers never get a counter without a
    // value.
    if (node && nodeagent_node_set_value_int64(node, initial, nullptr) != 0) {
        nodeagent_node_free(node);
        return nullptr;
    }
    return node;
}

}  // namespace

extern "C" void add_package_body(json_object *envelope, const ctl_msg *msg, int with_rollback_versions) {
    json_object *body = nullptr;
    // An existing "body" object is reused, so members added to it earlier stay; any other value
    // under "body" is replaced by a new object.
    if (!json_object_object_get_ex(envelope, "body", &body) || !json_object_is_type(body, json_type_object)) {
        body = json_object_new_object();
        json_object_object_add(envelope, "body", body);
    }
    // delays-left is sent only for ready-download messages, and only when it is nonzero.
    if (msg->type == CTL_READY_DOWNLOAD && msg->delays_left)
        json_object_object_add(body, "delays-left", json_object_new_int(msg->delays_left));
    json_object *pkg = json_object_new_object();
    add_text(pkg, "name", msg->package, false);
    add_text(pkg, "type", msg->agent, false);
    add_text(pkg, "version", msg->version, true);
    add_ref(pkg, "version-list", msg->version_list);
    add_text(pkg, "rollback-version", msg->rollback_version, true);
    add_text(pkg, "installation-id", msg->installation_id, true);
    // rollback-versions goes only to callers that ask for it; otherwise the package object carries
    // just rollback-version.
    if (with_rollback_versions)
        add_ref(pkg, "rollback-versions", msg->rollback_versions);
    json_object_object_add(body, "package", pkg);
    add_ref(body, "policies", msg->policies);
    // The campaign object appears only when there is a campaign id; the release notes are left out
    // when absent.
    if (msg->campaign_id) {
        json_object *c = json_object_new_object();
        add_text(c, "id", msg->campaign_id, false);
        add_text(c, "release-notes", msg->release_notes, true);
        json_object_object_add(body, "campaign", c);
    }
    add_ref(body, "network", msg->network);
}

// Fills a new object with the members of the message's kind. Kinds without a case give an empty
// object, and the caller owns the result either way.
extern "C" json_object *build_kind_body(const ctl_msg *msg) {
    json_object *b = json_object_new_object();
    switch (msg->type) {
    case CTL_DOWNLOAD_REPORT:
        json_object_object_add(b, "total-bytes", json_object_new_int64(msg->total_bytes));
        json_object_object_add(b, "downloaded-bytes", json_object_new_int64(msg->downloaded_bytes));
        json_object_object_add(b, "expected-bytes", json_object_new_int64(msg->expected_bytes));
        add_text(b, "error", msg->download_error, false);
        add_text(b, "stage", msg->download_stage, false);
        add_ref(b, "others", msg->others);
        break;
    case CTL_SOTA_REPORT:
        add_text(b, "error", msg->report_error, false);
        add_text(b, "stage", msg->report_stage, false);
        break;
    case CTL_LOG_REPORT: add_text(b, "binary", msg->log_binary, false); break;
    case CTL_BINARY_LOG_CHUNK:
    case CTL_BINARY_LOG_FINAL: add_text(b, "status", msg->log_status, false); break;
    case CTL_PIN_AUTH_REQUEST:
        add_text(b, "pin", msg->pin, false);
        json_object_object_add(b, "pin-expiry", json_object_new_int(msg->pin_expiry));
        break;
    case CTL_UPDATE_WINDOW_INFO: {
        const ctl_window &w = msg->window;
        json_object_object_add(b, "current-time", json_object_new_int64(w.now));
        // Bit 1 of the window flags gives window-present and the deadline; bit 0 gives the start,
        // length and missed members. For example, flags 3 sends all seven members, while flags 0
        // sends only current-time, window-present false and sequence.
        json_object_object_add(b, "window-present", json_object_new_boolean((w.flags & 2) != 0));
        json_object_object_add(b, "sequence", json_object_new_int(w.sequence));
        if (w.flags & 2)
            json_object_object_add(b, "deadline", json_object_new_int64(w.deadline));
        if (w.flags & 1) {
            json_object_object_add(b, "start", json_object_new_int64(w.start));
            json_object_object_add(b, "length", json_object_new_int64(w.length));
            json_object_object_add(b, "missed", json_object_new_boolean(w.missed != 0));
        }
        break;
    }
    // For these kinds a prebuilt body takes the place of the built one: the empty object is
    // dropped and a new reference to msg->body is returned, so freeing the result leaves the
    // record's body intact.
    case CTL_POLICY_CHECK_QUERY:
    case CTL_CAMPAIGN_UPDATE:
    case CTL_QUERY_UPDATES:
        if (msg->body) {
            json_object_put(b);
            return json_object_get(msg->body);
        }
        break;
    case CTL_TIME_WINDOW:
        // Only bit 0 of confirmation adds the confirmation object. The reference is optional; the
        // times and zone are sent as null when missing.
        if (msg->confirmation & 1) {
            json_object *c = json_object_new_object();
            add_text(c, "start-time", msg->confirmation_start, false);
            add_text(c, "end-time", msg->confirmation_end, false);
            add_text(c, "time-zone", msg->confirmation_zone, false);
            add_text(c, "reference", msg->confirmation_reference, true);
            json_object_object_add(c, "attempt", json_object_new_int(msg->attempt));
            json_object_object_add(b, "confirmation", c);
        }
        break;
    case CTL_SESSION_INFO: {
        json_object *n = json_object_new_object();
        // A next_session of 0 is sent as "never"; any other value is taken as milliseconds and
        // formatted as an RFC 3339 time.
        if (msg->next_session == 0) {
            json_object_object_add(n, "never", json_object_new_boolean(1));
        } else {
            char *at = make_rfc3339_time_ms(msg->next_session);
            json_object_object_add(n, "at", json_object_new_string(at));
            free(at);
            json_object_object_add(n, "never", json_object_new_boolean(0));
        }
        json_object_object_add(b, "next-time", n);
        break;
    }
    default: break;
    }
    return b;
}

namespace {

// One download descriptor. against-sha-256 is present only for an entry that names its base, and
// the SHA-256 bytes are sent Base64-encoded, or as null when none is known.
json_object *download_entry(const download_info &d) {
    json_object *e = json_object_new_object();
    if (d.base_sha256)
        json_object_object_add(e, "against-sha-256", json_object_new_string(d.base_sha256));
    char *sha = d.sha256 ? base64_encode_s(d.sha256->data, static_cast<int32_t>(d.sha256->len)) : nullptr;
    add_text(e, "sha-256", sha, false);
    free(sha);
    json_object_object_add(e, "length", json_object_new_int64(static_cast<int64_t>(d.length)));
    add_text(e, "url", d.url, false);
    return e;
}

}  // namespace

// Lists only descriptors flagged DI_USABLE: the full image first, then the deltas in the order of
// their hash chain (hh.next). With none usable, the array is empty.
extern "C" json_object *build_download_list(download_binary *version) {
    json_object *list = json_object_new_array();
    if (version->full.flags & DI_USABLE)
        json_object_array_add(list, download_entry(version->full));
    for (download_info *d = version->bases; d; d = static_cast<download_info *>(d->hh.next))
        if (d->flags & DI_USABLE)
            json_object_array_add(list, download_entry(*d));
    return list;
}

// Reads the version's EncryptionMethod and EncryptionKey nodes under the package's version path; a
// missing version is logged as a fatal assertion before any path is built.
extern "C" json_object *build_encryption(download_binary *version) {
    update_info *info = version->info;
    nodeagent_tree_t *tree = info ? info->tree : nullptr;
    if (!version->version)
        NA_LOG(LOG_FATAL(4), tree, "Assertion %s failed", "version");
    const char *package = info ? info->package : nullptr;
    char *method = nodeagent_node_find_chr(tree, version_node_path4(package, version->version, "/EncryptionMethod"), 1);
    json_object *out = json_object_new_object();
    // Without a method node the version counts as unencrypted, and the key is not looked up.
    if (!method) {
        json_object_object_add(out, "method", json_object_new_string("None"));
        return out;
    }
    nodeagent_buf_t *key = nodeagent_node_find_bin(tree, version_node_path4(package, version->version, "/EncryptionKey"), 1);
    // With a method but no usable key, nothing partial is returned: each piece taken so far is
    // freed and the caller gets NULL.
    if (!key || key->len == 0) {
        char *tag = info ? package_log_tag(info) : f_strdup("<null:null#null@null>");
        NA_LOG(LOG_ERROR, tree, "%s No key or empty key for version %s", tag, version->version);
        free(tag);
        nodeagent_free_buf(key);
        free(method);
        json_object_put(out);
        return nullptr;
    }
    char *text = base64_encode_s(key->data, static_cast<int32_t>(key->len));
    nodeagent_free_buf(key);
    json_object_object_add(out, "method", json_object_new_string(method));
    json_object_object_add(out, "key", json_object_new_string(text));
    // The key is a secret: wipe the encoded copy before it goes back to the allocator.
    explicit_bzero(text, strlen(text));
    free(text);
    free(method);
    return out;
}

// The counter lives at ./FUMO/<package url-encoded>/Ext/CommandSequence. For a package with no
// counter yet, the node is made holding 1; this call returns 1 and saves 2, and the next call
// returns 2 and saves 3.
extern "C" int64_t next_command_sequence(nodeagent_tree_t *tree, const char *package) {
    std::string path = "./FUMO/" + escaped(package) + "/Ext/CommandSequence";
    // The path is built before the lock is taken. The lock then covers find, read, increment and
    // save together, so two callers cannot read the same value.
    std::lock_guard<std::mutex> hold(counter_lock);
    nodeagent_node_t *node = counter_node(tree, path.c_str(), 1);
    int64_t n = 0;
    // The value is returned only once its successor is set and saved; any failing step, including
    // the save, gives -1 instead.
    int ok = node && nodeagent_node_get_value_int64(node, &n) == 0 &&
             nodeagent_node_set_value_int64(node, n + 1, nullptr) == 0 && nodeagent_node_save(node) == 0;
    nodeagent_node_free(node);
    if (!ok) {
        NA_LOG(LOG_ERROR, tree, "Failed to generate/save sequence number for %s", package);
        return -1;
    }
    return n;
}

// Accepts only a sequence value above the stored one, and stores it; path is freed on every
// return. Values of 0 or less are accepted without touching the counter. For example, with 5
// stored, 6 is saved and accepted, while 5 or 4 is logged and refused.
extern "C" int check_sequence_value(nodeagent_tree_t *tree, char *path, int64_t value) {
    if (value <= 0) {
        free(path);
        return 0;
    }
    std::lock_guard<std::mutex> hold(counter_lock);
    // A missing counter is made holding 0, so the first positive value is accepted. When the
    // counter can be neither found nor made, the value is refused.
    nodeagent_node_t *node = counter_node(tree, path, 0);
    free(path);
    if (!node)
        return 1;
    int64_t stored = 0;
    if (nodeagent_node_get_value_int64(node, &stored) != 0)
        stored = 0;
    int result = 0;
    // A higher value is accepted only once it is both set and saved; a failure in either refuses
    // it.
    if (stored < value) {
        if (nodeagent_node_set_value_int64(node, value, nullptr) != 0 || nodeagent_node_save(node) != 0)
            result = 1;
    } else {
        NA_LOG(LOG_ERROR, tree, "Incoming sequence value %lld is <= stored sequence value %lld",
               static_cast<long long>(value), static_cast<long long>(stored));
        result = 1;
    }
    nodeagent_node_free(node);
    return result;
}
