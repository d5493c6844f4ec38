// The handle's start and end, reply identifiers, the request exchange and the bus intake.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "build_version.h"
#include "internal.h"

namespace {

const char *const agent_path = "/QNODE/UDS";
const char *const reply_id_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-#'?!";
// Number of characters in reply_id_alphabet; dtn_make_reply_id draws each character as a random
// byte modulo this count.
constexpr unsigned alphabet_size = 69;

// Walks the source address chain and returns the first address that has a name, for log lines
// only; "(unknown)" when none has one or source is null.
const char *sender_name(const bus_address *source) {
    for (const bus_address *a = source; a; a = a->next)
        if (a->name)
            return a->name;
    return "(unknown)";
}

// Hands the parsed reply to its waiter, who then need not parse the text again.
void take_fleetwise_reply(dtn_handle *h, json_ptr &msg, const char *text, const bus_address *source) {
    // Only replies whose source matches the agent address built in DiagTunnel_Init are taken, so
    // another sender's reply cannot complete a waiting request.
    if (qm7bus_require_address(h->agent_address, source) != 0) {
        DTN_LOG(0, "Reply from %s dropped: not the diagnostics agent", sender_name(source));
        return;
    }
    const char *reply_to = dtn_json_text(msg.get(), "reply-to");
    if (!reply_to) {
        DTN_LOG(0, "could not find 'reply-to'");
        return;
    }
    {
        std::lock_guard lk(h->reply_lock);
        auto it = h->pending.find(reply_to);
        // The arrived test keeps a second reply with the same identifier from overwriting the
        // first one that the waiter may already be reading.
        if (it == h->pending.end() || it->second->arrived) {
            // A late reply, another requester's, or a second one: nobody waits for it.
            DTN_LOG(0, "Wrong reply-id %s %s", "(none)", reply_to);
            return;
        }
        it->second->reply = text;
        // The waiter in dtn_exchange_with_id uses this parsed tree instead of parsing the text
        // again; after the move msg is empty in the caller.
        it->second->parsed = std::move(msg);
        it->second->arrived = true;
    }
    // Signalled after the unlock, so that the waiter does not wake only to wait for the lock. The
    // condition is the handle's, which outlives every bus callback.
    h->reply_cond.notify_all();
}

void take_consent(dtn_handle *h, json_object *msg, const char *text) {
    json_object *body = nullptr;
    // A consent message counts as an answer only when body.consent-status exists; its value is not
    // looked at here.
    if (!json_object_object_get_ex(msg, "body", &body) || !json_object_object_get_ex(body, "consent-status", nullptr)) {
        // Another requester's consent request, not an answer.
        DTN_LOG(3, "External consent without 'consent-status' passed over");
        return;
    }
    std::lock_guard lk(h->consent_lock);
    // An answer that comes while no DiagTunnelSendExternalConsent call waits is dropped, not
    // stored for a later call.
    if (!h->consent_waiting)
        return;
    h->consent_reply = text;
    h->consent_arrived = true;
    h->consent_cond.notify_all();
}

} // namespace

void dtn_wait_bus(dtn_handle *h, std::chrono::steady_clock::time_point deadline) {
    // A deadline already past gives a negative count, which ovbus_wait_connected treats as zero,
    // so the connection is only checked once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)ovbus_wait_connected(h->bus, static_cast<int>(left.count()));
}

void dtn_log_version() { DTN_LOG(0, "DiagTunnel Library Version: %s-%s", DIAGTUNNEL_VERSION_TEXT, BUILD_VERSION_TEXT); }

std::string dtn_make_reply_id(size_t length) {
    std::string id;
    id.reserve(length);
    unsigned char pool[64];
    while (id.size() < length) {
        // getrandom may return fewer bytes than asked, so the loop keeps drawing until the
        // identifier is long enough; an interrupted call is retried, and any other failure or zero
        // bytes gives the empty identifier.
        ssize_t got = getrandom(pool, sizeof pool, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return "";
        // Bytes of 207 and above are dropped so that every character is equally likely.
        for (ssize_t i = 0; i < got && id.size() < length; ++i)
            if (pool[i] < 3 * alphabet_size)
                id += reply_id_alphabet[pool[i] % alphabet_size];
    }
    return id;
}

int dtn_exchange(dtn_handle *h, json_ptr body, int detail_level, const std::function<int(json_object *)> &extract) {
    // Twenty-four characters from the 69-character alphabet; an empty identifier means the random
    // source failed and nothing is sent.
    std::string id = dtn_make_reply_id(24);
    if (id.empty()) {
        DTN_LOG(0, "Unable to get replyID");
        return -1;
    }
    return dtn_exchange_with_id(h, id, std::move(body), detail_level, extract);
}

int dtn_exchange_with_id(dtn_handle *h, const std::string &reply_id, json_ptr body, int detail_level,
                         const std::function<int(json_object *)> &extract) {
    json_ptr envelope(json_object_new_object());
    if (!envelope || json_object_object_add(envelope.get(), "type", json_object_new_string("orvix.fleetwise-query")) ||
        json_object_object_add(envelope.get(), "reply-id", json_object_new_string(reply_id.c_str())) ||
        json_object_object_add(envelope.get(), "body", body.get())) {
        DTN_LOG(0, "Could not create new JSON Message");
        return -1;
    }
    // Released only after every add succeeded, so on the failure path above body is still freed by
    // its json_ptr.
    body.release(); // owned by the envelope now
    DTN_LOG(3, "%s\n", json_object_to_json_string(envelope.get()));

    // The pending record lives on this stack frame while the map holds a pointer to it; the erase
    // under reply_lock below must happen before returning so that the bus thread never writes into
    // a dead frame.
    dtn_pending pending;
    std::unique_lock lk(h->reply_lock);
    if (!h->pending.emplace(reply_id, &pending).second) {
        DTN_LOG(0, "Unable to get replyID");
        return -1;
    }
    // Listed before sending, so that a reply that comes at once finds its request.
    lk.unlock();
    // One deadline covers both the wait for the connection and the wait for the reply: with the 10
    // s timeout and a 3 s connect, the reply has about 7 s left.
    auto deadline = std::chrono::steady_clock::now() + h->reply_timeout;
    dtn_wait_bus(h, deadline);
    (void)ovbus_send_message(h->bus, json_object_to_json_string(envelope.get()), QM7BUS_ADDR_UA, agent_path);
    lk.lock();
    h->reply_cond.wait_until(lk, deadline, [&] { return pending.arrived; });
    h->pending.erase(reply_id);
    lk.unlock();
    if (!pending.arrived) {
        DTN_LOG(0, "response not received");
        return -5;
    }
    DTN_LOG(detail_level, "%s\n", pending.reply.c_str());
    // When the bus thread could not parse the text, it is parsed here again; if that also fails,
    // extract receives a null reply.
    json_ptr reply = pending.parsed ? std::move(pending.parsed) : json_ptr(json_tokener_parse(pending.reply.c_str()));
    return extract(reply.get());
}

// Always returns 0, whether the message was used, dropped as malformed or of an unknown type; only
// the two types tested below reach a waiter.
int dtn_on_bus_message(const char *data, uint32_t length, const bus_address *source, void *user) {
    auto *h = static_cast<dtn_handle *>(user);
    if (!data) {
        DTN_LOG(0, "msg is NULL");
        return 0;
    }
    if (length == 0) {
        DTN_LOG(0, "len is 0");
        return 0;
    }
    if (!h)
        return 0;
    json_ptr msg = dtn_json_parse(data, length);
    // The text is cut at its length: the bus library's data need not end in a zero within it.
    std::string text(data, strnlen(data, length));
    DTN_LOG(2, "%s %s\n", sender_name(source), text.c_str());
    const char *type = dtn_json_text(msg.get(), "type");
    if (!type) {
        DTN_LOG(0, "No type found");
        return 0;
    }
    if (strcmp(type, "orvix.fleetwise-query-update") == 0)
        take_fleetwise_reply(h, msg, text.c_str(), source);
    else if (strcmp(type, "orvix.external-consent") == 0)
        take_consent(h, msg.get(), text.c_str());
    return 0;
}

extern "C" DTN_API dtn_handle *DiagTunnel_Init(const dtn_broker_config *config, const char *uds_config_path) {
    try {
        // The version line is logged before the arguments are checked, so it appears even for an
        // invalid call.
        dtn_log_version();
        if (!config || !uds_config_path) {
            DTN_LOG(0, "Invalid uds config or broker configuration provided\n");
            return nullptr;
        }
        // dtn_dbg_level is global, so the last handle initialised sets the log level for every
        // handle in the process.
        dtn_dbg_level = config->log_level;
        auto *h = new (std::nothrow) dtn_handle;
        if (!h) {
            DTN_LOG(0, "Memory Allocation failed");
            return nullptr;
        }
        const char *failure = nullptr;
        if (!config->host)
            failure = "Invlid broker IP";
        else if (!config->cert_path)
            failure = "Invlaid Certpath";
        else if (!config->node)
            failure = "Invlaid node Address";
        if (failure) {
            DTN_LOG(0, "%s", failure);
            delete h;
            return nullptr;
        }
        if (dtn_load_uds_config(h, uds_config_path) != 0) {
            DTN_LOG(0, "Could not parse configuration\n");
            delete h;
            return nullptr;
        }
        h->uds_config_path = uds_config_path;
        // The agent address is built once and kept for the handle's life; take_fleetwise_reply
        // compares every reply's source with it.
        if (qm7bus_chain_address(&h->agent_address, QM7BUS_ADDR_UA, agent_path, 1) != 0) {
            DTN_LOG(0, "Memory Allocation failed");
            delete h;
            return nullptr;
        }
        char url[1024];
        snprintf(url, sizeof url, "tcp://%s:%d", config->host, config->port);
        // The node argument is null, so ovbus_init loads the identity straight from cert_path
        // rather than from a subdirectory of it.
        h->bus = ovbus_init(nullptr, config->cert_path, url, h, dtn_on_bus_message);
        if (!h->bus) {
            // Terminate here instead of delete, so the agent address made above is released too.
            DiagTunnel_Terminate(h);
            return nullptr;
        }
        dtn_dump_ecus(h);
        return h;
    } catch (const std::exception &e) {
        DTN_LOG(0, "%s", e.what());
        return nullptr;
    }
}

extern "C" DTN_API int DiagTunnel_Terminate(dtn_handle *h) {
    dtn_log_version();
    if (!h)
        return 0;
    // The bus client goes first, so that no message can reach the handle while it is freed.
    ovbus_stop(h->bus);
    qm7bus_free_address(h->agent_address, 1);
    delete h;
    return 0;
}
