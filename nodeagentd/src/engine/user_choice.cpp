// The user's choice over a package's download (consent, postponement, denial) with its expiry and
// postponement count, the choice in effect at a moment, and the package's external wake-up time.
#include <stdlib.h>
#include <time.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/update_message.h"
#include "engine/engine.h"
#include "runtime/task.h"
#include "tree/tree.h"

namespace {

const char *or_none(const char *s) { return s ? s : "<NONE>"; }

// Consent and postponement are the choices that carry an expiry time in /UserSetExpires.
bool time_bound(int choice) { return choice == USER_CONSENT || choice == USER_POSTPONED; }

}  // namespace

extern "C" {

// Records the choice without the USER_CHOICE_REAPPLY bit. Time-bound choices also get an expiry
// and an update-task request, and a postponement counts toward MaxPostponeCount. Returns 1 when
// that limit turned the choice into a denial, which happens before /User is saved here; otherwise
// returns 0. *changed is only ever set to 1, never cleared.
int pui_apply_user_choice(update_info *info, int choice, int64_t duration_ms, const char *reason, int *changed) {
    nodeagent_tree_t *tree = info->tree;
    info->user_state = choice & ~USER_CHOICE_REAPPLY;
    if (time_bound(info->user_state)) {
        if (duration_ms < 0)
            NA_LOG(LOG_FATAL(4), tree,
                   "Oops. Duration value was not supposed to be used, but the status change requires it. Please "
                   "report a bug");
        // A duration of 0 takes ./DADiz/ConsentExpiration, saving 86400 there when it is missing.
        // Otherwise milliseconds round up to seconds, so 1500 ms gives 2 s.
        int64_t seconds = duration_ms == 0
                              ? static_cast<int64_t>(nodeagent_node_find_or_save_time(tree, "./DADiz/ConsentExpiration", 0,
                                                                                      86400, nullptr))
                              : (duration_ms + 999) / 1000;
        const int64_t expires = static_cast<int64_t>(time(nullptr)) + seconds;
        nodeagent_node_save_time(tree, state_path(info, "/UserSetExpires").c_str(), 0, static_cast<time_t>(expires),
                                 nullptr);
        PKG_LOG(LOG_INFO, info, "Set time value %lld for user state %d (incoming duration is %lld)",
                static_cast<long long>(expires), info->user_state, static_cast<long long>(duration_ms));
        request_update_task(tree, static_cast<uint64_t>(seconds) * 1000, 1, "Download user choice modified");
        // Example with MaxPostponeCount 3: a stored count of 1 becomes 2 and delays_left becomes
        // 1; the next postponement reaches 3 and denies instead. A max of 0 or below disables the
        // limit and leaves delays_left alone.
        if (info->user_state == USER_POSTPONED) {
            const std::string count_path = state_path(info, "/PostponeCount");
            const int count = nodeagent_node_find_int_wd(tree, count_path.c_str(), 0, 0) + 1;
            nodeagent_node_save_int(tree, count_path.c_str(), 0, count, nullptr);
            const int max = nodeagent_node_find_int_wd(tree, "./DADiz/Config/MaxPostponeCount", 0, 0);
            if (max > 0) {
                if (count >= max) {
                    PKG_LOG(LOG_INFO, info, "Max postpones allowed of %d reached, setting denied status", max);
                    pui_full_status("Maximum postponements reached", info, 451, 10, -1, USER_DENIED, -1, nullptr,
                                    make_update_message(5));
                    info->delays_left = -1;
                    return 1;
                }
                PKG_LOG(LOG_INFO, info, "Postpone count is %d, max postpone is %d", count, max);
                info->delays_left = max - count;
            }
        }
    } else {
        PKG_LOG(LOG_DEBUG, info, "Not setting time value for user state %d", info->user_state);
    }
    int c = 0;
    char *old = nullptr;
    // c reports whether the stored value differed; old is the previous text, freed below.
    nodeagent_node_save_int_wo(tree, state_path(info, "/User").c_str(), 0, info->user_state, &c, &old);
    if (c) {
        *changed = 1;
        PKG_LOG(LOG_INFO, info, "/User changed %s to %d (%s)", or_none(old), info->user_state, reason);
    }
    free(old);
    return 0;
}

// Gives the choice in effect now, checked in this order: silent installation, a denial, a blanket
// consent recorded earlier, choices without expiry, then consent or postponement by
// /UserSetExpires. The blanket setting overrides everything except silence, a denial and an
// unexpired postponement. *blocked is set only for a denial or an unexpired postponement, and
// *expires only for an unexpired time-bound choice. Both outputs may be NULL and are zeroed first.
int pui_update_user_state(update_info *info, int *blocked, int64_t *expires) {
    if (blocked)
        *blocked = 0;
    if (expires)
        *expires = 0;
    int s = info->user_state;
    if (is_silent_installation(info))
        return USER_SILENT;
    nodeagent_tree_t *tree = info->tree;
    const bool blanket = nodeagent_node_find_bool_wd(tree, "./DADiz/Config/BlanketDownloadConsent", 0, 0);
    PKG_LOG(LOG_DEBUG, info, "Checking download consent, current user state=%d, blanket consent is %s, is silent is %s",
            s, blanket ? "TRUE" : "FALSE", "FALSE");
    if (s == USER_DENIED) {
        if (blocked)
            *blocked = 1;
        return USER_DENIED;
    }
    if (s == USER_BLANKET_CONSENT) {
        // A blanket consent recorded earlier holds only while the setting does: once it is withdrawn the
        // package has no choice again, so a later resume asks the user.
        NA_LOG(LOG_DEBUG, tree, "User choice %d is not subject to expiration", s);
        return blanket ? USER_BLANKET_CONSENT : USER_NO_CHOICE;
    }
    if (!time_bound(s)) {
        NA_LOG(LOG_DEBUG, tree, "User choice %d is not subject to expiration", s);
        return blanket ? USER_BLANKET_CONSENT : s;
    }
    // A missing expiry reads as 0, so the choice counts as expired; an expiry equal to now still
    // holds.
    const int64_t t = nodeagent_node_find_time_wd(tree, state_path(info, "/UserSetExpires").c_str(), 0, 0);
    const int64_t now = time(nullptr);
    if (t >= now) {
        if (expires)
            *expires = t;
        NA_LOG(LOG_DEBUG, tree, "User choice %d remains in effect: %lld(set) >= %lld(now)", s, static_cast<long long>(t),
               static_cast<long long>(now));
        if (s == USER_POSTPONED) {
            if (blocked)
                *blocked = 1;
            return USER_POSTPONED;
        }
        return blanket ? USER_BLANKET_CONSENT : USER_CONSENT;
    }
    NA_LOG(LOG_DEBUG, tree, "User choice %d is expired, %lld(set) < %lld(now)", s, static_cast<long long>(t),
           static_cast<long long>(now));
    s = s == USER_POSTPONED ? USER_POSTPONE_EXPIRED : USER_CONSENT_EXPIRED;
    return blanket ? USER_BLANKET_CONSENT : s;
}

// Clearing the value-2 bit maps 2 to 0 and 6 to 4, so only states 0, 2, 4 and 6 give 0. Any other
// state, such as 5 or 8, gives 1.
int user_choice_open(int state) {
    const int s = state & ~2;
    return !(s == 0 || s == 2 || s == 4 || s == 6) ? 1 : 0;
}

// Stores the wake-up time in info and in /WakeUpTime, with 0 meaning none. reason is taken over
// and freed here, so it must be heap text or NULL.
void set_external_wakeup(update_info *info, uint64_t wake_ms, char *reason) {
    info->wakeup_time = wake_ms;
    nodeagent_node_save_int64(info->tree, state_path(info, "/WakeUpTime").c_str(), 0, static_cast<int64_t>(wake_ms),
                              nullptr);
    if (wake_ms)
        PKG_LOG(LOG_INFO, info, "Setting external wake up %llu (%s)", static_cast<unsigned long long>(wake_ms),
                reason ? reason : "");
    else
        PKG_LOG(LOG_INFO, info, "Resetting external wake up (%s)", reason ? reason : "");
    free(reason);
}

}  // extern "C"
