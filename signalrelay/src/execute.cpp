// UDS and J1939 diagnostics on the worker thread: DTC reads (one ECU, or every ECU of the request
// over functional addressing), version reads and the choice of the operation.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include "can_parser.h"
#include "relay.h"

// Runs diagnostic requests from the agent's pending list on one worker thread. process_request
// picks the next request with next_to_run under the list lock, then runs it through run_request
// with the lock released. It releases the request afterwards, unless a routine parked again to
// wait for a timer. send_message_and_wait picks the operation: a version read over UDS or J1939, a
// routine run to its end, or a DTC read whose record length is checked against its report type. A
// DTC read starts one answer thread per ECU channel before it sends, then joins the threads and
// passes the collected answers to the bridge. Failures store their text through set_last_error,
// truncated to kLastErrorMax characters and logged, and that text becomes the error reply.
void set_last_error(diag_request *req, const char *fmt, ...) {
    char text[kLastErrorMax + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    req->last_error = text;
    DTN_LOG(0, "%s", text);
}

// One ioctl when the interface is up (being up implies that it exists); only a failed check asks whether
// the interface exists at all, to tell "not available" from "not UP".
bool interface_usable(diag_request *req, const char *ifname, int32_t protocol) {
    if (transport_interface_status(ifname, protocol) == 1)
        return true;
    if (transport_interface_availibility(ifname, protocol) != 1)
        set_last_error(req, "%s is not available", ifname);
    else
        set_last_error(req, "%s is not UP", ifname);
    return false;
}

// Waits up to timeout_ms in total for the answer to service sid, either positive (sid + 0x40, so
// 0x59 for 0x19) or negative (0x7F, sid). Any other frame is logged, dropped, and the wait goes on
// for only the time left before the deadline, so repeated drains never stretch the total. A
// receive error, an over-long answer or a passed deadline gives -1. A "response pending" answer
// (0x7F sid 0x78) counts as an answer, so callers decide whether to wait again.
int await_answer(int32_t connection, int32_t protocol, uint8_t sid, uint32_t timeout_ms, uint8_t *buf, uint32_t *len) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    uint32_t wait = timeout_ms;
    while (true) {
        uint32_t n = 0;
        if (recv_diag_command(connection, buf, &n, wait, protocol) < 0 || n > DIAGKIT_RECV_SIZE)
            return -1;
        if ((n > 0 && buf[0] == static_cast<uint8_t>(sid + 0x40)) || (n > 1 && buf[0] == 0x7F && buf[1] == sid)) {
            *len = n;
            return 0;
        }
        // Taken for this request, a stale answer would shift every later one by one place.
        char hex[3 * 16 + 4] = "";
        size_t at = 0;
        for (uint32_t i = 0; i < n && i < 16; ++i)
            at += static_cast<size_t>(snprintf(hex + at, sizeof hex - at, "%02X", buf[i]));
        if (n > 16)
            snprintf(hex + at, sizeof hex - at, "...");
        DTN_LOG(1, "Stale answer %s drained: it does not answer service 0x%02X", n ? hex : "(empty)", sid);
        // Rounded up, so 0.3 ms left becomes a 1 ms wait instead of a 0 ms wait.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return -1;
        wait = static_cast<uint32_t>(left.count());
    }
}

namespace {

// NRC 0x78 (response pending). The service byte is not checked here because await_answer has
// already matched it.
bool is_pending(const uint8_t *a, uint32_t len) { return len >= 3 && a[0] == 0x7F && a[2] == 0x78; }

// Body of one ECU channel's answer thread. Each pending answer starts a fresh kDtcAnswerMs wait,
// and the loop ends early when the agent stops. The first final answer, positive or negative, is
// copied into ch->response. A receive failure leaves the response as it was. A failed copy is only
// logged, so no exception leaves the thread, which would otherwise end the process.
void dtc_response_thread(ecu_channel *ch, uint8_t sid) {
    std::vector<uint8_t> buf(kAnswerBufferSize);
    while (true) {
        uint32_t len = 0;
        if (await_answer(ch->connection, ch->protocol_id, sid, kDtcAnswerMs, buf.data(), &len) < 0) {
            DTN_LOG(0, "recv_diag_command failed");
            return;
        }
        if (is_pending(buf.data(), len)) {
            DTN_LOG(2, "NRC: 0x%x: requestCorrectlyReceived-ResponsePending\n", buf[2]);
            if (ch->stopping && ch->stopping->load())
                return;  // the agent stops: no more waiting for this ECU
            continue;
        }
        if (len > 1 && buf[0] == 0x7F)
            DTN_LOG(0, "Negative Response %x\n", buf[1]);
        try {
            ch->response.assign(buf.begin(), buf.begin() + len);
        } catch (...) {
            DTN_LOG(0, "Unable to allocate memory");
        }
        return;
    }
}

// Record lengths a DTC read needs, by report type; -1 refused.
int record_length_for(unsigned type) {
    // For example, type 9 needs a three-byte record, type 3 an empty one, and an unlisted type
    // such as 24 is refused.
    switch (type) {
    case 1: case 2: case 5: case 15: case 17: case 18: case 19: case 22: return 1;
    case 3: case 10: case 11: case 12: case 13: case 14: case 20: case 21: return 0;
    case 7: case 8: case 23: return 2;
    case 9: return 3;
    case 4: case 6: case 16: return 4;
    default: return -1;
    }
}

// Reads an integer from a JSON int, or from the text of a string or double through strtoll in base
// 10. Trailing text is ignored, so "12abc" gives 12 and 3.7 gives 3. Empty or non-numeric text and
// values out of the long long range give false.
bool read_decimal(json_object *obj, const char *key, long long *out) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v))
        return false;
    if (json_object_is_type(v, json_type_int)) {
        *out = json_object_get_int64(v);
        return true;
    }
    if (!json_object_is_type(v, json_type_string) && !json_object_is_type(v, json_type_double))
        return false;
    const char *t = json_object_get_string(v);
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(t, &end, 10);
    if (end == t || errno)
        return false;
    *out = n;
    return true;
}

// A decimal number with an optional fraction ("0.1"), as a text or a JSON number.
bool read_number(json_object *obj, const char *key, double *out) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v))
        return false;
    if (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double)) {
        *out = json_object_get_double(v);
        return true;
    }
    if (!json_object_is_type(v, json_type_string))
        return false;
    const char *t = json_object_get_string(v);
    char *end = nullptr;
    double d = strtod(t, &end);
    // Unlike read_decimal, trailing text is refused: "0.1" passes but "0.1x" fails.
    if (end == t || *end)
        return false;
    *out = d;
    return true;
}

// Sends each hex string of version_request in turn on the open channel and waits through pending
// answers for each one. Only a positive answer to 0x22 (0x62) yields a value: the bytes after its
// three-byte header, as text when check_utf8 accepts them, or else as lowercase hex. A later value
// replaces an earlier one. An error stops the loop, yet a value already read is still sent. The
// result is -1 only when no value was read at all.
int read_uds_version(fleet_agent *agent, diag_request *req, ecu_channel *ch) {
    json_object *list = req->version_request.get();
    std::string version;
    bool have_value = false;
    std::vector<uint8_t> answer(kAnswerBufferSize);
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(list, i);
        // A non-string element becomes "" and is refused below as an empty request.
        const char *text = json_object_is_type(e, json_type_string) ? json_object_get_string(e) : "";
        DTN_LOG(4, "Sending : %s to %X\n", text, ch->comm.req_id);
        size_t digits = strlen(text);
        std::vector<uint8_t> request;
        if (digits > kMaxVersionHexDigits) {
            set_last_error(req, "Version request of %zu hex digits refused", digits);
            break;
        }
        if (!hex_bytes(text, digits, request) || request.empty()) {
            set_last_error(req, "Invalid version request %.32s", text);
            break;
        }
        if (send_diag_command(ch->connection, request.data(), static_cast<uint32_t>(request.size()), ch->protocol_id) < 0) {
            set_last_error(req, "send_diag_command failed");
            break;
        }
        bool stop = false;
        while (true) {
            // Cleared so that reading answer[0..2] after a short answer sees zeros, not bytes left
            // from the previous one.
            std::fill(answer.begin(), answer.end(), 0);
            uint32_t len = 0;
            if (await_answer(ch->connection, ch->protocol_id, request[0], kVersionAnswerMs, answer.data(), &len) < 0) {
                set_last_error(req, "recv_diag_command failed");
                stop = true;
                break;
            }
            if (answer[0] == static_cast<uint8_t>(request[0] + 0x40)) {
                if (answer[0] == 0x62) {
                    // Clamped so the pointer stays inside the answer when it is shorter than its
                    // three-byte header.
                    const uint8_t *value = answer.data() + std::min<uint32_t>(3, len);
                    size_t value_len = len > 3 ? len - 3 : 0;
                    if (value_len == 0) {
                        DTN_LOG(0, "Invalid parameter\n");
                        version.clear();
                    } else if (check_utf8(value, value_len)) {
                        // Both check_utf8 and strnlen stop at the first NUL, so "ABC", NUL, 0xFF
                        // passes and gives "ABC".
                        version.assign(reinterpret_cast<const char *>(value), strnlen(reinterpret_cast<const char *>(value), value_len));
                    } else {
                        char *hex = bytes_to_hex(value, value_len);
                        version = hex ? hex : "";
                        for (char &c : version)
                            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                        free(hex);
                    }
                    have_value = true;
                }
                break;
            }
            if (!is_pending(answer.data(), len)) {
                DTN_LOG(0, "Negative Response %x\n", answer[1]);
                stop = true;
                break;
            }
            DTN_LOG(2, "NRC: 0x%x: requestCorrectlyReceived-ResponsePending\n", answer[2]);
            // The stop is checked only between pending answers, and the request then ends with
            // kAbandoned.
            if (agent->stopping.load()) {
                set_last_error(req, "%s", kAbandoned);
                stop = true;
                break;
            }
        }
        if (stop)
            break;
    }
    if (!have_value)
        return -1;
    send_version_response(agent, req, version.c_str());
    return 0;
}

// Opens the CAN port named in the request's own J1939 config, not the channel's interface, and
// takes one frame. It closes the port before decoding the signals into the version text.
int read_j1939_version(fleet_agent *agent, diag_request *req) {
    DTN_LOG(2, "%s\n", json_object_to_json_string_ext(req->version_request.get(), JSON_C_TO_STRING_PLAIN));
    DTN_LOG(2, "Using J1939\n");
    j1939_version_config cfg;
    if (!parse_j1939_config(req->version_request.get(), cfg)) {
        set_last_error(req, "unable to parse j1939 version info");
        return -1;
    }
    int sock = open_can_port(cfg.ifname.c_str(), cfg.id);
    if (sock < 0) {
        set_last_error(req, "Unable to open can port on %s bus\n", cfg.ifname.c_str());
        return -1;
    }
    // Zeroed, so a frame shorter than 8 bytes leaves zeros that j1939_version_text reads as signal
    // bits.
    uint8_t frame[8] = {};
    uint8_t len = 0;
    int r = receive_can_frame(sock, frame, &len);
    close(sock);
    if (r < 0) {
        set_last_error(req, "Unable to read Version");
        return -1;
    }
    std::string version = j1939_version_text(cfg, frame);
    send_version_response(agent, req, version.c_str());
    return 0;
}

}  // namespace

// Joins the truncated value of each signal with dots, for example 1.9, 2 and 37.4 giving "1.2.37".
// The first signal that fails to parse ends the text with the parts so far, and no signals give
// "".
std::string j1939_version_text(j1939_version_config &cfg, const uint8_t frame[8]) {
    std::string version;
    for (auto &s : cfg.signals) {
        double value = 0;
        // The whole 8-byte buffer: a shorter frame leaves zero bytes behind its data.
        if (can_parse_signal(&s.signal, frame, 8, &value) != 0)
            break;
        // Truncated toward zero; printed from the double, so no value is out of range.
        char part[400];
        // Adding 0.0 turns a -0.0 from trunc(-0.4) into +0.0, so it prints "0" and not "-0".
        snprintf(part, sizeof part, version.empty() ? "%.0f" : ".%.0f", std::trunc(value) + 0.0);
        version += part;
    }
    return version;
}

// Needs ifname, id and timeout at the top level and a signal array, otherwise it returns false. An
// integer id goes to hex_value through its text, just as a string does. A signal entry with a
// missing or out-of-range field ends the loop but still returns true with the signals read before
// it, so an empty list is possible.
bool parse_j1939_config(json_object *obj, j1939_version_config &cfg) {
    if (!obj || !json_object_is_type(obj, json_type_object))
        return false;
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, "ifname", &v) || !json_object_is_type(v, json_type_string)) {
        DTN_LOG(0, "no 'ifname' key in JSON");
        return false;
    }
    cfg.ifname = json_object_get_string(v);
    if (!json_object_object_get_ex(obj, "id", &v) ||
        !(json_object_is_type(v, json_type_string) || json_object_is_type(v, json_type_int)) ||
        !hex_value(json_object_get_string(v), &cfg.id)) {
        DTN_LOG(0, "no 'id' key in JSON");
        return false;
    }
    long long n = 0;
    if (!read_decimal(obj, "timeout", &n)) {
        DTN_LOG(0, "no 'timeout' key in JSON");
        return false;
    }
    cfg.timeout = static_cast<unsigned long>(n);
    json_object *signals = nullptr;
    if (!json_object_object_get_ex(obj, "signal", &signals) || !json_object_is_type(signals, json_type_array)) {
        DTN_LOG(0, "no 'signal' key in JSON");
        return false;
    }
    size_t count = json_object_array_length(signals);
    for (size_t i = 0; i < count; ++i) {
        json_object *s = json_object_array_get_idx(signals, i);
        j1939_signal_cfg sig{};
        long long start = 0, bits = 0, offset = 0;
        double factor = 0;
        json_object *name = nullptr;
        if (!s || !json_object_object_get_ex(s, "name", &name) || !json_object_is_type(name, json_type_string)) {
            DTN_LOG(0, "no 'name' key in JSON");
            break;
        }
        if (!read_decimal(s, "start_bit", &start) || start < 0 || start > 0xFFFF) {
            DTN_LOG(0, "no 'start_bit' key in JSON");
            break;
        }
        if (!read_decimal(s, "bitlength", &bits) || bits < 0 || bits > 0xFFFF) {
            DTN_LOG(0, "no 'bitlength' key in JSON");
            break;
        }
        if (!read_decimal(s, "offset", &offset) || offset < 0 || offset > 0xFFFFFFFFLL) {
            DTN_LOG(0, "no 'offset' key in JSON");
            break;
        }
        // Written as a negated range test so that NaN fails too.
        if (!read_number(s, "factor", &factor) || !(factor >= 0 && factor <= 4294967295.0)) {
            DTN_LOG(0, "no 'factor' key in JSON");
            break;
        }
        sig.name = json_object_get_string(name);
        sig.signal.start_bit = static_cast<int32_t>(start);
        sig.signal.big_endian = 0;
        sig.signal.bit_length = static_cast<uint32_t>(bits);
        sig.signal.factor = factor;
        // Taken through uint32_t, so an offset of 4294967295 is stored as -1.
        sig.signal.offset = static_cast<int32_t>(static_cast<uint32_t>(offset));
        cfg.signals.push_back(sig);
    }
    return true;
}

// Returns 1 when the bytes, up to length or the first NUL, are tab, LF, CR, printable ASCII or
// well-formed UTF-8 sequences. Other control bytes, 0x7F, stray continuation bytes and the lead
// bytes 0xC0, 0xC1 and 0xF5 to 0xFF return 0, as do a null pointer and zero length.
int check_utf8(const uint8_t *s, size_t length) {
    if (!s || length == 0) {
        DTN_LOG(0, "Invalid parameter\n");
        return 0;
    }
    size_t i = 0;
    while (i < length && s[i]) {
        uint8_t c = s[i];
        size_t need = 0;
        uint32_t cp = 0, min = 0;
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3, cp = c & 0x07, min = 0x10000;
        } else {
            DTN_LOG(0, "String is not UTF-8\n");
            return 0;
        }
        for (size_t k = 1; k <= need; ++k) {
            // A sequence cut off by length fails, and so does a NUL as a continuation byte, since
            // it lacks the 10xxxxxx pattern.
            if (i + k >= length || (s[i + k] & 0xC0) != 0x80) {
                DTN_LOG(0, "String is not UTF-8\n");
                return 0;
            }
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), code points above 0x10FFFF
        // reached through F4, and UTF-16 surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            DTN_LOG(0, "String is not UTF-8\n");
            return 0;
        }
        i += need + 1;
    }
    return 1;
}

// For example, report type 2 with a one-byte record gives 0, while the same type with an empty
// record, or any unlisted type, gives -1.
int check_uds_info(const diag_request *req) {
    int need = record_length_for(req->report_type);
    return need >= 0 && req->record.size() == static_cast<size_t>(need) ? 0 : -1;
}

// Each channel is checked, opened and given its answer thread before the request is sent, so an
// early answer is not missed. The request is service, report type and record. It goes physically
// to the first channel, or for target "-1" to each functional address. The first setup failure
// stops all sending, but the cleanup below still joins the threads and closes everything opened.
// Threads already started then end on their own timeout. The result depends only on the bridge
// send, so a failed send can still return 0 with last_error set.
int read_dtc_info(fleet_agent *agent, diag_request *req) {
    int result = -1;
    bool threads_ok = true;
    for (auto &ch : req->channels) {
        DTN_LOG(2, "Sending commad to %s", ch->req_id_text.c_str());
        if (!interface_usable(req, ch->comm.ifname, ch->protocol_id)) {
            threads_ok = false;
            break;
        }
        int conn = transport_init(ch->protocol_id, &ch->comm);
        if (conn < 0) {
            set_last_error(req, "Unable open can port");
            threads_ok = false;
            break;
        }
        ch->connection = conn;
        ch->opened = true;
        // Lets the answer thread stop waiting through pending answers when the agent stops.
        ch->stopping = &agent->stopping;
        try {
            ch->response_thread = std::thread(dtc_response_thread, ch.get(), req->service_id);
        } catch (const std::system_error &) {
            set_last_error(req, "Unable to start a response thread");
            threads_ok = false;
            break;
        }
    }
    if (threads_ok) {
        std::vector<uint8_t> request;
        request.push_back(req->service_id);
        request.push_back(static_cast<uint8_t>(req->report_type));
        request.insert(request.end(), req->record.begin(), req->record.end());
        if (req->target_address != "-1") {
            if (req->channels.empty() ||
                send_diag_command(req->channels.front()->connection, request.data(),
                                  static_cast<uint32_t>(request.size()), req->channels.front()->protocol_id) < 0)
                set_last_error(req, "send_diag_command failed");
        } else {
            for (auto &f : req->functional) {
                // Only protocols 0 and 1 are opened on a functional address; any other counts as a
                // failed send and stops the remaining addresses.
                int conn = (f.protocol_id == 0 || f.protocol_id == 1) ? transport_init(f.protocol_id, &f.comm) : -1;
                if (conn >= 0) {
                    f.connection = conn;
                    f.opened = true;
                }
                if (conn < 0 || send_diag_command(conn, request.data(), static_cast<uint32_t>(request.size()),
                                                  f.protocol_id) < 0) {
                    set_last_error(req, "send_diag_command failed");
                    break;
                }
            }
        }
        for (auto &ch : req->channels)
            if (ch->response_thread.joinable())
                ch->response_thread.join();
        DTN_LOG(2, "Preparin to send info to %s", req->requester.empty() ? "nill" : req->requester.c_str());
        if (send_dtc_response_to_bridge(agent, req) != 0)
            set_last_error(req, "send_dtc_response_to_bridge failed");
        else
            result = 0;
    }
    // Reached on the setup failure path too, where the join above did not run. Threads must be
    // joined before their channels are closed.
    for (auto &ch : req->channels)
        if (ch->response_thread.joinable())
            ch->response_thread.join();
    for (auto &f : req->functional)
        if (f.opened) {
            transport_deinit(f.connection, f.protocol_id);
            f.opened = false;
            f.connection = -1;
        }
    for (auto &ch : req->channels)
        if (ch->opened) {
            transport_deinit(ch->connection, ch->protocol_id);
            ch->opened = false;
            ch->connection = -1;
        }
    return result;
}

// Uses only the first channel. Its interface is checked even for J1939, although that read opens
// the interface named in its own config. The UDS connection is closed whatever the read returns.
int read_version(fleet_agent *agent, diag_request *req) {
    if (req->channels.empty()) {
        set_last_error(req, "No ECU channel in request");
        return -1;
    }
    ecu_channel *ch = req->channels.front().get();
    if (!interface_usable(req, ch->comm.ifname, ch->protocol_id))
        return -1;
    if (req->version_kind == VERSION_J1939)
        return read_j1939_version(agent, req);
    int conn = transport_init(ch->protocol_id, &ch->comm);
    if (conn < 0) {
        set_last_error(req, "Unable open can port");
        return -1;
    }
    ch->connection = conn;
    ch->opened = true;
    int r = read_uds_version(agent, req, ch);
    transport_deinit(ch->connection, ch->protocol_id);
    ch->opened = false;
    ch->connection = -1;
    return r;
}

// A version kind with no commands is a version read, commands with no version kind are a routine,
// and any other mix is a DTC read. Failed version and DTC reads send an error reply with the
// stored last_error. A routine returns 0 and sends no error reply from here.
int send_message_and_wait(fleet_agent *agent, diag_request *req) {
    int r;
    if (req->version_kind != VERSION_NONE && req->commands.empty()) {
        r = read_version(agent, req);
    } else if (req->version_kind == VERSION_NONE && !req->commands.empty()) {
        // Routines run in steps on the worker (process_request); one that comes here runs through.
        while (routine_step(agent, req)) {
            std::unique_lock lk(agent->list_lock);
            // The lock lives only for this wait, so routine_step runs without the list lock. The
            // wait ends at resume_at or on a stop, and the predicate also absorbs spurious
            // wakeups.
            agent->wake.wait_until(lk, req->resume_at, [&] { return agent->stopping.load(); });
            if (agent->stopping.load()) {
                // Released so that routine_abandon runs without the list lock.
                lk.unlock();
                routine_abandon(agent, req);
                break;
            }
        }
        return 0;
    } else if (check_uds_info(req) != 0) {
        set_last_error(req, "Invalid UDS Information, check for data-record");
        r = -1;
    } else {
        r = read_dtc_info(agent, req);
    }
    if (r != 0)
        send_error_response(agent, req, req->last_error.c_str(), "UDS_NO_RESPONSE");
    return r;
}

namespace {

bool is_routine(const diag_request &req) { return req.version_kind == VERSION_NONE && !req.commands.empty(); }

// Only a DTC read for every ECU ("-1") sends on the functional addresses; version reads and routines
// talk to their first channel.
bool sends_functional(const diag_request &req) {
    return req.target_address == "-1" && req.version_kind == VERSION_NONE && req.commands.empty();
}

// Whether req could reach the ECU of a parked routine, whose session the routine holds and whose answers
// land on the routine's open channel: a physical channel to that ECU (its request or response
// identifier), or any functional address on its bus, since which ECUs listen to a functional address
// is the vehicle's and not the request's to say.
bool meets_parked(const fleet_agent *agent, const diag_request &req) {
    for (const auto &p : agent->pending) {
        // Skips the request itself, unparked requests and parked ones without a channel. A parked
        // routine is compared through its first channel only.
        if (!p->parked || p.get() == &req || p->channels.empty())
            continue;
        const can_comm_config &held = p->channels.front()->comm;
        for (const auto &ch : req.channels)
            if ((ch->comm.resp_id == held.resp_id || ch->comm.req_id == held.req_id) &&
                strcmp(ch->comm.ifname, held.ifname) == 0)
                return true;
        if (sends_functional(req))
            for (const auto &f : req.functional)
                if (strcmp(f.comm.ifname, held.ifname) == 0)
                    return true;
    }
    return false;
}

// Under the list lock: the request to run now, or nothing, with *until the earliest wake-up of a parked
// routine (time_point::max() when none is parked). A routine whose timer ran out comes first; then the
// oldest request that meets no parked routine's ECU.
diag_request *next_to_run(fleet_agent *agent, std::chrono::steady_clock::time_point *until) {
    auto now = std::chrono::steady_clock::now();
    *until = std::chrono::steady_clock::time_point::max();
    // In list order, so the first parked routine that is due wins over any queued request.
    for (auto &r : agent->pending)
        if (r->parked) {
            if (r->resume_at <= now)
                return r.get();
            *until = std::min(*until, r->resume_at);
        }
    // Running requests are skipped so that no request is taken twice.
    for (auto &r : agent->pending)
        if (!r->parked && !r->running && !meets_parked(agent, *r))
            return r.get();
    return nullptr;
}

// Runs one request, or the next steps of a parked routine: true when it parked again.
bool run_request(fleet_agent *agent, diag_request *req) {
    // A non-zero transport_type runs nothing and the request is released at once. Routines take
    // one step here instead of the blocking loop in send_message_and_wait, so that a parked
    // routine gives the worker back.
    try {
        if (req->transport_type != 0)
            return false;
        if (is_routine(*req))
            return routine_step(agent, req);
        if (send_message_and_wait(agent, req) != 0)
            DTN_LOG(0, "send_message_and_wait failed");
    } catch (const std::exception &e) {
        // Out of memory or threads: the request ends unanswered, the worker goes on.
        DTN_LOG(0, "Request %s failed: %s", req->reply_id.c_str(), e.what());
    }
    return false;
}

// Under the list lock: takes a finished request out of the list, with whatever it still holds open.
void release_request(fleet_agent *agent, diag_request *req) {
    for (auto &ch : req->channels)
        DTN_LOG(2, "%s\n", ch->req_id_text.c_str());
    if (req->tester_present && !req->channels.empty()) {
        stop_tester_present(agent, req->channels.front().get());
        req->tester_present = false;
    }
    for (auto &ch : req->channels)
        if (ch->opened) {
            transport_deinit(ch->connection, ch->protocol_id);
            ch->opened = false;
        }
    for (auto it = agent->pending.begin(); it != agent->pending.end(); ++it)
        if (it->get() == req) {
            // Clamped, so a footprint of 150 against 100 pending bytes leaves 0 instead of
            // wrapping around.
            agent->pending_bytes -= std::min(agent->pending_bytes, req->footprint);
            agent->pending.erase(it);
            break;
        }
}

}  // namespace

// One job serves the whole list: requests that come while it runs need no job of their own, and a
// routine that waits for a command's timer is parked, so that one asker's timer (up to an hour) holds
// the worker only for its exchanges. The stop ends the loop after the step under way; parked routines
// are then abandoned with their replies, and queued requests are left for the shutdown to release.
void process_request(void *arg) {
    // The lock is held except while a request or an abandon runs, and also while waiting on wake,
    // which releases it.
    auto *agent = static_cast<fleet_agent *>(arg);
    std::unique_lock lk(agent->list_lock);
    while (!agent->stopping.load()) {
        std::chrono::steady_clock::time_point until;
        diag_request *req = next_to_run(agent, &until);
        if (!req) {
            // Nothing queued and nothing parked: the job ends. A request that arrives later needs
            // a new job.
            if (until == std::chrono::steady_clock::time_point::max())
                break;
            // No predicate: any wake-up or the earliest resume time leads back to next_to_run.
            agent->wake.wait_until(lk, until);
            continue;
        }
        // Set under the lock before it is dropped, so that next_to_run and meets_parked see the
        // request as taken and not parked.
        req->running = true;
        req->parked = false;
        lk.unlock();
        bool parked = run_request(agent, req);
        lk.lock();
        req->running = false;
        req->parked = parked;
        if (!parked)
            release_request(agent, req);
    }
    if (agent->stopping.load()) {
        // Collected under the lock, abandoned without it, and released under it again, because
        // release_request expects the lock.
        std::vector<diag_request *> parked;
        for (auto &r : agent->pending)
            if (r->parked)
                parked.push_back(r.get());
        lk.unlock();
        for (diag_request *r : parked)
            routine_abandon(agent, r);
        lk.lock();
        for (diag_request *r : parked)
            release_request(agent, r);
    }
    // Cleared while the lock is still held, before the lock's destructor releases it.
    agent->serving = false;
}
