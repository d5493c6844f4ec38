// The dispatcher of incoming bus messages: arbitrary text (JSON or not) from one of a few senders, on
// a fresh tree whose sends go nowhere. Whatever it queues is dropped again after each input.
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/alloc.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "tree/tree.h"
#include "../driver/scratch_tree.h"

namespace {

nodeagent_tree_t *tree;

const char *const senders[] = {
    R"([{"ua":"/ECU/X"},{"group":"hmi-sim"}])",
    R"([{"ua":"/HMI/1"},{"group":"nodeagent-ui"},{"group":"policy-agent"}])",
    R"([{"group":"connection-info"},{"group":"nodeagent-config"},{"group":"auth-permission"}])",
    R"([])",
};

fuzz_tree::node_set *nodes;  // what every input starts from

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/fuzz-on-message-XXXXXX";
    tree = fuzz_tree::scratch_tree(dir);
    tree->last_session_start = UINT64_MAX / 2;
    nodes = new fuzz_tree::node_set(tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    int_message r{};
    r.wsi = tree->wsi;
    r.text = f_strndup(reinterpret_cast<const char *>(data + 1), size - 1);
    qm7bus_json_to_address(senders[data[0] % 4], &r.sender);
    if (data[0] & 4) {
        static const char der[] = "\x0c\x0e^/svc/[a-z]*$";
        bus_sender_data item{const_cast<char *>("1.3.6.1.4.1.61827.5.1"),
                             reinterpret_cast<unsigned char *>(const_cast<char *>(der)), sizeof der - 1};
        qm7bus_copy_sender_data(&item, 1, &r.sender_data);
        r.sender_data_count = 1;
    }
    on_message(&r);
    free_int_message(&r);
    drop_waiting_tasks(tree);
    nodes->restore();
    return 0;
}
