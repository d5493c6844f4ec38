// The daemon's one log call. A line carries the time stamp, function, source file, line, thread name,
// optionally the tree, a severity prefix and the message. A fatal level (a multiple of four) ends the
// process with the status level/4 (abort with debug set).
#ifndef NODEAGENTD_LOG_H
#define NODEAGENTD_LOG_H

#include <stdarg.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;

#define LOG_ERROR 1
#define LOG_INFO 2
// A line written only when debug is set (the call site tests it): an information line like any other,
// so that a message hook sees it at the information priority. The daemon never logs at severity 3.
#define LOG_DEBUG LOG_INFO
#define LOG_FATAL(status) ((status) * 4)

// When set, every line carries a tree column (the daemon serves several trees).
extern int show_tree_name;
// When set, lines carry no time stamp (option -A).
extern int no_time_stamps;

// Logs one message; does not return for a fatal level. Any thread, any time; non-fatal lines are
// written whole under the log lock.
void nodeagent_out(const char *function, const char *file, unsigned line, int level, const nodeagent_tree_t *tree,
                   const char *format, ...) __attribute__((format(printf, 6, 7)));
void v_nodeagent_out(const char *function, const char *file, unsigned line, int level, const nodeagent_tree_t *tree,
                     const char *format, va_list args) __attribute__((format(printf, 6, 0)));

// A filter of the calling thread's lines: 0 leaves the line out (the filter counts it itself). Fatal
// lines always pass, and the filter's own lines are not filtered again. Set by the messaging layer
// around the work that a peer's message causes; nullptr clears it.
typedef int (*nodeagent_line_filter)(void *data, int level, const char *format);
void nodeagent_set_line_filter(nodeagent_line_filter filter, void *data);

// Closes the log output under the log lock, so that no thread writes through the closed stream;
// later lines go to standard error.
void close_log_output(void);

// The tree's root path for the tree column. Defined by the tree module; until it is linked, a tree
// shows as "(N)".
const char *nodeagent_tree_log_path(const nodeagent_tree_t *tree) __attribute__((weak));

#ifdef __cplusplus
}
#endif

#define NA_LOG(level, tree, ...) nodeagent_out(__func__, __FILE__, __LINE__, (level), (tree), __VA_ARGS__)

// Consistency check: "Assertion %s failed", fatal with status 4.
#define NA_ASSERT(expr)                                                                          \
    do {                                                                                         \
        if (!(expr))                                                                             \
            nodeagent_out(__func__, __FILE__, __LINE__, LOG_FATAL(4), nullptr, "Assertion %s failed", #expr); \
    } while (0)

// A mutex or condition call that must succeed: "%s - %s (%d)", fatal with status 11.
#define NA_CHECK_PTHREAD(call)                                                                   \
    do {                                                                                         \
        int na_rc_ = (call);                                                                     \
        if (na_rc_ != 0)                                                                         \
            nodeagent_out(__func__, __FILE__, __LINE__, LOG_FATAL(11), nullptr, "%s - %s (%d)", #call, \
                          strerror(na_rc_), na_rc_);                                             \
    } while (0)

#endif
