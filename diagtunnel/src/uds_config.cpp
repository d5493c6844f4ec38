// UDS configuration file: the ECU table, the broadcast entry and the lookups.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Maps the "type" text to a transport by exact, case-sensitive match. "can", "CanFd" or an unknown
// word such as "FOO" all become DTN_TP_CAN, so such an entry must then carry a complete "can"
// object.
int transport_type(const char *text) {
    if (strcmp(text, "CANFD") == 0)
        return DTN_TP_CANFD;
    if (strcmp(text, "DOIP") == 0)
        return DTN_TP_DOIP;
    if (strcmp(text, "IOC") == 0)
        return DTN_TP_IOC;
    return DTN_TP_CAN; // "CAN" and every other text
}

// Copies the required text members of obj into the fields; logs the first missing one.
bool copy_required(json_object *obj, std::initializer_list<std::pair<const char *, std::string *>> members,
                   const char *const *missing_texts) {
    // i walks members and missing_texts in step, so missing_texts needs at least as many entries
    // as members, in the same order.
    size_t i = 0;
    for (const auto &[key, field] : members) {
        const char *v = dtn_json_text(obj, key);
        // Stops at the first absent member. Fields before it are already filled, later ones keep
        // their old text, and the caller drops the entry.
        if (!v) {
            DTN_LOG(0, "%s", missing_texts[i]);
            return false;
        }
        *field = v;
        ++i;
    }
    return true;
}

// Fills e's transport fields from the object named after e.type, so transport_type must have set
// e.type first.
bool read_transport(json_object *element, dtn_ecu_entry &e) {
    json_object *tp = nullptr;
    switch (e.type) {
    case DTN_TP_CAN: {
        static const char *const missing[] = {"could not find 'ifname'", "could not find 'func-addr'",
                                              "could not find 'phy-req-id'", "could not find 'phy-resp-id'"};
        json_object_object_get_ex(element, "can", &tp);
        if (!copy_required(tp, {{"ifname", &e.ifname}, {"func-addr", &e.func_addr},
                                {"phy-req-id", &e.phy_req_id}, {"phy-resp-id", &e.phy_resp_id}},
                           missing))
            return false;
        // st-min and bsize are optional and an absent one becomes "0x00". BRAKES in the test table
        // gets both defaults, while ENGINE keeps its "0x0A" and "0x08".
        const char *st = dtn_json_text(tp, "st-min");
        const char *bs = dtn_json_text(tp, "bsize");
        e.st_min = st ? st : "0x00";
        e.bsize = bs ? bs : "0x00";
        return true;
    }
    case DTN_TP_IOC: {
        static const char *const missing[] = {"could not find 'bus-id'", "could not find 'func-addr'",
                                              "could not find 'phy-req-id'", "could not find 'phy-resp-id'"};
        json_object_object_get_ex(element, "ioc", &tp);
        return copy_required(tp, {{"bus-id", &e.bus_id}, {"func-addr", &e.func_addr},
                                  {"phy-req-id", &e.phy_req_id}, {"phy-resp-id", &e.phy_resp_id}},
                             missing);
    }
    case DTN_TP_DOIP: {
        static const char *const missing[] = {"could not find 'sa", "could not find 'ta", "could not find 'gw-ip"};
        json_object_object_get_ex(element, "doip", &tp);
        return copy_required(tp, {{"sa", &e.sa}, {"ta", &e.ta}, {"gw-ip", &e.gw_ip}}, missing);
    }
    default: return true; // CAN FD reads no transport object
    }
}

// An entry without "ecu_version", or with a non-object there, is still accepted with an empty
// version; only one holding both "uds" and "j1939" is refused.
bool read_version(json_object *element, dtn_ecu_entry &e) {
    json_object *version = nullptr;
    if (!json_object_object_get_ex(element, "ecu_version", &version) ||
        !json_object_is_type(version, json_type_object)) {
        DTN_LOG(0, "No ecu version information available");
        return true;
    }
    DTN_LOG(2, "%s", json_object_to_json_string(version));
    // With nullptr as the value pointer, json-c only reports whether the member exists. Its type
    // is not checked, so an empty "uds": [] and an empty "j1939": {} still count.
    bool has_uds = json_object_object_get_ex(version, "uds", nullptr);
    bool has_j1939 = json_object_object_get_ex(version, "j1939", nullptr);
    if (!has_uds)
        DTN_LOG(2, "No uds ecu version information available");
    if (!has_j1939)
        DTN_LOG(2, "No j1939 ecu version information available");
    if (has_uds && has_j1939) {
        DTN_LOG(0, "Both J1939 and UDS can not be used to get the ECU version information");
        return false;
    }
    json_object *copy = nullptr;
    // The deep copy gives the entry its own tree, independent of the document root was parsed
    // into; a failed copy drops the entry.
    if (json_object_deep_copy(version, &copy, nullptr) != 0)
        return false;
    e.version.reset(copy);
    DTN_LOG(2, "%s", json_object_to_json_string(copy));
    return true;
}

// One element of "configs"; false when it is skipped.
bool read_ecu(json_object *element, dtn_ecu_entry &e) {
    // The three required members are checked in the order "type", "targetAddress", "name". A
    // missing one ends the read before any transport object is looked at.
    const char *type = dtn_json_text(element, "type");
    if (!type) {
        DTN_LOG(0, "Could not parse 'type'");
        return false;
    }
    e.type = transport_type(type);
    const char *ta = dtn_json_text(element, "targetAddress");
    if (!ta) {
        DTN_LOG(0, "Could not parse ");
        return false;
    }
    // strtol with base 16 accepts an optional 0x prefix: "0x7E0" gives 2016 and "0x10" gives 16.
    // Text with no hex digits gives 0.
    e.target_address = static_cast<int32_t>(strtol(ta, nullptr, 16));
    DTN_LOG(2, "Parsing %04X address\n", static_cast<unsigned>(e.target_address));
    const char *name = dtn_json_text(element, "name");
    if (!name) {
        DTN_LOG(0, "Could not parse ");
        return false;
    }
    e.name = name;
    // The transport is read before the version, so an entry refused for its version has filled
    // transport fields, but the caller discards the whole entry.
    return read_transport(element, e) && read_version(element, e);
}

} // namespace

int dtn_load_uds_config(dtn_handle *h, const char *path) {
    // A null path and an unreadable or unparsable file both end here with -1, adding nothing to h.
    json_ptr root(path ? json_object_from_file(path) : nullptr);
    if (!root) {
        DTN_LOG(0, "Config failure");
        return -1;
    }
    json_object *configs = nullptr;
    // A missing or non-array "configs" returns -1 without a log line and leaves the broadcast
    // entry untouched.
    if (!json_object_object_get_ex(root.get(), "configs", &configs) || !json_object_is_type(configs, json_type_array))
        return -1;
    size_t n = json_object_array_length(configs);
    bool ioc_seen = false;
    for (size_t i = 0; i < n; ++i) {
        // Each element gets a fresh entry, so a skipped element leaves no partial fields in later
        // ones.
        dtn_ecu_entry e;
        if (!read_ecu(json_object_array_get_idx(configs, i), e))
            continue;
        // Only kept entries count. In the test table, GATEWAY makes the broadcast entry IOC.
        ioc_seen = ioc_seen || e.type == DTN_TP_IOC;
        // Entries are appended in file order and duplicates are kept. Lookups return the first
        // match, so ENGINE_TWIN at 0x7E0 is shadowed by ENGINE.
        h->ecus.push_back(std::move(e));
    }
    // The broadcast entry is rebuilt from scratch with no transport fields. Its target address -1
    // is the key dtn_find_ecu reserves for it.
    h->broadcast = dtn_ecu_entry{};
    h->broadcast.type = ioc_seen ? DTN_TP_IOC : DTN_TP_CAN;
    h->broadcast.target_address = -1;
    return 0;
}

// Returns a pointer into h->ecus or to h->broadcast. Pointers into the vector stay valid only
// while the vector does not grow.
dtn_ecu_entry *dtn_find_ecu(dtn_handle *h, int32_t target_address) {
    // -1 is tested first, so it always means the broadcast entry, even if a table entry parsed to
    // the same value.
    if (target_address == -1)
        return &h->broadcast;
    for (auto &e : h->ecus)
        if (e.target_address == target_address)
            return &e;
    return nullptr;
}

// Compares the stored text exactly: "0x7E0" matches ENGINE, but "0x07E0" or "0x7e0" do not. DOIP
// and CAN FD entries are never returned.
const dtn_ecu_entry *dtn_find_ecu_by_phy_req_id(const dtn_handle *h, const char *phy_req_id) {
    for (const auto &e : h->ecus)
        if ((e.type == DTN_TP_CAN || e.type == DTN_TP_IOC) && e.phy_req_id == phy_req_id)
            return &e;
    return nullptr;
}

void dtn_dump_ecus(const dtn_handle *h) {
    // Below debug level 2 it returns before walking the table or building any JSON text.
    if (dtn_dbg_level < 2)
        return;
    for (const auto &e : h->ecus) {
        DTN_LOG(2, "Target Address: 0x%04X\n", static_cast<unsigned>(e.target_address));
        DTN_LOG(2, "ECU Version Information: %s\n", e.version ? json_object_to_json_string(e.version.get()) : "null");
        DTN_LOG(2, "TP Info:");
        // IOC and CAN FD entries print only their address and version lines.
        if (e.type == DTN_TP_CAN) {
            DTN_LOG(2, "CAN Interface Name %s:", e.ifname.c_str());
            DTN_LOG(2, "Request ID:%s", e.phy_req_id.c_str());
            DTN_LOG(2, "Response ID:%s", e.phy_resp_id.c_str());
            DTN_LOG(2, "Block Size:%s", e.bsize.c_str());
            DTN_LOG(2, "Sepeartion :%s", e.st_min.c_str());
        } else if (e.type == DTN_TP_DOIP) {
            DTN_LOG(2, "GW IP Address: %s", e.gw_ip.c_str());
            DTN_LOG(2, "SA: %s", e.sa.c_str());
            DTN_LOG(2, "TA: %s", e.ta.c_str());
        }
    }
}

// Names match case-insensitively, so "engine" finds ENGINE, and the first match wins. -1 covers a
// null argument as well as an unknown name.
extern "C" DTN_API int32_t DiagTunnelGetTargetAddressFromECUName(dtn_handle *h, const char *name) {
    if (!h || !name)
        return -1;
    for (const auto &e : h->ecus)
        if (strcasecmp(e.name.c_str(), name) == 0)
            return e.target_address;
    return -1;
}

// The unsigned argument is reinterpreted as int32_t, so 0x7E0 finds ENGINE. The returned text
// belongs to the entry's std::string and must not be freed by the caller.
extern "C" DTN_API const char *DiagTunnelGetECUNameFromTargetAddress(dtn_handle *h, uint32_t target_address) {
    if (!h)
        return nullptr;
    for (const auto &e : h->ecus)
        if (e.target_address == static_cast<int32_t>(target_address))
            return e.name.c_str();
    return nullptr;
}
