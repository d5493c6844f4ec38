// Request bodies of orvix.fleetwise-query: the "uds" payload, transport objects and the body frame.
#include <cstdio>

#include "internal.h"

namespace {

// Decides what extra data a sub-function's request carries. REC_NONE sends no data-record;
// REC_MASK sends a list of status-mask names; REC_DTC sends a DTC number; REC_RECORD sends a
// record number; REC_BOTH sends both. REC_REFUSED marks numbers that dtn_subfunction_name rejects.
enum record_class { REC_NONE, REC_MASK, REC_DTC, REC_RECORD, REC_BOTH, REC_REFUSED };

// One row per sub-function number: the name sent in the request and the record class that shapes
// its data-record.
struct subfunction_info {
    const char *name;
    record_class record;
};

// ReadDTCInformation sub-functions 1 to 25; the agent uses the same names.
const subfunction_info subfunctions[26] = {
    {nullptr, REC_REFUSED},
    {"UDS_REPORT_NO_DTC_BY_STATUS_MASK", REC_MASK},
    {"UDS_REPORT_DTC_BY_STATUS_MASK", REC_MASK},
    {"UDS_REPORT_DTC_SNAPSHOT_IDENTIFICATION", REC_NONE},
    {"UDS_REPORT_DTC_SNAPSHOT_RECORD_BY_DTC_NUMBER", REC_BOTH},
    {"UDS_REPORT_DTC_STORED_DATA_BY_RECORD_NUMBER", REC_RECORD},
    {"UDS_REPORT_DTC_EXT_DATA_RECORD_BY_DTC_NUMBER", REC_BOTH},
    {"UDS_REPORT_NO_DTC_BY_SEVERITY_MASK_RECORD", REC_REFUSED},
    {"UDS_REPORT_DTC_BY_SEVERITY_MASK_RECORD", REC_REFUSED},
    {"UDS_REPORT_SEVERITY_INFORMATION_OF_DTC", REC_DTC},
    {"UDS_REPORT_SUPPORTED_DTCS", REC_NONE},
    {"UDS_REPORT_FIRST_TEST_FAILED_DTC", REC_NONE},
    {"UDS_REPORT_FIRST_CONFIRMED_DTC", REC_NONE},
    {"UDS_REPORT_MOST_RECENT_TEST_FAILED_DTC", REC_NONE},
    {"UDS_REPORT_MOST_RECENT_CONFIRMED_DTC", REC_NONE},
    {"UDS_REPORT_MIRROR_MR_DTC_BY_STATUS_MASK", REC_MASK},
    {"UDS_REPORT_MIRROR_MR_DTC_EXT_DATA_RECORD_BY_DTC", REC_BOTH},
    {"UDS_REPORT_NO_MIRROR_MR_DTC_BY_STATUS_MASK", REC_MASK},
    {"UDS_REPORT_NO_EMISSION_OBD_DTC_BY_STATUS_MASK", REC_MASK},
    {"UDS_REPORT_EMISSION_OBD_DTC_BY_STATUS_MASK", REC_MASK},
    {"UDS_REPORT_DTC_FAULT_DETECTION_COUNTER", REC_NONE},
    {"UDS_REPORT_DTC_WITH_PERMANENT_STATUS", REC_NONE},
    {"UDS_REPORT_DTC_EXT_DATA_RECORD_BY_RECORD_NUMBER", REC_RECORD},
    {"UDS_REPORT_USER_DEF_MR_DTC_BY_STATUS_MASK", REC_REFUSED},
    {"UDS_REPORT_USER_DEF_MR_DTC_SNAP_REC_BY_DTC", REC_REFUSED},
    {"UDS_REPORT_USER_DEF_MR_DTC_EXT_DATA_REC_BY_DTC", REC_REFUSED},
};

// Indexed by bit position in the status mask: bit 0 (value 0x01) maps to the first name, through
// bit 7 (0x80), which maps to the last.
const char *const status_mask_names[8] = {
    "UDS_STATUS_MASK_TEST_FAILED",
    "UDS_STATUS_MASK_TEST_FAILED_THIS_OP_CYCLE",
    "UDS_STATUS_MASK_PENDING_DTC",
    "UDS_STATUS_MASK_CONFIRMED_DTC",
    "UDS_STATUS_MASK_TEST_NOT_COMPLETED_SINCE_LAST_CLEAR",
    "UDS_STATUS_MASK_TEST_FAILED_SINCE_LAST_CLEAR",
    "UDS_STATUS_MASK_TEST_NOT_COMPLETED_THIS_OP_CYCLE",
    "UDS_STATUS_MASK_WARNING_INDICATOR_REQUESTED",
};

// If the add fails, the new string is released so it does not leak, and failure is logged. A false
// result tells the caller to drop its object, which its json_ptr then frees.
bool add_text(json_object *obj, const char *key, const char *value, const char *failure) {
    json_object *v = json_object_new_string(value);
    if (!v || json_object_object_add(obj, key, v) != 0) {
        json_object_put(v);
        DTN_LOG(0, "%s", failure);
        return false;
    }
    return true;
}

// Each field is sent as the entry's stored text, unchanged. Any failed add drops the half-built
// object.
json_ptr can_object(const dtn_ecu_entry &e) {
    json_ptr o(json_object_new_object());
    if (!o || !add_text(o.get(), "ifname", e.ifname.c_str(), "Could not add 'ifname' to JSON") ||
        !add_text(o.get(), "func-addr", e.func_addr.c_str(), "Could not add 'func-addr' to JSON") ||
        !add_text(o.get(), "phy-req-id", e.phy_req_id.c_str(), "Could not add 'phy-req-id' to JSON") ||
        !add_text(o.get(), "phy-resp-id", e.phy_resp_id.c_str(), "Could not add 'phy-resp-id' to JSON") ||
        !add_text(o.get(), "st-min", e.st_min.c_str(), "Could not add 'st-min' to JSON") ||
        !add_text(o.get(), "bsize", e.bsize.c_str(), "Could not add 'bsize' to JSON"))
        return nullptr;
    return o;
}

// Same as the CAN object, except bus-id replaces ifname and there is no st-min or bsize.
json_ptr ioc_object(const dtn_ecu_entry &e) {
    json_ptr o(json_object_new_object());
    if (!o || !add_text(o.get(), "bus-id", e.bus_id.c_str(), "Could not add 'bus-id' to JSON") ||
        !add_text(o.get(), "func-addr", e.func_addr.c_str(), "Could not add 'func-addr' to JSON") ||
        !add_text(o.get(), "phy-req-id", e.phy_req_id.c_str(), "Could not add 'phy-req-id' to JSON") ||
        !add_text(o.get(), "phy-resp-id", e.phy_resp_id.c_str(), "Could not add 'phy-resp-id' to JSON"))
        return nullptr;
    return o;
}

json_ptr doip_object(const dtn_ecu_entry &e) {
    json_ptr o(json_object_new_object());
    if (!o || !add_text(o.get(), "sa", e.sa.c_str(), "Could not add 'sa' to JSON") ||
        !add_text(o.get(), "ta", e.ta.c_str(), "Could not add 'ta' to JSON") ||
        !add_text(o.get(), "gw-ip", e.gw_ip.c_str(), "Could not add 'gw-ip' to JSON"))
        return nullptr;
    return o;
}

// A null result reaches dtn_build_transport, which logs it as a missing tp blob.
json_ptr transport_object(const dtn_ecu_entry &e) {
    switch (e.type) {
    case DTN_TP_CAN: return can_object(e);
    case DTN_TP_IOC: return ioc_object(e);
    case DTN_TP_DOIP: return doip_object(e);
    default: return nullptr; // no transport object is defined for CAN FD
    }
}

} // namespace

// Example: 2 gives "UDS_REPORT_DTC_BY_STATUS_MASK". 0, 7, 8 and 23 to 25 are refused, and 26 or
// above is out of range; all of these give null.
const char *dtn_subfunction_name(uint32_t subfunction) {
    if (subfunction >= std::size(subfunctions) || subfunctions[subfunction].record == REC_REFUSED)
        return nullptr;
    return subfunctions[subfunction].name;
}

// True only for REC_MASK rows: 1, 2, 15, 17, 18 and 19. Refused and out-of-range numbers give
// false.
bool dtn_subfunction_takes_mask(uint32_t subfunction) {
    return subfunction < std::size(subfunctions) && subfunctions[subfunction].record == REC_MASK;
}

// Builds {"SID":"0x19","subfunction":name}. Unless the class is REC_NONE, it also adds a
// "data-record" with a type and a record. Arguments that the class does not use are ignored.
json_ptr dtn_build_uds(uint32_t subfunction, uint32_t status_mask, uint32_t dtc_number, uint32_t record_number) {
    record_class rc = REC_NONE; // an unknown number is sent without a data-record
    const char *name = dtn_subfunction_name(subfunction);
    // A refused or unknown number is still built, with an empty subfunction text and no
    // data-record, instead of failing.
    if (!name)
        DTN_LOG(1, "Invalid subfunction");
    else
        rc = subfunctions[subfunction].record;
    json_ptr uds(json_object_new_object());
    if (!uds) {
        DTN_LOG(0, "Could not create new JSON Message");
        return nullptr;
    }
    if (!add_text(uds.get(), "SID", "0x19", "Could not add 'SID' to JSON") ||
        !add_text(uds.get(), "subfunction", name ? name : "", "Could not add 'subfunction' to JSON"))
        return nullptr;
    if (rc == REC_NONE)
        return uds;

    json_ptr record;
    const char *type = nullptr;
    char text[16];
    switch (rc) {
    case REC_DTC:
        type = "DTC";
        // The DTC is printed as at least six uppercase hex digits: 0x12AB gives "0012AB".
        snprintf(text, sizeof text, "%06X", dtc_number);
        record.reset(json_object_new_string(text));
        break;
    case REC_RECORD:
        type = "RECORD";
        // The record number gets at least two hex digits: 5 gives "05".
        snprintf(text, sizeof text, "%02X", record_number);
        record.reset(json_object_new_string(text));
        break;
    case REC_BOTH:
        type = "DTC_AND_RECORD";
        // The two values are joined without a separator: DTC 0x12AB and record 5 give "0012AB05".
        snprintf(text, sizeof text, "%06X%02X", dtc_number, record_number);
        record.reset(json_object_new_string(text));
        break;
    // Only REC_MASK reaches this branch, because refused numbers became REC_NONE above. Each set
    // bit among the low eight adds its name in bit order. So 0x09 gives the bit 0 and bit 3 names,
    // bits above 7 are ignored, and 0 gives an empty array.
    default: {
        type = "STATUS_MASK";
        record.reset(json_object_new_array());
        if (!record) {
            DTN_LOG(0, "Could not create json array");
            return nullptr;
        }
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (!(status_mask & (1u << bit)))
                continue;
            json_object *n = json_object_new_string(status_mask_names[bit]);
            if (!n || json_object_array_add(record.get(), n) != 0) {
                json_object_put(n);
                DTN_LOG(0, "Could not get Mask");
                return nullptr;
            }
        }
        break;
    }
    }
    json_ptr data_record(json_object_new_object());
    // The string branches do not check their allocation, so a null record is caught here along
    // with data_record.
    if (!record || !data_record) {
        DTN_LOG(0, "Could not create new JSON Message");
        return nullptr;
    }
    if (!add_text(data_record.get(), "type", type, "Could not add 'type' to JSON"))
        return nullptr;
    // If the add fails, record keeps the value and frees it on return.
    if (json_object_object_add(data_record.get(), "record", record.get()) != 0) {
        DTN_LOG(0, "Could not add 'record' to JSON");
        return nullptr;
    }
    record.release(); // owned by data_record now
    if (json_object_object_add(uds.get(), "data-record", data_record.get()) != 0) {
        DTN_LOG(0, "Could not add 'data-record' to JSON");
        return nullptr;
    }
    data_record.release(); // owned by uds now
    return uds;
}

// Both tables share one index order, so 2 gives "DOIP" with key "doip". When key is given, the
// lowercase member name is copied into it. Types outside 0..3 give null and leave key untouched.
const char *dtn_transport_mode(int type, char *key, size_t size) {
    static const char *const modes[] = {"CAN", "CANFD", "DOIP", "IOC"};
    static const char *const keys[] = {"can", "canfd", "doip", "ioc"};
    if (type < 0 || type > 3)
        return nullptr;
    if (key && size)
        snprintf(key, size, "%s", keys[type]);
    return modes[type];
}

// dtn_find_ecu must accept the address, including -1, before anything is built. For -1 the
// transport is an array built from h->ecus; otherwise it is a single object for the ECU that was
// found.
json_ptr dtn_build_transport(dtn_handle *h, int32_t target_address, dtn_ecu_entry **entry) {
    dtn_ecu_entry *e = dtn_find_ecu(h, target_address);
    if (!e) {
        DTN_LOG(0, "Could not find tragetAddress=%d", target_address);
        return nullptr;
    }
    json_ptr tp;
    if (target_address == -1) {
        tp.reset(json_object_new_array());
        if (!tp) {
            DTN_LOG(0, "Could not create json array");
            return nullptr;
        }
        for (const auto &ecu : h->ecus) {
            // Only CAN and IOC ECUs join the array. A list with none of them still returns an
            // empty array.
            if (ecu.type != DTN_TP_CAN && ecu.type != DTN_TP_IOC)
                continue;
            json_ptr one = transport_object(ecu);
            // The array takes one only on success; otherwise one frees it when the function
            // returns.
            if (!one || json_object_array_add(tp.get(), one.get()) != 0) {
                DTN_LOG(0, "Could not get tp blob");
                return nullptr;
            }
            one.release(); // owned by the array now
        }
    } else {
        tp = transport_object(*e);
    }
    // Also catches an ECU whose type has no transport object, such as CAN FD.
    if (!tp) {
        DTN_LOG(0, "Could not get tp blob");
        return nullptr;
    }
    // *entry is written only on success, so on failure the caller's pointer keeps its old value.
    if (entry)
        *entry = e;
    return tp;
}

// Builds {"mode":..., "targetAddress":..., <key>: transport}, where a DoIP entry uses "DOIP" and
// the key "doip". transport is taken by value, so on any failure it is freed here.
json_ptr dtn_build_body(const dtn_ecu_entry *entry, const char *target_text, json_ptr transport) {
    // Eight bytes fit the longest key, "canfd", plus its terminator.
    char key[8];
    const char *mode = dtn_transport_mode(entry->type, key, sizeof key);
    if (!mode) {
        DTN_LOG(0, "Could not get tp mode");
        return nullptr;
    }
    json_ptr body(json_object_new_object());
    if (!body) {
        DTN_LOG(0, "Could not create new JSON Message");
        return nullptr;
    }
    if (!add_text(body.get(), "mode", mode, "Could not add 'mode' to JSON") ||
        !add_text(body.get(), "targetAddress", target_text, "Could not add 'targetAddress' to JSON"))
        return nullptr;
    if (json_object_object_add(body.get(), key, transport.get()) != 0) {
        DTN_LOG(0, "Could not get tp blob");
        return nullptr;
    }
    transport.release(); // owned by body now
    return body;
}
