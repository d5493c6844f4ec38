// An orvix.update-status body (any text) from one of a few senders, parsed and applied by the "pkg-info"
// task to a scratch tree holding a campaign of three atomically linked packages with rollback versions,
// companions and dependencies. The tree keeps what each input changed; the update context is dropped
// after every input (so that every report is applied to a freshly built one) and queued tasks too.
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/alloc.h"
#include "engine/install.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "tree/tree.h"
#include "../driver/scratch_tree.h"

extern int no_fsync;

namespace {

nodeagent_tree_t *tree;

const char *const senders[] = {
    R"([{"ua":"/ECU/A"}])",
    R"([{"ua":"/ECU/B"},{"group":"update-listener"}])",
    R"([{"ua":"/HMI/1"},{"group":"nodeagent-ui"}])",
    R"([{"group":"policy-agent"}])",
};

void save(const std::string &path, const char *text, int flags = 0) {
    nodeagent_node_save_chr_ck(tree, flags, path.c_str(), 0, text, nullptr);
}
void save_json(const std::string &path, const char *text, int flags = 0) {
    nodeagent_node_save_json_ck(tree, flags, path.c_str(), 0, text, nullptr);
}

void add_package(const char *name, const char *type) {
    const std::string p = std::string("./FUMO/") + name;
    const std::string s = p + "/Ext/State/urn%3Acorr%3A" + name;
    save(p + "/Ext/Correlator", (std::string("urn:corr:") + name).c_str());
    save(p + "/Ext/Type", type);
    save(p + "/PkgVersion", "1.0");
    save(s + "/UpdateTo", "2.0");
    save(s + "/Campaign", "C1");
    for (const char *v : {"1.0", "1.5", "2.0"}) {
        const std::string vp = p + "/Ext/Versions/" + v;
        nodeagent_node_save_int64(tree, (vp + "/Length").c_str(), 0, 100, nullptr);
        nodeagent_node_save_chr(tree, (vp + "/URL").c_str(), 0, "https://127.0.0.1:1/none", nullptr);
    }
    save(p + "/Ext/Versions/2.0/Rollback", "NO_DOWNLOAD", NODEAGENT_NODE_SIGNED);
    save_json(s + "/RollbackTo", R"(["1.0","1.5"])", NODEAGENT_NODE_SIGNED);
    nodeagent_node_save_int(tree, (s + "/RetriesSaved").c_str(), 0, 3, nullptr);
    nodeagent_node_save_int(tree, (s + "/ActualRetriesLeft").c_str(), 0, 3, nullptr);
}

// The three packages of campaign C1, written anew for every input.
void populate() {
    add_package("A", "/ECU/A");
    add_package("B", "/ECU/B");
    add_package("C", "/ECU/C");
    const char *s = "./FUMO/%s/Ext/State/urn%%3Acorr%%3A%s/Atomic2";
    char *a = f_asprintf(s, "A", "A"), *b = f_asprintf(s, "B", "B");
    save_json(a, R"({"B":"urn:corr:B","C":"urn:corr:C","A":"urn:corr:A"})");
    save_json(b, R"({"A":"urn:corr:A","Z":"other","C":7})");
    free(a);
    free(b);
    save_json("./FUMO/C/Ext/State/urn%3Acorr%3AC/Companions", R"(["A","C",1,null])");
    save_json("./FUMO/A/Ext/Versions/2.0/DependsOn", R"([{"name":"B","version":"2.0"},{"name":7},[],"x"])");
    nodeagent_node_save_bool(tree, "./DevInfo/Ext/Vantrelli/Campaigns/C1/Executing", 0, 0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    no_fsync = 1;  // the scratch tree need not survive a power loss
    char dir[] = "/tmp/fuzz-status-update-XXXXXX";
    tree = fuzz_tree::scratch_tree(dir);
    tree->last_session_start = UINT64_MAX / 2;
    // Status reports go to the report queue on disk (no worker sends them), not to a server session.
    tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    json_object *body = json_tokener_parse(std::string(reinterpret_cast<const char *>(data + 1), size - 1).c_str());
    if (!body)
        return 0;
    task *t = new_task(task_pkg_info, tree, "pkg-info", sizeof(pkg_info_payload));
    auto *p = TASK_PAYLOAD(t, pkg_info_payload);
    int rc = parse_qm7_status(body, &p->status, QM7R_STATUS | QM7R_NAME | QM7R_VERSION, nullptr);
    if (rc == QM7R_NO_PACKAGE)
        rc = parse_qm7_status(body, &p->status, QM7R_CAMPAIGN | QM7R_STATUS, nullptr);
    json_object_put(body);
    if (rc != 0) {
        free(t);
        return 0;
    }
    qm7bus_json_to_address(senders[data[0] % 4], &p->sender_chain);
    if (data[0] & 4) {
        p->reply_id = f_strdup("fuzz-reply");
        qm7bus_json_to_address(senders[data[0] % 4], &p->sender);
    }
    populate();
    task_pkg_info(t);
    free(t);
    free_context(tree);
    drop_waiting_tasks(tree);
    fuzz_tree::wipe(tree, {"./FUMO", "./DevInfo"});
    return 0;
}
