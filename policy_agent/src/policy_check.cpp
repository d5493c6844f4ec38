// Policy sources, the evaluation of a query's policies through them, the QM7 evaluator and the answer
// orvix.policy-check-update / orvix.hmi-policy-check-update.
#include <cstdio>
#include <cstring>
#include <new>

#include "pa_internal.hpp"

namespace {

// Backs the CUSTOM and TIME_WINDOW rows. It ignores the entry, the stage and the answer, adds
// nothing to the answer, and returns 1, so such a policy never fails a query.
int evaluate_custom(json_object *, const char *, json_object *, policy_source *row) {
    PA_LOG(PA_WARN, "%s is not implemented yet!!, making policy true", row->name);
    return 1;
}

// Backs the SINGLE_USE_CAMPAIGN row in the same way: it logs the row's name, returns 1 and adds
// nothing to the answer.
int evaluate_single_use_campaign(json_object *, const char *, json_object *, policy_source *row) {
    PA_LOG(PA_WARN, "%s is not for Policy Agent!!, making policy true", row->name);
    return 1;
}

// Default rows that pa_sources_reset copies back. KRCAN and KRCAN_SOTA share their evaluators, and
// only those two rows have a package evaluator. Every callback, argument and working value starts
// empty until register_policy_callback fills it.
const policy_source initial_sources[PA_SOURCE_COUNT] = {
    {"QM7", evaluate_qm7_policy, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
    {"KRCAN", check_krcan_policy, check_pkg_ad_hoc_policy, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
    {"KRCAN_SOTA", check_krcan_policy, check_pkg_ad_hoc_policy, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
    {"CAN_DBC", check_can_dbc_policy, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
    {"CUSTOM", evaluate_custom, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
    {"TIME_WINDOW", evaluate_custom, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
    {"SINGLE_USE_CAMPAIGN", evaluate_single_use_campaign, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
};

// Guards the table against register_policy_callback and pa_sources_reset running at the same time.
// pa_find_source itself takes no lock, and the evaluation loop reads rows without it.
std::mutex sources_lock;  // registrations from host threads

// Guards custom_set and custom_text together, so a reader never sees one updated without the
// other.
std::mutex custom_lock;
// Marks whether a host text is waiting, apart from the text's content. A take or a clear resets
// it.
bool custom_set = false;
std::string custom_text;

// Keeps NULL texts printable in log lines that use %s.
const char *or_null(const char *s) { return s ? s : "NULL"; }

// A NULL text becomes a member whose value is JSON null, because the add stores the null pointer.
json_object *string_or_null(const char *s) { return s ? json_object_new_string(s) : nullptr; }

// Returns the member's text only when it exists and is a JSON string. The result is borrowed from
// o and lives as long as o.
const char *string_member(json_object *o, const char *key) {
    json_object *v = nullptr;
    if (json_object_object_get_ex(o, key, &v) && json_object_is_type(v, json_type_string))
        return json_object_get_string(v);
    return nullptr;
}

} // namespace

// The working table that evaluators and registrations use. It starts as a copy of initial_sources,
// and pa_sources_reset restores that copy.
policy_source policy_sources[PA_SOURCE_COUNT] = {
    initial_sources[0], initial_sources[1], initial_sources[2], initial_sources[3],
    initial_sources[4], initial_sources[5], initial_sources[6],
};

// Searches the seven rows for an exact, case-sensitive name. A NULL or unknown name gives NULL.
// The pointer refers into the static table, so it stays valid.
policy_source *pa_find_source(const char *name) {
    if (!name)
        return nullptr;
    for (policy_source &row : policy_sources)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

// Drops every registered callback, argument and working value, and also the waiting custom error
// text.
void pa_sources_reset() {
    std::lock_guard<std::mutex> lk(sources_lock);
    for (int i = 0; i < PA_SOURCE_COUNT; ++i)
        policy_sources[i] = initial_sources[i];
    pa_clear_custom_error();
}

// Maps "download" to 0, "update" to 2 and "update_end" to 3. A NULL or any other text maps to 1,
// so "Download" with a capital also gives 1.
int stage_code(const char *stage) {
    if (!stage)
        return 1;
    if (!strcmp(stage, "download"))
        return 0;
    if (!strcmp(stage, "update"))
        return 2;
    if (!strcmp(stage, "update_end"))
        return 3;
    return 1;
}

// Reads the text once: it copies the text out and then clears it. A second call returns false
// until set_custom_error_message_pa runs again.
bool pa_take_custom_error(std::string *out) {
    std::lock_guard<std::mutex> lk(custom_lock);
    if (!custom_set)
        return false;
    *out = custom_text;
    custom_set = false;
    custom_text.clear();
    return true;
}

void pa_clear_custom_error() {
    std::lock_guard<std::mutex> lk(custom_lock);
    custom_set = false;
    custom_text.clear();
}

extern "C" {

// Returns -1 for a NULL handle or callback, or for a source name that pa_find_source rejects, NULL
// included. It returns 0 even when the row already had a callback and nothing changed.
RULECHECK_API int register_policy_callback(policy_agent_handle *h, policy_callback cb, policy_exit_callback exit_cb,
                                           void *arg, const char *source_name) {
    if (!h || !cb) {
        PA_LOG(PA_ERR, "Invalid Parameter received");
        return -1;
    }
    std::lock_guard<std::mutex> lk(sources_lock);
    policy_source *row = pa_find_source(source_name);
    if (!row)
        return -1;
    // The first registration wins. A later one is only logged, and its argument and exit callback
    // are ignored too.
    auto assign = [&](policy_source *r) {
        if (r->callback) {
            PA_LOG(PA_INFO, "Already Assigned");
            return;
        }
        r->callback = cb;
        r->argument = arg;
        r->exit_callback = exit_cb;
    };
    assign(row);
    // source_name is non-NULL here because pa_find_source found a row. Registering KRCAN also
    // fills KRCAN_SOTA when that row is empty. Registering KRCAN_SOTA never touches KRCAN.
    if (strcmp(source_name, "KRCAN") == 0)
        assign(pa_find_source("KRCAN_SOTA"));
    return 0;
}

// Replaces any text not yet read, by copying it. pa_take_custom_error later returns it once.
RULECHECK_API int set_custom_error_message_pa(const char *text) {
    if (!text) {
        PA_LOG(PA_ERR, "Could not set NULL msg");
        return -1;
    }
    std::lock_guard<std::mutex> lk(custom_lock);
    custom_set = true;
    custom_text = text;
    return 0;
}

// Always returns 0, whether or not a text was waiting.
RULECHECK_API int clear_custom_error_message_pa(void) {
    pa_clear_custom_error();
    return 0;
}

} // extern "C"

// Appends one object with the members type, state, hmiCode and error. The state holds the value as
// %f text, so 12.5 becomes "12.500000". NULL texts become JSON null members, and a NULL answer
// makes the call do nothing.
void add_policy_state(json_object *answer, const char *type, const char *hmi_code, const char *error, double value) {
    if (!answer)
        return;
    char state[1024];
    pa_format(state, sizeof state, "%f", value);
    json_object *e = json_object_new_object();
    json_object_object_add(e, "type", string_or_null(type));
    json_object_object_add(e, "state", json_object_new_string(state));
    json_object_object_add(e, "hmiCode", string_or_null(hmi_code));
    json_object_object_add(e, "error", string_or_null(error));
    json_object_array_add(answer, e);
}

// Returns 0 when a policy's type contains "SOTA" anywhere, such as "KRCAN_SOTA", and -1 otherwise.
// A missing body or policies member, a non-array, or an entry without a type ends the scan with
// -1, even when a later entry would match.
int has_sota_policy(json_object *m) {
    json_object *body = nullptr, *policies = nullptr;
    if (!json_object_object_get_ex(m, "body", &body)) {
        PA_LOG(PA_ERR, "json_object_object_get_ex reports json string contains no 'body' property");
        return -1;
    }
    if (!json_object_object_get_ex(body, "policies", &policies)) {
        PA_LOG(PA_ERR, "json_object_object_get_ex reports json string contains no 'policies' property");
        return -1;
    }
    if (!json_object_is_type(policies, json_type_array))
        return -1;
    size_t n = json_object_array_length(policies);
    for (size_t i = 0; i < n; ++i) {
        json_object *type = nullptr;
        if (!json_object_object_get_ex(json_object_array_get_idx(policies, i), "type", &type)) {
            PA_LOG(PA_ERR, "json_object_object_get_ex reports json string contains no 'type' property");
            return -1;
        }
        const char *t = json_object_get_string(type);
        if (t && strstr(t, "SOTA"))
            return 0;
    }
    return -1;
}

// Returns 1 when the query is satisfied and 0 when it is not. The answer array goes to the caller
// once p is found, before the body is checked, so the caller also gets it on the early failures.
// Without answer_out, or when p is missing, json_ptr frees it.
int evaluate_source_policies(json_object *m, policy_agent_handle *h, json_object **answer_out) {
    json_ptr answer(json_object_new_array());
    if (!answer) {
        PA_LOG(PA_ERR, "JSON Array failed");
        return 0;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p) {
        PA_LOG(PA_ERR, "Could not process rquest ad ref not found, returning true");
        return 1;
    }
    // Borrowed pointer that stays usable after the release, because the caller now owns the array.
    // Without answer_out, the json_ptr owns it until return.
    json_object *arr = answer.get();
    if (answer_out)
        *answer_out = answer.release();
    // The stage stays NULL when absent, and each evaluator then receives NULL.
    const char *stage = nullptr;
    pa_get_stage(m, &stage);
    json_object *body = nullptr, *policies = nullptr;
    if (!json_object_object_get_ex(m, "body", &body)) {
        PA_LOG(PA_ERR, "json_object_object_get_ex reports json string contains no 'body' property");
        return 0;
    }
    // A missing member is satisfied and an empty array is satisfied. Only a member that exists but
    // is not an array fails.
    if (!json_object_object_get_ex(body, "policies", &policies)) {
        PA_LOG(PA_WARN, "No policies defined!!, returning policy Success");
        return 1;
    }
    if (!json_object_is_type(policies, json_type_array)) {
        PA_LOG(PA_INFO, "json_object_get_type reports 'body.policies' is not an array");
        return 0;
    }
    size_t n = json_object_array_length(policies);
    if (n == 0) {
        PA_LOG(PA_INFO, "No policies defined sendig policy success");
        return 1;
    }
    int result = 1;
    // Every entry is evaluated, so the answer gathers each failure. Only a malformed entry (not an
    // object, no type, or a type that is not text) stops the loop at once with 0, keeping the
    // failures already added.
    for (size_t i = 0; i < n; ++i) {
        json_object *entry = json_object_array_get_idx(policies, i);
        json_object *type_obj = nullptr;
        if (!entry || !json_object_is_type(entry, json_type_object) ||
            !json_object_object_get_ex(entry, "type", &type_obj))
            return 0;
        const char *type = json_object_is_type(type_obj, json_type_string) ? json_object_get_string(type_obj) : nullptr;
        if (!type) {
            PA_LOG(PA_ERR, "type is NULL, returning false");
            return 0;
        }
        PA_LOG(PA_DBGV, "%s", json_object_to_json_string(entry));
        policy_source *row = pa_find_source(type);
        if (!row) {
            // With this flag set, an unknown type adds nothing to the answer and leaves result as
            // it was.
            if (p->accept_undefined_policies) {
                // Counts as satisfied; the other policies are still evaluated and earlier failures stay.
                PA_LOG(PA_INFO, "%s policy is not supported, making policy true", type);
                continue;
            }
            PA_LOG(PA_ERR, "%s policy is not supported", type);
            char error[256];
            pa_format(error, sizeof error, "%s policy is not supported", type);
            // For a type "FOO" without hmiCode, the entry becomes
            // {"type":"FOO","state":"Unknown_Policy","error":"FOO policy is not supported"}. The
            // numeric state and the null hmiCode are replaced or removed just below.
            add_policy_state(arr, type, string_member(entry, "hmiCode"), error, 0);
            // The length is at least 1 because an element was just appended, so this index is the
            // new entry.
            json_object *last = json_object_array_get_idx(arr, json_object_array_length(arr) - 1);
            json_object_object_add(last, "state", json_object_new_string("Unknown_Policy"));
            if (!string_member(entry, "hmiCode"))
                json_object_object_del(last, "hmiCode");
            result = 0;
            continue;
        }
        // An evaluator returning 0 fails the query, but the loop goes on so later policies also
        // add their failures.
        if (row->evaluate(entry, stage, arr, row) == 0)
            result = 0;
    }
    return result;
}

// A QM7 failure entry: only the signal and the value.
static void add_qm7_state(json_object *answer, const char *signal, double value) {
    // Builds the entry through add_policy_state, then deletes the null hmiCode and error members
    // it created, leaving only type (the signal) and state.
    add_policy_state(answer, signal, nullptr, nullptr, value);
    json_object *last = json_object_array_get_idx(answer, json_object_array_length(answer) - 1);
    json_object_object_del(last, "hmiCode");
    json_object_object_del(last, "error");
}

// Passes false to walk_blocks, so a block without a signal leaves the entry passing. A block also
// counts as passing when it lacks op or value, or when no callback is registered. It fails when
// the callback returns 0 or the comparison is false.
int evaluate_qm7_policy(json_object *entry, const char *stage, json_object *answer, policy_source *row) {
    // Incomplete blocks are skipped without failing the entry.
    return walk_blocks(entry, stage, false, [&](json_object *block, const char *bstage, const char *signal) {
        json_object *op_obj = nullptr, *value_obj = nullptr;
        if (!json_object_object_get_ex(block, "op", &op_obj)) {
            PA_LOG(PA_WARN, "No Ops type found");
            return 1;
        }
        if (!json_object_object_get_ex(block, "value", &value_obj)) {
            PA_LOG(PA_ERR, "No value found");
            return 1;
        }
        // The request is built before the callback check, so an unregistered row still gets a
        // request object, but the block is not evaluated.
        policy_request req = make_policy_request("QM7", signal, bstage, row);
        if (!row->callback) {
            PA_LOG(PA_ERR, "callback not regsitered");
            return 1;
        }
        // Returning 0 means the value could not be read. The failure entry records whatever number
        // the callback left in the cleared request.
        if (row->callback(&req) == 0) {
            PA_LOG(PA_ERR, "Could not get value");
            add_qm7_state(answer, signal, req.value.number);
            return 0;
        }
        // Read as an integer, so a limit of 12.7 is compared as 12. The callback's value is the
        // left operand of pa_compare, followed by the limit.
        double expected = json_object_get_int(value_obj);
        const char *op = json_object_get_string(op_obj);
        PA_LOG(PA_INFO, "Parsed Value: %f, callback value: %f", expected, req.value.number);
        if (!pa_compare(op, req.value.number, expected)) {
            PA_LOG(PA_ERR, "Policy Failed: %f %s %f", req.value.number, or_null(op), expected);
            add_qm7_state(answer, signal, req.value.number);
            return 0;
        }
        return 1;
    });
}

// Kind 0 answers the DM client and kind 1 the HMI. Any other kind sends nothing. The scope is
// matched by prefix, so "campaign-x" also counts as a campaign.
void send_policy_check_answer(const policy_check_request *req, int satisfied, int vehicle_control,
                              json_object *policies, policy_agent_handle *h) {
    const char *type = req->kind == 0 ? "orvix.policy-check-update" : req->kind == 1 ? "orvix.hmi-policy-check-update" : nullptr;
    if (!type) {
        PA_LOG(PA_ERR, "policy source %s (%d) is not supported", "Unknown", req->kind);
        return;
    }
    policy_agent_private *p = pa_priv(h);
    bool campaign = req->scope && strncmp(req->scope, "campaign", 8) == 0;
    bool package = req->scope && strncmp(req->scope, "package", 7) == 0;
    json_ptr msg(json_object_new_object());
    json_object *body = json_object_new_object();
    json_object_object_add(msg.get(), "type", json_object_new_string(type));
    json_object_object_add(msg.get(), "body", body);
    json_object_object_add(body, "reference", string_or_null(req->reference));
    json_object_object_add(body, "scope", string_or_null(req->scope));
    json_object_object_add(body, "stage", string_or_null(req->stage));
    json_object_object_add(body, "satisfied", json_object_new_boolean(satisfied != 0));
    // A satisfied package answer carries once-only instead of expires-in and policies. It also
    // resets the package cache time and the precondition retry count.
    if (package && satisfied) {
        json_object_object_add(body, "once-only", json_object_new_boolean(1));
        if (p) {
            p->package_cache_until_ms = 0;
            p->precondition_retry_count = 0;
        }
    } else {
        int64_t ms;
        if (campaign) {
            // A satisfied campaign answer expires after 3600000 ms. A failed one uses the handle's
            // campaign_retry_time. A refill of 30 seconds replaces either one with 30000 ms.
            ms = satisfied ? 3600000 : h->campaign_retry_time;
            bool download_check = req->stage && strcmp(req->stage, "download") == 0 && h->version_check;
            // Called for every campaign-scope answer, so the stored refill time is consumed here
            // even when download_check is false.
            int refill = pa_consume_version_refill_time(download_check);
            if (refill)
                ms = static_cast<int64_t>(refill) * 1000;
        } else {
            // Used for failed package answers and for unrecognised scopes. A package_validity of 0
            // falls back to 3000000 ms.
            ms = h->package_validity ? h->package_validity : 3000000;
        }
        json_object *expires = json_object_new_object();
        json_object_object_add(expires, "milliseconds", json_object_new_int64(ms));
        json_object_object_add(body, "expires-in", expires);
        if (!satisfied)
            json_object_object_add(body, "policies", policies ? json_object_get(policies) : nullptr);
    }
    // Vehicle control is reported only when the query is satisfied and vehicle_control is set.
    json_object_object_add(body, "vehicle-control", json_object_new_boolean(satisfied && vehicle_control));
    json_object *pkg = json_object_new_object();
    json_object_object_add(pkg, "name", string_or_null(req->name));
    json_object_object_add(pkg, "version", string_or_null(req->version));
    json_object_object_add(pkg, "type", string_or_null(req->type));
    json_object_object_add(body, "package", pkg);
    const char *text = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN);
    PA_LOG(PA_INFO, "Sending: %s", text);
    // Without private state the client is NULL, so only a registered send observer sees the text.
    pabus_send_to_nodeagent(p ? p->bus : nullptr, text);
}

// Every reader runs even after an earlier one fails, because ok is placed last in each expression.
// All seven fields must be readable before any answer is sent.
void check_sota_policies(json_object *m, policy_agent_handle *h) {
    PA_LOG(PA_INFO, "Checking for SOTA Policy Check");
    PA_LOG(PA_INFO, "%s", json_object_to_json_string(m));
    policy_check_request req;
    req.kind = 0;
    // A member of another type (null included) leaves its text unset: not readable either.
    bool ok = pa_get_package_name(m, &req.name) == 0 && req.name;
    ok = pa_get_package_version(m, &req.version) == 0 && req.version && ok;
    ok = pa_get_package_type(m, &req.type) == 0 && req.type && ok;
    ok = pa_get_reference(m, &req.reference) == 0 && req.reference && ok;
    ok = pa_get_stage(m, &req.stage) == 0 && req.stage && ok;
    ok = pa_get_scope(m, &req.scope) == 0 && req.scope && ok;
    ok = pa_get_satisfied(m, &req.satisfied) == 0 && ok;
    if (!ok) {
        PA_LOG(PA_ERR, "Parse policy(source: %s) fail, name: %s, version: %s, reference: %s, stage: %s", "NODEAGENT",
               or_null(req.name), or_null(req.version), or_null(req.reference), or_null(req.stage));
        return;
    }
    // A missing size callback counts as 0 and gives a one-byte buffer. A negative size leaves the
    // pointer NULL, and the query then gets no answer at all.
    int rq = h->request_size ? h->request_size() : 0;
    int rs = h->response_size ? h->response_size() : 0;
    std::unique_ptr<char[]> rqbuf(rq >= 0 ? new (std::nothrow) char[static_cast<size_t>(rq) + 1] : nullptr);
    std::unique_ptr<char[]> rsbuf(rs >= 0 ? new (std::nothrow) char[static_cast<size_t>(rs) + 1] : nullptr);
    if (!rqbuf || !rsbuf) {
        PA_LOG(PA_ERR, "Memory not allocated for policy request and for policy response");
        return;
    }
    // The request only borrows both buffers. The unique_ptrs free them when the function returns.
    req.request_buffer = rqbuf.get();
    req.response_buffer = rsbuf.get();
    json_object *answer = nullptr;
    int satisfied = 0;
    // Only the download and update stages of a campaign evaluate policies. Any other campaign
    // stage, or an unrecognised scope, is answered as unsatisfied with a null policies member. A
    // package scope is always satisfied here.
    if (strncmp(req.scope, "campaign", 8) == 0) {
        if (!strcmp(req.stage, "download") || !strcmp(req.stage, "update")) {
            satisfied = evaluate_source_policies(m, h, &answer);
            PA_LOG(PA_INFO,
                   satisfied ? "Policy check pass, name: %s, version: %s, reference: %s, stage: %s, source: %s"
                             : "Policy check fail, name: %s, version: %s, reference: %s, stage: %s, source: %s",
                   req.name, req.version, req.reference, req.stage, "NODEAGENT");
        } else {
            PA_LOG(PA_ERR, "Invalid Stage Detected!!");
        }
    } else if (strncmp(req.scope, "package", 7) == 0) {
        satisfied = 1;
    } else {
        PA_LOG(PA_ERR, "Invalid policy scope: %s", req.scope);
    }
    // vehicle_control is fixed at 1, so vehicle-control in the answer equals satisfied. The send
    // adds its own reference, so the array is released here afterwards.
    send_policy_check_answer(&req, satisfied, 1, answer, h);
    if (answer)
        json_object_put(answer);
}
