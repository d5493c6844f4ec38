/*
 * Test helpers that stand in for the bus transport and drive a tree the way the daemon would.
 * record_send renders each outgoing envelope and its destination chain into a static,
 * mutex-guarded list, which take() empties and returns; its return value is
 * recording_transport::result. test_tree opens a tree in a temporary directory and, when
 * destroyed, drops the tree's waiting tasks before freeing it. deliver builds an incoming message
 * as the reader would and hands it to on_message, and json_at reads a member back out of recorded
 * JSON text.
 */
#include "runtime_fixture.hpp"

#include <json-c/json_pointer.h>
#include <string.h>

#include "core/alloc.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"

namespace rt {

// These statics are shared by every test in the process, so a test that changes result has to set
// it back itself.
std::mutex recording_transport::mutex;
std::vector<sent_message> recording_transport::sent;
int recording_transport::result = 0;

void recording_transport::clear() {
    std::lock_guard<std::mutex> g(mutex);
    sent.clear();
}

// Swapping under the lock reads and empties the list in one step, so a send from another thread is
// never lost between the two.
std::vector<sent_message> recording_transport::take() {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<sent_message> out;
    out.swap(sent);
    return out;
}

namespace {
// Takes ownership of envelope and chain: both are released here once they have been rendered to
// text.
int record_send(ws_instance *, json_object *envelope, bus_address *chain) {
    sent_message m;
    m.json = json_object_to_json_string_ext(envelope, JSON_C_TO_STRING_PLAIN);
    char *dest = nullptr;
    // A null chain, or one that fails to convert, is recorded as "[]".
    if (chain && qm7bus_address_to_json(chain, &dest) == 0) {
        m.destination = dest;
        free(dest);
    } else {
        m.destination = "[]";
    }
    json_object_put(envelope);
    qm7bus_free_address(chain, 1);
    // Only the push is locked; the rendering above touches nothing shared.
    std::lock_guard<std::mutex> g(recording_transport::mutex);
    recording_transport::sent.push_back(m);
    return recording_transport::result;
}
void record_init(ws_instance *) {}
void record_stop() {}
}  // namespace

const ws_transport_ops recording_ops = {record_send, record_init, record_stop};

test_tree::test_tree() { tree = dm_init(dir.path.c_str(), 1); }

// tree is null when dm_init failed, and then there is nothing to release.
test_tree::~test_tree() {
    if (!tree)
        return;
    // Waiting tasks point at the tree, so they are dropped before it is freed.
    drain_tasks(tree);
    free(tree->wsi);
    tree->wsi = nullptr;
    nodeagent_tree_free(tree, nullptr);
}

void attach_messaging(nodeagent_tree_t *tree) {
    // Installs the recording ops only when no transport is set yet, so a transport chosen earlier
    // stays in place.
    if (!ws_transport)
        ws_transport = &recording_ops;
    my_init(tree);
}

void drain_tasks(nodeagent_tree_t *tree) { drop_waiting_tasks(tree); }

std::vector<std::string> waiting_task_names(nodeagent_tree_t *tree) {
    std::vector<std::string> names;
    // The queues are walked under task_lock so that the run loop cannot change them halfway
    // through.
    pthread_mutex_lock(&task_lock);
    if (tree->queued_task)
        names.push_back(tree->queued_task->name);
    for (task *t = tree->task_queue; t; t = t->next)
        names.push_back(t->name);
    pthread_mutex_unlock(&task_lock);
    return names;
}

void deliver(nodeagent_tree_t *tree, const std::string &json, const std::string &sender_chain, const char *pattern) {
    int_message r{};
    r.wsi = tree->wsi;
    r.text = f_strdup(json.c_str());
    qm7bus_json_to_address(sender_chain.c_str(), &r.sender);
    if (pattern) {
        size_t len = strlen(pattern);
        std::string der;
        der.push_back(0x0c);
        // The pattern gets a tag byte and a length prefix: one byte below 128, otherwise 0x82 and
        // two big-endian bytes, for example 300 gives 0x82 0x01 0x2c.
        if (len < 128) {
            der.push_back(static_cast<char>(len));
        } else {
            der.push_back(static_cast<char>(0x82));
            der.push_back(static_cast<char>(len >> 8));
            der.push_back(static_cast<char>(len & 0xff));
        }
        der += pattern;
        bus_sender_data item{const_cast<char *>("1.3.6.1.4.1.61827.5.1"),
                             reinterpret_cast<unsigned char *>(der.data()), der.size()};
        qm7bus_copy_sender_data(&item, 1, &r.sender_data);
        r.sender_data_count = 1;
    }
    // The message is released only after on_message returns, including its text, sender and sender
    // data.
    on_message(&r);
    free_int_message(&r);
}

std::string json_at(const std::string &json, const char *pointer) {
    json_object *root = json_tokener_parse(json.c_str());
    json_object *found = nullptr;
    std::string out;
    if (root && json_pointer_get(root, pointer, &found) == 0)
        out = found ? json_object_to_json_string_ext(found, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "null";
    json_object_put(root);
    return out;
}

}  // namespace rt
