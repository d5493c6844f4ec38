/*
 * Growable byte buffers with 32-bit length and capacity: appending, prepending, wiping, freeing,
 * filling from a file descriptor, and base64 decoding into one. Every adding function accepts a
 * NULL buffer and returns a new heap one, so callers must keep the returned pointer. Growth goes
 * through grow_to, which ends the process on failure; read_to_dbuf instead reports failure through
 * dbuf_realloc. base64_decode_part keeps up to three undecoded characters in a base64_state
 * between calls, so the input can be split anywhere.
 */
#include "core/buf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"

namespace {

// Capacities are 32-bit; growth is computed in 64 bits and a result that does not fit ends the
// process like any other allocation failure, instead of wrapping around.
void grow_to(nodeagent_buf_t *b, uint64_t new_cap) {
    if (new_cap > UINT32_MAX)
        rats(15, "out of memory, reallocing to %llu!\n", static_cast<unsigned long long>(new_cap));
    b->data = static_cast<char *>(f_realloc(b->data, static_cast<size_t>(new_cap)));
    b->cap = static_cast<uint32_t>(new_cap);
}

// No more than 32 bits can ever be added; checked first, so that len + n cannot wrap around in 64
// bits either (a negative length turned into a size).
void check_addition(size_t n) {
    if (n > UINT32_MAX)
        rats(15, "out of memory, mallocing %zu more!\n", n);
}

nodeagent_buf_t *or_new(nodeagent_buf_t *b) { return b ? b : dbuf_new(); }

bool is_base64_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

extern "C" {

nodeagent_buf_t *dbuf_new(void) {
    // f_malloc zero-fills, so a new buffer has NULL data, length 0 and capacity 0. The heap flag
    // makes nodeagent_free_buf free the header too.
    auto *b = static_cast<nodeagent_buf_t *>(f_malloc(sizeof(nodeagent_buf_t)));
    b->flags = NODEAGENT_BUF_HEAP;
    return b;
}

nodeagent_buf_t *nodeagent_buf_add(nodeagent_buf_t *buf, const void *bytes, size_t n) {
    buf = or_new(buf);
    if (n == 0)
        return buf;
    check_addition(n);
    uint64_t need = static_cast<uint64_t>(buf->len) + n;
    // Growth goes to cap + 2 * need. For example, cap 10 and len 8 with 5 bytes added gives need
    // 13 and a capacity of 36.
    if (need > buf->cap) {
        // The bytes may lie in this very buffer (a buffer appended to itself): find them again
        // after the reallocation.
        auto at = reinterpret_cast<uintptr_t>(bytes) - reinterpret_cast<uintptr_t>(buf->data);
        // When bytes lies below data, the unsigned difference wraps to a huge value, so inside is
        // false.
        bool inside = buf->data && at < buf->cap;
        grow_to(buf, buf->cap + 2 * need);
        if (inside)
            bytes = buf->data + at;
    }
    memcpy(buf->data + buf->len, bytes, n);
    buf->len = static_cast<uint32_t>(need);
    return buf;
}

nodeagent_buf_t *nodeagent_buf_add_z(nodeagent_buf_t *buf, const char *text) {
    return nodeagent_buf_add(buf, text, strlen(text));
}

nodeagent_buf_t *nodeagent_buf_add_zero(nodeagent_buf_t *buf) {
    buf = or_new(buf);
    if (buf->cap == buf->len)
        grow_to(buf, static_cast<uint64_t>(buf->cap) + 1);
    buf->data[buf->len++] = '\0';
    return buf;
}

nodeagent_buf_t *nodeagent_buf_insert(nodeagent_buf_t *buf, const void *bytes, size_t n) {
    buf = or_new(buf);
    if (n == 0)
        return buf;
    check_addition(n);
    // Bytes taken from the contents themselves move up with them.
    auto at = reinterpret_cast<uintptr_t>(bytes) - reinterpret_cast<uintptr_t>(buf->data);
    bool inside = buf->data && at < buf->len;
    if (n > buf->cap - buf->len)
        grow_to(buf, static_cast<uint64_t>(buf->len) + n);
    if (buf->len)
        memmove(buf->data + n, buf->data, buf->len);
    // After the move, the source sits n bytes higher. For example, "abcd" with two bytes inserted
    // from offset 1 becomes "bcabcd".
    memcpy(buf->data, inside ? buf->data + n + at : bytes, n);
    buf->len += static_cast<uint32_t>(n);
    return buf;
}

nodeagent_buf_t *nodeagent_buf_copy(nodeagent_buf_t *target, const nodeagent_buf_t *source) {
    if (!source)
        return or_new(target);
    return nodeagent_buf_add(target, source->data, source->len);
}

nodeagent_buf_t *nodeagent_buf_wipe(nodeagent_buf_t *buf) {
    if (buf && buf->data && buf->cap) {
        // Volatile stores: the wipe of key material must not be optimised away.
        volatile char *p = buf->data;
        // The whole capacity is cleared, not only len bytes; length and allocation are kept.
        for (uint32_t i = 0; i < buf->cap; ++i)
            p[i] = 0;
    }
    return buf;
}

void nodeagent_free_buf(nodeagent_buf_t *buf) {
    if (!buf)
        return;
    free(buf->data);
    // A buffer without the heap flag lives inside other storage, so only its contents are released
    // and it is reset to empty for reuse.
    if (buf->flags & NODEAGENT_BUF_HEAP) {
        free(buf);
        return;
    }
    buf->data = nullptr;
    buf->cap = 0;
    buf->len = 0;
}

nodeagent_buf_t *nodeagent_buf_get_data(nodeagent_buf_t *buf, char **data, uint32_t *len) {
    if (data)
        *data = buf ? buf->data : nullptr;
    if (len)
        *len = buf ? buf->len : 0;
    return buf;
}

void ensure_dbuf(nodeagent_buf_t *buf, size_t n) {
    check_addition(n);
    if (buf->cap - buf->len < n)
        grow_to(buf, static_cast<uint64_t>(buf->len) + n);
}

int dbuf_realloc(nodeagent_buf_t *buf, uint32_t new_cap) {
    if (!buf)
        return 1;
    // Never shrinks. Unlike grow_to, a failed realloc returns 1 and leaves the buffer as it was.
    if (new_cap <= buf->cap)
        return 0;
    void *p = realloc(buf->data, new_cap);
    if (!p)
        return 1;
    buf->data = static_cast<char *>(p);
    buf->cap = new_cap;
    return 0;
}

ssize_t read_to_dbuf(nodeagent_buf_t *buf, int fd, size_t chunk_arg) {
    size_t chunk = chunk_arg ? chunk_arg : 4096;
    size_t room = buf->cap - buf->len;
    size_t want;
    // A zero chunk_arg means 4096 bytes. The buffer grows when it is full, or when a chunk was
    // asked for and less than half of it is free; either way exactly chunk bytes are then free.
    // Otherwise the read fills the remaining room.
    if (room == 0 || (chunk_arg && room < chunk / 2)) {
        uint64_t new_cap = (room == 0 ? static_cast<uint64_t>(buf->cap) : static_cast<uint64_t>(buf->len)) + chunk;
        if (new_cap > UINT32_MAX || dbuf_realloc(buf, static_cast<uint32_t>(new_cap)) != 0)
            return -1;
        want = chunk;
    } else {
        want = room;
    }
    ssize_t got = read(fd, buf->data + buf->len, want);
    if (got > 0) {
        buf->len += static_cast<uint32_t>(got);
    } else if (got < 0) {
        int err = errno;
        NA_LOG(LOG_ERROR, nullptr, "Error reading from %d - %s (%d)", fd, strerror(err), err);
        errno = err;
    }
    // Trim, so that a buffer filled from a descriptor is exactly as large as its contents.
    if (buf->cap > buf->len) {
        // errno is saved around free and realloc so the caller still sees the read's error.
        // Because cap becomes len, the next call always starts with no room and grows again.
        int err = errno;
        if (buf->len == 0) {
            free(buf->data);
            buf->data = nullptr;
        } else {
            buf->data = static_cast<char *>(f_realloc(buf->data, buf->len));
        }
        buf->cap = buf->len;
        errno = err;
    }
    return got;
}

int read_full_to_dbuf(nodeagent_buf_t *buf, int fd, size_t expected) {
    for (;;) {
        ssize_t got = read_to_dbuf(buf, fd, expected);
        if (got <= 0)
            return got < 0 ? -1 : 0;
        // expected shrinks by what was read and stops at 0, after which chunks are 4096 bytes. For
        // example, expected 10000 and a first read of 4096 leave 5904. The loop ends at end of
        // file with 0 or on error with -1.
        expected = static_cast<size_t>(got) >= expected ? 0 : expected - static_cast<size_t>(got);
    }
}

nodeagent_buf_t *dbuf_from_file(int fd) {
    size_t expected = 0;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    off_t end = pos < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (pos < 0 || end < 0) {
        int err = errno;
        // Pipes and sockets cannot seek (ESPIPE), so they are read with no size hint.
        if (err != ESPIPE) {
            NA_LOG(LOG_ERROR, nullptr, "Seeking %d - %s (%d)", fd, strerror(err), err);
            return nullptr;
        }
    } else {
        if (lseek(fd, pos, SEEK_SET) < 0) {
            int err = errno;
            NA_LOG(LOG_ERROR, nullptr, "Seeking %d - %s (%d)", fd, strerror(err), err);
            return nullptr;
        }
        // For example, pos 100 and end 1100 give expected 1000; a position at or past the end
        // gives 0.
        if (pos < end)
            expected = static_cast<size_t>(end - pos);
    }
    nodeagent_buf_t *b = dbuf_new();
    if (read_full_to_dbuf(b, fd, expected) < 0) {
        nodeagent_free_buf(b);
        return nullptr;
    }
    return b;
}

void base64_decode_part(const char *text, size_t length, base64_state *st, int final_part) {
    // Reserves three bytes per full group plus the remainder's share. For example, length 10
    // reserves 6 + 1 = 7 bytes.
    ensure_dbuf(st->target, length / 4 * 3 + (length % 4) * 3 / 4);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A '=' ends this part; other characters outside the alphabet, such as line breaks, are
        // skipped.
        if (c == '=')
            break;
        if (!is_base64_char(c))
            continue;
        st->pending[st->pending_len++] = static_cast<char>(c);
        if (st->pending_len == 4) {
            unsigned v[4];
            for (int k = 0; k < 4; ++k)
                v[k] = base64_value_table[static_cast<unsigned char>(st->pending[k])];
            char out[3] = {static_cast<char>((v[0] << 2) | (v[1] >> 4)), static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)),
                           static_cast<char>(((v[2] & 3) << 6) | v[3])};
            nodeagent_buf_add(st->target, out, 3);
            st->pending_len = 0;
        }
    }
    if (!final_part)
        return;
    // On the final part, two or three leftover characters give one or two bytes; a single leftover
    // character is dropped.
    if (st->pending_len >= 2) {
        unsigned v[4] = {0, 0, 0, 0};
        for (int k = 0; k < st->pending_len; ++k)
            v[k] = base64_value_table[static_cast<unsigned char>(st->pending[k])];
        char out[2] = {static_cast<char>((v[0] << 2) | (v[1] >> 4)), static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2))};
        nodeagent_buf_add(st->target, out, static_cast<size_t>(st->pending_len - 1));
    }
    st->pending_len = 0;
}

nodeagent_buf_t *base64_decode(const char *text) {
    // The whole NUL-ended text is one final part; empty text gives an empty buffer with NULL data.
    base64_state st{};
    st.target = dbuf_new();
    base64_decode_part(text, strlen(text), &st, 1);
    return st.target;
}

}  // extern "C"
