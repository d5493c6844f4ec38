// DTC reads, version read and clear.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Gives the value 0–15 of one hexadecimal digit in either case, and -1 for any other character,
// which makes decode_hex fail.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes text two digits at a time; an odd last digit goes alone into the spare byte behind the
// counted ones. nullptr when a character is not a hexadecimal digit.
uint8_t *decode_hex(const char *text, size_t *length) {
    // The output has digits / 2 counted bytes plus one spare that calloc zeroes. Example "1A3": n
    // is 1, out[0] becomes 0x10 then 0x1A, '3' goes to out[1], and *length is 1. An empty text
    // gives a one-byte buffer with length 0.
    size_t digits = strlen(text);
    size_t n = digits / 2;
    auto *out = static_cast<uint8_t *>(calloc(n + 1, 1));
    if (!out)
        return nullptr;
    for (size_t i = 0; i < digits; ++i) {
        int v = hex_value(text[i]);
        if (v < 0) {
            free(out);
            return nullptr;
        }
        // An even index sets the high nibble by plain assignment; the following odd index ORs in
        // the low nibble.
        if (i / 2 < n)
            out[i / 2] = static_cast<uint8_t>(i % 2 ? (out[i / 2] | v) : v << 4);
        else
            out[n] = static_cast<uint8_t>(v);
    }
    *length = n;
    return out;
}

// Frees a record and what it owns; data and ecuName may still be NULL as calloc left them.
void free_record(DiagTunnelDTCRecord *r) {
    if (!r)
        return;
    free(r->data);
    free(r->ecuName);
    free(r);
}

// "0x%04X" of the target address, at most seven characters kept.
std::string short_target_text(int32_t target) {
    char text[16];
    snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(target));
    // Example: 0x7E0 gives "0x07E0"; 0x123456 gives "0x123456", which is cut to "0x12345".
    return std::string(text).substr(0, 7);
}

json_object *reply_body(json_object *reply) {
    json_object *body = nullptr;
    // nullptr when the reply has no "body" or that body is not a JSON object, so the callers'
    // lookups in it find nothing.
    return json_object_object_get_ex(reply, "body", &body) && json_object_is_type(body, json_type_object) ? body : nullptr;
}

// Shared by both exported DTC reads. The checks run in this order: handle, sub-function, mask,
// then buffer. So an unsupported sub-function returns -3 even when DTCBuffer is NULL. On success
// it returns the byte total from dtn_extract_dtc_records.
int32_t read_dtc(dtn_handle *h, int32_t target, uint32_t subfunction, uint32_t mask, uint32_t dtc, uint32_t record,
                 DiagTunnelDTCBuffer *buffer) {
    dtn_log_version();
    if (!h) {
        DTN_LOG(0, "Invalid UDS Handler");
        return -1;
    }
    if (!dtn_subfunction_name(subfunction)) {
        DTN_LOG(0, "Subfunction not supported\n");
        return -3;
    }
    // Only the low byte of the mask counts, so 0x100 is treated as an empty mask.
    if (dtn_subfunction_takes_mask(subfunction) && (mask & 0xFFu) == 0) {
        // The agent refuses an empty mask without answering: the caller would wait for nothing.
        DTN_LOG(0, "Status mask is empty");
        return -3;
    }
    json_ptr uds = dtn_build_uds(subfunction, mask, dtc, record);
    if (!uds) {
        DTN_LOG(0, "Unable to get UDS Data");
        return -1;
    }
    if (!buffer) {
        DTN_LOG(0, "DTCBuffer is NULL");
        return -1;
    }
    dtn_ecu_entry *entry = nullptr;
    json_ptr tp = dtn_build_transport(h, target, &entry);
    if (!tp)
        return -1;
    // -1 stays the text "-1" for the request to every ECU; any other address becomes
    // short_target_text, e.g. "0x07E0".
    std::string target_text = target == -1 ? "-1" : short_target_text(target);
    json_ptr body = dtn_build_body(entry, target_text.c_str(), std::move(tp));
    if (!body)
        return -1;
    if (json_object_object_add(body.get(), "uds", uds.get()) != 0) {
        DTN_LOG(0, "Could not add 'uds' to JSON");
        return -1;
    }
    // Released only after the add succeeded, so on a failed add the json_ptr still frees the uds
    // object.
    uds.release(); // owned by body now
    int rc = dtn_exchange(h, std::move(body), 2,
                          [&](json_object *reply) { return dtn_extract_dtc_records(h, reply, buffer); });
    // Every negative result, from a missing data-record (-2) to no reply, is reported as -1, as
    // the header states.
    if (rc < 0) {
        DTN_LOG(0, "getting dtc failed");
        return -1;
    }
    return rc;
}

} // namespace

// Fills buffer with one heap record per "data-record" element, in order. It stops at the first
// element that lacks "phy-req-id" or "data" text or holds non-hex data, and keeps the records
// taken before that stop. Returns the sum of their data lengths capped at INT32_MAX. Returns -2,
// leaving buffer untouched, when there is no body.uds.data-record array, and -1 when the pointer
// array cannot be allocated.
int dtn_extract_dtc_records(const dtn_handle *h, json_object *reply, DiagTunnelDTCBuffer *buffer) {
    json_object *uds = nullptr, *records = nullptr;
    json_object *body = reply_body(reply);
    if (!json_object_object_get_ex(body, "uds", &uds) || !json_object_object_get_ex(uds, "data-record", &records) ||
        !json_object_is_type(records, json_type_array)) {
        DTN_LOG(0, "could not find ''data-record");
        return -2;
    }
    size_t n = json_object_array_length(records);
    DiagTunnelDTCRecord **out = nullptr;
    // An empty array leaves records NULL and count 0, and the result is 0.
    if (n > 0) {
        out = static_cast<DiagTunnelDTCRecord **>(calloc(n, sizeof *out));
        if (!out) {
            DTN_LOG(0, "Memory Allocation failed");
            return -1;
        }
    }
    size_t taken = 0;
    int64_t total = 0;
    for (; taken < n; ++taken) {
        json_object *element = json_object_array_get_idx(records, taken);
        const char *phy = dtn_json_text(element, "phy-req-id");
        const char *data = dtn_json_text(element, "data");
        if (!phy || !data) {
            DTN_LOG(0, "could not find ''data");
            break;
        }
        auto *r = static_cast<DiagTunnelDTCRecord *>(calloc(1, sizeof(DiagTunnelDTCRecord)));
        size_t length = 0;
        // The || stops at a NULL r, so r->data is assigned only when calloc succeeded.
        if (!r || !(r->data = decode_hex(data, &length))) {
            DTN_LOG(0, "Invalid data in data-record");
            free_record(r);
            break;
        }
        r->length = static_cast<int32_t>(length);
        // Without a matching configured ECU, targetAddress stays 0 and ecuName stays NULL from
        // calloc.
        if (const dtn_ecu_entry *e = dtn_find_ecu_by_phy_req_id(h, phy)) {
            r->targetAddress = e->target_address;
            r->ecuName = strdup(e->name.c_str());
            if (!r->ecuName) {
                free_record(r);
                break;
            }
        }
        // out has n slots; after a stop the remaining slots stay NULL, and count leaves them out.
        out[taken] = r;
        total += static_cast<int64_t>(length);
    }
    if (taken < n)
        DTN_LOG(0, "immature response recieved!!");
    buffer->records = out;
    buffer->count = static_cast<int32_t>(taken);
    // Example: records of 3 and 5 bytes give 8.
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

// Copies body.version into *version; -2 when the body is not an object or has no "version" text.
int dtn_extract_version(json_object *reply, std::string *version) {
    const char *v = dtn_json_text(reply_body(reply), "version");
    if (!v) {
        DTN_LOG(0, "could not find 'version'");
        return -2;
    }
    *version = v;
    return 0;
}

int dtn_extract_body(json_object *reply, DiagTunnelResponse *response) {
    json_object *body = nullptr;
    // Unlike reply_body, this accepts a "body" of any JSON type.
    if (!json_object_object_get_ex(reply, "body", &body) || !body) {
        DTN_LOG(0, "Could not get");
        return -1;
    }
    // The serialized text belongs to the json object, so it is duplicated for the caller, who
    // releases it with free().
    char *text = strdup(json_object_to_json_string(body));
    if (!text) {
        DTN_LOG(0, "Memory Allocation failed");
        return -1;
    }
    response->response = text;
    response->status = 0;
    return 0;
}

extern "C" DTN_API int32_t DiagTunnel_ReadDTCInfo(dtn_handle *h, int32_t target, uint32_t subfunction,
                                                  uint32_t status_mask, DiagTunnelDTCBuffer *buffer) {
    // This form has no DTC number or record number; both reach dtn_build_uds as 0.
    return dtn_c_boundary(-1, [&] { return read_dtc(h, target, subfunction, status_mask, 0, 0, buffer); });
}

extern "C" DTN_API int32_t DiagTunnel_ReadDTCInfoByDTCAndRecordNumber(dtn_handle *h, int32_t target,
                                                                      uint32_t subfunction, uint32_t dtc_number,
                                                                      uint8_t record_number,
                                                                      DiagTunnelDTCBuffer *buffer) {
    // The status mask is passed as 0, so a sub-function that takes a mask is refused with -3
    // before anything is sent.
    return dtn_c_boundary(-1, [&] { return read_dtc(h, target, subfunction, 0, dtc_number, record_number, buffer); });
}

namespace {

// The "version" payload: the configured object, for a CAN ECU's J1939 signals with its interface name.
json_ptr version_payload(const dtn_ecu_entry &e) {
    // For a CAN ECU whose configured version has "j1939", the payload is {"j1939": a copy of it
    // plus "ifname"}; otherwise it is a deep copy of the whole configured version object. Copying
    // leaves the handle's configuration unchanged when "ifname" is added, and lets body own
    // everything it holds.
    json_object *j1939 = nullptr;
    if (e.type == DTN_TP_CAN && json_object_object_get_ex(e.version.get(), "j1939", &j1939)) {
        json_object *copy = nullptr;
        // The copy must be an object, since "ifname" is added to it as a member.
        if (json_object_deep_copy(j1939, &copy, nullptr) != 0 || !json_object_is_type(copy, json_type_object)) {
            json_object_put(copy);
            DTN_LOG(0, "Invalid object");
            return nullptr;
        }
        json_ptr signals(copy);
        json_ptr wrap(json_object_new_object());
        if (!wrap || json_object_object_add(signals.get(), "ifname", json_object_new_string(e.ifname.c_str())) != 0) {
            DTN_LOG(0, "Unable to add 'ifname' into version JSON message");
            return nullptr;
        }
        if (json_object_object_add(wrap.get(), "j1939", signals.get()) != 0)
            return nullptr;
        signals.release(); // owned by wrap now
        return wrap;
    }
    json_object *copy = nullptr;
    if (json_object_deep_copy(e.version.get(), &copy, nullptr) != 0)
        return nullptr;
    return json_ptr(copy);
}

// Checks the handle and the buffer arguments before building anything. Only a reply that yields
// "version" fills the buffer. dtn_exchange's result is returned unchanged, so -2 and -5 reach the
// caller, unlike in read_dtc.
int32_t read_version(dtn_handle *h, int32_t target, uint8_t *buffer, uint32_t size) {
    dtn_log_version();
    if (!h) {
        DTN_LOG(0, "Invalid UDS Handler");
        return -1;
    }
    if (size == 0) {
        DTN_LOG(0, "versionBufferSize is zero");
        return -1;
    }
    if (!buffer) {
        DTN_LOG(0, "versionBuffer is NULL");
        return -1;
    }
    dtn_ecu_entry *entry = nullptr;
    json_ptr tp = dtn_build_transport(h, target, &entry);
    if (!tp)
        return -1;
    if (!entry->version) {
        // Never an empty payload: the agent could not tell what to read.
        DTN_LOG(0, "No ecu version information available");
        return -1;
    }
    json_ptr payload = version_payload(*entry);
    if (!payload)
        return -1;
    // The target text always comes from short_target_text here; there is no separate all-ECU text
    // as in read_dtc.
    json_ptr body = dtn_build_body(entry, short_target_text(target).c_str(), std::move(tp));
    if (!body || json_object_object_add(body.get(), "version", payload.get()) != 0) {
        DTN_LOG(0, "Could not add 'version' to JSON");
        return -1;
    }
    payload.release(); // owned by body now
    std::string version;
    int rc = dtn_exchange(h, std::move(body), 2, [&](json_object *reply) { return dtn_extract_version(reply, &version); });
    // Example: version "1.2.3" with size 3 copies "1.2" and no terminating zero; the rest of
    // buffer is left as it was, also on failure.
    if (rc == 0)
        memcpy(buffer, version.data(), std::min<size_t>(version.size(), size));
    return rc;
}

// Sends a one-command routine named ClearDTC_Routine: service 0x14, an empty subfn, and the group
// as data (0x123 gives "0x000123"). The reply body is returned as text in response.
int32_t clear_dtc(dtn_handle *h, int32_t target, uint32_t group, DiagTunnelResponse *response) {
    dtn_log_version();
    if (!h) {
        DTN_LOG(0, "Invalid UDS Handler");
        return -1;
    }
    if (!response) {
        DTN_LOG(0, "Invalid response buffer");
        return -1;
    }
    char data[16];
    snprintf(data, sizeof data, "0x%06X", group);
    json_ptr command(json_object_new_object());
    json_ptr commands(json_object_new_array());
    // json_object_object_add and json_object_array_add return nonzero on failure, and the || chain
    // stops at the first one that fails.
    if (!command || !commands || json_object_object_add(command.get(), "command", json_object_new_string("ClearDTC")) ||
        json_object_object_add(command.get(), "service", json_object_new_string("0x14")) ||
        json_object_object_add(command.get(), "subfn", json_object_new_string("")) ||
        json_object_object_add(command.get(), "data", json_object_new_string(data)) ||
        json_object_array_add(commands.get(), command.get())) {
        DTN_LOG(0, "Could not create JSON Command");
        return -1;
    }
    // Each release follows its successful add, so a failure at any later step frees everything
    // built so far through the json_ptrs.
    command.release(); // owned by the array now
    dtn_ecu_entry *entry = nullptr;
    json_ptr tp = dtn_build_transport(h, target, &entry);
    if (!tp) {
        DTN_LOG(0, "Could not get Transport Information");
        return -1;
    }
    char target_text[16];
    // Here the target gets six digits, e.g. 0x7E0 becomes "0x0007E0", unlike the four-digit
    // short_target_text of the DTC and version reads.
    snprintf(target_text, sizeof target_text, "0x%06X", static_cast<unsigned>(target));
    json_ptr body = dtn_build_body(entry, target_text, std::move(tp));
    json_ptr routine(json_object_new_object());
    if (!body || !routine ||
        json_object_object_add(routine.get(), "name", json_object_new_string("ClearDTC_Routine")) ||
        json_object_object_add(routine.get(), "commands", commands.get())) {
        DTN_LOG(0, "Could not create JSON Command");
        return -1;
    }
    commands.release(); // owned by the routine now
    if (json_object_object_add(body.get(), "routine", routine.get()) != 0) {
        DTN_LOG(0, "Could not create JSON Command");
        return -1;
    }
    routine.release(); // owned by body now
    // dtn_exchange's result is returned as it is: 0 with response filled, or its failure code.
    return dtn_exchange(h, std::move(body), 3, [&](json_object *reply) { return dtn_extract_body(reply, response); });
}

} // namespace

extern "C" DTN_API int32_t DiagTunnel_ReadECUVersionInformation(dtn_handle *h, int32_t target, uint8_t *buffer,
                                                                uint32_t size) {
    return dtn_c_boundary(-1, [&] { return read_version(h, target, buffer, size); });
}

extern "C" DTN_API int32_t DiagTunnelClearDTC(dtn_handle *h, int32_t target, uint32_t group,
                                              DiagTunnelResponse *response) {
    return dtn_c_boundary(-1, [&] { return clear_dtc(h, target, group, response); });
}
