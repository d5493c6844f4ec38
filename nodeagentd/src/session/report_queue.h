// The persistent report queues of a tree: JSON elements kept in <tree>/_report_queue (one file per
// element, an index listing each queue's files in order) until a report-queue worker has delivered
// them to the server's JSON services. The machinery is in report_queue.cpp, the five queue kinds in
// report_kinds.cpp.
#ifndef NODEAGENTD_SESSION_REPORT_QUEUE_H
#define NODEAGENTD_SESSION_REPORT_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "nodeagent_buf.h"
#include "runtime/session_port.h"
#include "session/http.h"
#include "session/server_url.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rq_request rq_request;

typedef struct rq_descriptor {
    const char *name;
    int single;
    int stamp;
    server_url_kind server_kind;
    json_object *(*merge)(json_object *accumulated, json_object *element);  // both taken over
    void (*response)(rq_request *request, http_input *input);
    void (*assembler)(rq_request *request);
    void (*finish)(rq_request *request);
} rq_descriptor;

struct rq_request {
    const rq_descriptor *descriptor;
    nodeagent_tree_t *tree;
    json_object *index;  // owned
    json_object *list;   // borrowed from index; may be NULL
    size_t list_length;
    source_data body;
    json_object *element;  // owned
    int ready;
    size_t batch;
    int failed;
    int reschedule;
    int reschedule_delay;
    int accept_any_status;
    const char *url_path;  // borrowed from element
};

extern const rq_descriptor report_queue_descriptor, ecu_queue_descriptor, token_queue_descriptor,
    campaign_abort_descriptor, server_service_descriptor;

// Store operations; each takes rq_lock itself unless its name ends in _locked.
json_object *load_index(nodeagent_tree_t *tree);
void save_index(nodeagent_tree_t *tree, json_object *index);
int read_report_file(nodeagent_tree_t *tree, const char *name, nodeagent_buf_t *buffer);
json_object *read_report_file_json(nodeagent_tree_t *tree, const char *name);
void remove_file(rq_request *request);
// The last element of the status-report queue whose "id" is id (new object), or NULL when the queue
// holds none or the tree's queues are not open. Read under rq_lock, which a worker holds to delete
// what it delivered, so no file named by the index goes while it is read.
json_object *rq_last_queued_report(nodeagent_tree_t *tree, const char *id);
// Drops the first count entries of the request's list (unreadable at the head): the index is saved.
void drop_head_entries(rq_request *request, size_t count);

void submit_internal(nodeagent_tree_t *tree, json_object *element, const rq_descriptor *descriptor);
void wakeup_queue(nodeagent_tree_t *tree, const rq_descriptor *descriptor);
void rq_unregister(nodeagent_tree_t *tree);
void rq_stop(void);
// Parses index text as load_index does (new object, never NULL); fuzzing and tests.
json_object *parse_index_text(nodeagent_tree_t *tree, const char *text, size_t length);

// Tests stop (kill) or fail the store at a named step: a non-zero answer fails the step with EIO.
extern int (*rq_fault_hook)(const char *step);

// Submit functions of the kinds.
void rq_submit_report(nodeagent_tree_t *tree, json_object *report);
void rq_submit_ecu(nodeagent_tree_t *tree, json_object *ecu_report);
void rq_submit_token_request(nodeagent_tree_t *tree, char *reply_id, bus_address *requester);
void rq_submit_campaign_abort_check(nodeagent_tree_t *tree, const char *campaign_id, int interval);

// One JSON exchange with a server service: 0 success, 1 failure.
int exec_json_service(nodeagent_tree_t *tree, source_data *source, server_url_kind kind, const char *custom,
                      void (*hook)(void *argument, http_input *input), void *hook_argument, json_object **reply,
                      int accept_any_status);

// The trust of the account's bundle node name (CABundle, SigCABundle) for an agent:
// {"trust": [the bundle], "crl": []}, or NULL when the id or the node is missing (json_service.cpp).
json_object *make_trust_json(nodeagent_tree_t *tree, const char *server_id, const char *name);

// The token answered from the tree, or applied from the server (token.cpp).
typedef struct token_data token_data_t;
void process_incoming_token(nodeagent_tree_t *tree, token_data_t *token, json_object *requesters);
// Parses a security-token answer; 0 and *out (new record) or 1 after its error line.
int parse_token_answer(nodeagent_tree_t *tree, int status, json_object *answer, token_data_t **out);

#ifdef __cplusplus
}
#endif

#endif
