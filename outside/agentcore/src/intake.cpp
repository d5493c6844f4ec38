// Reading the DM client's commands: query-package, prepare-update, ready-update, confirm-update.
#include "intake.hpp"

#include <cstring>

#include "json_util.hpp"

namespace agentcore {
namespace {

// Three outcomes let optional members accept Absent while required ones turn it into an error.
enum class Text { Ok, Absent, Bad };

// A text member: absent (or null) is Absent; another type, an embedded NUL or more than `limit` bytes
// is Bad (with *why set).
Text read_text(json_object *obj, const char *key, size_t limit, std::string *value, std::string *why) {
    json_object *v = nullptr;
    // "version": null reads the same as a missing "version".
    if (!json_object_object_get_ex(obj, key, &v) || json_object_is_type(v, json_type_null))
        return Text::Absent;
    if (!json_object_is_type(v, json_type_string)) {
        *why = std::string("\"") + key + "\" is not a text";
        return Text::Bad;
    }
    const char *s = json_object_get_string(v);
    size_t n = static_cast<size_t>(json_object_get_string_len(v));
    if (std::strlen(s) != n) {
        *why = std::string("\"") + key + "\" holds a NUL character";
        return Text::Bad;
    }
    // The limit counts bytes: a 256-byte name against kMaxText 255 is refused.
    if (n > limit) {
        *why = std::string("\"") + key + "\" is longer than " + std::to_string(limit) + " bytes";
        return Text::Bad;
    }
    value->assign(s, n);
    return Text::Ok;
}

bool read_optional(json_object *obj, const char *key, size_t limit, std::optional<std::string> *value, std::string *why) {
    std::string v;
    switch (read_text(obj, key, limit, &v, why)) {
    case Text::Ok: *value = std::move(v); return true;
    // Reset so that no earlier value survives an absent member.
    case Text::Absent: value->reset(); return true;
    case Text::Bad: return false;
    }
    return false;
}

bool read_required(json_object *obj, const char *key, size_t limit, std::string *value, std::string *why) {
    switch (read_text(obj, key, limit, value, why)) {
    case Text::Ok: return true;
    // read_text leaves *why unset for Absent, so it is set here.
    case Text::Absent: *why = std::string("no \"") + key + "\""; return false;
    case Text::Bad: return false;
    }
    return false;
}

// body.package."version-list".<version>."file", when the list names one.
bool read_file(json_object *package, const std::string &version, std::optional<std::string> *file, std::string *why) {
    json_object *list = nullptr;
    // An absent or null list leaves *file unset and succeeds; only a wrong type fails.
    if (!json_object_object_get_ex(package, "version-list", &list) || json_object_is_type(list, json_type_null))
        return true;
    if (!json_object_is_type(list, json_type_object)) {
        *why = "\"version-list\" is not an object";
        return false;
    }
    json_object *entry = nullptr;
    // Keyed by the version text: version "2.1" reads "version-list"."2.1"."file".
    if (!json_object_object_get_ex(list, version.c_str(), &entry) || json_object_is_type(entry, json_type_null))
        return true;
    if (!json_object_is_type(entry, json_type_object)) {
        *why = "the \"version-list\" entry of the version is not an object";
        return false;
    }
    return read_optional(entry, "file", kMaxPath, file, why);
}

Intake refuse(std::string *why, const std::string &text) {
    *why = text;
    return Intake::Refused;
}

} // namespace

Intake read_command(const char *data, size_t length, Command *out, std::string *why) {
    std::string ignored;
    // With no caller string, the refusal texts go to a local one.
    if (!why)
        why = &ignored;
    if (!data)
        return refuse(why, "no data");
    // The bus carries a text followed by its NUL: the NUL is not part of the JSON.
    while (length > 0 && data[length - 1] == '\0')
        --length;
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return refuse(why, "out of memory");
    // parse_ex takes an int length, so it is clamped; a longer input then ends short of length,
    // fails the completeness check and is refused.
    json_ptr msg(json_tokener_parse_ex(tok, data, static_cast<int>(length > 0x7fffffff ? 0x7fffffff : length)));
    // The parse must end exactly at length: trailing bytes as in "{}x", or a text cut short, are
    // refused.
    bool complete = json_tokener_get_error(tok) == json_tokener_success &&
                    json_tokener_get_parse_end(tok) == length;
    json_tokener_free(tok);
    if (!msg || !complete)
        return refuse(why, "not a JSON text");
    if (!json_object_is_type(msg.get(), json_type_object))
        return refuse(why, "not a JSON object");

    std::string type;
    // The type is read first, so a message type the agent does not serve is NotServed without its
    // body being checked.
    if (!read_required(msg.get(), "type", kMaxText, &type, why))
        return Intake::Refused;
    Command cmd;
    if (type == "orvix.query-package")
        cmd.kind = CommandKind::QueryPackage;
    else if (type == "orvix.prepare-update")
        cmd.kind = CommandKind::PrepareUpdate;
    else if (type == "orvix.ready-update")
        cmd.kind = CommandKind::ReadyUpdate;
    else if (type == "orvix.confirm-update")
        cmd.kind = CommandKind::ConfirmUpdate;
    else {
        *why = type;
        return Intake::NotServed;
    }

    // Only query-package needs "reply-id", for the answer's "reply-to".
    if (cmd.kind == CommandKind::QueryPackage && !read_required(msg.get(), "reply-id", kMaxText, &cmd.reply_id, why))
        return Intake::Refused;
    json_object *body = member(msg.get(), "body", json_type_object);
    if (!body)
        return refuse(why, "no \"body\" object");
    json_object *package = member(body, "package", json_type_object);
    if (!package)
        return refuse(why, "no \"package\" object");
    // Checked in order; the first failure's *why is the one kept.
    if (!read_required(package, "type", kMaxText, &cmd.type, why) ||
        !read_required(package, "name", kMaxText, &cmd.name, why) ||
        !read_optional(package, "version", kMaxText, &cmd.version, why) ||
        !read_optional(package, "rollback-version", kMaxText, &cmd.rollback_version, why))
        return Intake::Refused;

    switch (cmd.kind) {
    case CommandKind::QueryPackage:
    case CommandKind::PrepareUpdate:
        break;
    case CommandKind::ReadyUpdate:
        // Required because the file lookup is keyed by the version.
        if (!cmd.version)
            return refuse(why, "no \"version\" to install");
        if (!read_file(package, *cmd.version, &cmd.file, why))
            return Intake::Refused;
        break;
    case CommandKind::ConfirmUpdate: {
        json_object *rollback = nullptr;
        // "rollback" sits in body, not in package; absent or null leaves it false.
        if (json_object_object_get_ex(body, "rollback", &rollback) && !json_object_is_type(rollback, json_type_null)) {
            if (!json_object_is_type(rollback, json_type_boolean))
                return refuse(why, "\"rollback\" is not a boolean");
            cmd.rollback = json_object_get_boolean(rollback);
        }
        // A rollback confirms "rollback-version"; otherwise "version" must be present.
        if (cmd.rollback ? !cmd.rollback_version : !cmd.version)
            return refuse(why, cmd.rollback ? "a rollback without \"rollback-version\"" : "no \"version\" to confirm");
        break;
    }
    }
    *out = std::move(cmd);
    return Intake::Accepted;
}

} // namespace agentcore
