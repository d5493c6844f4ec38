// A hand-built update context hung on a test tree: campaigns and packages as the engine's model holds
// them (each package with its campaign's policies cached), freed by the engine. Messages go to the recording
// bus transport; the wall clock is frozen.
#pragma once

#include <string>
#include <vector>

#include <json-c/json.h>

#include "../runtime/runtime_fixture.hpp"
#include "runtime/update_engine.h"

namespace wt {

struct model {
    rt::test_tree t;
    update_context *ctx;  // hung on the tree; the engine frees it (free_context)

    // now: the frozen wall clock in epoch seconds (0: the clock keeps running).
    explicit model(int64_t now = 0);
    ~model();
    nodeagent_tree_t *tree() { return t.tree; }
    // A campaign (id NULL: the no-campaign record) with policies given as JSON text (may be NULL).
    campaign_context *campaign(const char *id, const char *policies = nullptr);
    // A package of the campaign, with agent path /ECU/A unless given.
    package_context *package(campaign_context *c, const char *name, const char *correlator,
                             const char *type = "/ECU/A");
    // Messages sent since the last call, as (type, envelope) pairs.
    std::vector<rt::sent_message> sent();
};

// Runs the first waiting task of that name (its body releases the payload; the record stays queued
// until the tree's tasks are drained). false when none waits.
bool run_waiting(nodeagent_tree_t *tree, const char *name);
// An incoming bus message from the HMI ("nodeagent-ui").
void from_hmi(nodeagent_tree_t *tree, const std::string &json);

// The frozen wall clock moved to epoch second s (the boot clock moves along).
void set_clock(int64_t s, int millis = 0);
// Epoch second of an RFC 3339 text (UTC).
int64_t at(const char *rfc3339);
// The member at a JSON pointer of a text, as JSON text ("" when missing).
std::string member(const std::string &json, const char *pointer);

}  // namespace wt
