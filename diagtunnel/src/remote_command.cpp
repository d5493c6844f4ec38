// Remote commands (predefined or custom routines within a validity period) and external consent.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"

namespace {

// Both period bounds must use this exact layout: date, a literal T, the time, then a literal Z.
// Any other text fails in strptime.
const char *const time_format = "%Y-%m-%dT%H:%M:%SZ";

// -10 when now lies outside [start, end]; 0 inside or without a period; -1 for a malformed period.
int check_period(json_object *command) {
    json_object *period = nullptr;
    // A command without "diagnostic_period" passes at any time. Only the key's presence is checked
    // here, not its type.
    if (!json_object_object_get_ex(command, "diagnostic_period", &period)) {
        DTN_LOG(1, "No Command Validity found, making command valid forever");
        return 0;
    }
    const char *start_text = dtn_json_text(period, "start_time");
    const char *end_text = dtn_json_text(period, "end_time");
    // Both bounds are required, so a period that has only one of them is rejected before any time
    // is parsed.
    if (!start_text || !end_text) {
        DTN_LOG(0, "Error");
        return -1;
    }
    time_t bounds[2];
    const char *texts[2] = {start_text, end_text};
    for (int i = 0; i < 2; ++i) {
        struct tm tm {};
        if (!strptime(texts[i], time_format, &tm)) {
            printf("Failed to parse time string\n");
            fflush(stdout);
            return -10;
        }
        // Marks the parsed time as not in daylight saving time before mktime turns the fields into
        // a time_t.
        tm.tm_isdst = 0;
        bounds[i] = mktime(&tm);
        // mktime reports a failed conversion as (time_t)-1, which is checked before the value is
        // compared with the clock.
        if (bounds[i] == static_cast<time_t>(-1)) {
            DTN_LOG(0, "Failed to convert time");
            return -10;
        }
    }
    time_t now = time(nullptr);
    // Both bounds are inclusive: a now equal to the start or end second still passes. Only a now
    // strictly outside the range returns -10.
    if (now < bounds[0]) {
        DTN_LOG(0, "Command validity not started yet");
        return -10;
    }
    if (now > bounds[1]) {
        DTN_LOG(0, "Command validity expired");
        return -10;
    }
    return 0;
}

// The routine named name in the configuration file's "pre-defined-routines" (read again), or none.
json_ptr predefined_routine(const dtn_handle *h, const char *name) {
    // The configuration file is parsed again on every call, so the lookup sees the file's current
    // content. root owns that tree and frees it on return.
    json_ptr root(json_object_from_file(h->uds_config_path.c_str()));
    json_object *routines = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "pre-defined-routines", &routines) ||
        !json_object_is_type(routines, json_type_array))
        return nullptr;
    size_t n = json_object_array_length(routines);
    for (size_t i = 0; i < n; ++i) {
        json_object *r = json_object_array_get_idx(routines, i);
        const char *rname = dtn_json_text(r, "name");
        // Entries without a text "name" are skipped. The first exact match is used, and any later
        // duplicates are never reached.
        if (!rname || strcmp(rname, name) != 0)
            continue;
        DTN_LOG(2, "%s", json_object_to_json_string(r));
        json_object *copy = nullptr;
        // The match lives inside root, which is freed on return, so the caller gets a deep copy
        // instead.
        if (json_object_deep_copy(r, &copy, nullptr) != 0) {
            DTN_LOG(0, "Could not create JSON Command");
            return nullptr;
        }
        return json_ptr(copy);
    }
    return nullptr;
}

// The routine to send: the last predefined entry's routine, or a custom routine from the first entry
// that is not predefined. None (logged) when nothing can be sent.
json_ptr build_routine(const dtn_handle *h, json_object *command) {
    json_object *commands = nullptr;
    if (!json_object_object_get_ex(command, "commands", &commands) || !json_object_is_type(commands, json_type_array)) {
        DTN_LOG(0, "Could not find 'commands' property in JSON");
        return nullptr;
    }
    json_ptr routine;
    size_t n = json_object_array_length(commands);
    // Entries are read in order. Each "predefined" entry replaces routine, so with two of them the
    // second one's routine is sent. The first entry of any other type, or one without a "type",
    // returns a custom routine at once. An empty array leaves routine empty.
    for (size_t i = 0; i < n; ++i) {
        json_object *entry = json_object_array_get_idx(commands, i);
        DTN_LOG(3, "%s", json_object_to_json_string(entry));
        const char *type = dtn_json_text(entry, "type");
        if (type && strcmp(type, "predefined") == 0) {
            const char *name = dtn_json_text(entry, "command");
            if (!name) {
                DTN_LOG(0, "Could not find command");
                return nullptr;
            }
            DTN_LOG(3, "%s command received\n", name);
            routine = predefined_routine(h, name);
            if (!routine) {
                // Never another routine in its place.
                DTN_LOG(0, "No pre-defined routine named %s", name);
                return nullptr;
            }
            continue;
        }
        json_object *copy = nullptr;
        // The custom routine carries a deep copy of the whole "commands" array, including any
        // predefined entries. For example, [predefined A, custom B] sends
        // {"name":"custom_commands","commands":[A,B]}, not A's routine.
        json_ptr custom(json_object_new_object());
        if (!custom || json_object_object_add(custom.get(), "name", json_object_new_string("custom_commands")) ||
            json_object_deep_copy(commands, &copy, nullptr) != 0 ||
            json_object_object_add(custom.get(), "commands", copy)) {
            // Here copy is either still unowned or null, and json_object_put does nothing on null,
            // so both cases are covered.
            json_object_put(copy);
            DTN_LOG(0, "Could not create JSON Command");
            return nullptr;
        }
        json_object *security = nullptr;
        // Only a custom routine receives the command's "security_access"; a predefined routine is
        // sent without it.
        if (json_object_object_get_ex(command, "security_access", &security)) {
            json_object *sec_copy = nullptr;
            if (json_object_deep_copy(security, &sec_copy, nullptr) != 0 ||
                json_object_object_add(custom.get(), "security_access", sec_copy)) {
                json_object_put(sec_copy);
                DTN_LOG(0, "Could not create JSON Command");
                return nullptr;
            }
        }
        return custom;
    }
    if (!routine)
        DTN_LOG(0, "No command to send");
    return routine;
}

// The steps run in a fixed order: check the arguments, parse, check the period, build the routine,
// then resolve the ECU, wrap everything in a body and exchange it. Every failure returns before
// anything is sent. Most failures return -1, a command outside its period returns check_period's
// code, and otherwise the result of dtn_exchange is returned.
int32_t execute_remote_command(dtn_handle *h, const char *text, uint32_t size, DiagTunnelResponse *response) {
    dtn_log_version();
    if (!h) {
        DTN_LOG(0, "Invalid UDS Handler");
        return -1;
    }
    if (!text) {
        DTN_LOG(0, "Invalid buffer received");
        return -1;
    }
    if (size == 0) {
        DTN_LOG(0, "Invalid size received");
        return -1;
    }
    if (!response) {
        DTN_LOG(0, "Invalid response buffer");
        return -1;
    }
    // The logged copy stops at the first NUL or after size bytes, so text need not be
    // NUL-terminated for logging.
    std::string received(text, strnlen(text, size));
    DTN_LOG(3, "Received msg: %s\n", received.c_str());
    json_ptr command = dtn_json_parse(text, size);
    if (!command || !json_object_is_type(command.get(), json_type_object)) {
        DTN_LOG(0, "Could not convert JSON Object");
        return -1;
    }
    // The period is checked before build_routine, so a command outside its period never reads the
    // configuration file. Its -10 or -1 goes straight to the caller.
    if (int rc = check_period(command.get()); rc != 0)
        return rc;
    json_ptr routine = build_routine(h, command.get());
    if (!routine)
        return -1;
    json_object *ecu = nullptr;
    json_object_object_get_ex(command.get(), "ecu", &ecu);
    const char *server_address = dtn_json_text(ecu, "ServerAddress");
    if (!server_address) {
        DTN_LOG(0, "No TA found");
        return -1;
    }
    // Parsed as hexadecimal with or without a 0x prefix: "1A" and "0x1A" both give 26.
    auto target = static_cast<int32_t>(strtol(server_address, nullptr, 16));
    dtn_ecu_entry *entry = nullptr;
    json_ptr tp = dtn_build_transport(h, target, &entry);
    if (!tp) {
        DTN_LOG(0, "Could not get Transport Information");
        return -1;
    }
    json_ptr body = dtn_build_body(entry, server_address, std::move(tp));
    if (!body) {
        DTN_LOG(0, "Unable to get transport mode");
        return -1;
    }
    // json_object_object_add takes the routine only on success. On failure, routine still owns it
    // and frees it on return.
    if (json_object_object_add(body.get(), "routine", routine.get()) != 0) {
        DTN_LOG(0, "Could not create JSON Command");
        return -1;
    }
    routine.release(); // owned by body now
    return dtn_exchange(h, std::move(body), 3, [&](json_object *reply) { return dtn_extract_body(reply, response); });
}

// Return codes: 3 for a null handle; 4 for a bad type or campaign id; 5 for an allocation failure
// or no reply before the timeout; 6 for a reply without "consent-status"; 1 for "accepted" in any
// letter case; 2 for any other status.
int32_t send_external_consent(dtn_handle *h, uint32_t consent_type, const char *campaign_id) {
    dtn_log_version();
    if (!h) {
        DTN_LOG(0, "Invalid Handle");
        return 3;
    }
    // Not under the consent lock: the bus thread that reports the connection may need it.
    if (consent_type <= 1)
        dtn_wait_bus(h, std::chrono::steady_clock::now() + h->reply_timeout);
    // From here on, consent_lock guards consent_reply, consent_arrived and consent_waiting,
    // including during the send. It is released only while wait_until blocks.
    std::unique_lock lk(h->consent_lock);
    if (consent_type > 1) {
        DTN_LOG(0, "Invalid Consent Type received");
        return 4;
    }
    if (!campaign_id) {
        DTN_LOG(0, "Invalid campaign id");
        return 4;
    }
    json_ptr msg(json_object_new_object());
    json_ptr body(json_object_new_object());
    // Type 0 sends download-consent "Yes" and install-consent "No"; type 1 sends the reverse.
    if (!msg || !body ||
        json_object_object_add(msg.get(), "type", json_object_new_string("orvix.external-consent")) ||
        json_object_object_add(body.get(), "campaign-id", json_object_new_string(campaign_id)) ||
        json_object_object_add(body.get(), "download-consent", json_object_new_string(consent_type == 0 ? "Yes" : "No")) ||
        json_object_object_add(body.get(), "install-consent", json_object_new_string(consent_type == 0 ? "No" : "Yes")) ||
        json_object_object_add(msg.get(), "body", body.get())) {
        DTN_LOG(0, "Memory Allocation failed");
        return 5;
    }
    body.release(); // owned by msg now
    // Clearing the reply and the flag before sending keeps a leftover reply from an earlier call
    // from being taken as this one's answer.
    h->consent_reply.clear();
    h->consent_arrived = false;
    h->consent_waiting = true;
    static const char *const groups[] = {"policy-agent", nullptr};
    (void)ovbus_send_to_groups(h->bus, json_object_to_json_string(msg.get()), groups);
    auto deadline = std::chrono::steady_clock::now() + h->reply_timeout;
    // The predicate is rechecked after every wake-up, so a spurious wake-up does not end the wait
    // early. The wait returns at the deadline if the flag is still false.
    h->consent_cond.wait_until(lk, deadline, [&] { return h->consent_arrived; });
    h->consent_waiting = false;
    if (!h->consent_arrived)
        return 5;
    // The reply is moved out and the shared fields are reset, so the next call starts empty.
    std::string answer = std::move(h->consent_reply);
    h->consent_reply.clear();
    h->consent_arrived = false;
    json_ptr reply(json_tokener_parse(answer.c_str()));
    json_object *rbody = nullptr;
    json_object_object_get_ex(reply.get(), "body", &rbody);
    const char *status = dtn_json_text(rbody, "consent-status");
    if (!status) {
        DTN_LOG(0, "No property found\n");
        return 6;
    }
    // "Accepted" and "ACCEPTED" both give 1; "rejected" or any other text gives 2.
    return strcasecmp(status, "accepted") == 0 ? 1 : 2;
}

} // namespace

extern "C" DTN_API int32_t DiagTunnel_ExecuteRemoteCommand(dtn_handle *h, const char *command, uint32_t size,
                                                           DiagTunnelResponse *response) {
    return dtn_c_boundary(-1, [&] { return execute_remote_command(h, command, size, response); });
}

// The parameters are ignored: every call logs and returns -9.
extern "C" DTN_API int32_t DiagTunnel_ExecuteRemoteCommand_Async(dtn_handle *, const char *, uint32_t, void *) {
    dtn_log_version();
    DTN_LOG(0, "Not Supported yet");
    return -9;
}

extern "C" DTN_API int32_t DiagTunnelSendExternalConsent(dtn_handle *h, uint32_t consent_type, const char *campaign_id) {
    return dtn_c_boundary(5, [&] { return send_external_consent(h, consent_type, campaign_id); });
}
