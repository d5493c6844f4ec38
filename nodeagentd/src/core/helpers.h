// Small shared services: directory creation, UTF-8 validation, percent-escaping of node path
// components, the log time stamp and the byte tables they use. All reentrant.
#ifndef NODEAGENTD_HELPERS_H
#define NODEAGENTD_HELPERS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>

namespace helpers_detail {
constexpr std::array<unsigned char, 256> make_url_escape_table() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        t[c] = keep ? static_cast<unsigned char>(c) : 0;
    }
    t[' '] = '+';
    return t;
}

constexpr std::array<unsigned char, 256> make_hex_value_table() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = 255;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) {
        t[c] = static_cast<unsigned char>(c - 'A' + 10);
        t[c + 'a' - 'A'] = static_cast<unsigned char>(c - 'A' + 10);
    }
    return t;
}

constexpr std::array<unsigned char, 256> make_base64_value_table() {
    std::array<unsigned char, 256> t{};
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return t;
}
}  // namespace helpers_detail

// The byte tables are computed at compile time, so no start-up step has to fill them.
// Per byte: the character url_encode emits unescaped, or 0 when it writes %XX.
inline constexpr auto url_escape_table = helpers_detail::make_url_escape_table();
// Per byte: its hexadecimal digit value 0-15, or 255.
inline constexpr auto hex_value_table = helpers_detail::make_hex_value_table();
// Per byte: its value in the Base64 alphabet (0 for bytes outside it).
inline constexpr auto base64_value_table = helpers_detail::make_base64_value_table();

#ifdef __cplusplus
extern "C" {
#endif

// Creates every missing directory of path relative to dirfd (leading "/" skipped). The text is
// modified during the call; on failure it ends at the component that failed.
// Returns 0, or -1 with errno from the failing mkdirat.
int mkdirpat(int dirfd, char *path, mode_t mode);
// As mkdirpat from "/" or the working directory; 1 when that base cannot be opened.
int mkdirp(char *path, mode_t mode);

// Result of validate_utf8: 0 valid and complete, 1 invalid, 15 forbidden control character,
// anything else: the text ends inside a multi-byte sequence (pass the state to the next call).
#define UTF8_ACCEPT 0u
#define UTF8_REJECT 1u
#define UTF8_CONTROL 15u
uint32_t validate_utf8(uint32_t *state, const void *bytes, size_t length, size_t *error_offset);
// One step of the plain (control characters allowed) strict UTF-8 automaton.
uint32_t utf8_step(uint32_t state, unsigned char byte);

// Percent-escapes one node path component; a component "." or ".." is escaped whole so that it
// never becomes a dot segment. New text, NULL for NULL.
char *url_encode(const char *text);
// Reverses url_encode (and lenient forms); new text, NULL for NULL.
char *url_decode(const char *text);

// Writes the log time stamp "MM-DD:hh:mm:ss.mmm " (local wall-clock time) into buf (>= 24 bytes).
int str_output_time(char *buf);

int string_ends_with(const char *text, const char *suffix);
int get_sock_err(int fd);

#ifdef __cplusplus
}
#endif

#endif
