// The update context: a tree's in-memory model of its campaigns and packages, built from the tree on
// demand, refreshed package by package, and dropped after every server exchange.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "core/update_message.h"
#include "core/util.h"
#include "engine/engine.h"
#include "engine/setup_reads.h"
#include "tree/tree.h"

namespace {

const char *or_null(const char *s) { return s ? s : "<null>"; }
const char *tf(bool b) { return b ? "TRUE" : "FALSE"; }

// Indexes the package by name both in its campaign's member table and in the context-wide package
// table. uthash's KEYPTR form keeps p->name itself as the key, so the name must outlive both
// entries; free_campaign_context frees it only after the member entry is deleted.
void add_package(update_context *ctx, campaign_context *campaign, package_context *p) {
    HASH_ADD_KEYPTR(hh_members, campaign->members, p->name, strlen(p->name), p);
    HASH_ADD_KEYPTR(hh_packages, ctx->packages, p->name, strlen(p->name), p);
}

// Stops every executing campaign but one when campaigns are serialized: a critical one stays, else the
// later one in the list.
void resolve_executing_conflict(update_context *ctx) {
    campaign_context *kept = ctx->executing;
    campaign_context *other = kept ? kept->next_executing : nullptr;
    // Walked pairwise, the first critical campaign met stays and later ones stop; with none
    // critical the last stays. Example A->B(critical)->C: A is stopped and B kept, then C is
    // stopped. With none critical, A->B->C stops A, then B, and keeps C.
    while (other) {
        campaign_context *next = other->next_executing;
        // A non-critical kept campaign gives way to the next one, so the one just passed is the
        // one stopped.
        if (!(kept->flags & CC_CRITICAL)) {
            campaign_context *t = kept;
            kept = other;
            other = t;
        }
        NA_LOG(LOG_ERROR, ctx->tree,
               "Processing executing campaign conflict, stopping campaign %s, leaving along %s, next to consider: %s",
               or_null(other->campaign), or_null(kept->campaign), next ? or_null(next->campaign) : "<none>");
        // Each member of the stopped campaign is finished and reported with message 40 before the
        // campaign itself is ended.
        for (package_context *p = other->members; p; p = static_cast<package_context *>(p->hh_members.next)) {
            declare_finished_update(p, 0, 0, "serialization conflict");
            pui_full_status("serialization conflict", &p->info, p->info.alert, -1, -1, USER_NO_CHOICE, 0, nullptr,
                            make_update_message(40));
        }
        process_campaign_end(other);
        // Relinks so the list holds only the kept campaign followed by those still unvisited, and
        // the stopped one leaves the chain.
        ctx->executing = kept;
        kept->next_executing = next;
        other->next_executing = nullptr;
        other = next;
    }
}

}  // namespace

extern "C" {

// Builds the context on first use. It still answers null when the rebuild finds no ./FUMO interior
// node, and every later call retries the build.
update_context *get_context(nodeagent_tree_t *tree) {
    if (!tree)
        return nullptr;
    if (!tree->update_context)
        rebuild_context(tree);
    return tree->update_context;
}

// Drops any earlier context first, so every package_context and campaign_context pointer taken
// before this call is freed and must not be reused.
void rebuild_context(nodeagent_tree_t *tree) {
    free_context(tree);
    const rebuild_reads_scope reads;
    auto *ctx = static_cast<update_context *>(f_malloc(sizeof(update_context)));
    ctx->tree = tree;
    // Attached before any package loads, because load_new_package and ensure_campaign_context
    // reach the context through tree->update_context.
    tree->update_context = ctx;
    NA_LOG(LOG_INFO, tree, "Rebuilding update context");
    // Each switch is a tree boolean with its own default. Only ServerDownloadReport is on when its
    // node is absent.
    struct {
        const char *node;
        int def;
        uint16_t bit;
    } const switches[] = {
        {"./DADiz/Config/SerializeReadyUpdate", 0, UC_SERIALIZE_READY_UPDATE},
        {"./DADiz/Config/ServerDownloadReport", 1, UC_SERVER_DOWNLOAD_REPORT},
        {"./DADiz/Config/CampaignExecuteBeforeDownload", 0, UC_EXECUTE_BEFORE_DOWNLOAD},
        {"./DADiz/Config/SerializeCampaigns", 0, UC_SERIALIZE_CAMPAIGNS},
        {"./DADiz/Config/CampaignLockout", 0, UC_CAMPAIGN_LOCKOUT},
        {"./DADiz/Config/CampaignLockoutImmediately", 0, UC_CAMPAIGN_LOCKOUT_IMMEDIATELY},
    };
    for (const auto &s : switches)
        if (nodeagent_node_find_bool_wd(tree, s.node, 0, s.def))
            ctx->flags |= s.bit;
    // Only a warning: both bits keep the values read.
    if ((ctx->flags & UC_CAMPAIGN_LOCKOUT_IMMEDIATELY) && !(ctx->flags & UC_CAMPAIGN_LOCKOUT))
        NA_LOG(LOG_ERROR, tree, "Immediate lockout configured without lockout enabled, this won't work properly");
    // Unlike the switches above, this one defaults to on, so campaignless packages are refused
    // unless the tree turns it off.
    if (nodeagent_node_find_bool_wd(tree, "./DADiz/Config/UpdatesRequireCampaign", 0, 1))
        ctx->flags |= UC_UPDATES_REQUIRE_CAMPAIGN;

    nodeagent_node_t **packages = nodeagent_list_nodes(tree, "./FUMO", 0);
    if (!packages) {
        // The tree store lists an interior node without children as nothing: that is a tree without
        // packages, not a failed listing.
        nodeagent_node_t *fumo = nodeagent_node_find(tree, "./FUMO", 0);
        // The one-slot array stands for an empty list to the loop below, which stops at the first
        // null entry.
        if (fumo && nodeagent_node_get_format(fumo) == NODE_FORMAT_NODE)
            packages = static_cast<nodeagent_node_t **>(f_malloc(sizeof(nodeagent_node_t *)));
        nodeagent_node_free(fumo);
    }
    // Neither a listing nor an interior ./FUMO: the tree is left with no context at all.
    if (!packages) {
        NA_LOG(LOG_DEBUG, tree, "%s is 0", "packages = nodeagent_list_nodes(tree, NP_FUMO, 0)");
        free(ctx);
        tree->update_context = nullptr;
        return;
    }
    // The listed records are handed back before the packages are read, so that no node lock is held
    // while a package reads its own nodes.
    std::vector<std::string> names;
    // Only the names are kept; each node record is freed as it is read.
    for (nodeagent_node_t **n = packages; *n; ++n) {
        const char *name = nodeagent_node_get_name(*n);
        if (name)
            names.emplace_back(name);
        nodeagent_node_free(*n);
    }
    free(packages);
    for (const auto &name : names) {
        NA_LOG(LOG_INFO, tree, "Building update context for %s", name.c_str());
        load_new_package(tree, name.c_str());
    }
    // Runs once all packages are in, since a companion's completion depends on every master in its
    // campaign.
    influence_companions(tree);
    // A conflict needs serialization turned on and at least two campaigns marked executing.
    if ((ctx->flags & UC_SERIALIZE_CAMPAIGNS) && ctx->executing && ctx->executing->next_executing)
        resolve_executing_conflict(ctx);
}

// HASH_CLEAR only empties the package index; the packages themselves belong to their campaigns'
// member tables and are freed through free_campaign_context. no_campaign is not in the campaign
// table, so it is freed on its own.
void free_context(nodeagent_tree_t *tree) {
    if (!tree || !tree->update_context)
        return;
    update_context *ctx = tree->update_context;
    HASH_CLEAR(hh_packages, ctx->packages);
    campaign_context *c, *tmp;
    HASH_ITER(hh, ctx->campaigns, c, tmp) {
        HASH_DEL(ctx->campaigns, c);
        free_campaign_context(c);
    }
    if (ctx->no_campaign)
        free_campaign_context(ctx->no_campaign);
    free(ctx);
    tree->update_context = nullptr;
}

// Frees each member package with its info, name and reply id, then the campaign's id, notes and
// its reference to the policies object.
void free_campaign_context(campaign_context *campaign) {
    package_context *p, *tmp;
    HASH_ITER(hh_members, campaign->members, p, tmp) {
        HASH_DELETE(hh_members, campaign->members, p);
        pui_clear(&p->info);
        free(p->name);
        free(p->qp_reply_id);
        free(p);
    }
    free(campaign->campaign);
    free(campaign->notes);
    if (campaign->policies)
        json_object_put(campaign->policies);
    free(campaign);
}

// Packages whose setup failed are still indexed, so lookups find them; find_package_context with
// require_sound filters them out.
package_context *load_new_package(nodeagent_tree_t *tree, const char *name) {
    auto *p = static_cast<package_context *>(f_malloc(sizeof(package_context)));
    p->name = f_strdup(name);
    pui_setup_download_info(p, tree);
    if (p->info.flags & UI_INIT_FAILURE)
        PKG_LOG(LOG_ERROR, &p->info, "Non-OTA ECU definition");
    p->info.pkg_ctx = p;
    // A package without a campaign id joins the shared no_campaign context.
    p->c_campaign = ensure_campaign_context(tree, p->info.campaign);
    add_package(tree->update_context, p->c_campaign, p);
    return p;
}

// Returns the existing context for a known id unchanged; its notes and its Executing and Critical
// flags are read from the tree only when it is first created.
campaign_context *ensure_campaign_context(nodeagent_tree_t *tree, const char *id) {
    update_context *ctx = tree->update_context;
    if (!id) {
        // no_campaign carries no id and is never put in the campaign table, so
        // influence_companions, which walks that table, never visits its packages.
        if (!ctx->no_campaign) {
            ctx->no_campaign = static_cast<campaign_context *>(f_malloc(sizeof(campaign_context)));
            ctx->no_campaign->update_context = ctx;
            ctx->no_campaign->tree = tree;
        }
        return ctx->no_campaign;
    }
    campaign_context *c = nullptr;
    HASH_FIND(hh, ctx->campaigns, id, strlen(id), c);
    if (c)
        return c;
    c = static_cast<campaign_context *>(f_malloc(sizeof(campaign_context)));
    c->campaign = f_strdup(id);
    c->update_context = ctx;
    c->tree = tree;
    c->notes = nodeagent_node_find_chr(tree, campaign_path(id, "/Notes").c_str(), 0);
    if (nodeagent_node_find_bool_wd(tree, campaign_path(id, "/Executing").c_str(), 0, 0)) {
        c->flags |= CC_EXECUTING;
        // Executing campaigns are pushed on the front, so the list runs opposite to their creation
        // order.
        c->next_executing = ctx->executing;
        ctx->executing = c;
    }
    if (nodeagent_node_find_bool_wd(tree, campaign_path(id, "/Critical").c_str(), 0, 0))
        c->flags |= CC_CRITICAL;
    // The key is the context's own copy of the id, freed in free_campaign_context.
    HASH_ADD_KEYPTR(hh, ctx->campaigns, c->campaign, strlen(c->campaign), c);
    return c;
}

// Looks up without creating, so it answers null for a package without a campaign and for an
// unknown id.
campaign_context *find_campaign_context(nodeagent_tree_t *tree, const char *id) {
    update_context *ctx = tree ? tree->update_context : nullptr;
    if (!ctx || !id)
        return nullptr;
    campaign_context *c = nullptr;
    HASH_FIND(hh, ctx->campaigns, id, strlen(id), c);
    return c;
}

// Rereads one package into the same package_context, so the pointers in both hash tables stay
// valid. An unknown name is loaded as a new package; with no context at all nothing is done.
package_context *reload_package(nodeagent_tree_t *tree, const char *name) {
    update_context *ctx = tree->update_context;
    if (!ctx)
        return nullptr;
    NA_LOG(LOG_DEBUG, tree, "Rebuilding cached package info for %s", name);
    package_context *p = nullptr;
    HASH_FIND(hh_packages, ctx->packages, name, strlen(name), p);
    if (!p) {
        p = load_new_package(tree, name);
        NA_LOG(LOG_DEBUG, tree, "Created new package context");
        influence_companions(tree);
        return p;
    }
    pui_clear(&p->info);
    pui_setup_download_info(p, tree);
    p->info.pkg_ctx = p;
    // After a failed setup the package keeps its earlier campaign membership.
    if (p->info.flags & UI_INIT_FAILURE) {
        influence_companions(tree);
        return p;
    }
    // Either side may be null here: the package may have no campaign and no_campaign has no id.
    if (z_strcmp(p->info.campaign, p->c_campaign->campaign) == 0) {
        NA_LOG(LOG_DEBUG, tree, "Updated existing content");
    } else {
        NA_LOG(LOG_INFO, tree, "Campaign changed: %s to %s", or_null(p->c_campaign->campaign), or_null(p->info.campaign));
        // Only the member table changes: the package-table key, p->name, is untouched. The old
        // campaign context stays even if it is left empty.
        HASH_DELETE(hh_members, p->c_campaign->members, p);
        p->c_campaign = ensure_campaign_context(tree, p->info.campaign);
        HASH_ADD_KEYPTR(hh_members, p->c_campaign->members, p->name, strlen(p->name), p);
    }
    influence_companions(tree);
    return p;
}

// Looks only in the loaded context and never builds one; with require_sound set, a package whose
// setup failed counts as not found.
package_context *find_package_context(nodeagent_tree_t *tree, const char *name, int require_sound) {
    if (!name) {
        NA_LOG(LOG_ERROR, tree, "Failed to find package : name is NULL");
        return nullptr;
    }
    update_context *ctx = tree->update_context;
    if (!ctx) {
        NA_LOG(LOG_ERROR, tree, "Failed to find package context for %s - no update context loaded", name);
        return nullptr;
    }
    package_context *p = nullptr;
    HASH_FIND(hh_packages, ctx->packages, name, strlen(name), p);
    if (!p) {
        NA_LOG(LOG_ERROR, tree, "Failed to find package context for %s - not found in cache", name);
        return nullptr;
    }
    if (require_sound && (p->info.flags & UI_INIT_FAILURE)) {
        PKG_LOG(LOG_ERROR, &p->info, "Failed to find successful context for %s - context has initialization failure",
                name);
        return nullptr;
    }
    return p;
}

// Gives each companion package in a campaign the completion of the non-companion members that list
// it as a companion. Any incomplete master wins, then any rollback, then completed. Example:
// masters completed and rolled back give ROLLBACK_COMPLETED; an unknown state counts as
// incomplete; a companion no master claims is set completed.
void influence_companions(nodeagent_tree_t *tree) {
    update_context *ctx = tree->update_context;
    if (!ctx)
        return;
    for (campaign_context *c = ctx->campaigns; c; c = static_cast<campaign_context *>(c->hh.next)) {
        for (package_context *p = c->members; p; p = static_cast<package_context *>(p->hh_members.next)) {
            if (!(p->info.flags & UI_COMPANION))
                continue;
            bool incomplete = false, rolled_back = false, completed = false;
            for (package_context *m = c->members; m; m = static_cast<package_context *>(m->hh_members.next)) {
                if ((m->info.flags & UI_COMPANION) || !m->info.companions ||
                    !json_array_has_str(m->info.companions, p->name))
                    continue;
                switch (m->info.completion) {
                case ROLLBACK_COMPLETED: rolled_back = true; break;
                case UPDATE_COMPLETED: completed = true; break;
                case UPDATE_NOT_COMPLETED: incomplete = true; break;
                default:
                    PKG_LOG(LOG_ERROR, &m->info, "Unknown completion state %d", m->info.completion);
                    incomplete = true;
                }
            }
            if (incomplete) {
                p->info.completion = UPDATE_NOT_COMPLETED;
                PKG_LOG(LOG_DEBUG, &p->info, "Has incomplete masters");
            } else if (rolled_back) {
                p->info.completion = ROLLBACK_COMPLETED;
                PKG_LOG(LOG_DEBUG, &p->info, "Has rolled back masters");
            } else if (completed) {
                p->info.completion = UPDATE_COMPLETED;
                PKG_LOG(LOG_DEBUG, &p->info, "Has all masters completed");
            } else {
                PKG_LOG(LOG_ERROR, &p->info, "Nobody claimed this companion update");
                p->info.completion = UPDATE_COMPLETED;
            }
        }
    }
}

// The first request sets the delay and yield. Later ones only lower the delay, taking their yield
// with it, or, if not lower, clear yield when they do not yield. Example: (5000, yield) then
// (8000, no yield) keeps 5000 and clears yield; then (2000, yield) gives 2000 with yield set.
void adjust_context_restart(nodeagent_tree_t *tree, uint64_t delay_ms, int yield, const char *reason) {
    update_context *ctx = tree->update_context;
    if (!ctx)
        return;
    if (!(ctx->flags & UC_RESTART_REQUESTED)) {
        ctx->restart_delay_ms = delay_ms;
        ctx->flags = static_cast<uint16_t>((ctx->flags & ~UC_RESTART_YIELDS) | (yield ? UC_RESTART_YIELDS : 0) |
                                           UC_RESTART_REQUESTED);
        NA_LOG(LOG_DEBUG, tree, "Requesting context restart for with delay %llu, yield %s for %s",
               static_cast<unsigned long long>(delay_ms), tf(yield), reason);
    } else if (delay_ms < ctx->restart_delay_ms) {
        ctx->restart_delay_ms = delay_ms;
        ctx->flags = static_cast<uint16_t>((ctx->flags & ~UC_RESTART_YIELDS) | (yield ? UC_RESTART_YIELDS : 0));
        NA_LOG(LOG_DEBUG, tree, "Adjust context restart for smaller delay %llu, yield %s for %s",
               static_cast<unsigned long long>(delay_ms), tf(yield), reason);
    } else if (!yield) {
        ctx->flags = static_cast<uint16_t>(ctx->flags & ~UC_RESTART_YIELDS);
        NA_LOG(LOG_DEBUG, tree, "Adjust context restart with yield %s for %s", tf(yield), reason);
    }
}

void adjust_context_restart_at(nodeagent_tree_t *tree, uint64_t at_epoch_ms, int yield, const char *reason) {
    // A time already past gives a delay of 0: at = now - 100 is -100, clamped to 0.
    int64_t delay = static_cast<int64_t>(at_epoch_ms) - epoch_millis();
    adjust_context_restart(tree, delay < 0 ? 0 : static_cast<uint64_t>(delay), yield, reason);
}

}  // extern "C"
