// The built-in HTTP back end over libcurl's easy interface with its OpenSSL TLS back end: one fresh
// connection per request, the account's credentials through the TLS-context hook, the server's chain
// handed to the request layer before any response data, a stall watchdog, and the extension hooks
// around the connection with at most one repeat of a request.
#include "session/curl_backend.h"

#include <stdlib.h>
#include <stdarg.h>
#include <string.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>

#include "core/alloc.h"
#include "tree/node/node_internal.h"
#include "session/http.h"
#include "core/http_port.h"
#include "core/log.h"
#include "crypto/nac_keys.h"
#include "nodeagent_ext.h"
#include "core/timeutil.h"

// Nonzero leaves CURLOPT_NOSIGNAL unset in init_curl, so libcurl keeps its default signal use.
int sim_config;
// When nonzero, exec_curl passes it as CURLOPT_BUFFERSIZE on every request; zero keeps libcurl's
// default.
int curl_buffer_size;

namespace {

// OpenSSL cipher string for the TLS 1.2 floor set in init_curl: AES-GCM and AES suites with ECDH,
// DH or RSA key exchange, with anonymous, MD5 and DSS suites excluded.
constexpr const char kCipherList[] =
    "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:!aNULL:!MD5:!DSS";

// Per-request state that every callback below reaches through its user pointer. execute_curl
// zero-initializes it. Each attempt rebuilds the handle and header lists, while auth_info,
// extension_state and credentials_loaded last across both attempts.
struct curl_ctx {
    nodeagent_http_context *nac_ctx;
    CURL *handle;
    curl_slist *request_headers;
    // Set once check_conn_ok has run for this attempt; connection_result then holds its cached
    // return code.
    bool connection_checked;
    int connection_result;
    // Sum of bytes downloaded and uploaded at the last progress call that saw movement, with
    // last_progress_ms as its timestamp; a zero timestamp means the stall clock has not started.
    uint64_t bytes_at_progress;
    uint64_t last_progress_ms;
    // Zero disables the stall check. It starts as the first-byte time-out and switches to the read
    // time-out after the first body chunk.
    uint64_t stall_limit_ms;
    void *extension_state;
    // True after the authenticate extension succeeded and until post_auth has been called for it;
    // execute_curl uses it to make a final call.
    bool post_auth_pending;
    nodeagent_authenticate_curl_connection_fn authenticate;
    nodeagent_curl_connection_post_auth_fn post_auth;
    // Each status line overwrites it, so after a redirect or interim response it holds the last
    // code seen.
    int http_status;
    // Raw response header lines without CRLF, handed to post_auth.
    curl_slist *response_header_lines;
    auth_material auth_info;
    // Keeps request_auth_material from being called again on the repeat attempt.
    bool credentials_loaded;
};

nodeagent_tree_t *tree_of(const curl_ctx *c) { return c->nac_ctx->tree; }

void curl_error(nodeagent_tree_t *tree, CURLcode code) {
    NA_LOG(LOG_ERROR, tree, "CURL error in %s: %s (%u)", "bolt_curl_cc", curl_easy_strerror(code),
           static_cast<unsigned>(code));
}

// Runs the server check once per attempt: the chain libcurl collected, as DER, to the slot.
int check_conn_ok(curl_ctx *c) {
    // The result is cached so the body callback, the header callback and exec_curl can all call
    // this cheaply; a failure is cached too, so each later callback also refuses its data.
    if (c->connection_checked)
        return c->connection_result;
    nodeagent_tree_t *tree = tree_of(c);
    curl_certinfo *info = nullptr;
    // Depends on CURLOPT_CERTINFO, set in init_curl; without it libcurl collects no chain.
    const CURLcode code = curl_easy_getinfo(c->handle, CURLINFO_CERTINFO, &info);
    if (code != CURLE_OK) {
        curl_error(tree, code);
        c->connection_checked = true;
        return c->connection_result = -3;
    }
    certificate_chain_t *chain = nullptr, **tail = &chain;
    int extracted = 0;
    // The loop stops at the first element that fails, so the chain handed on holds only the
    // certificates converted before it.
    for (int i = 0; info && i < info->num_of_certs && extracted == 0; ++i) {
        const char *pem = nullptr;
        // Each certinfo element is a list of "Name:value" strings; the "Cert:" entry carries the
        // certificate as PEM text.
        for (curl_slist *f = info->certinfo[i]; f; f = f->next)
            if (strncmp(f->data, "Cert:", 5) == 0) {
                pem = f->data + 5;
                break;
            }
        X509 *x509 = nullptr;
        if (pem) {
            // A length of -1 makes the memory BIO read the string up to its terminating NUL.
            BIO *bio = BIO_new_mem_buf(pem, -1);
            x509 = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
            BIO_free(bio);
        }
        if (!x509) {
            // Clears OpenSSL's error queue so this parse failure is not reported later by an
            // unrelated TLS call.
            ERR_clear_error();
            NA_LOG(LOG_ERROR, tree, "%s is false: No certificate could be extracted from element %d", "!current_crt", i);
            extracted = -3;
            break;
        }
        // i2d_X509 is used twice: with a null output it returns only the size, and the second call
        // writes the bytes.
        const int len = i2d_X509(x509, nullptr);
        if (len <= 0) {
            NA_LOG(LOG_ERROR, tree, "Can not estimate X509 der length?");
            extracted = -3;
        } else {
            auto *link = static_cast<certificate_chain_t *>(calloc(1, sizeof(certificate_chain_t)));
            uint8_t *der = static_cast<uint8_t *>(malloc(static_cast<size_t>(len)));
            if (!link || !der) {
                free(link);
                free(der);
                extracted = -2;
            } else {
                // i2d_X509 advances the pointer it is given, so a copy is passed and der still
                // points at the start.
                uint8_t *p = der;
                if (i2d_X509(x509, &p) != len) {
                    NA_LOG(LOG_ERROR, tree, "Can not encode X509 into der?");
                    free(link);
                    free(der);
                    extracted = -3;
                } else {
                    // Appending through the tail pointer keeps the order in which libcurl listed
                    // the certificates.
                    link->kind = CERTIFICATE_DER;
                    link->data = der;
                    link->length = static_cast<uint32_t>(len);
                    *tail = link;
                    tail = &link->next;
                }
            }
        }
        X509_free(x509);
    }
    // Called even with an empty or partial chain. A failure from the callback wins; if it returns
    // 0, the extraction code is returned instead, so callback 0 plus an allocation failure gives
    // -2.
    int rc = c->nac_ctx->response_certificate(c->nac_ctx, chain);
    if (rc != 0)
        HTTP_DEBUG(tree, "%s is not OK", "ctx->nac_ctx->response_certificate(ctx->nac_ctx, chain)");
    else
        rc = extracted;
    // The chain is freed right after the hand-off, so response_certificate cannot keep pointers
    // into it.
    free_certificate_chain(chain);
    c->connection_checked = true;
    return c->connection_result = rc;
}

// Receives response body bytes; returning anything but the full length makes libcurl end the
// transfer with a write error.
size_t body_callback(char *data, size_t size, size_t n, void *user) {
    auto *c = static_cast<curl_ctx *>(user);
    const size_t length = size * n;
    // The server check runs before the first body byte is passed on, so a rejected chain delivers
    // no data.
    if (check_conn_ok(c) != 0)
        return 0;
    if (c->nac_ctx->response_body_data(c->nac_ctx, data, length) != 0)
        return 0;
    // Once body data flows, the stall watchdog uses the read time-out instead of the first-byte
    // time-out.
    c->stall_limit_ms = c->nac_ctx->read_timeout_ms;
    return length;
}

// libcurl calls this once per received header line with its CRLF, including status lines and the
// blank line that ends each header block.
size_t header_callback(char *data, size_t size, size_t n, void *user) {
    auto *c = static_cast<curl_ctx *>(user);
    const size_t length = size * n;
    // Header lines arrive before body data, so the chain is normally first checked here.
    if (check_conn_ok(c) != 0)
        return 0;
    header_line line{};
    // A non-null result names the problem, and the line is rejected, which aborts the transfer.
    if (const char *problem = check_header_line(data, length, &line)) {
        nodeagent_out("hdr_err", __FILE__, __LINE__, LOG_ERROR, tree_of(c), "Problem with header line %s : %s", problem,
                      std::string(data, length).c_str());
        return 0;
    }
    switch (line.kind) {
    case HEADER_LINE_STATUS:
        c->http_status = line.status;
        if (c->nac_ctx->response_status(c->nac_ctx, line.status) != 0) {
            NA_LOG(LOG_ERROR, tree_of(c), "HTTP code not accepted by framework");
            return 0;
        }
        break;
    case HEADER_LINE_FIELD: {
        // line_length excludes the CRLF, so the stored line has no line ending.
        const std::string raw(data, line.line_length);
        curl_slist *l = curl_slist_append(c->response_header_lines, raw.c_str());
        if (!l)
            return 0;
        c->response_header_lines = l;
        const std::string name(data, line.name_length);
        // For "Content-Type: text/html\r\n" check_header_line gives name_length 12, value_offset
        // 14 and line_length 23, so the name is "Content-Type" and the value "text/html".
        const std::string value(data + line.value_offset, line.line_length - line.value_offset);
        if (nodeagent_http_header_add(c->nac_ctx->response_headers, name.c_str(), value.c_str()) != 0)
            return 0;
        break;
    }
    // Empty calls and block ends need no action.
    default:
        break;
    }
    return length;
}

// Fills libcurl's upload buffer from request_body_data, which updates length to the number of
// bytes it wrote.
size_t read_callback(char *buffer, size_t size, size_t n, void *user) {
    auto *c = static_cast<curl_ctx *>(user);
    size_t length = size * n;
    const int rc = c->nac_ctx->request_body_data(c->nac_ctx, buffer, &length);
    if (rc == 0)
        return length;
    // -7 is read as the end of the body: returning 0 tells libcurl the upload is complete. Any
    // other error aborts the transfer.
    if (rc == -7)
        return 0;
    return CURL_READFUNC_ABORT;
}

// Returning nonzero aborts the transfer. Any change in the byte total restarts the stall clock. A
// stall is judged only once the clock has started and a limit is set.
int progress_callback(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto *c = static_cast<curl_ctx *>(user);
    // The daemon stops: the transfer ends now rather than at its own time-outs.
    if (http_stop_requested())
        return 1;
    const uint64_t moved = static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow);
    const uint64_t now = timer_millis();
    if (moved != c->bytes_at_progress) {
        if (debug)
            NA_LOG(LOG_DEBUG, tree_of(c), "CURL progress, %llu bytes moved between %llu to %llu (%llu ms)",
                   static_cast<unsigned long long>(moved - c->bytes_at_progress), static_cast<unsigned long long>(now),
                   static_cast<unsigned long long>(c->last_progress_ms),
                   static_cast<unsigned long long>(now - c->last_progress_ms));
        c->last_progress_ms = now;
        c->bytes_at_progress = moved;
        return 0;
    }
    // The first call without movement starts the clock instead of comparing against zero.
    if (!c->last_progress_ms) {
        c->last_progress_ms = now;
        return 0;
    }
    if (!c->stall_limit_ms)
        return 0;
    // With a 5000 ms limit and the last movement at 1000, a call at 6000 continues and one at 6001
    // cancels.
    if (now - c->last_progress_ms > c->stall_limit_ms) {
        NA_LOG(LOG_ERROR, tree_of(c),
               "Cancelling request, as no bytes have been moved between %llu to %llu (%llu), max allowed is %llu",
               static_cast<unsigned long long>(now), static_cast<unsigned long long>(c->last_progress_ms),
               static_cast<unsigned long long>(now - c->last_progress_ms),
               static_cast<unsigned long long>(c->stall_limit_ms));
        return 1;
    }
    return 0;
}

// Installed only when debug is at least 2. data is libcurl's verbose output, and tree is the
// logging target passed as CURLOPT_DEBUGDATA.
int debug_callback(CURL *, curl_infotype type, char *data, size_t size, void *tree) {
    static const char *const kNames[] = {"text", "header_in", "header_out", "data_in", "data_out", "ssl_data_in",
                                         "ssl_data_out"};
    auto *t = static_cast<nodeagent_tree_t *>(tree);
    if (type == CURLINFO_TEXT) {
        // Text is cut to 255 bytes, and trailing CR and LF are removed; other kinds log only their
        // name, indexed by the curl_infotype value.
        int n = size > 255 ? 255 : static_cast<int>(size);
        while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r'))
            --n;
        NA_LOG(LOG_INFO, t, "curl: %.*s", n, data);
    } else if (type < CURLINFO_END) {
        NA_LOG(LOG_INFO, t, "curl: %s", kNames[type]);
    }
    return 0;
}

// libcurl calls this with the connection's SSL_CTX before the TLS handshake; a nonzero
// apply_x509_auth result fails the connection with CURLE_SSL_ENGINE_INITFAILED.
CURLcode curl_tls_context_hook(CURL *, void *ssl_ctx, void *user) {
    auto *c = static_cast<curl_ctx *>(user);
    if (apply_x509_auth(tree_of(c), static_cast<SSL_CTX *>(ssl_ctx), &c->auth_info) != 0)
        return CURLE_SSL_ENGINE_INITFAILED;
    return CURLE_OK;
}

// Sets one option; false (with the error line) when libcurl refuses it.
template <class T> bool set_opt(curl_ctx *c, CURLoption option, T value) {
    // curl_easy_setopt is variadic and takes the value as typed here, so callers cast numbers to
    // long or curl_off_t and nulls to a pointer type.
    const CURLcode code = curl_easy_setopt(c->handle, option, value);
    if (code != CURLE_OK) {
        curl_error(tree_of(c), code);
        return false;
    }
    return true;
}

// Builds the easy handle for one attempt: transfer options, time-outs, method and request headers.
// Returns -2 on allocation failure and -3 when libcurl refuses an option. Returns -4 on an unknown
// method or a GET with a body, or a header-iterator error code.
int init_curl(curl_ctx *c) {
    nodeagent_http_context *ctx = c->nac_ctx;
    c->handle = curl_easy_init();
    if (!c->handle) {
        HTTP_DEBUG(ctx->tree, "Could not allocate memory in %s", "curl");
        return -2;
    }
    // FORBID_REUSE and FRESH_CONNECT give each attempt its own connection, so CERTINFO describes
    // the server this request talked to.
    if (!set_opt(c, CURLOPT_URL, ctx->url) || !set_opt(c, CURLOPT_SSL_CIPHER_LIST, kCipherList) ||
        !set_opt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) ||
        !set_opt(c, CURLOPT_WRITEFUNCTION, body_callback) || !set_opt(c, CURLOPT_WRITEDATA, c) ||
        !set_opt(c, CURLOPT_HEADERFUNCTION, header_callback) || !set_opt(c, CURLOPT_HEADERDATA, c) ||
        !set_opt(c, CURLOPT_CERTINFO, 1L) || !set_opt(c, CURLOPT_FORBID_REUSE, 1L) ||
        !set_opt(c, CURLOPT_FRESH_CONNECT, 1L) || !set_opt(c, CURLOPT_READFUNCTION, read_callback) ||
        !set_opt(c, CURLOPT_READDATA, c))
        return -3;
    if (ctx->connect_timeout_ms && !set_opt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ctx->connect_timeout_ms)))
        return -3;
    if (!sim_config && !set_opt(c, CURLOPT_NOSIGNAL, 1L))
        return -3;
    // The progress callback runs in every transfer: it ends one when the daemon stops, and watches
    // for a stall when a time-out is set.
    if (!set_opt(c, CURLOPT_NOPROGRESS, 0L) || !set_opt(c, CURLOPT_XFERINFOFUNCTION, progress_callback) ||
        !set_opt(c, CURLOPT_XFERINFODATA, c))
        return -3;
    // If both time-outs are zero, stall_limit_ms is left as it is. A read time-out alone leaves
    // the watchdog off until body data arrives.
    if (ctx->first_byte_timeout_ms || ctx->read_timeout_ms)
        c->stall_limit_ms = ctx->first_byte_timeout_ms;
    if (ctx->method == NODEAGENT_HTTP_GET) {
        if (ctx->has_body) {
            NA_LOG(LOG_ERROR, ctx->tree, "Can not do body data with GET");
            return -4;
        }
        if (!set_opt(c, CURLOPT_HTTPGET, 1L))
            return -3;
    } else if (ctx->method == NODEAGENT_HTTP_POST) {
        // UPLOAD alone would send PUT, so the method is overridden to POST while the read callback
        // stays the body source.
        if (!set_opt(c, CURLOPT_CUSTOMREQUEST, "POST") || !set_opt(c, CURLOPT_UPLOAD, 1L))
            return -3;
        // A negative content_length leaves the upload size unset; a POST without a body declares
        // size 0.
        if (ctx->has_body) {
            if (ctx->content_length >= 0 &&
                !set_opt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ctx->content_length)))
                return -3;
        } else if (!set_opt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0))) {
            return -3;
        }
    } else {
        NA_LOG(LOG_ERROR, ctx->tree, "Unknown request method %d", static_cast<int>(ctx->method));
        return -4;
    }
    // An empty string makes libcurl offer every encoding it supports and decode the response
    // before body_callback sees it.
    if (!set_opt(c, CURLOPT_ACCEPT_ENCODING, ""))
        return -3;

    // Each header name is visited once, and the inner loop emits one "name: value" line per value,
    // so a name with two values yields two lines.
    nodeagent_http_header *hel = nullptr;
    int rc = nodeagent_http_header_iter(ctx->request_headers, &hel);
    if (rc != 0) {
        HTTP_DEBUG(ctx->tree, "%s is not OK", "nodeagent_http_header_iter(curl_ctx->nac_ctx->request_headers, &hel)");
        return rc;
    }
    while ((rc = nodeagent_http_header_next(hel, 1)) == 0) {
        const char *name = nullptr;
        if ((rc = nodeagent_http_header_name(hel, &name)) != 0) {
            HTTP_DEBUG(ctx->tree, "%s is not OK", "nodeagent_http_header_name(hel, &hdr_name)");
            nodeagent_http_header_release(hel);
            return rc;
        }
        do {
            const char *value = nullptr;
            if ((rc = nodeagent_http_header_value(hel, &value)) != 0) {
                HTTP_DEBUG(ctx->tree, "%s is not OK", "nodeagent_http_header_value(hel, &hdr_val)");
                nodeagent_http_header_release(hel);
                return rc;
            }
            char *line = z_asprintf("%s: %s", name, value);
            if (!line) {
                HTTP_DEBUG(ctx->tree, "Could not allocate memory in %s", "curl_val");
                nodeagent_http_header_release(hel);
                return -2;
            }
            curl_slist *l = curl_slist_append(c->request_headers, line);
            free(line);
            if (!l) {
                HTTP_DEBUG(ctx->tree, "Could not allocate memory in %s", "curl_hdr");
                nodeagent_http_header_release(hel);
                return -2;
            }
            c->request_headers = l;
        } while (nodeagent_http_header_next_value(hel) == 0);
    }
    // The iterator ends with -7; any other code is an error passed up.
    if (rc != -7)
        return rc;
    // Level 2 and above routes libcurl's verbose trace to the log through debug_callback.
    if (debug >= 2 && (!set_opt(c, CURLOPT_DEBUGFUNCTION, debug_callback) || !set_opt(c, CURLOPT_DEBUGDATA, ctx->tree) ||
                       !set_opt(c, CURLOPT_VERBOSE, 1L)))
        return -3;
    return 0;
}

// Installs the TLS-context hook, lets the authenticate extension act first, then loads the
// account's credentials. Returns 1 when the extension fails with anything but -6, which is read as
// the extension declining.
int auth_curl(curl_ctx *c) {
    nodeagent_http_context *ctx = c->nac_ctx;
    if (!set_opt(c, CURLOPT_SSL_CTX_FUNCTION, curl_tls_context_hook) || !set_opt(c, CURLOPT_SSL_CTX_DATA, c))
        return -3;
    // Selects which operations the credentials are requested for: all bits, unless the extension
    // narrows them.
    uint32_t mask = 0xffffffffu;
    if (c->authenticate) {
        uint32_t request_mask = 0;
        // The extension may append to request_headers, and it receives the hook and this context
        // so it can reuse the same TLS setup.
        const int rc = c->authenticate(&c->extension_state, ctx->tree, ctx->server_id, c->handle, &c->request_headers,
                                       ctx->url, ctx->public_url ? -1 : 0, &request_mask,
                                       reinterpret_cast<void *>(curl_tls_context_hook), c);
        if (rc == 0) {
            c->post_auth_pending = true;
            // A successful extension that asks for no operations has done all the work, so
            // credential loading and trust-store changes are skipped.
            if (request_mask == 0)
                return 0;
            mask = request_mask;
        } else if (rc != -6) {
            NA_LOG(LOG_ERROR, ctx->tree, "Extension returned error %d while applying authentication", rc);
            return 1;
        }
    }
    // Plain http URLs need no TLS material; credentials_loaded keeps the repeat attempt from
    // loading them a second time.
    if (strncmp(ctx->url, "http:", 5) != 0 && !c->credentials_loaded) {
        const int rc = ctx->request_auth_material(ctx, &mask, &c->auth_info);
        if (rc != 0) {
            HTTP_DEBUG(ctx->tree, "%s is not OK",
                      "ctx->nac_ctx->request_auth_material(ctx->nac_ctx, &which_operations, &ctx->auth_info)");
            return rc;
        }
        c->credentials_loaded = true;
    }
    // The TLS context hook replaces the trust store with the account's: the default bundle libcurl
    // would parse first (a hundred and more certificates, several milliseconds on every connection)
    // is thrown away unused.
    if (c->auth_info.trust && (!set_opt(c, CURLOPT_CAINFO, static_cast<const char *>(nullptr)) ||
                               !set_opt(c, CURLOPT_CAPATH, static_cast<const char *>(nullptr))))
        return -3;
    return 0;
}

// Runs the transfer and reports the effective URL and the server check. It then lets post_auth ask
// for one repeat, and do_retry is set only when the hook agrees and a repeat is possible.
int exec_curl(curl_ctx *c, bool first_attempt, bool *do_retry) {
    nodeagent_http_context *ctx = c->nac_ctx;
    *do_retry = false;
    // These options are set here, after auth_curl, so the header list includes any lines the
    // authenticate extension appended.
    if ((curl_buffer_size && !set_opt(c, CURLOPT_BUFFERSIZE, static_cast<long>(curl_buffer_size))) ||
        (c->request_headers && !set_opt(c, CURLOPT_HTTPHEADER, c->request_headers)) ||
        (ctx->interface_name && !set_opt(c, CURLOPT_INTERFACE, ctx->interface_name)))
        return -3;
    const CURLcode code = curl_easy_perform(c->handle);
    int rc = 0;
    bool url_recorded = false;
    char *e_url = nullptr;
    // The effective URL is read and reported even when the transfer failed; an error from it or
    // from response_redirect is returned ahead of the transfer's own error.
    const CURLcode url_code = curl_easy_getinfo(c->handle, CURLINFO_EFFECTIVE_URL, &e_url);
    if (url_code != CURLE_OK) {
        curl_error(ctx->tree, url_code);
        rc = -3;
    } else if ((rc = ctx->response_redirect(ctx, e_url)) != 0) {
        HTTP_DEBUG(ctx->tree, "%s is not OK", "ctx->nac_ctx->response_redirect(ctx->nac_ctx, e_url)");
    } else {
        url_recorded = true;
    }
    if (rc == 0 && code != CURLE_OK) {
        curl_error(ctx->tree, code);
        rc = -3;
    }
    // When no callback ran, the chain has not been checked yet; this makes sure it is reported for
    // the attempt.
    if (rc == 0 && !c->connection_checked) {
        rc = check_conn_ok(c);
        if (rc != 0)
            HTTP_DEBUG(ctx->tree, "%s is not OK", "check_conn_ok(ctx)");
    }
    if (c->post_auth) {
        // A repeat is possible only on the first attempt, after a fully successful exchange that
        // ended with a non-2xx status, and with a request body that can be sent again.
        const bool may_repeat = code == CURLE_OK && url_recorded && c->connection_checked && c->connection_result == 0 &&
                                (c->http_status < 200 || c->http_status > 299) && first_attempt && !ctx->no_rewind;
        // The hook receives 0 when a repeat is possible and 1 when not; a repeat follows only if
        // it is possible and the hook leaves repeat nonzero.
        int repeat = may_repeat ? 0 : 1;
        const int hook_rc = c->post_auth(c->extension_state, c->handle, c->response_header_lines, &repeat);
        if (hook_rc != 0)
            NA_LOG(LOG_ERROR, ctx->tree, "post auth returned non-OK %d", hook_rc);
        else if (may_repeat && repeat)
            *do_retry = true;
        // Cleared so execute_curl does not call the hook again for this attempt.
        c->post_auth_pending = false;
    }
    return rc;
}

// Frees what one attempt owns; auth_info and extension_state stay for the repeat and for the final
// release.
void end_attempt(curl_ctx *c) {
    if (c->handle)
        curl_easy_cleanup(c->handle);
    c->handle = nullptr;
    curl_slist_free_all(c->request_headers);
    c->request_headers = nullptr;
    curl_slist_free_all(c->response_header_lines);
    c->response_header_lines = nullptr;
}

// Each stage runs only if the previous one returned 0, and end_attempt runs whatever happened.
int run_attempt(curl_ctx *c, bool first, bool *do_retry) {
    *do_retry = false;
    int rc = init_curl(c);
    if (rc != 0) {
        HTTP_DEBUG(tree_of(c), "%s is not OK", "init_curl(&curl_ctx)");
    } else if ((rc = auth_curl(c)) != 0) {
        HTTP_DEBUG(tree_of(c), "%s is not OK", "auth_curl(&curl_ctx)");
    } else if ((rc = exec_curl(c, first, do_retry)) != 0) {
        HTTP_DEBUG(tree_of(c), "%s is not OK", "exec_curl(&curl_ctx, &do_retry)");
    }
    end_attempt(c);
    return rc;
}

// The TLS library libcurl names in its version text, as in "OpenSSL/3.0.19".
[[noreturn]] void fatal_33(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes the message through v_nodeagent_out at fatal level 33 with no tree.
void fatal_33(const char *format, ...) {
    va_list args;
    va_start(args, format);
    v_nodeagent_out(__func__, __FILE__, __LINE__, LOG_FATAL(33), nullptr, format, args);
    va_end(args);
    abort(); // not reached: a fatal level ends the process
}

} // namespace

extern "C" {

// Classifies one raw header line. On success it returns null and fills out; otherwise it returns a
// short text naming the problem. Any line with a colon counts as a field.
const char *check_header_line(const char *data, size_t length, header_line *out) {
    *out = header_line{};
    if (length == 0) {
        out->kind = HEADER_LINE_EMPTY_CALL;
        return nullptr;
    }
    if (length < 2)
        return "less than 2 chars";
    if (data[length - 2] != '\r' || data[length - 1] != '\n')
        return "header does not end with \\r\\n";
    if (data[0] == ' ' || data[0] == '\t')
        return "whitespace prefix";
    // Exactly "\r\n" is the blank line ending a header block.
    if (length == 2) {
        out->kind = HEADER_LINE_BLOCK_END;
        return nullptr;
    }
    const size_t len = length - 2;
    out->line_length = len;
    const char *colon = static_cast<const char *>(memchr(data, ':', len));
    // Without a colon only a status line is valid. For "HTTP/1.1 200 OK\r\n", len is 15, the
    // version word ends at 8, and the code runs from 9 to 12. Those are three digits, so the
    // status is 200.
    if (!colon) {
        if (len < 5 || memcmp(data, "HTTP/", 5) != 0)
            return "No colon";
        size_t i = 0;
        while (i < len && data[i] != ' ' && data[i] != '\t')
            ++i;
        if (i == len)
            return "No space before ret code";
        while (i < len && (data[i] == ' ' || data[i] == '\t'))
            ++i;
        const size_t start = i;
        while (i < len && data[i] != ' ' && data[i] != '\t')
            ++i;
        if (i == start)
            return "No return code found";
        if (i - start != 3)
            return "Response code != 3 chars?";
        int code = 0;
        for (size_t k = start; k < i; ++k) {
            if (data[k] < '0' || data[k] > '9')
                return "No return code found";
            code = code * 10 + (data[k] - '0');
        }
        out->kind = HEADER_LINE_STATUS;
        out->status = code;
        return nullptr;
    }
    out->kind = HEADER_LINE_FIELD;
    out->name_length = static_cast<size_t>(colon - data);
    // value_offset skips the colon and any spaces or tabs after it; a value of only whitespace
    // gives value_offset equal to len.
    size_t v = out->name_length + 1;
    while (v < len && (data[v] == ' ' || data[v] == '\t'))
        ++v;
    out->value_offset = v;
    return nullptr;
}

// Returns -1 when the text has no "OpenSSL/" marker, leaving found and expected null. Returns 0 on
// a match and 1 otherwise. Both strings are allocated here and the caller frees them.
int check_curl_openssl_version(const char *curl_version, int major, int minor, char **found, char **expected) {
    *found = *expected = nullptr;
    const char *marker = curl_version ? strstr(curl_version, "OpenSSL/") : nullptr;
    if (!marker)
        return -1;
    // found runs from after the marker to the next space or the end of the text; expected is
    // major.minor, such as "3.0".
    marker += strlen("OpenSSL/");
    *found = f_strndup(marker, strcspn(marker, " "));
    *expected = f_asprintf("%d.%d", major, minor);
    const size_t n = strlen(*expected);
    // "3.0" matches "3.0.19" but not "3.01": the prefix must end where a version part ends.
    if (strncmp(*found, *expected, n) == 0 && ((*found)[n] < '0' || (*found)[n] > '9'))
        return 0;
    return 1;
}

char *curl_http_version(void) { return z_asprintf("CURL %s", curl_version()); }

// Runs up to two attempts of one request: the second only when the first returned 0 and post_auth
// asked for a repeat. Either extension function may be null, which skips that hook.
int execute_curl(nodeagent_http_context *nac_ctx) {
    curl_ctx c{};
    c.nac_ctx = nac_ctx;
    c.authenticate = reinterpret_cast<nodeagent_authenticate_curl_connection_fn>(
        get_ext_function("nodeagent_authenticate_curl_connection", nullptr));
    c.post_auth = reinterpret_cast<nodeagent_curl_connection_post_auth_fn>(
        get_ext_function("nodeagent_curl_connection_post_auth", nullptr));
    bool do_retry = false;
    int rc = run_attempt(&c, true, &do_retry);
    if (rc == 0 && do_retry) {
        // Per-attempt results and the stall clock are reset, and the request context is prepared
        // for resending before the repeat.
        c.connection_checked = false;
        c.connection_result = 0;
        c.http_status = 0;
        c.bytes_at_progress = 0;
        c.last_progress_ms = 0;
        nac_ctx->prepare_for_retry(nac_ctx);
        // first is false here, so this attempt cannot ask for another.
        rc = run_attempt(&c, false, &do_retry);
    }
    // When authenticate succeeded but exec_curl never reached post_auth, the hook still gets a
    // closing call with no handle, no headers and repeat set to 1.
    if (c.post_auth_pending && c.post_auth) {
        int repeat = 1;
        const int hook_rc = c.post_auth(c.extension_state, nullptr, nullptr, &repeat);
        if (hook_rc != 0)
            NA_LOG(LOG_ERROR, nac_ctx->tree, "post auth returned non-OK %d", hook_rc);
    }
    // Credentials are released once, after both attempts.
    nac_ctx->release_auth_material(&c.auth_info);
    return rc;
}

// Fills the HTTP operations table with this back end's request and version functions.
int curl_http_ops(http_ops *ops) {
    ops->execute = execute_curl;
    ops->version = curl_http_version;
    return 0;
}

// This build returns the libcurl table filler on every call.
http_ops_getter select_http_ops(void) { return curl_http_ops; }

// Called before any request. It makes libcurl use OpenSSL, checks that libcurl's OpenSSL version
// matches the headers compiled against, and initializes libcurl globally. A version mismatch or
// failed selection ends the process through fatal_33.
void http_backend_load_checks(void) {
    // Loads OpenSSL's error strings so reported TLS errors are readable.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const curl_ssl_backend **list = nullptr;
    // An id that matches no back end, with no name, selects nothing and only lists the available
    // back ends, answering CURLSSLSET_UNKNOWN_BACKEND; any other answer skips the selection.
    const CURLsslset set = curl_global_sslset(static_cast<curl_sslbackend>(-1), nullptr, &list);
    if (set == CURLSSLSET_UNKNOWN_BACKEND) {
        bool openssl = false, other_first = false, any = false;
        // The scan stops at OpenSSL, and other_first records that a different back end was listed
        // before it, so OpenSSL is selected explicitly only when it is not listed first.
        for (const curl_ssl_backend **b = list; b && *b; ++b) {
            if ((*b)->id == CURLSSLBACKEND_NONE)
                continue;
            any = true;
            if ((*b)->id == CURLSSLBACKEND_OPENSSL) {
                openssl = true;
                break;
            }
            other_first = true;
        }
        if (!any)
            rats(33, "No usable CURL SSL backends found! OpenSSL SSL backend presence is required\n");
        if (!openssl)
            rats(33, "Looks like you didn't compile CURL with OpenSSL. This is not a supported configuration, please "
                     "compile with OpenSSL SSL backend\n");
        if (other_first) {
            // This must precede curl_global_init below, which fixes the back end for the process.
            const CURLsslset sel = curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
            if (sel != CURLSSLSET_OK)
                fatal_33("Could not select SSL backend: %d", static_cast<int>(sel));
        }
    }
    char *version = curl_http_version();
    char *found = nullptr, *expected = nullptr;
    // Compares the OpenSSL major and minor version of the headers built against with the one in
    // libcurl's version text.
    const int check = check_curl_openssl_version(version, OPENSSL_VERSION_MAJOR, OPENSSL_VERSION_MINOR, &found, &expected);
    if (check < 0)
        fatal_33("Can not find OpenSSL version marker in libcurl: %s", version ? version : "<null>");
    if (check > 0)
        fatal_33("LibCurl uses OpenSSL version %s, but NodeAgent is compiled with %s, this not a compatible "
                 "configuration, OpenSSL library version must match",
                 found, expected);
    free(found);
    free(expected);
    free(version);
    // Runs once the back end is chosen and checked; a failure ends the process.
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK)
        fatal_33("CURL error in %s: %s (%u)", "rats_curl_cc", curl_easy_strerror(code), static_cast<unsigned>(code));
}

} // extern "C"
