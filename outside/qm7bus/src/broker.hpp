// The bus broker: accepts clients over mutual TLS, gives each the addresses its certificate names,
// routes messages, tells presence. One thread, one epoll set.
#pragma once

#include <memory>
#include <string>

namespace qm7 {

struct BrokerOptions {
    std::string cert; // PEM file: the broker's certificate (and its intermediates)
    std::string key;  // PEM file: its private key
    std::string ca;   // PEM file: the CA(s) that issue the peers' certificates
    std::string listen = "127.0.0.1:9133"; // HOST:PORT; port 0 picks a free one
    size_t peer_queue_limit = 16u * 1024u * 1024u; // bytes waiting for one peer before it is dropped
    bool verbose = true; // one line per connect, refusal and disconnect on standard error
};

class Broker {
  public:
    explicit Broker(BrokerOptions opts);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Loads the credentials and listens. false with *why set on failure.
    [[nodiscard]] bool start(std::string *why);
    // The port listened on (after start).
    [[nodiscard]] int port() const;
    // Serves until stop(); call once, on one thread.
    void run();
    // Makes run() return soon; any thread.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qm7
