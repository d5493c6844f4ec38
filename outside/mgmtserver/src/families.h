// The endpoint families of the management server stand-in, one source file each, tried in the order
// of the table in families.cpp. Later parts of the server (OMA-DM, the JSON services, campaign
// downloads) add a family there.
#ifndef MGMTSERVER_FAMILIES_H
#define MGMTSERVER_FAMILIES_H

#include <httplib.h>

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
    mutable std::mutex oma_lock;
    std::optional<OmaScript> oma; // under oma_lock
    size_t oma_turn = 0;
    std::vector<OmaMessage> oma_messages;
    std::vector<std::pair<std::string, bool>> recovery_requests;
};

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
bool handle_files(Context &ctx, const httplib::Request &req, httplib::Response &res);

// Body helpers shared by the families.
std::string gzip_bytes(const std::string &data); // throws std::runtime_error when zlib fails
// Sends body with chunked transfer coding in pieces of at most chunk bytes.
void set_chunked_body(httplib::Response &res, std::string body, size_t chunk, const std::string &content_type);

} // namespace mgmtserver

#endif
