// The five report-queue kinds: status reports, ECU data, token requests, campaign abort checks and
// the server-service requests of agents; each one's element, request, merge, answer and clean-up.
#include <string.h>

#include <string>

#include "core/alloc.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "nodeagent_node.h"
#include "runtime/ctl_msg.h"
#include "runtime/msg_body.h"
#include "session/report_queue.h"
#include "tree/tree.h"

namespace {

// Pending server-service requests one requester may have queued.
constexpr size_t max_service_requests_per_requester = 256;

// Name of the element file that the run's list holds at position i. Callers keep i below
// list_length.
const char *entry_name(const rq_request *r, size_t i) {
    return json_object_get_string(json_object_array_get_idx(r->list, i));
}

// Drops the unreadable entries at the head of the list with an error line: left in place they would
// stop the queue for good. Returns whether an entry is left.
bool drop_unreadable_head(rq_request *r) {
    // bad counts the leading entries whose file cannot be read. The loop stops at the first
    // readable one, and the probe buffer is freed at once because only readability is tested.
    // Example: list [a, b, c] where a fails and b reads gives bad 1, so a is dropped and true is
    // returned.
    size_t bad = 0;
    for (; bad < r->list_length; ++bad) {
        nodeagent_buf_t probe{};
        const char *name = entry_name(r, bad);
        if (read_report_file(r->tree, name, &probe) == 0) {
            nodeagent_free_buf(&probe);
            break;
        }
        NA_LOG(LOG_ERROR, r->tree, "Dropping unreadable entry %s from %s", name ? name : "<null>", r->descriptor->name);
    }
    // drop_head_entries removes the entries from the saved index and from this run's list, so
    // list_length and entry_name(r, 0) move on. With bad 0 it does nothing.
    drop_head_entries(r, bad);
    return r->list_length > 0;
}

// A single-element queue that lists several elements merges them into one (an older daemon, or an
// interrupted purge, can leave that); the request covers them all.
json_object *single_element(rq_request *r) {
    // The length check only logs. Any length of one or more is merged below. Callers have already
    // made sure that entry 0 exists.
    if (r->list_length != 1)
        NA_LOG(LOG_ERROR, r->tree, "A single item is expected for %s, found:%d", r->descriptor->name, static_cast<int>(r->list_length));
    // The first element starts the fold. Each merge function shown takes both arguments and
    // returns the one that survives, releasing the other, so merged always holds exactly one
    // reference.
    json_object *merged = read_report_file_json(r->tree, entry_name(r, 0));
    for (size_t i = 1; i < r->list_length; ++i)
        merged = r->descriptor->merge(merged, read_report_file_json(r->tree, entry_name(r, i)));
    // batch covers every merged entry, so a delivery makes report_finish remove them all. Example:
    // three files merged gives batch 3, and remove_file drops three names.
    r->batch = r->list_length;
    return merged;
}

int batch_size(nodeagent_tree_t *tree) {
    // A configured size of zero or less is raised to 1, so a batch always takes at least one
    // entry.
    int size = nodeagent_node_find_int_wd(tree, "./DADiz/Config/MaxReportBatchSize", 0, 100);
    if (size < 1) {
        NA_LOG(LOG_ERROR, tree, "Adjusted request batch from %d to 1", size);
        size = 1;
    }
    return size;
}

void set_json_body(rq_request *r, nodeagent_buf_t *buf) {
    // The body is sent from this memory buffer. execute_queue releases it through
    // cleanup_source_data after the finish step.
    r->body.kind = HTTP_SOURCE_MEMORY;
    r->body.handle.buf = buf;
}

void report_data_assembler(rq_request *r) {
    // Returning without setting ready means nothing is sent, and report_finish removes nothing.
    if (!r->list || !drop_unreadable_head(r))
        return;
    // n is the smaller of the batch size and the queue length. Example: batch size 100 with 7
    // queued gives n 7.
    size_t n = static_cast<size_t>(batch_size(r->tree));
    if (r->list_length < n)
        n = r->list_length;
    // The body starts as a new empty buffer and becomes a JSON array of the report objects.
    nodeagent_buf_t *body = nodeagent_buf_add(nullptr, "", 0);
    int pieces = 0;
    for (size_t i = 0; i < n; ++i) {
        nodeagent_buf_t content{};
        const char *name = entry_name(r, i);
        if (read_report_file(r->tree, name, &content) != 0)
            continue;
        // pieces counts the items already appended, not loop indices. A file skipped by the
        // continue above therefore leaves no stray comma, and the first item gets "[".
        nodeagent_buf_add(body, pieces ? "," : "[", 1);
        // The copy keeps the stored length, so embedded NUL bytes stay in text. find('\0') below
        // can then detect content that the parser, reading c_str(), would only see up to the first
        // NUL.
        std::string text(content.data ? content.data : "", content.len);
        nodeagent_free_buf(&content);
        json_object *value = json_tokener_parse(text.c_str());
        // Only a JSON object with no NUL byte goes in verbatim. Arrays, scalars, invalid text or
        // NUL-bearing content are wrapped as {"badReportData": raw text}, so the array stays
        // well-formed and the data still reaches the server.
        if (json_object_is_type(value, json_type_object) && text.find('\0') == std::string::npos) {
            nodeagent_buf_add(body, text.data(), text.size());
        } else {
            NA_LOG(LOG_ERROR, r->tree, "Reporting file %s is not an object. Contents:%s", name, text.c_str());
            json_object *bad = json_object_new_object();
            json_object_object_add(bad, "badReportData", json_object_new_string_len(text.data(), static_cast<int>(text.size())));
            nodeagent_buf_add_z(body, json_object_to_json_string(bad));
            json_object_put(bad);
        }
        // value was parsed only to test its type and is released on both paths.
        json_object_put(value);
        ++pieces;
    }
    // If every file in the batch failed to read, nothing is sent. ready and batch stay 0, so no
    // entry is removed.
    if (!pieces) {
        nodeagent_free_buf(body);
        return;
    }
    nodeagent_buf_add(body, "]", 1);
    if (debug)
        NA_LOG(LOG_DEBUG, r->tree, "Assembled data for %s, %d items %zu bytes", r->descriptor->name, pieces,
               static_cast<size_t>(body->len));
    set_json_body(r, body);
    // batch is n, so it counts files skipped as unreadable mid-batch. A delivery removes those
    // too.
    r->batch = n;
    r->ready = 1;
}

void ecu_data_assembler(rq_request *r) {
    // The ECU queue sends all its entries merged into one object. The element is released once its
    // text is in the body buffer.
    if (!r->list || !r->list_length || !drop_unreadable_head(r))
        return;
    json_object *element = single_element(r);
    set_json_body(r, nodeagent_buf_add_z(nullptr, json_object_to_json_string(element)));
    json_object_put(element);
    r->ready = 1;
}

// Token requests are merged like ECU data, but the element is kept in r->element without a body.
// token_request_response reads its reply and waiters from there, and execute_queue releases it
// after the finish step.
void single_element_data_assembler(rq_request *r) {
    if (!r->list || !r->list_length || !drop_unreadable_head(r))
        return;
    r->element = single_element(r);
    r->ready = 1;
}

// There is no unreadable-head pass here. An unreadable file reads as {}, and merging {} adds
// nothing, so such entries cannot stop the check.
void campaign_abort_assembler(rq_request *r) {
    if (!r->list || !r->list_length)
        return;
    json_object *element = read_report_file_json(r->tree, entry_name(r, 0));
    for (size_t i = 1; i < r->list_length; ++i)
        element = r->descriptor->merge(element, read_report_file_json(r->tree, entry_name(r, i)));
    r->element = element;
    r->batch = r->list_length;
    // ready needs at least one campaign key. When every campaign was removed by a null value,
    // nothing is sent, and next_fire then asks for no further run.
    r->ready = json_object_object_length(element) > 0;
}

// The first request that can be sent, or NULL. An element that does not parse (read as {}), or that
// names no service path, can never be sent: left at the head it would stop the queue, and without a
// path the request would have no address at all. It is set aside with a line; the queue goes on.
json_object *first_service_request(rq_request *r) {
    // Each pass first drops unreadable head files. A readable element with a string "url-path" is
    // returned to the caller, who owns it. Any other head element is dropped, and the loop tries
    // the next one.
    while (drop_unreadable_head(r)) {
        json_object *element = read_report_file_json(r->tree, entry_name(r, 0)), *path = nullptr;
        if (json_object_object_get_ex(element, "url-path", &path) && json_object_is_type(path, json_type_string))
            return element;
        json_object_put(element);
        // The name is logged before drop_head_entries, while entry 0 is still the damaged entry.
        NA_LOG(LOG_ERROR, r->tree, "Dropping damaged entry %s from %s", entry_name(r, 0), r->descriptor->name);
        drop_head_entries(r, 1);
    }
    return nullptr;
}

void server_service_assembler(rq_request *r) {
    // r arrives zero-initialised from the worker, so r->element is null here. The check therefore
    // fires on an empty queue.
    if ((!r->list || !r->list_length) && !r->element) {
        NA_LOG(LOG_ERROR, r->tree, "Data assembler found no items?");
        return;
    }
    r->element = first_service_request(r);
    if (!r->element)
        return;
    // batch 1 means report_finish removes only this request after a delivery. The rest wait for
    // later runs.
    r->batch = 1;
    r->ready = 1;
    json_object *v = nullptr;
    // url_path points into the string held by r->element. It stays valid until execute_queue
    // releases the element after the exchange and the finish step.
    r->url_path = json_object_object_get_ex(r->element, "url-path", &v) ? json_object_get_string(v) : nullptr;
    // "timeout-ms" holds an absolute deadline on the timer_millis clock, and 0 or less means none.
    // Example: deadline 5000 and timer_millis() 6000 gives a removal without sending.
    int64_t deadline = json_object_object_get_ex(r->element, "timeout-ms", &v) ? json_object_get_int64(v) : 0;
    if (deadline > 0 && timer_millis() > static_cast<uint64_t>(deadline)) {
        NA_LOG(LOG_DEBUG, r->tree, "Removing service request to %s due to timeout", r->url_path ? r->url_path : "<null>");
        // With batch still 1, remove_file drops this request from the index and disk. ready and
        // batch are then cleared, so report_finish does not remove again, and a zero-delay
        // reschedule takes the next request at once.
        remove_file(r);
        r->ready = 0;
        r->batch = 0;
        r->reschedule = 1;
        r->reschedule_delay = 0;
        return;
    }
    if (debug)
        NA_LOG(LOG_DEBUG, r->tree, "Will execute request to %s", r->url_path ? r->url_path : "<null>");
    // The exchange is asked to accept any status. server_service_response forwards whatever code
    // arrives to the requester.
    r->accept_any_status = 1;
    if (json_object_object_get_ex(r->element, "json-body", &v) && v) {
        r->body.kind = HTTP_SOURCE_JSON;
        // The extra reference lets the body outlive r->element. cleanup_source_data releases it
        // after the run.
        r->body.handle.json = json_object_get(v);
    }
}

// Merges ECU reports by "ecuInfos" entries keyed on their string "node", and consumes both inputs.
// If old has no usable list, new wins outright; if new has none, old is kept. Example: old
// [{node:A, v:1}] and new [{node:A, v:2}, {node:B}] gives [{node:A, v:2}, {node:B}]. New entries
// without a string node are skipped.
json_object *ecu_data_merge(json_object *old_e, json_object *new_e) {
    if (!old_e)
        return new_e;
    NA_LOG(LOG_DEBUG, nullptr, "Merging\nOLD:%s\nNEW:%s", json_object_to_json_string(old_e), json_object_to_json_string(new_e));
    json_object *old_list = nullptr, *new_list = nullptr;
    if (!json_object_object_get_ex(old_e, "ecuInfos", &old_list) || !json_object_is_type(old_list, json_type_array) ||
        json_object_array_length(old_list) == 0) {
        json_object_put(old_e);
        return new_e;
    }
    if (!new_e || !json_object_object_get_ex(new_e, "ecuInfos", &new_list) || !json_object_is_type(new_list, json_type_array) ||
        json_object_array_length(new_list) == 0) {
        json_object_put(new_e);
        return old_e;
    }
    for (size_t i = 0; i < json_object_array_length(new_list); ++i) {
        json_object *entry = json_object_array_get_idx(new_list, i), *node = nullptr;
        if (!json_object_is_type(entry, json_type_object) || !json_object_object_get_ex(entry, "node", &node) ||
            !json_object_is_type(node, json_type_string))
            continue;
        json_object *match = nullptr;
        for (size_t j = 0; !match && j < json_object_array_length(old_list); ++j) {
            json_object *o = json_object_array_get_idx(old_list, j), *on = nullptr;
            if (json_object_is_type(o, json_type_object) && json_object_object_get_ex(o, "node", &on) &&
                json_object_is_type(on, json_type_string) && strcmp(json_object_get_string(on), json_object_get_string(node)) == 0)
                match = o;
        }
        if (!match) {
            // The reference is added because new_e, which owns the entry, is released below.
            json_object_array_add(old_list, json_object_get(entry));
            continue;
        }
        // Keys of the new entry overwrite the matched old entry's keys one by one. Keys absent
        // from the new entry keep their old values.
        json_object_object_foreach(entry, key, value) json_object_object_add(match, key, json_object_get(value));
    }
    json_object_put(new_e);
    NA_LOG(LOG_DEBUG, nullptr, "\nRES:%s", json_object_to_json_string(old_e));
    return old_e;
}

// Adds a waiter {"reply", "reply-addr"} to the element's "waiters" unless it is there already.
void add_waiter(json_object *element, json_object *reply, json_object *addr) {
    // A null reply records nothing. Duplicates are detected by the reply string alone, so a
    // repeated reply keeps the address first recorded.
    if (!reply)
        return;
    json_object *waiters = nullptr;
    // A missing or non-array "waiters" is replaced by a fresh array.
    if (!json_object_object_get_ex(element, "waiters", &waiters) || !json_object_is_type(waiters, json_type_array)) {
        waiters = json_object_new_array();
        json_object_object_add(element, "waiters", waiters);
    }
    for (size_t i = 0; i < json_object_array_length(waiters); ++i) {
        json_object *w = json_object_array_get_idx(waiters, i), *r = nullptr;
        if (json_object_object_get_ex(w, "reply", &r) && strcmp(json_object_get_string(r), json_object_get_string(reply)) == 0)
            return;
    }
    json_object *w = json_object_new_object();
    json_object_object_add(w, "reply", json_object_get(reply));
    if (addr)
        json_object_object_add(w, "reply-addr", json_object_get(addr));
    json_object_array_add(waiters, w);
}

// Merged token requests keep every requester: the newest stays in "reply", every one (with its
// address) is listed in "waiters" and answered.
json_object *token_request_merge(json_object *old_e, json_object *new_e) {
    // The order keeps every requester. Old's current reply joins the waiters first, then new's
    // waiters, then new's reply, which also becomes the current reply. Example: old reply "a" and
    // new reply "b" gives waiters [a, b] and reply b.
    if (!old_e)
        return new_e;
    if (!new_e)
        return old_e;
    json_object *waiters = nullptr, *reply = nullptr, *addr = nullptr;
    json_object_object_get_ex(old_e, "reply", &reply);
    json_object_object_get_ex(old_e, "reply-addr", &addr);
    add_waiter(old_e, reply, addr);
    if (json_object_object_get_ex(new_e, "waiters", &waiters) && json_object_is_type(waiters, json_type_array))
        for (size_t i = 0; i < json_object_array_length(waiters); ++i) {
            json_object *w = json_object_array_get_idx(waiters, i), *wr = nullptr, *wa = nullptr;
            json_object_object_get_ex(w, "reply", &wr);
            json_object_object_get_ex(w, "reply-addr", &wa);
            add_waiter(old_e, wr, wa);
        }
    // Both are reset, so a new element without "reply" cannot reuse the values found in old.
    reply = addr = nullptr;
    if (json_object_object_get_ex(new_e, "reply", &reply)) {
        json_object_object_get_ex(new_e, "reply-addr", &addr);
        add_waiter(old_e, reply, addr);
        json_object_object_add(old_e, "reply", json_object_get(reply));
        // Without a new address, the old "reply-addr" is deleted so that the reply and its address
        // stay paired.
        if (addr)
            json_object_object_add(old_e, "reply-addr", json_object_get(addr));
        else
            json_object_object_del(old_e, "reply-addr");
    }
    json_object_put(new_e);
    return old_e;
}

// The element maps campaign ids to {"interval": n}. A null value deletes the id, and an object
// value replaces it with interval clamped to at least 1, or 1 when missing. Other types are
// ignored. Example: old {c1:{interval:30}} and new {c1:null, c2:{interval:0}} gives
// {c2:{interval:1}}.
json_object *campaign_abort_merge(json_object *old_e, json_object *new_e) {
    if (!old_e)
        old_e = json_object_new_object();
    if (!new_e)
        return old_e;
    NA_LOG(LOG_DEBUG, nullptr, "Merging %s into %s", json_object_to_json_string(new_e), json_object_to_json_string(old_e));
    json_object_object_foreach(new_e, key, value) {
        if (!value) {
            json_object_object_del(old_e, key);
        } else if (json_object_is_type(value, json_type_object)) {
            json_object *iv = nullptr;
            int64_t interval = json_object_object_get_ex(value, "interval", &iv) ? json_object_get_int64(iv) : 1;
            json_object *entry = json_object_new_object();
            json_object_object_add(entry, "interval", json_object_new_int64(interval < 1 ? 1 : interval));
            json_object_object_add(old_e, key, entry);
        }
    }
    json_object_put(new_e);
    return old_e;
}

void token_request_response(rq_request *r, http_input *input) {
    if (!r->element) {
        NA_LOG(LOG_ERROR, r->tree, "No request object available to process response, internal error?");
        return;
    }
    // Only a reply parsed as JSON is handed on; otherwise the answer is null. The merged element
    // with its waiters goes to process_incoming_token only when parse_token_answer returns 0.
    json_object *answer = input->target_how == HTTP_TARGET_JSON ? input->target.json.value : nullptr;
    token_data_t *token = nullptr;
    if (parse_token_answer(r->tree, input->http_code, answer, &token) == 0)
        process_incoming_token(r->tree, token, r->element);
}

void server_service_response(rq_request *r, http_input *input) {
    if (!r->element) {
        NA_LOG(LOG_ERROR, r->tree, "No request object available to process response, internal error?");
        return;
    }
    json_object *id = nullptr, *addr = nullptr;
    bus_address *destination = nullptr;
    // A reply is sent only when the element has a string "reply-id" and a string "reply-addr" that
    // converts to a bus address. Otherwise the requester gets nothing from this run.
    if (!json_object_object_get_ex(r->element, "reply-id", &id) || !json_object_is_type(id, json_type_string) ||
        !json_object_object_get_ex(r->element, "reply-addr", &addr) || !json_object_is_type(addr, json_type_string) ||
        qm7bus_json_to_address(json_object_get_string(addr), &destination) != 0 || !destination)
        return;
    ctl_msg m;
    init_ctl_msg(r->tree, &m, REPLY_SERVER_SERVICE);
    // The id is duplicated because r->element, which owns the original string, is released after
    // the run.
    m.reply = f_strdup(json_object_get_string(id));
    m.reply_address = destination;
    m.body = json_object_new_object();
    int status = input->http_code;
    // "http-performed" is true for any status above 0. Only then are "http-code" and any JSON
    // answer added.
    json_object_object_add(m.body, "http-performed", json_object_new_boolean(status > 0));
    if (status > 0) {
        json_object_object_add(m.body, "http-code", json_object_new_int(status));
        json_object *answer = input->target_how == HTTP_TARGET_JSON ? input->target.json.value : nullptr;
        if (answer)
            json_object_object_add(m.body, "json-body", json_object_get(answer));
    }
    send_ctl_msg_nowait(&m);
}

// Also the server-service queue's finish (one request per run). Only a delivery asks for the next
// run at once; a failed exchange leaves the timing to the retry delay.
void report_finish(rq_request *r) {
    // Entries are removed only after a sent, successful batch. A timed-out service request has
    // batch 0 and is skipped here, since it was already removed.
    if (r->ready && !r->failed && r->batch > 0) {
        remove_file(r);
        // More than one batch waited: the rest goes at once rather than at the next submission.
        if (r->batch < r->list_length) {
            r->reschedule = 1;
            r->reschedule_delay = 0;
        }
    }
}

// This is the campaign queue's finish. Nothing is removed, so the checks repeat. The delay is the
// largest interval among the campaigns, in seconds because schedule_locked multiplies by 1000.
// Example: {c1:{interval:30}, c2:{interval:120}} gives 120 seconds.
void next_fire(rq_request *r) {
    if (!r->ready)
        return;
    int64_t largest = 0;
    json_object_object_foreach(r->element, key, value) {
        (void)key;
        json_object *iv = nullptr;
        if (!json_object_is_type(value, json_type_object))
            continue;
        int64_t interval = json_object_object_get_ex(value, "interval", &iv) ? json_object_get_int64(iv) : 1;
        if (interval < 1)
            interval = 1;
        if (interval > largest)
            largest = interval;
    }
    if (largest > 0) {
        r->reschedule = 1;
        // The delay is clamped to INT32_MAX because reschedule_delay is an int.
        r->reschedule_delay = static_cast<int>(largest > INT32_MAX ? INT32_MAX : largest);
    }
}

// Returns the address as a JSON string, or NULL when the address is null or the conversion fails.
// text is freed on every path.
json_object *address_json(bus_address *address) {
    char *text = nullptr;
    json_object *value = nullptr;
    if (address && qm7bus_address_to_json(address, &text) == 0 && text)
        value = json_object_new_string(text);
    free(text);
    return value;
}

}  // namespace

extern "C" {

// The descriptors tie each index list name to its merge, response, assembler and finish. The
// report and server-service queues have no merge, so each submission stays its own element.
const rq_descriptor report_queue_descriptor = {"report_index", 0, 1, SU_REPORTS, nullptr, nullptr, report_data_assembler, report_finish};
const rq_descriptor ecu_queue_descriptor = {"ecu_index", 1, 0, SU_ECU_INFO, ecu_data_merge, nullptr, ecu_data_assembler, report_finish};
const rq_descriptor token_queue_descriptor = {"token_request_index", 1, 0, SU_SECURITY_TOKEN, token_request_merge,
                                              token_request_response, single_element_data_assembler, report_finish};
const rq_descriptor campaign_abort_descriptor = {"campaign_abort_check", 1, 0, SU_CHECK_IN, campaign_abort_merge,
                                                 nullptr, campaign_abort_assembler, next_fire};
const rq_descriptor server_service_descriptor = {"server_service_index", 0, 0, SU_CUSTOM, nullptr,
                                                 server_service_response, server_service_assembler, report_finish};

// The report is handed to submit_internal, which releases it after storing.
void rq_submit_report(nodeagent_tree_t *tree, json_object *report) { submit_internal(tree, report, &report_queue_descriptor); }

void rq_submit_ecu(nodeagent_tree_t *tree, json_object *ecu_report) { submit_internal(tree, ecu_report, &ecu_queue_descriptor); }

// reply_id and requester are freed here on every path. Without a reply id, the element is still
// queued, but it carries no reply.
void rq_submit_token_request(nodeagent_tree_t *tree, char *reply_id, bus_address *requester) {
    json_object *element = json_object_new_object();
    if (reply_id) {
        json_object_object_add(element, "reply", json_object_new_string(reply_id));
        if (json_object *addr = address_json(requester))
            json_object_object_add(element, "reply-addr", addr);
    }
    free(reply_id);
    qm7bus_free_address(requester, 1);
    submit_internal(tree, element, &token_queue_descriptor);
}

void rq_submit_campaign_abort_check(nodeagent_tree_t *tree, const char *campaign_id, int interval) {
    json_object *element = json_object_new_object();
    json_object *value = nullptr;
    // An interval of 0 stores a null value, which campaign_abort_merge treats as removal of that
    // campaign.
    if (interval != 0) {
        value = json_object_new_object();
        json_object_object_add(value, "interval", json_object_new_int(interval));
    }
    json_object_object_add(element, campaign_id ? campaign_id : "", value);
    submit_internal(tree, element, &campaign_abort_descriptor);
}

void rq_submit_server_service(nodeagent_tree_t *tree, char *url_path, json_object *json_body, uint64_t deadline,
                              char *reply_id, bus_address *reply_address) {
    // Every pointer argument is consumed. A request is stored only when its address converts, and
    // when fewer than the per-requester limit of requests from the same address are pending.
    json_object *addr = address_json(reply_address);
    // One requester may not flood the queue: MaxReportQueueSize would purge the others' requests.
    size_t pending = 0;
    if (addr) {
        // rq_register takes rq_lock itself, so it runs before the lock. It also makes sure the
        // queue directory is open for the reads below.
        rq_register(tree);
        NA_CHECK_PTHREAD(pthread_mutex_lock(&tree->rq_lock));
        json_object *index = load_index(tree), *list = nullptr;
        if (json_object_object_get_ex(index, server_service_descriptor.name, &list) && json_object_is_type(list, json_type_array))
            for (size_t i = 0; i < json_object_array_length(list); ++i) {
                // Pending requests are counted by comparing the stored "reply-addr" strings. This
                // reads every element file of the queue while rq_lock is held.
                json_object *e = read_report_file_json(tree, json_object_get_string(json_object_array_get_idx(list, i)));
                json_object *a = nullptr;
                if (json_object_object_get_ex(e, "reply-addr", &a) && strcmp(json_object_get_string(a), json_object_get_string(addr)) == 0)
                    ++pending;
                json_object_put(e);
            }
        json_object_put(index);
        NA_CHECK_PTHREAD(pthread_mutex_unlock(&tree->rq_lock));
    }
    // A null address leaves pending at 0, yet the request is still refused. The requester then
    // hears "http-performed": false.
    if (!addr || pending >= max_service_requests_per_requester) {
        NA_LOG(LOG_ERROR, tree, "Refusing service request to %s: %zu requests of this requester pending", url_path, pending);
        ctl_msg m;
        init_ctl_msg(tree, &m, REPLY_SERVER_SERVICE);
        // The message takes reply_id and reply_address, so they are not freed separately. Without
        // an address, cleanup_msg disposes of them.
        m.reply = reply_id;
        m.reply_address = reply_address;
        m.body = json_object_new_object();
        json_object_object_add(m.body, "http-performed", json_object_new_boolean(0));
        if (reply_address)
            send_ctl_msg_nowait(&m);
        else
            cleanup_msg(&m);
        free(url_path);
        json_object_put(json_body);
        json_object_put(addr);
        return;
    }
    json_object *element = json_object_new_object();
    json_object_object_add(element, "url-path", json_object_new_string(url_path));
    if (json_body)
        json_object_object_add(element, "json-body", json_body);
    // The deadline is stored as the absolute "timeout-ms" that server_service_assembler compares
    // with timer_millis().
    json_object_object_add(element, "timeout-ms", json_object_new_int64(static_cast<int64_t>(deadline)));
    json_object_object_add(element, "reply-id", json_object_new_string(reply_id));
    // The element takes the reference to addr.
    json_object_object_add(element, "reply-addr", addr);
    free(url_path);
    free(reply_id);
    qm7bus_free_address(reply_address, 1);
    submit_internal(tree, element, &server_service_descriptor);
}

}  // extern "C"
