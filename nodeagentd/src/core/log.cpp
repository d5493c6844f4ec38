/*
 * Formats and writes the daemon's log lines: every entry point leads into v_nodeagent_out. That
 * function first offers the line to the calling thread's filter, then builds the prefix (stamp,
 * function, base name of the file, thread name, optional tree column). It then hands the line to a
 * message hook, if one is set, and writes it to the log output under log_lock. The quiet flag and
 * the hook are process-wide atomics, while the filter and its data are thread-local.
 * close_log_output takes the same lock as the writer, so a close and a write never overlap.
 */
#include "core/log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log_text.h"
#include "core/thread_data.h"
#include "core/util.h"
#include "nodeagent_message.h"

int show_tree_name;
int no_time_stamps;

namespace {
pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> quiet{0};
std::atomic<nodeagent_message_fun> message_hook{nullptr};
// Thread-local, so a filter set while one thread does its work sees only that thread's lines;
// line_filter_data is handed back to the filter as it was stored.
thread_local nodeagent_line_filter line_filter;
thread_local void *line_filter_data;

// Only the severity in the low two bits counts: LOG_FATAL(13) is 52, and 52 & 3 = 0 gives the
// fatal priority.
int priority_of(int level) {
    switch (level & 3) {
    case 0: return NODEAGENT_PRIO_FATAL;
    case 1: return NODEAGENT_PRIO_ERROR;
    case 2: return NODEAGENT_PRIO_INFO;
    default: return NODEAGENT_PRIO_DEBUG;
    }
}

void strip_trailing_newlines(char *s) {
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == '\n')
        s[--n] = '\0';
}

// Debug lines are dropped unless debug is set and are then logged at the information level; an
// unknown priority is also logged as information, and the fatal priority becomes level 52, status
// 13.
void v_src_message(int priority, const char *file, unsigned line, const char *function, const char *format,
                   va_list args) {
    int level;
    if (priority == NODEAGENT_PRIO_DEBUG) {
        if (!debug)
            return;
        level = LOG_INFO;
    } else if (priority == NODEAGENT_PRIO_ERROR) {
        level = LOG_ERROR;
    } else if (priority == NODEAGENT_PRIO_FATAL) {
        level = LOG_FATAL(13);
    } else {
        level = LOG_INFO;
    }
    v_nodeagent_out(function ? function : "?", file ? file : "?", line, level, nullptr, format, args);
}
}  // namespace

extern "C" {

void v_nodeagent_out(const char *function, const char *file, unsigned line, int level, const nodeagent_tree_t *tree,
                     const char *format, va_list args) {
    // A level whose low two bits are zero is fatal, e.g. LOG_FATAL(11) = 44.
    const bool fatal = (level & 3) == 0;
    if (line_filter && !fatal) {
        // Cleared while it runs: the count lines it writes are its own.
        nodeagent_line_filter filter = line_filter;
        line_filter = nullptr;
        const int pass = filter(line_filter_data, level, format);
        // Restored even when the line is dropped, so the filter stays in force for the thread's
        // later lines.
        line_filter = filter;
        if (!pass)
            return;
    }
    nodeagent_message_fun hook = message_hook.load();
    const bool is_quiet = quiet.load() != 0;
    // While quiet, lines still reach a hook if one is set; only the stream write further down is
    // skipped.
    if (!hook && !fatal && is_quiet)
        return;

    char stamp[24] = "";
    const bool stamp_on_stream = !(no_time_stamps || is_quiet);
    // The hook always gets a stamp, even when the stream line carries none.
    if (hook || stamp_on_stream)
        str_output_time(stamp);

    ensure_thread_data();
    const char *thread = get_thread_name();
    // Only the base name is shown: "src/core/log.cpp" gives "log.cpp".
    const char *slash = file ? strrchr(file, '/') : nullptr;
    const char *file_name = slash ? slash + 1 : (file ? file : "");
    const char *tree_open = "", *tree_path = "", *tree_close = "";
    if (show_tree_name) {
        // nodeagent_tree_log_path is a weak symbol, so its address is tested before the call; a
        // null tree or a null path shows as "(N)".
        const char *p = tree && nodeagent_tree_log_path ? nodeagent_tree_log_path(tree) : nullptr;
        tree_open = "[";
        tree_path = p ? p : "(N)";
        tree_close = "]";
    }
    const char *severity = fatal ? "FATAL! " : (level & 3) == 1 ? "ERR! " : "";
    const int priority = priority_of(level);

    std::string text;
    try {
        text = format_log_message(format, args);
    } catch (const std::bad_alloc &) {
        rats(15, "out of memory in asprintf()\n");
    }
    // One line break at the end, however many the caller wrote.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const char *message = text.c_str();

    if (hook) {
        char *hook_line = nullptr;
        if (asprintf(&hook_line, "%s:%s:%u [%s]%s%s%s %s", function, file_name, line, thread, tree_open, tree_path,
                     tree_close, message) < 0)
            rats(15, "out of memory in asprintf()\n");
        strip_trailing_newlines(hook_line);
        char hook_stamp[24];
        // The hook gets a copy of the stamp without its trailing space; the stream line keeps the
        // space as the separator before the function name.
        memcpy(hook_stamp, stamp, sizeof hook_stamp);
        size_t n = strlen(hook_stamp);
        if (n > 0 && hook_stamp[n - 1] == ' ')
            hook_stamp[n - 1] = '\0';
        hook(priority, hook_stamp, hook_line);
        // A fatal line reaches the hook twice: first the line itself, then the back trace.
        if (fatal)
            hook(priority, hook_stamp, get_back_trace());
        free(hook_line);
    }

    const char *stream_stamp = stamp_on_stream ? stamp : "";
    if (fatal) {
        // The process ends: no lock, the line goes straight to the log output.
        rats(level >> 2, "%s%s:%s:%u [%s]%s%s%s %s%s%s", stream_stamp, function, file_name, line, thread, tree_open,
             tree_path, tree_close, severity, message, "\n");
    }
    if (is_quiet)
        return;
    // The lock covers both the lookup of the output file and the write and flush, so
    // close_log_output cannot close the stream in between.
    NA_CHECK_PTHREAD(pthread_mutex_lock(&log_lock));
    FILE *out = get_output_file();
    fprintf(out, "%s%s:%s:%u [%s]%s%s%s %s%s\n", stream_stamp, function, file_name, line, thread, tree_open,
            tree_path, tree_close, severity, message);
    fflush(out);
    int rc = pthread_mutex_unlock(&log_lock);
    // A failed unlock is reported as fatal with status 11, in the same form NA_CHECK_PTHREAD uses.
    if (rc != 0)
        nodeagent_out(__func__, __FILE__, __LINE__, LOG_FATAL(11), nullptr, "%s - %s (%d)",
                      "pthread_mutex_unlock(&log_lock)", strerror(rc), rc);
}

// Affects only the calling thread; a nullptr filter turns filtering off.
void nodeagent_set_line_filter(nodeagent_line_filter filter, void *data) {
    line_filter = filter;
    line_filter_data = data;
}

void nodeagent_out(const char *function, const char *file, unsigned line, int level, const nodeagent_tree_t *tree,
                   const char *format, ...) {
    va_list args;
    va_start(args, format);
    v_nodeagent_out(function, file, line, level, tree, format, args);
    va_end(args);
}

void nodeagent_src_message(int priority, const char *file, unsigned line, const char *function, const char *format,
                           ...) {
    va_list args;
    va_start(args, format);
    v_src_message(priority, file, line, function, format, args);
    va_end(args);
}

void nodeagent_message(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // No source position: file and function show as "?" and the line as 0.
    v_src_message(priority, "?", 0, "?", format, args);
    va_end(args);
}

void close_log_output(void) {
    NA_CHECK_PTHREAD(pthread_mutex_lock(&log_lock));
    FILE *f = output_file;
    output_file = nullptr;
    if (f)
        fclose(f);
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&log_lock));
}

void nodeagent_set_message_fun(nodeagent_message_fun hook) { message_hook.store(hook); }

int nodeagent_set_quiet(int q) {
    // Any nonzero argument is stored as 1, so nodeagent_is_quiet returns only 0 or 1.
    quiet.store(q != 0);
    return q != 0;
}

int nodeagent_is_quiet(void) { return quiet.load(); }

}  // extern "C"
