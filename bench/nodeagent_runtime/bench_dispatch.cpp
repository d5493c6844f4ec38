// Incoming messages through the dispatcher into the tree's task queue, on one thread: what the reader
// thread can turn into tasks per second. The queue is emptied between batches (not timed).
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/alloc.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "tree/tree.h"

namespace {

// Shared by both benchmarks and created once by setup.
nodeagent_tree_t *tree;
bus_address *sender;

int discard(ws_instance *, json_object *e, bus_address *c) {
    json_object_put(e);
    qm7bus_free_address(c, 1);
    return 0;
}
void no_init(ws_instance *) {}
void no_stop() {}
const ws_transport_ops discard_ops = {discard, no_init, no_stop};

// Returns at once when the tree exists, so the second benchmark reuses the first one's tree,
// directory and sender.
void setup() {
    if (tree)
        return;
    output_file = fopen("/dev/null", "w");
    char dir[] = "/tmp/bench-dispatch-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    tree = dm_init(dir, 1);
    ws_transport = &discard_ops;
    my_init(tree);
    tree->last_session_start = UINT64_MAX / 2;
    // The sender is a two-element chain, the unit /ECU/A followed by the update-listener group,
    // copied into each message.
    qm7bus_json_to_address(R"([{"ua":"/ECU/A"},{"group":"update-listener"}])", &sender);
}


// Each iteration gives the message its own copies of the text and the sender, because
// free_int_message releases them. wsi is set again after each free. Every 1,000 messages the
// waiting tasks are dropped untimed, so the queue never holds more than 1,000.
void dispatch(benchmark::State &state, const char *json) {
    setup();
    int_message r{};
    r.wsi = tree->wsi;
    int n = 0;
    for (auto _ : state) {
        r.text = f_strdup(json);
        qm7bus_copy_address(sender, 1, &r.sender);
        on_message(&r);
        free_int_message(&r);
        r.wsi = tree->wsi;
        if (++n == 1000) {
            state.PauseTiming();
            drop_waiting_tasks(tree);
            n = 0;
            state.ResumeTiming();
        }
    }
    // Tasks left from the last partial batch are dropped, so the next benchmark starts with an
    // empty queue.
    drop_waiting_tasks(tree);
    state.SetItemsProcessed(state.iterations());
}

void BM_UpdateStatusToTask(benchmark::State &state) {
    dispatch(state, R"({"type":"orvix.update-status","body":{"sequence":4,"package":{"name":"ecu-main","type":"/ECU/A",)"
                    R"("version":"2.1.0","status":"INSTALL_IN_PROGRESS","installation-id":"c0ffee",)"
                    R"("version-list":{"2.1.0":{"file":"fw.bin","sha-256":"q83vEjRWeJA=","downloaded":true}}}}})");
}
void BM_DeviceInfoToTask(benchmark::State &state) {
    dispatch(state, R"({"type":"orvix.device-info","body":{"vin":"WVW0000001","id":"unit-1"}})");
}

}  // namespace

BENCHMARK(BM_UpdateStatusToTask);
BENCHMARK(BM_DeviceInfoToTask);
BENCHMARK_MAIN();
