// An OCSP responder for the tests, in the test process: HTTP on a loopback port, answers signed by
// the issuer of each asked certificate, with a status per serial number (unknown when not listed),
// and faults on request (no nonce, an outdated answer).
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

class OcspServer {
public:
    OcspServer();
    ~OcspServer();
    OcspServer(const OcspServer &) = delete;
    OcspServer &operator=(const OcspServer &) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // An issuer whose certificates this responder answers for (PEM files); it signs those answers.
    void add_issuer(const std::string &cert_pem, const std::string &key_pem);
    // The status of a certificate (V_OCSP_CERTSTATUS_GOOD / _REVOKED / _UNKNOWN).
    void set_status(const std::string &cert_pem, int status);
    void omit_nonce(bool on) { omit_nonce_ = on; }
    void next_update_offset(long seconds) { next_update_offset_ = seconds; } // from now
    int requests() const { return requests_; }
    void reset_requests() { requests_ = 0; }

private:
    struct Issuer {
        X509 *cert;
        EVP_PKEY *key;
    };
    void run();
    std::string answer(const std::string &der);

    int listen_fd_ = -1, stop_pipe_[2] = {-1, -1}, port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<Issuer> issuers_;
    std::map<std::string, int> status_; // serial (hex) -> status
    std::atomic<bool> omit_nonce_{false};
    std::atomic<long> next_update_offset_{3600};
    std::atomic<int> requests_{0};
};

// The serial number of the first certificate of a PEM file, in hexadecimal.
std::string serial_of(const std::string &cert_pem);

} // namespace httptest
