// Time windows: the TIME_WINDOW policy of a campaign (a daily window of the server, or the user's
// window asked for on the HMI), the window arithmetic, the stored user answer and its reading, and the
// HMI's orvix.time-window answers.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/clock.h"
#include "core/helpers.h"
#include "core/json_build.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "engine/windows.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "tree/tree.h"

namespace {

// Campaign node suffixes of the stored answer.
constexpr const char *NPP_CAMPAIGN_WINDOW_RECEIVED = "/QM7TimeWindowReceived";
// The six nodes from here to NPP_CAMPAIGN_USER_TZ hold the stored answer: save_user_time_response
// writes them, get_user_time_response reads them and clear_user_time_response removes exactly
// these six.
constexpr const char *NPP_CAMPAIGN_INSTALL_INSTANTLY = "/UserInstallInstantly";
constexpr const char *NPP_CAMPAIGN_INSTANT_LIMIT = "/UserInstantLimit";
constexpr const char *NPP_CAMPAIGN_USER_START_TIME = "/UserInstallStartTime";
constexpr const char *NPP_CAMPAIGN_USER_EXPIRES_TIME = "/UserInstallExpiresTime";
constexpr const char *NPP_CAMPAIGN_USER_TZ = "/UserInstallTimeZone";
// check_user_time_window_policy treats state 1 as a confirmation still owed and logs state 2 as
// confirmed; the value is written by task_qm7_time_window_update from the answer's confirmation
// field.
constexpr const char *NPP_CAMPAIGN_USER_CONFIRM_STATE = "/UserTimeConfirmState";
// The four CONFIRM_ nodes are bookkeeping for repeated confirmation requests: a confirmation
// answer resets them, and each request sent updates the attempt counter and send time.
constexpr const char *CONFIRM_REFERENCE = "/UserTimeConfirmReference";
constexpr const char *CONFIRM_INTERVAL = "/UserTimeConfirmInterval";
constexpr const char *CONFIRM_TIME = "/UserTimeConfirmTime";
constexpr const char *CONFIRM_ATTEMPT = "/UserTimeConfirmAttempt";
constexpr const char *LAST_ENTERED = "/UserTimeLastEntered";
// Created on first need by campaign_reply_id and compared with the reply_to of answers that carry
// no campaign id.
constexpr const char *REPLY_ID = "/UserTimeReplyID";

// Times beyond this many seconds from the epoch (about 31 million years) cannot be broken down and
// rolled by a day safely; they count as unusable.
constexpr int64_t MAX_USABLE_SECONDS = 1000000000000000LL;

// Used only to keep log arguments non-null.
const char *or_null(const char *s) { return s ? s : "<null>"; }

// Broken-down time to epoch seconds in the zone; a local time's daylight saving is looked up anew.
time_t to_epoch(struct tm *t, bool utc) {
    // timegm and mktime both normalise *t in place, so out-of-range fields such as tm_mday 32 come
    // back as a valid date; -1 is their failure value.
    if (utc)
        return timegm(t);
    t->tm_isdst = -1;
    return mktime(t);
}

// Used before any field is edited, to split the current second into the zone's calendar fields.
bool break_down(time_t v, struct tm *t, bool utc) {
    return (utc ? gmtime_r(&v, t) : localtime_r(&v, t)) != nullptr;
}

// One day ahead: day of the month plus one, then the month, then the year, as each conversion allows.
time_t roll_day_ahead(struct tm *t, bool utc) {
    // Each attempt starts from a fresh copy of *t, so a failed conversion leaves nothing
    // half-changed in the next try. Example: 31 January with tm_mday 32 normalises to 1 February
    // on the first try. If every try fails, v is -1 and *t holds the last attempt.
    struct tm c = *t;
    c.tm_mday += 1;
    time_t v = to_epoch(&c, utc);
    if (v == -1) {
        c = *t;
        c.tm_mday = 1;
        c.tm_mon += 1;
        v = to_epoch(&c, utc);
        if (v == -1) {
            c = *t;
            c.tm_mon = 0;
            c.tm_year += 1;
            v = to_epoch(&c, utc);
        }
    }
    *t = c;
    return v;
}

// Reads only the first four characters, so "0730xyz" parses as 07:30; "2400" and "1260" are
// rejected by the range check, and strings shorter than four fail.
bool hhmm(const char *s, int *hour, int *minute) {
    if (!s || strlen(s) < 4)
        return false;
    for (int i = 0; i < 4; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    *hour = (s[0] - '0') * 10 + (s[1] - '0');
    *minute = (s[2] - '0') * 10 + (s[3] - '0');
    return *hour <= 23 && *minute <= 59;
}

// RFC-3339 start and end are parsed to milliseconds. Returns 0 only inside the half-open range
// [start, end). Returns 1 with *next_start in whole seconds before start, and 1 with *expired
// after the end or on a parse failure.
int absolute_window(nodeagent_tree_t *tree, const char *start, const char *end, time_t *next_start, int *expired,
                    const struct timeval *now) {
    int64_t s = 0, e = 0;
    if (!start || !end || extract_rfc3339_time(start, &s) != 0 || extract_rfc3339_time(end, &e) != 0) {
        NA_LOG(LOG_ERROR, tree, "Failed to parse RFC-3339 in %s or %s", or_null(start), or_null(end));
        *expired = 1;
        *next_start = 0;
        return 1;
    }
    int64_t n = millis_from_tv(*now);
    if (n < s) {
        NA_LOG(LOG_DEBUG, tree, "Current time %llu, start time %llu has not yet arrived", (unsigned long long)n,
               (unsigned long long)s);
        *expired = 0;
        // Rounded up to the next whole second.
        int64_t sec = s / 1000 + (s % 1000 > 0 ? 1 : 0);
        *next_start = static_cast<time_t>(sec);
        return 1;
    }
    // The end is exclusive here, whereas daily_window counts the end second itself as inside.
    if (n < e) {
        NA_LOG(LOG_DEBUG, tree, "Current time %llu is between %llu and %llu", (unsigned long long)n,
               (unsigned long long)s, (unsigned long long)e);
        *expired = 0;
        *next_start = 0;
        return 0;
    }
    NA_LOG(LOG_DEBUG, tree, "Current time %llu, if after the end of the update window %llu", (unsigned long long)n,
           (unsigned long long)e);
    *expired = 1;
    *next_start = 0;
    return 1;
}

// Fixed HHMM bounds are applied to the current day in UTC or in local time. Returns 0 inside the
// window and 1 outside it with *next_start. On an unknown zone or bad bounds it returns 0 with
// *expired set and *next_start untouched.
int daily_window(nodeagent_tree_t *tree, const char *start, const char *end, const char *zone, time_t *next_start,
                 int *expired, const struct timeval *now) {
    *expired = 0;
    bool utc;
    if (zone && strcmp(zone, "UTC") == 0) {
        utc = true;
    } else if (zone && strcmp(zone, "LOCAL") == 0) {
        utc = false;
    } else {
        NA_LOG(LOG_ERROR, tree, "Unsupported time zone %s", or_null(zone));
        *expired = 1;
        return 0;
    }
    int sh, sm, eh, em;
    struct tm ts, te;
    time_t cur = now->tv_sec;
    // The bound on cur keeps break_down and the later day arithmetic within values a struct tm can
    // represent.
    if (!hhmm(start, &sh, &sm) || !hhmm(end, &eh, &em) || cur > MAX_USABLE_SECONDS || cur < -MAX_USABLE_SECONDS ||
        !break_down(cur, &ts, utc)) {
        NA_LOG(LOG_ERROR, tree, "Invalid time values %s/%s", or_null(start), or_null(end));
        *expired = 1;
        return 0;
    }
    // te is copied before any hour is changed, so both bounds carry today's date.
    te = ts;
    ts.tm_hour = sh;
    ts.tm_min = sm;
    ts.tm_sec = 0;
    te.tm_hour = eh;
    te.tm_min = em;
    te.tm_sec = 0;
    time_t start_t = to_epoch(&ts, utc);
    if (cur < start_t) {
        tm_unroll_any(&ts, utc);
        tm_unroll_any(&te, utc);
        start_t = to_epoch(&ts, utc);
    }
    time_t end_t = to_epoch(&te, utc);
    // An end at or before the start means the window crosses midnight; equal bounds therefore give
    // a full 24-hour window.
    if (end_t <= start_t)
        end_t = roll_day_ahead(&te, utc);
    if (start_t <= cur && cur <= end_t)
        return 0;
    NA_LOG(LOG_DEBUG, tree, "Encountered future installation time: (cur)%llu < (start)%llu or > (end)%llu",
           (unsigned long long)cur, (unsigned long long)start_t, (unsigned long long)end_t);
    *next_start = cur <= end_t ? start_t : roll_day_ahead(&ts, utc);
    return 1;
}

std::string cpath(const campaign_context *campaign, const char *suffix) {
    return campaign_path(campaign->campaign, suffix);
}

// The campaign's reply id of its time-window exchange, made and saved when missing. New text.
char *campaign_reply_id(nodeagent_tree_t *tree, const char *campaign_id) {
    std::string path = campaign_path(campaign_id, REPLY_ID);
    char *id = nodeagent_node_find_chr(tree, path.c_str(), 0);
    if (id)
        return id;
    id = random_string(24);
    nodeagent_node_save_chr(tree, path.c_str(), 0, id, nullptr);
    return id;
}

// Sends the daemon's orvix.time-window for the package: plain, or as a confirmation request.
void send_time_window(update_info *info, const char *reply_id, const user_time_response *confirm, const char *reference,
                      int attempt) {
    ctl_msg m;
    init_update_ctl_msg(info, &m, CTL_TIME_WINDOW);
    // Every string is duplicated into the message, so the caller keeps ownership of its own
    // copies, such as reference.
    m.reply = f_strdup(reply_id);
    if (confirm) {
        m.confirmation = 1;
        m.confirmation_start = f_strdup(confirm->start);
        m.confirmation_end = f_strdup(confirm->end);
        m.confirmation_zone = f_strdup(confirm->time_zone);
        m.confirmation_reference = f_strdup(reference);
        m.attempt = attempt;
    }
    send_ctl_msg(&m, 0, nullptr);
}

campaign_context *campaign_of(const update_info *info) {
    // A package without a package context has no campaign.
    return info->pkg_ctx ? info->pkg_ctx->c_campaign : nullptr;
}

// The stored answer of an orvix.time-window; false when a save failed (the rest is skipped).
bool save_user_time_response(nodeagent_tree_t *tree, const char *id, const time_window_payload *p) {
    auto path = [id](const char *suffix) { return campaign_path(id, suffix); };
    bool clear = p->flags & 1, instant = p->flags & 2;
    if (clear) {
        clear_user_time_response(tree, id);
        return true;
    }
    // The instant flag is written first, so on a later failure it may already hold the new value
    // while the other nodes hold old ones.
    if (nodeagent_node_save_bool(tree, path(NPP_CAMPAIGN_INSTALL_INSTANTLY).c_str(), 0, instant, nullptr) != 0) {
        NA_LOG(LOG_DEBUG, tree, "Saving the instant flag of campaign %s failed", id);
        return false;
    }
    int rc = 0;
    if (instant) {
        std::string limit = path(NPP_CAMPAIGN_INSTANT_LIMIT);
        if (p->flags & 4) {
            // Time nodes hold 32-bit seconds: a duration of any size gives the latest one, never a wrap. A
            // duration of 0 or below gives a window that has already ended, never an unbound one (a limit
            // of 0 would read as none).
            int64_t now = engine_now_sec();
            // Example: with now = 1,700,000,000 and duration 3600 the limit is 1,700,003,600; a
            // duration above INT32_MAX − now is clamped to INT32_MAX before the addition can
            // exceed it.
            int64_t end = p->duration > INT32_MAX - now ? INT32_MAX : now + p->duration;
            end = end < 1 ? 1 : end;
            rc = nodeagent_node_save_time(tree, limit.c_str(), 0, static_cast<time_t>(end), nullptr);
        } else if (p->instant_expiration) {
            int64_t ms = 0;
            if (extract_rfc3339_time(p->instant_expiration, &ms) != 0) {
                NA_LOG(LOG_DEBUG, tree, "Unparsable instant expiration %s", p->instant_expiration);
                return false;
            }
            int64_t sec = ms / 1000;
            // Example: an expiration of 500 ms after the epoch gives 0 seconds, which is raised to
            // 1.
            sec = sec > INT32_MAX ? INT32_MAX : (sec < 1 ? 1 : sec);  // 0 would read as unbound
            rc = nodeagent_node_save_time(tree, limit.c_str(), 0, static_cast<time_t>(sec), nullptr);
        } else {
            // Without a limit the node is removed; get_user_time_response then reads 0 and treats
            // the instant window as unbound.
            rc = nodeagent_node_remove_by_path(tree, limit.c_str(), 0, nullptr);
        }
    } else {
        // Each save runs only if the previous one succeeded, so a failure can leave the start
        // saved under an old end and zone.
        rc = nodeagent_node_save_chr(tree, path(NPP_CAMPAIGN_USER_START_TIME).c_str(), 0, p->start_time, nullptr);
        if (rc == 0)
            rc = nodeagent_node_save_chr(tree, path(NPP_CAMPAIGN_USER_EXPIRES_TIME).c_str(), 0, p->end_time, nullptr);
        if (rc == 0) {
            std::string tz = path(NPP_CAMPAIGN_USER_TZ);
            // An answer without a time zone removes the old zone node instead of keeping a stale
            // one.
            rc = p->time_zone ? nodeagent_node_save_chr(tree, tz.c_str(), 0, p->time_zone, nullptr)
                              : nodeagent_node_remove_by_path(tree, tz.c_str(), 0, nullptr);
        }
    }
    if (rc != 0) {
        NA_LOG(LOG_DEBUG, tree, "Saving the time window of campaign %s failed", id);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Moves *t one day back, writing the result back as a normalised broken-down time. Any conversion
// failure is only logged as fatal; *t may then be left unchanged.
void tm_unroll_any(struct tm *t, int utc) {
    time_t cur = to_epoch(t, utc != 0);
    if (cur == -1)
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "cur != -1");
    if (utc) {
        // In UTC every day is exactly 86400 seconds, so plain subtraction is exact.
        cur -= 86400;
        if (!gmtime_r(&cur, t))
            NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "gmtime_r");
        return;
    }
    // Local time: the same wall-clock time one calendar day earlier, so that a window keeps its hours
    // across a change of daylight saving time.
    struct tm c = *t;
    c.tm_mday -= 1;
    cur = to_epoch(&c, false);
    if (cur == -1 || !localtime_r(&cur, t))
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "cur != -1");
}

// A start longer than four characters selects the RFC-3339 absolute window; anything else,
// including a null start, goes to the daily HHMM window, where a null start fails. next_start and
// expired are optional outputs, and a null now means the wall clock.
int check_install_time2(nodeagent_tree_t *tree, const char *start, const char *end, const char *time_zone,
                        time_t *next_start, int *expired, const struct timeval *now) {
    time_t ns = 0;
    int ex = 0;
    struct timeval cur;
    if (now) {
        cur = *now;
    } else {
        clock_wall_timeval(&cur);
    }
    int r = start && strlen(start) > 4 ? absolute_window(tree, start, end, &ns, &ex, &cur)
                                       : daily_window(tree, start, end, time_zone, &ns, &ex, &cur);
    if (next_start)
        *next_start = ns;
    if (expired)
        *expired = ex;
    return r;
}

// Returns null when the campaign has no received answer. Otherwise it returns a heap record that
// the caller frees with free_user_time_response. A zero *now is filled with the wall clock, so the
// caller sees the time that was used.
user_time_response *get_user_time_response(campaign_context *campaign, struct timeval *now) {
    if (!campaign || !campaign->campaign || !campaign->tree)
        return nullptr;
    nodeagent_tree_t *tree = campaign->tree;
    if (nodeagent_node_find_bool_wd(tree, cpath(campaign, NPP_CAMPAIGN_WINDOW_RECEIVED).c_str(), 0, 0) != 1)
        return nullptr;
    struct timeval local{};
    if (!now)
        now = &local;
    // check_user_time_window_policy passes a zeroed timeval and reads it back afterwards.
    if (now->tv_sec == 0 && now->tv_usec == 0)
        clock_wall_timeval(now);
    auto *r = static_cast<user_time_response *>(f_malloc(sizeof(user_time_response)));
    bool instant = nodeagent_node_find_bool_wd(tree, cpath(campaign, NPP_CAMPAIGN_INSTALL_INSTANTLY).c_str(), 0, 0) == 1;
    if (instant) {
        r->flags |= UTR_INSTANT;
        r->instant_limit = nodeagent_node_find_time_wd(tree, cpath(campaign, NPP_CAMPAIGN_INSTANT_LIMIT).c_str(), 0, 0);
        // A missing or zero limit means the instant window never ends. Otherwise the window is
        // open through the limit's own second and has expired only once now is past it.
        if (r->instant_limit == 0) {
            r->flags |= UTR_UNBOUND_INSTANT | UTR_OPEN;
            NA_LOG(LOG_DEBUG, tree, "Time window has unbound instant property, enabling further");
        } else if (now->tv_sec > r->instant_limit) {
            r->flags |= UTR_EXPIRED;
            NA_LOG(LOG_INFO, tree, "Instant window for %s ended at %ld, now is %ld", campaign->campaign,
                   (long)r->instant_limit, (long)now->tv_sec);
        } else {
            r->flags |= UTR_OPEN;
            NA_LOG(LOG_DEBUG, tree, "Time window for %s has instant property, will expire at %ld (in %ld), it's %ld now",
                   campaign->campaign, (long)r->instant_limit, (long)(r->instant_limit - now->tv_sec),
                   (long)now->tv_sec);
        }
    } else {
        // These strings belong to r and are released by free_user_time_response.
        r->start = nodeagent_node_find_chr(tree, cpath(campaign, NPP_CAMPAIGN_USER_START_TIME).c_str(), 0);
        r->end = nodeagent_node_find_chr(tree, cpath(campaign, NPP_CAMPAIGN_USER_EXPIRES_TIME).c_str(), 0);
        r->time_zone = nodeagent_node_find_chr(tree, cpath(campaign, NPP_CAMPAIGN_USER_TZ).c_str(), 0);
        r->confirmation_state =
            nodeagent_node_find_int_wd(tree, cpath(campaign, NPP_CAMPAIGN_USER_CONFIRM_STATE).c_str(), 0, 0);
        int expired = 0;
        // rc 0 alone gives UTR_OPEN; a daily window with bad values can set both UTR_OPEN and
        // UTR_EXPIRED.
        int rc = check_install_time2(tree, r->start, r->end, r->time_zone, &r->next_start, &expired, now);
        if (rc == 0)
            r->flags |= UTR_OPEN;
        if (expired)
            r->flags |= UTR_EXPIRED;
    }
    // Read for instant and timed answers alike.
    r->last_entered = nodeagent_node_find_time_wd(tree, cpath(campaign, LAST_ENTERED).c_str(), 0, 0);
    return r;
}

void free_user_time_response(user_time_response *response) {
    if (!response)
        return;
    free(response->start);
    free(response->end);
    free(response->time_zone);
    free(response);
}

// Only the answer itself is removed; the confirmation state and bookkeeping, the last-entered time
// and the reply id stay.
void clear_user_time_response(nodeagent_tree_t *tree, const char *campaign_id) {
    for (const char *suffix : {NPP_CAMPAIGN_WINDOW_RECEIVED, NPP_CAMPAIGN_INSTALL_INSTANTLY, NPP_CAMPAIGN_INSTANT_LIMIT,
                               NPP_CAMPAIGN_USER_START_TIME, NPP_CAMPAIGN_USER_EXPIRES_TIME, NPP_CAMPAIGN_USER_TZ})
        nodeagent_node_remove_by_path(tree, campaign_path(campaign_id, suffix).c_str(), 0, nullptr);
}

// Returns 0 when installation may proceed and 1 otherwise. The stored answer is sorted into open,
// request a new answer, or wait, and *wake_at may be set. check_only suppresses messages and
// saves, though campaign_reply_id may still store a new reply id.
int check_user_time_window_policy(update_info *info, uint32_t *wake_at, int check_only, int *unbound,
                                  int confirmation_not_needed) {
    nodeagent_tree_t *tree = info->tree;
    campaign_context *campaign = campaign_of(info);
    const char *mode = check_only ? "[CK-ONLY]" : "[LIVE]";
    std::string tag = engine_tag(info);
    char *reply_id = campaign_reply_id(tree, info->campaign);
    struct timeval now{};
    user_time_response *rec = get_user_time_response(campaign, &now);
    if (now.tv_sec == 0)
        clock_wall_timeval(&now);
    *unbound = rec && (rec->flags & UTR_UNBOUND_INSTANT) ? 1 : 0;
    // Clamps into uint32_t range: −5 becomes 0 and 5,000,000,000 becomes UINT32_MAX.
    auto set_wake = [wake_at](int64_t v) {
        if (wake_at)
            *wake_at = v < 0 ? 0 : (v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v));
    };
    // WAIT sends nothing and keeps result 1.
    enum { OPEN, REQUEST, WAIT } next = WAIT;
    int result = 1;
    if (!rec) {
        NA_LOG(LOG_DEBUG, tree, "%s %s Time window was not previously requested, requesting", tag.c_str(), mode);
        next = REQUEST;
    } else if (rec->flags & UTR_INSTANT) {
        // An instant answer opens the window without any confirmation step; once expired, a fresh
        // answer is requested.
        next = rec->flags & UTR_EXPIRED ? REQUEST : OPEN;
    } else if (!(rec->flags & UTR_OPEN)) {
        if (!(rec->flags & UTR_EXPIRED)) {
            NA_LOG(LOG_DEBUG, tree, "%s %s Time window %s->%s@%s has not yet arrived", tag.c_str(), mode,
                   or_null(rec->start), or_null(rec->end), or_null(rec->time_zone));
            set_wake(rec->next_start);
        } else {
            NA_LOG(LOG_DEBUG, tree, "%s %s Time window %s->%s@%s is invalid or expired", tag.c_str(), mode,
                   or_null(rec->start), or_null(rec->end), or_null(rec->time_zone));
            next = REQUEST;
        }
    } else if (confirmation_not_needed || rec->confirmation_state != 1) {
        NA_LOG(LOG_DEBUG, tree, "%s %s Time window %s->%s@%s arrived, confirmation not needed (%s), or confirmed (%s)",
               tag.c_str(), mode, or_null(rec->start), or_null(rec->end), or_null(rec->time_zone),
               confirmation_not_needed ? "TRUE" : "FALSE", rec->confirmation_state == 2 ? "TRUE" : "FALSE");
        next = OPEN;
    } else {
        int64_t last = nodeagent_node_find_time_wd(tree, cpath(campaign, CONFIRM_TIME).c_str(), 0, 0);
        int64_t interval = nodeagent_node_find_int_wd(tree, cpath(campaign, CONFIRM_INTERVAL).c_str(), 0, 0);
        // Due when no request has been sent yet, or when interval has elapsed. Example: last 1000,
        // interval 600, now 1600 → due. With interval ≤ 0 only the first request is sent.
        bool due = last == 0 || (interval > 0 && last + interval <= now.tv_sec);
        NA_LOG(LOG_DEBUG, tree,
               "%s %s Time window needs confirmation %s->%s@%s, sending request:%s (sent last: %ld, interval: %ld, now: %ld)",
               tag.c_str(), mode, or_null(rec->start), or_null(rec->end), or_null(rec->time_zone),
               due ? "TRUE" : "FALSE", (long)last, (long)interval, (long)now.tv_sec);
        if (due && !check_only) {
            std::string attempt_path = cpath(campaign, CONFIRM_ATTEMPT);
            int attempt = nodeagent_node_find_int_wd(tree, attempt_path.c_str(), 0, 0);
            // The answer that asks for confirmation resets the attempt to 0, so the first request
            // carries attempt 1; a negative or saturated counter restarts at 1.
            attempt = attempt < 0 || attempt == INT32_MAX ? 1 : attempt + 1;
            nodeagent_node_save_int(tree, attempt_path.c_str(), 0, attempt, nullptr);
            char *reference = nodeagent_node_find_chr(tree, cpath(campaign, CONFIRM_REFERENCE).c_str(), 0);
            send_time_window(info, reply_id, rec, reference, attempt);
            free(reference);
            nodeagent_node_save_time(tree, cpath(campaign, CONFIRM_TIME).c_str(), 0, now.tv_sec, nullptr);
        }
        // Set even in check_only, so the caller still wakes when the next request falls due.
        if (interval > 0)
            set_wake(now.tv_sec + interval);
    }
    if (next == OPEN) {
        if (!check_only)
            nodeagent_node_save_time(tree, cpath(campaign, LAST_ENTERED).c_str(), 0, now.tv_sec, nullptr);
        result = 0;
    } else if (next == REQUEST) {
        if (!check_only) {
            // The follow-up comes when task_qm7_time_window_update stores the answer and requests
            // an update task.
            send_time_window(info, reply_id, nullptr, nullptr, 0);
            set_wake(0);
        }
        result = 1;
    }
    free(reply_id);
    free_user_time_response(rec);
    return result;
}

// Returns 0 when the TIME_WINDOW policy allows installation now and 1 when it does not. A missing
// policy, source "none", a user policy without a campaign, an unbound instant answer and an
// invalid server policy do not restrict. Any other source is read as a server daily window.
int check_time_window_policy(update_info *info, uint32_t *wake_at, int *window_present, int confirmation_not_needed,
                             int check_only) {
    nodeagent_tree_t *tree = info->tree;
    std::string tag = engine_tag(info);
    const char *mode = check_only ? "[CK-ONLY]" : "[LIVE]";
    if (window_present)
        *window_present = 0;
    json_object *policy = get_campaign_policy(info, "TIME_WINDOW");
    if (!policy) {
        NA_LOG(LOG_INFO, tree, "%s No time window campaign policy", tag.c_str());
        NA_LOG(LOG_INFO, tree, "%s %s Time window policy source %s, check satisfied : %s", tag.c_str(), mode,
               "<no policy>", "TRUE");
        return 0;
    }
    // Source, times and time zone holding a NUL count as wrong-typed: C code would read them cut short.
    const char *source = json_whole_text(json_get_property(policy, "source"));
    int result = 0;
    if (source && strcmp(source, "none") == 0) {
        result = 0;
    } else if (source && strcmp(source, "user") == 0) {
        if (!info->campaign || !campaign_of(info) || !campaign_of(info)->campaign) {
            // The user's answer is kept per campaign; a package outside any campaign has none to keep.
            NA_LOG(LOG_ERROR, tree, "%s User time window policy on a package without campaign, not restricting",
                   tag.c_str());
            result = 0;
        } else {
            if (window_present)
                *window_present = 1;
            int unbound = 0;
            result = check_user_time_window_policy(info, wake_at, check_only, &unbound, confirmation_not_needed);
            // An unbound instant answer places no limit in time, so it is reported as no window.
            if (window_present && unbound)
                *window_present = 0;
        }
    } else {
        if (window_present)
            *window_present = 1;
        const char *start = json_whole_text(json_get_property(policy, "start_time"));
        const char *end = json_whole_text(json_get_property(policy, "end_time"));
        const char *zone = json_whole_text(json_get_property(policy, "timezone"));
        // Server bounds must be exactly four characters, so only the daily HHMM form is accepted
        // here; the zone is checked inside daily_window.
        if (start && strlen(start) == 4 && end && strlen(end) == 4 && zone) {
            time_t next = 0;
            result = check_install_time2(tree, start, end, zone, &next, nullptr, nullptr);
            if (wake_at)
                *wake_at = next < 0 ? 0 : (next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next));
        } else {
            NA_LOG(LOG_ERROR, tree, "%s Invalid installation time policy %s", tag.c_str(),
                   json_object_to_json_string_ext(policy, JSON_C_TO_STRING_PLAIN));
            if (window_present)
                *window_present = 0;
            result = 0;
        }
    }
    NA_LOG(LOG_INFO, tree, "%s %s Time window policy source %s, check satisfied : %s", tag.c_str(), mode,
           source ? source : "", result == 0 ? "TRUE" : "FALSE");
    return result;
}

// Stores the HMI's answer for its campaign, found by campaign id or else by the reply id. It
// updates the confirmation state, requests an update run and drops each member's /TimeWindow state
// node. The payload is released on every path.
void task_qm7_time_window_update(struct task *t) {
    nodeagent_tree_t *tree = t->tree;
    auto *p = TASK_PAYLOAD(t, time_window_payload);
    update_context *ctx = get_context(tree);
    campaign_context *campaign = nullptr;
    if (ctx) {
        if (p->campaign) {
            campaign = find_campaign_context(tree, p->campaign);
        } else {
            for (campaign_context *c = ctx->campaigns; c; c = static_cast<campaign_context *>(c->hh.next)) {
                char *id = nodeagent_node_find_chr(tree, cpath(c, REPLY_ID).c_str(), 0);
                // A campaign with no stored reply id matches only a reply_to of "NONE", and a
                // missing reply_to is compared as an empty string.
                bool match = strcmp(id ? id : "NONE", p->reply_to ? p->reply_to : "") == 0;
                free(id);
                if (match) {
                    campaign = c;
                    break;
                }
            }
        }
        if (!campaign)
            NA_LOG(LOG_ERROR, tree, "Can not find campaign for time window update, campaign ID %s, reply ID %s",
                   or_null(p->campaign), or_null(p->reply_to));
    }
    if (campaign) {
        const char *id = campaign->campaign;
        bool stored = true;
        // A confirmation answer (2) leaves the stored window as it is and only updates the state
        // below.
        if (p->confirmation != 2)
            stored = save_user_time_response(tree, id, p);
        if (stored) {
            auto path = [id](const char *suffix) { return campaign_path(id, suffix); };
            if (nodeagent_node_save_int(tree, path(NPP_CAMPAIGN_USER_CONFIRM_STATE).c_str(), 0, p->confirmation,
                                        nullptr) == 0) {
                // Asking for confirmation restarts the cycle: the send time is removed so the next
                // policy check is due at once, and the attempt count goes back to 0.
                if (p->confirmation == 1) {
                    std::string ref = path(CONFIRM_REFERENCE);
                    if (p->confirmation_reference)
                        nodeagent_node_save_chr(tree, ref.c_str(), 0, p->confirmation_reference, nullptr);
                    else
                        nodeagent_node_remove_by_path(tree, ref.c_str(), 0, nullptr);
                    nodeagent_node_save_int(tree, path(CONFIRM_INTERVAL).c_str(), 0, p->interval, nullptr);
                    nodeagent_node_remove_by_path(tree, path(CONFIRM_TIME).c_str(), 0, nullptr);
                    nodeagent_node_save_int(tree, path(CONFIRM_ATTEMPT).c_str(), 0, 0, nullptr);
                }
                // A clearing answer leaves the received flag false, so get_user_time_response
                // returns null and the policy check requests a new answer.
                nodeagent_node_save_bool(tree, path(NPP_CAMPAIGN_WINDOW_RECEIVED).c_str(), 0, !(p->flags & 1), nullptr);
            }
        }
        // Requested whenever a campaign was found, even if the answer could not be stored.
        request_update_task(tree, 0, 0, "update window follow-up");
        for (package_context *m = campaign->members; m; m = static_cast<package_context *>(m->hh_members.next))
            nodeagent_node_remove_by_path(tree, state_path(&m->info, "/TimeWindow").c_str(), 0, nullptr);
    }
    release_message_task_payload(t);
}

}  // extern "C"
