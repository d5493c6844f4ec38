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
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("00:00:0[234]\n"))) << r.out;
}
