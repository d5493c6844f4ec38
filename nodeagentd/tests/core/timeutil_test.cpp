/*
 * Tests the time helpers: strict RFC 3339 parsing and formatting, an RFC 5322 local date under a
 * set time zone, and a clock seam that freezes or shifts the boot and wall clocks. It also checks
 * monotonic deadlines, a condition variable waiting on the same clock, and a network timeout read
 * from a tree node and raised to the -c floor. Tests that change TZ, the seam or network_timeout
 * put them back before they end.
 */
#include <pthread.h>
#include <regex>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "core/clock_seam.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "nodeagent_node.h"
#include "support.h"
#include "tree/tree.h"

namespace {

TEST(Rfc3339, ExtractStrictSubset) {
    const int64_t feb29 = 1709251199000LL;  // 2024-02-29T23:59:59Z
    // Each row gives a text, the expected return (0 parsed, 1 rejected) and, when parsed, the
    // milliseconds; "+01:00" lies an hour before UTC, so that row is feb29 − 3600000 + 500, and
    // ".12" counts as 120 ms.
    struct {
        const char *text;
        int rc;
        int64_t millis;
    } cases[] = {
        {"2024-02-29T23:59:59Z", 0, feb29},
        {"2024-02-29T23:59:59.5+01:00", 0, feb29 - 3600000 + 500},
        {"2024-03-01T00:00:00.123-00:30", 0, feb29 + 1000 + 1800000 + 123},
        {"2024-02-29T23:59:59.12Z", 0, feb29 + 120},
        {"2024-02-29T23:59:59.Z", 0, feb29},
        {"2024-02-29T23:59:59Zjunk", 0, feb29},
        {"2024-02-31T00:00:00Z", 0, 1709337600000LL},  // 2 March 2024
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2024-02-29t23:59:59Z", 1, 0},
        {"2024-02-29T23:59:59", 1, 0},
        {"2024-02-29T23:59:60Z", 1, 0},
        {"2024-02-29T23:59:59.1234Z", 1, 0},
        {"2024-02-29T23:59:59+0100", 1, 0},
        {"1899-12-31T00:00:00Z", 1, 0},
        {"2024-13-01T00:00:00Z", 1, 0},
        {"2024-00-01T00:00:00Z", 1, 0},
        {"2024-01-32T00:00:00Z", 1, 0},
        {"2024-01-01T24:00:00Z", 1, 0},
        {"2024-01-01T00:60:00Z", 1, 0},
        {"2024-01-01T00:00:00+24:00", 1, 0},
        {"2024-01-01T00:00:00+01:60", 1, 0},
        {"2024-1-01T00:00:00Z", 1, 0},
        {"", 1, 0},
    };
    for (auto &c : cases) {
        // Starting from −1 shows whether the call wrote a value at all.
        int64_t ms = -1;
        EXPECT_EQ(extract_rfc3339_time(c.text, &ms), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(ms, c.millis) << c.text;
        }
    }
    int64_t ms;
    // A null text is rejected like an empty one.
    EXPECT_EQ(extract_rfc3339_time(nullptr, &ms), 1);
}

TEST(Rfc3339, MakeTexts) {
    char *s = make_rfc3339_time_ms(1700000000123LL);
    EXPECT_STREQ(s, "2023-11-14T22:13:20.123Z");
    free(s);
    // The seconds form still prints a three-digit millisecond field.
    s = make_rfc3339_time_t(0);
    EXPECT_STREQ(s, "1970-01-01T00:00:00.000Z");
    free(s);
}

TEST(Rfc5322, LocalDate) {
    setenv("TZ", "Europe/Berlin", 1);
    // tzset makes the local-time functions use the new TZ; the end of the test sets UTC back for
    // the tests that follow.
    tzset();
    clock_seam_freeze(0, 1784019903042LL);  // 2026-07-14 09:05:03 UTC
    char *s = nullptr;
    EXPECT_EQ(make_rfc5322_time(&s), 0);
    EXPECT_STREQ(s, "14 Jul 2026 11:05:03 +0200");
    free(s);
    clock_seam_reset();
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(Clocks, SeamMovesBootAndWallClocks) {
    // The boot clock is given first, then the wall clock.
    clock_seam_freeze(5000, 1000);
    EXPECT_EQ(timer_millis(), 5000u);
    EXPECT_EQ(epoch_millis(), 1000);
    clock_seam_advance(60000, 2000);
    EXPECT_EQ(timer_millis(), 65000u);
    // 1000 + 2000 ms of wall clock gives 3 seconds.
    EXPECT_EQ(epoch_sec(), 3);
    clock_seam_reset();
    uint64_t before = timer_millis();
    // After a reset, an advance shifts the real clock by the given amount.
    clock_seam_advance(3600000, 0);
    EXPECT_GE(timer_millis(), before + 3600000);
    clock_seam_reset();
    // 2 s and 345678 µs give 2345 ms; the remaining microseconds are dropped.
    EXPECT_EQ(millis_from_tv(timeval{2, 345678}), 2345);
}

TEST(Deadlines, MonotonicAndCarried) {
    struct timespec now, deadline, after;
    clock_gettime(CLOCK_MONOTONIC, &now);
    future_time(&deadline, 1500);
    clock_gettime(CLOCK_MONOTONIC, &after);
    // The deadline's nanoseconds must stay below one second.
    EXPECT_LT(deadline.tv_nsec, 1000000000L);
    // 1500 ms after a reading of the clock taken between the two of the test (however far apart a busy
    // machine put them).
    const auto ms = [](const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
    EXPECT_GE(ms(deadline), ms(now) + 1500);
    EXPECT_LE(ms(deadline), ms(after) + 1500);
    EXPECT_EQ(check_if_future_time(&deadline), 1);
    // A time already passed gives −1.
    EXPECT_EQ(check_if_future_time(&now), -1);
    struct timespec a = {5, 10}, b = {5, 20}, c = {4, 999};
    EXPECT_EQ(min_timespec(a, b).tv_nsec, 10);
    // The smaller tv_sec decides, even when its nanoseconds are larger.
    EXPECT_EQ(min_timespec(a, c).tv_sec, 4);
    struct timespec e1 = {1, 1}, e2 = {1, 1};
    EXPECT_EQ(min_timespec(e1, e2).tv_nsec, 1);

    // A condition variable waits against the same clock as the deadline.
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(cond_init_monotonic(&cond), 0);
    future_time(&deadline, 20);
    pthread_mutex_lock(&mutex);
    int rc = 0;
    // pthread_cond_timedwait may return 0 without a signal, so the wait repeats until it times
    // out.
    while (rc == 0)
        rc = pthread_cond_timedwait(&cond, &mutex, &deadline);
    pthread_mutex_unlock(&mutex);
    EXPECT_EQ(rc, ETIMEDOUT);
    // Once the wait has timed out, the deadline may no longer lie in the future.
    EXPECT_LE(check_if_future_time(&deadline), 0);
    pthread_cond_destroy(&cond);
}

// The node's value, or the default when it is missing, raised to the -c floor.
TEST(NetworkTimeout, NodeValueRaisedToTheFloor) {
    testsupport::temp_dir dir;
    nodeagent_tree_t *tree = dm_init(dir.path.c_str(), 1);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(nodeagent_node_save_int64(tree, "./DADiz/Short", 0, 3000, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int64(tree, "./DADiz/Long", 0, 8000, nullptr), 0);
    // Saved and restored at the end, because the floor is a global that other tests read.
    const int saved = network_timeout;
    struct {
        int floor_s;
        const char *path;
        int64_t expected;
    } cases[] = {
        {5, "./DADiz/Short", 5000}, {5, "./DADiz/Long", 8000}, {0, "./DADiz/Short", 3000},
        {0, "./DADiz/Missing", 1234}, {2, "./DADiz/Missing", 2000},
    };
    for (const auto &c : cases) {
        network_timeout = c.floor_s;
        // The expected value is the larger of the node's value (or the default) and floor × 1000:
        // floor 5 raises Short's 3000 to 5000, while floor 2 raises the 1234 default to 2000.
        EXPECT_EQ(get_network_timeout(tree, c.path, 1234), c.expected) << c.path << " floor " << c.floor_s;
    }
    network_timeout = saved;
    nodeagent_tree_free(tree, nullptr);
}

}  // namespace
