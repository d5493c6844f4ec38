// The policy executor: answers one policy-check query of the DM client or the HMI from start to end
// (cached answers, the campaign branch with the update start and the version check, the package branch
// with the battery pre-condition and its terminal failure).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pa_internal.hpp"

namespace {

// Substitutes "NULL" for a field that could not be read, so the parse-failure log in
// execute_policy_check can print a partly parsed request.
const char *or_null(const char *s) { return s ? s : "NULL"; }

// Kind 0 is the DM client path (on_policy_check_query passes 0) and kind 1 is the HMI path
// (on_hmi_policy_check_query passes 1). Any other value prints "Unknown".
const char *source_label(int kind) { return kind == 0 ? "NODEAGENT" : kind == 1 ? "HMI" : "Unknown"; }

// Failure message set when a package source reports no blob. It shows the shape of a pkg-ad-hoc
// entry the source expects.
const char *const pkg_ad_hoc_example =
    "No pkg Policy blob defined in JSON message, i.e. "
    "\"pkg-ad-hoc\":[{\"stage\":\"update\",\"signal\":\"LV_SOC\",\"factor\":1,\"offset\":0,\"hmiCode\":\"LV_SOC\","
    "\"policies\":[{\"value\":80,\"op\":\"GE\"}]}]";

// One policy-check query: the parsed request plus its campaign id as a number. The query owns the
// request and response buffers, and their raw pointers are copied into req, so those pointers are
// valid only while the query lives inside execute_policy_check.
struct query {
    policy_check_request req;
    bool has_campaign = false;
    int campaign = 0;
    std::unique_ptr<char[]> request_buffer, response_buffer;
};

// Logs a pass or a fail line with the request's identifying fields and its source label.
void log_outcome(const query &q, int pass) {
    PA_LOG(PA_INFO,
           pass ? "Policy check pass, name: %s, version: %s, reference: %s, stage: %s, source: %s"
                : "Policy check fail, name: %s, version: %s, reference: %s, stage: %s, source: %s",
           q.req.name, q.req.version, q.req.reference, q.req.stage, source_label(q.req.kind));
}

// The update start of a passed update-stage campaign check: 1 the update may start, 0 not.
int update_start(query &q, policy_agent_handle *h, policy_agent_private *p) {
    if (!q.has_campaign) {
        // Without a campaign there is nothing to hold the vehicle for: refused.
        PA_LOG(PA_ERR, "Failed to get campaign id");
        return 0;
    }
    PA_LOG(PA_INFO, "campaign id is %s", q.req.campaign_id);
    int result;
    // When update_state is already 2, the update is not started again. For the same campaign, the
    // lock callback decides the result. For a different campaign, the check still passes with only
    // a warning. Otherwise the state moves to 1, the campaign id is recorded, and ota_start_update
    // decides.
    if (update_state.load() == 2) {
        if (update_campaign_id.load() == q.campaign) {
            if (p->lock_cb) {
                // The lock callback may change the interval through its pointer. The value read
                // back is stored, so the query-updates interval follows whatever the callback set.
                int interval = p->query_updates_interval.load();
                int rc = p->lock_cb(0, p->lock_arg, &interval);
                p->query_updates_interval.store(interval);
                if (rc != 0) {
                    PA_LOG(PA_INFO, "Vehicle lock failed");
                    result = 0;
                } else {
                    PA_LOG(PA_INFO, "Vehicle locked successfully");
                    result = 1;
                }
            } else {
                result = 1;  // the update runs unlocked, as without a lock callback at the start
            }
        } else {
            PA_LOG(PA_WARN, "Policy State is in Update state for camapign %d and but received new for %d",
                   update_campaign_id.load(), q.campaign);
            result = 1;
        }
    } else {
        update_state.store(1);
        update_campaign_id.store(q.campaign);
        result = ota_start_update(h) ? 1 : 0;
    }
    // Every path through the start records its outcome. campaign_ended is cleared, and pass and
    // vehicle control are cached as the result. A later campaign-scope query for the same campaign
    // is then answered from this cache in execute_policy_check while the cached pass is true.
    p->campaign_ended = false;
    p->campaign_pass_cached = result != 0;
    p->campaign_vehicle_control = result != 0;
    p->current_campaign_id = q.campaign;
    p->update_pass_time_ms = pa_wallms();
    return result;
}

void campaign_branch(query &q, json_object *m, policy_agent_handle *h, policy_agent_private *p) {
    const policy_check_request &req = q.req;
    {
        // The stored download request is cleared on every campaign query and replaced only for a
        // download stage. The lock guards last_download_request against other readers.
        std::lock_guard<std::mutex> lk(p->last_request_lock);
        p->last_download_request.reset();
        if (strcmp(req.stage, "download") == 0)
            p->last_download_request.reset(
                new stored_request{req.name, req.version, req.scope, req.reference, req.type, req.stage});
    }
    policy_check_hooks_data hooks{};
    json_object *answer = nullptr;
    int pass;
    bool hook_failed = false;
    // Stage selection. Download evaluates the source policies directly. Update first runs the
    // before hook, and a hook return of 0 fails the check without evaluating. Any other stage is
    // answered as a fail with vehicle control 1.
    if (strcmp(req.stage, "download") == 0) {
        pass = evaluate_source_policies(m, h, &answer);
    } else if (strcmp(req.stage, "update") == 0) {
        if (p->before_hook && p->before_hook(&hooks) == 0) {
            hook_failed = true;
            pass = 0;
        } else {
            pass = evaluate_source_policies(m, h, &answer);
        }
    } else {
        PA_LOG(PA_ERR, "Invalid Stage Detected!!");
        send_policy_check_answer(&req, 0, 1, nullptr, h);
        pa_set_version_refill_time(120);
        return;
    }
    int result, vehicle_control = 1;
    // On a hook failure, the hook's name, message, status and value are appended as a policy
    // state, so the answer explains the refusal. answer is still null here because evaluation was
    // skipped, hence the fresh array.
    if (!pass) {
        log_outcome(q, 0);
        if (hook_failed) {
            if (!answer)
                answer = json_object_new_array();
            add_policy_state(answer, hooks.name, hooks.message, hooks.status, hooks.value);
        }
        result = 0;
    } else {
        log_outcome(q, 1);
        // Only a passed update-stage check from the DM client (kind 0) starts the update.
        // vehicle_control then follows the start result, so a refused lock answers pass 0 with
        // vehicle control 0.
        if (strncmp(req.stage, "update", 6) == 0 && req.kind == 0) {
            result = update_start(q, h, p);
            vehicle_control = result;
        } else {
            result = 1;
        }
    }
    // The version check runs only when enabled on the handle, for a DM client download that has
    // passed so far. An unavailable version turns both result and vehicle control to 0.
    if (h->version_check && strcmp(req.stage, "download") == 0 && req.kind == 0) {
        PA_LOG(PA_INFO, "Checking for version availibilty from UA");
        if (result) {
            if (!answer)
                answer = json_object_new_array();
            if (!check_version_availability(m, answer, h)) {
                result = 0;
                vehicle_control = 0;
            }
        }
    }
    // The answer is sent before the after hook runs. The answer array is owned here and released
    // after both.
    send_policy_check_answer(&req, result, vehicle_control, answer, h);
    if (p->after_hook)
        p->after_hook(&hooks);
    if (answer)
        json_object_put(answer);
    // Every completed campaign branch, the invalid-stage case included, sets the version refill
    // time to 120.
    pa_set_version_refill_time(120);
}

// Reasons the package branch sends a terminal failure instead of a normal answer. TERMINAL_NONE
// means the query is answered normally.
enum terminal_code { TERMINAL_NONE = 0, TERMINAL_PRECONDITION = 1, TERMINAL_NO_PACKAGE_BLOB = 2, TERMINAL_NO_POLICY_BLOB = 3 };

// The battery pre-condition after the package policies: what ends the campaign, if anything.
terminal_code precondition(policy_source *row, int pass, policy_agent_handle *h, policy_agent_private *p) {
    // No source was selected because no known type was among the policies. With
    // accept_undefined_policies the pass stands; otherwise the campaign ends.
    if (!row) {
        if (!p->accept_undefined_policies) {
            set_last_failure_message("Appropriate Policy blob not defined in JSON message");
            return TERMINAL_NO_POLICY_BLOB;
        }
        PA_LOG(PA_INFO, "Policy Status: %d", pass);
        return TERMINAL_NONE;
    }
    // no_blob acts once: it is cleared here, so only the first query after it was set ends the
    // campaign this way.
    if (row->no_blob == 1) {
        row->no_blob = 0;
        set_last_failure_message(pkg_ad_hoc_example);
        return TERMINAL_NO_PACKAGE_BLOB;
    }
    int rc = p->precondition_retry_count;
    int limit = static_cast<int>(h->precondition_retry_limit);
    PA_LOG(PA_INFO, "retry count: %d, policy_pass %d", rc, pass);
    terminal_code code = TERMINAL_NONE;
    // After the fifth retry, a value that has not risen above its initial value ends the campaign,
    // with invalid-value or not-charged text. For example, initial 60 and current 60 at count 5
    // ends it; current 70 falls through to the steps below.
    if (rc == 5 && !(row->initial_value < row->last_value)) {
        char text[1024];
        if (row->invalid_flag)
            pa_format(text, sizeof text, "LV_SOC invalid value recieved(%x), marking campaign as INSTALL_FAILED",
                     row->invalid_raw);
        else
            pa_format(text, sizeof text,
                     "LV_SOC not charged after 5 mins(initial %lf, current %lf), marking campaign as INSTALL_FAILED",
                     row->initial_value, row->last_value);
        set_last_failure_message(text);
        row->invalid_flag = 0;
        row->invalid_raw = 0;
        if (row->exit_callback) {
            char *reason = nullptr;
            row->exit_callback(pass, &reason);
            free(reason);
        }
        p->precondition_retry_count = 0;
        return TERMINAL_PRECONDITION;
    }
    // While counting (rc is not 0), a failing check below the limit only increments the counter
    // and returns without calling the exit callback. For example, with limit 10, rc 3 and pass 0,
    // the counter becomes 4 and nothing is terminal.
    if (rc != 0 && pass == 0 && rc != limit) {
        p->precondition_retry_count = rc + 1;
        return TERMINAL_NONE;
    }
    // Otherwise (a first attempt, a pass, or the counter at the limit) the exit callback decides.
    // A non-zero return keeps the campaign; on a first failing attempt, the current value is
    // recorded as the baseline for the comparison at count 5. A zero return is terminal, with the
    // callback's reason or a default text.
    if (!row->exit_callback) {
        PA_LOG(PA_ERR, "No entry_exit call back defined, making campaign as failed");
        set_last_failure_message("No suspend/resume callback assiged");
        code = TERMINAL_PRECONDITION;
    } else {
        PA_LOG(PA_INFO, "Calling entry_exit to make suspend/resume state");
        char *reason = nullptr;
        if (row->exit_callback(pass, &reason) != 0) {
            if (pass == 0 && rc == 0)
                row->initial_value = row->last_value;
        } else if (reason) {
            char text[1024];
            pa_format(text, sizeof text, "%s as LV_SOC(%lf) pre-condition not meeting threshold limit", reason,
                     row->last_value);
            set_last_failure_message(text);
            code = TERMINAL_PRECONDITION;
        } else {
            set_last_failure_message("Vehicle put into FAIL_SAFE as LV_SOC is not 80% or more");
            code = TERMINAL_PRECONDITION;
        }
        free(reason);
    }
    // At the limit the counter returns to 0; otherwise it increments. For example, limit 10 with
    // rc 10 gives 0, and rc 0 gives 1.
    p->precondition_retry_count = rc == limit ? 0 : rc + 1;
    return code;
}

void package_branch(query &q, json_object *m, policy_agent_handle *h, policy_agent_private *p) {
    const policy_check_request &req = q.req;
    PA_LOG(PA_INFO, "Campaign ID is %d %d", p->current_campaign_id, q.campaign);
    // A campaign whose terminal failure was already sent gets it again, without re-evaluating any
    // policy.
    if (q.has_campaign && q.campaign == p->current_campaign_id && p->terminal_failure_sent) {
        PA_LOG(PA_WARN, "Terminal failure sent for %d camapign, sending again!!", q.campaign);
        send_terminal_failure_status(m, h);
        return;
    }
    // A new evaluation starts with no failure message and the terminal flag cleared.
    set_last_failure_message(nullptr);
    p->terminal_failure_sent = false;

    json_ptr answer(json_object_new_array());
    int pass = 0;
    terminal_code code = TERMINAL_NONE;
    json_object *body = nullptr, *policies = nullptr;
    if (!answer) {
        PA_LOG(PA_ERR, "JSON Array failed");
    } else if (!json_object_object_get_ex(m, "body", &body)) {
        PA_LOG(PA_ERR, "json_object_object_get_ex reports json string contains no 'body' property");
    } else if (!json_object_object_get_ex(body, "policies", &policies) ||
               !json_object_is_type(policies, json_type_array)) {
        PA_LOG(PA_ERR, "json_object_object_get_ex reports json string contains no 'policies' property");
    } else {
        // pass starts at 1 and is lowered by any failing element. An empty policies array
        // therefore passes, and the precondition is then run with no selected source.
        pass = 1;
        policy_source *selected = nullptr;
        bool closed = false;
        size_t n = json_object_array_length(policies);
        // closed marks an early stop, on a malformed element or on an unknown type before any
        // known one. The precondition is then skipped and pass stays 0.
        for (size_t i = 0; i < n && !closed; ++i) {
            json_object *element = json_object_array_get_idx(policies, i);
            json_object *type_obj = nullptr;
            // A present null (or a number) is no type either: json-c reports it as present.
            if (!element || !json_object_is_type(element, json_type_object) ||
                !json_object_object_get_ex(element, "type", &type_obj) || !json_object_is_type(type_obj, json_type_string)) {
                PA_LOG(PA_ERR, "json_object_object_get_ex reports json string contains no 'type' property");
                pass = 0;
                closed = true;
                break;
            }
            const char *type = json_object_get_string(type_obj);
            if (!strcmp(type, "TIME_WINDOW") || !strcmp(type, "SINGLE_USE_CAMPAIGN"))
                continue;
            // selected carries over between elements. An unknown type after a known one is
            // evaluated by the last known source; only an unknown type before any known one falls
            // to accept_undefined_policies.
            policy_source *row = pa_find_source(type);
            if (row) {
                selected = row;
            } else if (!selected) {
                if (!p->accept_undefined_policies) {
                    PA_LOG(PA_ERR, "No callback assigned");
                    pass = 0;
                    closed = true;
                    break;
                }
                PA_LOG(PA_WARN, "Policy blob not found, but allowing policy to proceed");
                continue;
            }
            // The invalid markers are reset before each evaluation, so the precondition sees only
            // what this evaluation reported.
            if (selected->package_evaluate) {
                selected->invalid_flag = 0;
                selected->invalid_raw = 0;
                // Every evaluated element must pass.
                if (!selected->package_evaluate(element, answer.get(), selected))
                    pass = 0;
            }
        }
        // The precondition is applied to the last selected source, with the combined pass of all
        // elements.
        if (!closed)
            code = precondition(selected, pass, h, p);
    }

    // The result is cached for 1000 on the pa_wallms scale, always with vehicle control true.
    // execute_policy_check answers same-campaign package-scope queries from it until then.
    p->package_cached_result = pass != 0;
    p->package_cached_vehicle_control = true;
    p->package_cache_until_ms = pa_wallms() + 1000;
    log_outcome(q, pass);
    // Passed packages are keyed by name. An existing record only has failed cleared. A new one
    // parses the campaign id and reference as decimal, with campaign 0 when the query had none.
    if (pass) {
        auto it = p->passed_packages.find(req.name);
        if (it != p->passed_packages.end()) {
            it->second.failed = false;
        } else {
            passed_package rec;
            rec.campaign_id = q.has_campaign ? static_cast<unsigned>(strtoul(req.campaign_id, nullptr, 10)) : 0;
            rec.reference = static_cast<unsigned>(strtoul(req.reference, nullptr, 10));
            rec.name = req.name;
            rec.type = req.type;
            rec.version = req.version;
            p->passed_packages.emplace(rec.name, std::move(rec));
        }
    }
    // A terminal code sends the terminal status instead of the answer and marks it sent, so repeat
    // queries resend it. The cache expiry is zeroed, so no query is answered from the cache.
    if (code != TERMINAL_NONE) {
        send_terminal_failure_status(m, h);
        p->terminal_failure_sent = true;
        p->package_cache_until_ms = 0;
    } else {
        send_policy_check_answer(&req, pass, 1, answer.get(), h);
    }
    pa_set_version_refill_time(120);
}

} // namespace

// Parses the request, applies the in-progress, ended-campaign and cache short-cuts, allocates the
// host-sized buffers, then hands the query to the campaign or package branch.
void execute_policy_check(json_object *m, int kind, policy_agent_handle *h) {
    policy_agent_private *p = pa_priv(h);
    if (!p)
        return;
    query q;
    policy_check_request &req = q.req;
    req.kind = kind;
    // A reader also succeeds for a member of another type (null included) and then leaves the text
    // unset: such a query cannot be read either.
    bool ok = pa_get_package_name(m, &req.name) == 0 && req.name && pa_get_package_version(m, &req.version) == 0 &&
              req.version && pa_get_package_type(m, &req.type) == 0 && req.type &&
              pa_get_reference(m, &req.reference) == 0 && req.reference && pa_get_stage(m, &req.stage) == 0 &&
              req.stage && pa_get_scope(m, &req.scope) == 0 && req.scope && pa_get_satisfied(m, &req.satisfied) == 0;
    if (!ok) {
        PA_LOG(PA_ERR, "Parse policy(source: %s) fail, name: %s, version: %s, reference: %s, stage: %s",
               source_label(kind), or_null(req.name), or_null(req.version), or_null(req.reference), or_null(req.stage));
        return;
    }
    // The campaign id is optional: the HMI's queries and campaign-less packages carry none.
    q.has_campaign = pa_get_campaign_id(m, &req.campaign_id) == 0 && req.campaign_id;
    // A non-numeric campaign id parses as 0.
    if (q.has_campaign)
        q.campaign = static_cast<int>(strtol(req.campaign_id, nullptr, 10));

    // While an update is in progress, every query is answered as passed before any buffer or cache
    // is touched.
    if (p->update_in_progress.load()) {
        PA_LOG(PA_WARN, "Update is in progress!!, Ignore request and send policy satisfied");
        send_policy_check_answer(&req, 1, 1, nullptr, h);
        return;
    }
    bool same_campaign = q.has_campaign && q.campaign == p->current_campaign_id;
    // Queries for an ended campaign get no answer at all.
    if (same_campaign && p->campaign_ended) {
        PA_LOG(PA_INFO, "%d campaign already ended, Ignoring Policy check request", p->current_campaign_id);
        return;
    }
    // A missing size callback gives 0, which is a one-byte buffer. A negative size allocates
    // nothing, so the query is dropped. For example, a size of 255 gives 256 bytes.
    int rq = h->request_size ? h->request_size() : 0;
    int rs = h->response_size ? h->response_size() : 0;
    q.request_buffer.reset(rq >= 0 ? new (std::nothrow) char[static_cast<size_t>(rq) + 1] : nullptr);
    q.response_buffer.reset(rs >= 0 ? new (std::nothrow) char[static_cast<size_t>(rs) + 1] : nullptr);
    if (!q.request_buffer || !q.response_buffer) {
        PA_LOG(PA_ERR, "Memory not allocated for policy request and for policy response");
        return;
    }
    req.request_buffer = q.request_buffer.get();
    req.response_buffer = q.response_buffer.get();
    bool campaign_scope = strncmp(req.scope, "campaign", 8) == 0;
    if (same_campaign) {
        // For the current campaign, campaign scope reuses a cached pass. Package scope reuses the
        // package result only before its cache expiry.
        if (campaign_scope && p->campaign_pass_cached) {
            send_policy_check_answer(&req, 1, p->campaign_vehicle_control, nullptr, h);
            return;
        }
        if (!campaign_scope && pa_wallms() < p->package_cache_until_ms) {
            json_ptr empty(json_object_new_array());
            send_policy_check_answer(&req, p->package_cached_result, p->package_cached_vehicle_control, empty.get(), h);
            return;
        }
    }
    // HMI queries always take the campaign branch, whatever their scope.
    if (kind == 1 || campaign_scope) {
        campaign_branch(q, m, h, p);
    } else if (strncmp(req.scope, "package", 7) == 0) {
        package_branch(q, m, h, p);
    } else {
        PA_LOG(PA_ERR, "Invalid policy scope: %s", req.scope);
        send_policy_check_answer(&req, 0, 1, nullptr, h);
        pa_set_version_refill_time(120);
    }
}

// Accepts only the DM client as sender and diverts SOTA policies. executor_lock is held for the
// whole check, so DM client checks run one at a time.
void on_policy_check_query(json_object *m, policy_agent_handle *h, const bus_address *sender) {
    if (!pa_sender_is(sender, QM7BUS_ADDR_SPECIAL, nullptr)) {
        PA_LOG(PA_ERR, "Policy check query not from the DM client, dropped");
        return;
    }
    if (has_sota_policy(m) == 0) {
        check_sota_policies(m, h);
        return;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p)
        return;
    std::lock_guard<std::mutex> lk(p->executor_lock);
    execute_policy_check(m, 0, h);
}

// Accepts only the nodeagent-ui group as sender and runs the check as kind 1.
void on_hmi_policy_check_query(json_object *m, policy_agent_handle *h, const bus_address *sender) {
    if (!pa_sender_is(sender, QM7BUS_ADDR_GROUP, "nodeagent-ui")) {
        PA_LOG(PA_ERR, "HMI policy check query not from nodeagent-ui, dropped");
        return;
    }
    execute_policy_check(m, 1, h);
}
