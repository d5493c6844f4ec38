// The Str family: caller buffers never grow, owned texts do, null arguments never crash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ovp_str.h"

namespace {

// Over a 16-byte caller buffer, text stays at buf with owned 0; any write needing more than 16
// bytes with its terminator returns nullptr and leaves the previous text in place.
TEST(Str, CallerBufferHoldsAMemberNameWithoutAllocating) {
    char buf[16];
    Str s;
    ASSERT_EQ(strConstruct(&s, buf, sizeof buf), 1);
    ASSERT_NE(strSet(&s, "p-dat"), nullptr);
    ASSERT_NE(strAppendUint32(&s, 12), nullptr);
    ASSERT_NE(strAppend(&s, ".xz"), nullptr);
    // "p-dat" 5 + "12" 2 + ".xz" 3 = 10 characters, 11 bytes, which fits.
    EXPECT_STREQ(strGet(&s), "p-dat12.xz");
    EXPECT_EQ(s.text, buf);
    EXPECT_EQ(s.owned, 0);
    // 16 characters need 17 bytes: refused, text unchanged
    EXPECT_EQ(strSet(&s, "0123456789abcdef"), nullptr);
    EXPECT_STREQ(strGet(&s), "p-dat12.xz");
    // 10 existing characters plus 12 would need 23 bytes.
    EXPECT_EQ(strAppend(&s, "toolongforit"), nullptr);
    EXPECT_STREQ(strGet(&s), "p-dat12.xz");
    // "abcdefghijklmn-1" has 16 characters and needs 17 bytes, so the whole format is refused
    // rather than cut short.
    EXPECT_EQ(strFormat(&s, "%s-%d", "abcdefghijklmn", 1), nullptr);
    EXPECT_STREQ(strGet(&s), "p-dat12.xz");
    EXPECT_STREQ(strFormat(&s, "%d", 42), "42");
}

TEST(Str, OwnedTextGrowsAndIsReleased) {
    // A new Str has no value yet: strGet gives "" while strGetValueOrNull gives null and
    // strHasValue 0, so it differs from one set to "".
    Str *s = strNew();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(strGet(s), "");
    EXPECT_EQ(strGetValueOrNull(s), nullptr);
    EXPECT_EQ(strHasValue(s), 0);
    EXPECT_STREQ(strAppend(s, "hello"), "hello");
    EXPECT_STREQ(strAppendChar(s, ' '), "hello ");
    EXPECT_STREQ(strAppendFormat(s, "%u-%s", 7u, "x"), "hello 7-x");
    EXPECT_STREQ(strInsert(s, 0, ">> "), ">> hello 7-x");
    EXPECT_STREQ(strInsertChar(s, 3, '['), ">> [hello 7-x");
    EXPECT_STREQ(strAppendUint32(s, 0), ">> [hello 7-x0");
    // Setting from the text's own fourth character must copy overlapping memory correctly; the
    // result drops the leading ">> ".
    EXPECT_STREQ(strSet(s, strGet(s) + 3), "[hello 7-x0") << "a source inside the text itself";
    // Appends the first six characters of its own text while the text may have to grow; 11 + 6
    // gives the 17 checked next.
    EXPECT_STREQ(strAppend_n(s, strGet(s), 6), "[hello 7-x0[hello");
    EXPECT_EQ(strGetLength(s), 17u);
    EXPECT_EQ(strDelete(s), 1);

    Str *f = strNewFormat("%05d", 42);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(strGet(f), "00042");
    strDelete(f);
}

TEST(Str, Reading) {
    Str *s = strNewValue("Hello World, hello");
    // Positions count from 0; out-of-range requests do not fail: the character getter returns 0,
    // and RightMost and Shifted return the whole text.
    EXPECT_EQ(strGetCharAt(s, 4), 'o');
    EXPECT_EQ(strGetCharAt(s, 99), 0);
    EXPECT_STREQ(strGetRightMost(s, 5), "hello");
    EXPECT_STREQ(strGetRightMost(s, 99), "Hello World, hello");
    EXPECT_STREQ(strGetShifted(s, 6), "World, hello");
    EXPECT_STREQ(strGetShifted(s, 99), "Hello World, hello");
    EXPECT_EQ(strGetIndexOf(s, "hello"), 13);
    // The _i variants ignore case, so "Hello" at 0 is the first match and "hello" at 13 the last.
    EXPECT_EQ(strGetIndexOf_i(s, "hello"), 0);
    EXPECT_EQ(strGetLastIndexOf(s, "Hello"), 0);
    EXPECT_EQ(strGetLastIndexOf_i(s, "HELLO"), 13);
    EXPECT_EQ(strGetIndexOf(s, "absent"), -1);
    EXPECT_EQ(strGetIndexOfChar(s, 'o'), 4);
    // The 18-character text ends in 'o', hence 17.
    EXPECT_EQ(strGetLastIndexOfChar(s, 'o'), 17);
    EXPECT_EQ(strGetIndexOfChar(s, 'z'), -1);
    Str *empty = strNewValue("");
    EXPECT_EQ(strGetIndexOf(empty, ""), -1) << "an empty text never matches";
    strDelete(empty);
    strDelete(s);
}

TEST(Str, Comparing) {
    Str *s = strNewValue("abc");
    // "abc" sorts before "ABCD" ignoring case because it is a prefix of it; with n = 0 nothing is
    // compared and the answer is 0.
    EXPECT_LT(strCompare_i(s, "ABCD"), 0);
    EXPECT_EQ(strCompare_i(s, "ABC"), 0);
    EXPECT_EQ(strCompare_ni(s, "ABX", 2), 0);
    EXPECT_EQ(strCompare_ni(s, "zzz", 0), 0);
    EXPECT_EQ(strCompare(s, "abc"), 0);
    EXPECT_LT(strCompare_n(s, "abd", 3), 0);
    EXPECT_EQ(strStartsWith(s, "ab"), 1);
    EXPECT_EQ(strStartsWith_i(s, "AB"), 1);
    EXPECT_EQ(strStartsWith(s, "AB"), 0);
    EXPECT_EQ(strEndsWith(s, "bc"), 1);
    EXPECT_EQ(strEndsWith_i(s, "BC"), 1);
    Str *two = strNewValue("bc");
    EXPECT_EQ(strEndsWith_i(two, "ABC"), 0) << "a text shorter than t never ends with it";
    // null arguments of the case-insensitive comparisons
    EXPECT_EQ(strCompare_i(nullptr, nullptr), 0);
    EXPECT_EQ(strCompare_i(s, nullptr), 1);
    EXPECT_EQ(strCompare_i(nullptr, "a"), -1);
    strDelete(two);
    strDelete(s);
}

TEST(Str, Changing) {
    Str *s = strNewValue("  padded text \t\n");
    // Every mutator returns the changed text; trimming removes spaces, tab and newline at both
    // ends.
    EXPECT_STREQ(strTrim(s), "padded text");
    EXPECT_STREQ(strUpper(s), "PADDED TEXT");
    EXPECT_STREQ(strLower(s), "padded text");
    EXPECT_STREQ(strReverse(s), "txet deddap");
    EXPECT_STREQ(strSetCharAt(s, 0, 'T'), "Txet deddap");
    // "Txet deddap" has 11 characters, so index 11 is past the end and is refused.
    EXPECT_EQ(strSetCharAt(s, 11, 'x'), nullptr);
    EXPECT_STREQ(strSetLength(s, 4), "Txet");
    EXPECT_STREQ(strShift(s, 1), "xet");
    EXPECT_EQ(strShift(s, 4), nullptr) << "more than the length";
    EXPECT_STREQ(strShift(s, 3), "") << "the full length leaves an empty text";
    EXPECT_STREQ(strSetChar(s, 'q'), "q");
    strDelete(s);
}

TEST(Str, NullArgumentsAnswerWithFailure) {
    EXPECT_EQ(strConstruct(nullptr, nullptr, 0), 0);
    Str s;
    // A null buffer with a non-zero size is refused; with size 0 it is accepted and the first
    // write allocates an owned text.
    EXPECT_EQ(strConstruct(&s, nullptr, 4), 0);
    EXPECT_EQ(strClear(nullptr), 0);
    EXPECT_EQ(strDelete(nullptr), 0);
    EXPECT_STREQ(strGet(nullptr), "");
    EXPECT_EQ(strGetLength(nullptr), 0u);
    EXPECT_EQ(strSet(nullptr, "x"), nullptr);
    EXPECT_EQ(strAppend(nullptr, "x"), nullptr);
    EXPECT_EQ(strTrim(nullptr), nullptr);
    EXPECT_EQ(strShift(nullptr, 0), nullptr);
    EXPECT_EQ(strGetIndexOf(nullptr, "x"), -1);
    EXPECT_EQ(strStartsWith(nullptr, nullptr), 0);
    EXPECT_EQ(strFormat(nullptr, "%d", 1), nullptr);
    // a record without text acquires an owned one on the first write
    ASSERT_EQ(strConstruct(&s, nullptr, 0), 1);
    EXPECT_STREQ(strAppend(&s, "grown"), "grown");
    EXPECT_EQ(s.owned, 1);
    // Clearing an owned text releases it and leaves text null.
    strClear(&s);
    EXPECT_EQ(s.text, nullptr);
}

}  // namespace
