// Request parsing and job dispatch: one "orvix.fleetwise-query" message becomes a pending request,
// queued for the worker.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay.h"

namespace {

// Indexed by report number. Slot 0 is null so that 0 can mean "no match" in report_type_of, and
// report_type_name maps only 1 to kReportTypes.
const char *const report_types[] = {
    nullptr,
    "UDS_REPORT_NO_DTC_BY_STATUS_MASK",
    "UDS_REPORT_DTC_BY_STATUS_MASK",
    "UDS_REPORT_DTC_SNAPSHOT_IDENTIFICATION",
    "UDS_REPORT_DTC_SNAPSHOT_RECORD_BY_DTC_NUMBER",
    "UDS_REPORT_DTC_STORED_DATA_BY_RECORD_NUMBER",
    "UDS_REPORT_DTC_EXT_DATA_RECORD_BY_DTC_NUMBER",
    "UDS_REPORT_NO_DTC_BY_SEVERITY_MASK_RECORD",
    "UDS_REPORT_DTC_BY_SEVERITY_MASK_RECORD",
    "UDS_REPORT_SEVERITY_INFORMATION_OF_DTC",
    "UDS_REPORT_SUPPORTED_DTCS",
    "UDS_REPORT_FIRST_TEST_FAILED_DTC",
    "UDS_REPORT_FIRST_CONFIRMED_DTC",
    "UDS_REPORT_MOST_RECENT_TEST_FAILED_DTC",
    "UDS_REPORT_MOST_RECENT_CONFIRMED_DTC",
    "UDS_REPORT_MIRROR_MR_DTC_BY_STATUS_MASK",
    "UDS_REPORT_MIRROR_MR_DTC_EXT_DATA_RECORD_BY_DTC",
    "UDS_REPORT_NO_MIRROR_MR_DTC_BY_STATUS_MASK",
    "UDS_REPORT_NO_EMISSION_OBD_DTC_BY_STATUS_MASK",
    "UDS_REPORT_EMISSION_OBD_DTC_BY_STATUS_MASK",
    "UDS_REPORT_DTC_FAULT_DETECTION_COUNTER",
    "UDS_REPORT_DTC_WITH_PERMANENT_STATUS",
    "UDS_REPORT_DTC_EXT_DATA_RECORD_BY_RECORD_NUMBER",
    "UDS_REPORT_USER_DEF_MR_DTC_BY_STATUS_MASK",
    "UDS_REPORT_USER_DEF_MR_DTC_SNAP_REC_BY_DTC",
    "UDS_REPORT_USER_DEF_MR_DTC_EXT_DATA_REC_BY_DTC",
};
// Counts the named entries only, leaving out the null slot 0. With the 25 names listed it is 25,
// the highest valid report number.
constexpr unsigned kReportTypes = sizeof report_types / sizeof report_types[0] - 1;

// Position i is the bit 1 << i that parse_data_record sets when an array element equals that name.
// For example, the third name sets 0x04.
const char *const status_bits[8] = {
    "UDS_STATUS_MASK_TEST_FAILED",
    "UDS_STATUS_MASK_TEST_FAILED_THIS_OP_CYCLE",
    "UDS_STATUS_MASK_PENDING_DTC",
    "UDS_STATUS_MASK_CONFIRMED_DTC",
    "UDS_STATUS_MASK_TEST_NOT_COMPLETED_SINCE_LAST_CLEAR",
    "UDS_STATUS_MASK_TEST_FAILED_SINCE_LAST_CLEAR",
    "UDS_STATUS_MASK_TEST_NOT_COMPLETED_THIS_OP_CYCLE",
    "UDS_STATUS_MASK_WARNING_INDICATOR_REQUESTED",
};

// Takes a report number as report_type_of returns it. For these numbers parse_uds_info returns
// without reading a data-record; every other number needs one.
bool needs_no_record(unsigned type) {
    switch (type) {
    case 3: case 10: case 11: case 12: case 13: case 14: case 20: case 21: return true;
    default: return false;
    }
}

// Parse failures: logged at level 0; the request is dropped.
#define PARSE_FAIL(...)                                                                                \
    do {                                                                                               \
        DTN_LOG(0, __VA_ARGS__);                                                                       \
        return false;                                                                                  \
    } while (0)

// Formats a refusal reason from a format that takes exactly two size_t values. snprintf truncates
// the result to kLastErrorMax characters, so a reason never grows past that bound.
std::string bound_text(const char *fmt, size_t have, size_t most) {
    char text[kLastErrorMax + 1];
    snprintf(text, sizeof text, fmt, have, most);
    return text;
}

// What a JSON value held in memory costs, roughly: a node per value and the bytes of its texts.
size_t json_weight(json_object *v) {
    // A fixed per-value estimate that every value counts once; object members count it again for
    // their key. For example, {"a":"xy"} weighs 96 (object) + 96 + 1 (key) + 96 + 2 (string) =
    // 291.
    constexpr size_t kNode = 96;
    switch (json_object_get_type(v)) {
    case json_type_string: return kNode + static_cast<size_t>(json_object_get_string_len(v));
    case json_type_array: {
        size_t n = kNode, len = json_object_array_length(v);
        // Recurses once per nesting level of the value.
        for (size_t i = 0; i < len; ++i)
            n += json_weight(json_object_array_get_idx(v, i));
        return n;
    }
    case json_type_object: {
        size_t n = kNode;
        json_object_object_foreach(v, key, value) n += kNode + strlen(key) + json_weight(value);
        return n;
    }
    default: return kNode;
    }
}

// Returns the text past a leading 0x or 0X, otherwise the text unchanged. The text must be
// NUL-terminated; when t[0] is not '0', t[1] is never read.
const char *skip_0x(const char *t) { return (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) ? t + 2 : t; }

// Maps one hex digit in either case to 0..15 and anything else to -1. The cast to unsigned char
// before tolower keeps bytes above 127 from reaching it as negative values.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// A text or the text of a number member: "5" and 5 alike.
const char *member_text(json_object *obj, const char *key) {
    // Returns null when obj is no object, the key is missing, or the value is neither a text nor
    // an integer, so 5.0 or true count as absent. An integer yields its decimal text: 17 gives
    // "17", which hex_value then reads as 0x17, that is 23.
    json_object *v = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v))
        return nullptr;
    if (json_object_is_type(v, json_type_string) || json_object_is_type(v, json_type_int))
        return json_object_get_string(v);
    return nullptr;
}

// Fills req.record from body.uds.data-record: one mask byte for STATUS_MASK, or the bytes of a hex
// text for DTC, RECORD or DTC_AND_RECORD. Any other type returns false without a log of its own,
// and parse_uds_info logs the failure.
bool parse_data_record(json_object *msg, diag_request &req) {
    const char *type = nullptr;
    if (json_get_value(msg, json_type_string, &type, "body", "uds", "data-record", "type", SR_END) != 0)
        PARSE_FAIL("Unable to get 'type'");
    if (strcmp(type, "STATUS_MASK") == 0) {
        json_object *arr = nullptr;
        if (json_get_value(msg, json_type_array, &arr, "body", "uds", "data-record", "record", SR_END) != 0)
            PARSE_FAIL("Unable to get 'record'");
        sr_json record(arr);
        size_t n = json_object_array_length(arr);
        if (n == 0) {
            DTN_LOG(0, "Array size is zero");
            PARSE_FAIL("Invalid mask");
        }
        // Elements that are no text, or that match no status name, are skipped.
        // ["UDS_STATUS_MASK_TEST_FAILED","x"] yields 0x01, an array of unknown names yields 0 and
        // is still accepted, and a repeated name sets the same bit again.
        uint8_t mask = 0;
        for (size_t i = 0; i < n; ++i) {
            json_object *e = json_object_array_get_idx(arr, i);
            if (!json_object_is_type(e, json_type_string))
                continue;
            for (unsigned bit = 0; bit < 8; ++bit)
                if (strcmp(json_object_get_string(e), status_bits[bit]) == 0)
                    mask |= static_cast<uint8_t>(1u << bit);
        }
        // assign replaces any earlier record content with the single mask byte.
        req.record.assign(1, mask);
        return true;
    }
    if (strcmp(type, "DTC") == 0 || strcmp(type, "RECORD") == 0 || strcmp(type, "DTC_AND_RECORD") == 0) {
        const char *text = nullptr;
        if (json_get_value(msg, json_type_string, &text, "body", "uds", "data-record", "record", SR_END) != 0)
            PARSE_FAIL("Unable to get 'record'");
        // No 0x prefix is stripped here, so an odd digit count or any non-hex character fails.
        // "0A1B" appends 0x0A and 0x1B.
        if (!hex_bytes(text, strlen(text), req.record))
            PARSE_FAIL("Invalid hex text in 'record'");
        return true;
    }
    return false;
}

// A missing subfunction and an unknown name both leave type at 0 and fail the same way.
bool parse_uds_info(json_object *msg, diag_request &req) {
    const char *sub = nullptr;
    unsigned type = 0;
    if (json_get_value(msg, json_type_string, &sub, "body", "uds", "subfunction", SR_END) == 0)
        type = report_type_of(sub);
    if (type == 0)
        PARSE_FAIL("Unable to get subfunction");
    req.report_type = type;
    DTN_LOG(0, "Subfunction found");
    // Report types outside needs_no_record need body.uds.data-record as an object whose type
    // parse_data_record knows.
    if (needs_no_record(type))
        return true;
    if (!json_has_path(msg, json_type_object, "body", "uds", "data-record", SR_END))
        PARSE_FAIL("Unable to get data-record");
    if (!parse_data_record(msg, req))
        PARSE_FAIL("Unable to expand record");
    return true;
}

// level passes through hex_value (up to 8 digits) and is cut to its low byte, so "0x101" becomes
// 0x01. out is written only after all three members are read, so a failure leaves it untouched.
bool parse_security_access(json_object *sec, security_info &out) {
    const char *level = member_text(sec, "level");
    uint32_t value = 0;
    if (!level || !hex_value(level, &value))
        PARSE_FAIL("level not found in JSON message");
    const char *script = member_text(sec, "script");
    if (!script)
        PARSE_FAIL("script not found in JSON message");
    const char *location = member_text(sec, "location");
    if (!location)
        PARSE_FAIL("location not found in JSON message");
    out.level = static_cast<uint8_t>(value);
    out.script = script;
    out.location = location;
    return true;
}

// One routine command; false (logged) when it cannot be built, which refuses the request.
bool build_command(json_object *entry, routine_command &cmd) {
    // The service byte always goes first, its hex value cut to 8 bits. Both subfn and data are
    // optional and are appended after it in that order.
    const char *service = member_text(entry, "service");
    uint32_t value = 0;
    if (!service || !hex_value(service, &value))
        PARSE_FAIL("Routine command without a valid 'service'");
    cmd.request.push_back(static_cast<uint8_t>(value));
    const char *subfn = member_text(entry, "subfn");
    // A missing or empty subfn adds no byte.
    if (subfn && *subfn) {
        if (!hex_value(subfn, &value))
            PARSE_FAIL("Invalid 'subfn' %s", subfn);
        cmd.request.push_back(static_cast<uint8_t>(value));
    }
    const char *data = member_text(entry, "data");
    if (data && *data) {
        const char *digits = skip_0x(data);
        size_t n = strlen(digits);
        // The bound is checked from the digit count before any decoding. With 2 bytes already
        // present and "0x" followed by 10 digits, 2 + 5 is compared with kMaxCommandBytes. n / 2
        // rounds down, but an odd count then fails in hex_bytes.
        if (cmd.request.size() + n / 2 > kMaxCommandBytes)
            PARSE_FAIL("Command of more than %zu bytes refused", kMaxCommandBytes);
        if (!hex_bytes(digits, n, cmd.request))
            PARSE_FAIL("Invalid hex text in 'data'");
    }
    const char *timer = member_text(entry, "timer");
    if (timer) {
        char *end = nullptr;
        unsigned long t = strtoul(timer, &end, 10);
        // timer is decimal, not hex, and must consist of whole digits up to 3600; "10s" and ""
        // fail. A missing timer leaves cmd.timer as constructed.
        if (end == timer || *end || t > 3600)
            PARSE_FAIL("Invalid 'timer' %s", timer);
        cmd.timer = static_cast<unsigned>(t);
    }
    return true;
}

// On a false return, a non-empty too_big means a bound was exceeded and the request is refused
// with that reason. An empty too_big means a parse failure that has already been logged.
bool parse_routine(json_object *msg, diag_request &req, std::string &too_big) {
    json_object *arr = nullptr;
    // Counted before the commands are copied or built.
    json_object *body = nullptr, *routine = nullptr;
    // Checks the command count before json_get_value and before any command is built, so an array
    // of kMaxCommands + 1 entries is refused at once.
    if (json_object_object_get_ex(msg, "body", &body) && json_object_object_get_ex(body, "routine", &routine) &&
        json_object_object_get_ex(routine, "commands", &arr) && json_object_is_type(arr, json_type_array) &&
        json_object_array_length(arr) > kMaxCommands) {
        too_big = bound_text("Routine of %zu commands refused: at most %zu", json_object_array_length(arr), kMaxCommands);
        return false;
    }
    arr = nullptr;
    if (json_get_value(msg, json_type_array, &arr, "body", "routine", "commands", SR_END) != 0)
        PARSE_FAIL("No Command property");
    sr_json commands(arr);
    size_t n = json_object_array_length(arr);
    for (size_t i = 0; i < n; ++i) {
        // A command that cannot be built fails the whole request, unlike the security cases below,
        // which keep the earlier commands.
        auto cmd = std::make_unique<routine_command>();
        if (!build_command(json_object_array_get_idx(arr, i), *cmd))
            return false;
        // request[0] exists because build_command pushes the service byte before it can succeed.
        if (cmd->request[0] == 0x27) {
            json_object *sec = nullptr;
            json_object *routine = nullptr;
            bool have = json_object_object_get_ex(msg, "body", &routine) &&
                        json_object_object_get_ex(routine, "routine", &routine) &&
                        json_object_is_type(routine, json_type_object) &&
                        json_object_object_get_ex(routine, "security_access", &sec) &&
                        json_object_is_type(sec, json_type_object);
            if (!have) {
                DTN_LOG(0, "No security_access property");
                break;  // this command and those after it are dropped; the request goes on
            }
            // Only the first command starting with 0x27 parses security_access; later ones reuse
            // req.security.
            if (!req.security) {
                auto info = std::make_unique<security_info>();
                if (!parse_security_access(sec, *info)) {
                    DTN_LOG(0, "Failed to parse Security information");
                    break;
                }
                req.security = std::move(info);
            }
        }
        req.commands.push_back(std::move(cmd));
    }
    return true;
}

// Fills version_request from body.version. A uds array is tried first and a j1939 object only when
// that path is absent; if neither yields a value, the request fails.
bool parse_version(json_object *msg, diag_request &req) {
    json_object *copy = nullptr;
    if (json_has_path(msg, json_type_array, "body", "version", "uds", SR_END)) {
        if (json_get_value(msg, json_type_array, &copy, "body", "version", "uds", SR_END) != 0)
            DTN_LOG(0, "'uds' not found in version JSON message");
        else
            req.version_kind = VERSION_UDS;
    } else if (json_has_path(msg, json_type_object, "body", "version", "j1939", SR_END)) {
        json_object *version = nullptr;
        json_object_object_get_ex(msg, "body", &version);
        json_object_object_get_ex(version, "version", &version);
        json_object *j = nullptr;
        // A typed object read yields the deepest object on the path, so the value itself is checked.
        if (json_object_object_get_ex(version, "j1939", &j) && json_object_is_type(j, json_type_object))
            copy = json_tokener_parse(json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN));
        if (!copy)
            DTN_LOG(0, "'j1939' not found in version JSON message");
        else
            req.version_kind = VERSION_J1939;
    }
    if (!copy)
        PARSE_FAIL("No version info available");
    req.version_request.reset(copy);
    return true;
}

// One ECU channel out of a "can" object; the name of the first missing required key, or nullptr.
const char *build_channel(json_object *can, ecu_channel &ch, uint32_t *func_addr, bool *has_func) {
    // Fills ch.comm from one can object. st-min and bsize stay as constructed when absent or
    // invalid, and values above 0xFF keep only their low byte.
    const char *ifname = member_text(can, "ifname");
    if (!ifname)
        return "'ifname' not found in JSON message";
    // The name must fit together with its NUL, so a name of exactly sizeof ch.comm.ifname
    // characters is rejected.
    if (strlen(ifname) >= sizeof ch.comm.ifname)
        return "'ifname' too long";
    memcpy(ch.comm.ifname, ifname, strlen(ifname) + 1);
    DTN_LOG(2, "Interface name: %s\n", ch.comm.ifname);
    const char *req_id = member_text(can, "phy-req-id");
    if (!req_id || !hex_value(req_id, &ch.comm.req_id))
        return "phy-req-id not found in JSON message";
    // The request id is kept as written, next to its decoded value in ch.comm.req_id.
    ch.req_id_text = req_id;
    const char *resp_id = member_text(can, "phy-resp-id");
    if (!resp_id || !hex_value(resp_id, &ch.comm.resp_id))
        return "phy-resp-id not found in JSON message";
    uint32_t v = 0;
    const char *t = member_text(can, "st-min");
    if (t && hex_value(t, &v))
        ch.comm.stmin = static_cast<uint8_t>(v);
    t = member_text(can, "bsize");
    v = 0;
    if (t && hex_value(t, &v))
        ch.comm.block_size = static_cast<uint8_t>(v);
    t = member_text(can, "func-addr");
    *has_func = t && hex_value(t, func_addr);
    ch.protocol_id = 0;
    return nullptr;
}

// Keeps one functional channel per distinct address. Later ECUs with the same func-addr add
// nothing, so the first such channel supplies the interface name and protocol_id.
void add_functional_address(diag_request &req, const ecu_channel &ch, uint32_t addr) {
    for (auto &f : req.functional)
        if (f.func_addr == addr)
            return;
    functional_channel f;
    f.protocol_id = ch.protocol_id;
    f.comm.req_id = addr;
    f.comm.resp_id = 0;
    memcpy(f.comm.ifname, ch.comm.ifname, sizeof f.comm.ifname);
    f.func_addr = addr;
    req.functional.push_back(f);
}

// For any targetAddress other than "-1", can must be a single object giving one channel, and its
// func-addr is not used. For "-1", can must be an array of channels.
bool parse_can_config(json_object *msg, diag_request &req, std::string &too_big) {
    json_object *body = nullptr, *can = nullptr;
    json_object_object_get_ex(msg, "body", &body);
    if (!body || !json_object_object_get_ex(body, "can", &can))
        PARSE_FAIL("'can' not found in JSON message");
    if (req.target_address != "-1") {
        if (!json_object_is_type(can, json_type_object))
            PARSE_FAIL("'can' is no object");
        auto ch = std::make_unique<ecu_channel>();
        uint32_t func = 0;
        bool has_func = false;
        if (const char *missing = build_channel(can, *ch, &func, &has_func))
            PARSE_FAIL("%s", missing);
        req.channels.push_back(std::move(ch));
        return true;
    }
    if (!json_object_is_type(can, json_type_array))
        PARSE_FAIL("'can_dev' not found in JSON message");
    size_t n = json_object_array_length(can);
    // Checked before any channel is built.
    if (n > kMaxChannels) {
        // A DTC read starts one response thread per channel.
        too_big = bound_text("Request of %zu ECU channels refused: at most %zu", n, kMaxChannels);
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        auto ch = std::make_unique<ecu_channel>();
        uint32_t func = 0;
        bool has_func = false;
        // A bad entry ends the walk while the request still succeeds. If the first entry is bad,
        // the request goes on with no channels at all.
        if (const char *missing = build_channel(json_object_array_get_idx(can, i), *ch, &func, &has_func)) {
            DTN_LOG(0, "%s", missing);
            break;  // the channels before it stay
        }
        if (has_func)
            add_functional_address(req, *ch, func);
        req.channels.push_back(std::move(ch));
    }
    return true;
}

// The first update-agent path of the sender chain, or nullptr.
const char *asker_of(const bus_address *source) {
    // Walks the sender chain from source. A null source yields nullptr, and entries with an empty
    // name are passed over.
    for (const bus_address *a = source; a; a = a->next)
        if (a->kind == QM7BUS_ADDR_UA && a->name && *a->name)
            return a->name;
    return nullptr;
}

}  // namespace

// Searches the names in order. A null or unknown name returns 0, which callers treat as not found.
unsigned report_type_of(const char *name) {
    for (unsigned i = 1; name && i <= kReportTypes; ++i)
        if (strcmp(name, report_types[i]) == 0)
            return i;
    return 0;
}

const char *report_type_name(unsigned number) {
    return number >= 1 && number <= kReportTypes ? report_types[number] : nullptr;
}

// Accepts 1 to 8 hex digits after an optional 0x, so the value always fits in uint32_t. "0x1F"
// gives 31, while "", "0x", "123456789" and "12g" fail and leave *out unchanged.
bool hex_value(const char *text, uint32_t *out) {
    if (!text)
        return false;
    const char *d = skip_0x(text);
    if (!*d || strlen(d) > 8)
        return false;
    uint32_t v = 0;
    for (; *d; ++d) {
        int x = hex_digit(*d);
        if (x < 0)
            return false;
        v = v << 4 | static_cast<uint32_t>(x);
    }
    *out = v;
    return true;
}

// Reads exactly digits characters, which need not end in a NUL, and appends to out without
// clearing it. The digit count must be even.
bool hex_bytes(const char *text, size_t digits, std::vector<uint8_t> &out) {
    if (!text || digits % 2)
        return false;
    for (size_t i = 0; i < digits; i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Estimates the bytes a request holds while pending, using capacities rather than sizes. It is
// checked against kMaxRequestBytes here and added to pending_bytes in dispatch_request.
size_t request_footprint(const diag_request &req) {
    size_t n = sizeof req + req.record.capacity() + req.reply_id.capacity() + req.requester.capacity() +
               req.target_address.capacity() + req.functional.capacity() * sizeof(functional_channel);
    if (req.version_request)
        n += json_weight(req.version_request.get());
    // An answer of up to DIAGKIT_RECV_SIZE bytes may be stored per command and per channel.
    for (const auto &c : req.commands)
        n += sizeof *c + c->request.capacity() + DIAGKIT_RECV_SIZE;
    for (const auto &ch : req.channels)
        n += sizeof *ch + ch->req_id_text.capacity() + DIAGKIT_RECV_SIZE;
    if (req.security)
        n += sizeof *req.security + req.security->script.capacity() + req.security->location.capacity();
    return n;
}

// Returns the built request or null. refused is filled only when a bound is exceeded; plain
// failures leave it untouched, so dispatch_request tells the two apart by whether
// refused->last_error is empty.
std::unique_ptr<diag_request> parse_request(json_object *msg, const bus_address *source, diag_request *refused) {
    auto req = std::make_unique<diag_request>();
    std::string too_big;
    // A request over a bound is refused with its reason, which the caller may send to the asker.
    auto refuse = [&]() -> std::unique_ptr<diag_request> {
        DTN_LOG(0, "%s", too_big.c_str());
        if (refused) {
            refused->reply_id = req->reply_id;
            refused->requester = req->requester;
            refused->last_error = too_big;
        }
        return nullptr;
    };
    auto fail = [](const char *text) {
        DTN_LOG(0, "%s", text);
        return nullptr;
    };
    if (!msg || !json_object_is_type(msg, json_type_object))
        return fail("Request is no JSON object");
    const char *reply_id = nullptr;
    if (json_get_value(msg, json_type_string, &reply_id, "reply-id", SR_END) != 0)
        return fail("reply-id not found in JSON message");
    req->reply_id = reply_id;
    const char *asker = asker_of(source);
    if (!asker)
        return fail("Request from a sender without an update-agent address dropped");
    req->requester = asker;
    const char *target = nullptr;
    if (json_get_value(msg, json_type_string, &target, "body", "targetAddress", SR_END) != 0)
        return fail("target not found in JSON message");
    req->target_address = target;
    if (!json_has_path(msg, json_type_string, "type", SR_END))
        return fail("No 'type' field found");

    // A uds body takes precedence, then version, then routine. A body with none of these still
    // goes on to the mode and CAN checks.
    if (json_has_path(msg, json_type_object, "body", "uds", SR_END)) {
        const char *sid = nullptr;
        if (json_get_value(msg, json_type_string, &sid, "body", "uds", "SID", SR_END) != 0)
            return fail("SID not found in JSON message");
        uint32_t value = 0;
        // Only SID 0x19 is accepted. When hex_value fails, value stays 0 and the log shows 0x00.
        if (!hex_value(sid, &value) || value != 0x19) {
            DTN_LOG(0, "SID(0x%02X) not Supported", value);
            return nullptr;
        }
        req->service_id = static_cast<uint8_t>(value);
        if (!parse_uds_info(msg, *req))
            return fail("UDS info parsing failed");
    } else if (!json_has_path(msg, json_type_object, "body", "version", SR_END)) {
        // Without a routine object this branch parses nothing.
        if (json_has_path(msg, json_type_object, "body", "routine", SR_END) && !parse_routine(msg, *req, too_big))
            return too_big.empty() ? nullptr : refuse();
    } else if (!parse_version(msg, *req)) {
        return nullptr;
    }

    const char *mode = nullptr;
    if (json_get_value(msg, json_type_string, &mode, "body", "mode", SR_END) != 0)
        return fail("mode not found in JSON message");
    // The comparison is case-sensitive, so "can" is refused.
    if (strcmp(mode, "CAN") != 0) {
        DTN_LOG(0, "%s Transport type not supported yet!!\n", mode);
        return nullptr;
    }
    req->transport_type = 0;
    if (!parse_can_config(msg, *req, too_big))
        return too_big.empty() ? fail("CAN Configuration parsing failed") : refuse();
    // Computed only once every part is filled in, so the estimate covers commands, channels and
    // security together.
    req->footprint = request_footprint(*req);
    if (req->footprint > kMaxRequestBytes) {
        too_big = bound_text("Request of %zu bytes refused: at most %zu", req->footprint, kMaxRequestBytes);
        return refuse();
    }
    return req;
}

namespace {

// Whether a member name as written (between its quotes) is key once its escapes are decoded as json-c
// decodes them: json-c ends a name at an escaped NUL, and an escape of a character beyond ASCII leaves
// bytes beyond ASCII in the name, so it cannot match an ASCII key.
bool names_key(const char *t, size_t n, const char *key) {
    const size_t key_len = strlen(key);
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned c = static_cast<unsigned char>(t[i]);
        if (c == '\\') {
            if (++i >= n)
                return false;
            switch (t[i]) {
            case '"': case '\\': case '/': c = static_cast<unsigned char>(t[i]); break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': {
                // Four hex digits must follow the u, so n - i must be at least 5.
                if (n - i <= 4)
                    return false;
                c = 0;
                for (size_t d = 1; d <= 4; ++d) {
                    int x = hex_digit(t[i + d]);
                    if (x < 0)
                        return false;
                    c = c << 4 | static_cast<unsigned>(x);
                }
                i += 4;
                if (c >= 0x80)
                    return false;
                if (c == 0)
                    return k == key_len;
                break;
            }
            // Any escape letter not listed makes the name no match.
            default: return false;
            }
        }
        if (k >= key_len || static_cast<unsigned char>(key[k]) != c)
            return false;
        ++k;
    }
    return k == key_len;
}

// The text of a JSON string as written (quotes included), as json-c reads it, up to its first NUL as
// the parsed request gives it; false when it is no string.
bool decode_text(const char *quoted, size_t n, std::string &out) {
    // Without a backslash, the bytes between the quotes are taken unchanged.
    if (!memchr(quoted, '\\', n)) {
        out.assign(quoted + 1, n - 2);
        return true;
    }
    // A fresh tokener per call keeps the thread_local tokener in on_bus_message out of this work.
    std::unique_ptr<json_tokener, sr_deleter<json_tokener_free>> tok(json_tokener_new());
    if (!tok)
        return false;
    sr_json value(json_tokener_parse_ex(tok.get(), quoted, static_cast<int>(n)));
    // The parse must end exactly at the closing quote; anything shorter or not a string is
    // rejected.
    if (!value || !json_object_is_type(value.get(), json_type_string) || json_tokener_get_parse_end(tok.get()) != n)
        return false;
    out = json_object_get_string(value.get());
    return true;
}

}  // namespace

// Makes a single pass over at most n bytes. It counts one value per container and per comma as the
// size estimate, counts reply-id members of a top-level object, and decodes the first one's text.
// Strings are skipped whole, so brackets and commas inside them do not count.
request_scan scan_request(const char *t, size_t n) {
    request_scan scan;
    if (!t)
        return scan;
    scan.plain = true;
    size_t depth = 0;
    bool object = false;        // the top-level value is an object
    bool want_key = false;      // at its depth 1: the next text names a member
    bool reply_member = false;  // at its depth 1: the value of a "reply-id" member comes next
    bool reply_text = false;    // the first "reply-id" member's value is a usable text
    for (size_t i = 0; i < n; ++i) {
        const char c = t[i];
        if (c == '"') {
            size_t end = i + 1;
            while (end < n && t[end] != '"')
                end += t[end] == '\\' ? 2 : 1;
            if (end >= n)
                break;  // the text ends inside a string
            // Only keys at depth 1 of a top-level object are checked, so a nested "reply-id" is
            // ignored.
            if (object && depth == 1 && want_key) {
                reply_member = names_key(t + i + 1, end - i - 1, "reply-id");
                scan.reply_ids += reply_member ? 1 : 0;
            } else if (object && depth == 1 && reply_member) {
                reply_member = false;
                // Only the first reply-id's value is decoded, and only when its quoted form fits
                // kMaxReplyIdBytes plus the two quotes. A longer value leaves reply_text false.
                if (scan.reply_ids == 1 && end - i + 1 <= kMaxReplyIdBytes + 2)
                    reply_text = decode_text(t + i, end - i + 1, scan.reply_id);
            }
            i = end;
            continue;
        }
        switch (c) {
        case '\'': case '/':
            // json-c takes single-quoted texts and comments, this walk does not: it must read the text
            // as the parser does, so the agent takes plain JSON only.
            scan.plain = false;
            scan.reply_id.clear();
            return scan;
        case '{': case '[':
            // {"a":[1,2]} counts two containers and one comma, giving 3.
            ++scan.values;
            // A container as the value of a reply-id member means that member has no text.
            reply_member = false;
            if (++depth == 1) {
                object = c == '{';
                want_key = object;
            }
            break;
        case '}': case ']':
            // The depth check also covers a closing bracket that comes before any opening one.
            if (depth <= 1)
                i = n;  // the top-level value ends: json-c builds nothing after it
            else
                --depth;
            break;
        case ':':
            if (depth == 1)
                want_key = false;
            break;
        case ',':
            // A comma at depth 1 ends the current member, so the next text is a key again.
            ++scan.values;
            if (depth == 1) {
                want_key = object;
                reply_member = false;
            }
            break;
        default:
            // Any other value: a "reply-id" member that has one has no text.
            if (depth == 1 && !isspace(static_cast<unsigned char>(c)))
                reply_member = false;
            break;
        }
    }
    // Requires exactly one reply-id member whose value decoded as a string. Otherwise the text is
    // cleared, so no reply can be addressed.
    scan.has_reply_id = scan.reply_ids == 1 && reply_text;
    if (!scan.has_reply_id)
        scan.reply_id.clear();
    return scan;
}

// Always returns -1. An answer carrying the reason goes out only when the sender chain holds an
// update-agent address and the scan found a usable reply-id.
int refuse_unparsed(const request_scan &scan, const std::string &reason, const bus_address *source,
                    fleet_agent *agent) {
    DTN_LOG(0, "%s", reason.c_str());
    const char *asker = asker_of(source);
    if (!asker) {
        DTN_LOG(0, "Request from a sender without an update-agent address dropped");
        return -1;
    }
    if (!scan.has_reply_id) {
        DTN_LOG(0, "reply-id not found in JSON message");
        return -1;
    }
    diag_request refused;
    refused.reply_id = scan.reply_id;
    refused.requester = asker;
    refused.last_error = reason;
    // With a null agent the refusal is only logged.
    if (agent)
        send_error_response(agent, &refused, refused.last_error.c_str(), "UDS_NO_RESPONSE");
    return -1;
}

// Returns 0 once the request is queued, and -1 on any refusal or parse failure. Refusals are
// answered after list_lock is released.
int dispatch_request(json_object *msg, const bus_address *source, fleet_agent *agent) {
    if (!agent)
        return -1;
    diag_request refused;
    auto req = parse_request(msg, source, &refused);
    if (!req) {
        if (!refused.last_error.empty())
            send_error_response(agent, &refused, refused.last_error.c_str(), "UDS_NO_RESPONSE");
        return -1;
    }
    bool start_job = false;
    {
        std::lock_guard lk(agent->list_lock);
        // Both limits are checked under list_lock. Each refusal copies the reply details into
        // refused so the answer goes out after unlocking; req is destroyed on return.
        if (agent->pending.size() >= kMaxPending) {
            set_last_error(req.get(), "%zu requests pending: request refused", agent->pending.size());
            refused.reply_id = req->reply_id;
            refused.requester = req->requester;
            refused.last_error = req->last_error;
        } else if (agent->pending_bytes + req->footprint > kMaxPendingBytes) {
            set_last_error(req.get(), "Pending requests hold %zu bytes: request of %zu bytes refused", agent->pending_bytes,
                           req->footprint);
            refused.reply_id = req->reply_id;
            refused.requester = req->requester;
            refused.last_error = req->last_error;
        } else {
            // The request's footprint joins pending_bytes together with the request itself, under
            // the same lock.
            agent->pending_bytes += req->footprint;
            agent->pending.push_back(std::move(req));
            // A job that serves the list takes the new request too; only an idle worker needs one.
            start_job = !agent->serving;
            agent->serving = true;
            agent->wake.notify_all();
        }
    }
    if (!refused.last_error.empty()) {
        send_error_response(agent, &refused, refused.last_error.c_str(), "UDS_NO_RESPONSE");
        return -1;
    }
    // A refused job (the pool is stopping) leaves the request in the list; shutdown releases it.
    if (start_job && threadpool_add_job(agent->pool, process_request, agent) != 0) {
        std::lock_guard lk(agent->list_lock);
        // Clearing serving lets a later request try again to start a job; the queued request stays
        // in pending.
        agent->serving = false;
        return -1;
    }
    return 0;
}
