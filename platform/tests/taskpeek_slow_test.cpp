// The elapsed time of a process started three seconds ago (the case waits those seconds).
#include <gtest/gtest.h>

#include <regex>

#include "sleeper.h"
#include "support.h"

using namespace platform_test;

TEST(TaskpeekSlow, ElapsedTimeOfAProcessStartedThreeSecondsAgo) {
    TempDir dir;
    Sleeper s(dir, "tpk-elapsed");
    std::this_thread::sleep_until(s.started() + std::chrono::seconds(3));
    Outcome r = run({TASKPEEK_BIN, "-e", std::to_string(s.pid())});
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(r.status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("(\\d\\d):(\\d\\d):(\\d\\d)\n"))) << r.out;
    const long elapsed = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
    // At least the three seconds waited (less one for whole seconds), at most the time from just before
    // the process was made to the answer (however long a busy machine took to get there).
    EXPECT_GE(elapsed, 2) << r.out;
    EXPECT_LE(elapsed, std::chrono::duration_cast<std::chrono::seconds>(answered - s.forked()).count() + 1) << r.out;
}
