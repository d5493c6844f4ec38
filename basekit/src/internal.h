// Private declarations shared by the library's sources.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>

#include "basekit_log.h"

namespace basekit {

template <auto Fn> struct c_deleter {
    template <class T> void operator()(T *p) const noexcept {
        if (p)
            Fn(p);
    }
};
inline void free_void(void *p) noexcept { std::free(p); }
using cstr_ptr = std::unique_ptr<char, c_deleter<free_void>>;
inline int close_file(FILE *f) noexcept { return std::fclose(f); }
using file_ptr = std::unique_ptr<FILE, c_deleter<close_file>>;
using dir_ptr = std::unique_ptr<DIR, c_deleter<closedir>>;

// Reads a logger configuration from JSON text into cfg, which the caller has filled with defaults.
// On success cfg->logpath is either the caller's or a new string that the caller frees; 0 when the text
// parsed, -1 with the error logged otherwise (cfg then unchanged).
int loggit_parse_config(const char *text, LoggitConfig *cfg, bool *logpath_owned) noexcept;

// Compression of a rotated log file into path.zst or path.zip; the source is removed only after its
// compressed copy was written completely. 0 on success, -1 (logged) on failure.
int loggit_zstd_file(const char *path) noexcept;
int loggit_zip_file(const char *path) noexcept;

// Set in the writer thread while it rotates: the lines it logs then are queued under
// kRotationMsgName, written like any other line, but never start another rotation (with a small maxsize
// they would otherwise rotate the file for ever).
extern thread_local bool in_rotation;
inline constexpr char kRotationMsgName[] = "logr";

// The writer side (log_writer.cpp), run by the logger's own thread or at start.
// Writers of one log path in several processes coordinate through "<path>.lock" (see log_writer.cpp).
void loggit_open_file(Loggit *lg) noexcept;
// Closes the log file and leaves the writers of its path.
void loggit_close_file(Loggit *lg) noexcept;
void *loggit_writer(void *arg) noexcept;

} // namespace basekit
