// The session port: what the runtime (daemon start and the messaging layer) calls of the session
// folder above it: the server account, the report queues, the authorization token and the server
// exchanges. The session folder implements it (server_url, report_queue, report_kinds, token,
// json_service, reset_auth); the archive check is the engine's (engine/archive_check.cpp).
#ifndef NODEAGENTD_RUNTIME_SESSION_PORT_H
#define NODEAGENTD_RUNTIME_SESSION_PORT_H

#include <stdint.h>

#include "qm7bus.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;
struct json_object;
struct task;

// The server id (new text) or NULL after "Failed to determine server ID" (session/server_url.cpp).
char *get_server_id(nodeagent_tree_t *tree);
// A node path of the server account, the id escaped as one component (session/server_account.h).
char *server_account_path(const char *server_id, const char *branch, const char *leaf);

// Bodies of the "reset-auth" and "query-trust" tasks.
void task_reset_auth(struct task *t);
void task_query_trust(struct task *t);
// Answers an admitted orvix.auth-token request; takes reply_id and requester (the answer goes to the
// requester only).
void get_current_token(nodeagent_tree_t *tree, char *reply_id, int force, bus_address *requester);
// Relays an admitted orvix.server-service request; takes path, body, reply_id and sender.
void rq_submit_server_service(nodeagent_tree_t *tree, char *path, struct json_object *body, uint64_t deadline,
                              char *reply_id, bus_address *sender);
// Report-queue workers and a tree's queues; rq_stop ends the workers and joins them (the daemon's stop).
void rq_init(int workers);
void rq_register(nodeagent_tree_t *tree);
void rq_stop(void);
// From the moment check answers non-zero, every HTTP transfer in progress ends (session/http.h).
void http_set_stop_check(int (*check)(void));
// Checks the signed archive at path for the tree as the download of package "-name-", version
// "-version-" would be checked; the check's result (0 success).
int verify_archive_for_tree(nodeagent_tree_t *tree, const char *path);

#ifdef __cplusplus
}
#endif

#endif
