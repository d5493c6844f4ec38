// The dispatcher of incoming bus messages (reader thread "w/s"): answers waiting requests, answers
// two kinds at once, hands two to other services and turns the rest into tasks of the tree.
#include <json-c/json.h>
#include <regex.h>
#include <libxml/tree.h>
#include <string.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/json_build.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "nodeagent_node.h"
#include "runtime/message_tasks.h"
#include "runtime/msg_body.h"
#include "runtime/peer_lines.h"
#include "runtime/session_port.h"
#include "runtime/task.h"
#include "runtime/update_engine.h"
#include "runtime/ws.h"
#include "tree/tree.h"

namespace {

// Tasks of one tree that may wait at once; beyond it incoming requests are refused, so that a peer
// that floods the daemon cannot make it grow without bound.
constexpr size_t tree_task_limit = 4096;
// Of those, the tasks that one sender's requests may hold, so that the others are still heard.
constexpr size_t sender_task_limit = 1024;
// The OID that an item of the sender's data must carry for its value to be read as a
// server-service path pattern; on_server_service compares it as text.
constexpr const char *path_pattern_oid = "1.3.6.1.4.1.61827.5.1";

// Returns NULL when obj is no object, the member is absent, or the member has another type. That
// lets calls nest, as in text_of(member(body, "package", ...), "name"), without checks in between.
json_object *member(json_object *obj, const char *name, json_type type) {
    json_object *v = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, name, &v))
        return nullptr;
    return json_object_is_type(v, type) ? v : nullptr;
}
// A member's text; NULL when it is absent, no string, or a string holding a NUL: such a text would be
// taken cut short, as another name, id or path than the one sent, so it counts as a value of the wrong
// type.
const char *text_of(json_object *obj, const char *name) {
    return json_whole_text(member(obj, name, json_type_string));
}
// A new copy of the member's whole text, as text_of reads it.
char *copy_text(json_object *obj, const char *name) { return f_strdup(text_of(obj, name)); }
// A free text that is only shown (a failure, a message): cut at a NUL, it still says what it said.
const char *shown_text_of(json_object *obj, const char *name) {
    json_object *v = member(obj, name, json_type_string);
    return v ? json_object_get_string(v) : nullptr;
}
// 0 absent or not a boolean, 1 true, 2 false.
int boolean(json_object *obj, const char *name) {
    json_object *v = member(obj, name, json_type_boolean);
    return v ? (json_object_get_boolean(v) ? 1 : 2) : 0;
}
// Leaves *out untouched when the member is absent or no integer, so a payload field passed in
// keeps the value it already had.
bool int64_of(json_object *obj, const char *name, int64_t *out) {
    json_object *v = member(obj, name, json_type_int);
    if (!v)
        return false;
    *out = json_object_get_int64(v);
    return true;
}

// Everything one incoming message is read through. msg is the parsed message, body its "body"
// object or NULL, and type, reply_to and reply_id point into msg, so they are valid only until
// on_message releases it; handlers copy what a task keeps with f_strdup.
struct context {
    int_message *record;
    nodeagent_tree_t *tree;
    json_object *msg;
    json_object *body;
    const char *type;
    const char *reply_to;
    const char *reply_id;
};

// Asks peer_line_due whether a line with this label is due for this sender; each logging site
// below checks it before logging.
bool line_due(const context &c, const char *label) { return peer_line_due(c.tree, c.record->sender, label); }
// The sender, as the lines about its messages name it.
std::string from(const context &c) { return peer_name(c.record->sender); }

// Logs a dropped message under the number of the check that failed, with secrets redacted from the
// shown text. Nothing is sent back to the sender.
void refuse(const context &c, int number) {
    if (!line_due(c, "Received unknown W/S message :"))
        return;
    char *shown = c.msg ? redacted_json_text(c.msg) : nullptr;
    NA_LOG(LOG_ERROR, c.tree, "Received unknown W/S message : (%d) %s from %s", number, shown ? shown : "<none>",
           from(c).c_str());
    free(shown);
}

// Builds a one-entry group address and asks qm7bus_require_address whether the sender matches it;
// if the address cannot be built, the sender counts as outside the group.
bool sender_in_group(const context &c, const char *group) {
    bus_address *required = nullptr;
    if (qm7bus_chain_address(&required, QM7BUS_ADDR_GROUP, group, 1) != 0)
        return false;
    bool ok = qm7bus_require_address(required, c.record->sender) == 0;
    qm7bus_free_address(required, 1);
    return ok;
}
bool sender_in_any(const context &c, std::initializer_list<const char *> groups) {
    for (const char *g : groups)
        if (sender_in_group(c, g))
            return true;
    return false;
}

// NULL when qm7bus_copy_address fails.
bus_address *copy_chain(const bus_address *chain) {
    bus_address *copy = nullptr;
    if (qm7bus_copy_address(chain, 1, &copy) != 0)
        return nullptr;
    return copy;
}

// Where an answer to the sender goes: its own update-agent paths and special nodes when it has any,
// so that the groups it belongs to do not receive the answer too; otherwise its whole chain.
bus_address *requester_address(const bus_address *sender) {
    bus_address *own = nullptr;
    for (const bus_address *a = sender; a; a = a->next) {
        if (a->kind == QM7BUS_ADDR_UA)
            qm7bus_chain_address(&own, QM7BUS_ADDR_UA, a->name, 1);
        else if (a->kind == QM7BUS_ADDR_SPECIAL)
            qm7bus_chain_address(&own, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_NAME(a->special), 1);
    }
    return own ? own : copy_chain(sender);
}

// Waiting message tasks per tree and sender. A counted task runs through run_counted, which drops it
// from the count and then runs its own body.
struct counted {
    std::string sender;
    void (*function)(task *);
    bus_address *chain;  // owned: the sender, for the lines of the task's run
};
std::mutex counted_lock;
std::unordered_map<std::string, size_t> waiting_per_sender;  // counted_lock
std::unordered_map<const task *, counted> counted_tasks;      // counted_lock

// The key under which a sender's waiting tasks and session requests are counted, as peer_key gives
// it for this tree.
std::string sender_key(const context &c) { return peer_key(c.tree, c.record->sender); }

// The task's body, or nullptr when it was not counted; the sender's chain goes to *chain when given,
// otherwise it is freed.
void (*forget_counted(const task *t, bus_address **chain = nullptr))(task *) {
    // Decrements the sender's count and erases its entry at zero, so senders with nothing waiting
    // leave no entry behind.
    std::lock_guard<std::mutex> g(counted_lock);
    auto it = counted_tasks.find(t);
    if (it == counted_tasks.end())
        return nullptr;
    void (*fn)(task *) = it->second.function;
    auto w = waiting_per_sender.find(it->second.sender);
    if (w != waiting_per_sender.end() && --w->second == 0)
        waiting_per_sender.erase(w);
    if (chain)
        *chain = it->second.chain;
    else
        qm7bus_free_address(it->second.chain, 1);
    counted_tasks.erase(it);
    return fn;
}

// The lines of the run, and of the scheduling after it, are the sender's: they stay folded until the
// task runtime ends them (end_peer_lines).
void run_counted(task *t) {
    bus_address *sender = nullptr;
    // Puts the task's own body back into t->function before running it, so the count is dropped
    // exactly once and later runs of the same task call the body directly.
    t->function = forget_counted(t, &sender);
    begin_task_lines(t->tree, sender);
    if (t->function)
        t->function(t);
}

// Counts a task against its sender and its tree before queuing it. The per-sender slot is taken
// under counted_lock, and run_counted is put in front of the body. When either limit is reached,
// release_message_task_payload undoes the count and frees the payload, the task itself is freed,
// and false is returned.
bool submit(const context &c, task *t) {
    if (debug || task_trace)
        NA_LOG(LOG_INFO, c.tree, "[TASK] Submitting task %s@%p", t->name, static_cast<void *>(t));
    bool room;
    {
        std::lock_guard<std::mutex> g(counted_lock);
        std::string key = sender_key(c);
        // operator[] makes an entry at 0 for a sender with nothing waiting yet.
        size_t &n = waiting_per_sender[key];
        room = n < sender_task_limit;
        if (room) {
            ++n;
            counted_tasks.emplace(t, counted{std::move(key), t->function, copy_chain(c.record->sender)});
            t->function = run_counted;
        }
    }
    if (!room || add_task_bounded(t, tree_task_limit) != 0) {
        if (line_due(c, "Too many waiting tasks"))
            NA_LOG(LOG_ERROR, c.tree, "Too many waiting tasks, dropping %s from %s", t->name, from(c).c_str());
        release_message_task_payload(t);
        free(t);
        return false;
    }
    return true;
}

// A new task for fn with room for a payload of type P, which TASK_PAYLOAD then reaches.
template <class P> task *make(const context &c, void (*fn)(task *), const char *name) {
    return new_task(fn, c.tree, name, sizeof(P));
}

// Query-package answers between their acceptance and their task's place in the queue (or their
// refusal): an answer taken in time is always either counted here or queued.
std::atomic<int> answers_in_hand{0};

// Takes the answer to a query-package request. The cookie stored with the request names the
// package; a peek first checks that the sender is that package's agent, and only then is the wait
// taken. The answer becomes a task in one of three forms: do-not-disturb, failure, or a parsed
// status. The numbers 10 to 14 tell apart its refusals.
void on_query_package(const context &c) {
    if (!c.reply_to)
        return refuse(c, 10);
    struct in_hand {
        in_hand() { ++answers_in_hand; }
        ~in_hand() { --answers_in_hand; }
    } hand;
    json_object *cookie = nullptr;
    // Only the package's own agent may take the wait: an answer from another sender leaves it for the
    // agent's answer that may still come.
    if (peek_reply(c.reply_to, &cookie) == 0 && json_object_is_type(cookie, json_type_string) &&
        !sender_is_package_agent(c.tree, json_object_get_string(cookie), c.record->sender)) {
        if (line_due(c, "query-package answer from a sender outside its agent"))
            NA_LOG(LOG_ERROR, c.tree, "Received unknown W/S message : (%d) query-package answer of %s from a sender outside its agent (%s)",
                   14, json_object_get_string(cookie), from(c).c_str());
        json_object_put(cookie);
        return;
    }
    json_object_put(cookie);
    cookie = nullptr;
    // A NULL answer only takes the request's cookie and ends its wait.
    if (return_reply(nullptr, c.reply_to, &cookie) != 0)
        return refuse(c, 11);
    if (!json_object_is_type(cookie, json_type_string)) {
        json_object_put(cookie);
        return refuse(c, 12);
    }
    std::string package = json_object_get_string(cookie);
    json_object_put(cookie);
    task *t = make<query_package_payload>(c, task_query_package, "query-package");
    auto *p = TASK_PAYLOAD(t, query_package_payload);
    const char *failure = shown_text_of(c.body, "failure");
    if (boolean(c.body, "do-not-disturb") == 1) {
        p->do_not_disturb = 1;
        p->status.name = f_strdup(package.c_str());
        p->status.message = f_strdup(shown_text_of(c.body, "message"));
    } else if (failure) {
        p->failure = 1;
        p->status.name = f_strdup(package.c_str());
        p->status.message = f_strdup(failure);
    } else if (parse_qm7_status(c.body, &p->status, QM7R_NAME | QM7R_VERSION, package.c_str()) != 0) {
        free(t);
        return refuse(c, 13);
    }
    p->sender_chain = copy_chain(c.record->sender);
    submit(c, t);
}

// Reads the available connection kinds into CONN_ bits; for example ["wired", "wireless-cheap"]
// gives 4 | 1 = 5. Non-string entries and unknown names are logged and skipped. Without reply-to,
// the message is an announcement: a download abort is requested and the bits go to a conn-info
// task. With reply-to, they answer the waiting request.
void on_connection_info(const context &c) {
    json_object *available = member(c.body, "available", json_type_array);
    if (!available)
        return refuse(c, 20);
    if (!sender_in_group(c, "connection-info"))
        return refuse(c, 22);
    int32_t bits = 0;
    size_t n = json_object_array_length(available);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(available, i);
        const char *name = json_whole_text(e);
        if (!name) {
            if (line_due(c, "Received non-string connection value"))
                NA_LOG(LOG_ERROR, c.tree, "Received non-string connection value %s from %s",
                       json_object_to_json_string_ext(e, JSON_C_TO_STRING_PLAIN), from(c).c_str());
            continue;
        }
        if (strcmp(name, "wireless-cheap") == 0)
            bits |= CONN_WIRELESS_CHEAP;
        else if (strcmp(name, "wireless-expensive") == 0)
            bits |= CONN_WIRELESS_EXPENSIVE;
        else if (strcmp(name, "wired") == 0)
            bits |= CONN_WIRED;
        else if (line_due(c, "Received unknown connection name :"))
            NA_LOG(LOG_ERROR, c.tree, "Received unknown connection name : %s from %s", name, from(c).c_str());
    }
    if (!c.reply_to) {
        tree_flag_set(c.tree, TREE_DOWNLOAD_ABORT_REQUESTED);
        task *t = make<conn_info_payload>(c, task_conn_info, "conn-info");
        TASK_PAYLOAD(t, conn_info_payload)->connections = bits;
        submit(c, t);
        return;
    }
    auto *answer = static_cast<ctl_msg *>(f_malloc(sizeof(ctl_msg)));
    init_ctl_msg(c.tree, answer, CTL_QUERY_CONNECTION_INFO);
    answer->connections = bits;
    if (return_reply(answer, c.reply_to, nullptr) != 0)
        refuse(c, 21);
}

void on_update_status(const context &c) {
    task *t = make<pkg_info_payload>(c, task_pkg_info, "pkg-info");
    auto *p = TASK_PAYLOAD(t, pkg_info_payload);
    int rc = parse_qm7_status(c.body, &p->status, QM7R_STATUS | QM7R_NAME | QM7R_VERSION, nullptr);
    // A body without a package is tried once more as a campaign-wide status before the message is
    // refused.
    if (rc == QM7R_NO_PACKAGE)
        rc = parse_qm7_status(c.body, &p->status, QM7R_CAMPAIGN | QM7R_STATUS, nullptr);
    if (rc != 0) {
        free(t);
        return refuse(c, 30);
    }
    // A reply-id asks for an answer; it is sent to the requester's own address, while sender_chain
    // keeps the whole chain.
    if (c.reply_id) {
        p->reply_id = f_strdup(c.reply_id);
        p->sender = requester_address(c.record->sender);
    }
    p->sender_chain = copy_chain(c.record->sender);
    submit(c, t);
}

// Without reply-to, the body goes to a nodeagent-config task for any sender. With reply-to, it is
// an answer to a waiting request, and only a member of the nodeagent-config group may give it.
void on_nodeagent_config(const context &c) {
    if (!c.body)
        return refuse(c, 40);
    if (!c.reply_to) {
        task *t = make<config_payload>(c, task_nodeagent_config, "nodeagent-config");
        TASK_PAYLOAD(t, config_payload)->body = json_object_get(c.body);
        submit(c, t);
        return;
    }
    if (!sender_in_group(c, "nodeagent-config"))
        return refuse(c, 42);
    auto *answer = static_cast<ctl_msg *>(f_malloc(sizeof(ctl_msg)));
    init_ctl_msg(c.tree, answer, CTL_NODEAGENT_CONFIG);
    answer->configuration = json_object_get(c.body);
    if (return_reply(answer, c.reply_to, nullptr) != 0)
        refuse(c, 41);
}

// Turns delay-by and length seconds into the window of an update-window task: bit 0 marks a start,
// bit 1 a length. For example, with the clock at 2,000,000,000 and delay-by 300,000,000, the sum
// 2,300,000,000 is above INT32_MAX and the start becomes 2,147,483,647. A negative delay-by or
// length counts as 0.
void on_query_update_window(const context &c) {
    if (!c.reply_id)
        return refuse(c, 50);
    task *t = make<update_window_payload>(c, task_update_window, "update-window");
    auto *p = TASK_PAYLOAD(t, update_window_payload);
    int64_t v;
    if (int64_of(c.body, "delay-by", &v)) {
        if (v < 0)
            v = 0;
        // The sum is clamped, not only delay-by: a start that wrapped would lie in the past.
        const int64_t start = static_cast<int64_t>(epoch_sec()) + (v > INT32_MAX ? INT32_MAX : v);
        p->start = static_cast<int32_t>(start > INT32_MAX ? INT32_MAX : start);
        p->flags |= 1;
    }
    if (int64_of(c.body, "length", &v)) {
        p->length = static_cast<int32_t>(v < 0 ? 0 : (v > INT32_MAX ? INT32_MAX : v));
        p->flags |= 2;
    }
    p->reply_id = f_strdup(c.reply_id);
    submit(c, t);
}

// Computes an expiration time in milliseconds, 0 when none is set. expires-on, an RFC 3339 time,
// is read first; if it cannot be parsed, 0 is returned and expires-in is not read. A positive
// expires-in.milliseconds replaces it with now plus that amount; for example, now 1,000 and 500
// give 1,500.
uint64_t extract_expiration(const context &c) {
    uint64_t expiration = 0;
    if (const char *on = text_of(c.body, "expires-on")) {
        int64_t ms = 0;
        if (extract_rfc3339_time(on, &ms) != 0) {
            if (line_due(c, "Can not parse expiration time")) {
                char *shown = redacted_json_text(c.msg);
                NA_LOG(LOG_ERROR, c.tree, "Can not parse expiration time in %s from %s", shown, from(c).c_str());
                free(shown);
            }
            return 0;
        }
        expiration = static_cast<uint64_t>(ms);
    }
    if (json_object *in = member(c.body, "expires-in", json_type_object)) {
        int64_t ms = 0;
        const bool have = int64_of(in, "milliseconds", &ms);
        if (have && ms > 0) {
            // A time beyond the clock's range means "never": it stays the latest time there is.
            const int64_t now = epoch_millis();
            expiration = static_cast<uint64_t>(now > 0 && ms > INT64_MAX - now ? INT64_MAX : now + ms);
        } else if (line_due(c, have ? "Not positive expiration value" : "Can not extract expiration time")) {
            char *shown = redacted_json_text(c.msg);
            if (!have)
                NA_LOG(LOG_ERROR, c.tree, "Can not extract expiration time in %s from %s", shown, from(c).c_str());
            else
                NA_LOG(LOG_ERROR, c.tree, "Not positive expiration value ignored from %s, sent by %s", shown, from(c).c_str());
            free(shown);
        }
    }
    return expiration;
}

// Needs a string reference and a boolean satisfied, and only the policy-agent group may send it.
// The sequence is optional and stays as new_task left it; missing policies become an empty array.
void on_policy_check_update(const context &c) {
    const char *reference = text_of(c.body, "reference");
    int satisfied = boolean(c.body, "satisfied");
    if (!reference || !satisfied)
        return refuse(c, 60);
    if (!sender_in_group(c, "policy-agent"))
        return refuse(c, 61);
    task *t = make<policy_payload>(c, task_policy_update, "policy-update");
    auto *p = TASK_PAYLOAD(t, policy_payload);
    p->reference = f_strdup(reference);
    if (satisfied == 1)
        p->flags |= 1;
    int64_of(c.body, "sequence", &p->sequence);
    json_object *policies = member(c.body, "policies", json_type_array);
    p->policies = policies ? json_object_get(policies) : json_object_new_array();
    p->once_only = boolean(c.body, "once-only") == 1;
    p->expiration = extract_expiration(c);
    submit(c, t);
}

// Either a reference names what to reset, or scope and stage do; with a reference, scope and stage
// stay 0. Scope 1 also needs a campaign id, scope 2 a package name and version, and other positive
// scopes need nothing more. Flag 2 marks this as a reset for the same task body that policy
// updates run.
void on_policy_check_reset(const context &c) {
    if (!sender_in_any(c, {"policy-agent", "nodeagent-ui"}))
        return refuse(c, 74);
    const char *reference = text_of(c.body, "reference");
    int scope = 0, stage = 0;
    const char *campaign = nullptr, *name = nullptr, *version = nullptr;
    if (!reference) {
        const char *scope_text = text_of(c.body, "scope"), *stage_text = text_of(c.body, "stage");
        if (!scope_text || !stage_text)
            return refuse(c, 70);
        scope = policy_scope_from_name(scope_text);
        stage = policy_stage_from_name(stage_text);
        if (scope <= 0 || stage <= 0)
            return refuse(c, 71);
        if (scope == 1) {
            campaign = text_of(member(c.body, "campaign", json_type_object), "id");
            if (!campaign)
                return refuse(c, 72);
        } else if (scope == 2) {
            json_object *pkg = member(c.body, "package", json_type_object);
            name = text_of(pkg, "name");
            version = text_of(pkg, "version");
            if (!name || !version)
                return refuse(c, 73);
        }
    }
    task *t = make<policy_payload>(c, task_policy_update, "policy-reset");
    auto *p = TASK_PAYLOAD(t, policy_payload);
    p->reference = f_strdup(reference);
    p->scope = scope;
    p->stage = stage;
    p->campaign_id = f_strdup(campaign);
    p->package_name = f_strdup(name);
    p->package_version = f_strdup(version);
    p->flags |= 2;
    submit(c, t);
}

// True queues consent (flag 1). False also requests a download abort at once, before the task
// runs.
void on_download_consent(const context &c) {
    int consent = boolean(c.body, "blanket-consent");
    if (!consent)
        return refuse(c, 80);
    if (!sender_in_any(c, {"nodeagent-ui", "policy-agent"}))
        return refuse(c, 81);
    if (consent == 2)
        tree_flag_set(c.tree, TREE_DOWNLOAD_ABORT_REQUESTED);
    task *t = make<blanket_consent_payload>(c, task_blanket_consent, "blanket-consent");
    TASK_PAYLOAD(t, blanket_consent_payload)->flags = consent == 1 ? 1 : 0;
    submit(c, t);
}

// When each sender's last session request ran its task at once (reader thread only).
std::unordered_map<std::string, uint64_t> session_request_runs;
constexpr uint64_t session_request_ms = 1000;

// A sender's session requests run their task at once at most once a second: one that follows within
// the second asks for it at the end of that second, where the waiting task takes it. A peer that
// floods the daemon with them makes one run a second, not one (with its lines) per message; the
// answer still goes at once.
uint64_t session_request_delay(const context &c) {
    const uint64_t now = timer_millis();
    if (session_request_runs.size() > 4096)
        std::erase_if(session_request_runs, [now](const auto &e) { return now - e.second >= session_request_ms; });
    auto [it, fresh] = session_request_runs.try_emplace(sender_key(c), now);
    if (fresh || now - it->second >= session_request_ms) {
        it->second = now;
        return 0;
    }
    return it->second + session_request_ms - now;
}

// server-check true asks for a session, now or after the delay. Any other body asks for an update
// task with the same delay.
void on_session_request(const context &c) {
    const uint64_t delay = session_request_delay(c);
    if (boolean(c.body, "server-check") == 1 && delay == 0)
        request_session_task0(c.tree, 0);
    else if (boolean(c.body, "server-check") == 1)
        request_session_in(c.tree, delay);
    else
        request_update_task(c.tree, delay, 0, "explicit session request message");
    // The answer goes out at once to the requester's own address, whatever the delay.
    if (c.reply_id) {
        ctl_msg m;
        init_ctl_msg(c.tree, &m, CTL_SESSION_REQUEST);
        m.reply = f_strdup(c.reply_id);
        m.reply_address = requester_address(c.record->sender);
        send_ctl_msg_nowait(&m);
    }
}

// Sets, confirms or clears an update time window. Without reply-to, a non-empty campaign is
// required, and only the nodeagent-ui and policy-agent groups may send it. instant and clear
// exclude each other, and clear excludes a confirmation. Confirmed gives confirmation 2. An
// unconfirmed one gives 1, with an optional interval of at least one second (clamped to INT32_MAX)
// and a reference. The message is accepted only if it is confirmed, instant, clear, or has both
// start and end times.
void on_time_window(const context &c) {
    if (!c.body)
        return refuse(c, 91);
    const char *campaign = text_of(c.body, "campaign");
    if (!c.reply_to && (!campaign || !*campaign))
        return refuse(c, 90);
    if (!sender_in_any(c, {"nodeagent-ui", "policy-agent"}))
        return refuse(c, 95);
    bool instant = boolean(c.body, "instant") == 1, clear = boolean(c.body, "clear") == 1;
    if (instant && clear)
        return refuse(c, 92);
    const char *start = text_of(c.body, "start-time"), *end = text_of(c.body, "end-time");
    int confirmation = 0;
    int32_t interval = 0;
    const char *reference = nullptr;
    if (json_object *conf = member(c.body, "confirmation", json_type_object)) {
        if (clear)
            return refuse(c, 93);
        if (boolean(conf, "confirmed") == 1) {
            confirmation = 2;
        } else {
            confirmation = 1;
            int64_t seconds = 0;
            if (int64_of(member(conf, "interval", json_type_object), "seconds", &seconds) && seconds >= 1)
                interval = seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds);
            reference = text_of(conf, "reference");
        }
    }
    if (!(confirmation == 2 || instant || (start && end) || clear))
        return refuse(c, 94);
    task *t = make<time_window_payload>(c, task_qm7_time_window_update, "time-window-task");
    auto *p = TASK_PAYLOAD(t, time_window_payload);
    p->confirmation = confirmation;
    p->confirmation_reference = f_strdup(reference);
    p->interval = interval;
    // Flag 2 marks an instant window, with flag 4 when it has a duration; otherwise flag 1 marks a
    // clear, and the times and zone are kept.
    if (instant) {
        p->flags |= 2;
        if (int64_of(c.body, "duration", &p->duration))
            p->flags |= 4;
        p->instant_expiration = copy_text(c.body, "expiration");
    } else {
        p->start_time = f_strdup(start);
        p->end_time = f_strdup(end);
        p->time_zone = copy_text(c.body, "time-zone");
        if (clear)
            p->flags |= 1;
    }
    p->campaign = f_strdup(campaign);
    p->reply_to = f_strdup(c.reply_to);
    submit(c, t);
}

// Far beyond any real VIN (17 characters) or device id: a longer one is refused, not saved.
constexpr size_t identification_bytes = 128;

// The unit's identity is printable text: an over-long one, or one holding a control character (a NUL,
// a line feed, an escape), is refused rather than saved as the unit's identity. Reads body's member
// name: an absent one, or one that is no string, is no identity and refuses nothing.
bool identification_refused(json_object *body, const char *name) {
    json_object *v = member(body, name, json_type_string);
    if (!v)
        return false;
    const char *text = json_whole_text(v);
    if (!text)
        return true;
    // Reads at most 129 bytes, so an over-long text is found without scanning all of it; a length
    // of 129 means more than 128 and is refused.
    const size_t n = strnlen(text, identification_bytes + 1);
    if (n > identification_bytes)
        return true;
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f)
            return true;
    return false;
}

// The task is queued even when both members are absent; it then carries no vin and no id.
void on_device_info(const context &c) {
    if (identification_refused(c.body, "vin"))
        return refuse(c, 150);
    if (identification_refused(c.body, "id"))
        return refuse(c, 151);
    const char *vin = text_of(c.body, "vin"), *id = text_of(c.body, "id");
    task *t = make<set_vin_payload>(c, task_set_vin, "set-vin-task");
    auto *p = TASK_PAYLOAD(t, set_vin_payload);
    p->vin = f_strdup(vin);
    p->id = f_strdup(id);
    submit(c, t);
}

// A download abort is requested before the task is queued. The task's flag 1 marks a given
// duration, flag 2 force.
void on_download_postponed(const context &c) {
    if (!sender_in_any(c, {"nodeagent-ui", "policy-agent"}))
        return refuse(c, 100);
    tree_flag_set(c.tree, TREE_DOWNLOAD_ABORT_REQUESTED);
    task *t = make<postpone_payload>(c, task_postpone_all, "postpone-all-downloads");
    auto *p = TASK_PAYLOAD(t, postpone_payload);
    if (int64_of(c.body, "duration", &p->duration))
        p->flags |= 1;
    if (boolean(c.body, "force") == 1)
        p->flags |= 2;
    submit(c, t);
}

// Shared by the requests that only need an answer. The task carries the reply-id and the
// requester's own address, and number is the refusal when reply-id is missing.
void on_reply_request(const context &c, void (*fn)(task *), const char *name, int number) {
    if (!c.reply_id)
        return refuse(c, number);
    task *t = make<reply_payload>(c, fn, name);
    auto *p = TASK_PAYLOAD(t, reply_payload);
    p->reply_id = f_strdup(c.reply_id);
    p->sender = requester_address(c.record->sender);
    submit(c, t);
}

// Handled here, not queued. The sender must satisfy auth_permission, and force true asks for a new
// token rather than the current one.
void on_auth_token(const context &c) {
    if (!c.reply_id)
        return refuse(c, 120);
    if (qm7bus_require_address(auth_permission, c.record->sender) != 0)
        return refuse(c, 121);
    get_current_token(c.tree, f_strdup(c.reply_id), boolean(c.body, "force") == 1,
                      requester_address(c.record->sender));
}

// The domain selects the flag: policies gives 1, change-notifications 0, and any other domain, or
// none, is refused.
void on_sequence_info(const context &c) {
    if (!c.reply_id)
        return refuse(c, 140);
    const char *d = text_of(c.body, "domain");
    uint8_t flags;
    if (d && strcmp(d, "policies") == 0)
        flags = 1;
    else if (d && strcmp(d, "change-notifications") == 0)
        flags = 0;
    else
        return refuse(c, 141);
    task *t = make<sequence_info_payload>(c, task_sequence_info, "sequence-info");
    auto *p = TASK_PAYLOAD(t, sequence_info_payload);
    p->reply_id = f_strdup(c.reply_id);
    p->sender = requester_address(c.record->sender);
    p->flags = flags;
    submit(c, t);
}

// The DER UTF8String of a pattern item, or false.
bool der_utf8_string(const unsigned char *v, size_t len, std::string *out) {
    if (len < 2 || v[0] != 0x0c)
        return false;
    size_t pos = 2, n = v[1];
    if (n & 0x80) {
        size_t bytes = n & 0x7f;
        if (bytes == 0 || bytes > 4 || len < 2 + bytes)
            return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i)
            n = (n << 8) | v[2 + i];
        pos = 2 + bytes;
    }
    if (n > len - pos)
        return false;
    out->assign(reinterpret_cast<const char *>(v + pos), n);
    return out->find('\0') == std::string::npos;
}

// The value 0 to 15 of a hex digit in either case, or -1.
int hex(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

}  // namespace

// The checks of a server-service path before its pattern: 0 and the decoded path, or the failure.
int server_service_path_check(const char *path, std::string *decoded) {
    if (!path || path[0] != '/')
        return -2;
    decoded->clear();
    for (const char *p = path; *p; ++p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch < 0x20 || ch == 0x7f)
            return -3;
        if (ch != '%') {
            decoded->push_back(static_cast<char>(ch));
            continue;
        }
        // p[2] is read only when p[1] is a hex digit, so a '%' at the end never reads past the
        // terminating NUL.
        int hi = hex(p[1]), lo = hi >= 0 ? hex(p[2]) : -1;
        if (hi < 0 || lo < 0)
            return -3;
        unsigned char d = static_cast<unsigned char>(hi * 16 + lo);
        if (d == '/' || d == '?' || d == '#' || d < 0x20 || d == 0x7f)
            return -3;
        decoded->push_back(static_cast<char>(d));
        // Skips both hex digits; the loop's own increment then moves past the second.
        p += 2;
    }
    size_t start = 0;
    // Splits at each '/', including the empty component before the leading slash and after a
    // trailing one; the loop ends when start passes the size.
    while (start <= decoded->size()) {
        size_t end = decoded->find('/', start);
        if (end == std::string::npos)
            end = decoded->size();
        std::string component = decoded->substr(start, end - start);
        if (component == "." || component == "..")
            return -3;
        start = end + 1;
    }
    return 0;
}

namespace {

// A server-service request needs a reply-id, and a path that passes server_service_path_check and
// matches one of the path patterns in the sender's data. With no matching pattern the failure is
// -4. The first match ends the search; a pattern that does not compile is logged and skipped.
// regexec finds a match anywhere in the decoded path, so only a pattern's own ^ and $ tie it to
// the whole path. A refused request is still answered, with http-performed false.
void on_server_service(const context &c) {
    if (!c.reply_id)
        return refuse(c, -1);
    const char *path = text_of(c.body, "path");
    std::string decoded;
    int failure = server_service_path_check(path, &decoded);
    if (failure == 0) {
        failure = -4;
        for (size_t i = 0; i < c.record->sender_data_count && failure; ++i) {
            const bus_sender_data &item = c.record->sender_data[i];
            if (!item.oid || strcmp(item.oid, path_pattern_oid) != 0)
                continue;
            std::string pattern;
            if (!der_utf8_string(item.value, item.length, &pattern))
                continue;
            regex_t re;
            if (regcomp(&re, pattern.c_str(), REG_NOSUB) != 0) {
                if (line_due(c, "Invalid regex:"))
                    NA_LOG(LOG_ERROR, c.tree, "Invalid regex: %s in the certificate of %s", pattern.c_str(),
                           from(c).c_str());
                continue;
            }
            if (regexec(&re, decoded.c_str(), 0, nullptr, 0) == 0)
                failure = 0;
            regfree(&re);
        }
    }
    if (failure) {
        ctl_msg m;
        init_ctl_msg(c.tree, &m, REPLY_SERVER_SERVICE);
        m.reply = f_strdup(c.reply_id);
        m.reply_address = requester_address(c.record->sender);
        m.body = json_object_new_object();
        json_object_object_add(m.body, "http-performed", json_object_new_boolean(0));
        send_ctl_msg_nowait(&m);
        return refuse(c, failure);
    }
    json_object *jb = nullptr;
    json_object_object_get_ex(c.body, "json-body", &jb);
    int64_t timeout = 0;
    int64_of(c.body, "timeout-ms", &timeout);
    // A timeout of 0 or less, or none, gives deadline 0.
    uint64_t deadline = timeout > 0 ? timer_millis() + static_cast<uint64_t>(timeout) : 0;
    // The path goes on as received; the decoded form is used only for the checks.
    rq_submit_server_service(c.tree, f_strdup(path), jb ? json_object_get(jb) : nullptr, deadline,
                             f_strdup(c.reply_id), requester_address(c.record->sender));
}

}  // namespace

// Takes the record's already parsed JSON with an extra reference, or parses its text. Trailing
// data counts as a parse error: for "{}x" the tokener stops at offset 2, below the length 3. The
// message is then dispatched by its "type". Some kinds are only taken with a body object; the
// other handlers read a missing body as absent members. Refusal 1 means no type or no tree, 2 an
// unknown type. The parsed message is released at the end, which ends the context's borrowed
// texts.
extern "C" void on_message(int_message *record) {
    context c{};
    c.record = record;
    c.tree = record->wsi ? record->wsi->tree : nullptr;
    dispatch_lines lines(c.tree, record->sender);
    // The extra reference lets the final json_object_put release either source alike.
    json_object *parsed = record->parsed ? json_object_get(record->parsed) : nullptr;
    if (!parsed && record->text) {
        json_tokener *tok = json_tokener_new();
        parsed = json_tokener_parse_ex(tok, record->text, -1);
        enum json_tokener_error err = json_tokener_get_error(tok);
        if (err != json_tokener_success || (parsed && tok->char_offset < static_cast<int>(strlen(record->text)))) {
            if (line_due(c, "Failed to parse incoming json"))
                NA_LOG(LOG_ERROR, c.tree, "Failed to parse incoming json (%s): %s from %s",
                       err != json_tokener_success ? json_tokener_error_desc(err) : "trailing data", record->text,
                       from(c).c_str());
            json_object_put(parsed);
            parsed = nullptr;
            json_tokener_free(tok);
            return;
        }
        json_tokener_free(tok);
    }
    if (!parsed)
        return;
    c.msg = parsed;
    if (debug) {
        char *shown = redacted_json_text(parsed);
        NA_LOG(LOG_INFO, c.tree, "on_message: received %s", shown);
        free(shown);
    }
    c.type = text_of(parsed, "type");
    c.body = member(parsed, "body", json_type_object);
    c.reply_to = text_of(parsed, "reply-to");
    c.reply_id = text_of(parsed, "reply-id");
    const char *type = c.type;
    if (!type || !c.tree) {
        refuse(c, 1);
    } else if (c.body && strcmp(type, "orvix.query-package") == 0) {
        on_query_package(c);
    } else if (strcmp(type, "orvix.auth-reset") == 0) {
        submit(c, new_task(task_reset_auth, c.tree, "reset-auth", 0));
    } else if (c.body && strcmp(type, "orvix.connection-info") == 0) {
        on_connection_info(c);
    } else if (c.body && strcmp(type, "orvix.update-status") == 0) {
        on_update_status(c);
    } else if (strcmp(type, "orvix.nodeagent-config") == 0) {
        on_nodeagent_config(c);
    } else if (strcmp(type, "orvix.query-update-window") == 0) {
        on_query_update_window(c);
    } else if (c.body && strcmp(type, "orvix.policy-check-update") == 0) {
        on_policy_check_update(c);
    } else if (c.body && strcmp(type, "orvix.policy-check-reset") == 0) {
        on_policy_check_reset(c);
    } else if (c.body && strcmp(type, "orvix.download-consent") == 0) {
        on_download_consent(c);
    } else if (c.body && strcmp(type, "orvix.session-request") == 0) {
        on_session_request(c);
    } else if (strcmp(type, "orvix.time-window") == 0) {
        on_time_window(c);
    } else if (c.body && strcmp(type, "orvix.device-info") == 0) {
        on_device_info(c);
    } else if (strcmp(type, "orvix.download-postponed") == 0) {
        on_download_postponed(c);
    } else if (strcmp(type, "orvix.query-updates") == 0) {
        on_reply_request(c, task_query_all_updates, "query-all-updates", 110);
    } else if (strcmp(type, "orvix.auth-token") == 0) {
        on_auth_token(c);
    } else if (strcmp(type, "orvix.query-trust") == 0) {
        on_reply_request(c, task_query_trust, "query-trust", 130);
    } else if (strcmp(type, "orvix.sequence-info") == 0) {
        on_sequence_info(c);
    } else if (strcmp(type, "orvix.server-service") == 0) {
        on_server_service(c);
    } else {
        refuse(c, 2);
    }
    json_object_put(parsed);
}

namespace {

// Member names whose string values are always redacted, compared without regard to case.
bool sensitive_member(const char *name) {
    static const char *const names[] = {"jwt", "key", "pin", "password", "passphrase", "secret", "token", "otp"};
    for (const char *n : names)
        if (strcasecmp(name, n) == 0)
            return true;
    return false;
}

// Counts as a token any text that begins with "eyJ" and holds at least two dots.
bool looks_like_jwt(const char *text) {
    if (strncmp(text, "eyJ", 3) != 0)
        return false;
    const char *dot = strchr(text, '.');
    return dot && strchr(dot + 1, '.');
}

// Replaces, in place and at any depth, strings under a sensitive member name and strings that look
// like tokens. In arrays only the look is checked. For example, {"pin":"1234","a":["eyJx.y.z"]}
// becomes {"pin":"<redacted>","a":["<redacted>"]}.
void redact(json_object *v) {
    if (json_object_is_type(v, json_type_object)) {
        json_object_object_foreach(v, name, value) {
            if (json_object_is_type(value, json_type_string) &&
                (sensitive_member(name) || looks_like_jwt(json_object_get_string(value))))
                json_object_object_add(v, name, json_object_new_string("<redacted>"));
            else
                redact(value);
        }
    } else if (json_object_is_type(v, json_type_array)) {
        size_t n = json_object_array_length(v);
        for (size_t i = 0; i < n; ++i) {
            json_object *e = json_object_array_get_idx(v, i);
            if (json_object_is_type(e, json_type_string) && looks_like_jwt(json_object_get_string(e)))
                json_object_array_put_idx(v, i, json_object_new_string("<redacted>"));
            else
                redact(e);
        }
    }
}

}  // namespace

// Redacts a deep copy, so the message itself is left unchanged; if the copy fails, the text is
// "<unprintable>". The caller frees the result.
extern "C" char *redacted_json_text(json_object *message) {
    json_object *copy = nullptr;
    if (json_object_deep_copy(message, &copy, nullptr) != 0)
        return f_strdup("<unprintable>");
    redact(copy);
    char *text = f_strdup(json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN));
    json_object_put(copy);
    return text;
}

// Frees what a message task's payload owns, chosen by the task's name. First it drops the task
// from the sender's count and puts back its own body in place of run_counted. Freed fields are set
// to NULL, and tasks with other names keep their payload untouched.
extern "C" void release_message_task_payload(task *t) {
    if (void (*fn)(task *) = forget_counted(t))
        t->function = fn;
    const char *n = t->name ? t->name : "";
    auto is = [n](const char *name) { return strcmp(n, name) == 0; };
    if (is("query-package")) {
        auto *p = TASK_PAYLOAD(t, query_package_payload);
        free_qm7_status(&p->status);
        qm7bus_free_address(p->sender_chain, 1);
        p->sender_chain = nullptr;
    } else if (is("pkg-info")) {
        auto *p = TASK_PAYLOAD(t, pkg_info_payload);
        free_qm7_status(&p->status);
        free(p->reply_id);
        qm7bus_free_address(p->sender, 1);
        qm7bus_free_address(p->sender_chain, 1);
        p->reply_id = nullptr;
        p->sender = p->sender_chain = nullptr;
    } else if (is("nodeagent-config")) {
        auto *p = TASK_PAYLOAD(t, config_payload);
        json_object_put(p->body);
        p->body = nullptr;
    } else if (is("update-window")) {
        auto *p = TASK_PAYLOAD(t, update_window_payload);
        free(p->reply_id);
        p->reply_id = nullptr;
    } else if (is("policy-update") || is("policy-reset")) {
        auto *p = TASK_PAYLOAD(t, policy_payload);
        for (char **s : {&p->reference, &p->campaign_id, &p->package_name, &p->package_version}) {
            free(*s);
            *s = nullptr;
        }
        json_object_put(p->policies);
        p->policies = nullptr;
    } else if (is("time-window-task")) {
        auto *p = TASK_PAYLOAD(t, time_window_payload);
        for (char **s : {&p->start_time, &p->end_time, &p->time_zone, &p->reply_to, &p->instant_expiration,
                         &p->confirmation_reference, &p->campaign}) {
            free(*s);
            *s = nullptr;
        }
    } else if (is("process-common-response")) {
        auto *p = TASK_PAYLOAD(t, common_response_payload);
        json_object_put(p->aborted);
        p->aborted = nullptr;
    } else if (is("set-vin-task")) {
        auto *p = TASK_PAYLOAD(t, set_vin_payload);
        free(p->vin);
        free(p->id);
        p->vin = p->id = nullptr;
    } else if (is("query-all-updates") || is("query-trust")) {
        auto *p = TASK_PAYLOAD(t, reply_payload);
        free(p->reply_id);
        qm7bus_free_address(p->sender, 1);
        p->reply_id = nullptr;
        p->sender = nullptr;
    } else if (is("server-talk")) {
        // A session whose next turn never runs ends here.
        auto *p = TASK_PAYLOAD(t, server_talk_payload);
        if (p->session)
            free(p->session->session_id);
        free(p->session);
        if (p->answer)
            xmlFreeDoc(p->answer);
        p->session = nullptr;
        p->answer = nullptr;
    } else if (is("sequence-info")) {
        auto *p = TASK_PAYLOAD(t, sequence_info_payload);
        free(p->reply_id);
        qm7bus_free_address(p->sender, 1);
        p->reply_id = nullptr;
        p->sender = nullptr;
    }
}

// The package's agent is the update-agent path stored at ./FUMO/<package url-encoded>/Ext/Type.
// The result is 1 only when that node holds a non-empty path and the sender carries it; a NULL
// package or sender gives 0.
extern "C" int sender_is_package_agent(nodeagent_tree_t *tree, const char *package, const bus_address *sender) {
    if (!package || !sender)
        return 0;
    char *escaped = url_encode(package);
    std::string path = std::string("./FUMO/") + escaped + "/Ext/Type";
    free(escaped);
    char *agent = nodeagent_node_find_chr(tree, path.c_str(), 0);
    bus_address *required = nullptr;
    int ok = agent && *agent && qm7bus_chain_address(&required, QM7BUS_ADDR_UA, agent, 1) == 0 &&
             qm7bus_require_address(required, sender) == 0;
    qm7bus_free_address(required, 1);
    free(agent);
    return ok;
}

// A package's own agent may report on it. The nodeagent-ui and policy-agent groups may also send
// the statuses that record a user's choice or a terminal failure, and, for a campaign, an install
// failure. Any other sender is logged as refusal 31 and gets 0.
extern "C" int status_sender_allowed(nodeagent_tree_t *tree, const qm7_status *status, const bus_address *sender) {
    // A campaign-wide report is never an update agent's: it concerns packages of other agents too.
    const bool campaign_form = status->campaign_id != nullptr;
    if (!campaign_form && sender_is_package_agent(tree, status->name, sender))
        return 1;
    bool user_choice = status->status == QM7S_INSTALL_PENDING || status->status == QM7S_INSTALL_ABORTED ||
                       status->status == QM7S_INSTALL_POSTPONED || (status->flags & QM7F_TERMINAL_FAILURE) ||
                       (campaign_form && status->status == QM7S_INSTALL_FAILED);
    if (user_choice) {
        for (const char *group : {"nodeagent-ui", "policy-agent"}) {
            bus_address *required = nullptr;
            bool ok = qm7bus_chain_address(&required, QM7BUS_ADDR_GROUP, group, 1) == 0 &&
                      qm7bus_require_address(required, sender) == 0;
            qm7bus_free_address(required, 1);
            if (ok)
                return 1;
        }
    }
    if (peer_line_due(tree, sender, "Received unknown W/S message :"))
        NA_LOG(LOG_ERROR, tree,
               "Received unknown W/S message : (%d) update-status of %s from a sender outside its agent (%s)", 31,
               status->name ? status->name : "<campaign>", peer_name(sender).c_str());
    return 0;
}

extern "C" int query_answer_waiting(const nodeagent_tree_t *tree, const char *package) {
    // The count first: an answer no longer in hand is in the queue by then.
    if (answers_in_hand.load() > 0)
        return 1;
    // Otherwise, a query-package task still queued for this package also counts as waiting.
    return tree_task_waiting(tree, "query-package", [](const task *t, const void *name) {
        const char *queued = TASK_PAYLOAD(t, const query_package_payload)->status.name;
        return queued && strcmp(queued, static_cast<const char *>(name)) == 0 ? 1 : 0;
    }, package);
}

// Under task_lock, each round takes the tree's queued task unless it is running, otherwise the
// head of its task queue, and then releases its payload and removes it. The loop stops when
// neither is left, so a queued task that is running stays.
extern "C" void drop_waiting_tasks(nodeagent_tree_t *tree) {
    pthread_mutex_lock(&task_lock);
    for (;;) {
        task *t = tree->queued_task && !(tree->queued_task->flags & TASK_RUNNING) ? tree->queued_task : tree->task_queue;
        if (!t)
            break;
        release_message_task_payload(t);
        remove_pending_task(t);
    }
    pthread_mutex_unlock(&task_lock);
}
