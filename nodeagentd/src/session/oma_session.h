// The OMA-DM session: a series of SyncML 1.2 messages posted to the server's main address, each turn
// (build a client message, post it, receive the answer) in one run of the tree's "server-talk" task.
// The answer travels to the next "server-talk" task, whose turn executes its commands (syncml.h)
// before writing the next message. All of it runs on the task worker of the tree; no lock is taken.
#ifndef NODEAGENTD_SESSION_OMA_SESSION_H
#define NODEAGENTD_SESSION_OMA_SESSION_H

#include <stdint.h>

#include <libxml/tree.h>

#include "runtime/message_tasks.h"  // server_talk_payload
#include "runtime/update_engine.h"
#include "session/http.h"

#ifdef __cplusplus
extern "C" {
#endif

struct task;

// Submits a "server-talk" task for the session with the answer; both pass to the task.
void queue_server_talk(nodeagent_tree_t *tree, oma_package *session, xmlDocPtr answer);
// Body of the "server-talk" task.
void task_RTS(struct task *t);
// One turn. 0 when it succeeded (the session goes on in a new task, or ended with nothing left to
// send), 1 when the session ended in failure. Takes the answer; takes the session when it ends.
// Without a session the answer's commands are executed without any reply, and the result is 0.
int oma_respond(nodeagent_tree_t *tree, oma_package *session, xmlDocPtr answer);
// A new client message skeleton into *document, its SyncBody into *body; session ids and message
// numbers follow the server's message when one is given. Missing address or device id: fatal.
void build_base(nodeagent_tree_t *tree, xmlDocPtr *document, xmlNodePtr *body, oma_package *session,
                xmlDocPtr answer);
// Appends an Item (Target/LocURI, Data, Meta/Format when format is not 0) to an operation the client
// issues; the first Item gives the operation its CmdID. Returns the Item.
xmlNodePtr add_item(xmlNodePtr operation, oma_package *session, const char *target, const char *data,
                    nodeagent_node_format_t format);
// Builds the versions report into body when it is due (sets versions_sent).
void send_my_versions(nodeagent_tree_t *tree, xmlNodePtr body, oma_package *session);
// Posts the document (NULL: no body) to the main address, or the recovery address with recovery set.
// 0 and *answer when an answer document was received and parsed, 1 otherwise; *spent (optional)
// gets the milliseconds of the exchange. The exchange is released on every path.
int perform_oma_http(nodeagent_tree_t *tree, xmlDocPtr document, xmlDocPtr *answer, int recovery, uint64_t *spent);
// Prepares a zeroed input (tree set) for url with the OMA time-outs and the default interface.
// Returns ./DADiz/CompressPost (default 0).
int init_oma_http(http_input *input, const char *url);
// What one server message may ask of the daemon: its work (./DADiz/Config/OMAMaxCommands: every
// command and every Item of a command counts one, and so does every parent node an Add makes) and the
// size of the message that answers it (./DADiz/Config/OMAMaxReplySize, bytes of Status and Results as
// sent).
#define OMA_MAX_COMMANDS_DEFAULT 2000
#define OMA_MAX_REPLY_SIZE_DEFAULT (4 * 1024 * 1024)
// Compiled ceilings that no value in the tree passes, whoever wrote it: a campaign of 10,000 packages
// in one message (about 100,000 commands with their Items, 60,000 parent nodes, a 1 MB answer) fits,
// and one message's peak (received body, parsed document, answer) stays near 256 MiB at the most.
#define OMA_MAX_COMMANDS_CEILING 250000
#define OMA_MAX_REPLY_SIZE_CEILING (8 * 1024 * 1024)
// The bytes of one server message (the HTTP layer's memory bound is larger): it is parsed in place and
// its text lands in the document, so it counts about twice in the peak.
#define OMA_MAX_ANSWER_BYTES (28u * 1024 * 1024)
// The XML nodes (elements, attributes, texts, comments, ...) one server message may hold: a header's
// worth and 32 per command of its bound, never more than the ceiling (each 140 to 200 bytes once
// parsed, so the ceiling's document takes 140 to 200 MiB).
#define OMA_NODES_PER_COMMAND 32
#define OMA_NODES_HEADER 256
#define OMA_MAX_NODES_CEILING (1024 * 1024)

// The bounds of the tree's next server message: OMAMaxCommands and OMAMaxReplySize as set, the default
// for a missing node or a value not above 0, and never above the ceilings. With tell set, a value
// above its ceiling is logged.
void oma_message_bounds(nodeagent_tree_t *tree, int *max_commands, size_t *max_reply, int tell);

// What stopped a parse of a server message (parse_oma_answer_bounded).
#define OMA_TOO_MANY_COMMANDS 1
#define OMA_TOO_MANY_NODES 2

// Parses a 200 answer's body in place as UTF-8 (a declared encoding is ignored, one that begins as
// UTF-16 or UCS-4 is refused): leading white space skipped, libxml2's default bounds on depth and on
// one text (XML_MAX_TEXT_LENGTH) hold. NULL when it does not parse; *shifted gets the skipped length. Parsing stops
// once the message carries more than OMA_MAX_COMMANDS_DEFAULT commands: NULL then as well.
xmlDocPtr parse_oma_answer(const char *data, size_t length, size_t *shifted);
// As parse_oma_answer with a bound of max_commands (0: none) and of the XML nodes that bound allows;
// *too_many (optional) set to 0, or to what stopped the parse (OMA_TOO_MANY_*). The document is never
// built further than one command or one node past its bound.
xmlDocPtr parse_oma_answer_bounded(const char *data, size_t length, size_t *shifted, int max_commands,
                                   int *too_many);

#ifdef __cplusplus
}
#endif

#endif
