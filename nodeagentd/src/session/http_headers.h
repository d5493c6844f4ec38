// Header tables of HTTP exchanges (the exported functions are declared in nodeagent_http.h).
#ifndef NODEAGENTD_SESSION_HTTP_HEADERS_H
#define NODEAGENTD_SESSION_HTTP_HEADERS_H

#include "nodeagent_http.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new empty table; NULL when memory runs out.
http_headers *alloc_http_headers(void);
// Drops the table's reference on every header and frees it (NULL accepted). Headers a handle still
// holds live on, detached, until the handle is released.
void free_http_headers(http_headers *table);

#ifdef __cplusplus
}
#endif

#endif
