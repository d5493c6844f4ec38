// Test helpers: temporary directories, test certificates, an in-process broker, bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "qm7bus.h"

namespace qm7test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qm7bus-test-XXXXXX").string();
        char *p = mkdtemp(tmpl.data());
        if (!p)
            throw std::runtime_error("mkdtemp");
        path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

inline std::string shell_quote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs make-bus-cert DIR NAME ARGS...; fails the test when it fails.
inline void make_cert(const fs::path &dir, const std::string &name, const std::vector<std::string> &args = {}) {
    std::string cmd = shell_quote(MAKE_BUS_CERT) + " " + shell_quote(dir.string()) + " " + shell_quote(name);
    for (const auto &a : args)
        cmd += " " + shell_quote(a);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls pred every few milliseconds until it holds or the deadline passes. The default deadline only ends
// a hung wait: a process's start and TLS handshake take seconds on a busy machine.
inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A broker running on a thread of the test, on an ephemeral port (or a given one, for restarts).
class BrokerThread {
  public:
    BrokerThread(const fs::path &pki, int port = 0, size_t queue_limit = 16u * 1024u * 1024u) {
        qm7::BrokerOptions o;
        o.cert = (pki / "broker" / "cert.pem").string();
        o.key = (pki / "broker" / "private.pem").string();
        o.ca = (pki / "ca" / "ca.pem").string();
        o.listen = "127.0.0.1:" + std::to_string(port);
        o.peer_queue_limit = queue_limit;
        o.verbose = false;
        broker_ = std::make_unique<qm7::Broker>(o);
        std::string why;
        if (!broker_->start(&why))
            throw std::runtime_error("broker: " + why);
        thread_ = std::thread([this] { broker_->run(); });
    }
    ~BrokerThread() {
        broker_->stop();
        thread_.join();
    }
    int port() const { return broker_->port(); }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port()); }

  private:
    std::unique_ptr<qm7::Broker> broker_;
    std::thread thread_;
};

// The PEM texts of one identity directory, kept alive for a client record.
struct Identity {
    std::string cert, key, ca;
    bus_pem_buffer cert_buf{}, key_buf{}, ca_buf{};
    bus_pem_buffer *chain[2]{};
    bus_pem_buffer *trust[2]{};

    Identity(const fs::path &pki, const std::string &name, const std::string &ca_dir = "ca") {
        cert = read_file(pki / name / "cert.pem");
        key = read_file(pki / name / "private.pem");
        ca = read_file(pki / ca_dir / "ca.pem");
        cert_buf = {cert.data(), static_cast<uint32_t>(cert.size() + 1), 0, QM7BUS_FORMAT_PEM};
        key_buf = {key.data(), static_cast<uint32_t>(key.size() + 1), 0, QM7BUS_FORMAT_PEM};
        ca_buf = {ca.data(), static_cast<uint32_t>(ca.size() + 1), 0, QM7BUS_FORMAT_PEM};
        chain[0] = &cert_buf;
        trust[0] = &ca_buf;
    }
    void apply(bus_identity &id) {
        id.kind = QM7BUS_IDENTITY_X509;
        id.x509.chain = chain;
        id.x509.private_key = &key_buf;
        id.x509.trust = trust;
    }
};

} // namespace qm7test
