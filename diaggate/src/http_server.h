// The HTTP server: the library's request parsing and answer writing, our routing to the discovery
// endpoints, one thread per connection, and the limits that keep bad clients from costing more than
// one thread and a few kilobytes each.
#ifndef DIAGGATE_HTTP_SERVER_H
#define DIAGGATE_HTTP_SERVER_H

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "endpoints.h"

namespace diaggate {

// Limits of one request: a body declared larger than kMaxRequestBody is answered 413; a request whose
// bytes (line, headers and body) run past kMaxRequestHead + kMaxRequestBody is answered 400, or, when
// the request line alone is that long, not answered. Either way the connection is then closed.
inline constexpr size_t kMaxRequestHead = 16 * 1024;
inline constexpr size_t kMaxRequestBody = 4 * 1024;
// Seconds a connection may stay idle between requests, and a single read or write may wait.
inline constexpr time_t kKeepAliveSeconds = 5;
inline constexpr time_t kIoTimeoutSeconds = 5;
// Seconds from the first byte of a request to its last: a client that trickles a request, however
// steadily, is closed after them.
inline constexpr time_t kRequestSeconds = 10;

class HttpServer : public httplib::Server {
public:
    // The server answers GET requests through endpoints, which must outlive it.
    explicit HttpServer(DiscoveryEndpoints &endpoints);

    // Binds to an IPv4 address (or host name) and port. Throws std::runtime_error with the reason
    // when the address does not resolve or the port cannot be bound. Then listen_after_bind() runs the
    // accept loop in the calling thread.
    void bind_ipv4(const std::string &address, uint16_t port);

    // Serves bytes as if they had arrived on one connection and returns what the server answered.
    // For tests and fuzzing: the same code path as a socket, without one.
    [[nodiscard]] std::string serve_bytes(std::string_view input);

    class ConnectionStream;

private:
    bool process_and_close_socket(socket_t sock) override;
    // Answers requests on one connection until the client closes it, it stays idle too long, or a
    // request broke a limit or could not be parsed (false).
    bool serve_connection(ConnectionStream &strm, bool check_running);

    DiscoveryEndpoints &endpoints_;
};

}  // namespace diaggate

#endif
