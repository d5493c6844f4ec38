// Stand-in implementations of the helpers declared in crypto_shim.h (see there).
#include "crypto_shim.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

int debug;

namespace {
// Serialises the stderr lines of nodeagent_out so that lines from different threads do not
// interleave; rats writes without taking it.
pthread_mutex_t shim_log_lock = PTHREAD_MUTEX_INITIALIZER;
// Texts indexed by update-message code, with slot 0 empty; make_update_message reads only slot 17,
// whose format takes one %s.
const char *const message_formats[] = {
    nullptr,
    "Can't find correlator for %s", "Can't find type for %s", "Can't find target version for %s",
    "Can not set up primary version download", "Maximum postpone attempts reached",
    "Campaign skipped due to campaign serialization, currently executing campaign %s",
    "Updates without campaigns are disabled", "Update agent time out",
    "Rollback is forced, but no rollback version present",
    "UA is trying to rollback to %s, but neither that, nor any alternative rollback versions were found",
    "Rollback is required, but no viable rollback possibilities have been found", "No more tries left to update",
    "Request to remove package not supported", "Update agent has no capacity to update",
    "Update agent has no capacity to update: %s", "Reached stop date of the installation record",
    "Verifying binary integrity: %s",
};
}  // namespace

extern "C" {

// Formats the message, strips the directory from file and prints "function:base:line [?]prefix
// message". The low two bits of level pick the kind: 0 is fatal and ends the process through rats
// with level >> 2 as exit status (level 60 exits with 15), so nothing is printed under the lock; 1
// adds "ERR! "; 2 and 3 add no prefix. The tree argument is ignored.
void nodeagent_out(const char *function, const char *file, unsigned line, int level, nodeagent_tree_t *,
                   const char *format, ...) {
    va_list args;
    va_start(args, format);
    // f_vasprintf consumes args, so va_end follows at once; the text is freed at the end.
    char *message = f_vasprintf(format, args);
    va_end(args);
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    int fatal = (level & 3) == 0;
    const char *prefix = fatal ? "FATAL! " : level == 1 ? "ERR! " : "";
    if (fatal)
        rats(level >> 2, "%s:%s:%u [?]%s%s\n", function, base, line, prefix, message);
    pthread_mutex_lock(&shim_log_lock);
    fprintf(stderr, "%s:%s:%u [?]%s%s\n", function, base, line, prefix, message);
    pthread_mutex_unlock(&shim_log_lock);
    free(message);
}

// Prints to stderr without the lock and ends the process with status; it never returns, so callers
// need no error path after it.
void rats(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(status);
}

// calloc zero-fills the block, and a zero size still asks for one byte, so a distinct pointer
// comes back; out of memory ends the process with status 15.
void *f_malloc(size_t size) {
    void *p = calloc(1, size ? size : 1);
    if (!p)
        rats(15, "out of memory, mallocing %d more!\n", int(size));
    return p;
}

void *f_realloc(void *block, size_t size) {
    void *p = realloc(block, size);
    // A NULL result is fatal only for a non-zero size.
    if (!p && size)
        rats(15, "out of memory, reallocing to %d!\n", int(size));
    return p;
}

// NULL gives NULL; otherwise a heap copy including the terminator, freed with free.
char *f_strdup(const char *text) {
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(f_malloc(n));
    memcpy(copy, text, n);
    return copy;
}

char *f_vasprintf(const char *format, va_list args) {
    char *text = nullptr;
    // A negative result from vasprintf ends the process with status 15, so the returned text is
    // never NULL.
    if (vasprintf(&text, format, args) < 0)
        rats(15, "out of memory in asprintf()\n");
    return text;
}

char *f_asprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = f_vasprintf(format, args);
    va_end(args);
    return text;
}

// f_malloc zero-fills the record (no data; cap, len and read_offset 0), and the heap flag makes
// nodeagent_free_buf free the record as well.
nodeagent_buf_t *dbuf_new(void) {
    auto *buf = static_cast<nodeagent_buf_t *>(f_malloc(sizeof(nodeagent_buf_t)));
    buf->flags = NODEAGENT_BUF_HEAP;
    return buf;
}

// Callers must keep the returned pointer, which is a new record when buf was NULL.
nodeagent_buf_t *nodeagent_buf_add(nodeagent_buf_t *buf, const void *bytes, size_t n) {
    if (!buf)
        buf = dbuf_new();
    if (buf->len + n > buf->cap) {
        // Grows by twice the needed length: an empty buffer given 3 bytes gets cap 6, then 4 more
        // bytes (len 7) give cap 6 + 14 = 20.
        buf->cap = uint32_t(buf->cap + 2 * (buf->len + n));
        buf->data = static_cast<uint8_t *>(f_realloc(buf->data, buf->cap));
    }
    // With n zero nothing is copied, so bytes may then be NULL.
    if (n)
        memcpy(buf->data + buf->len, bytes, n);
    buf->len += uint32_t(n);
    return buf;
}

nodeagent_buf_t *nodeagent_buf_add_zero(nodeagent_buf_t *buf) {
    if (!buf)
        buf = dbuf_new();
    // Grows by exactly one byte and only when the buffer is full; the zero is counted in len.
    if (buf->cap == buf->len) {
        buf->cap += 1;
        buf->data = static_cast<uint8_t *>(f_realloc(buf->data, buf->cap));
    }
    buf->data[buf->len++] = 0;
    return buf;
}

// Makes room for n more bytes after len without changing len, growing to exactly len + n; buf must
// not be NULL.
void ensure_dbuf(nodeagent_buf_t *buf, size_t n) {
    if (buf->cap - buf->len < n) {
        buf->cap = uint32_t(buf->len + n);
        buf->data = static_cast<uint8_t *>(f_realloc(buf->data, buf->cap));
    }
}

void nodeagent_free_buf(nodeagent_buf_t *buf) {
    if (!buf)
        return;
    free(buf->data);
    // A record not made by dbuf_new is kept and left empty for reuse.
    if (buf->flags & NODEAGENT_BUF_HEAP) {
        free(buf);
        return;
    }
    buf->data = nullptr;
    buf->cap = buf->len = 0;
}

// Decoding stops at the first '=' or at the end, and characters outside the alphabet are skipped;
// every four characters give three bytes from 24 bits. The result is a heap buffer that may be
// empty.
nodeagent_buf_t *base64_decode(const char *text) {
    nodeagent_buf_t *buf = dbuf_new();
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned pending = 0, count = 0;
    for (const char *p = text; *p && *p != '='; p++) {
        const char *at = strchr(alphabet, *p);
        if (!at || !*p)
            continue;
        pending = pending << 6 | unsigned(at - alphabet);
        if (++count == 4) {
            uint8_t b[3] = {uint8_t(pending >> 16), uint8_t(pending >> 8), uint8_t(pending)};
            nodeagent_buf_add(buf, b, 3);
            pending = count = 0;
        }
    }
    // Two leftover characters hold 12 bits and give one byte from the top 8; three hold 18 bits
    // and give two bytes by shifting 10 and 2; a single leftover character gives nothing.
    if (count == 2) {
        uint8_t b = uint8_t(pending >> 4);
        nodeagent_buf_add(buf, &b, 1);
    } else if (count == 3) {
        uint8_t b[2] = {uint8_t(pending >> 10), uint8_t(pending >> 2)};
        nodeagent_buf_add(buf, b, 2);
    }
    return buf;
}

char *base64_encode_s(const void *bytes, int length) {
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminator: for length
    // 10 that is 17 bytes, within the 10*4/3+5 = 18 allocated.
    char *text = static_cast<char *>(f_malloc(size_t(length) * 4 / 3 + 5));
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), static_cast<const unsigned char *>(bytes), length);
    return text;
}

// With offset, seeks there first and advances *offset by each chunk written; without it, writes at
// the current position. Short writes loop, EINTR is retried, and each write is capped at
// 0x7fffffff bytes.
int write_full_at(int fd, const void *bytes, size_t length, off_t *offset) {
    if (offset && lseek(fd, *offset, SEEK_SET) == off_t(-1))
        return 1;
    const char *p = static_cast<const char *>(bytes);
    while (length) {
        ssize_t n = write(fd, p, length > 0x7fffffff ? 0x7fffffff : length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        p += n;
        length -= size_t(n);
        if (offset)
            *offset += n;
    }
    return 0;
}

update_message_t *make_update_message(int code, ...) {
    const char *format = nullptr;
    // Only codes 17, 49, 50 and 54 have a format; any other code ends the process with status 32.
    // The variadic arguments must match the chosen format.
    if (code == 17)
        format = message_formats[17];
    else if (code == 49)
        format = "Failed to read previously saved file %s %s() : %d (%s)";
    else if (code == 50)
        format = "Failed to calculate SHA-256 for %s: %s";
    else if (code == 54)
        format = "Decryption failed: %s";
    if (!format)
        rats(32, "%d\n", code);
    // The record and its text are separate heap blocks, released together by free_update_message.
    auto *m = static_cast<update_message_t *>(f_malloc(sizeof(update_message_t)));
    m->code = code;
    va_list args;
    va_start(args, code);
    m->text = f_vasprintf(format, args);
    va_end(args);
    return m;
}

void free_update_message(update_message_t *message) {
    if (!message)
        return;
    free(message->text);
    free(message);
}

}  // extern "C"
