/*
 * Builds the agent's outgoing bus messages as compact JSON texts. Each public function fills a
 * package object (and other body members) and hands the body to envelope(), which adds the message
 * type and, for query replies, the request's id as "reply-to". Every new json_object passes to its
 * parent on add, so the json_ptr in envelope() frees the whole tree.
 */
#include "reports.hpp"

#include "json_util.hpp"

namespace agentcore {
namespace {

json_object *text_or_null(const std::optional<std::string> &s) {
    // An absent text becomes nullptr, which json-c writes as null, so "version" is always present.
    return s ? json_object_new_string_len(s->data(), static_cast<int>(s->size())) : nullptr;
}
// Building from length and data keeps every byte of the string.
json_object *text(const std::string &s) { return json_object_new_string_len(s.data(), static_cast<int>(s.size())); }

std::string envelope(const char *type, const std::string *reply_to, json_object *body) {
    json_ptr msg(json_object_new_object());
    json_object_object_add(msg.get(), "type", json_object_new_string(type));
    if (reply_to)
        json_object_object_add(msg.get(), "reply-to", text(*reply_to));
    json_object_object_add(msg.get(), "body", body); // taken over by msg
    // The text is copied into the std::string before msg frees the tree.
    return to_text(msg.get());
}

} // namespace

std::string query_answer(const std::string &reply_id, const std::string &type, const std::string &name,
                         const std::optional<std::string> &version) {
    json_object *package = json_object_new_object();
    json_object_object_add(package, "name", text(name));
    json_object_object_add(package, "type", text(type));
    json_object_object_add(package, "version", text_or_null(version));
    json_object *body = json_object_new_object();
    json_object_object_add(body, "package", package);
    // The reply carries the id of the query it answers.
    return envelope("orvix.query-package", &reply_id, body);
}

std::string query_failure(const std::string &reply_id, const std::string &failure) {
    json_object *body = json_object_new_object();
    json_object_object_add(body, "failure", text(failure));
    return envelope("orvix.query-package", &reply_id, body);
}

std::string update_status(const std::string &type, const std::string &name, const std::optional<std::string> &version,
                          const char *status, const std::optional<std::string> &message, bool in_progress,
                          const std::optional<std::string> &rollback_version, bool terminal) {
    json_object *package = json_object_new_object();
    json_object_object_add(package, "name", text(name));
    json_object_object_add(package, "type", text(type));
    json_object_object_add(package, "version", text_or_null(version));
    json_object_object_add(package, "status", json_object_new_string(status));
    // Unlike "version", these members are left out altogether when absent or false.
    if (message)
        json_object_object_add(package, "message", text(*message));
    if (in_progress)
        json_object_object_add(package, "update-in-progress", json_object_new_boolean(1));
    if (rollback_version)
        json_object_object_add(package, "rollback-version", text(*rollback_version));
    if (terminal)
        json_object_object_add(package, "terminal-failure", json_object_new_boolean(1));
    json_object *body = json_object_new_object();
    json_object_object_add(body, "package", package);
    return envelope("orvix.update-status", nullptr, body);
}

std::string install_progress(const std::string &name, const std::optional<std::string> &version, int percent) {
    json_object *package = json_object_new_object();
    json_object_object_add(package, "name", text(name));
    json_object_object_add(package, "version", text_or_null(version));
    json_object *body = json_object_new_object();
    json_object_object_add(body, "package", package);
    // "progress" goes beside "package" in the body: 40 percent gives "progress":40, with the stage
    // fixed to install.
    json_object_object_add(body, "progress", json_object_new_int(percent));
    json_object_object_add(body, "stage", json_object_new_string("US_INSTALL"));
    return envelope("orvix.update-report", nullptr, body);
}

} // namespace agentcore
