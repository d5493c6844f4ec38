// The same endpoints on the library's stock server (its worker pool, its keep-alive defaults), for comparison.
// Usage: diaggate_stock_server PORT UDS_CONFIG
#include <httplib.h>

#include <cstdio>
#include <cstdlib>

#include "endpoints.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT UDS_CONFIG\n", argv[0]);
        return 1;
    }
    DiagTunnelHelper::setConfigLocations(argv[2], "");
    diaggate::DiscoveryEndpoints endpoints;
    httplib::Server server;
    server.set_tcp_nodelay(true);  // as diaggate; the default delays small answers
    server.Get("/v1/.*", [&](const httplib::Request &req, httplib::Response &res) {
        auto answer = endpoints.get(req.target);
        if (!answer) {
            res.status = 404;
            return;
        }
        res.status = answer->status;
        res.set_content(answer->body, "application/json");
    });
    std::printf("Running on 127.0.0.1:%s\n", argv[1]);
    std::fflush(stdout);
    return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
