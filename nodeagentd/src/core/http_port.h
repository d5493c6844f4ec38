// The HTTP back end as the core sees it: the start-up checks and the version text of the selected
// back end. Implemented by the session folder (the core calls up only through this port).
#ifndef NODEAGENTD_CORE_HTTP_PORT_H
#define NODEAGENTD_CORE_HTTP_PORT_H

#ifdef __cplusplus
extern "C" {
#endif

// The back end's load-time checks; ends the process with status 33 when the TLS library is unusable.
void http_backend_load_checks(void);

// The selected back end's version: 0 with *text a new text (NULL when it gives none), or -1 when no
// back end is selected.
int http_backend_version(char **text);

#ifdef __cplusplus
}
#endif

#endif
