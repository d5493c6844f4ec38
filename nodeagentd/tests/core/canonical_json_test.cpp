/*
 * Checks canonical_json on json-c values: keys sorted at every level, a fixed escape set, raw
 * non-ASCII, numbers written from their value, and a null result when any string or key holds
 * invalid UTF-8. It also tests utf8_to_utf16, which counts or writes UTF-16 units and puts U+FFFD
 * in place of invalid input.
 */
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "core/canonical_json.h"

namespace {

// Returns "<NULL>" when the serializer refuses, and releases both the text and the object, so each
// call must get a fresh reference.
std::string canon(json_object *j) {
    char *s = canonical_json(j);
    std::string out = s ? s : "<NULL>";
    free(s);
    json_object_put(j);
    return out;
}

TEST(CanonicalJson, Vectors) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "b", json_object_new_int(1));
    json_object *a = json_object_new_array();
    json_object_array_add(a, json_object_new_boolean(1));
    // A null array element and a null top-level value are both written as null.
    json_object_array_add(a, nullptr);
    json_object_array_add(a, json_object_new_string("x"));
    json_object_object_add(o, "a", a);
    EXPECT_EQ(canon(o), R"({"a":[true,null,"x"],"b":1})");
    EXPECT_EQ(canon(nullptr), "null");
    EXPECT_EQ(canon(json_object_new_object()), "{}");
    EXPECT_EQ(canon(json_object_new_array()), "[]");

    struct {
        const char *json, *out;
    } cases[] = {
        {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
        // U+E000 sorts before U+10000 (UTF-16 order would put the surrogate pair first).
        {"{\"\xf0\x90\x80\x80\":1,\"\xee\x80\x80\":2}", "{\"\xee\x80\x80\":2,\"\xf0\x90\x80\x80\":1}"},
        {R"(["\t\"\u0001\\/\b\f\n\r\u001f"])", "[\"\\t\\\"\\u0001\\\\/\\b\\f\\n\\r\\u001f\"]"},
        {"[\"\xc3\xa9\"]", "[\"\xc3\xa9\"]"},
        {R"({"z":{"y":[],"x":{}},"n":-1.5e3,"f":false})", R"({"f":false,"n":-1500.0,"z":{"x":{},"y":[]}})"},
    };
    for (auto &c : cases)
        EXPECT_EQ(canon(json_tokener_parse(c.json)), c.out) << c.json;
}

// A number's text depends on its value only, never on how the sender wrote it; a value JSON
// cannot carry (not a number, infinite) gives no text.
TEST(CanonicalJson, NumbersByValue) {
    // A double always gets a fractional part (1e2 gives 100.0) while an integer does not; -0.0
    // becomes 0.0, 1e-400 underflows to 0.0, and 1E400 overflows to infinity and is refused.
    struct {
        const char *json, *out;
    } cases[] = {
        {"[1.5]", "[1.5]"},   {"[1.50]", "[1.5]"},      {"[15e-1]", "[1.5]"},  {"[0.15E1]", "[1.5]"},
        {"[1e2]", "[100.0]"}, {"[100.0]", "[100.0]"},   {"[1.]", "[1.0]"},     {"[-0.0]", "[0.0]"},
        {"[7]", "[7]"},       {"[1e-400]", "[0.0]"},    {"[NaN]", "<NULL>"},   {"[Infinity]", "<NULL>"},
        {"[-Infinity]", "<NULL>"}, {"[1E400]", "<NULL>"},
    };
    for (auto &c : cases)
        EXPECT_EQ(canon(json_tokener_parse(c.json)), c.out) << c.json;
}

TEST(CanonicalJson, RefusesInvalidUtf8) {
    // The cases are a bad lead byte, an overlong NUL, an encoded surrogate, a value above
    // U+10FFFF, an F5 lead, a truncated sequence, a bad continuation byte and a lone continuation
    // byte.
    const char *bad[] = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82",
                         "\xe2\x82x", "\x80"};
    // Each bad string is refused whether it is a value, a key or a later array element.
    for (const char *b : bad) {
        EXPECT_EQ(canon(json_object_new_string(b)), "<NULL>") << testing::PrintToString(std::string(b));
        json_object *o = json_object_new_object();
        json_object_object_add(o, b, json_object_new_int(1));
        EXPECT_EQ(canon(o), "<NULL>");
        json_object *arr = json_object_new_array();
        json_object_array_add(arr, json_object_new_int(1));
        json_object_array_add(arr, json_object_new_string(b));
        EXPECT_EQ(canon(arr), "<NULL>");
    }
}

TEST(CanonicalJson, Utf8ToUtf16) {
    struct {
        const char *in;
        size_t len, units;
        uint16_t first;
    } cases[] = {{"\xf0\x9f\x98\x80", 4, 2, 0xD83D}, {"\xc0\x80", 2, 1, 0xFFFD}, {"a\xc3\xa9", 3, 2, 'a'},
                 {"\xe2\x82x", 3, 2, 0xFFFD},         {"\xed\xa0\x80", 3, 1, 0xFFFD}, {"\xf8", 1, 1, 0xFFFD}};
    for (auto &c : cases) {
        // With a null output the call only counts units; an invalid sequence gives one U+FFFD, so
        // "\xe2\x82x" gives FFFD then 'x', which is 2 units.
        EXPECT_EQ(utf8_to_utf16(c.in, c.len, nullptr, 0), c.units) << c.in;
        uint16_t out[4] = {};
        EXPECT_EQ(utf8_to_utf16(c.in, c.len, out, 4), c.units);
        EXPECT_EQ(out[0], c.first);
    }
    // A pair that does not fit is skipped.
    uint16_t one[1] = {0};
    // With room for one unit, U+1F600's two-unit pair is left out entirely, and the count of 0
    // shows the result is the number of units written.
    EXPECT_EQ(utf8_to_utf16("\xf0\x9f\x98\x80", 4, one, 1), 0u);
}

}  // namespace
