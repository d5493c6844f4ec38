// Directory, program and process helpers of the boot helper.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace eolk {

// Empties and removes the directory path, never following symbolic links; files whose path contains
// "eolkeeper.ini" or "otahelper.ini" stay (and with them the directories that hold them). 0 when
// done or the path is missing, -1 on an error or when path is not a directory.
[[nodiscard]] int clean_dir(const std::string &path);

// Makes every missing component of the absolute path with mode. 0, or -1 (1 with EINVAL for a
// relative path), as the certificate library's mkdirp.
[[nodiscard]] int make_dirs(const std::string &path, mode_t mode);

// Copies the directory from (its content, recursively) into to, replacing files of the same name;
// links are copied as links, never followed. 0 or -1.
[[nodiscard]] int copy_tree(const std::string &from, const std::string &to);

// Writes data to path through a temporary file beside it (flushed, then renamed over path, the
// directory flushed), so that a power cut leaves the old or the new content. 0 or -1.
[[nodiscard]] int write_file_atomic(const std::string &path, const std::string &data, mode_t mode);

// Runs argv[0] with argv, without a shell. Standard input is stdin_file (or /dev/null when empty).
// With output, standard output is collected there (at most cap bytes, line ends kept) and standard
// error is passed through; without, both are logged line by line. log_args leaves values out of the
// "Run" line (the arguments logged; all of argv when empty). The wait status, or -1 when the program
// cannot be started. Waits only for its own child.
int run_program(const std::vector<std::string> &argv, std::string *output = nullptr, size_t cap = 0,
                const std::string &stdin_file = {}, const std::vector<std::string> &log_args = {});

// text with every byte outside printable ASCII, and the backslash, written as \xNN: outside bytes
// that reach a log line cannot end it, colour it or forge the next one.
std::string printable(std::string_view text);

// Exit code of a wait status, or -1 when the program did not exit normally.
int exit_code(int status);

}  // namespace eolk

namespace eolk {

// Ends the process from any thread: queued log lines are written first, no destructors run.
[[noreturn]] void end_process(int status);

}  // namespace eolk
