// The diagnostic timer: period log, run counts, deletes (also under a running callback), stop time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "diag_timer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Counter {
    std::atomic<int> runs{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
    std::array<std::atomic<Clock::rep>, 8> at{};  // when the first runs happened
};

void count_run(void *arg) {
    auto *c = static_cast<Counter *>(arg);
    const auto now = Clock::now().time_since_epoch().count();
    if (const int n = c->runs++; n < static_cast<int>(c->at.size()))
        c->at[static_cast<size_t>(n)] = now;
    if (c->hold.load()) {
        c->inside = true;
        while (c->hold.load())
            std::this_thread::sleep_for(1ms);
        c->inside = false;
    }
}

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = 60s) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(DiagTimer, PeriodAndRunCounts) {
    dbg_level = 3;
    diag_timer_ctx *ctx = diag_timer_init(16);
    ASSERT_NE(ctx, nullptr);

    Counter unlimited, three, never;
    diag_timer t1{"half", -1, 0.5, &unlimited, -1, count_run};
    const auto added = Clock::now();
    testing::internal::CaptureStdout();
    ASSERT_EQ(diag_timer_add(ctx, &t1), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("adding timer \"half\" fd=" + std::to_string(t1.fd) + " period=0.500 Seconds"), std::string::npos)
        << log;
    EXPECT_EQ(unlimited.runs.load(), 1);  // at once, on the adding thread
    dbg_level = 0;

    diag_timer t3{"three", -1, 0.05, &three, 3, count_run};
    diag_timer t0{"never", -1, 0.05, &never, 0, count_run};
    ASSERT_EQ(diag_timer_add(ctx, &t3), 0);
    ASSERT_EQ(diag_timer_add(ctx, &t0), 0);
    EXPECT_TRUE(eventually([&] { return three.runs.load() >= 3 && unlimited.runs.load() >= 3; }));
    std::this_thread::sleep_for(200ms);  // room for a run too many
    EXPECT_EQ(three.runs.load(), 3);
    EXPECT_EQ(never.runs.load(), 0);
    // Deleted (the delete waits for a run under way): no run after it.
    diag_timer_delete(ctx, t1.fd);
    const int before = unlimited.runs.load();
    // Every 500 ms, never more often: run n comes no sooner than n periods after the add (a busy machine
    // only makes runs later).
    for (int n = 1; n < std::min(before, static_cast<int>(unlimited.at.size())); ++n)
        EXPECT_GE(Clock::time_point(Clock::duration(unlimited.at[static_cast<size_t>(n)].load())) - added, n * 500ms)
            << "run " << n << " of a 500 ms timer";
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(unlimited.runs.load(), before);

    dbg_level = 3;
    testing::internal::CaptureStdout();
    diag_timer_delete(ctx, 100000);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("No timer found"), std::string::npos);
    dbg_level = 0;

    diag_timer_deinit(ctx);
}

TEST(DiagTimer, DeleteWaitsForTheRunningCallback) {
    diag_timer_ctx *ctx = diag_timer_init(4);
    ASSERT_NE(ctx, nullptr);
    Counter c;
    diag_timer t{"slow", -1, 0.02, &c, -1, count_run};
    ASSERT_EQ(diag_timer_add(ctx, &t), 0);
    c.hold = true;
    ASSERT_TRUE(eventually([&] { return c.inside.load(); }));
    std::atomic<bool> deleted{false};
    std::thread del([&] {
        diag_timer_delete(ctx, t.fd);
        deleted = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(deleted.load());
    c.hold = false;
    del.join();
    EXPECT_FALSE(c.inside.load());
    int runs = c.runs.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.runs.load(), runs);
    diag_timer_deinit(ctx);
}

TEST(DiagTimer, RefusedAdds) {
    diag_timer_ctx *ctx = diag_timer_init(4);
    ASSERT_NE(ctx, nullptr);
    Counter c;
    diag_timer zero{"zero", 7, 0, &c, -1, count_run};
    EXPECT_EQ(diag_timer_add(ctx, &zero), -1);
    EXPECT_EQ(zero.fd, -1);
    EXPECT_EQ(c.runs.load(), 0);
    diag_timer_deinit(ctx);  // no timer ever fired
    diag_timer_deinit(nullptr);
}

// A timer of 0.2 ms, and the service stopped at once or while the thread takes its expiries: the stop
// must come back every time, whenever it falls between the thread taking an expiry and leaving its
// loop. Busy threads beside it make the thread lose its processor at any point.
TEST(DiagTimer, StopRightAfterAnAddAlwaysReturns) {
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i)
        load.emplace_back([&] {
            while (busy.load(std::memory_order_relaxed)) {
            }
        });
    constexpr int kStops = 1500;
    std::promise<int> finished;
    std::thread loop([&] {
        int done = 0;
        for (; done < kStops; ++done) {
            diag_timer_ctx *ctx = diag_timer_init(4);
            if (!ctx)
                break;
            Counter c;
            diag_timer t{"quick", -1, 0.0002, &c, -1, count_run};
            if (diag_timer_add(ctx, &t) != 0) {
                diag_timer_deinit(ctx);
                break;
            }
            if (done % 2) {
                // Until the thread has run it once itself (or a second has passed).
                auto until = Clock::now() + 1s;
                while (c.runs.load() < 2 && Clock::now() < until)
                    std::this_thread::yield();
            }
            diag_timer_deinit(ctx);
        }
        finished.set_value(done);
    });
    std::future<int> result = finished.get_future();
    // Only a hang ends the wait: the stops themselves take no time worth bounding.
    bool returned = result.wait_for(90s) == std::future_status::ready;
    busy = false;
    for (auto &th : load)
        th.join();
    if (!returned) {
        loop.detach();  // stuck in diag_timer_deinit for good
        FAIL() << "diag_timer_deinit never returned";
    }
    loop.join();
    EXPECT_EQ(result.get(), kStops);
}

}  // namespace
