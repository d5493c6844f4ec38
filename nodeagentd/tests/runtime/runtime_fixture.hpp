// Shared fixtures of the runtime tests: fresh trees, a transport that records what would go on the
// bus, incoming messages as the bus thread would hand them over.
#pragma once

#include <json-c/json.h>

#include <mutex>
#include <string>
#include <vector>

#include "qm7bus.h"
#include "runtime/ws.h"
#include "support.h"
#include "tree/tree.h"

namespace rt {

// A fresh tree opened as the daemon opens it (lock, migration), without messaging; tasks still
// waiting are dropped and the tree freed at the end.
struct test_tree {
    testsupport::temp_dir dir;
    nodeagent_tree_t *tree = nullptr;
    test_tree();
    ~test_tree();
};

struct sent_message {
    std::string json;         // the envelope
    std::string destination;  // the chain as JSON ("[]" for none)
};

// The transport of the tests: every send is recorded; result is what send returns.
struct recording_transport {
    static std::mutex mutex;
    static std::vector<sent_message> sent;
    static int result;
    static void clear();
    static std::vector<sent_message> take();
};
extern const ws_transport_ops recording_ops;

// Starts messaging for the tree on the recording transport (the first call also starts the reader).
void attach_messaging(nodeagent_tree_t *tree);

// Drops every waiting task of the tree (payloads of message tasks released).
void drain_tasks(nodeagent_tree_t *tree);
// Names of the tree's waiting tasks, in queue order (the one in the process-wide queue first).
std::vector<std::string> waiting_task_names(nodeagent_tree_t *tree);

// An incoming message from a sender with the given chain (JSON form) and optional path pattern.
void deliver(nodeagent_tree_t *tree, const std::string &json, const std::string &sender_chain,
             const char *pattern = nullptr);

// Member at a JSON pointer of a text, as JSON text ("" when missing).
std::string json_at(const std::string &json, const char *pointer);

}  // namespace rt
