/* What the crypto modules take from the rest of the daemon (logging, allocation, buffers, Base64,
 * file writes, update messages), plus their own short-hand for log lines. */
#ifndef NODEAGENTD_CRYPTO_DEPS_H
#define NODEAGENTD_CRYPTO_DEPS_H

#include <stdlib.h>

#include "core/alloc.h"
#include "core/buf.h"
#include "core/log.h"
#include "core/update_message.h"
#include "core/util.h"

/* Error line (level 1). */
#define NAC_ERR(...) nodeagent_out(__func__, __FILE__, __LINE__, LOG_ERROR, NULL, __VA_ARGS__)
/* Trace line (level 2) written only while the debug counter is set. */
#define NAC_TRACE(...)                                                            \
    do {                                                                          \
        if (debug)                                                                \
            nodeagent_out(__func__, __FILE__, __LINE__, LOG_INFO, NULL, __VA_ARGS__); \
    } while (0)
/* Fatal line: ends the process with status level/4. */
#define NAC_FATAL(level, ...)                                                  \
    do {                                                                       \
        nodeagent_out(__func__, __FILE__, __LINE__, (level), NULL, __VA_ARGS__); \
        abort();                                                               \
    } while (0)

#endif
