// The lines that a peer's messages cause. A peer must not fill the unit's storage with log lines: of
// every kind of line that a sender's messages cause, a few a second are written, the others are
// counted and shown as one line "… N more from <sender>" once that second has passed (at the sender's
// next such line, when the reader finds it due, or at stop). What is counted is messages, not lines:
// the lines of one message's work (its dispatch, or the task it submitted from its run to the
// scheduling after it) are written whole or left out whole, kind by kind, so a message whose work
// writes many alike lines (one per member of a campaign) keeps them all.
#ifndef NODEAGENTD_PEER_LINES_H
#define NODEAGENTD_PEER_LINES_H

#include <stddef.h>

#include <string>

#include "core/log.h"
#include "qm7bus.h"

// The sender as lines name it: its address chain, which the broker takes from its certificate, e.g.
// "ua:/ECU/X,group:hmi-sim" ("<unknown>" without one).
std::string peer_name(const bus_address *chain);
// The sender's chain as a plain key (kinds and names), cheap enough for every message.
std::string peer_chain_key(const bus_address *chain);
// The sender within a tree as the key of a per-sender table. The tree is named by its serial number,
// so an entry that outlives its tree never passes to a tree opened later at the same address.
std::string peer_key(const nodeagent_tree_t *tree, const bus_address *chain);

// Whether a line that begins with label is to be written now for the sender (the caller then writes
// it); when it is, the count of the lines of that kind left out in the sender's previous second is
// written first. burst: the lines of the kind the sender may write in one second (refusals: 1). Any
// thread; the label is copied.
bool peer_line_due(const nodeagent_tree_t *tree, const bus_address *sender, const char *label,
                   int level = LOG_ERROR, size_t burst = 1);

// Folds the calling thread's lines for the sender of the message it dispatches, while it lives.
class dispatch_lines {
public:
    dispatch_lines(const nodeagent_tree_t *tree, bus_address *sender);
    ~dispatch_lines();
    dispatch_lines(const dispatch_lines &) = delete;
    dispatch_lines &operator=(const dispatch_lines &) = delete;

private:
    struct peer_cause *cause_;
};

// Folds the calling thread's lines for the sender of the message whose task it runs, until
// end_peer_lines (message_tasks.h), which frees the chain it takes over here.
void begin_task_lines(const nodeagent_tree_t *tree, bus_address *sender);

#endif
