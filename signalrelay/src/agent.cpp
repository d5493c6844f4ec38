// The agent's frame: start-up and shutdown of the worker pool, the timer service and the bus client,
// and the receive path from the bus to the dispatcher.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay.h"

namespace {
const char kVersionText[] = "";
}

fleet_agent *fleet_agent_init(const dtn_broker_config *config) {
    if (!config)
        return nullptr;
    dtn_dbg_level = config->log_level;
    if (dtn_dbg_level > 1)
        DTN_LOG(2, "Signalrelay Version: %s-%s\n", kVersionText, kVersionText);
    auto *agent = new (std::nothrow) fleet_agent;
    if (!agent) {
        DTN_LOG(0, "Memory Allocation failed");
        return nullptr;
    }
    if (const char *dir = getenv("SIGNALRELAY_SECALGO_DIR"))
        agent->secalgo_dir = dir;
    if (threadpool_init(&agent->pool, 1) != 0) {
        DTN_LOG(0, "Failed to spawn threadpool");
        orvix_uds_util_debug_init(config->log_level);
        delete agent;
        return nullptr;
    }
    agent->timer = tester_timer_start();
    if (!agent->timer)
        DTN_LOG(1, "No timer service: routines run without TesterPresent");
    char url[1024];
    snprintf(url, sizeof url, "tcp://%s:%d", config->host ? config->host : "", config->port);
    agent->bus = ovbus_init(nullptr, config->cert_path, url, agent, on_bus_message);
    orvix_uds_util_debug_init(config->log_level);
    if (!agent->bus) {
        threadpool_deinit(agent->pool);
        tester_timer_stop(agent->timer);
        delete agent;
        return nullptr;
    }
    return agent;
}

void fleet_agent_deinit(fleet_agent *agent) {
    if (!agent)
        return;
    {
        // The exchange under way finishes (a stop ends the waits for "pending" answers), its reply
        // included; parked routines are abandoned with their replies; nothing else starts.
        std::lock_guard lk(agent->list_lock);
        agent->stopping = true;
        agent->wake.notify_all();
    }
    threadpool_stop(agent->pool);
    ovbus_stop(agent->bus);        // hands the replies sent so far to the broker before it stops
    agent->bus = nullptr;
    // Only now no bus callback can be under way: a message that arrived during the stop found the pool
    // stopped and was refused.
    threadpool_deinit(agent->pool);
    agent->pool = nullptr;
    tester_timer_stop(agent->timer);
    agent->timer = nullptr;
    {
        std::lock_guard lk(agent->list_lock);
        agent->pending.clear();
    }
    delete agent;
}

int on_bus_message(const char *data, uint32_t length, const bus_address *source, void *user_data) {
    if (!data) {
        DTN_LOG(0, "msg is NULL");
        return -1;
    }
    if (length == 0) {
        DTN_LOG(0, "len is 0");
        return -1;
    }
    auto *agent = static_cast<fleet_agent *>(user_data);
    // A text over the request bound is refused as it stands (and wakes no worker): parsed, its tree
    // would cost many times its size at once, and the allocator would keep much of that afterwards.
    size_t n = strnlen(data, length);
    const bool oversized = n > kMaxRequestBytes;
    // The worker's wake-up is slow next to the work below: it starts now and runs alongside.
    if (agent && !oversized)
        threadpool_expect_job(agent->pool);
    if (dtn_dbg_level >= 2) {
        char who[160];
        const char *name = source ? ovbus_address_text(source, who, sizeof who) : "(none)";
        DTN_LOG(2, "Received msg from %s : %.*s\n", name, static_cast<int>(n), data);
    }
    // One walk over the text, before anything is parsed: its reply-id and how many values its tree
    // would hold (json-c builds tens of bytes per number, hundreds per object).
    const request_scan scan = scan_request(data, n);
    if (!scan.plain) {
        DTN_LOG(0, "Request dropped: a comment or a single-quoted text is no JSON");
        return -1;
    }
    if (oversized)
        return refuse_unparsed(scan, "Request of " + std::to_string(n) + " bytes refused: at most " +
                                         std::to_string(kMaxRequestBytes), source, agent);
    if (scan.values > kMaxRequestValues)
        return refuse_unparsed(scan, "Request of " + std::to_string(scan.values) + " values refused: at most " +
                                         std::to_string(kMaxRequestValues), source, agent);
    // One tokener per bus thread, reset around every message, so that its buffers are made once.
    thread_local std::unique_ptr<json_tokener, sr_deleter<json_tokener_free>> bus_tokener(json_tokener_new());
    json_tokener *tok = bus_tokener.get();
    if (!tok)
        return -1;
    json_tokener_reset(tok);
    sr_json msg(json_tokener_parse_ex(tok, data, static_cast<int>(n)));
    bool complete = json_tokener_get_error(tok) == json_tokener_success &&
                    json_tokener_get_parse_end(tok) == n;
    json_tokener_reset(tok);  // drops what an unfinished text left behind
    if (!msg || !complete) {
        DTN_LOG(0, "Could not parse JSON message %.*s", static_cast<int>(std::min<size_t>(n, 512)), data);
        return -1;
    }
    // json-c keeps the last of two reply-ids: such a request is dropped, as it is when refused unparsed.
    if (scan.reply_ids > 1) {
        DTN_LOG(0, "Request with %zu reply-ids dropped", scan.reply_ids);
        return -1;
    }
    if (!scan.has_reply_id) {
        DTN_LOG(0, "reply-id not found in JSON message");
        return -1;
    }
    try {
        return dispatch_request(msg.get(), source, agent);
    } catch (const std::exception &e) {
        // Nothing crosses back into the bus library.
        DTN_LOG(0, "Request dropped: %s", e.what());
        return -1;
    }
}
