// OpenSSL handles and the TLS set-up shared by the client library and the broker.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "qm7bus.h"

namespace qm7 {

template <auto Fn> struct ssl_deleter {
    template <class T> void operator()(T *p) const noexcept {
        if (p)
            Fn(p);
    }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_deleter<SSL_CTX_free>>;
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter<SSL_free>>;
using x509_ptr = std::unique_ptr<X509, ssl_deleter<X509_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, ssl_deleter<EVP_PKEY_free>>;
using bio_ptr = std::unique_ptr<BIO, ssl_deleter<BIO_free>>;

// Drains OpenSSL's error queue of this thread into one text ("" when empty).
std::string ssl_errors();

// The text of a PEM buffer: up to its first NUL and never beyond its length.
std::string_view pem_text(const bus_pem_buffer *b);

// A client context for the identity: TLS 1.2 or later, the broker's certificate verified against the
// trust list. Empty with *why set when the identity cannot be used.
ssl_ctx_ptr make_client_ctx(const bus_identity *id, std::string *why);

// Adds the certificates of a PEM text to the context: the first becomes its own certificate while
// *first is set (which is then cleared), the others its chain. false with *why set when one is refused.
bool add_chain_pem(SSL_CTX *ctx, std::string_view pem, bool *first, std::string *why);
// Adds every certificate of a PEM text to the context's trust store; returns how many it took.
int add_trust_pem(SSL_CTX *ctx, std::string_view pem);
// The first private key of a PEM text (an encrypted one asks OpenSSL's default pass-phrase prompt).
pkey_ptr read_private_key_pem(std::string_view pem);

// The first certificate of the identity's chain.
x509_ptr identity_certificate(const bus_identity *id);

} // namespace qm7

#include <csignal>
#include <pthread.h>
#include <ctime>

namespace qm7 {

// Keeps a write to a socket the peer has closed from raising SIGPIPE in this thread: SIGPIPE is blocked
// for the guard's life and a SIGPIPE raised meanwhile is consumed. Callers' own signal set-up stays.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                sigtimedwait(&pipe, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

  private:
    sigset_t old_;
    bool was_pending_ = false;
};

} // namespace qm7
