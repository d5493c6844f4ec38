// The exchange with an OCSP responder: connect (optionally over TLS), send one request, read one
// response, never waiting more than 10 seconds for the responder at any step.
#include <poll.h>

#include <openssl/err.h>
#include <openssl/http.h>

#include "crypto/nac_keys.h"
#include "crypto/nac_ossl.hpp"

namespace {

// Each call to wait_for gets the full 10 seconds, so an exchange made of several waits can take
// longer than 10 seconds in total. Only a single stalled connect, read or write is cut off.
constexpr int responder_wait_ms = 10000;

// 1 ready, 0 timed out, -1 the wait failed.
int wait_for(int fd, short events) {
    // revents starts at zero. A signal that interrupts poll starts the wait again with a fresh
    // full timeout, so the wait is not shortened to the time left.
    struct pollfd p = {fd, events, 0};
    int rc;
    do
        rc = poll(&p, 1, responder_wait_ms);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Drives a non-blocking connect and then the OCSP HTTP exchange on cbio. It polls the connection's
// fd whenever the library asks to retry, and returns the parsed response only when the exchange
// reports success.
OCSP_RESPONSE *query_responder(BIO *cbio, const char *path, OCSP_REQUEST *request) {
    int fd = -1;
    // On a non-blocking BIO a connect still in progress returns 0 or less with should_retry set.
    // Only a non-retryable result is a failure here.
    int rv = int(BIO_do_connect(cbio));
    if (rv <= 0 && !BIO_should_retry(cbio)) {
        NAC_ERR("Error connecting BIO\n");
        return nullptr;
    }
    if (BIO_get_fd(cbio, &fd) < 0) {
        NAC_ERR("Can't get connection fd\n");
        return nullptr;
    }
    // Only a connect still pending needs a wait. Writability on the fd marks the end of that
    // pending connect.
    if (rv <= 0) {
        int w = wait_for(fd, POLLOUT);
        if (w == 0) {
            NAC_ERR("Timeout on connect\n");
            return nullptr;
        }
        if (w < 0) {
            NAC_ERR("Select error\n");
            return nullptr;
        }
    }
    nac::ocsp_req_ctx_ptr exchange(OCSP_sendreq_new(cbio, path, request, -1));
    if (!exchange)
        return nullptr;
    NAC_TRACE("Making request to %s", path);
    OCSP_RESPONSE *response = nullptr;
    // OSSL_HTTP_REQ_CTX_nbio_d2i returns -1 to ask for a retry, 1 with response filled, and 0 on
    // failure. The BIO's retry flags choose whether the next wait is for reading or writing.
    for (;;) {
        rv = OSSL_HTTP_REQ_CTX_nbio_d2i(exchange.get(), reinterpret_cast<ASN1_VALUE **>(&response),
                                        ASN1_ITEM_rptr(OCSP_RESPONSE));
        if (rv != -1)
            break;
        short events;
        if (BIO_should_read(cbio)) {
            events = POLLIN;
        } else if (BIO_should_write(cbio)) {
            events = POLLOUT;
        } else {
            NAC_ERR("Unexpected retry condition\n");
            return nullptr;
        }
        int w = wait_for(fd, events);
        if (w == 0) {
            NAC_ERR("Timeout on request\n");
            return nullptr;
        }
        if (w < 0) {
            NAC_ERR("Select error\n");
            return nullptr;
        }
    }
    return rv == 1 ? response : nullptr;
}

}  // namespace

// Builds a connect BIO for host, with an optional client TLS filter pushed on top. It makes the
// whole chain non-blocking and leaves the exchange and its timeouts to query_responder.
extern "C" OCSP_RESPONSE *process_responder(OCSP_REQUEST *request, const char *host, const char *path,
                                            const char *port, int use_ssl) {
    nac::bio_ptr cbio(BIO_new_connect(host));
    if (!cbio) {
        NAC_ERR("Error creating connect BIO\n");
        return nullptr;
    }
    if (port)
        BIO_set_conn_port(cbio.get(), port);
    nac::ssl_ctx_ptr ctx;
    if (use_ssl == 1) {
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx) {
            NAC_ERR("Error creating SSL context.\n");
            return nullptr;
        }
        SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
        // The 1 makes the SSL BIO a client. If it cannot be made, the handles free ctx and the
        // connect BIO on return.
        BIO *sbio = BIO_new_ssl(ctx.get(), 1);
        if (!sbio)
            return nullptr;
        // After the push, cbio owns the whole chain (TLS filter over connect BIO), and
        // BIO_free_all releases both. ctx's handle is released first, in reverse declaration
        // order. The SSL object keeps its own reference to the context.
        cbio.reset(BIO_push(sbio, cbio.release()));
    }
    NAC_TRACE("OCSP connecting to %s:%s using %s", host, port ? port : "", use_ssl ? "SSL" : "NO SSL");
    // Set after the push, so it applies to the chain actually used. query_responder's poll waits
    // depend on the BIOs returning instead of blocking.
    BIO_set_nbio(cbio.get(), 1);
    OCSP_RESPONSE *response = query_responder(cbio.get(), path, request);
    if (!response) {
        NAC_ERR("Error querying OCSP responder\n");
        // Errors queued by a failed exchange are dropped so they do not surface in some later,
        // unrelated OpenSSL error report.
        ERR_clear_error();
    }
    return response;
}
