// Binary downloads with faults: GET /dl/<name>?<knobs> serves a file of the files directory as
// /files/ does (strong ETag, Range, If-Range) and lets a test break the answer on purpose:
//   cut=K      close the connection after K body bytes
//   stall=K    after K body bytes send nothing more until the client leaves
//   status=N   answer with status N and an empty body (401, 403, 404, ...)
//   noetag=1   no ETag header
//   etag=T     the ETag is "T" (quoted), also for If-Range
//   nocr=1     a range answer (206) without Content-Range
//   skew=N     a range answer whose Content-Range (and body) start N bytes after the asked offset
//   extra=N    N bytes more than Content-Length announces
//   rate=B     at most B body bytes per second
//   endless=1  a body without length that never ends (until the client leaves)
//   gzipzeros=N  200 with "Content-Encoding: gzip" whose body decodes to N zero bytes (the file unread)
//   anyrange=1 a range is answered 206 whatever If-Range holds (a server that ignores If-Range)
//   first=N    the knobs above break only the first N requests of the path; later ones are served whole
//   gzipfile=1 the file as a static gzip file: its gzip form with "Content-Encoding: gzip" (whatever
//              the client accepts), ranges and ETag over the compressed bytes; kept after `first`
#include <algorithm>

#include "families.h"

namespace mgmtserver {

namespace {

constexpr const char kPrefix[] = "/dl/";

int64_t number(const httplib::Request &req, const char *name, int64_t def) {
    if (!req.has_param(name))
        return def;
    try {
        return std::stoll(req.get_param_value(name));
    } catch (const std::exception &) {
        return def;
    }
}

} // namespace

bool handle_download(Context &ctx, const httplib::Request &req, httplib::Response &res) {
    if (ctx.config.files_dir.empty() || req.method != "GET" || req.path.rfind(kPrefix, 0) != 0)
        return false;
    if (req.has_param("first")) {
        int seen = 0;
        {
            std::lock_guard<std::mutex> lock(ctx.download_lock);
            seen = ++ctx.download_requests[req.path];
        }
        if (seen > number(req, "first", 0)) {
            FileFaults whole;
            whole.gzip_file = number(req, "gzipfile", 0) != 0;
            serve_file(ctx, req, res, req.path.substr(sizeof kPrefix - 1), whole);
            return true;
        }
    }
    if (const int status = static_cast<int>(number(req, "status", 0))) {
        res.status = status;
        return true;
    }
    FileFaults k;
    k.cut = number(req, "cut", -1);
    k.stall = number(req, "stall", -1);
    k.extra = std::max<int64_t>(0, number(req, "extra", 0));
    k.rate = std::max<int64_t>(0, number(req, "rate", 0));
    k.skew = std::max<int64_t>(0, number(req, "skew", 0));
    k.noetag = number(req, "noetag", 0) != 0;
    k.nocr = number(req, "nocr", 0) != 0;
    k.endless = number(req, "endless", 0) != 0;
    k.gzip_zeros = std::max<int64_t>(0, number(req, "gzipzeros", 0));
    k.gzip_file = number(req, "gzipfile", 0) != 0;
    k.any_range = number(req, "anyrange", 0) != 0;
    if (req.has_param("etag"))
        k.etag = "\"" + req.get_param_value("etag") + "\"";
    serve_file(ctx, req, res, req.path.substr(sizeof kPrefix - 1), k);
    return true;
}

} // namespace mgmtserver
