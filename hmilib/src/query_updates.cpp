// The daemon's answer to the HMI's orvix.query-updates: picks the campaign to follow and reads its
// packages, release notes, time window and policy limits.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal.h"
#include "panelbridge_json.h"
#include "panelbridge_msg.h"

namespace {

// Deleter for json_ptr: dropping the pointer calls json_object_put, so a document parsed in
// read_release_notes is released on every return path.
struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// Follows up to three nested keys (a, then b, then c) and returns the value only when
// json_get_property reports success for a string at that path; any failure gives nullptr, which
// callers treat as a missing field.
const char *string_at(json_object *o, const char *a, const char *b = nullptr, const char *c = nullptr) {
    const char *value = nullptr;
    if (json_get_property(o, json_type_string, &value, a, b, c, nullptr) != 0)
        return nullptr;
    return value;
}

// False when o is not a JSON object, including a null o. This lets a campaign without
// "time-window" pass a null window to check_time_window, which then returns true early.
bool member(json_object *o, const char *key, json_object **value) {
    return json_object_is_type(o, json_type_object) && json_object_object_get_ex(o, key, value);
}

// Replaces *slot by a copy of text (NULL: a debug line, *slot kept).
void replace_text(char **slot, const char *text, const char *what) {
    if (!text) {
        HMI_DEBUG("release-notes: no %s", what);
        return;
    }
    free(*slot);
    *slot = f_strdup(text);
}

// The raw notes text is always kept first. The four language fields are filled only when the text
// parses as JSON and holds that key; otherwise each keeps whatever the record already held.
void read_release_notes(query_updates_info *r, const char *notes) {
    replace_text(&r->release_notes, notes, "text");
    // The strings taken from doc are copied by replace_text before doc is released at the end of
    // this function.
    json_ptr doc(json_tokener_parse(notes));
    if (!doc)
        return;
    replace_text(&r->info_en, string_at(doc.get(), "info", "en"), "info.en");
    replace_text(&r->info_vi, string_at(doc.get(), "info", "vi"), "info.vi");
    replace_text(&r->title_en, string_at(doc.get(), "title", "en"), "title.en");
    replace_text(&r->title_vi, string_at(doc.get(), "title", "vi"), "title.vi");
}

// a - b without overflow (outside input may hold any number).
int minus(int a, int b) { return a < INT_MIN + b ? INT_MIN : a - b; }

// The time window asks for confirmation: the state is 6, or 0 once it was confirmed and every target
// already runs its version. false when the campaign has no targets (it is skipped).
bool check_time_window(query_updates_info *r, json_object *window, json_object *targets) {
    json_object *requested = nullptr, *provided = nullptr, *start = nullptr;
    // When confirmation is not requested or a field is missing, the record's time-window state and
    // last_entered are left untouched and the campaign is kept.
    if (!member(window, "confirmation-requested", &requested) || !json_object_get_boolean(requested) ||
        !member(window, "confirmation-provided", &provided) || !member(window, "start-time", &start) ||
        !json_object_is_type(start, json_type_string))
        return true;
    // From here the state starts at 0 and last_entered starts all zero, so any field that sscanf
    // cannot read stays 0.
    memset(&r->last_entered, 0, sizeof r->last_entered);
    r->time_window_state = 0;
    size_t n = json_object_array_length(targets);
    if (n == 0)
        return false;
    json_object *last = nullptr;
    if (member(window, "last-entered", &last) && json_object_is_type(last, json_type_string)) {
        struct tm &t = r->last_entered;
        (void)sscanf(json_object_get_string(last), "%d-%d-%dT%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                     &t.tm_hour, &t.tm_min, &t.tm_sec);
        // struct tm counts years from 1900 and months from 0, so a month read as 1 becomes tm_mon
        // 0. minus saturates at INT_MIN, so a huge negative input cannot overflow.
        t.tm_year = minus(t.tm_year, 1900);
        t.tm_mon = minus(t.tm_mon, 1);
        t.tm_isdst = 0;
    } else {
        HMI_DEBUG("time-window: no last-entered time");
    }
    // State 6 asks the HMI for confirmation. It stays 6 unless confirmation was provided and every
    // target's version equals its current-version.
    r->time_window_state = 6;
    if (!json_object_get_boolean(provided))
        return true;
    for (size_t i = 0; i < n; ++i) {
        json_object *target = json_object_array_get_idx(targets, i);
        const char *version = string_at(target, "package", "version");
        const char *current = string_at(target, "package", "current-version");
        // A target without either version string counts as not yet updated, which keeps state 6.
        if (!version || !current || strcmp(version, current) != 0)
            return true;
    }
    r->time_window_state = 0;
    return true;
}

// One package entry from a target; false when a required field is missing (what was read stays).
bool read_target(query_updates_info *r, query_updates_package *p, json_object *target) {
    // The required fields are read in order, and the first one missing ends the read. Fields read
    // before it stay set in p.
    if (!(p->name = string_at(target, "package", "name")) || !(p->type = string_at(target, "package", "type")) ||
        !(p->version = string_at(target, "package", "version")) ||
        json_get_property(target, json_type_object, &p->version_list, "package", "version-list", nullptr) != 0 ||
        json_get_property(target, json_type_boolean, &p->terminal_failure, "package", "terminal-failure", nullptr) != 0)
        return false;
    if (json_get_property(target, json_type_object, &p->update_window, "package", "update-progress", "update-window",
                          nullptr) == 0 &&
        p->update_window)
        p->has_update_window = 1;
    p->current_version = string_at(target, "package", "current-version");
    // Starts at -1 so an absent state never counts. Any target whose download-consent state is 0
    // sets download_consent for the whole record, and nothing here clears it.
    int consent = -1;
    if (json_get_property(target, json_type_int, &consent, "package", "download-consent", "state", nullptr) == 0 &&
        consent == 0)
        r->download_consent = 1;
    json_object *downloaded = nullptr;
    // downloaded is reused: first it holds version_list[version], then that entry's "downloaded"
    // flag. When the entry is missing, p->downloaded is not written.
    if (p->version_list && member(p->version_list, p->version, &downloaded) && member(downloaded, "downloaded", &downloaded))
        p->downloaded = json_object_get_boolean(downloaded) ? 1 : 0;
    return true;
}

bool scan_id(json_object *campaign, uint32_t *id) {
    // sscanf's %u reads the leading digits, so an id of "42x" yields 42, while text starting with
    // a letter makes the campaign fail.
    const char *text = string_at(campaign, "id");
    unsigned value = 0;
    if (!text || sscanf(text, "%u", &value) != 1)
        return false;
    *id = value;
    return true;
}

// Reads the chosen campaign into the record; false when it must be skipped.
bool take_campaign(query_updates_info *r, json_object *campaign, json_object *window, json_object *targets,
                   json_object *policies) {
    // instant and expired are written only when the window holds the key, so otherwise they keep
    // their earlier values.
    json_object *flag = nullptr;
    if (member(window, "instant", &flag))
        r->instant = json_object_get_boolean(flag) ? 1 : 0;
    if (member(window, "expired", &flag))
        r->expired = json_object_get_boolean(flag) ? 1 : 0;
    if (const char *notes = string_at(campaign, "release-notes"))
        read_release_notes(r, notes);
    if (!scan_id(campaign, &r->campaign_id))
        return false;
    // Targets beyond QUERY_UPDATES_MAX_PACKAGES are ignored.
    size_t n = std::min<size_t>(json_object_array_length(targets), QUERY_UPDATES_MAX_PACKAGES);
    if (n == 0)
        return false;
    r->package_count = static_cast<uint32_t>(n);
    bool all_current = true;
    for (size_t i = 0; i < n; ++i) {
        json_object *target = json_object_array_get_idx(targets, i);
        if (!target) {
            HMI_DEBUG("query-updates: target %zu is null", i);
            all_current = false;
            break;
        }
        query_updates_package *p = &r->packages[i];
        // A target missing a field still counts in package_count, with whatever read_target filled
        // in.
        if (!read_target(r, p, target))
            HMI_DEBUG("query-updates: target %zu lacks a field", i);
        if (!p->current_version || !p->version || strcmp(p->current_version, p->version) != 0)
            all_current = false;
    }
    if (all_current)
        HMI_DEBUG("query-updates: every package of campaign %u runs its target version", r->campaign_id);
    // values starts zero-initialised, and the parse result is only logged.
    policy_values values{};
    uint32_t mask = 0;
    if (parse_policy(policies, &mask, &values) != 0)
        HMI_DEBUG("query-updates: the policies of campaign %u do not parse", r->campaign_id);
    r->silent = values.silent;
    r->soc = values.soc;
    // Halved by a right shift: an upgrade_time of 301 gives 150.
    r->half_upgrade_time = static_cast<uint32_t>(values.upgrade_time) >> 1;
    return true;
}

} // namespace

// Returns 1 once a campaign has been taken into the record. Otherwise it returns result, which is
// 1 only when a selected campaign id was matched.
int query_updates_parser(json_object *m, void *out) {
    auto *r = static_cast<query_updates_info *>(out);
    json_object *campaigns = nullptr;
    if (json_get_property(m, json_type_array, &campaigns, "body", "campaigns", nullptr) != 0 || !campaigns ||
        json_object_array_length(campaigns) == 0)
        return 0;
    int result = 0;
    size_t n = json_object_array_length(campaigns);
    for (size_t i = 0; i < n; ++i) {
        json_object *campaign = json_object_array_get_idx(campaigns, i);
        json_object *id = nullptr, *targets = nullptr, *policies = nullptr;
        // A campaign lacking one of these is skipped rather than ending the parse: one malformed entry
        // would otherwise hide every campaign after it, the executing one included.
        if (!member(campaign, "id", &id) || !json_object_is_type(id, json_type_string) ||
            !member(campaign, "targets", &targets) || !json_object_is_type(targets, json_type_array) ||
            !member(campaign, "policies", &policies) || !json_object_is_type(policies, json_type_array)) {
            HMI_DEBUG("query-updates: campaign %zu lacks id, targets or policies", i);
            continue;
        }
        uint32_t campaign_id = 0;
        if (!scan_id(campaign, &campaign_id))
            continue;
        // Written before the window and selection checks, so a skipped campaign still leaves its
        // id in the record.
        r->campaign_id = campaign_id;
        json_object *window = nullptr;
        member(campaign, "time-window", &window);
        // check_time_window may already have changed the record's time-window fields for a
        // campaign that is skipped here.
        if (!check_time_window(r, window, targets))
            continue;
        // With select_campaign set, only that id is taken, and result becomes 1 even when
        // take_campaign later rejects it.
        if (r->select_campaign != 0) {
            if (campaign_id != r->select_campaign)
                continue;
            result = 1;
        } else {
            json_object *executing = nullptr;
            // A campaign without an "executing" key is taken as it is. One marked false is kept
            // only when it is the last campaign followed.
            if (member(campaign, "executing", &executing)) {
                if (json_object_get_boolean(executing)) {
                    r->executing = 1;
                } else {
                    HMI_DEBUG("query-updates: campaign %u is not executing", campaign_id);
                    if (campaign_id != r->last_campaign_id)
                        continue;
                }
            }
        }
        if (take_campaign(r, campaign, window, targets, policies))
            return 1;
    }
    return result;
}

extern "C" PANELBRIDGE_API void query_updates_info_release(query_updates_info *info) {
    if (!info)
        return;
    // Each string is freed and set to nullptr, so a second call frees nothing twice.
    for (char **text : {&info->info_vi, &info->info_en, &info->title_vi, &info->title_en, &info->release_notes}) {
        free(*text);
        *text = nullptr;
    }
}
