// Reading one message from the DM client into a command the agent serves. No bus and no state here:
// the fuzz target feeds this function directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace agentcore {

// Longest text taken from a message (type, name, version, reply id) and longest package file path.
constexpr size_t kMaxText = 255;
constexpr size_t kMaxPath = 4095;

enum class CommandKind { QueryPackage, PrepareUpdate, ReadyUpdate, ConfirmUpdate };

struct Command {
    CommandKind kind = CommandKind::QueryPackage;
    std::string reply_id;                        // query-package: the request's "reply-id"
    std::string type;                            // body.package."type": the registered type it is for
    std::string name;                            // body.package."name"
    std::optional<std::string> version;          // body.package."version"
    std::optional<std::string> rollback_version; // body.package."rollback-version"
    std::optional<std::string> file;             // body.package."version-list".<version>."file"
    bool rollback = false;                       // confirm-update: body."rollback"
};

enum class Intake {
    Accepted,
    NotServed, // a message type the agent does not serve (not an error: the bus carries many)
    Refused,   // malformed for its type: logged by the caller with `why`
};

// Reads data (length bytes, need not end with NUL). On Accepted, *out holds the command; otherwise
// *why says what was wrong (Refused) or names the message type (NotServed).
[[nodiscard]] Intake read_command(const char *data, size_t length, Command *out, std::string *why);

} // namespace agentcore
