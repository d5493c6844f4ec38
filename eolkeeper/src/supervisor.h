// vitalwatch, the boot helper's application supervisor: starts every application of
// <home>/etc/vitalwatch.json from <home>/bin (optionally piping its output into a log consumer),
// restarts each one retry_wait seconds after it ends and counts restarts in
// <data>/misc/hm_stats.json.
//
// Threads: the caller's thread runs the start loop, a watch thread reaps the supervisor's own
// children (never any other process's, so the tree tool's runs keep their exit status).
#pragma once

#include <string>
#include <vector>

namespace eolk {

constexpr size_t kMaxApps = 32;

// Splits at spaces; runs of spaces count as one (no quoting).
std::vector<std::string> split_args(const std::string &text);

// The argument lists of one application: its argument text after the program path, and the log
// consumer's command line after the first "|" (empty when there is none).
struct AppCommand {
    std::vector<std::string> app;
    std::vector<std::string> consumer;
};
// False when the application's or the consumer's list comes out empty.
bool parse_app_command(const std::string &program, const std::string &args, AppCommand &out);

// Runs the supervisor; never returns. Ends the process with status 255 when there is no application
// to run, 1 when the start loop cannot wait.
[[noreturn]] void run_supervisor(const std::string &home, const std::string &data, const std::string &config);

}  // namespace eolk
