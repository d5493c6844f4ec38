/*
 * Provides directory creation, UTF-8 checking, percent-escaping, the log time stamp and a socket
 * error probe. One UTF-8 automaton is built at compile time into two tables: validate_utf8 uses
 * the variant that also refuses C0 controls other than tab, line feed and carriage return, while
 * utf8_step steps one byte through the plain variant. A state returned in the middle of a sequence
 * can be passed to the next call, so input may arrive split. The time stamp reads the wall clock
 * through clock.h, so tests that move that clock move the stamp too.
 */
#include "core/helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "core/alloc.h"
#include "core/clock.h"

namespace {

// The table-driven UTF-8 automaton: 256 byte classes, then 16 transitions per state
// (state 0 accepts, state 1 rejects). With control_class set, the C0 controls other than TAB, LF
// and CR get class 15, which is refused at once.
constexpr std::array<unsigned char, 256 + 9 * 16> make_utf8_table(bool control_class) {
    std::array<unsigned char, 256 + 9 * 16> t{};
    for (int b = 0; b < 256; ++b) {
        unsigned char c = 0;
        if (b < 0x80) c = 0;
        else if (b < 0x90) c = 1;
        else if (b < 0xA0) c = 9;
        else if (b < 0xC0) c = 7;
        else if (b < 0xC2) c = 8;
        else if (b < 0xE0) c = 2;
        else if (b == 0xE0) c = 10;
        else if (b == 0xED) c = 4;
        else if (b < 0xF0) c = 3;
        else if (b == 0xF0) c = 11;
        else if (b < 0xF4) c = 6;
        else if (b == 0xF4) c = 5;
        else c = 8;
        // validate_utf8 checks for class 15 before taking a transition, so such a byte is reported
        // as UTF8_CONTROL rather than as a rejection.
        if (control_class && b < 0x20 && b != '\t' && b != '\n' && b != '\r')
            c = 15;
        t[b] = c;
    }
    constexpr unsigned char transitions[9 * 16] = {
        0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6, 1, 1, 1, 1,  // s0
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // s1 (reject)
        1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1,  // s2: one continuation left
        1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1,  // s3: two left
        1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1,  // s4: after E0, A0-BF
        1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1,  // s5: after ED, 80-9F
        1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // s6: after F0, 90-BF
        1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // s7: after F1-F3
        1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // s8: after F4, 80-8F
    };
    // Rows are placed after the 256 class entries, so the next state sits at 256 + state * 16 +
    // class.
    for (int i = 0; i < 9 * 16; ++i)
        t[256 + i] = transitions[i];
    return t;
}

constexpr auto utf8_table = make_utf8_table(true);
constexpr auto utf8_plain_table = make_utf8_table(false);
}  // namespace

extern "C" {

// Walks the path one component at a time, cutting the text at each slash so that rel names the
// prefix reached so far; a run of slashes is skipped by moving the cut to its last slash. Example:
// "a//b" checks "a/" and then "a//b".
int mkdirpat(int dirfd, char *path, mode_t mode) {
    char *rel = path;
    while (*rel == '/')
        ++rel;
    if (!*rel)
        return 0;
    char *p = rel;
    for (;;) {
        char *cut = strchr(p, '/');
        if (cut) {
            while (cut[1] == '/')
                ++cut;
            *cut = '\0';
        }
        struct stat st;
        // An existing entry that is not a directory also goes to mkdirat, whose EEXIST then fails
        // the recheck and ends the walk with -1.
        if (fstatat(dirfd, rel, &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
            if (mkdirat(dirfd, rel, mode) != 0) {
                // Another thread or process may have made it meanwhile.
                int err = errno;
                if (!(err == EEXIST && fstatat(dirfd, rel, &st, 0) == 0 && S_ISDIR(st.st_mode))) {
                    errno = err;
                    return -1;
                }
            }
        }
        // Putting the slash back before moving on leaves the caller's text whole on success; a
        // trailing slash ends the walk.
        if (!cut)
            return 0;
        *cut = '/';
        p = cut + 1;
        if (!*p)
            return 0;
    }
}

// base is zero-filled and getcwd gets one byte less, so the text is always terminated. errno is
// saved around close so the caller sees the error from mkdirat; the result is 1 for a base failure
// and -1 from mkdirpat.
int mkdirp(char *path, mode_t mode) {
    char base[4097];
    memset(base, 0, sizeof base);
    if (path[0] == '/')
        base[0] = '/';
    else if (!getcwd(base, 4096))
        return 1;
    int dirfd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return 1;
    int rc = mkdirpat(dirfd, path, mode);
    int err = errno;
    close(dirfd);
    errno = err;
    return rc;
}

// The byte's class is looked up first, then the next state; the state is not checked here, so the
// caller passes one from 0 to 8.
uint32_t utf8_step(uint32_t state, unsigned char byte) {
    return utf8_plain_table[256 + state * 16 + utf8_plain_table[byte]];
}

// Carries the state in *state across calls when one is given, while without it each call starts
// fresh. Empty input returns the incoming state unchanged, a rejected state stays rejected without
// any byte being read, and error_offset counts from the start of this call's bytes.
uint32_t validate_utf8(uint32_t *state, const void *bytes, size_t length, size_t *error_offset) {
    uint32_t local = 0;
    uint32_t *st = state ? state : &local;
    if (*st > 8)  // not a state of the automaton: treat as broken input
        *st = UTF8_REJECT;
    if (*st == UTF8_REJECT || length == 0)
        return *st;
    const unsigned char *s = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < length; ++i) {
        unsigned char cls = utf8_table[s[i]];
        // Because this check runs before the transition, a forbidden control is reported even
        // inside a multi-byte sequence, and *st keeps the state from before that byte.
        if (cls == 15) {
            if (error_offset)
                *error_offset = i;
            return UTF8_CONTROL;
        }
        *st = utf8_table[256 + *st * 16 + cls];
        if (*st == UTF8_REJECT) {
            if (error_offset)
                *error_offset = i;
            return UTF8_REJECT;
        }
    }
    return *st;
}

// Each byte becomes at most three characters, hence 3n + 1. Letters, digits and -._~ are kept, a
// space becomes "+", and every other byte becomes %XX in upper-case hex: "a/b c" gives "a%2Fb+c".
char *url_encode(const char *text) {
    if (!text)
        return nullptr;
    if (strcmp(text, ".") == 0)
        return f_strdup("%2E");
    if (strcmp(text, "..") == 0)
        return f_strdup("%2E%2E");
    static const char hex[] = "0123456789ABCDEF";
    size_t n = strlen(text);
    char *out = static_cast<char *>(f_malloc_dirty(3 * n + 1));
    char *o = out;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; ++s) {
        if (url_escape_table[*s]) {
            *o++ = static_cast<char>(url_escape_table[*s]);
        } else {
            *o++ = '%';
            *o++ = hex[*s >> 4];
            *o++ = hex[*s & 15];
        }
    }
    *o = '\0';
    return out;
}

// The output is never longer than the input, so n + 1 bytes are enough. "+" becomes a space, and
// "%4a" becomes the byte 0x4A, since hex digits are read in either case.
char *url_decode(const char *text) {
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    char *out = static_cast<char *>(f_malloc_dirty(n + 1));
    char *o = out;
    const char *s = text;
    while (*s) {
        if (*s == '+') {
            *o++ = ' ';
            ++s;
        } else if (*s != '%') {
            *o++ = *s++;
        } else if (!s[1] || !s[2]) {
            // Fewer than two characters follow: the rest stays as it is.
            while (*s)
                *o++ = *s++;
        } else {
            unsigned char hi = hex_value_table[static_cast<unsigned char>(s[1])];
            unsigned char lo = hex_value_table[static_cast<unsigned char>(s[2])];
            if (hi < 255 && lo < 255) {
                *o++ = static_cast<char>(hi * 16 + lo);
                s += 3;
            } else {
                *o++ = '%';
                ++s;
            }
        }
    }
    *o = '\0';
    return out;
}

// strftime fills exactly 15 characters and a terminator in the first 16 bytes; the milliseconds
// and space then overwrite that terminator from offset 15, with a NUL at offset 19. Returns
// snprintf's count, 4 for any millisecond value from 0 to 999.
int str_output_time(char *buf) {
    memset(buf, 0, 24);
    struct timeval tv;
    clock_wall_timeval(&tv);
    struct tm tm_now;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm_now);
    strftime(buf, 16, "%m-%d:%H:%M:%S.", &tm_now);
    return snprintf(buf + 15, 9, "%03d ", static_cast<int>(tv.tv_usec / 1000));
}

// An empty suffix always matches, and a suffix longer than text never does.
int string_ends_with(const char *text, const char *suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

// err starts at 0, so a failed getsockopt also yields 0.
int get_sock_err(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

}  // extern "C"
