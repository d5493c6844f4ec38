// The one-time password against the SHA-512 vectors of RFC 6238 (their last 6 digits), through the
// clock seam.
#include <gtest/gtest.h>

#include <string>

#include "core/clock_seam.h"
#include "session/totp.h"

namespace {

struct vector_case {
    int64_t unix_seconds;
    const char *expected;
};

TEST(Totp, Rfc6238Sha512VectorsKeepLeadingZeros) {
    const std::string key = "1234567890123456789012345678901234567890123456789012345678901234";
    const vector_case cases[] = {
        {59, "693936"},         {1111111109, "091201"}, {1111111111, "943326"},
        {1234567890, "441116"}, {2000000000, "618901"}, {20000000000, "863826"},
    };
    for (const auto &c : cases) {
        // The seam is set in milliseconds, so the seconds are scaled by 1000. The value
        // 20000000000 does not fit in 32 bits, which is why unix_seconds is int64_t.
        clock_seam_freeze(1000, c.unix_seconds * 1000);
        char *otp = calc_totp(key.data(), key.size());
        ASSERT_NE(otp, nullptr);
        // Comparing strings rather than numbers makes a leading zero, as in "091201", part of the
        // check.
        EXPECT_STREQ(otp, c.expected) << "at " << c.unix_seconds;
        // calc_totp returns a heap string that the caller frees.
        free(otp);
    }
    clock_seam_reset();
}

TEST(Totp, SameStepSamePasswordNextStepAnother) {
    const char key[] = "another key";
    // 1700000010 equals 56666667 × 30, so the frozen time lies at the very start of a 30-second
    // step.
    clock_seam_freeze(1000, 1700000010000);
    char *a = calc_totp(key, sizeof key - 1);
    clock_seam_advance(0, 19000);  // still the same 30-second step
    char *b = calc_totp(key, sizeof key - 1);
    // 19 s plus 30 s puts the clock 49 s past the step start, inside the next step.
    clock_seam_advance(0, 30000);
    char *c = calc_totp(key, sizeof key - 1);
    clock_seam_reset();
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, c);
    EXPECT_EQ(strlen(c), 6u);
    free(a);
    free(b);
    free(c);
}

}  // namespace
