/* Logging entries for extension modules: their messages go into the daemon's log. */
#ifndef NODEAGENT_MESSAGE_H
#define NODEAGENT_MESSAGE_H

#include "nodeagent_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Priorities of messages and of the message hook. */
#define NODEAGENT_PRIO_FATAL 1000 /* ends the process with status 13 */
#define NODEAGENT_PRIO_ERROR 300
#define NODEAGENT_PRIO_INFO 200
#define NODEAGENT_PRIO_DEBUG 100 /* dropped unless the daemon runs with debug */

/* Receives every message: its priority, the time stamp and the line without time stamp and severity.
 * Called on the logging thread, outside the log lock: it must be thread-safe. After a fatal message it
 * is called once more with a NULL text (no back trace is produced). */
typedef void (*nodeagent_message_fun)(int priority, const char *time_stamp, const char *message);

NODEAGENT_API void nodeagent_src_message(int priority, const char *file, unsigned line, const char *function,
                                         const char *format, ...) __attribute__((format(printf, 5, 6)));
NODEAGENT_API void nodeagent_message(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Installs the hook (NULL removes it). */
NODEAGENT_API void nodeagent_set_message_fun(nodeagent_message_fun hook);
/* Quiet mode writes only fatal lines to the log output; the hook still sees every message.
 * Returns whether quiet mode is now on. */
NODEAGENT_API int nodeagent_set_quiet(int quiet);
NODEAGENT_API int nodeagent_is_quiet(void);

#ifdef __cplusplus
}
#endif

#endif
