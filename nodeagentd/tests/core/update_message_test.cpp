/*
 * Checks that every code in the expected table builds a message whose text is its format filled
 * with sample arguments. It also checks that a copy keeps the text but reads code 0, that copy and
 * free accept null, and that codes 0 and 68 end the process with status 32. Each row goes through
 * make_with_sample_args, which builds the expected text and picks the matching call shape in one
 * pass over the format.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/update_message.h"

namespace {

// One row per message code: the code and the printf-style format its text must follow.
struct expected_row {
    int code;
    const char *format;
};
// The table of codes and formats as the system defines them.
const expected_row table[] = {
#include "update_message_expected.inc"
};

// Fills each conversion of the format with a distinct argument and returns the expected text.
update_message_t *make_with_sample_args(int code, const char *format, std::string *expected) {
    // Distinct sample values, so an argument taken from the wrong position shows in the text.
    // Strings and numbers are counted separately, and "%d" and "%lld" share the number counter.
    const char *strs[4] = {"S1", "S2", "S3", "S4"};
    long long nums[4] = {11, 22, 33, 44};
    int ns = 0, nn = 0;
    enum { STR, INT, LL } kinds[4];
    int count = 0;
    expected->clear();
    // Plain characters go straight into the expected text. After a match, p is moved to the
    // conversion's last character so the loop's ++p steps past it: for "%lld", p += 3 lands on
    // 'd'. Example: "%s of %lld and %lld" gives "S1 of 11 and 22" and kinds STR, LL, LL.
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            *expected += *p;
            continue;
        }
        if (strncmp(p, "%s", 2) == 0) {
            *expected += strs[ns++];
            kinds[count++] = STR;
            p += 1;
        } else if (strncmp(p, "%d", 2) == 0) {
            *expected += std::to_string(nums[nn++]);
            kinds[count++] = INT;
            p += 1;
        } else if (strncmp(p, "%lld", 4) == 0) {
            *expected += std::to_string(nums[nn++]);
            kinds[count++] = LL;
            p += 3;
        } else {
            // Any other conversion, "%%" included, fails the test rather than being guessed.
            ADD_FAILURE() << "unexpected conversion in " << format;
            return nullptr;
        }
    }
    // Call with the arguments in order; every format has at most four conversions.
    auto arg = [&](int i, int &si, int &ni) -> std::pair<const char *, long long> {
        if (kinds[i] == STR)
            return {strs[si++], 0};
        return {nullptr, nums[ni++]};
    };
    int si = 0, ni = 0;
    std::pair<const char *, long long> a[4];
    for (int i = 0; i < count; ++i)
        a[i] = arg(i, si, ni);
    auto pick = [&](int i) { return kinds[i]; };
    // Dispatch on the argument kinds (S = text, I = int, L = long long).
    std::string sig;
    // Example: kinds STR, LL, LL make sig "SLL", which picks the call with one string and two long
    // longs.
    for (int i = 0; i < count; ++i)
        sig += pick(i) == STR ? 'S' : pick(i) == INT ? 'I' : 'L';
    if (sig.empty())
        return make_update_message(code);
    if (sig == "S")
        return make_update_message(code, a[0].first);
    if (sig == "I")
        return make_update_message(code, static_cast<int>(a[0].second));
    if (sig == "SS")
        return make_update_message(code, a[0].first, a[1].first);
    if (sig == "SSS")
        return make_update_message(code, a[0].first, a[1].first, a[2].first);
    if (sig == "SLL")
        return make_update_message(code, a[0].first, a[1].second, a[2].second);
    if (sig == "SSIS")
        return make_update_message(code, a[0].first, a[1].first, static_cast<int>(a[2].second), a[3].first);
    if (sig == "IISS")
        return make_update_message(code, static_cast<int>(a[0].second), static_cast<int>(a[1].second), a[2].first,
                                   a[3].first);
    if (sig == "IS")
        return make_update_message(code, static_cast<int>(a[0].second), a[1].first);
    // A format whose signature has no branch above fails here, so a new shape in the table needs a
    // branch added.
    ADD_FAILURE() << "no call shape for " << sig << " in code " << code;
    return nullptr;
}

TEST(UpdateMessages, EveryCodeFormatsItsArguments) {
    // Pins the row count so a row lost from or added to the table is caught.
    ASSERT_EQ(sizeof table / sizeof table[0], 67u);
    for (const auto &row : table) {
        std::string expected;
        update_message_t *m = make_with_sample_args(row.code, row.format, &expected);
        ASSERT_NE(m, nullptr) << row.code;
        EXPECT_EQ(m->code, row.code);
        EXPECT_EQ(std::string(m->text), expected) << row.code;
        free_update_message(m);
    }
    update_message_t *m = make_update_message(48, 404);
    EXPECT_STREQ(m->text, "Download attempt returned HTTP code 404");
    // The copy is read after the original is freed; its text matches, but its code reads 0, not
    // 48.
    update_message_t *copy = copy_update_message(m);
    free_update_message(m);
    EXPECT_EQ(copy->code, 0);
    EXPECT_STREQ(copy->text, "Download attempt returned HTTP code 404");
    free_update_message(copy);
    EXPECT_EQ(copy_update_message(nullptr), nullptr);
    free_update_message(nullptr);
}

TEST(UpdateMessagesDeathTest, CodesOutsideTheTableEndWithStatus32) {
    // Codes 0 and 68 are refused: each ends the process with status 32 and "FATAL! " plus the code
    // on stderr.
    EXPECT_EXIT(make_update_message(0), testing::ExitedWithCode(32), "FATAL! 0\n");
    EXPECT_EXIT(make_update_message(68), testing::ExitedWithCode(32), "FATAL! 68\n");
}

}  // namespace
