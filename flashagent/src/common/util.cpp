// File, text, clock and allocation helpers of the flashing agent.
#include "flashagent_common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <unistd.h>

// Groups independent helpers: existence checks for files and directories, a UTF-8 validator, a
// byte-by-byte line reader, a hex dumper, wall and monotonic clocks, and allocation and string
// wrappers. The allocation wrappers abort the process instead of returning null, so their callers
// never test the result. No helper keeps state between calls.
extern "C" int check_file_existance(const char *path) {
    if (!path || access(path, F_OK) != 0)
        return 0;
    FA_LOG(FA_LOG_DBG, "%s present\n", path);
    return 1;
}

extern "C" int check_directory_existance(const char *path) {
    if (!path)
        return 0;
    DIR *dir = opendir(path);
    if (!dir)
        return 0;
    closedir(dir);
    return 1;
}

namespace {
// Length of the well-formed UTF-8 sequence at p (bounded by the NUL that ends the text), 0 if invalid.
int utf8_sequence(const unsigned char *p) {
    // Accepts tab, LF, CR and printable ASCII; other control bytes and DEL give 0. For multi-byte
    // leads, the allowed ranges shut out overlong forms (C0, C1, E0 below A0, F0 below 90),
    // surrogates (ED above 9F) and code points past U+10FFFF (F4 above 8F, F5 and up). Example: C3
    // A9 gives 2.
    unsigned char c = p[0];
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E))
        return 1;
    auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned char lo = 0x80, hi = 0xBF;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
        return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = 0x80, hi = 0xBF;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
        return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
    }
    return 0;
}
}  // namespace

extern "C" int check_utf8(const unsigned char *bytes, size_t len) {
    if (!bytes || len == 0) {
        FA_LOG(FA_LOG_ERR, "Invalid parameter\n");
        return 0;
    }
    // The text ends at its NUL; a continuation byte is never NUL, so no sequence reads past it.
    const unsigned char *p = bytes;
    // Scanning ends at the first NUL, not at len. len only rules out empty input.
    while (*p) {
        int n = utf8_sequence(p);
        if (n == 0) {
            FA_LOG(FA_LOG_ERR, "String is not UTF-8\n");
            return 0;
        }
        p += n;
    }
    return 1;
}

// Reads one byte per call, so nothing past the newline is consumed from fd. Returns the line
// length without the newline. buf is not NUL-terminated, and end of file returns what was read so
// far, or 0 if nothing was read.
extern "C" ssize_t readline_from_file_fd(int fd, char *buf, size_t size) {
    size_t count = 0;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0 || c == '\n')
            return static_cast<ssize_t>(count);
        if (count >= size)
            return -1;  // the line does not fit the caller's buffer
        buf[count++] = c;
    }
}

extern "C" void print_in_hex_format(const unsigned char *bytes, size_t len) {
    char text[1024];
    size_t n = 0;
    // Writes two hex digits per byte while room remains for two more plus the NUL. At most 511
    // bytes are shown: the last pair lands at offset 1020 and the NUL at 1022.
    for (size_t i = 0; bytes && i < len && n + 2 < sizeof text; ++i, n += 2)
        snprintf(text + n, sizeof text - n, "%02X", bytes[i]);
    text[n] = '\0';
    FA_LOG(FA_LOG_DBG, "Data: %s", text);
}

extern "C" uint64_t q7_gettime64(void) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Raw monotonic time is unaffected by clock setting and NTP slewing, so differences between
// readings measure intervals.
extern "C" uint64_t currentms(void) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

extern "C" void print_q7ua_details(void) {
    printf("Q7UA Build Date: %s\n", __DATE__);
    printf("Q7UA Build Time: %s\n", __TIME__);
}

extern "C" char *f_asprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    int r = vasprintf(&out, fmt, ap);
    va_end(ap);
    return r < 0 ? nullptr : out;
}

extern "C" void *f_malloc(size_t size) {
    // Returns zeroed memory. A zero size still gets one byte, so the result is never null.
    void *p = calloc(1, size ? size : 1);
    if (!p) {
        FA_LOG(FA_LOG_ERR, "Failed to malloc %ld bytes\n", static_cast<long>(size));
        abort();
    }
    return p;
}

extern "C" void *f_realloc(void *block, size_t size) {
    // A zero size is raised to one byte, so this call never acts as a free.
    void *p = realloc(block, size ? size : 1);
    if (!p) {
        FA_LOG(FA_LOG_ERR, "Failed to realloc %p to %ld bytes\n", block, static_cast<long>(size));
        abort();
    }
    return p;
}

extern "C" char *f_strdup(const char *text) {
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(f_malloc(n));
    memcpy(copy, text, n);
    return copy;
}

extern "C" size_t strcpy_s(char *dst, const char *src, size_t size) {
    if (size == 0 || !dst)
        return 0;
    // Example: size 4 and src "hello" copy "hel", write the NUL at dst[3] and return 3.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}
