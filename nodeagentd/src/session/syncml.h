// Executing the server's SyncML commands against the tree (Get, Replace, Add, Delete, Exec, Results,
// Sequence, Atomic) and answering them with Status and Results in the body of the next client message.
// Runs on the task worker of the tree's "server-talk" task; node access goes through the node locks.
#ifndef NODEAGENTD_SESSION_SYNCML_H
#define NODEAGENTD_SESSION_SYNCML_H

#include <libxml/tree.h>

#include <uthash.h>

#include "runtime/update_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

// One name=value item of a LocURI's query part; a table by name for the duration of one Item.
typedef struct uri_query_item {
    char *name;   // owned
    char *value;  // owned; NULL when the item had no "="
    UT_hash_handle hh;
} uri_query_item;

// The items after the first "?" of text, split at "&" (a later item of the same name wins). NULL when
// the text has no "?" or no items. Free with free_uri_query.
uri_query_item *parse_uri_query(const char *text);
void free_uri_query(uri_query_item *table);
// The value of name (borrowed); *found set to whether the item exists.
const char *uri_query_value(uri_query_item *table, const char *name, int *found);

// Executes one element of the server's SyncBody. body is the SyncBody of the client message being
// built (NULL: nothing is answered), session the session record (NULL for the auth-reset exchange: no
// Status and no Results). 0 when the command got Status 200 or needed none, 1 otherwise. spare is
// unused.
int process_body_item_r(nodeagent_tree_t *tree, xmlNodePtr command, xmlNodePtr body, oma_package *session,
                        void *spare);

// Whether the server's message stops here (1) or goes on (0): its answer passed the reply bound, or
// the daemon is stopping (the run flag is cleared; the session's flag is then
// set). Checked before every command and every Item, so a stop waits for one node's work at most.
int syncml_message_stops(oma_package *session);

// Writes one Item (its Meta and Data, either may be NULL) into a held node: its format and flags by the
// Meta, its value from the Data text. 0 when the node took it, and the caller saves it; 1 when the node
// cannot take that value (a format set from no text, such as json or float, or a text for a node that
// holds none): the record is then half changed and the caller gives it back unsaved, which drops it.
int set_node_from_item(nodeagent_node_t *node, xmlNodePtr meta, xmlNodePtr data);

// Whether the Data of an Item naming this LocURI must stay out of the log: the node is flagged
// sensitive or encrypted, or the path lies under ./DMAcc/*/AppAuth or ./DADiz/Broker/PrivateKey*.
int syncml_locuri_is_secret(nodeagent_tree_t *tree, const char *locuri);
// The document as it may be logged (new text): the Data of Items with Meta Sensitive or Encrypted and
// of Items whose LocURI syncml_locuri_is_secret names replaced by "-redacted-".
char *safe_syncml_tree(nodeagent_tree_t *tree, xmlDocPtr doc);

#ifdef __cplusplus
}
#endif

#endif
