#include "server_runner.h"

#include <csignal>
#include <exception>
#include <iostream>

#include "endpoints.h"
#include "http_server.h"
#include "log.h"
#include "sovd/discovery_api.h"
#include "yaml_config.h"

void ServerRunner::run(const std::string &httpConfigPath, const std::string &udsConfigPath,
                       const std::string &brokerConfigPath) {
    auto config = diaggate::loadYamlConfig(httpConfigPath);
    const std::string address = config["http_server_address"];
    const auto port = diaggate::parse_port(config["http_server_port"]);
    if (address.empty() || !port) {
        std::cerr << "Failed to read HTTP server configuration from file: " << httpConfigPath << std::endl;
        return;
    }

    DiagTunnelHelper::setConfigLocations(udsConfigPath, brokerConfigPath);

    // A client that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        diaggate::DiscoveryEndpoints endpoints;
        diaggate::HttpServer server(endpoints);
        server.bind_ipv4(address, *port);
        diaggate::log_line(diaggate::Priority::info, "Server", "Running on %s:%d", address.c_str(), *port);
        server.listen_after_bind();
    } catch (const std::exception &e) {
        diaggate::log_line(diaggate::Priority::error, "Server", "Exception caught while running the server: %s",
                           e.what());
    } catch (...) {
        diaggate::log_line(diaggate::Priority::error, "Server", "Unknown exception caught while running the server.");
    }
}
