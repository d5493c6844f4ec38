// The texts the agent sends: answers to query-package, status reports and install progress.
#pragma once

#include <optional>
#include <string>

namespace agentcore {

// {"type":"orvix.query-package","reply-to":ID,"body":{"package":{"name","type","version"}}};
// version null when the routine read none.
std::string query_answer(const std::string &reply_id, const std::string &type, const std::string &name,
                         const std::optional<std::string> &version);
// {"type":"orvix.query-package","reply-to":ID,"body":{"failure":TEXT}}
std::string query_failure(const std::string &reply_id, const std::string &text);
// {"type":"orvix.update-status","body":{"package":{"name","type","version","status"[,"message"]
// [,"update-in-progress":true][,"rollback-version"][,"terminal-failure":true]}}}
std::string update_status(const std::string &type, const std::string &name, const std::optional<std::string> &version,
                          const char *status, const std::optional<std::string> &message, bool in_progress = false,
                          const std::optional<std::string> &rollback_version = std::nullopt, bool terminal = false);
// {"type":"orvix.update-report","body":{"package":{"name","version"},"progress":N,"stage":"US_INSTALL"}}
std::string install_progress(const std::string &name, const std::optional<std::string> &version, int percent);

} // namespace agentcore
