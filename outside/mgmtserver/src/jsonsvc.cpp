// The JSON services: reports, ECU data, the security token, check-in and any custom path, each
// answered from its script with the scripted failures first (failing N times, a delay, a wrong
// content type, 204, a body that is not JSON). Status records POSTed to the reports service are
// counted with their duplicates.
#include <json-c/json.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "families.h"

namespace mgmtserver {

namespace {

// Base path of the four named services, joined in json_service_path.
constexpr const char kPrefix[] = "/nodeagent/js/v1/sync/";

// Drops a json-c reference, so json_ptr releases a parsed document on every return path.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, JsonPut>;

// A missing or null member gives an empty string; a string comes back unquoted and any other kind
// as its compact JSON text, so "id": 7 gives "7".
std::string member_text(json_object *o, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !v)
        return {};
    return json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                    : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Every object of a reports POST's array is one status record.
void record_reports(Context &ctx, const std::string &body) {
    // A body that does not parse or is not an array is ignored and takes no request number;
    // otherwise all records of this POST share one number and non-object elements are skipped.
    json_ptr doc(json_tokener_parse(body.c_str()));
    if (!doc || !json_object_is_type(doc.get(), json_type_array))
        return;
    const int request = next_status_request(ctx);
    for (size_t i = 0; i < json_object_array_length(doc.get()); ++i) {
        json_object *o = json_object_array_get_idx(doc.get(), i);
        if (!json_object_is_type(o, json_type_object))
            continue;
        StatusRecord s;
        s.kind = "report";
        s.correlator = member_text(o, "id");
        s.code = member_text(o, "updateState");
        s.message = member_text(o, "error");
        s.json = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
        s.request = request;
        s.sequence = member_text(o, "sequence");
        record_status(ctx, std::move(s));
    }
}

// The members that make two status records the same status.
std::string record_key(const std::string &json) {
    // Drops "reported" and "sequence", so a resend of one status with a new timestamp or sequence
    // counts as a duplicate; text that is not a JSON object is its own key.
    json_ptr o(json_tokener_parse(json.c_str()));
    if (!o || !json_object_is_type(o.get(), json_type_object))
        return json;
    json_object_object_del(o.get(), "reported");
    json_object_object_del(o.get(), "sequence");
    return json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

bool same_status(const StatusRecord &a, const StatusRecord &b) {
    if (a.kind != b.kind)
        return false;
    if (a.kind == "report")
        return record_key(a.json) == record_key(b.json);
    return a.correlator == b.correlator && a.code == b.code && a.message == b.message && a.type == b.type &&
           a.source == b.source;
}

} // namespace

std::string json_service_path(const std::string &name) {
    // A leading slash gives a custom path used as it is; a known name gets kPrefix, so "reports"
    // becomes "/nodeagent/js/v1/sync/reports"; anything else, the empty name included, throws.
    if (!name.empty() && name[0] == '/')
        return name;
    for (const char *known : {"reports", "ecu-info", "security-token", "check-in"})
        if (name == known)
            return kPrefix + name;
    throw std::runtime_error("unknown JSON service \"" + name + "\" (a custom path begins with /)");
}

int next_status_request(Context &ctx) {
    std::lock_guard<std::mutex> lock(ctx.status_lock);
    // Numbers start at 1 and are shared by every caller through status_lock.
    return ++ctx.status_requests;
}

// The statuses file is written before the arrivals line: a reader that sees a status arrive finds it in
// the statuses file too.
void record_status(Context &ctx, StatusRecord status) {
    // The whole update, file writes included, runs under status_lock, so concurrent statuses are
    // counted and written one at a time.
    std::lock_guard<std::mutex> lock(ctx.status_lock);
    json_ptr line;
    // The arrivals line is built first because status is moved into ctx.statuses below and its
    // fields would then be empty.
    if (!ctx.config.arrivals_file.empty()) {
        line.reset(json_object_new_object());
        json_object_object_add(line.get(), "request", json_object_new_int(status.request));
        json_object_object_add(line.get(), "kind", json_object_new_string(status.kind.c_str()));
        json_object_object_add(line.get(), "correlator", json_object_new_string(status.correlator.c_str()));
        json_object_object_add(line.get(), "sequence", json_object_new_string(status.sequence.c_str()));
        const std::string key = status.kind == "report" ? record_key(status.json)
                                                        : status.code + " " + status.message + " " + status.type +
                                                              " " + status.source;
        json_object_object_add(line.get(), "key", json_object_new_string(key.c_str()));
    }
    bool seen_before = false;
    // Only the first matching record is counted; seen_before skips later matches.
    for (StatusRecord &seen : ctx.statuses)
        if (!seen_before && same_status(seen, status)) {
            ++seen.times;
            seen_before = true;
        }
    if (!seen_before)
        ctx.statuses.push_back(std::move(status));
    if (!ctx.config.status_file.empty()) {
        // Written whole under a temporary name, so a reader never sees half a list.
        const std::string tmp = ctx.config.status_file + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            for (const StatusRecord &s : ctx.statuses)
                out << s.to_json() << '\n';
        }
        std::rename(tmp.c_str(), ctx.config.status_file.c_str());
    }
    if (line) {
        // One compact JSON object per line, appended and never rewritten.
        std::ofstream out(ctx.config.arrivals_file, std::ios::app);
        out << json_object_to_json_string_ext(line.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
            << '\n';
    }
}

bool handle_json(Context &ctx, const httplib::Request &req, httplib::Response &res) {
    JsonService svc;
    bool failing = false;
    {
        std::lock_guard<std::mutex> lock(ctx.json_lock);
        JsonService *found = nullptr;
        // The first service whose path matches and whose method is "*" or the request's wins; none
        // lets the next family try.
        for (JsonService &s : ctx.json_services)
            if (s.path == req.path && (s.method == "*" || s.method == req.method)) {
                found = &s;
                break;
            }
        if (!found)
            return false;
        // The fail count is spent one per request under the lock, and the service is copied so the
        // delay and the answer run without it.
        failing = found->fail > 0;
        if (failing)
            --found->fail;
        svc = *found;
    }
    // The delay holds failing and normal answers alike, in 5 ms steps so a stopping server ends it
    // early.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(svc.delay_ms);
    while (!ctx.stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (failing) {
        res.status = svc.fail_status;
        if (!svc.fail_body.empty())
            res.set_content(svc.fail_body, "text/plain");
        return true;
    }
    // Only records the server took count: one refused and sent again is no duplicate.
    if (req.method == "POST" && req.path == json_service_path("reports") && svc.status >= 200 && svc.status < 300)
        record_reports(ctx, req.body);
    res.status = svc.status;
    // 204 and 304 are sent without a body.
    if (svc.status != 204 && svc.status != 304) {
        res.set_content(svc.body, svc.content_type.c_str());
        // set_content stores the given type even when it is empty, so the header is removed to
        // send no Content-Type at all.
        if (svc.content_type.empty())
            res.headers.erase("Content-Type");
    }
    return true;
}

std::vector<JsonService> parse_json_services(const std::string &json_text) {
    json_ptr doc(json_tokener_parse(json_text.c_str()));
    json_object *list = nullptr;
    // Text that is not JSON, or has no "json" member, yields no services rather than an error.
    if (!doc || !json_object_object_get_ex(doc.get(), "json", &list))
        return {};
    if (!json_object_is_type(list, json_type_array))
        throw std::runtime_error("\"json\" must be an array of services");
    std::vector<JsonService> out;
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object *o = json_object_array_get_idx(list, i);
        if (!json_object_is_type(o, json_type_object))
            throw std::runtime_error("every JSON service is an object");
        // A present member of the wrong kind throws, naming the key; an absent one leaves the
        // field as it was.
        const auto str = [o](const char *key, std::string &dst) {
            json_object *v = nullptr;
            if (!json_object_object_get_ex(o, key, &v))
                return;
            if (!json_object_is_type(v, json_type_string))
                throw std::runtime_error(std::string("\"") + key + "\" must be a string");
            dst = json_object_get_string(v);
        };
        const auto num = [o](const char *key, int &dst) {
            json_object *v = nullptr;
            if (!json_object_object_get_ex(o, key, &v))
                return;
            if (!json_object_is_type(v, json_type_int))
                throw std::runtime_error(std::string("\"") + key + "\" must be a number");
            dst = json_object_get_int(v);
        };
        JsonService s;
        std::string name;
        str("name", name);
        // A service without a name throws here, since the empty name is neither a known name nor a
        // path.
        s.path = json_service_path(name);
        str("method", s.method);
        str("content_type", s.content_type);
        json_object *body = nullptr;
        // A string body is served as its text; any other JSON value is served as its compact JSON,
        // so an object is sent as the object itself.
        if (json_object_object_get_ex(o, "body", &body))
            s.body = json_object_is_type(body, json_type_string) ? json_object_get_string(body)
                                                                 : json_object_to_json_string_ext(body, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
        str("fail_body", s.fail_body);
        num("status", s.status);
        num("fail", s.fail);
        num("fail_status", s.fail_status);
        num("delay_ms", s.delay_ms);
        // Both statuses are checked, so a fail_status that is never used must still lie in range.
        for (int status : {s.status, s.fail_status})
            if (status < 100 || status > 999)
                throw std::runtime_error("a status must lie between 100 and 999");
        if (s.fail < 0 || s.delay_ms < 0)
            throw std::runtime_error("\"fail\" and \"delay_ms\" must not be negative");
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace mgmtserver
