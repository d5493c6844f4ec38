// The HTTP request layer: preparing an exchange, the standard request headers, the request body
// (optionally gzip-compressed), the choice of the back end and the summary line.
#include "session/http.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <string>

#include "core/alloc.h"
#include "session/http_headers.h"
#include "core/http_port.h"
#include "core/log.h"
#include "nodeagent_ext.h"
#include "nodeagent_node.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "tree/tree.h"
#include "core/util.h"
#include "tree/node/node_internal.h"

// These tokens are joined with commas into the x-qm7-sota-feature header of each POST, and the
// loop in exec_http stops at the NULL. For example,
// "release-3.1,oma-updates,...,escaped-node-path" gets ",short-timeout" appended when the input
// has a read timeout.
const char *const http_client_features[] = {
    "release-3.1", "oma-updates", "correlated", "campaign", "campaign-mode", "multi-get", "adj-dl-timeout",
    "escaped-node-path", nullptr,
};

namespace {

// This is the size of the read buffer for compressed uploads from a descriptor.
// compressed_body_data allocates it on first use and keeps it across refills and retries, and
// cleanup_source_data frees it.
constexpr uint32_t kUploadBlock = 16384;

// Calling this more than once is harmless because the pointer is cleared. compressed_body_data
// treats a NULL stream as "compression finished", so the clearing also ends the body.
void free_deflate(http_input *input) {
    if (!input->deflate_stream)
        return;
    auto *z = static_cast<z_stream *>(input->deflate_stream);
    deflateEnd(z);
    free(z);
    input->deflate_stream = nullptr;
}

// Prepares the body for sending (again): positions, the known length, a fresh compressor.
int reset_source(http_input *input) {
    nodeagent_http_context *ctx = input->http;
    source_data &src = input->source;
    // -1 means the length is unknown. Only a length of zero or more is handed to the context.
    int64_t length = -1;
    switch (src.kind) {
    case HTTP_SOURCE_MEMORY:
        // A memory source with no buffer sends an empty body of length 0.
        input->send_ptr = src.handle.buf ? src.handle.buf->data : nullptr;
        input->send_left = src.handle.buf ? src.handle.buf->len : 0;
        length = input->send_left;
        break;
    case HTTP_SOURCE_JSON: {
        size_t len = 0;
        // The serialized text belongs to the json object, so send_ptr stays valid only while
        // handle.json lives, until cleanup_source_data.
        input->send_ptr = json_object_to_json_string_length(src.handle.json, JSON_C_TO_STRING_SPACED, &len);
        input->send_left = static_cast<uint32_t>(len);
        length = static_cast<int64_t>(len);
        break;
    }
    case HTTP_SOURCE_FD: {
        input->send_ptr = nullptr;
        input->send_left = 0;
        // A descriptor source needs SOURCE_OPEN_FD. Without it the body cannot be read, which
        // gives -4.
        if (!(src.flags & SOURCE_OPEN_FD)) {
            NA_LOG(LOG_ERROR, input->tree, "%s is false: File upload requested with no open FD. What up?",
                   "!input->source.open_fd");
            return -4;
        }
        const int fd = src.handle.fd;
        // On a later call, such as a retry, the start noted the first time is restored so the body
        // is sent from the same point again.
        if (src.flags & SOURCE_POSITION_SAVED) {
            if (lseek(fd, src.saved_position, SEEK_SET) < 0) {
                NA_LOG(LOG_ERROR, input->tree, "seeking source fd %d to restore position %lld - %s (%d)", fd,
                       static_cast<long long>(src.saved_position), strerror(errno), errno);
                return -3;
            }
        } else {
            // Also a compressed body notes its start, so that a repeat sends it whole again.
            const off_t pos = lseek(fd, 0, SEEK_CUR);
            if (pos < 0) {
                // ESPIPE marks a descriptor that cannot seek. The length then stays -1 (unknown)
                // and is not an error.
                if (errno != ESPIPE) {
                    NA_LOG(LOG_ERROR, input->tree, "seeking source fd %d - %s (%d)", fd, strerror(errno), errno);
                    return -3;
                }
                ctx->no_rewind = 1; // a pipe or socket: the body cannot be sent twice
            } else {
                src.saved_position = pos;
                src.flags |= SOURCE_POSITION_SAVED;
                // The remaining length is measured by seeking to the end and back. For example,
                // pos 100 and end 1100 give a length of 1000.
                const off_t end = lseek(fd, 0, SEEK_END);
                if (end < 0) {
                    NA_LOG(LOG_ERROR, input->tree, "seeking source fd to end %d - %s (%d)", fd, strerror(errno), errno);
                    return -3;
                }
                if (lseek(fd, pos, SEEK_SET) < 0) {
                    NA_LOG(LOG_ERROR, input->tree, "seeking source fd %d to restore position - %s (%d)", fd,
                           strerror(errno), errno);
                    return -3;
                }
                length = end - pos;
            }
        }
        break;
    }
    default:
        break;
    }
    // When compressing, the gzip size is unknown in advance, so the context keeps the -1 that
    // exec_http set.
    if (length >= 0 && !input->compress_post)
        ctx->content_length = length;
    // compress_now is copied from compress_post by exec_http. Any compressor left from an earlier
    // attempt is dropped so each attempt starts a new gzip stream from its header.
    if (input->compress_now) {
        free_deflate(input);
        auto *z = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
        if (!z) {
            HTTP_DEBUG(input->tree, "Could not allocate %zu more bytes", sizeof(z_stream));
            return -2;
        }
        // A windowBits of 31 (15 + 16) makes zlib write a gzip wrapper, which matches the
        // "content-encoding: gzip" header exec_http adds.
        const int rc = deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) {
            NA_LOG(LOG_ERROR, input->tree, "%s is false: Failed to initialize deflate : %d : %s", "rc != Z_OK", rc,
                   z->msg ? z->msg : "");
            free(z);
            return -3;
        }
        input->deflate_stream = z;
    }
    return 0;
}

// Reads up to room bytes of a descriptor body. 0 with *got (0 at the end), or -3.
int read_source(http_input *input, char *buffer, size_t room, size_t *got) {
    // A read interrupted by a signal is repeated. Any other read error gives -3, and a read of 0
    // bytes means end of file.
    for (;;) {
        const ssize_t n = read(input->source.handle.fd, buffer, room);
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) {
            NA_LOG(LOG_ERROR, input->tree, "Reading source file %d", input->source.handle.fd);
            return -3;
        }
    }
}

// This fills buffer with up to *length gzip bytes. It returns 0 with a non-zero *length, or -7
// with 0 once the stream is complete, or -2 or -3 on failure. Memory and JSON bodies already sit
// in send_ptr/send_left from reset_source, while a descriptor is refilled block by block.
int compressed_body_data(http_input *input, char *buffer, size_t *length) {
    auto *z = static_cast<z_stream *>(input->deflate_stream);
    if (!z) { // finished, and its last output handed out
        *length = 0;
        return -7;
    }
    const size_t room = *length;
    *length = 0;
    for (;;) {
        // The buffer is refilled only after the previous block was fully consumed, and only until
        // a read returns 0. SOURCE_FD_AT_END stops further reads, and http_prepare_for_retry
        // clears it.
        if (input->source.kind == HTTP_SOURCE_FD && input->send_left == 0 && !(input->source.flags & SOURCE_FD_AT_END)) {
            if (!input->source.read_buf) {
                input->source.read_buf = static_cast<char *>(malloc(kUploadBlock));
                if (!input->source.read_buf) {
                    HTTP_DEBUG(input->tree, "Could not allocate %zu more bytes", static_cast<size_t>(kUploadBlock));
                    return -2;
                }
                input->source.read_cap = kUploadBlock;
            }
            size_t got = 0;
            if (const int rc = read_source(input, input->source.read_buf, input->source.read_cap, &got); rc != 0)
                return rc;
            input->send_ptr = input->source.read_buf;
            input->send_left = static_cast<uint32_t>(got);
            if (got == 0)
                input->source.flags |= SOURCE_FD_AT_END;
        }
        z->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input->send_ptr));
        z->avail_in = input->send_left;
        z->next_out = reinterpret_cast<Bytef *>(buffer);
        z->avail_out = static_cast<uInt>(room);
        // Z_FINISH is requested only when no input is left. For a descriptor that happens only
        // after the end-of-file read, since a refill is tried first.
        const int rc = deflate(z, input->send_left == 0 ? Z_FINISH : Z_NO_FLUSH);
        const size_t produced = room - z->avail_out;
        // The pointer advances by the amount deflate consumed. For example, with send_left 5000
        // and avail_in 1200 afterwards, send_ptr moves 3800 bytes and send_left becomes 1200.
        input->send_ptr += input->send_left - z->avail_in;
        input->send_left = z->avail_in;
        if (rc == Z_OK) {
            // deflate may take input without producing output yet. The loop then feeds more
            // instead of returning an empty chunk, which would read as the end of the body.
            if (produced) {
                *length = produced;
                return 0;
            }
            continue;
        }
        // At stream end the ratio is logged and the stream is freed, so the next call returns -7.
        // A final call that produced nothing returns -7 at once.
        if (rc == Z_STREAM_END) {
            // The check on total_in avoids dividing by zero for an empty body.
            if (z->total_in)
                HTTP_DEBUG(input->tree, "Compressed upload %d -> %d, %.2f%%", static_cast<int>(z->total_in),
                          static_cast<int>(z->total_out), 100.0 * z->total_out / z->total_in);
            else
                HTTP_DEBUG(input->tree, "Compressed upload %d -> %d, %.2f%%", 0, static_cast<int>(z->total_out), 0.0);
            free_deflate(input);
            *length = produced;
            return produced ? 0 : -7;
        }
        // Any other deflate result ends the upload with -3.
        NA_LOG(LOG_ERROR, input->tree, "Compression failed : %s", z->msg ? z->msg : "");
        return -3;
    }
}

// Forgets the response of an earlier attempt or exchange: its status, headers, ETag, content type,
// features and the accepted server, so that nothing of it is taken for the next one's (a server
// accepted once must be checked again on a new connection). The target and the resume fields stay.
int forget_response(http_input *input) {
    input->content_length = 0;
    input->status_seen = input->body_started = input->auth_done = input->headers_accepted = 0;
    input->invalid_content = 0;
    free(input->received_etag);
    free(input->target_ct);
    free(input->server_features);
    free(input->redirect_url);
    input->received_etag = input->target_ct = input->redirect_url = nullptr;
    input->server_features = nullptr;
    nodeagent_free_buf(&input->error_body);
    input->http_code = 0;
    // The response headers are replaced by a fresh empty set. If that allocation fails the pointer
    // is NULL and the result is -2.
    free_http_headers(input->http->response_headers);
    input->http->response_headers = alloc_http_headers();
    return input->http->response_headers ? 0 : -2;
}

// This sets a request header, replacing any earlier value of that name. call_text only labels the
// debug line written on failure.
int put_header(http_input *input, const char *name, const char *value, const char *call_text) {
    const int rc = nodeagent_http_header_set(input->http->request_headers, name, value);
    if (rc != 0)
        HTTP_DEBUG(input->tree, "%s is not OK", call_text);
    return rc;
}

// The daemon's stop check (http_set_stop_check), read by every transfer in progress.
std::atomic<int (*)(void)> stop_check{nullptr};

} // namespace

extern "C" {

// The store is atomic, so another thread can install or clear the check while transfers read it.
void http_set_stop_check(int (*check)(void)) { stop_check.store(check); }

int http_stop_requested(void) {
    // The pointer is loaded once, so the NULL test and the call use the same function even if
    // another thread changes it in between.
    int (*check)(void) = stop_check.load();
    return check && check() ? 1 : 0;
}

int init_http(http_input *input, const char *url) {
    if (!url) {
        HTTP_DEBUG(input->tree, "%s is not 0", "!url");
        return -4;
    }
    // The context's slots point back into this layer, and ctx->input lets http_input_of find this
    // input again from inside them. Whatever the context owns is released by cleanup_receiver.
    input->http = static_cast<nodeagent_http_context *>(calloc(1, sizeof(nodeagent_http_context)));
    if (!input->http) {
        HTTP_DEBUG(input->tree, "Could not allocate %zu more bytes", sizeof(nodeagent_http_context));
        return -2;
    }
    free(input->url);
    input->url = strdup(url);
    if (!input->url) {
        HTTP_DEBUG(input->tree, "Could not allocate memory in %s", "input->url = strdup(url)");
        return -2;
    }
    nodeagent_http_context *ctx = input->http;
    if (!(ctx->request_headers = alloc_http_headers())) {
        HTTP_DEBUG(input->tree, "Could not allocate memory in %s",
                  "input->http->context.request_headers = alloc_http_headers()");
        return -2;
    }
    if (!(ctx->response_headers = alloc_http_headers())) {
        HTTP_DEBUG(input->tree, "Could not allocate memory in %s",
                  "input->http->context.response_headers = alloc_http_headers()");
        return -2;
    }
    ctx->tree = input->tree;
    ctx->interface_name = input->interface_name;
    ctx->request_body_data = http_request_body_data;
    ctx->response_redirect = http_response_redirect;
    ctx->response_status = http_response_status;
    ctx->response_body_data = http_response_body_data;
    ctx->response_certificate = http_response_certificate;
    ctx->request_auth_material = http_request_auth_material;
    ctx->release_auth_material = http_release_auth_material;
    ctx->prepare_for_retry = http_prepare_for_retry;
    ctx->input = input;
    if (input->tree) {
        // The low bit of the node's value turns on gzip uploads. The default of 0 sends bodies as
        // they are.
        input->compress_post = nodeagent_node_find_int_wd(input->tree, "./DADiz/CompressPost", 0, 0) & 1;
        // The extension's function is kept as data, and call_verify_hook is the function that
        // calls it during the server check.
        if (void *hook = get_ext_function("nodeagent_verify_server_certificate", nullptr)) {
            input->verify_hook_data = hook;
            input->verify_hook = call_verify_hook;
        }
        input->server_id = nodeagent_node_find_chr_ck(input->tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/ServerID", 0);
    }
    return 0;
}

// The steps run in order: forget an earlier response, apply the timeouts, pick the back end, add
// the date header, and for a body add its headers and reset the source. Then the exchange runs,
// headers are accepted, the file buffer is flushed and the result is logged. Every failure jumps
// to done, which still logs the summary and frees the temporary strings.
int exec_http(http_input *input, http_ops_getter getter) {
    const uint64_t start = timer_millis();
    nodeagent_http_context *ctx = input->http;
    nodeagent_tree_t *tree = input->tree;
    char *date = nullptr, *features = nullptr, *version = nullptr;
    int rc = 0;
    http_ops ops{};

    // Only a second run on the same input finds an earlier response's state. The first run skips
    // this step.
    if (input->status_seen || input->headers_accepted || input->auth_done) {
        if ((rc = forget_response(input)) != 0)
            goto done;
    }
    // A zero in the input leaves the context's value as it is.
    if (input->connect_timeout_ms)
        ctx->connect_timeout_ms = static_cast<uint32_t>(input->connect_timeout_ms);
    if (input->first_byte_timeout_ms)
        ctx->first_byte_timeout_ms = static_cast<uint32_t>(input->first_byte_timeout_ms);
    // The read timeout also serves as the first-byte timeout when none was given. For example,
    // read 30000 with first-byte 0 gives both 30000.
    if (input->read_timeout_ms) {
        ctx->read_timeout_ms = static_cast<uint32_t>(input->read_timeout_ms);
        if (!ctx->first_byte_timeout_ms)
            ctx->first_byte_timeout_ms = ctx->read_timeout_ms;
    }

    // An extension's back end is looked up only when the input has a tree. Otherwise, or when none
    // is found, the built-in one is used.
    if (!getter && tree) {
        if (void *ext = get_ext_function("nodeagent_http_get_ops", nullptr))
            getter = reinterpret_cast<http_ops_getter>(ext);
    }
    if (!getter)
        getter = select_http_ops();
    if ((rc = getter(&ops)) != 0) {
        HTTP_DEBUG(tree, "%s is not OK", "get_http_ops(&http_ops)");
        goto done;
    }

    if ((rc = make_rfc5322_time(&date)) != 0) {
        HTTP_DEBUG(tree, "%s is not OK", "make_rfc5322_time(&date)");
        goto done;
    }
    if ((rc = put_header(input, "date", date, "nodeagent_http_header_set(headers, \"date\", date)")) != 0)
        goto done;

    // Without a source the request is a body-less GET. Any source makes it a POST.
    if (input->source.kind == HTTP_SOURCE_NONE) {
        ctx->method = NODEAGENT_HTTP_GET;
        ctx->has_body = 0;
    } else {
        ctx->has_body = 1;
        // The length starts as unknown, and reset_source stores the real length when one can be
        // measured.
        ctx->content_length = -1;
        ctx->method = NODEAGENT_HTTP_POST;
        std::string joined;
        for (const char *const *f = http_client_features; *f; ++f)
            joined += (joined.empty() ? "" : ",") + std::string(*f);
        if (input->read_timeout_ms)
            joined += ",short-timeout";
        features = strdup(joined.c_str());
        if (!features) {
            rc = -2;
            goto done;
        }
        // The calls are chained with ||, so the first failing header stops the chain and its
        // result stays in rc.
        if ((rc = put_header(input, "expect", "100-continue", "nodeagent_http_header_set(headers, \"expect\", ...)")) ||
            (rc = put_header(input, "content-type",
                             input->source.content_type ? input->source.content_type : "application/octet-stream",
                             "nodeagent_http_header_set(headers, \"content-type\", ...)")) ||
            (rc = put_header(input, "x-qm7-sota-feature", features,
                             "nodeagent_http_header_set(headers, \"x-qm7-sota-feature\", features)")))
            goto done;
        version = z_full_nodeagent_version();
        if (!version) {
            HTTP_DEBUG(tree, "Could not allocate memory in %s", "version_header = z_full_nodeagent_version()");
            rc = -2;
            goto done;
        }
        if ((rc = put_header(input, "x-qm7-nodeagent-version", version,
                             "nodeagent_http_header_set(headers, \"x-qm7-nodeagent-version\", version)")))
            goto done;
        if (input->compress_post &&
            (rc = put_header(input, "content-encoding", "gzip",
                             "nodeagent_http_header_set(headers, \"content-encoding\", \"gzip\")")))
            goto done;
        // compress_now is set from compress_post on each run before reset_source builds the
        // compressor.
        input->compress_now = input->compress_post;
        if ((rc = reset_source(input)) != 0) {
            HTTP_DEBUG(tree, "%s is not OK", "reset_source(input)");
            goto done;
        }
    }

    ctx->url = input->url;
    ctx->server_id = input->server_id;
    ctx->public_url = input->public_url;
    // The back end's result is kept, but a failure to accept the headers takes its place.
    rc = ops.execute(ctx);

    // Headers are accepted even when execute failed, so whatever response arrived is still
    // recorded.
    if (const int hrc = accept_headers(ctx); hrc != 0) {
        HTTP_DEBUG(tree, "%s is not OK", "accept_headers(http)");
        rc = hrc;
        goto done;
    }
    HTTP_DEBUG(tree, "buffer max %'zu, average %'llu (over %'llu calls), write buffer %'zu",
              static_cast<size_t>(input->max_chunk),
              static_cast<unsigned long long>(input->received_chunks ? input->received_bytes / input->received_chunks : 0),
              static_cast<unsigned long long>(input->received_chunks), static_cast<size_t>(download_write_buffer));
    // After a failed write nothing more is written: the rest of the buffer would land behind a gap (or
    // in a file that a full disk emptied).
    if (input->target_how == HTTP_TARGET_FILE && !input->store_error && write_buffered(input, nullptr, 0, 1) != 0) {
        // A failed final flush of the file target turns even a completed transfer into -3.
        rc = -3;
        goto done;
    }
    if (rc == 0) {
        // The ratio compares bytes on the wire with bytes after decoding. It is only logged when
        // something was received.
        if (debug && input->received_bytes)
            NA_LOG(LOG_DEBUG, tree, "Compressed download %zd -> %zd, %.2f%%", static_cast<ssize_t>(ctx->wire_bytes),
                   static_cast<ssize_t>(input->received_bytes), 100.0 * ctx->wire_bytes / input->received_bytes);
    } else {
        // When no redirect was seen, the original URL is recorded as the last effective one.
        if (!input->redirect_url && !(input->redirect_url = strdup(input->url))) {
            rc = -2;
            goto done;
        }
        // Both URLs pass through http_loggable_url so a recovery password never reaches the log.
        char *shown = http_loggable_url(input->url);
        char *shown_last = http_loggable_url(input->redirect_url);
        NA_LOG(LOG_ERROR, tree, "Failed request to %s, last effective URL %s", shown ? shown : "",
               shown_last ? shown_last : "");
        free(shown);
        free(shown_last);
    }

done:
    // The time covers the whole call, setup included, and is recorded on failure too.
    input->time_spent_ms = timer_millis() - start;
    {
        char *shown = http_loggable_url(input->url);
        NA_LOG(LOG_INFO, tree, "[P] HTTP: %s result %d, code %d, spent %llu millis", shown ? shown : "", rc,
               static_cast<int>(input->http_code), static_cast<unsigned long long>(input->time_spent_ms));
        free(shown);
    }
    free(date);
    free(features);
    free(version);
    return rc;
}

// For from 1048576 this adds "range: bytes=1048576-" and "if-range: <etag>". Under HTTP rules, a
// server whose ETag changed then sends the whole body instead of the rest. The headers are added,
// not set.
int set_range_headers(http_input *input, const char *etag, uint64_t from) {
    if (!etag || !from)
        return 0;
    char *range = z_asprintf("bytes=%llu-", static_cast<unsigned long long>(from));
    if (!range) {
        HTTP_DEBUG(input->tree, "Could not allocate memory in %s", "range");
        return -2;
    }
    NA_LOG(LOG_INFO, input->tree, "Issuing range header %s", range);
    int rc = nodeagent_http_header_add(input->http->request_headers, "range", range);
    if (rc != 0)
        HTTP_DEBUG(input->tree, "%s is not OK", "nodeagent_http_header_add(headers, \"range\", range)");
    else if ((rc = nodeagent_http_header_add(input->http->request_headers, "if-range", etag)) != 0)
        HTTP_DEBUG(input->tree, "%s is not OK", "nodeagent_http_header_add(headers, \"if-range\", etag)");
    free(range);
    return rc;
}

// This scans the list up to SF_END. An input with no list supports no feature.
int has_server_feature(const http_input *input, server_features_t code) {
    if (!input->server_features)
        return 0;
    for (const server_features_t *f = input->server_features; *f != SF_END; ++f)
        if (*f == code)
            return 1;
    return 0;
}

void set_receiver_store_error(http_input *input, const char *text) {
    // Only the first error is kept, and later ones are ignored.
    if (!input->store_error && text)
        input->store_error = f_strdup(text);
}

// There are three paths: compressed output, a raw descriptor read straight into the back end's
// buffer, or a copy from send_ptr for memory and JSON bodies. -7 with *length 0 marks the end of
// the body.
int http_request_body_data(nodeagent_http_context *ctx, char *buffer, size_t *length) {
    http_input *input = http_input_of(ctx);
    if (input->compress_now)
        return compressed_body_data(input, buffer, length);
    if (input->source.kind == HTTP_SOURCE_FD) {
        size_t got = 0;
        if (const int rc = read_source(input, buffer, *length, &got); rc != 0)
            return rc;
        *length = got;
        return got ? 0 : -7;
    }
    // For example, *length 16384 with send_left 5000 copies 5000 bytes, and the next call returns
    // -7.
    const size_t n = *length < input->send_left ? *length : input->send_left;
    if (n == 0) {
        *length = 0;
        return -7;
    }
    memcpy(buffer, input->send_ptr, n);
    input->send_ptr += n;
    input->send_left -= static_cast<uint32_t>(n);
    *length = n;
    return 0;
}

int http_response_status(nodeagent_http_context *ctx, int code) {
    http_input *input = http_input_of(ctx);
    // The low 11 bits are kept to fit the bit field. http_code always holds the latest status,
    // while status_hook runs only for the first status after forget_response.
    input->http_code = static_cast<int16_t>(code & 0x7ff);
    if (!input->status_seen) {
        input->status_seen = 1;
        if (input->status_hook)
            input->status_hook(input, code);
    }
    return 0;
}

int http_response_redirect(nodeagent_http_context *ctx, const char *url) {
    http_input *input = http_input_of(ctx);
    free(input->redirect_url);
    // A NULL url stores nothing and so also returns -2.
    input->redirect_url = url ? strdup(url) : nullptr;
    if (!input->redirect_url) {
        HTTP_DEBUG(input->tree, "Could not allocate memory in %s", "crt->redirect_url = z_strdup(url)");
        return -2;
    }
    return 0;
}

// Before the back end repeats a request, this clears the end-of-file flag, rewinds the body with a
// fresh compressor, restarts progress reporting and forgets the earlier response.
int http_prepare_for_retry(nodeagent_http_context *ctx) {
    http_input *input = http_input_of(ctx);
    input->source.flags &= ~SOURCE_FD_AT_END;
    if (input->source.kind != HTTP_SOURCE_NONE) {
        if (const int rc = reset_source(input); rc != 0) {
            HTTP_DEBUG(input->tree, "%s is not OK", "reset_source(crt)");
            return rc;
        }
    }
    input->last_report_ms = 0;
    return forget_response(input);
}

void cleanup_source_data(source_data *source) {
    free(source->content_type);
    source->content_type = nullptr;
    switch (source->kind) {
    case HTTP_SOURCE_MEMORY:
        nodeagent_free_buf(source->handle.buf);
        source->handle.buf = nullptr;
        break;
    case HTTP_SOURCE_FD:
        // The descriptor is closed only while SOURCE_OPEN_FD is set, and the flag is cleared so it
        // is not closed twice.
        if (source->flags & SOURCE_OPEN_FD) {
            close(source->handle.fd);
            source->flags &= ~SOURCE_OPEN_FD;
        }
        free(source->read_buf);
        source->read_buf = nullptr;
        source->read_cap = 0;
        break;
    case HTTP_SOURCE_JSON:
        json_object_put(source->handle.json);
        source->handle.json = nullptr;
        break;
    default:
        break;
    }
}

// The target is released according to target_how, and then the body source, the compressor and the
// remaining strings are released. Pointers are set to NULL after freeing.
void cleanup_receiver(http_input *input) {
    if (!input)
        return;
    if (input->http) {
        free_http_headers(input->http->request_headers);
        free_http_headers(input->http->response_headers);
        free(input->http);
        input->http = nullptr;
    }
    free(input->url);
    free(input->redirect_url);
    free(input->server_id);
    free(input->received_etag);
    free(input->store_error);
    input->url = input->redirect_url = input->server_id = input->received_etag = input->store_error = nullptr;
    switch (input->target_how) {
    case HTTP_TARGET_MEMORY:
        nodeagent_free_buf(&input->target.memory);
        break;
    case HTTP_TARGET_FILE:
        if (input->target.file.open) {
            close(input->target.file.fd);
            input->target.file.open = 0;
        }
        free(input->target.file.buffer);
        input->target.file.buffer = nullptr;
        input->target.file.capacity = input->target.file.used = 0;
        break;
    case HTTP_TARGET_JSON:
        json_object_put(input->target.json.value);
        input->target.json.value = nullptr;
        if (input->target.json.tok)
            json_tokener_free(input->target.json.tok);
        input->target.json.tok = nullptr;
        break;
    default:
        break;
    }
    nodeagent_free_buf(&input->error_body);
    free(input->target_ct);
    input->target_ct = nullptr;
    cleanup_source_data(&input->source);
    free_deflate(input);
    free(input->ca_file);
    free(input->server_features);
    free(input->interface_name);
    input->ca_file = input->interface_name = nullptr;
    input->server_features = nullptr;
}

// This reports the built-in back end's version in *text. It returns -1 when there is no getter or
// the getter fails, and *text stays NULL when the back end offers no version.
int http_backend_version(char **text) {
    *text = nullptr;
    http_ops_getter getter = select_http_ops();
    http_ops ops{};
    if (!getter || getter(&ops) != 0)
        return -1;
    *text = ops.version ? ops.version() : nullptr;
    return 0;
}

char *http_loggable_url(const char *url) {
    if (!url)
        return nullptr;
    std::string u(url);
    // The recovery address ends in "<device id>/<six digits>": the digits are a live password.
    const size_t q = u.find_first_of("?#");
    const std::string path = u.substr(0, q);
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && path.size() - slash - 1 == 6 &&
        path.find_first_not_of("0123456789", slash + 1) == std::string::npos)
        u = path.substr(0, slash + 1) + "-redacted-" + (q == std::string::npos ? "" : u.substr(q));
    return strdup(u.c_str());
}

} // extern "C"
