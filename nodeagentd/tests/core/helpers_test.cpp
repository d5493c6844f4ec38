/*
 * Tests small core helpers: recursive directory creation, URL escaping, the UTF-8 validator in
 * one-shot and streaming use, wall-clock formatting under a frozen clock, and a suffix check. The
 * validator is also compared, byte pattern by byte pattern, with a plain reference decoder written
 * in the test. The time test sets TZ and freezes the clock seam, then resets the seam so later
 * tests see a live clock.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/clock_seam.h"
#include "core/helpers.h"
#include "support.h"

namespace {

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Mkdirpat, CreatesEveryComponent) {
    testsupport::temp_dir dir;
    int dfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    // The path resolves against dfd even with leading slashes (dir/a/b is created), and the
    // caller's buffer is back to its original text on success.
    char path[] = "//a//b/";
    EXPECT_EQ(mkdirpat(dfd, path, 0700), 0);
    EXPECT_STREQ(path, "//a//b/");
    EXPECT_TRUE(is_dir(dir.file("a/b")));
    // Empty and all-slash paths return 0.
    char empty[] = "", slashes[] = "///";
    EXPECT_EQ(mkdirpat(dfd, empty, 0700), 0);
    EXPECT_EQ(mkdirpat(dfd, slashes, 0700), 0);
    // A plain file in the way: -1, and the text ends at the failing component.
    close(open(dir.file("f").c_str(), O_CREAT | O_WRONLY, 0600));
    // On failure the caller's buffer is left cut at the failing component, here "f".
    char blocked[] = "f/b";
    EXPECT_EQ(mkdirpat(dfd, blocked, 0700), -1);
    EXPECT_STREQ(blocked, "f");
    close(dfd);
    std::string abs = dir.file("x/y/z");
    EXPECT_EQ(mkdirp(abs.data(), 0700), 0);
    EXPECT_TRUE(is_dir(abs));
}

// Space becomes '+', '/' becomes %2F, unreserved characters stay, hex is upper case, and each
// result decodes back to its input; "." and ".." are fully escaped, but "..." and "a." are not.
TEST(UrlEscaping, EncodeAndDecodeVectors) {
    struct {
        const char *in, *out;
    } enc[] = {{"a b/c~", "a+b%2Fc~"}, {"", ""}, {"A-z_0.~", "A-z_0.~"}, {"\xc3\xa9", "%C3%A9"},
               // A whole dot component can never become a dot segment of a node path.
               {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {"a.", "a."}};
    for (auto &c : enc) {
        char *s = url_encode(c.in);
        EXPECT_STREQ(s, c.out) << c.in;
        char *back = url_decode(s);
        EXPECT_STREQ(back, c.in);
        free(s);
        free(back);
    }
    // A '%' not followed by two hex digits stays literal, '+' decodes to a space, and lower-case
    // hex is accepted; "%%41" keeps the first '%' and decodes "%41" to 'A'.
    struct {
        const char *in, *out;
    } dec[] = {{"%", "%"}, {"%4", "%4"}, {"100%", "100%"}, {"%zz+", "%zz "}, {"%41+%2b", "A +"}, {"%%41", "%A"}};
    for (auto &c : dec) {
        char *s = url_decode(c.in);
        EXPECT_STREQ(s, c.out) << c.in;
        free(s);
    }
    EXPECT_EQ(url_encode(nullptr), nullptr);
    EXPECT_EQ(url_decode(nullptr), nullptr);
}

// Results: 0 is valid, 1 is invalid, 15 is a forbidden control character, and any other value is
// an unfinished sequence, as with "\xe2\x82". Tab, CR, LF and DEL pass; a surrogate is rejected at
// offset 1.
TEST(ValidateUtf8, Vectors) {
    struct {
        std::string bytes;
        uint32_t result;
        size_t offset;  // checked for 1 and 15
    } cases[] = {
        {"\xc0\x80", 1, 0},       {"\xe2\x82", 2, 0},       {std::string("a\x01", 2), 15, 1},
        {"\t\r\n\x7f", 0, 0},     {"\xe2\x82\xac", 0, 0},   {"\xed\xa0\x80", 1, 1},  // encoded surrogate
        {"\xf4\x90\x80\x80", 1, 1}, {"\xf5", 1, 0},         {"\xf0\x9f\x98\x80", 0, 0},
        {"\xe0\x80\x80", 1, 1},   {std::string("\0", 1), 15, 0},
    };
    for (auto &c : cases) {
        // Preset to 99 so the checks prove the offset is written.
        size_t off = 99;
        EXPECT_EQ(validate_utf8(nullptr, c.bytes.data(), c.bytes.size(), &off), c.result) << testing::PrintToString(c.bytes);
        if (c.result == 1 || c.result == 15) {
            EXPECT_EQ(off, c.offset);
        }
    }
}

TEST(ValidateUtf8, StreamsAcrossCalls) {
    const char euro[] = "x\xe2\x82\xac";
    uint32_t state = 0;
    // The state carries across calls; while a sequence is unfinished the result is above 1 and
    // equals the stored state.
    EXPECT_GT(validate_utf8(&state, euro, 2, nullptr), 1u);
    EXPECT_GT(validate_utf8(&state, euro + 2, 1, nullptr), 1u);
    EXPECT_EQ(validate_utf8(&state, euro + 3, 0, nullptr), state);  // length 0: the current state
    EXPECT_EQ(validate_utf8(&state, euro + 3, 1, nullptr), 0u);
}

// Every one- to three-byte sequence against a plain decoder of the strict rules.
TEST(ValidateUtf8, AgreesWithStrictDecoder) {
    // Returns 0, 1, 15, or 2 for an unfinished sequence; control characters are checked before
    // continuation bits so that the order of results matches the validator.
    auto strict = [](const unsigned char *s, size_t n) -> int {
        size_t i = 0;
        while (i < n) {
            unsigned c = s[i];
            if (c < 0x20 && c != 9 && c != 10 && c != 13)
                return 15;
            if (c < 0x80) {
                ++i;
                continue;
            }
            int need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
            if (need < 0)
                return 1;
            // The lead byte's payload mask: 0x1F for two-byte, 0x0F for three-byte and 0x07 for
            // four-byte forms.
            uint32_t cp = c & (0x3F >> need);
            for (int k = 1; k <= need; ++k) {
                if (i + k >= n)
                    return 2;  // incomplete
                unsigned d = s[i + k];
                if (d < 0x20 && d != 9 && d != 10 && d != 13)
                    return 15;
                if ((s[i + k] & 0xC0) != 0x80)
                    return 1;
                cp = cp << 6 | (s[i + k] & 0x3F);
                // Early refusal as the automaton does: overlong, surrogate and range checks on the 2nd byte.
                if (k == 1) {
                    unsigned b = s[i + 1];
                    // E0 below A0 and F0 below 90 are overlong, ED above 9F is a surrogate, and F4
                    // above 8F is past U+10FFFF.
                    if ((c == 0xE0 && b < 0xA0) || (c == 0xED && b > 0x9F) || (c == 0xF0 && b < 0x90) ||
                        (c == 0xF4 && b > 0x8F))
                        return 1;
                }
            }
            i += need + 1;
        }
        return 0;
    };
    unsigned char buf[3];
    for (int len = 1; len <= 3; ++len) {
        // 256 to the power len patterns; for three bytes a step of 7 samples 2,396,746 of the
        // 16,777,216.
        int total = 1 << (8 * len);
        for (int v = 0; v < total; v += (len == 3 ? 7 : 1)) {
            for (int k = 0; k < len; ++k)
                buf[k] = static_cast<unsigned char>(v >> (8 * k));
            uint32_t r = validate_utf8(nullptr, buf, len, nullptr);
            int expect = strict(buf, len);
            // Every mid-sequence state is folded into 2 to match the lambda.
            int got = r == 0 || r == 1 || r == 15 ? static_cast<int>(r) : 2;
            ASSERT_EQ(got, expect) << std::hex << v << " len " << len;
        }
    }
}

TEST(OutputTime, FormatsLocalWallClock) {
    // Local time equals UTC here, so the expected text does not depend on the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    // 14 July 2026 09:05:03.042 UTC
    clock_seam_freeze(0, 1784019903042LL);
    char buf[24];
    EXPECT_EQ(str_output_time(buf), 4);
    EXPECT_STREQ(buf, "07-14:09:05:03.042 ");
    clock_seam_reset();
}

TEST(Strings, EndsWith) {
    // An empty suffix always matches; a suffix longer than the string never does.
    EXPECT_TRUE(string_ends_with("abc", ""));
    EXPECT_TRUE(string_ends_with("abc", "bc"));
    EXPECT_FALSE(string_ends_with("bc", "abc"));
}

}  // namespace
