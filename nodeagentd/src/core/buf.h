// Internal side of the growable buffer: creation, reading from descriptors and Base64 decoding.
// The exported functions are in nodeagent_buf.h.
#ifndef NODEAGENTD_BUF_H
#define NODEAGENTD_BUF_H

#include <stddef.h>
#include <sys/types.h>

#include "nodeagent_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Streaming state of base64_decode_part.
typedef struct base64_state {
    char pending[4];
    int pending_len;  // 0-3 between calls
    nodeagent_buf_t *target;
} base64_state;

// New empty heap record.
nodeagent_buf_t *dbuf_new(void);
// Makes room for n more bytes (cap becomes exactly len + n when fewer are free).
void ensure_dbuf(nodeagent_buf_t *buf, size_t n);
// Grows cap to new_cap with plain realloc: 0 when done or already large enough, 1 for a NULL buffer
// or a failed realloc (buffer unchanged).
int dbuf_realloc(nodeagent_buf_t *buf, uint32_t new_cap);
// One read(2) into the buffer (chunk 0: 4096). Returns the read result, or -1 when growing fails.
ssize_t read_to_dbuf(nodeagent_buf_t *buf, int fd, size_t chunk);
// Reads until end of file: 0 at end of file, -1 on error.
int read_full_to_dbuf(nodeagent_buf_t *buf, int fd, size_t expected);
// New heap buffer with the rest of the file, or NULL after a logged failure.
nodeagent_buf_t *dbuf_from_file(int fd);
// Decodes a span of Base64 text into state->target; with final clear, an incomplete group waits in
// the state for the next call. Characters outside the alphabet are skipped; "=" ends the span.
void base64_decode_part(const char *text, size_t length, base64_state *state, int final_part);
// New heap buffer with the decoded bytes of a NUL-terminated text.
nodeagent_buf_t *base64_decode(const char *text);

#ifdef __cplusplus
}
#endif

#endif
