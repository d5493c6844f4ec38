// Whether the update work in progress forbids an exchange with the server: an executing campaign's
// lockout, or a package inside a limited update window that is open now.
#include "core/log.h"
#include "engine/windows.h"
#include "tree/tree.h"

// Returns 0 when the exchange may go ahead, 1 for a campaign lockout and 2 for an open limited
// update window. Without force, nothing is checked unless UC_CAMPAIGN_LOCKOUT is set.
extern "C" int skip_oma_exchange(nodeagent_tree_t *tree, int force) {
    update_context *ctx = tree ? tree->update_context : nullptr;
    if (!ctx || (!force && !(ctx->flags & UC_CAMPAIGN_LOCKOUT)))
        return 0;
    // Without the immediate flag, only a critical executing campaign blocks the exchange. With it,
    // the first executing campaign, whatever its kind, blocks it.
    if (!(ctx->flags & UC_CAMPAIGN_LOCKOUT_IMMEDIATELY)) {
        for (campaign_context *c = ctx->executing; c; c = c->next_executing)
            if (c->flags & CC_CRITICAL) {
                NA_LOG(LOG_INFO, tree, "Critical campaign %s found, will not exchange session information with OMA",
                       c->campaign ? c->campaign : "<null>");
                return 1;
            }
    } else if (ctx->executing) {
        NA_LOG(LOG_DEBUG, tree, "Executing campaign %s holds the immediate lockout",
               ctx->executing->campaign ? ctx->executing->campaign : "<null>");
        return 1;
    }
    // Bit 0 of flags2 is cleared on each package the loop reaches before it returns. Packages for
    // which determine_update is non-zero, and ended packages, cannot block the exchange.
    for (package_context *p = ctx->packages; p; p = static_cast<package_context *>(p->hh_packages.next)) {
        update_info *info = &p->info;
        info->flags2 &= static_cast<uint8_t>(~1u);
        if (determine_update(p) != 0)
            continue;
        if (nodeagent_node_find_bool_wd(tree, state_path(info, "/Ended").c_str(), 0, 0) == 1)
            continue;
        int window_present = 0;
        if (check_time_window_policy(info, nullptr, &window_present, 1, 1) == 0 && window_present) {
            NA_LOG(LOG_INFO, tree, "%s Existing limited current update window found, preventing OMA exchange",
                   engine_tag(info).c_str());
            return 2;
        }
    }
    return 0;
}
