/*
 * Builds an update context by hand on a test tree and hangs it there, with pointers both ways, so
 * engine code that reaches the context through the tree finds it. campaign and package allocate
 * records and enter them in the uthash tables: a campaign by id, or in the no_campaign slot when
 * the id is NULL, and each package both in its campaign's members and in the context-wide packages
 * table. The destructor drains the tree's tasks before free_context frees these records, then
 * resets the clock and clears the recorded messages. run_waiting looks a queued task up by name
 * under task_lock and runs it after releasing the lock.
 */
#include "windows_fixture.hpp"

#include <stdlib.h>
#include <string.h>

#include "core/alloc.h"
#include "core/clock_seam.h"
#include "core/timeutil.h"
#include "runtime/update_engine.h"
#include "tree/tree.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"

namespace wt {

// A now of 0 leaves the real clock running.
model::model(int64_t now) {
    if (now)
        set_clock(now);
    ctx = static_cast<update_context *>(f_malloc(sizeof(update_context)));
    ctx->tree = t.tree;
    t.tree->update_context = ctx;
    rt::attach_messaging(t.tree);
    rt::recording_transport::clear();
}

model::~model() {
    rt::drain_tasks(t.tree);
    free_context(t.tree);
    clock_seam_reset();
    rt::recording_transport::clear();
}

campaign_context *model::campaign(const char *id, const char *policies) {
    auto *c = static_cast<campaign_context *>(f_malloc(sizeof(campaign_context)));
    c->campaign = f_strdup(id);
    c->tree = t.tree;
    c->update_context = ctx;
    c->policies = policies ? json_tokener_parse(policies) : nullptr;
    // Only a named campaign goes into the hash; the NULL-id record is reached through no_campaign.
    if (id)
        HASH_ADD_KEYPTR(hh, ctx->campaigns, c->campaign, strlen(c->campaign), c);
    else
        ctx->no_campaign = c;
    return c;
}

package_context *model::package(campaign_context *c, const char *name, const char *correlator, const char *type) {
    auto *p = static_cast<package_context *>(f_malloc(sizeof(package_context)));
    p->name = f_strdup(name);
    p->c_campaign = c;
    update_info &i = p->info;
    i.tree = t.tree;
    i.package = f_strdup(name);
    i.correlator = f_strdup(correlator);
    i.type = f_strdup(type);
    i.target_version = f_strdup("2.0");
    i.campaign = f_strdup(c->campaign);
    // Each package takes its own reference to the campaign's policies, so they can be released
    // separately; a campaign without policies gives the package an empty array.
    i.policies = c->policies ? json_object_get(c->policies) : json_object_new_array();
    i.pkg_ctx = p;
    i.user_state = 1;
    // The two hash handles let the one record sit in the campaign's members table and the
    // context's packages table at once.
    HASH_ADD_KEYPTR(hh_members, c->members, p->name, strlen(p->name), p);
    HASH_ADD_KEYPTR(hh_packages, ctx->packages, p->name, strlen(p->name), p);
    return p;
}

std::vector<rt::sent_message> model::sent() { return rt::recording_transport::take(); }

bool run_waiting(nodeagent_tree_t *tree, const char *name) {
    task *found = nullptr;
    pthread_mutex_lock(&task_lock);
    // The task held in queued_task is checked before the queue, so it wins over a queued task of
    // the same name.
    if (tree->queued_task && strcmp(tree->queued_task->name, name) == 0)
        found = tree->queued_task;
    for (task *t = tree->task_queue; t && !found; t = t->next)
        if (strcmp(t->name, name) == 0)
            found = t;
    pthread_mutex_unlock(&task_lock);
    if (!found)
        return false;
    found->function(found);
    end_peer_lines();  // as the task runtime does after a run: a peer's task folds the lines of its run
    found->name = "ran";  // its payload is released; a later run or drop passes it by
    return true;
}

void from_hmi(nodeagent_tree_t *tree, const std::string &json) {
    rt::deliver(tree, json, R"([{"ua":"/HMI/main"},{"group":"nodeagent-ui"}])");
}

// With s = 1700000000 and millis = 250, the wall clock is frozen at 1700000000250 ms.
void set_clock(int64_t s, int millis) { clock_seam_freeze(1000000, s * 1000 + millis); }

int64_t at(const char *text) {
    int64_t ms = 0;
    extract_rfc3339_time(text, &ms);
    return ms / 1000;
}

std::string member(const std::string &json, const char *pointer) { return rt::json_at(json, pointer); }

}  // namespace wt
