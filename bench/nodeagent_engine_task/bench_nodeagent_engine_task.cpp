// The update engine taking 100 packages of one campaign from new to confirmed, in process: query-package
// sent and answered with the target version, the update policy asked and answered, then the decision
// that confirms the update (orvix.confirm-update). Bus sends go nowhere; status reports are queued for
// the report service without a worker. Beside it, the node store's own synchronous single-value saves
// on the same disk. Both count the durable file replacements of the node store (value and descriptor
// renames) so that saves per transition can be reported.
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <string>

#include "core/alloc.h"
#include "core/log.h"
#include "engine/update_task.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "session/report_queue.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"

namespace {

constexpr int kPackages = 100;
// Incremented by count_step; it is set to zero before each timed pass and before the plain saves,
// so it holds the count of one pass only.
uint64_t renames;

// Installed as node_save_fault_hook, it counts only the value and descriptor rename steps and
// returns 0 for every step name, counted or not.
int count_step(const char *step) {
    if (!strcmp(step, "value-rename") || !strcmp(step, "desc-rename"))
        ++renames;
    return 0;
}

// Transport send that frees the envelope and the destination chain it is handed and transmits
// nothing.
int discard(ws_instance *, json_object *envelope, bus_address *chain) {
    json_object_put(envelope);
    qm7bus_free_address(chain, 1);
    return 0;
}
void no_init(ws_instance *) {}
void no_stop() {}
const ws_transport_ops discard_ops = {discard, no_init, no_stop};

// Builds base/name-XXXXXX, and mkdtemp replaces the Xs in place in the string's buffer; with
// ENGINE_BENCH_DIR unset and name "engine-task" a fresh /tmp/engine-task-... directory is made,
// and it is not removed here.
std::string work_dir(const char *name) {
    const char *base = getenv("ENGINE_BENCH_DIR");
    std::string dir = std::string(base ? base : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(dir.data()))
        abort();
    return dir;
}

nodeagent_tree_t *open_tree(const char *name) {
    nodeagent_tree_t *tree = dm_init(work_dir(name).c_str(), 1);
    if (!tree)
        abort();
    // The discarding transport is installed before my_init runs, so anything sent from then on
    // goes through discard.
    ws_transport = &discard_ops;
    my_init(tree);
    tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
    return tree;
}

// Writes eight nodes per package, 800 per call. For round 3 and i 7 the correlator is "IR3x7" and
// the state lives under ./FUMO/pkg7/Ext/State/IR3x7, so each pass uses state paths the previous
// pass did not.
void write_packages(nodeagent_tree_t *tree, int round) {
    for (int i = 0; i < kPackages; ++i) {
        const std::string p = "./FUMO/pkg" + std::to_string(i);
        const std::string corr = "IR" + std::to_string(round) + "x" + std::to_string(i);
        nodeagent_node_save_chr(tree, (p + "/Ext/Type").c_str(), 0, ("/ECU/" + std::to_string(i)).c_str(), nullptr);
        nodeagent_node_save_chr(tree, (p + "/Ext/Correlator").c_str(), 0, corr.c_str(), nullptr);
        nodeagent_node_save_chr(tree, (p + "/PkgVersion").c_str(), 0, "1.0", nullptr);
        const std::string st = p + "/Ext/State/" + corr;
        nodeagent_node_save_chr(tree, (st + "/UpdateTo").c_str(), 0, "2.0", nullptr);
        nodeagent_node_save_chr(tree, (st + "/Campaign").c_str(), 0, "C1", nullptr);
        nodeagent_node_save_int64(tree, (p + "/Ext/Versions/2.0/Length").c_str(), 0, 100, nullptr);
        nodeagent_node_save_chr(tree, (p + "/Ext/Versions/2.0/URL").c_str(), 0, "https://127.0.0.1:1/x", nullptr);
        // The digest is 32 copies of one letter, filler of the stored length, pointing at stack
        // memory for the duration of the save.
        nodeagent_buf_t sha{};
        char bytes[32];
        memset(bytes, 'h', sizeof bytes);
        sha.data = bytes;
        sha.len = sha.cap = sizeof bytes;
        nodeagent_node_save_bin(tree, (p + "/Ext/Versions/2.0/Sha256").c_str(), 0, &sha, nullptr);
    }
}

// Runs the query-package handler directly on a task built as though the answer had arrived. It
// reports version 2.0 as downloaded and comes from /ECU/i, the same path written as the package's
// Type.
void answer_query(nodeagent_tree_t *tree, const std::string &name, int i) {
    task *t = new_task(task_query_package, tree, "query-package", sizeof(query_package_payload));
    auto *p = TASK_PAYLOAD(t, query_package_payload);
    json_object *body = json_tokener_parse(
        ("{\"package\":{\"name\":\"" + name + "\",\"version\":\"2.0\",\"version-list\":{\"2.0\":{\"downloaded\":true}}}}").c_str());
    // The parsed status is kept in the payload, so the JSON body is released right after parsing.
    parse_qm7_status(body, &p->status, QM7R_NAME | QM7R_VERSION, name.c_str());
    json_object_put(body);
    qm7bus_chain_address(&p->sender_chain, QM7BUS_ADDR_UA, ("/ECU/" + std::to_string(i)).c_str(), 1);
    task_query_package(t);
    free(t);
}

void answer_policy(nodeagent_tree_t *tree, const char *reference) {
    task *t = new_task(task_policy_update, tree, "policy-update", sizeof(policy_payload));
    auto *p = TASK_PAYLOAD(t, policy_payload);
    // The reference is duplicated, so the caller's later free of its own string stays separate.
    p->reference = f_strdup(reference);
    p->flags = 1;
    p->policies = json_object_new_array();
    task_policy_update(t);
    free(t);
}

// Drops the reply entry that query_package registered under qp_reply_id, because the answer is
// injected directly. The cookie is released only when return_reply returns 0, and a null id is
// skipped.
void forget_reply(const char *id) {
    json_object *cookie = nullptr;
    if (id && return_reply(nullptr, id, &cookie) == 0)
        json_object_put(cookie);
}

// One package from new to confirmed.
bool take_to_confirmed(nodeagent_tree_t *tree, int i) {
    const std::string name = "pkg" + std::to_string(i);
    package_context *p = find_package_context(tree, name.c_str(), 1);
    if (!p)
        return false;
    query_package(p);
    forget_reply(p->qp_reply_id);
    answer_query(tree, name, i);
    p = find_package_context(tree, name.c_str(), 1);
    // The first pass sets up the update policy check whose reference is read back from the package
    // state. The second pass, after the answer, proceeds with it. If no reference was stored, no
    // answer is sent and the second pass still runs.
    process_policy(p, nullptr, POLICY_STAGE_UPDATE, PSC_PACKAGE, 0);
    char *reference = nodeagent_node_find_chr(tree, state_path(&p->info, "/UpdatePolicyCheck").c_str(), 0);
    if (reference)
        answer_policy(tree, reference);
    free(reference);
    process_policy(p, nullptr, POLICY_STAGE_UPDATE, PSC_PACKAGE, 0);
    // The target version is installed: the decision finishes the package and confirms it.
    determine_update(p);
    return (p->info.flags2 & 0x04) != 0;
}

// Each iteration untimed: removes the whole ./FUMO subtree, writes a fresh round of packages,
// rebuilds the package contexts and zeroes the rename count. Only the 100 transitions are timed.
void BM_PackagesToConfirmed(benchmark::State &state) {
    nodeagent_tree_t *tree = open_tree("engine-task");
    node_save_fault_hook = count_step;
    int round = 0;
    uint64_t transitions = 0, counted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        dm_node_remove_recursive(nodeagent_node_find(tree, "./FUMO", 0), nullptr, nullptr);
        write_packages(tree, round++);
        rebuild_context(tree);
        renames = 0;
        state.ResumeTiming();
        int confirmed = 0;
        for (int i = 0; i < kPackages; ++i)
            confirmed += take_to_confirmed(tree, i);
        state.PauseTiming();
        if (confirmed != kPackages)
            state.SkipWithError("not every package was confirmed");
        transitions += static_cast<uint64_t>(confirmed);
        counted += renames;
        // The report queue is unregistered and its flag set again between passes, so each pass
        // starts with the queue in the same state.
        rq_unregister(tree);
        tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
        state.ResumeTiming();
    }
    // The hook is cleared before free_context, so teardown saves are not counted.
    node_save_fault_hook = nullptr;
    state.SetItemsProcessed(static_cast<int64_t>(transitions));
    // Example: a pass with 1,200 renames over 100 confirmed packages gives 12. With no transitions
    // the counter is 0 instead of a division by zero.
    state.counters["saves_per_transition"] = transitions ? static_cast<double>(counted) / static_cast<double>(transitions) : 0;
    free_context(tree);
}

void BM_PlainSaves(benchmark::State &state) {
    nodeagent_tree_t *tree = open_tree("engine-saves");
    node_save_fault_hook = count_step;
    renames = 0;
    int64_t n = 0;
    for (auto _ : state) {
        // Paths cycle over 1,000 nodes (n 1234 writes 1234 to ./Bench/n234), so after the first
        // 1,000 saves every save replaces an existing value.
        const std::string path = "./Bench/n" + std::to_string(n % 1000);
        nodeagent_node_save_int64(tree, path.c_str(), 0, n, nullptr);
        ++n;
    }
    node_save_fault_hook = nullptr;
    state.SetItemsProcessed(n);
    state.counters["renames_per_save"] = n ? static_cast<double>(renames) / static_cast<double>(n) : 0;
}

}  // namespace

BENCHMARK(BM_PackagesToConfirmed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainSaves)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char **argv) {
    // Logging goes to /dev/null before any benchmark runs.
    output_file = fopen("/dev/null", "w");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
