// Reception of a response: the header evaluation (once per attempt) and the body, piece by piece,
// into a file (with resume and a synced write buffer), memory, a JSON value or a callback.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/alloc.h"
#include "session/http.h"
#include "core/log.h"
#include "core/options.h"
#include "core/util.h"

namespace {

// Maps a token of the server's feature header to its code.
struct feature_token {
    const char *token;
    server_features_t code;
};
const feature_token kFeatures[] = {
    {"release-3.1", SF_RELEASE_3_1},         {"oma-updates", SF_OMA_UPDATES}, {"oma-diagnostic", SF_OMA_DIAGNOSTIC},
    {"escaped-node-path", SF_ESCAPED_NODE_PATH}, {"timed-reports", SF_TIMED_REPORTS}, {"latest-inst", SF_LATEST_INST},
};

// The first value of a response header (borrowed until release), or NULL when absent.
class header_reader {
public:
    // A failed or absent lookup leaves h_ NULL, and every other member then answers "absent" or
    // NULL.
    header_reader(http_headers *table, const char *name) {
        if (nodeagent_http_header_get(table, name, &h_) != 0)
            h_ = nullptr;
    }
    // Releasing a NULL handle is a no-op, so an absent header needs no special case here.
    ~header_reader() { nodeagent_http_header_release(h_); }
    header_reader(const header_reader &) = delete;
    header_reader &operator=(const header_reader &) = delete;
    bool present() const { return h_ != nullptr; }
    const char *value() const {
        const char *v = nullptr;
        return h_ && nodeagent_http_header_value(h_, &v) == 0 ? v : nullptr;
    }
    // Moves to the header's next value; false at the end or when absent, which ends a do/while
    // over all values.
    bool next() { return h_ && nodeagent_http_header_next_value(h_) == 0; }

private:
    nodeagent_http_header *h_ = nullptr;
};

// strtoll over the whole text with the conversion's own error report.
bool parse_signed(const char *text, int64_t *out) {
    // Returns false on NULL text, on text with no digits at the start, or on overflow (errno
    // ERANGE).
    if (!text)
        return false;
    // strtoll sets errno only on failure, so it is cleared first to tell an earlier error apart
    // from this call's.
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text)
        return false;
    *out = v;
    return true;
}

// Splits value on commas, spaces and tabs into a new list. For example, "oma-updates,
// timed-reports" gives {SF_OMA_UPDATES, SF_TIMED_REPORTS} plus the terminator. Unknown tokens are
// logged and skipped, and the new list replaces the previous one.
int parse_features(http_input *input, const char *value) {
    std::vector<server_features_t> codes;
    std::string text = value ? value : "";
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(", \t", pos);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(", \t", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string token = text.substr(start, end - start);
        bool known = false;
        for (const feature_token &f : kFeatures)
            if (token == f.token) {
                codes.push_back(f.code);
                known = true;
            }
        if (!known)
            NA_LOG(LOG_ERROR, input->tree, "Unknown feature code declared by server : %s", token.c_str());
        pos = end;
    }
    // calloc with one extra entry leaves a zeroed element that ends the list; an empty header
    // still gets a list holding only that element.
    auto *list = static_cast<server_features_t *>(calloc(codes.size() + 1, sizeof(server_features_t)));
    if (!list) {
        HTTP_DEBUG(input->tree, "Could not allocate %zu more bytes", (codes.size() + 1) * sizeof(server_features_t));
        return -2;
    }
    for (size_t i = 0; i < codes.size(); ++i)
        list[i] = codes[i];
    free(input->server_features);
    input->server_features = list;
    return 0;
}

// For "bytes 100-199/1000", total_size becomes 1000 and resume_from becomes 100. A value without
// the "bytes " prefix is ignored and returns 0.
int parse_content_range(http_input *input, const char *value) {
    NA_LOG(LOG_INFO, input->tree, "Content range response header: %s", value);
    if (strlen(value) <= 6 || strncmp(value, "bytes ", 6) != 0)
        return 0;
    const char *spec = value + 6;
    // The total is optional: a part after '/' that does not parse, such as "*", leaves total_size
    // as it was.
    if (const char *slash = strchr(spec, '/')) {
        int64_t total = 0;
        if (parse_signed(slash + 1, &total))
            input->total_size = static_cast<uint64_t>(total);
    }
    const char *dash = strchr(spec, '-');
    // A missing dash, or a dash right after "bytes ", leaves no first byte to parse, so the header
    // is rejected with -4.
    if (!dash || dash == spec) {
        NA_LOG(LOG_ERROR, input->tree, "Invalid content range header - no dash");
        return -4;
    }
    int64_t first = 0;
    if (!parse_signed(std::string(spec, dash).c_str(), &first) || first < 0) {
        NA_LOG(LOG_ERROR, input->tree, "Invalid content range header - can't parse first byte");
        return -4;
    }
    input->resume_from = static_cast<uint64_t>(first);
    return 0;
}

// Each header has its own scope, so each handle is released before the next lookup and before any
// early return. Apart from the version header, which is logged for every value, only the first
// value of each header is used.
int evaluate_headers(http_input *input, http_headers *headers) {
    {
        header_reader r(headers, "x-qm7-tarnivell-version");
        if (r.present())
            do {
                const char *v = r.value();
                NA_LOG(LOG_INFO, input->tree, "Reported server version %s", v ? v : "<null>");
            } while (r.next());
    }
    {
        // A length that fails to parse leaves content_length as it was.
        header_reader r(headers, "content-length");
        int64_t length = 0;
        // A signed 64-bit length: a 32-bit one wraps for files past 2 GiB.
        if (r.value() && parse_signed(r.value(), &length))
            input->content_length = static_cast<uint64_t>(length);
    }
    {
        header_reader r(headers, "etag");
        if (r.present()) {
            const char *v = r.value();
            free(input->received_etag);
            input->received_etag = v ? strdup(v) : nullptr;
            if (!input->received_etag) {
                HTTP_DEBUG(input->tree, "Could not allocate memory in %s", "crt->received_etag = z_strdup(value)");
                return -2;
            }
            const size_t n = strlen(input->received_etag);
            // Only a strong, quoted tag of at least 3 characters is kept: "\"ab\"" passes, while
            // "\"\"" and W/"ab" are dropped.
            if (n < 3 || input->received_etag[0] != '"' || input->received_etag[n - 1] != '"') {
                NA_LOG(LOG_ERROR, input->tree, "Dismissing bad ETag value %s", input->received_etag);
                free(input->received_etag);
                input->received_etag = nullptr;
            }
        }
    }
    {
        header_reader r(headers, "content-range");
        if (r.value())
            if (const int rc = parse_content_range(input, r.value()); rc != 0)
                return rc;
    }
    {
        // The stored type is what store_json checks before it parses a body as JSON.
        header_reader r(headers, "content-type");
        if (r.present()) {
            free(input->target_ct);
            input->target_ct = r.value() ? strdup(r.value()) : nullptr;
            if (!input->target_ct) {
                HTTP_DEBUG(input->tree, "Could not allocate memory in %s", "crt->target_ct = z_strdup(value)");
                return -2;
            }
        }
    }
    {
        header_reader r(headers, "x-qm7-sota-feature");
        if (r.present())
            if (const int rc = parse_features(input, r.value()); rc != 0)
                return rc;
    }
    {
        header_reader r(headers, "date");
        if (r.value())
            NA_LOG(LOG_INFO, input->tree, "Server reported date %s", r.value());
    }
    return 0;
}

// Positions the file once per attempt before buffering the data. Returns -3 on I/O failure and -4
// when the file is shorter than the resume offset.
int store_file(http_input *input, nodeagent_http_context *ctx, const char *data, size_t length) {
    const int fd = input->target.file.fd;
    // Resume case: if the file holds 5000 bytes and resume_from is 4096, the file is cut to 4096
    // and writing continues at 4096.
    if (input->resume_from) {
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            NA_LOG(LOG_ERROR, input->tree, "fstat on download file - %s (%d)", strerror(errno), errno);
            ctx->range_error = 1;
            return -3;
        }
        HTTP_DEBUG(input->tree, "Seeking download file to %llu, file size %llu",
                  static_cast<unsigned long long>(input->resume_from), static_cast<unsigned long long>(st.st_size));
        // Offsets are 64-bit: a 32-bit cut or seek would wrap past 2 GiB and corrupt the file.
        const off_t from = static_cast<off_t>(input->resume_from);
        // Fewer bytes on disk than the server's range starts at cannot be continued, so
        // range_error is set for the caller.
        if (st.st_size < from) {
            NA_LOG(LOG_ERROR, input->tree, "Downloaded file is not large enough to seek, aborting");
            ctx->range_error = 1;
            return -4;
        }
        if (st.st_size > from) {
            HTTP_DEBUG(input->tree, "Truncating downloaded file to %llu bytes", static_cast<unsigned long long>(from));
            if (ftruncate(fd, from) != 0) {
                NA_LOG(LOG_ERROR, input->tree, "Truncating downloaded file - %s (%d)", strerror(errno), errno);
                return -3;
            }
        }
        if (lseek(fd, from, SEEK_SET) < 0) {
            NA_LOG(LOG_ERROR, input->tree, "Seeking download file - %s (%d)", strerror(errno), errno);
            return -3;
        }
        // body_size and synced_bytes start at the resumed offset, and clearing resume_from keeps
        // the next pieces from positioning the file again.
        input->synced_bytes = input->body_size = from;
        input->file_positioned = 1;
        input->resume_from = 0;
    } else if (!input->file_positioned) {
        HTTP_DEBUG(input->tree, "Truncating downloaded file to 0 bytes");
        input->file_positioned = 1;
        if (ftruncate(fd, 0) != 0) {
            NA_LOG(LOG_ERROR, input->tree, "Truncating downloaded file - %s (%d)", strerror(errno), errno);
            return -3;
        }
    }
    return write_buffered(input, data, length, 0) == 0 ? 0 : -3;
}

// Feeds the body to a json-c tokener created on the first piece. On a non-JSON content type, the
// piece goes to error_body instead and invalid_content routes every later piece there too.
int store_json(http_input *input, const char *data, size_t length, bool *diverted) {
    *diverted = false;
    if (!input->target.json.tok) {
        // Only the first 16 characters are compared, case-insensitively, so "application/json;
        // charset=utf-8" is accepted.
        if (!input->target_ct || strncasecmp(input->target_ct, "application/json", 16) != 0) {
            NA_LOG(LOG_ERROR, input->tree, "Marking input as invalid, expected JSON content type, got %s",
                   input->target_ct ? input->target_ct : "<null>");
            input->invalid_content = 1;
            nodeagent_buf_add(&input->error_body, data, length);
            *diverted = true;
            return 0;
        }
        input->target.json.tok = json_tokener_new();
        if (!input->target.json.tok)
            NA_LOG(LOG_FATAL(15), input->tree, "Assertion %s failed", "crt->target.tok = json_tokener_new()");
    }
    if (input->target.json.value)
        return 0; // data after a complete value is ignored
    json_tokener *tok = input->target.json.tok;
    // json-c takes an int length: feed big pieces in slices.
    while (length > 0 && !input->target.json.value) {
        // Slices are at most 1 GiB (1 << 30), which fits json-c's int length.
        const int n = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        json_object *v = json_tokener_parse_ex(tok, data, n);
        const json_tokener_error err = json_tokener_get_error(tok);
        if (v) {
            input->target.json.value = v;
            break;
        }
        // json_tokener_continue means the value is incomplete and the tokener waits for more
        // input; any other state without a value is a parse error.
        if (err != json_tokener_continue) {
            NA_LOG(LOG_ERROR, input->tree, "Incoming JSON parsing error : %s", json_tokener_error_desc(err));
            return -4;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

extern "C" {

// Sets auth_done for a public URL. Returns -6 when not authenticated, otherwise the result of
// evaluate_headers.
int accept_headers(nodeagent_http_context *ctx) {
    http_input *input = http_input_of(ctx);
    if (input->headers_accepted)
        return 0;
    if (input->public_url)
        input->auth_done = 1;
    int rc = 0;
    if (!input->auth_done) {
        HTTP_DEBUG(input->tree, "%s is not 0", "!crt->auth_done");
        rc = -6;
    } else {
        rc = evaluate_headers(input, ctx->response_headers);
    }
    // The flag is set whatever the outcome, so only the first call reports an error and later
    // calls return 0 at once.
    input->headers_accepted = 1;
    return rc;
}

// Called for each decoded piece of the body. It returns 0 to continue, -8 when a hook asked to
// stop, or a negative error after recording a store error.
int http_response_body_data(nodeagent_http_context *ctx, const char *data, size_t length) {
    http_input *input = http_input_of(ctx);
    int rc = accept_headers(ctx);
    if (rc != 0) {
        HTTP_DEBUG(input->tree, "%s is not OK", "accept_headers(http)");
        set_receiver_store_error(input, "Download receiver returned error");
        return rc;
    }
    if (!input->auth_done) {
        HTTP_DEBUG(input->tree, "%s is not 0", "!crt->auth_done");
        set_receiver_store_error(input, "Download receiver returned error");
        return -6;
    }
    if (input->http_code == 0) {
        NA_LOG(LOG_ERROR, input->tree, "%s is false: Body data delivered before setting http response code",
               "!crt->http_code");
        set_receiver_store_error(input, "Download receiver returned error");
        return -4;
    }
    // With accept_any_status unset, a body with a status outside 200..298 (a 404, for example) is
    // read but dropped.
    if (!input->accept_any_status && (input->http_code < 200 || input->http_code > 298))
        return input->break_requested ? -8 : 0;
    // headers_hook runs once, before the first stored piece of an accepted status.
    if (!input->body_started) {
        if (input->headers_hook)
            input->headers_hook(input);
        input->status_seen = 1;
        input->body_started = 1;
        // The hook may refuse the answer: nothing of it is stored.
        if (input->break_requested)
            return -8;
    }
    // An empty piece, or one arriving after an earlier store error, fails the transfer.
    if (!length || input->store_error) {
        HTTP_DEBUG(input->tree, "%s is not 0", "!size || crt->store_error");
        set_receiver_store_error(input, "Download receiver returned error");
        return -6;
    }
    const bool in_memory = input->invalid_content || input->target_how == HTTP_TARGET_MEMORY ||
                           input->target_how == HTTP_TARGET_JSON;
    if (in_memory) {
        // A negative body_size counts as 0, and the limit is memory_limit when it is set and below
        // HTTP_MAX_MEMORY_BODY, otherwise HTTP_MAX_MEMORY_BODY.
        const uint64_t held = (input->body_size > 0 ? static_cast<uint64_t>(input->body_size) : 0) + length;
        const uint64_t limit = input->memory_limit && input->memory_limit < HTTP_MAX_MEMORY_BODY ? input->memory_limit
                                                                                                 : HTTP_MAX_MEMORY_BODY;
        if (held > limit) {
            NA_LOG(LOG_ERROR, input->tree, "Response body too large");
            set_receiver_store_error(input, "Response body too large");
            return -3;
        }
    }
    if (input->target_how == HTTP_TARGET_FILE && !input->invalid_content && input->file_limit) {
        // Decoded bytes count: a small encoded answer must not grow into an unbounded file.
        const uint64_t before =
            input->body_size >= 0 ? static_cast<uint64_t>(input->body_size) : input->resume_from;
        // Before any piece is stored, the resume offset stands in for body_size. For example,
        // resume_from 1000 and a 500-byte piece against a file_limit of 1400 gives 1500, which is
        // refused.
        const uint64_t held = before + length;
        if (held > input->file_limit) {
            NA_LOG(LOG_ERROR, input->tree, "Response body goes past the file's bound of %llu bytes",
                   static_cast<unsigned long long>(input->file_limit));
            input->over_file_limit = 1;
            set_receiver_store_error(input, "Response body longer than the file may be");
            return -3;
        }
    }
    rc = 0;
    // Pieces of invalid content are only collected for the error report and are not counted in the
    // transfer statistics.
    if (input->invalid_content) {
        nodeagent_buf_add(&input->error_body, data, length);
    } else {
        input->received_bytes += length;
        input->received_chunks += 1;
        if (length > input->max_chunk)
            input->max_chunk = static_cast<uint32_t>(length);
        switch (input->target_how) {
        case HTTP_TARGET_FILE:
            rc = store_file(input, ctx, data, length);
            break;
        case HTTP_TARGET_MEMORY:
            nodeagent_buf_add(&input->target.memory, data, length);
            break;
        case HTTP_TARGET_JSON: {
            bool diverted = false;
            rc = store_json(input, data, length, &diverted);
            break;
        }
        case HTTP_TARGET_CALLBACK:
            rc = input->target.callback.fn(input->target.callback.user_data, data, length);
            if (rc != 0) {
                NA_LOG(LOG_ERROR, input->tree, "CALLBACK indicated error condition");
                set_receiver_store_error(input, "Download receiver returned error");
                return rc;
            }
            break;
        default:
            NA_LOG(LOG_FATAL(4), input->tree, "crt->target_how is %d?\n", static_cast<int>(input->target_how));
        }
    }
    if (rc != 0) {
        set_receiver_store_error(input, "Download receiver returned error");
        return rc;
    }
    // body_size grows only after the piece was stored successfully, and data_hook then sees the
    // new total.
    input->body_size = static_cast<int64_t>(length) + (input->body_size >= 0 ? input->body_size : 0);
    if (input->data_hook)
        input->data_hook(input);
    return input->break_requested ? -8 : 0;
}

// Collects file data in a buffer of up to one block and writes whole blocks. When the buffer is
// empty, full blocks go out directly; flush != 0 also writes a partial buffer. Returns 1 on any
// write failure.
int write_buffered(http_input *input, const char *data, size_t length, int flush) {
    // The block size is the configured download_write_buffer, or 16384 when that is 0 or negative.
    const size_t block = download_write_buffer > 0 ? static_cast<size_t>(download_write_buffer) : 16384;
    auto &f = input->target.file;
    for (;;) {
        if (length == 0 && !flush)
            return 0;
        while (f.used == 0 && length >= block) {
            if (write_file_data(input, data, block) != 0)
                return 1;
            data += block;
            length -= block;
        }
        // Example with block 16384, an empty buffer of capacity 0 and 40000 bytes: two blocks
        // (32768 bytes) are written directly, nothing fits here, the growth step below holds the
        // remaining 7232, and the call returns with them buffered.
        size_t n = f.capacity - f.used < length ? f.capacity - f.used : length;
        if (n) {
            memcpy(f.buffer + f.used, data, n);
            f.used += static_cast<uint32_t>(n);
            data += n;
            length -= n;
        }
        // The buffer grows only as far as the data needs, never past one block.
        if (length && f.capacity < block) {
            const size_t grow = block - f.capacity < length ? block - f.capacity : length;
            f.buffer = static_cast<char *>(f_realloc(f.buffer, f.capacity + grow));
            f.capacity += static_cast<uint32_t>(grow);
            memcpy(f.buffer + f.used, data, grow);
            f.used += static_cast<uint32_t>(grow);
            data += grow;
            length -= grow;
        }
        // Without flush, a buffer below one block stays in memory for the next call.
        if (length == 0 && !flush && f.used < block)
            return 0;
        if (f.used) {
            if (write_file_data(input, f.buffer, f.used) != 0)
                return 1;
            f.used = 0;
        }
        if (length == 0)
            return 0;
    }
}

// Writes and syncs one run of bytes. Returns 1 for a wrong or closed target, 2 for a failed write
// and 3 for a failed sync.
int write_file_data(http_input *input, const char *data, size_t length) {
    if (input->target_how != HTTP_TARGET_FILE || !input->target.file.open) {
        set_receiver_store_error(input, "Attempt to write to a non-file or not opened target");
        return 1;
    }
    const int fd = input->target.file.fd;
    if (write_full_at(fd, data, length, nullptr) != 0) {
        const int err = errno;
        set_receiver_store_error(input, strerror(err));
        // On a full disk the partial file is cut to 0 and synced_bytes reset, so no partly written
        // data remains counted.
        if (err == ENOSPC) {
            input->synced_bytes = 0;
            if (ftruncate(fd, 0) != 0)
                NA_LOG(LOG_ERROR, input->tree, "Truncating download file to 0 after ENOSPC - %s (%d)", strerror(errno),
                       errno);
        }
        return 2;
    }
    if (fdatasync(fd) != 0) {
        const int err = errno;
        set_receiver_store_error(input, strerror(err));
        NA_LOG(LOG_ERROR, input->tree, "Failed to sync data to disk - %s (%d)", strerror(err), err);
        return 3;
    }
    // synced_bytes counts only bytes that fdatasync has confirmed.
    input->synced_bytes += static_cast<int64_t>(length);
    return 0;
}

} // extern "C"
