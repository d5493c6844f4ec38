// libgeofix on the location-stack stand-in: reports, errors, adapters, log lines and the exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "geofix.h"
#include "locstack_test.h"
#include "support.h"

using namespace platform_test;

namespace {

// State shared by the callbacks and the test thread, all of it read and written under mu; cv wakes
// whoever waits for in_callback or released, so the first report can be held inside the callback
// while the test acts.
struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<PositionReport> reports;
    std::vector<PositionError> errors;
    bool hold_first = false;    // the first report waits in the callback until released
    bool in_callback = false;
    bool released = false;
} got;

// Records every report; if hold_first is set, the first one flags in_callback, wakes the test
// thread, and then blocks the library's calling thread until released is set. cv.wait gives up mu
// while blocked, which is what lets the test set released.
void on_position(PositionReport r) {
    std::unique_lock<std::mutex> l(got.mu);
    got.reports.push_back(r);
    if (got.hold_first && got.reports.size() == 1) {
        got.in_callback = true;
        got.cv.notify_all();
        got.cv.wait(l, [] { return got.released; });
    }
}

// Errors are only recorded and never held, so an error cannot block the library.
void on_error(PositionError e) {
    std::lock_guard<std::mutex> l(got.mu);
    got.errors.push_back(e);
}

// Every field is filled whatever the flags say; the flags alone decide which values the library is
// expected to pass on, and the first test compares against these exact numbers.
LocGpsLocation fix(uint16_t flags) {
    LocGpsLocation l{};
    l.size = sizeof l;
    l.flags = flags;
    l.latitude = 48.1372;
    l.longitude = 11.5756;
    l.altitude = 519.25;
    l.accuracy = 35.5f;
    l.vertUncertainty = 12.5f;
    l.timestamp = 1765700000123;
    return l;
}

// Short names for the flag bits that the cases combine, e.g. pos | acc is the least a fix needs to
// become a report.
constexpr uint16_t pos = LOC_LOCATION_HAS_LAT_LONG, acc = LOC_LOCATION_HAS_ACCURACY,
                   alt = LOC_LOCATION_HAS_ALTITUDE, vunc = LOC_LOCATION_HAS_VERT_UNCERTAINTY;

class Geofix : public testing::Test {
protected:
    // Level 5 lets both debug and error lines through (the level test shows debug only at 4 or 5),
    // so the log tests see every line; got is cleared under its lock in case a thread is still
    // running.
    void SetUp() override {
        locstack_reset();
        loc_logger.level = 5;
        std::lock_guard<std::mutex> l(got.mu);
        got.reports.clear();
        got.errors.clear();
        got.hold_first = got.in_callback = got.released = false;
    }
    // Level 3 is put back, and deinit() leaves no adapters for the next test.
    void TearDown() override {
        loc_logger.level = 3;
        deinit();
    }
    // Requests one fix and waits until the stand-in has delivered it.
    void deliver(const LocGpsLocation &l) {
        // The fix is scripted before the request, and the delivered count is read before the
        // request, so the wait is for exactly this one delivery and not for an earlier one.
        locstack_script_fix(l);
        unsigned before = locstack_get_counts().delivered;
        requestGtpWwanFix(false);
        ASSERT_TRUE(locstack_wait_delivered(before + 1, 5000));
    }
    // The texts of the lines, behind "<time>] <pid> <kind> GEOFIX: ", with their kind.
    static std::vector<std::string> texts(const std::string &out) {
        std::vector<std::string> v;
        // A line must be a time with microseconds, "] ", this process's id, D or E, and "GEOFIX:
        // "; the kind and the text come back as "D text". Any line that does not match is kept as
        // "unexpected line: ..." so that it fails the comparison instead of vanishing.
        const std::regex line("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}\\] " + std::to_string(getpid()) + " ([DE]) GEOFIX: (.*)");
        for (const auto &l : lines(out)) {
            std::smatch m;
            if (std::regex_match(l, m, line)) v.push_back(m[1].str() + " " + m[2].str());
            else v.push_back("unexpected line: " + l);
        }
        return v;
    }
};

}  // namespace

// Only a fix with both position and accuracy becomes a report; any other fix gives
// PositionError_NoPosition. Altitude and vertical uncertainty pass through only when their flag is
// set, otherwise they are zero and invalid. Vertical confidence is 68 only with vertical
// uncertainty, and horizontal confidence is always 68.
TEST_F(Geofix, FixesBecomeReportsOrErrors) {
    init();
    registerCallbacks(on_position, on_error);
    struct Case {
        const char *what;
        uint16_t flags;
        bool report;
        float altitude;
        bool alt_valid;
        float vunc;
        int vconf;
        bool vunc_valid;
    } cases[] = {
        {"position and accuracy", pos | acc, true, 0.0f, false, 0.0f, 0, false},
        {"with altitude", pos | acc | alt, true, 519.25f, true, 0.0f, 0, false},
        {"with vertical uncertainty", pos | acc | vunc, true, 0.0f, false, 12.5f, 68, true},
        {"everything", pos | acc | alt | vunc, true, 519.25f, true, 12.5f, 68, true},
        {"no accuracy", pos | alt | vunc, false, 0.0f, false, 0.0f, 0, false},
        {"no position", acc | alt, false, 0.0f, false, 0.0f, 0, false},
    };
    for (const Case &c : cases) {
        // The counts are taken under the lock before each delivery because callbacks may arrive on
        // another thread; each case then expects exactly one more report or one more error.
        size_t reports, errors;
        {
            std::lock_guard<std::mutex> l(got.mu);
            reports = got.reports.size();
            errors = got.errors.size();
        }
        deliver(fix(c.flags));
        std::lock_guard<std::mutex> l(got.mu);
        // An error case must add one error and no report; the report checks are skipped.
        if (!c.report) {
            EXPECT_EQ(got.reports.size(), reports) << c.what;
            ASSERT_EQ(got.errors.size(), errors + 1) << c.what;
            EXPECT_EQ(got.errors.back(), PositionError_NoPosition);
            continue;
        }
        ASSERT_EQ(got.reports.size(), reports + 1) << c.what;
        const PositionReport &r = got.reports.back();
        EXPECT_EQ(r.latitude, 48.1372) << c.what;
        EXPECT_EQ(r.longitude, 11.5756) << c.what;
        EXPECT_EQ(r.horizontalAccuracy, 35.5f) << c.what;
        EXPECT_EQ(r.altitude, c.altitude) << c.what;
        EXPECT_EQ(r.altitudeValid, c.alt_valid) << c.what;
        EXPECT_EQ(r.verticalUncertainty, c.vunc) << c.what;
        EXPECT_EQ(r.verticalConfidence, c.vconf) << c.what;
        EXPECT_EQ(r.verticalUncertaintyValid, c.vunc_valid) << c.what;
        EXPECT_EQ(r.horizontalConfidence, 68) << c.what;
        EXPECT_EQ(r.timestamp, 1765700000123) << c.what;
        EXPECT_EQ(got.errors.size(), errors) << c.what;
    }
}

// Each request logs two debug lines, then either the fix line or the error line; fix(pos) has no
// accuracy, so the second request ends in the NoPosition line.
TEST_F(Geofix, LogLinesOfAFix) {
    init();
    registerCallbacks(on_position, on_error);
    StdoutCapture cap;
    deliver(fix(pos | acc));
    deliver(fix(pos));
    EXPECT_EQ(texts(cap.text()), (std::vector<std::string>{
                                     "D requestPosition called", "D reportWwanZppFix called",
                                     "D Sending back WWAN fix to client", "D requestPosition called",
                                     "D reportWwanZppFix called", "D Sending back PositionError_NoPosition to client"}));
}

// With no callbacks registered, the two "Sending back" lines never appear and nothing is recorded,
// whether the fix is good (pos | acc) or not (acc only).
TEST_F(Geofix, WithoutCallbacksAFixIsDroppedSilently) {
    init();
    StdoutCapture cap;
    deliver(fix(pos | acc));
    deliver(fix(acc));
    EXPECT_EQ(texts(cap.text()), (std::vector<std::string>{"D requestPosition called", "D reportWwanZppFix called",
                                                           "D requestPosition called", "D reportWwanZppFix called"}));
    std::lock_guard<std::mutex> l(got.mu);
    EXPECT_TRUE(got.reports.empty());
    EXPECT_TRUE(got.errors.empty());
}

TEST_F(Geofix, RequestBeforeInitOnlyLogs) {
    StdoutCapture cap;
    requestGtpWwanFix(true);
    setOptIn(true);
    EXPECT_EQ(texts(cap.text()),
              (std::vector<std::string>{"D requestPosition called", "E Failed to initialize WwanPositionAdapter.",
                                        "D setOptIn called: 1", "E Failed to initialize XtAdapter"}));
    locstack_counts c = locstack_get_counts();
    EXPECT_EQ(c.requests, 0u);
    EXPECT_EQ(c.opt_in, -1);
}

// The second init() logs only "init called" and makes nothing, so there is one adapter of each
// kind (two made in all); deinit() brings both counts back to zero.
TEST_F(Geofix, InitTwiceKeepsTheAdaptersAndDeinitDestroysThem) {
    StdoutCapture cap;
    init();
    init();
    locstack_counts c = locstack_get_counts();
    EXPECT_EQ(c.adapters_made, 2u);
    EXPECT_EQ(c.lbs_adapters, 1u);
    EXPECT_EQ(c.xt_adapters, 1u);
    setOptIn(true);
    EXPECT_EQ(locstack_get_counts().opt_in, 1);
    deinit();
    c = locstack_get_counts();
    EXPECT_EQ(c.lbs_adapters, 0u);
    EXPECT_EQ(c.xt_adapters, 0u);
    EXPECT_EQ(texts(cap.text()),
              (std::vector<std::string>{"D init called", "D Creating WWanPositionAdapter.", "D Creating XTAdapter.",
                                        "D init called", "D setOptIn called: 1", "D deinit called"}));
}

TEST_F(Geofix, AdapterThatCannotBeMadeIsMadeByTheNextInit) {
    std::string first, second;
    {
        StdoutCapture cap;
        // The first init() fails to make the WWAN adapter but still makes the XT adapter; the
        // request then logs the failure again and counts nothing.
        locstack_fail_next_alloc(true);
        init();
        requestGtpWwanFix(false);
        first = cap.text();
    }
    EXPECT_EQ(texts(first), (std::vector<std::string>{"D init called", "D Creating WWanPositionAdapter.",
                                                      "E Failed to initialize WwanPositionAdapter",
                                                      "D Creating XTAdapter.", "D requestPosition called",
                                                      "E Failed to initialize WwanPositionAdapter."}));
    EXPECT_EQ(locstack_get_counts().requests, 0u);
    deinit();
    {
        StdoutCapture cap;
        // In the second round the WWAN adapter is made, while the XT adapter is logged as failing,
        // so setOptIn() fails and opt_in stays -1.
        locstack_fail_next_alloc(false);
        init();
        setOptIn(false);
        second = cap.text();
    }
    EXPECT_EQ(texts(second), (std::vector<std::string>{"D init called", "D Creating WWanPositionAdapter.",
                                                       "D Creating XTAdapter.", "E Failed to initialize XtAdapter",
                                                       "D setOptIn called: 0", "E Failed to initialize XtAdapter"}));
    locstack_counts c = locstack_get_counts();
    EXPECT_EQ(c.lbs_adapters, 1u);
    EXPECT_EQ(c.xt_adapters, 0u);
    EXPECT_EQ(c.opt_in, -1);
}

// A report in progress holds the library's lock, so deinit() waits for it; whatever the location
// stack still had queued, no callback runs once deinit() has returned.
TEST_F(Geofix, NoCallbackAfterDeinit) {
    init();
    registerCallbacks(on_position, on_error);
    {
        std::lock_guard<std::mutex> l(got.mu);
        // Set before any fix is scripted, so the very first report is the one that gets held.
        got.hold_first = true;
    }
    locstack_hold(true);  // all three queued before the first report blocks the library
    for (int i = 0; i < 3; ++i) {
        locstack_script_fix(fix(pos | acc));
        requestGtpWwanFix(false);
    }
    // Releasing the hold lets the queued fixes flow; the first report then blocks in on_position.
    locstack_hold(false);
    {
        std::unique_lock<std::mutex> l(got.mu);
        // The 120 s limit only ends a hang; from here on the library is stuck inside a report.
        ASSERT_TRUE(got.cv.wait_for(l, std::chrono::seconds(120), [] { return got.in_callback; }));
    }
    size_t at_return = 0;
    // deinit() runs on its own thread because it has to wait for the held report; at_return is the
    // number of callbacks that had run by the time deinit() returned.
    std::thread stopper([&] {
        deinit();
        std::lock_guard<std::mutex> l(got.mu);
        at_return = got.reports.size() + got.errors.size();
    });
    {
        std::lock_guard<std::mutex> l(got.mu);
        // Letting the held callback finish is what allows deinit() to proceed.
        got.released = true;
    }
    got.cv.notify_all();
    stopper.join();
    ASSERT_TRUE(locstack_wait_idle(5000));
    EXPECT_EQ(locstack_get_counts().lbs_adapters, 0u);
    std::lock_guard<std::mutex> l(got.mu);
    // At least the held report is counted, and the final total must equal at_return, i.e. no
    // callback after deinit().
    EXPECT_GE(at_return, 1u);
    EXPECT_EQ(got.reports.size() + got.errors.size(), at_return);
}

TEST(GeofixLog, LevelsOfTheLocationStack) {
    // With no init(), each request prints one debug and one error line; debug shows only at 4 or
    // 5, errors from 1 to 5, and levels 0 and 6 print neither.
    for (int level = 0; level <= 6; ++level) {
        loc_logger.level = level;
        StdoutCapture cap;
        requestGtpWwanFix(false);  // one debug line, one error line
        std::string out = cap.text();
        bool debug = out.find(" D GEOFIX: requestPosition called\n") != std::string::npos;
        bool error = out.find(" E GEOFIX: Failed to initialize WwanPositionAdapter.\n") != std::string::npos;
        EXPECT_EQ(debug, level == 4 || level == 5) << level;
        EXPECT_EQ(error, level >= 1 && level <= 5) << level;
    }
    // No fixture here, so the default level 3 is put back by hand.
    loc_logger.level = 3;
}

TEST(GeofixExports, OnlyTheFiveFunctions) {
    // nm -D --defined-only lists the library's dynamic symbols that it defines itself.
    Outcome nm = run({"/usr/bin/nm", "-D", "--defined-only", GEOFIX_LIB});
    ASSERT_EQ(nm.status, 0) << nm.err;
    std::set<std::string> text;
    for (const auto &l : lines(nm.out)) {
        std::smatch m;
        // Only text (T) and weak (W) symbols count as functions; other kinds of symbol are
        // ignored, and the set must be exactly the five names.
        if (std::regex_match(l, m, std::regex("[0-9a-f]+ [TW] (.*)"))) text.insert(m[1]);
    }
    EXPECT_EQ(text, (std::set<std::string>{"deinit", "init", "registerCallbacks", "requestGtpWwanFix", "setOptIn"}));
}
