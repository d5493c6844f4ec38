// The OMA-DM endpoint: every POST to the script's path is one client message of a session; the
// answer is the script's next turn. Client messages are read leniently (libxml2's recovery mode), so
// a broken message is still counted and answered.
#include <json-c/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <memory>
#include <stdexcept>

#include "families.h"

namespace mgmtserver {

namespace {

// Casts a C string to libxml2's unsigned xmlChar pointer so it can be passed to libxml2's string
// functions.
const xmlChar *X(const char *s) { return reinterpret_cast<const xmlChar *>(s); }

// Returns the first direct element child called name and skips text and comment nodes. A null
// parent gives null, so calls can be nested as in child(child(header, "Source"), "LocURI"), and a
// missing level just ends in null.
xmlNodePtr child(xmlNodePtr parent, const char *name) {
    for (xmlNodePtr n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, X(name)))
            return n;
    return nullptr;
}

// Returns all text under element, descendants included, as libxml2 joins it. A null element gives
// an empty string, which is how absent fields read throughout read_message. The libxml2 buffer is
// copied before it is freed.
std::string text(xmlNodePtr element) {
    if (!element)
        return {};
    xmlChar *t = xmlNodeGetContent(element);
    std::string s = t ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return s;
}


// Turns one client POST body into an OmaMessage, and any field the message lacks stays empty.
// parsed is set only when libxml2 found a root element, even a recovered one. The raw body is kept
// in every case.
OmaMessage read_message(const std::string &body) {
    OmaMessage m;
    m.body = body;
    // xmlFreeDoc runs on every return path when doc leaves scope. NONET stops the parser from
    // fetching over the network, and NOERROR/NOWARNING keep it from printing about broken input.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                      XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root)
        return m;
    m.parsed = true;
    xmlNodePtr header = child(root, "SyncHdr");
    m.session_id = text(child(header, "SessionID"));
    // A missing or non-numeric MsgID makes stoi throw, and msg_id becomes -1, so server_message
    // leaves out its header Status. stoi also accepts a leading number, so "7x" reads as 7.
    try {
        m.msg_id = std::stoi(text(child(header, "MsgID")));
    } catch (const std::exception &) {
        m.msg_id = -1;
    }
    m.source = text(child(child(header, "Source"), "LocURI"));
    xmlNodePtr body_el = child(root, "SyncBody");
    // Every element of SyncBody goes into commands in document order, whatever its name. Only
    // Alert, Results and Replace are read further.
    for (xmlNodePtr c = body_el ? body_el->children : nullptr; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        const std::string name = reinterpret_cast<const char *>(c->name);
        m.commands.push_back(name);
        // Only Alerts whose Data is 1226 are kept. Each of their Items becomes its own record, and
        // all of them share the Alert's one Correlator: one such Alert with two Items adds two
        // records.
        if (name == "Alert" && text(child(c, "Data")) == "1226") {
            const std::string correlator = text(child(c, "Correlator"));
            for (xmlNodePtr item = c->children; item; item = item->next) {
                if (item->type != XML_ELEMENT_NODE || !xmlStrEqual(item->name, X("Item")))
                    continue;
                StatusRecord a;
                a.kind = "alert";
                a.correlator = correlator;
                a.code = text(child(item, "Data"));
                a.message = text(child(item, "Message"));
                a.type = text(child(child(item, "Meta"), "Type"));
                a.source = text(child(child(item, "Source"), "LocURI"));
                m.alerts.push_back(std::move(a));
            }
        }
        // Results items are keyed by their Source LocURI and Replace items by their Target LocURI,
        // each giving a (LocURI, Data) pair. Any other command leaves list null.
        auto *list = name == "Results" ? &m.results : name == "Replace" ? &m.replaced : nullptr;
        if (!list)
            continue;
        for (xmlNodePtr item = c->children; item; item = item->next) {
            if (item->type != XML_ELEMENT_NODE || !xmlStrEqual(item->name, X("Item")))
                continue;
            xmlNodePtr where = child(item, name == "Results" ? "Source" : "Target");
            list->emplace_back(text(child(where, "LocURI")), text(child(item, "Data")));
        }
    }
    return m;
}

// The header targets the client's own Source LocURI and names url as the server's source. The
// session id comes from the turn when the turn sets one; otherwise the client's is echoed.
std::string server_message(const OmaTurn &turn, const OmaMessage &m, int msg_id, const std::string &url) {
    const std::string sid = turn.session_id ? *turn.session_id : m.session_id;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SyncML><SyncHdr><VerDTD>1.2</VerDTD>"
                      "<VerProto>DM/1.2</VerProto><SessionID>" + xml_escape(sid) + "</SessionID><MsgID>" +
                      std::to_string(msg_id) + "</MsgID><Target><LocURI>" + xml_escape(m.source) +
                      "</LocURI></Target><Source><LocURI>" + xml_escape(url) + "</LocURI></Source></SyncHdr><SyncBody>";
    // This Status refers back to the client's MsgID, so it is written only when read_message could
    // read one.
    if (m.msg_id >= 0)
        out += "<Status><CmdID>1</CmdID><MsgRef>" + std::to_string(m.msg_id) +
               "</MsgRef><CmdRef>0</CmdRef><Cmd>SyncHdr</Cmd><Data>212</Data></Status>";
    // turn.commands goes in as raw, unescaped markup, so a script can supply any commands. Only
    // the header strings are escaped.
    out += turn.commands + "<Final/></SyncBody></SyncML>\n";
    return out;
}

} // namespace

// Returns false, leaving the request to other handlers, when no OMA script is loaded, the method
// is not POST or the path differs. Each accepted message is recorded and moves the turn counter
// on, except those refused by fail_alerts.
bool handle_oma(Context &ctx, const httplib::Request &req, httplib::Response &res) {
    OmaTurn turn;
    int number = 0;
    OmaMessage m;
    {
        // Parsing, recording and picking the turn share one lock, so concurrent messages get
        // distinct turn numbers. turn and m are copied out, so the response is built after the
        // lock is released.
        std::lock_guard<std::mutex> lock(ctx.oma_lock);
        if (!ctx.oma || req.method != "POST" || req.path != ctx.oma->path)
            return false;
        m = read_message(req.body);
        ctx.oma_messages.push_back(m);
        // While fail_alerts is above zero, each message carrying alerts is answered with
        // fail_alerts_status and no body, and the count drops by one. Its alerts are not recorded
        // and the turn counter does not move, so a retry resumes the script where it stood.
        if (ctx.oma->fail_alerts > 0 && !m.alerts.empty()) {
            --ctx.oma->fail_alerts;
            res.status = ctx.oma->fail_alerts_status;
            return true;
        }
        // All alerts of one message share one request number. A message without alerts gets 0 and
        // takes no number.
        const int request = m.alerts.empty() ? 0 : next_status_request(ctx);
        for (StatusRecord a : m.alerts) {
            a.request = request;
            record_status(ctx, std::move(a));
        }
        const auto &turns = ctx.oma->turns;
        // The counter is raised first, so the first message is turn 1 and plays turns[0]. With two
        // turns, the third message replays turns[1] if repeat_last is set; otherwise it gets a
        // default turn that keeps only the last turn's features.
        number = static_cast<int>(++ctx.oma_turn);
        if (static_cast<size_t>(number) <= turns.size())
            turn = turns[static_cast<size_t>(number) - 1];
        else if (ctx.oma->repeat_last && !turns.empty())
            turn = turns.back();
        else if (!turns.empty())
            turn.features = turns.back().features;  // the server's features outlast its script
    }
    res.status = turn.status;
    if (!turn.features.empty())
        res.set_header("x-qm7-sota-feature", turn.features);
    if (turn.endless) {
        // Held until the client leaves or the server stops.
        res.set_chunked_content_provider("application/vnd.syncml.dm+xml", [&ctx](size_t offset, httplib::DataSink &sink) {
            // The opening tags go out only at offset 0. After that, 64 KiB of spaces are written
            // again and again, and returning false ends the response once ctx.stopping is set or a
            // write fails.
            static const std::string start = "<SyncML><SyncHdr><VerDTD>1.2</VerDTD>";
            static const std::string padding(65536, ' ');
            if (offset == 0 && !sink.write(start.data(), start.size()))
                return false;
            while (!ctx.stopping && sink.write(padding.data(), padding.size())) {
            }
            return false;
        });
        return true;
    }
    const std::string url = "https://" + req.get_header_value("Host") + req.path;
    // raw_body replaces the whole generated message. Otherwise the reply's MsgID is the turn
    // number, so the third message answers with 3, unless the turn sets msg_id.
    std::string body = turn.raw_body ? *turn.raw_body : server_message(turn, m, turn.msg_id ? *turn.msg_id : number, url);
    res.set_content(std::move(body), "application/vnd.syncml.dm+xml");
    return true;
}

// The time is cut into 30-second steps, and the step is written as 8 big-endian bytes and signed
// with HMAC-SHA-512. Four digest bytes, chosen by the low nibble of the last byte, give a 31-bit
// number whose last six decimal digits are returned. unix_seconds 95 gives step 3, that is,
// counter bytes 00 00 00 00 00 00 00 03.
std::string recovery_code(const std::string &key, int64_t unix_seconds) {
    uint64_t step = static_cast<uint64_t>(unix_seconds) / 30;
    unsigned char counter[8];
    for (int i = 7; i >= 0; --i, step >>= 8)
        counter[i] = static_cast<unsigned char>(step & 0xff);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // With no key bytes, HMAC still gets a valid pointer, paired with length zero.
    static const unsigned char empty = 0;
    if (!HMAC(EVP_sha512(), key.empty() ? &empty : reinterpret_cast<const unsigned char *>(key.data()),
              static_cast<int>(key.size()), counter, sizeof counter, digest, &len))
        throw std::runtime_error("HMAC failed");
    // offset is at most 15, so the bytes read reach index 18 at most, inside the 64-byte digest.
    // The top bit is masked off, which keeps code below 2^31.
    const unsigned offset = digest[len - 1] & 0x0f;
    const uint32_t code = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) | (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                          (static_cast<uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
    char text[8];
    // %06u keeps leading zeros, so 42 prints as "000042". Eight chars hold the six digits and the
    // terminator.
    snprintf(text, sizeof text, "%06u", code % 1000000u);
    return text;
}

// Accepts GET or POST under recovery_path when a recovery key is set. The rest of the path must be
// "<device>/<code>", for example prefix + "dev1/123456". A matching code gets one server message
// carrying recovery_commands, and anything else gets 401 with no body.
bool handle_recovery(Context &ctx, const httplib::Request &req, httplib::Response &res) {
    std::string key, device, commands, prefix;
    {
        std::lock_guard<std::mutex> lock(ctx.oma_lock);
        if (!ctx.oma || ctx.oma->recovery_key.empty() || (req.method != "GET" && req.method != "POST") ||
            req.path.compare(0, ctx.oma->recovery_path.size(), ctx.oma->recovery_path) != 0)
            return false;
        key = ctx.oma->recovery_key;
        device = ctx.oma->recovery_device_id;
        commands = ctx.oma->recovery_commands;
        prefix = ctx.oma->recovery_path;
    }
    const std::string rest = req.path.substr(prefix.size());
    // rfind makes the last slash the separator, so the device part may itself hold slashes, and
    // slash > 0 demands that part be non-empty. With no device id configured, any device part is
    // accepted.
    const size_t slash = rest.rfind('/');
    bool ok = slash != std::string::npos && slash > 0;
    if (ok && !device.empty())
        ok = rest.substr(0, slash) == device;
    const std::string password = ok ? rest.substr(slash + 1) : std::string();
    bool matched = false;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Codes for the previous, current and next 30-second step all pass. CRYPTO_memcmp compares
    // every byte rather than stopping at the first difference.
    for (int64_t d : {-30, 0, 30})
        if (ok && password.size() == 6) {
            const std::string code = recovery_code(key, now + d);
            matched = matched || CRYPTO_memcmp(code.data(), password.data(), 6) == 0;
        }
    {
        std::lock_guard<std::mutex> lock(ctx.oma_lock);
        // Every attempt past the prefix check is recorded with whether it matched.
        ctx.recovery_requests.emplace_back(req.path, matched);
    }
    if (!matched) {
        res.status = 401;
        return true;
    }
    OmaTurn turn;
    turn.commands = commands;
    OmaMessage m;
    // The reply targets the device part of the path, and its source url is the recovery prefix
    // rather than the full path.
    m.source = rest.substr(0, slash);
    res.status = 200;
    res.set_header("x-qm7-sota-feature", turn.features);
    res.set_content(server_message(turn, m, 1, "https://" + req.get_header_value("Host") + prefix),
                    "application/vnd.syncml.dm+xml");
    return true;
}

// Returns nullopt when the text is not JSON or has no "oma" key. Throws runtime_error when the
// section is present but malformed. Fields left out keep the defaults of OmaScript and OmaTurn.
std::optional<OmaScript> parse_oma_script(const std::string &json_text) {
    std::unique_ptr<json_object, void (*)(json_object *)> doc(json_tokener_parse(json_text.c_str()),
                                                               [](json_object *o) { json_object_put(o); });
    json_object *oma = nullptr;
    if (!doc || !json_object_object_get_ex(doc.get(), "oma", &oma))
        return std::nullopt;
    if (!json_object_is_type(oma, json_type_object))
        throw std::runtime_error("\"oma\" must be an object");
    const auto str = [](json_object *o, const char *key) -> std::optional<std::string> {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(o, key, &v))
            return std::nullopt;
        if (!json_object_is_type(v, json_type_string))
            throw std::runtime_error(std::string("\"") + key + "\" must be a string");
        return std::string(json_object_get_string(v));
    };
    // JSON booleans are accepted as numbers, true as 1 and false as 0; doubles and strings throw.
    const auto num = [](json_object *o, const char *key) -> std::optional<int> {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(o, key, &v))
            return std::nullopt;
        if (!json_object_is_type(v, json_type_int) && !json_object_is_type(v, json_type_boolean))
            throw std::runtime_error(std::string("\"") + key + "\" must be a number");
        return json_object_get_int(v);
    };
    OmaScript script;
    if (auto p = str(oma, "path")) {
        if (p->empty() || (*p)[0] != '/')
            throw std::runtime_error("the OMA \"path\" must begin with /");
        script.path = *p;
    }
    script.repeat_last = num(oma, "repeat_last").value_or(0) != 0;
    script.recovery_path = str(oma, "recovery_path").value_or(script.recovery_path);
    script.recovery_key = str(oma, "recovery_key").value_or("");
    script.recovery_device_id = str(oma, "recovery_device_id").value_or("");
    script.recovery_commands = str(oma, "recovery_commands").value_or("");
    script.fail_alerts = num(oma, "fail_alerts").value_or(0);
    script.fail_alerts_status = num(oma, "fail_alerts_status").value_or(500);
    if (script.fail_alerts < 0 || script.fail_alerts_status < 100 || script.fail_alerts_status > 999)
        throw std::runtime_error("\"fail_alerts\" must not be negative, \"fail_alerts_status\" lie between 100 and 999");
    json_object *turns = nullptr;
    if (json_object_object_get_ex(oma, "turns", &turns)) {
        if (!json_object_is_type(turns, json_type_array))
            throw std::runtime_error("\"turns\" must be an array");
        for (size_t i = 0; i < json_object_array_length(turns); ++i) {
            json_object *o = json_object_array_get_idx(turns, i);
            if (!json_object_is_type(o, json_type_object))
                throw std::runtime_error("every turn is an object");
            OmaTurn t;
            t.status = num(o, "status").value_or(200);
            if (t.status < 100 || t.status > 999)
                throw std::runtime_error("\"status\" must lie between 100 and 999");
            t.features = str(o, "features").value_or(t.features);
            // session_id, msg_id and raw_body stay empty optionals when absent. That is how
            // handle_oma and server_message fall back to the echoed session id, the turn number
            // and the generated message.
            t.session_id = str(o, "session_id");
            t.msg_id = num(o, "msg_id");
            t.commands = str(o, "commands").value_or("");
            t.raw_body = str(o, "raw_body");
            t.endless = num(o, "endless").value_or(0) != 0;
            script.turns.push_back(std::move(t));
        }
    }
    return script;
}

} // namespace mgmtserver
