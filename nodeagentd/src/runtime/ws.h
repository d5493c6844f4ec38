// The messaging layer: one bus client per tree (the transport), the reader thread "w/s" that
// dispatches incoming messages, and the reply table that matches answers to their requests.
//
// Locks: data_lock guards the reply table and every waiter; no other lock is taken while it is held.
#ifndef NODEAGENTD_WS_H
#define NODEAGENTD_WS_H

#include <stddef.h>
#include <stdint.h>

#include "qm7bus.h"
#include "runtime/ctl_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;
struct ws_fd_record;

// A tree's messaging instance; lives as long as the process.
typedef struct ws_instance {
    nodeagent_tree_t *tree;
    struct ws_fd_record *fds;  // descriptors of the bus client (bus thread only)
    qm7bus_client *client;
    int first_connect_pending;  // 1 while the bus client's first connection attempt runs (connect_lock)
} ws_instance;

// One incoming message from the bus thread to the reader; the reader owns what it points to.
typedef struct int_message {
    ws_instance *wsi;
    char *text;
    struct json_object *parsed;
    bus_address *sender;
    bus_sender_data *sender_data;
    size_t sender_data_count;
} int_message;

// The transport's operations.
typedef struct ws_transport_ops {
    int (*send)(ws_instance *wsi, struct json_object *envelope, bus_address *chain);  // takes both
    void (*init)(ws_instance *wsi);
    void (*stop)(void);
} ws_transport_ops;

extern bus_address *auth_permission;
extern const ws_transport_ops *ws_transport;
// The transport the first my_init takes (tests may set another one before).
extern const ws_transport_ops qm7bus_transport;

// Registers a new reply id for msg and returns it (owned by the waiter). timeout_ms non-zero: an
// asynchronous waiter with that deadline; 0: a synchronous waiter stored in *waiter_slot. The cookie
// reference is taken over.
const char *prepare_reply(ctl_msg *msg, struct reply_waiter **waiter_slot, uint64_t timeout_ms,
                          struct json_object *cookie);
// Delivers an answer (a heap record for a synchronous answer, NULL for an asynchronous one).
// 0 taken, 1 refused (a refused record is released and freed). cookie_out gets a new reference to the
// cookie of an accepted asynchronous answer.
int return_reply(ctl_msg *answer, const char *reply_to, struct json_object **cookie_out);
// The cookie (new reference) of a live asynchronous waiter of reply_to, which stays registered: 0, or 1
// when none waits. Lets a reply's sender be checked before the reply takes the wait.
int peek_reply(const char *reply_to, struct json_object **cookie_out);
// Waits (data_lock) for the synchronous answer of msg until the deadline (boot-clock ms); removes the
// waiter; returns the answer record (heap) or NULL.
ctl_msg *await_reply(ctl_msg *msg, uint64_t deadline);
// Detaches an asynchronous waiter from msg (time-out 0 sends).
void detach_reply(ctl_msg *msg);
// Removes and frees a waiter with any answer it holds.
void drop_reply_waiter(struct reply_waiter *waiter);
// Number of registered reply ids (tests, benchmarks).
size_t reply_table_size(void);

// Starts messaging for a tree (once per tree, main thread).
void my_init(nodeagent_tree_t *tree);
// Joins the reader thread, stops the transport, then frees the messages the reader never took and
// the unanswered queries' waiters.
void ws_stop(void);
// Frees every asynchronous waiter: at the stop no answer takes them any more. A synchronous waiter
// stays: it belongs to its sender's record, which removes it.
void drop_unanswered_replies(void);
// The first connection attempt of a tree's bus client: begun by the transport's start, ended by the
// bus library's first status report that is not the attempt's begin (connected, or failed). What a
// session sends on the bus before the client is connected is lost, so a session waits for it.
void ws_first_connect_begun(ws_instance *wsi);
void ws_first_connect_ended(ws_instance *wsi);
// Waits, at most timeout_ms, while the tree's first connection attempt runs and the run flag is set;
// 1 when the attempt still runs, 0 otherwise (also for a tree without messaging or bus client).
int ws_await_first_connect(nodeagent_tree_t *tree, uint64_t timeout_ms);
// Wakes every such wait (the run flag was cleared).
void ws_wake_connect_waiters(void);
// Number of such waits under way (tests).
size_t ws_connect_waiters(void);

// Sends a parsed envelope to a chain through the tree's transport (takes both). 0 or 1.
int ws_send(nodeagent_tree_t *tree, struct json_object *envelope, bus_address *chain);

// Dispatches one incoming message (reader thread). The record's contents stay the caller's.
void on_message(int_message *record);
// Releases what an int_message points to.
void free_int_message(int_message *record);

// Writes the counts of the lines that a peer's messages caused and that were folded ("… N more"), for
// the senders whose second has passed (all of them with every_one set), and forgets those senders.
// Called by the reader when one is due and at stop.
void report_folded_lines(int every_one);
// Boot-clock milliseconds at which the earliest count of folded lines is due, UINT64_MAX for none.
uint64_t folded_lines_due_ms(void);
// Makes the reader look again at its wait (a count line came due earlier) or at the run flag.
void ws_wake_reader(void);

// The JSON text of a message for debug lines, with tokens, keys, PINs and package keys replaced by
// "<redacted>" (new text).
char *redacted_json_text(struct json_object *message);

// The bus thread's end of the socket pair (non-blocking), or -1 before the first my_init.
extern int ws_write_ctl;

#ifdef __cplusplus
}
#endif

#endif
