// diaggate: the SOVD diagnostics web server.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "server_runner.h"

namespace {

void usage(const char *program) {
    std::fprintf(stderr,
                 "Usage: \n%s\n"
                 "  --server-http-config <server_http_config>\n"
                 "  --uds-config <diagtunnel_config>\n"
                 "  --qm7-broker-config <qm7_bus_broker_config>\n"
                 "  --debug\n"
                 "  --help\n\n"
                 "Or: \n%s\n"
                 "  -s <server_http_config>\n"
                 "  -u <diagtunnel_config>\n"
                 "  -x <qm7_bus_broker_config>\n"
                 "   -d\n"
                 "  -h\n",
                 program, program);
}

}  // namespace

int main(int argc, char **argv) {
    // Each long option maps to the same letter as its short form, and the all-zero entry ends the
    // table as getopt_long requires.
    static const option kOptions[] = {
        {"server-http-config", required_argument, nullptr, 's'},
        {"uds-config", required_argument, nullptr, 'u'},
        {"qm7-broker-config", required_argument, nullptr, 'x'},
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // When argc is 0, argv[0] is absent, so a fixed program name stands in for the usage text.
    const char *program = argc > 0 ? argv[0] : "diaggate";
    std::string http_config, uds_config, broker_config;
    int opt;
    while ((opt = getopt_long(argc, argv, "s:u:x:dh", kOptions, nullptr)) != -1) {
        switch (opt) {
        case 's': http_config = optarg; break;
        case 'u': uds_config = optarg; break;
        case 'x': broker_config = optarg; break;
        case 'd': break;  // accepted for compatibility; changes nothing
        // Help is a success and exits 0.
        case 'h': usage(program); return 0;
        // getopt_long returns '?' both for an unknown option and for a missing argument, after
        // printing its own message. Either case ends with the usage text and exit status 1.
        default: usage(program); return 1;
        }
    }
    // All three paths are required. An empty argument such as -s "" counts as missing.
    if (http_config.empty() || uds_config.empty() || broker_config.empty()) {
        usage(program);
        return 1;
    }
    // A configuration that cannot be used or a server that cannot start is a failure: a service
    // manager must see it.
    return ServerRunner().run(http_config, uds_config, broker_config) ? 0 : 1;
}
