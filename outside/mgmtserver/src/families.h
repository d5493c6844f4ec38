// The endpoint families of the management server stand-in, one source file each, tried in the order
// of the table in families.cpp. Later parts of the server (OMA-DM, the JSON services, campaign
// downloads) add a family there.
#ifndef MGMTSERVER_FAMILIES_H
#define MGMTSERVER_FAMILIES_H

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mgmtserver/mgmtserver.h"

namespace mgmtserver {

// What the families share: the configuration and the scripted routes (under routes_lock).
struct Context {
    Config config;
    mutable std::mutex routes_lock;
    std::vector<Route> routes; // newest first
    std::atomic<bool> stopping{false}; // set before the server stops: held answers let go
    mutable std::mutex oma_lock;
    std::optional<OmaScript> oma; // under oma_lock
    size_t oma_turn = 0;
    std::vector<OmaMessage> oma_messages;
    std::vector<std::pair<std::string, bool>> recovery_requests;
    mutable std::mutex json_lock;
    std::vector<JsonService> json_services; // under json_lock
    mutable std::mutex status_lock;
    std::vector<StatusRecord> statuses; // under status_lock
    int status_requests = 0;            // under status_lock: requests that carried statuses
    InstalledCampaign campaign;         // set at construction
    std::mutex download_lock;
    std::map<std::string, int> download_requests; // /dl/ requests per path (the first=N knob), under download_lock
};

// Counts one status into ctx.statuses (a duplicate raises the count of its first arrival).
void record_status(Context &ctx, StatusRecord status);
// The number of the next request that carries statuses (StatusRecord::request).
int next_status_request(Context &ctx);

struct Family {
    const char *name;
    // Answers the request into res and returns true, or returns false to let the next family try.
    // Called on the connection's thread; holds no lock of the server.
    bool (*handle)(Context &ctx, const httplib::Request &req, httplib::Response &res);
};

extern const Family kFamilies[];
extern const size_t kFamilyCount;

bool handle_script(Context &ctx, const httplib::Request &req, httplib::Response &res);
bool handle_recovery(Context &ctx, const httplib::Request &req, httplib::Response &res);
bool handle_oma(Context &ctx, const httplib::Request &req, httplib::Response &res);
bool handle_json(Context &ctx, const httplib::Request &req, httplib::Response &res);
bool handle_files(Context &ctx, const httplib::Request &req, httplib::Response &res);
bool handle_download(Context &ctx, const httplib::Request &req, httplib::Response &res);

// Faults a test may ask of a file answer (see download.cpp); the defaults break nothing.
struct FileFaults {
    int64_t cut = -1;   // close the connection after this many body bytes
    int64_t stall = -1; // after this many body bytes send nothing more until the client leaves
    int64_t extra = 0;  // bytes sent beyond Content-Length
    int64_t rate = 0;   // body bytes per second, 0 no limit
    int64_t skew = 0;   // a range answer starts this many bytes after the asked offset
    bool noetag = false, nocr = false, endless = false;
    std::string etag;   // replaces the file's own ETag (quoted)
    int64_t gzip_zeros = 0; // > 0: the answer is this many zero bytes, sent gzip-encoded instead of the file
    bool gzip_file = false; // the file's gzip form, as a static .gz file: ranges and ETag count its bytes
    bool any_range = false; // a range is answered whatever If-Range holds (a server that ignores it)
};
// Answers GET of the files directory's file name (one plain component, no link followed) with a
// strong ETag, Range and If-Range, and the faults asked for.
void serve_file(Context &ctx, const httplib::Request &req, httplib::Response &res, const std::string &name,
                const FileFaults &faults);

// Helpers shared by the families.
std::string read_file(const std::string &path); // throws std::runtime_error when it cannot
std::string xml_escape(const std::string &s);   // &, < and > as entities
std::string gzip_bytes(const std::string &data); // throws std::runtime_error when zlib fails
// Sends body with chunked transfer coding in pieces of at most chunk bytes.
void set_chunked_body(httplib::Response &res, std::string body, size_t chunk, const std::string &content_type);

} // namespace mgmtserver

#endif
