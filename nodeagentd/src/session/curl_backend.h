// Internals of the curl back end that tests and fuzz targets reach: the check of one received header
// line, the version check of the load-time test, and the process-wide settings it reads.
#ifndef NODEAGENTD_SESSION_CURL_BACKEND_H
#define NODEAGENTD_SESSION_CURL_BACKEND_H

#include <stddef.h>

#include "nodeagent_http.h"

#ifdef __cplusplus
extern "C" {
#endif

// When non-zero libcurl may use signals (never set by the daemon).
extern int sim_config;
// When non-zero, libcurl's receive buffer size (never set by the daemon).
extern int curl_buffer_size;

enum header_line_kind {
    HEADER_LINE_EMPTY_CALL = 0, // a call without bytes
    HEADER_LINE_BLOCK_END,      // CR LF alone: the end of a header block
    HEADER_LINE_STATUS,         // "HTTP/..." with a three-digit status
    HEADER_LINE_FIELD,          // name, colon, value
};

typedef struct header_line {
    enum header_line_kind kind;
    int status;          // HEADER_LINE_STATUS
    size_t line_length;  // without CR LF
    size_t name_length;  // HEADER_LINE_FIELD: bytes before the colon
    size_t value_offset; // HEADER_LINE_FIELD: first byte of the value (leading blanks skipped)
} header_line;

// Checks one header line as libcurl hands it over (with its CR LF). NULL when it is acceptable (out
// says what it is), else the problem's text ("whitespace prefix", "Response code != 3 chars?", ...).
const char *check_header_line(const char *data, size_t length, header_line *out);

// Whether the libcurl version text names OpenSSL of major.minor ("3.0" matches "OpenSSL/3.0.19").
// 0 match, 1 mismatch (*found and *expected are set: new texts), -1 no "OpenSSL/" marker.
int check_curl_openssl_version(const char *curl_version, int major, int minor, char **found, char **expected);

// The back end's execute operation.
int execute_curl(nodeagent_http_context *nac_ctx);

#ifdef __cplusplus
}
#endif

#endif
