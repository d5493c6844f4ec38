// A TLS responder that answers every connection with bytes a test chooses, for the broken answers
// a real HTTP server never gives (folded header lines, four-digit status codes, lines without CR LF,
// silence, bodies cut short). It also keeps each request head exactly as it arrived, so a test can
// check the order of the header lines a client sent.
#ifndef MGMTSERVER_RAWTLS_H
#define MGMTSERVER_RAWTLS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mgmtserver {

class RawTlsResponder {
public:
    enum class After {
        Close, // close the connection once the answer is written
        Hold,  // keep it open, without sending more, until the client leaves or stop()
    };

    // Loads the chain and key and binds to 127.0.0.1 on a free port; throws std::runtime_error.
    RawTlsResponder(const std::string &cert_chain_file, const std::string &key_file);
    ~RawTlsResponder();
    RawTlsResponder(const RawTlsResponder &) = delete;
    RawTlsResponder &operator=(const RawTlsResponder &) = delete;

    // The answer of the following connections: these bytes once the request head has arrived.
    void set_answer(std::string bytes, After after = After::Close);
    void start(); // serves connections one after the other on a thread of its own
    void stop();
    uint16_t port() const;
    std::string url(const std::string &path) const;

    std::vector<std::string> request_heads() const; // each head up to and with its empty line
    bool wait_requests(size_t n, int timeout_ms) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace mgmtserver

#endif
