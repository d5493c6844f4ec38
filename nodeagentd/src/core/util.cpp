/*
 * Base64 encoding fills a pre-sized buffer in 3-byte groups, and the random-text functions encode
 * fresh random bytes and cut the result to length. The descriptor helpers log each failure and
 * restore errno, so callers still see the cause; f_openat sends failed opens through
 * die_for_no_files. The version banner combines the build, bus library, time zone and HTTP backend
 * versions. The JSON helpers edit json-c arrays while keeping reference counts balanced.
 */
#include "core/util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "build_version.h"
#include "core/alloc.h"
#include "core/buf.h"
#include "core/bus_port.h"
#include "core/http_port.h"
#include "core/json_build.h"
#include "core/log.h"

namespace {
const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Callback for ERR_print_errors_cb: each queued error arrives as one line and is logged against
// the tree passed as the opaque pointer. Returning 1 keeps the walk going.
int openssl_error_line(const char *text, size_t len, void *tree) {
    NA_LOG(LOG_ERROR, static_cast<const nodeagent_tree_t *>(tree), "%.*s", static_cast<int>(len), text);
    return 1;
}

char *format_version(bool may_fail) {
    // tzset makes tzname reflect the current TZ before it is printed. tm_gmtoff gives the local
    // offset in seconds, for example 3600 one hour east of UTC.
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char *backend = nullptr;
    const int selected = http_backend_version(&backend);
    // A nonzero result from the backend query means no HTTP backend is selected. A zero result
    // with no text reports that the version is unknown.
    const char *http = selected != 0 ? "no HTTP" : backend ? backend : "no HTTP version";
    const char *fmt = "%s, qm7bus %s TZ %s offset %ld sec, NET %s";
    char *s = nullptr;
    if (asprintf(&s, fmt, BUILD_VERSION_TEXT, bus_library_version(), tzname[0], static_cast<long>(local.tm_gmtoff),
                 http) < 0)
        s = nullptr;
    free(backend);
    if (!s && !may_fail)
        NA_ASSERT(s);
    return s;
}
}  // namespace

extern "C" {

nodeagent_buf_t *base64_encode(const void *bytes, int32_t length) {
    // This leaves room for 4 characters per 3 bytes plus padding and the NUL: 4 bytes give 4*4/3+5
    // = 10, enough for 8 characters and the terminator. The assertion also rejects negative
    // lengths and sizes beyond the 32-bit capacity field.
    uint64_t olen = static_cast<uint64_t>(length < 0 ? 0 : length) * 4 / 3 + 5;
    NA_ASSERT(length >= 0 && olen >= static_cast<uint64_t>(length) && olen <= UINT32_MAX);
    nodeagent_buf_t *b = dbuf_new();
    b->data = static_cast<char *>(f_malloc(static_cast<size_t>(olen)));
    b->cap = static_cast<uint32_t>(olen);
    const unsigned char *in = static_cast<const unsigned char *>(bytes);
    char *o = b->data;
    int32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *o++ = base64_alphabet[v >> 18];
        *o++ = base64_alphabet[(v >> 12) & 63];
        *o++ = base64_alphabet[(v >> 6) & 63];
        *o++ = base64_alphabet[v & 63];
    }
    // One leftover byte yields two characters and two pads; two leftover bytes yield three
    // characters and one pad.
    if (length - i == 1) {
        unsigned v = in[i] << 16;
        *o++ = base64_alphabet[v >> 18];
        *o++ = base64_alphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (length - i == 2) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8);
        *o++ = base64_alphabet[v >> 18];
        *o++ = base64_alphabet[(v >> 12) & 63];
        *o++ = base64_alphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = '\0';
    b->len = static_cast<uint32_t>(o - b->data);
    return b;
}

char *base64_encode_s(const void *bytes, int32_t length) {
    nodeagent_buf_t *b = base64_encode(bytes, length);
    char *s = b->data;
    free(b);
    return s;
}

char *random_string(size_t n) {
    // Whole 3-byte groups encode to exactly 4 characters with no padding, so ceil(n/4)*3 bytes
    // give at least n characters. For example, n = 10 takes 9 bytes, which encode to 12
    // characters, and the text is cut at 10.
    size_t raw_len = (n + 3) / 4 * 3;
    NA_ASSERT(raw_len <= INT32_MAX / 2);
    // For n = 0 no bytes are wanted, but a one-byte block keeps the allocation non-empty.
    unsigned char *raw = static_cast<unsigned char *>(f_malloc(raw_len ? raw_len : 1));
    NA_ASSERT(RAND_bytes(raw, static_cast<int>(raw_len)) == 1);
    nodeagent_buf_t *r = base64_encode(raw, static_cast<int32_t>(raw_len));
    free(raw);
    NA_ASSERT(r->len >= n);
    // Truncates in place. Only the data pointer is kept; the buffer record is freed.
    r->data[n] = '\0';
    char *s = r->data;
    free(r);
    return s;
}

char *random_string_path_safe(size_t n) {
    char *s = random_string(n);
    for (char *p = s; *p; ++p) {
        if (*p == '/')
            *p = '_';
        else if (*p == '+')
            *p = '-';
    }
    return s;
}

int write_full_at(int fd, const void *bytes, size_t length, off_t *offset) {
    if (offset && lseek(fd, *offset, SEEK_SET) < 0) {
        // errno is saved before logging, since logging may change it, and is restored for the
        // caller.
        int err = errno;
        NA_LOG(LOG_ERROR, nullptr, "lseek %d - %s (%d)", fd, strerror(err), err);
        errno = err;
        return 1;
    }
    const char *p = static_cast<const char *>(bytes);
    while (length > 0) {
        // Each call asks for at most 0x7fffffff bytes. A short write loops for the remainder, and
        // EINTR retries the same part.
        size_t part = length > 0x7fffffff ? 0x7fffffff : length;
        ssize_t w = write(fd, p, part);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            NA_LOG(LOG_ERROR, nullptr, "Writing to %d - %s (%d)", fd, strerror(err), err);
            errno = err;
            return 1;
        }
        p += w;
        length -= static_cast<size_t>(w);
        if (offset)
            *offset += w;
    }
    return 0;
}

int set_non_block(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        int err = errno;
        NA_LOG(LOG_ERROR, nullptr, "GET_FL on %d - %s (%d)", fd, strerror(err), err);
        errno = err;
        return 1;
    }
    flags |= O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) < 0) {
        int err = errno;
        NA_LOG(LOG_ERROR, nullptr, "SET_FL on %d : %x - %s (%d)", fd, static_cast<unsigned>(flags), strerror(err), err);
        errno = err;
        return 1;
    }
    return 0;
}

void die_for_no_files(const char *path) {
    int err = errno;
    // ENFILE is the system-wide table and EMFILE the per-process limit. Any other errno returns
    // with errno as it was, so the caller can report it.
    if (err == ENFILE)
        rats(12,
             "Ran out of file system file descriptors limit while opening %s. Possible FD leak, may or may not have "
             "been caused by this app, or kernel configuration issue.\n",
             path);
    if (err == EMFILE) {
        struct rlimit lim = {0, 0};
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
            int e = errno;
            NA_LOG(LOG_ERROR, nullptr, "Failed to get system limits - %s (%d)", strerror(e), e);
            lim.rlim_cur = lim.rlim_max = 0;
        }
        rats(12,
             "Ran out of per-process file descriptors limit while opening %s. Possible FD leak, current soft/hard "
             "limits are %u/%u\n",
             path, static_cast<unsigned>(lim.rlim_cur), static_cast<unsigned>(lim.rlim_max));
    }
    errno = err;
}

int f_openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    // The mode argument exists only for O_CREAT or O_TMPFILE. O_TMPFILE shares bits with
    // O_DIRECTORY, so its whole mask is compared. The mode is read as int because variadic
    // arguments are promoted.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    int fd = openat(dirfd, path, flags, mode);
    if (fd < 0)
        die_for_no_files(path);
    return fd;
}

char *full_nodeagent_version(void) { return format_version(false); }

char *z_full_nodeagent_version(void) { return format_version(true); }

char *timespec_str(const struct timespec *ts) {
    return f_asprintf("%.0f.%ld", static_cast<double>(ts->tv_sec), static_cast<long>(ts->tv_nsec));
}

int json_array_has_str(struct json_object *value, const char *text) {
    if (!text || !json_object_is_type(value, json_type_array))
        return 0;
    size_t n = json_object_array_length(value);
    for (size_t i = 0; i < n; ++i) {
        const char *entry = json_whole_text(json_object_array_get_idx(value, i));
        if (entry && strcmp(entry, text) == 0)
            return 1;
    }
    return 0;
}

int json_array_remove_str(struct json_object *array, const char *text) {
    if (!json_object_is_type(array, json_type_array))
        return -1;
    if (!text)
        return 0;
    int removed = 0;
    // Walks from the end, so deleting index i never shifts the indexes still to visit.
    for (size_t i = json_object_array_length(array); i-- > 0;) {
        const char *entry = json_whole_text(json_object_array_get_idx(array, i));
        if (entry && strcmp(entry, text) == 0) {
            json_object_array_del_idx(array, i, 1);
            ++removed;
        }
    }
    return removed;
}

int json_array_insert(struct json_object *array, size_t index, struct json_object *value) {
    if (!json_object_is_type(array, json_type_array))
        return -1;
    size_t n = json_object_array_length(array);
    if (index > n)
        return -1;
    if (index == n) {
        json_object_array_add(array, value);
        return 0;
    }
    // Snapshot the members, empty the array, add them back with the new value in place.
    json_object **members = static_cast<json_object **>(f_malloc(n * sizeof(json_object *)));
    // Each member gains a reference first, so emptying the array below drops only the array's
    // reference and the members survive.
    for (size_t i = 0; i < n; ++i)
        members[i] = json_object_get(json_object_array_get_idx(array, i));
    json_object_array_del_idx(array, 0, n);
    // Re-adding hands each saved reference back to the array; for example, n = 3 and index 1 turn
    // [a, b, c] into [a, value, b, c].
    for (size_t i = 0; i < n; ++i) {
        if (i == index)
            json_object_array_add(array, value);
        json_object_array_add(array, members[i]);
    }
    free(members);
    return 0;
}

void dump_openssl_errors(const nodeagent_tree_t *tree) {
    // The const_cast is needed only because the callback's opaque argument is void *; the callback
    // reads the tree as const.
    ERR_print_errors_cb(openssl_error_line, const_cast<nodeagent_tree_t *>(tree));
}

const char *get_back_trace(void) { return nullptr; }

}  // extern "C"
