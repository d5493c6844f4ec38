// The HMI's orvix.time-window answers stored into a campaign: the input is the message text (any JSON
// or not) from the HMI; what the dispatcher accepts runs as its task, then a live and a check-only
// check read the stored answer. One campaign with a user window, on a fresh tree whose sends go nowhere.
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../driver/scratch_tree.h"
#include "core/alloc.h"
#include "engine/windows.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "tree/tree.h"

namespace {

nodeagent_tree_t *tree;
update_context ctx;
campaign_context campaign;
package_context package;

void run_time_window_tasks() {
    for (;;) {
        task *found = nullptr;
        pthread_mutex_lock(&task_lock);
        for (task *t = tree->task_queue; t && !found; t = t->next)
            if (strcmp(t->name, "time-window-task") == 0)
                found = t;
        pthread_mutex_unlock(&task_lock);
        if (!found)
            return;
        found->function(found);
        found->name = "ran";
    }
}

fuzz_tree::node_set *nodes;  // what every input starts from

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/fuzz-time-window-XXXXXX";
    tree = fuzz_tree::scratch_tree(dir);
    tree->last_session_start = UINT64_MAX / 2;
    campaign.campaign = f_strdup("C1");
    campaign.tree = tree;
    campaign.update_context = &ctx;
    campaign.policies = json_tokener_parse(R"([{"type":"TIME_WINDOW","source":"user"}])");
    package.name = f_strdup("ecu-a");
    package.c_campaign = &campaign;
    package.info.tree = tree;
    package.info.package = package.name;
    package.info.correlator = f_strdup("corr:1");
    package.info.campaign = campaign.campaign;
    package.info.pkg_ctx = &package;
    package.info.policies = json_object_get(campaign.policies);
    HASH_ADD_KEYPTR(hh, ctx.campaigns, campaign.campaign, strlen(campaign.campaign), &campaign);
    HASH_ADD_KEYPTR(hh_members, campaign.members, package.name, strlen(package.name), &package);
    HASH_ADD_KEYPTR(hh_packages, ctx.packages, package.name, strlen(package.name), &package);
    ctx.tree = tree;
    tree->update_context = &ctx;
    nodes = new fuzz_tree::node_set(tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int_message r{};
    r.wsi = tree->wsi;
    r.text = static_cast<char *>(f_malloc(size + 1));
    memcpy(r.text, data, size);
    qm7bus_json_to_address(R"([{"ua":"/HMI/1"},{"group":"nodeagent-ui"}])", &r.sender);
    on_message(&r);
    free_int_message(&r);
    run_time_window_tasks();
    drop_waiting_tasks(tree);
    uint32_t wake = 0;
    int present = 0;
    check_time_window_policy(&package.info, &wake, &present, 0, 0);
    check_time_window_policy(&package.info, nullptr, &present, 1, 1);
    drop_waiting_tasks(tree);
    nodes->restore();
    return 0;
}
