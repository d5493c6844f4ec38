#ifndef DIAGGATE_SERVER_RUNNER_H
#define DIAGGATE_SERVER_RUNNER_H

#include <string>

class ServerRunner {
public:
    // Reads the HTTP server configuration, hands the UDS and broker configuration locations to the
    // SOVD resource library and serves the discovery endpoints in the calling thread. Returns when the
    // configuration cannot be read or the server cannot start or has stopped; says why on the way.
    // True when a server was started (whatever stopped it later), false when none was.
    bool run(const std::string &httpConfigPath, const std::string &udsConfigPath, const std::string &brokerConfigPath);
};

#endif
