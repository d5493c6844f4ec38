// Support functions: operator comparison, the log threshold and line form, random ids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "pa_internal.hpp"

namespace {

// Each row gives an operator string, two operands and the result expected from pa_compare. Only
// the six exact upper-case names are expected to match, so lowercase, padded, longer, shorter,
// empty and null operators all expect 0.
TEST(PaCompare, Operators) {
    // With NaN every ordered comparison is false, so NE with a NaN operand expects 1 while EQ, GE
    // and LE expect 0, even EQ of NaN with itself.
    const double nan = std::nan("");
    struct {
        const char *op;
        double l, r;
        int expect;
    } cases[] = {
        {"EQ", 1, 1, 1}, {"EQ", 1, 2, 0}, {"NE", 1, 2, 1}, {"NE", 2, 2, 0}, {"GT", 3, 2, 1}, {"GT", 2, 2, 0},
        {"GE", 80, 80, 1}, {"GE", 79.9, 80, 0}, {"LT", 1, 2, 1}, {"LT", 2, 2, 0}, {"LE", 2, 2, 1}, {"LE", 3, 2, 0},
        {"ge", 90, 80, 0}, {"GE ", 90, 80, 0}, {"GEQ", 90, 80, 0}, {"G", 90, 80, 0}, {"", 1, 1, 0}, {nullptr, 1, 1, 0},
        {"NE", nan, 1, 1}, {"EQ", nan, nan, 0}, {"GE", nan, 1, 0}, {"LE", 1, nan, 0},
    };
    // The streamed text names the failing row, and a null op is printed as "NULL" because
    // streaming a null char pointer is undefined.
    for (const auto &c : cases)
        EXPECT_EQ(pa_compare(c.op, c.l, c.r), c.expect) << (c.op ? c.op : "NULL") << " " << c.l << " " << c.r;
}

TEST(PaLog, ThresholdAndLineForm) {
    // At threshold 4 the test expects the PA_DBG line and the raw levels 0 and 7 to print nothing,
    // while the PA_ERR line is printed.
    pa_set_log_level(4);
    testing::internal::CaptureStdout();
    PA_LOG(PA_DBG, "not shown %d", 5);
    PA_LOG(PA_ERR, "shown %d", 2);
    pa_log(0, "level zero\n");
    pa_log(7, "level seven\n");
    std::string out = testing::internal::GetCapturedStdout();
    // The level is set back to 5 before any assertion can end the test early, so later tests in
    // the process keep that threshold.
    pa_set_log_level(5);
    EXPECT_EQ(out.find("not shown"), std::string::npos);
    EXPECT_EQ(out.find("level"), std::string::npos);
    // [ERR]MM-DD:HH:MM:SS.mmm:support_test.cpp:LINE:shown 2
    ASSERT_EQ(out.rfind("[ERR]", 0), 0u) << out;
    // These offsets follow from the form in the comment above. "[ERR]" fills 0-4 and the month
    // 5-6, so the dash is at 7. Then "DD:HH:MM:SS" fills 8-18, so the dot before the milliseconds
    // is at 19.
    EXPECT_EQ(out[7], '-');
    EXPECT_EQ(out[19], '.');
    // The file name is expected without its directory, between colons.
    EXPECT_NE(out.find(":support_test.cpp:"), std::string::npos) << out;
    // The line ends with the formatted message and a newline that PA_LOG supplies, since the
    // format string has none.
    EXPECT_NE(out.find(":shown 2\n"), std::string::npos) << out;
}

TEST(RandomId, LengthAndAlphabet) {
    // The alphabet holds 62 letters and digits plus seven punctuation marks.
    const char *alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-#'?!";
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        char *id = make_random_id(24);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(strlen(id), 24u);
        // strspn counts the leading characters found in the alphabet, so a result of 24 means
        // every character comes from it.
        EXPECT_EQ(strspn(id, alphabet), 24u);
        seen.insert(id);
        // make_random_id returns heap memory that the caller releases with free.
        free(id);
    }
    // All 50 ids are made within about one second and must still differ, so the generator cannot
    // depend on the time alone.
    EXPECT_EQ(seen.size(), 50u) << "ids of one second differ";
    std::string d = pa_random_decimal();
    // pa_random_decimal may return up to 15 characters, all of them digits. An empty result passes
    // both checks.
    EXPECT_LE(d.size(), 15u);
    EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos);
}

} // namespace
