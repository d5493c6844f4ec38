// Scripted answers: a test (or a JSON script file) names the status, headers and body of a path.
#include <json-c/json.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "families.h"

namespace mgmtserver {

namespace {

// Takes the first route that matches and counts its use; returns a copy (the list may change).
bool take_route(Context &ctx, const httplib::Request &req, Route &out) {
    std::lock_guard<std::mutex> lock(ctx.routes_lock);
    for (Route &r : ctx.routes) {
        // remaining 0 means spent, a positive value counts down, and a negative value never runs
        // out. A route with remaining 2 serves twice, and later matches fall through to the next
        // route with the same path. Method "*" matches any method.
        if (r.remaining == 0 || r.path != req.path || (r.method != "*" && r.method != req.method))
            continue;
        if (r.remaining > 0)
            --r.remaining;
        out = r;
        return true;
    }
    return false;
}

} // namespace

// Reads the whole file in binary mode. Throws when it cannot be opened.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Escapes only &, < and >, which is enough for element text as server_message uses it. Quotes pass
// through unchanged.
std::string xml_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string gzip_bytes(const std::string &data) {
    z_stream z{};
    // windowBits 31 is 15 plus 16, which makes zlib write a gzip header and trailer instead of a
    // zlib wrapper.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound plus margin lets one Z_FINISH call hold the whole output. If it still falls
    // short, rc is not Z_STREAM_END and the function throws after deflateEnd.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

// Serves body in pieces of at most chunk bytes. A 10-byte body with chunk 4 goes out as 4, 4 and 2
// bytes, then done.
void set_chunked_body(httplib::Response &res, std::string body, size_t chunk, const std::string &content_type) {
    // A chunk of 0 would write nothing forever, so it becomes 1.
    if (chunk == 0)
        chunk = 1;
    // The provider runs after this function returns and may be copied, so the body lives in a
    // shared_ptr that every copy holds.
    auto data = std::make_shared<std::string>(std::move(body));
    res.set_chunked_content_provider(content_type, [data, chunk](size_t offset, httplib::DataSink &sink) {
        if (offset >= data->size()) {
            sink.done();
            return true;
        }
        const size_t n = std::min(chunk, data->size() - offset);
        return sink.write(data->data() + offset, n);
    });
}

bool handle_script(Context &ctx, const httplib::Request &req, httplib::Response &res) {
    Route r;
    if (!take_route(ctx, req, r))
        return false;
    // body_file is read again on each request, so edits show up on the next hit. An unreadable
    // file throws here.
    std::string body = r.body_file.empty() ? r.body : read_file(r.body_file);
    res.status = r.status;
    for (const auto &[name, value] : r.headers)
        res.set_header(name.c_str(), value);
    // Compression comes before chunking, so chunk sizes count compressed bytes.
    if (r.gzip) {
        body = gzip_bytes(body);
        res.set_header("Content-Encoding", "gzip");
    }
    if (r.chunked)
        set_chunked_body(res, std::move(body), r.chunk_size, r.content_type);
    else
        res.set_content(std::move(body), r.content_type.c_str());
    // An empty type would still be sent as an empty Content-Type header.
    if (r.content_type.empty())
        res.headers.erase("Content-Type");
    return true;
}

// Turns a script's "routes" array into Routes in file order, with each field not given keeping
// Route's default. Throws runtime_error on any malformed route.
std::vector<Route> parse_script(const std::string &json_text) {
    std::unique_ptr<json_object, void (*)(json_object *)> doc(
        json_tokener_parse(json_text.c_str()), [](json_object *o) { json_object_put(o); });
    json_object *routes = nullptr;
    // A script for the other families alone needs no routes.
    if (doc && json_object_is_type(doc.get(), json_type_object) &&
        !json_object_object_get_ex(doc.get(), "routes", nullptr))
        for (const char *other : {"oma", "json", "campaign"})
            if (json_object_object_get_ex(doc.get(), other, nullptr))
                return {};
    // Any other document, including text that is not JSON, must carry a "routes" array.
    if (!doc || !json_object_object_get_ex(doc.get(), "routes", &routes) ||
        !json_object_is_type(routes, json_type_array))
        throw std::runtime_error("a script is an object with a \"routes\" array");
    const auto str = [](json_object *o, const char *key, std::string &out) {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(o, key, &v))
            return;
        if (!json_object_is_type(v, json_type_string))
            throw std::runtime_error(std::string("\"") + key + "\" must be a string");
        out = json_object_get_string(v);
    };
    const auto num = [](json_object *o, const char *key, auto &out) {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(o, key, &v))
            return;
        if (!json_object_is_type(v, json_type_int) && !json_object_is_type(v, json_type_boolean))
            throw std::runtime_error(std::string("\"") + key + "\" must be a number");
        // The int64 is cast to whatever type the field has, so gzip and chunked take booleans or
        // numbers, and remaining may be negative.
        out = static_cast<std::remove_reference_t<decltype(out)>>(json_object_get_int64(v));
    };
    std::vector<Route> out;
    for (size_t i = 0; i < json_object_array_length(routes); ++i) {
        json_object *o = json_object_array_get_idx(routes, i);
        if (!json_object_is_type(o, json_type_object))
            throw std::runtime_error("every route is an object");
        Route r;
        str(o, "method", r.method);
        str(o, "path", r.path);
        str(o, "content_type", r.content_type);
        str(o, "body", r.body);
        str(o, "body_file", r.body_file);
        num(o, "status", r.status);
        num(o, "gzip", r.gzip);
        num(o, "chunked", r.chunked);
        num(o, "chunk_size", r.chunk_size);
        num(o, "remaining", r.remaining);
        if (r.path.empty() || r.path[0] != '/')
            throw std::runtime_error("every route needs a \"path\" beginning with /");
        if (r.status < 100 || r.status > 999)
            throw std::runtime_error("\"status\" must lie between 100 and 999");
        json_object *headers = nullptr;
        if (json_object_object_get_ex(o, "headers", &headers)) {
            if (!json_object_is_type(headers, json_type_array))
                throw std::runtime_error("\"headers\" must be an array of [name, value] pairs");
            for (size_t k = 0; k < json_object_array_length(headers); ++k) {
                json_object *pair = json_object_array_get_idx(headers, k);
                if (!json_object_is_type(pair, json_type_array) || json_object_array_length(pair) != 2 ||
                    !json_object_is_type(json_object_array_get_idx(pair, 0), json_type_string) ||
                    !json_object_is_type(json_object_array_get_idx(pair, 1), json_type_string))
                    throw std::runtime_error("\"headers\" must be an array of [name, value] pairs");
                // Header pairs keep their order, and duplicate names are all kept and sent.
                r.headers.emplace_back(json_object_get_string(json_object_array_get_idx(pair, 0)),
                                       json_object_get_string(json_object_array_get_idx(pair, 1)));
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace mgmtserver
