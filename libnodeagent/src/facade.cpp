// The client library's entry points over the daemon's crypto and HTTP code. Nothing here keeps state
// between calls; every entry point works on its arguments and on the records it allocates, and no C++
// exception leaves it.
#include "nodeagent.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "core/log.h"
#include "crypto/nac_cipher.h"
#include "crypto/nac_keys.h"
#include "crypto/zip_verify.h"
#include "nodeagent_ext.h"
#include "session/http.h"

namespace {

constexpr const char *kBuildTag = "tags/release_v1.0-0-gdc1fddf0-dirty";

// The body callback: every piece of the response body.
int download_receive_data(void *user, const char *data, size_t length) {
    auto *handle = static_cast<nodeagent_download_handle *>(user);
    const http_input *state = handle->state;
    handle->etag = state->received_etag;
    handle->http_status = state->http_code;
    if (const auto on_data = handle->request->on_data) {
        // libcurl hands over at most its receive buffer; a piece never reaches 4 GiB.
        if (const int rc = on_data(handle, data, static_cast<unsigned>(length), handle->http_status); rc != 0)
            return rc;
    }
    handle->received += length;
    return 0;
}

// Called once when the response body begins.
void download_progress_copy(http_input *state) {
    auto *handle = static_cast<nodeagent_download_handle *>(state->caller_ctx);
    handle->range_first = static_cast<int64_t>(state->resume_from);
    handle->etag = state->received_etag;
    handle->content_length = static_cast<int64_t>(state->content_length);
}

// The trust bundle must load: the HTTP layer would otherwise fall back to the system's anchors, which
// the caller did not name.
int check_bundle(const char *path) {
    certificate_chain_t *chain = nullptr;
    const int rc = PEM_to_chain(path, &chain);
    free_certificate_chain(chain);
    if (rc != 0)
        NA_LOG(LOG_ERROR, nullptr, "Cannot load the trust bundle %s (%d)", path, rc);
    return rc;
}

int run_download(const nodeagent_download_request *request, nodeagent_download_handle *handle) {
    if (!request)
        return -4;
    auto *state = static_cast<http_input *>(calloc(1, sizeof(http_input)));
    if (!state)
        return -2;
    handle->state = state;
    // No tree: no server account, stored configuration or extension module takes part.
    if (const int rc = init_http(state, request->url); rc != 0)
        return rc;
    if (const int rc = set_range_headers(state, request->resume_etag, request->resume_offset); rc != 0)
        return rc;
    state->caller_ctx = handle;
    state->target_how = HTTP_TARGET_CALLBACK;
    state->target.callback.fn = download_receive_data;
    state->target.callback.user_data = handle;
    if (request->verify_server) {
        state->verify_hook = request->verify_server;
        state->verify_hook_data = handle;
    } else {
        state->public_url = 1;
    }
    state->connect_timeout_ms = request->connect_timeout_ms;
    state->first_byte_timeout_ms = request->first_byte_timeout_ms;
    state->headers_hook = download_progress_copy;
    handle->context = state->http;
    if (request->before_transfer)
        if (const int rc = request->before_transfer(handle); rc != 0)
            return rc;
    if (request->ca_bundle) {
        if (const int rc = check_bundle(request->ca_bundle); rc != 0)
            return rc;
        if (!(state->ca_file = strdup(request->ca_bundle)))
            return -2;
    }
    const int rc = exec_http(state, request->http_ops_getter);
    if (rc == 0) {
        handle->etag = state->received_etag;
        handle->http_status = state->http_code;
    }
    return rc;
}

// Runs an entry point's body so that no exception leaves the library: memory -2, anything else -5.
template <class Body> int no_throw(Body &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return -2;
    } catch (...) {
        return -5;
    }
}

}  // namespace

// Ports of the lower library upward: this library has no update engine and no bus.
extern "C" void free_context(nodeagent_tree_t *) {}
extern "C" const char *bus_library_version(void) { return "none"; }

extern "C" {

const char *nodeagent_version(void) { return kBuildTag; }

const char *nodeagent_api_version(void) { return NODEAGENT_EXTENSION_API_VERSION; }

int nodeagent_decrypt_binary(const char *path, int length, const char *method, const void *key, unsigned key_length,
                             unsigned char *sha256) {
    return no_throw([&] {
        nac_cipher_t *cipher = nullptr;
        if (method) {
            nodeagent_buf_t key_buf{};
            key_buf.data = static_cast<char *>(const_cast<void *>(key));
            key_buf.len = key_buf.cap = key ? key_length : 0;
            if (const int rc = nac_cipher_new(method, &key_buf, &cipher, nullptr); rc != 0)
                return rc;
        }
        const int rc = nac_cipher_decrypt_file(cipher, sha256, path, length, nullptr, nullptr);
        nac_cipher_free(cipher);
        return rc;
    });
}

int nodeagent_verify_binary(const char *archive, const char *ca_bundle, nodeagent_signer_check signer_check,
                            void *signer_argument, char **manifest, char **error_text) {
    if (!archive)
        return -4;
    if (access(archive, R_OK) != 0 || (ca_bundle && access(ca_bundle, R_OK) != 0))
        return -1;
    return no_throw([&] {
        certificate_chain_t *chain = nullptr;
        int rc = ca_bundle ? PEM_to_chain(ca_bundle, &chain) : -1;
        if (rc == 0)
            rc = verify_zip_file(archive, chain, signer_check, signer_argument, manifest, error_text);
        free_certificate_chain(chain);
        return rc;
    });
}

int nodeagent_parse_pkcs12(const nodeagent_buf_t *p12, const char *password, certificate_chain_t **certificate,
                           certificate_chain_t **ca_chain, crypto_key_t **key) {
    if (!p12)
        return -4;
    return no_throw([&] {
        // Temporaries: the caller's out-pointers stay untouched on failure.
        certificate_chain_t *cert = nullptr, *cas = nullptr;
        crypto_key_t *k = nullptr;
        const int rc = parse_pkcs12(p12, password, &cert, &cas, &k);
        if (rc != 0)
            return rc;
        if (certificate)
            *certificate = cert;
        else
            free_certificate_chain(cert);
        if (ca_chain)
            *ca_chain = cas;
        else
            free_certificate_chain(cas);
        if (key)
            *key = k;
        else
            free_crypto_key(k);
        return 0;
    });
}

int nodeagent_download(const nodeagent_download_request *request, nodeagent_download_handle **handle) {
    if (!handle)
        return -4;
    auto *h = static_cast<nodeagent_download_handle *>(calloc(1, sizeof(nodeagent_download_handle)));
    *handle = h;
    if (!h)
        return -2;
    h->request = request;
    h->result = no_throw([&] { return run_download(request, h); });
    return 0;
}

void nodeagent_download_release(nodeagent_download_handle *handle) {
    if (!handle)
        return;
    cleanup_receiver(handle->state);
    free(handle->state);
    free(handle);
}

}  // extern "C"
