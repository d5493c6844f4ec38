#include "server_runner.h"

#include <malloc.h>

#include <csignal>
#include <exception>
#include <iostream>

#include "endpoints.h"
#include "http_server.h"
#include "log.h"
#include "sovd/discovery_api.h"
#include "yaml_config.h"

bool ServerRunner::run(const std::string &httpConfigPath, const std::string &udsConfigPath,
                       const std::string &brokerConfigPath) {
    std::string address;
    std::optional<uint16_t> port;
    {
        // Only the address and the port outlive the parsed file.
        auto config = diaggate::loadYamlConfig(httpConfigPath);
        address = config["http_server_address"];
        port = diaggate::parse_port(config["http_server_port"]);
    }
    // Hand what the parser used back to the system before serving for the life of the process.
    ::malloc_trim(0);
    if (address.empty() || !port) {
        std::cerr << "Failed to read HTTP server configuration from file: " << httpConfigPath << std::endl;
        return false;
    }

    DiagTunnelHelper::setConfigLocations(udsConfigPath, brokerConfigPath);

    // A client that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    bool started = false;
    try {
        diaggate::DiscoveryEndpoints endpoints;
        diaggate::HttpServer server(endpoints);
        server.bind_ipv4(address, *port);
        started = true;
        diaggate::log_line(diaggate::Priority::info, "Server", "Running on %s:%d", address.c_str(), *port);
        server.listen_after_bind();
    } catch (const std::exception &e) {
        diaggate::log_line(diaggate::Priority::error, "Server", "Exception caught while running the server: %s",
                           e.what());
    } catch (...) {
        diaggate::log_line(diaggate::Priority::error, "Server", "Unknown exception caught while running the server.");
    }
    return started;
}
