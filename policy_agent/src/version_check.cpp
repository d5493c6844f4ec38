// The version availability check of download-stage queries: each target's update agent is asked
// whether it holds the details of the version, and its answer arrives on the second runner.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pa_internal.hpp"

namespace {

// Guards every variable below. check_version_availability holds it while it sends a query and
// gives it up only inside the wait, and on_policy_version_check_update takes it on the answering
// thread, so the two never see a half-updated pending query.
std::mutex version_check_lock;
std::condition_variable version_check_cond;
// True only while check_version_availability waits on one target; an answer that arrives while it
// is false is logged and dropped.
bool pending = false;
// The id sent as "reply-id" in the query; an answer counts only when its "reply-to" equals it.
std::string pending_version_reply_id;
std::string pending_target;  // the update agent that was asked
bool answered = false;
// Set only by an answer carrying confirm-version true; cleared before and after each wait, so one
// target's answer never confirms the next target.
bool version_confirmed = false;
// The largest refill time reported by refusing agents, or 120 when a refusal names none and
// nothing was stored yet; pa_consume_version_refill_time reads it and sets it back to 0.
int version_refill_time = 0;

// Matches by substring, so a bypass name "ROM" exempts type "/ECU/ROM". The first matching name is
// stored in which for the log line. The name list has its own lock, separate from
// version_check_lock.
bool bypassed(policy_agent_private *p, const char *type, std::string *which) {
    std::lock_guard<std::mutex> lk(p->bypass_lock);
    for (const std::string &name : p->version_check_bypass)
        if (strstr(type, name.c_str())) {
            *which = name;
            return true;
        }
    return false;
}

} // namespace

// Queries targets one after another, each waiting up to 10 s, and returns 1 only when every target
// was confirmed or bypassed; an empty or missing target list also gives 1. Each unconfirmed target
// that was queried adds an error entry to answer; a target without type or name fails without a
// query or an entry.
int check_version_availability(json_object *m, json_object *answer, policy_agent_handle *h) {
    policy_agent_private *p = pa_priv(h);
    if (!p)
        return 0;
    json_object *targets = pa_get_campaign_targets(m);
    size_t n = targets ? json_object_array_length(targets) : 0;
    int all = 1;
    for (size_t i = 0; i < n; ++i) {
        json_object *target = json_object_array_get_idx(targets, i);
        const char *type = nullptr, *name = nullptr;
        if (pa_json_get_string(target, json_type_string, &type, "package", "type", nullptr) != 0 || !type) {
            all = 0;
            continue;
        }
        std::string which;
        if (bypassed(p, type, &which)) {
            PA_LOG(PA_INFO, "Seems %s package deployed, ignore availibilty check", which.c_str());
            continue;
        }
        if (pa_json_get_string(target, json_type_string, &name, "package", "name", nullptr) != 0 || !name) {
            all = 0;
            continue;
        }
        // Held across the state setup, the send and the wait, so the handler cannot run until
        // wait_until gives the lock up; an answer arriving quickly therefore still finds pending
        // set.
        std::unique_lock<std::mutex> lk(version_check_lock);
        // The 24-character id is copied into pending_version_reply_id before the buffer is freed;
        // a failed allocation fails this target without sending.
        char *id = make_random_id(24);
        if (!id) {
            all = 0;
            continue;
        }
        pending = true;
        pending_version_reply_id = id;
        pending_target = type;
        answered = false;
        free(id);
        json_ptr msg(json_object_new_object());
        json_object *body = json_object_new_object();
        json_object_object_add(msg.get(), "type", json_object_new_string("orvix.policy-version-check-query"));
        json_object_object_add(msg.get(), "body", body);
        json_object_object_add(body, "type", json_object_new_string(type));
        json_object_object_add(body, "name", json_object_new_string(name));
        json_object_object_add(msg.get(), "reply-id", json_object_new_string(pending_version_reply_id.c_str()));
        const char *text = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN);
        PA_LOG(PA_INFO, "sending to %s --> %s", type, text);
        pabus_send_to_target(p->bus, text, QM7BUS_ADDR_UA, type);
        version_confirmed = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Returns on an answer, when running is cleared (pa_version_wake_all lets a waiter see
        // that), or at the 10 s deadline; the predicate also covers spurious wakeups.
        version_check_cond.wait_until(lk, deadline, [&] { return answered || !p->running.load(); });
        // A timeout or shutdown leaves answered false, so the target counts as unconfirmed.
        bool confirmed = answered && version_confirmed;
        version_confirmed = false;
        // Clearing these means an answer that arrives after the wait is rejected by the pending
        // check.
        pending = false;
        pending_version_reply_id.clear();
        pending_target.clear();
        if (!confirmed) {
            all = 0;
            // Per the tests, the entry carries type, hmiCode name, state 0 and this error text.
            add_policy_state(answer, type, name, "Update Agent doesn't have version details", 0);
        }
    }
    return all;
}

// Accepts an answer only when a query is pending, reply-to matches the id sent, and the sender is
// the update agent addressed by pending_target; only then does it record the result and wake the
// waiter.
void on_policy_version_check_update(json_object *m, policy_agent_handle *, const bus_address *sender) {
    std::lock_guard<std::mutex> lk(version_check_lock);
    if (!pending) {
        PA_LOG(PA_WARN, "Invalid request received");
        return;
    }
    const char *reply_to = nullptr;
    if (pa_json_get_string(m, json_type_string, &reply_to, "reply-to", nullptr) != 0 || !reply_to) {
        PA_LOG(PA_ERR, "Could not find reply-to in json blob, ignore request!!");
        return;
    }
    if (pending_version_reply_id != reply_to) {
        PA_LOG(PA_ERR, "reply id didn't matched, ignore request!!");
        return;
    }
    // Only the update agent that was asked may confirm.
    bus_address *required = nullptr;
    // Builds the expected update-agent address for the asked type and compares it with the sender;
    // either step failing rejects the answer.
    bool from_target = qm7bus_chain_address(&required, QM7BUS_ADDR_UA, pending_target.c_str(), 1) == 0 &&
                       qm7bus_require_address(required, sender) == 0;
    // Freed whether or not the comparison succeeded.
    qm7bus_free_address(required, 1);
    if (!from_target) {
        PA_LOG(PA_ERR, "Version answer not from %s, ignore request!!", pending_target.c_str());
        return;
    }
    int confirm = 0;
    // A missing confirm-version still counts as answered, so the waiter wakes at once as
    // unconfirmed and the refill time is left alone.
    if (pa_json_get_bool(m, json_type_boolean, &confirm, "body", "confirm-version", nullptr) != 0) {
        PA_LOG(PA_ERR, "No confirm-verison found in JSON blob");
    } else if (confirm) {
        version_confirmed = true;
    } else {
        int refill = 0;
        // Keeps the largest reported value: refusals with 300 and then 120 leave 300.
        if (pa_json_get_int(m, json_type_int, &refill, "body", "version-refill-time", nullptr) == 0) {
            if (static_cast<uint32_t>(refill) > static_cast<uint32_t>(version_refill_time))
                version_refill_time = refill;
        } else if (version_refill_time == 0) {
            version_refill_time = 120;
        }
    }
    // Set on refusals too, so a refusal ends the wait early instead of running to the 10 s
    // deadline.
    answered = true;
    version_check_cond.notify_all();
}

// Returns the refill time only for a download check without a confirmation, and clears it on every
// call: after a refusal with 300, the first call returns 300 and the next returns 0.
int pa_consume_version_refill_time(bool download_check) {
    std::lock_guard<std::mutex> lk(version_check_lock);
    int v = download_check && !version_confirmed ? version_refill_time : 0;
    version_refill_time = 0;
    return v;
}

void pa_set_version_refill_time(int seconds) {
    std::lock_guard<std::mutex> lk(version_check_lock);
    version_refill_time = seconds;
}

// Takes the lock before notifying, so a waiter between checking its predicate and sleeping cannot
// miss the wakeup.
void pa_version_wake_all() {
    std::lock_guard<std::mutex> lk(version_check_lock);
    version_check_cond.notify_all();
}

// Appends name to the bypass list, duplicates included; the call is ignored when the handle or
// name is null, when version_check is off, or when the handle has no private state.
extern "C" RULECHECK_API void bypass_version_check_send_dl_stage(policy_agent_handle *h, const char *name) {
    if (!h || !name) {
        PA_LOG(PA_FATAL, "Handler not intialized yet!!");
        return;
    }
    if (!h->version_check) {
        PA_LOG(PA_ERR, "Version check at downlaod stage not enabled yet, please make it true and try again!!");
        return;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p)
        return;
    std::lock_guard<std::mutex> lk(p->bypass_lock);
    p->version_check_bypass.emplace_back(name);
}

// Puts the module back to its start values; the unlock pause returns to 10000 ms.
void pa_module_reset() {
    {
        std::lock_guard<std::mutex> lk(version_check_lock);
        pending = false;
        pending_version_reply_id.clear();
        pending_target.clear();
        answered = false;
        version_confirmed = false;
        version_refill_time = 0;
    }
    update_state.store(1);
    update_campaign_id.store(0);
    set_last_failure_message(nullptr);
    pa_sources_reset();
    free_diag_requester();
    pa_unlock_pause_ms.store(10000);
}
