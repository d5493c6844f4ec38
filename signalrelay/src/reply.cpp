// Diagnostic reply messages: "orvix.fleetwise-query-update" with a DTC, version, routine or error
// body, sent to the requester's update-agent address only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "relay.h"

namespace {

// Adds value under key; false (value released) when it cannot be added.
bool add(json_object *obj, const char *key, json_object *value) {
    // A null value, as a failed json_object_new_* call gives, is reported as failure with obj
    // untouched, so callers can pass a constructor's result straight in.
    if (!value)
        return false;
    // When the add fails, the object does not take the value, so it is released here; on success
    // obj owns it.
    if (json_object_object_add(obj, key, value) != 0) {
        json_object_put(value);
        return false;
    }
    return true;
}

// A failed string allocation reaches add as null and is reported as failure there.
bool add_text(json_object *obj, const char *key, const char *text) { return add(obj, key, json_object_new_string(text)); }

// Logs at level 0 and returns -1 from the enclosing function, so it only fits functions returning
// int; the sr_json holders in scope release whatever was built so far.
#define BUILD_FAIL(...)                                                                                \
    do {                                                                                               \
        DTN_LOG(0, __VA_ARGS__);                                                                       \
        return -1;                                                                                     \
    } while (0)

// Wraps body in the reply envelope and sends it to the requester. Takes body.
int send_envelope(fleet_agent *agent, diag_request *req, sr_json body, const char *m_create, const char *m_type,
                  const char *m_reply_to, const char *m_body) {
    // Each of the four log texts is the caller's, so every reply kind logs its own failure
    // wording.
    sr_json env(json_object_new_object());
    if (!env)
        BUILD_FAIL("%s", m_create);
    if (!add_text(env.get(), "type", "orvix.fleetwise-query-update"))
        BUILD_FAIL("%s", m_type);
    if (!add_text(env.get(), "reply-to", req->reply_id.c_str()))
        BUILD_FAIL("%s", m_reply_to);
    // Ownership of body passes to add, which releases it on failure, so nothing is freed twice.
    if (!add(env.get(), "body", body.release()))
        BUILD_FAIL("%s", m_body);
    // The text belongs to env and is released with it when this function returns, so it is used
    // only within this call.
    const char *text = json_object_to_json_string(env.get());
    // With a sink set, the reply goes to the sink instead of the bus, and the sink's result is
    // returned.
    if (agent->sink)
        return agent->sink(agent, text, req->requester.c_str());
    return ovbus_send_message(agent->bus, text, QM7BUS_ADDR_UA, req->requester.c_str());
}

int send_reply(fleet_agent *agent, diag_request *req, sr_json body) {
    return send_envelope(agent, req, std::move(body), "COuld not create JSON message", "Could not add 'type' to JSON",
                         "Could not add 'reply-to' to JSON", "Could not add 'body' to JSON");
}

// For example, 0x59 gives "0x59": seven characters and the NUL fit in t.
std::string byte_hex(uint8_t b) {
    char t[8];
    snprintf(t, sizeof t, "0x%02X", b);
    return t;
}

}  // namespace

// Prints a UTC stamp (month-day:hour:minute:second, then milliseconds) and the bytes; below debug
// level 5 at most 24 bytes are shown and "..." marks the cut.
void dump_bytes(const char *label, const uint8_t *bytes, size_t length, const char *file, int line) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char when[48];
    // strftime returns the characters written, so the milliseconds are appended right after them.
    size_t n = strftime(when, sizeof when, "%m-%d:%H:%M:%S", &tm);
    snprintf(when + n, sizeof when - n, ".%03ld", ts.tv_nsec / 1000000);
    size_t shown = dtn_dbg_level >= 5 ? length : std::min<size_t>(length, 24);
    std::string out;
    char head[160];
    snprintf(head, sizeof head, "[%s]:%s(%d): %s (%ld bytes):", when, file, line, label, static_cast<long>(length));
    out = head;
    for (size_t i = 0; i < shown; ++i) {
        char b[4];
        snprintf(b, sizeof b, " %02x", bytes[i]);
        out += b;
    }
    out += shown < length ? "...\n" : "\n";
    fputs(out.c_str(), stdout);
    fflush(stdout);
}

// Two uppercase digits per byte, NUL-terminated, malloc'ed for the caller to free; for example
// {0x59, 0x02} gives "5902", and zero bytes give "".
char *bytes_to_hex(const uint8_t *bytes, size_t length) {
    if (dtn_dbg_level >= 3)
        dump_bytes("Data: ", bytes, length, __FILE_NAME__, __LINE__);
    size_t size = length * 2 + 2;
    auto *out = static_cast<char *>(malloc(size));
    if (!out) {
        DTN_LOG(0, "Memory Allocation failed %d\n", static_cast<int>(size));
        return nullptr;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    out[2 * length] = 0;
    return out;
}

int send_dtc_response_to_bridge(fleet_agent *agent, diag_request *req) {
    sr_json uds(json_object_new_object());
    if (!uds)
        BUILD_FAIL("COuld not create JSON 'uds' message");
    // The positive-answer code is the service id with 0x40 set: service 0x19 gives "0x59".
    if (!add_text(uds.get(), "resp", byte_hex(req->service_id | 0x40).c_str()))
        BUILD_FAIL("Could not add 'resp' to JSON");
    const char *name = report_type_name(req->report_type);
    // An unknown report type sends no reply at all.
    if (!name)
        BUILD_FAIL("Could not find substring for %02X\n", req->report_type);
    if (!add_text(uds.get(), "subfunction", name))
        BUILD_FAIL("Could not add 'subfunction' to JSON");
    sr_json records(json_object_new_array());
    for (auto &ch : req->channels) {
        // A channel with no stored answer, or one starting with a zero byte, adds no record.
        if (ch->response.empty() || ch->response[0] == 0)
            continue;
        // A negative answer in full; a positive one without its service and report-type bytes.
        size_t skip = ch->response[0] == 0x7F ? 0 : std::min<size_t>(2, ch->response.size());
        char *hex = bytes_to_hex(ch->response.data() + skip, ch->response.size() - skip);
        if (!hex)
            BUILD_FAIL("Could not allocate memory");
        sr_json element(json_object_new_object());
        bool ok = element && add_text(element.get(), "phy-req-id", ch->req_id_text.c_str()) &&
                  add_text(element.get(), "data", hex);
        free(hex);
        // On failure the holder still owns the element and frees it; on success the array owns it,
        // hence the release below.
        if (!ok || json_object_array_add(records.get(), element.get()) != 0)
            BUILD_FAIL("Unable to add");
        element.release();
    }
    // A failed array allocation, or no channel with an answer, ends with -1 and no reply.
    if (!records || json_object_array_length(records.get()) == 0)
        BUILD_FAIL("Invalid Array");
    if (!add(uds.get(), "data-record", records.release()))
        BUILD_FAIL("Could not add 'data-record' to JSON");
    sr_json body(json_object_new_object());
    if (!body)
        BUILD_FAIL("Could not create JSON 'body' message");
    if (!add(body.get(), "uds", uds.release()) || !add_text(body.get(), "targetAddress", req->target_address.c_str()))
        BUILD_FAIL("Could not add 'uds' to JSON");
    return send_reply(agent, req, std::move(body));
}

int send_version_response(fleet_agent *agent, diag_request *req, const char *version) {
    sr_json body(json_object_new_object());
    if (!body)
        BUILD_FAIL("Could not create JSON 'body' message");
    if (!add_text(body.get(), "version", version) || !add_text(body.get(), "targetAddress", req->target_address.c_str()))
        BUILD_FAIL("Could not add 'uds' to JSON");
    return send_reply(agent, req, std::move(body));
}

// The commands are moved out of the request, so after this call the request holds none and another
// call would send an empty list.
int send_routine_response(fleet_agent *agent, diag_request *req) {
    sr_json list(json_object_new_array());
    auto commands = std::move(req->commands);
    // A moved-from vector is valid but unspecified; clear makes it surely empty.
    req->commands.clear();
    for (auto &cmd : commands) {
        char *hex = nullptr;
        if (!cmd->response.empty()) {
            hex = bytes_to_hex(cmd->response.data(), cmd->response.size());
            if (!hex) {
                DTN_LOG(0, "Could not get string");
                // A failed hex conversion stops the list there; the reply is still sent with the
                // entries built so far, and the rest are released with the moved vector.
                break;
            }
        }
        sr_json element(json_object_new_object());
        // A command without an answer shows "-" as its data, and one whose error was never set
        // (never sent) shows "Command not executed".
        bool ok = element && add_text(element.get(), "service", byte_hex(cmd->request[0]).c_str()) &&
                  add_text(element.get(), "requested-time", cmd->requested_time) &&
                  add_text(element.get(), "responded-time", cmd->responded_time) &&
                  add_text(element.get(), "response-data", hex ? hex : "-") &&
                  add_text(element.get(), "error", cmd->error ? cmd->error->c_str() : "Command not executed");
        free(hex);
        // Each command's answer is freed as soon as its element holds the hex copy, so a long
        // routine does not hold both at once.
        cmd.reset();  // released once its element is built
        if (!ok || !list || json_object_array_add(list.get(), element.get()) != 0)
            BUILD_FAIL("Unable to add");
        element.release();
    }
    sr_json body(json_object_new_object());
    if (!body)
        BUILD_FAIL("Could not create JSON 'body' message");
    if (!add(body.get(), "routine-response", list.release()) ||
        !add_text(body.get(), "targetAddress", req->target_address.c_str()))
        BUILD_FAIL("Could not add 'uds' to JSON");
    return send_reply(agent, req, std::move(body));
}

// A null error text is sent as an empty "uds-nrc"; every failure is only logged, and the send
// result is not passed back.
void send_error_response(fleet_agent *agent, diag_request *req, const char *error_text, const char *error_type) {
    sr_json error(json_object_new_object());
    sr_json body(json_object_new_object());
    if (!error || !body) {
        DTN_LOG(0, "Memory Allocation failed");
        return;
    }
    if (!add_text(error.get(), "error-type", error_type) || !add_text(error.get(), "uds-nrc", error_text ? error_text : "")) {
        DTN_LOG(0, "Could not add 'error-type'");
        return;
    }
    if (!add(body.get(), "error", error.release())) {
        DTN_LOG(0, "Could not add 'error'");
        return;
    }
    // Uses the envelope directly, with its own log texts instead of send_reply's.
    send_envelope(agent, req, std::move(body), "Memory Allocation failed", "Could not add 'type'", "Could not add 'reply-to'",
                  "Could not add 'body'");
}
