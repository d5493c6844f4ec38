// Time windows: the server's daily window, the window arithmetic (also across daylight saving time),
// the user's window asked for on the HMI and the HMI's answers.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/options.h"
#include "engine/windows.h"
#include "windows_fixture.hpp"

namespace {

using wt::at;
using wt::member;

// Builds a one-entry TIME_WINDOW policy array with a daily start, end and time zone. The text
// lives in a static string, so the returned pointer is only valid until the next call, which
// overwrites it.
const char *server_window(const char *start, const char *end, const char *zone) {
    static std::string s;
    s = std::string(R"([{"type":"TIME_WINDOW","start_time":")") + start + R"(","end_time":")" + end +
        R"(","timezone":")" + zone + R"("}])";
    return s.c_str();
}

// Each row gives a daily window, a UTC time and the expected result. 0 means the time is inside
// the window. 1 means it is outside, and the wake time is the next start: 2200–0600 at 12:00 wakes
// at 22:00 that day, while 1000–1200 at 14:00 wakes at 10:00 the next day.
TEST(TimeWindow, ServerDailyWindow) {
    struct row {
        const char *start, *end, *now;
        int result;
        const char *wake;  // NULL: 0
    } rows[] = {
        {"2200", "0600", "2030-01-01T23:00:00Z", 0, nullptr},
        {"2200", "0600", "2030-01-01T03:00:00Z", 0, nullptr},
        {"2200", "0600", "2030-01-01T12:00:00Z", 1, "2030-01-01T22:00:00Z"},
        {"1000", "1200", "2030-01-01T14:00:00Z", 1, "2030-01-02T10:00:00Z"},
        {"1000", "1200", "2030-01-01T12:00:00Z", 0, nullptr},  // the end is included
        {"1000", "1200", "2030-01-01T09:59:59Z", 1, "2030-01-01T10:00:00Z"},
        {"2300", "0100", "2030-12-31T23:30:00Z", 0, nullptr},  // across the year
    };
    for (auto &r : rows) {
        // A fresh model per row, its clock set to the row's time, so no row sees another's
        // campaign or sent messages.
        wt::model m(at(r.now));
        auto *c = m.campaign("C1", server_window(r.start, r.end, "UTC"));
        auto *p = m.package(c, "ecu-a", "corr:1");
        // 77 is a marker value: expecting 0 inside the window shows the call writes the wake time
        // on every path, not just when it has a start to report.
        uint32_t wake = 77;
        int present = 0;
        EXPECT_EQ(check_time_window_policy(&p->info, &wake, &present, 0, 0), r.result) << r.start << " " << r.now;
        EXPECT_EQ(wake, r.wake ? static_cast<uint32_t>(at(r.wake)) : 0u) << r.start << " " << r.now;
        // Every row has a usable daily window, so the policy is reported present whether the time
        // is inside or outside.
        EXPECT_EQ(present, 1);
        EXPECT_TRUE(m.sent().empty()) << "a server window asks nobody";
    }
}

// Each policy here leaves installation unrestricted: the check returns 0 and the given log line
// appears. The rejected times are three digits ("930"), a number where a string is expected, and a
// four-character string holding NULs.
TEST(TimeWindow, PoliciesThatDoNotRestrict) {
    testsupport::log_capture log;
    struct row {
        const char *policies, *line;
        int present;
    } rows[] = {
        {nullptr, "No time window campaign policy", 0},
        {R"([{"type":"TIME_WINDOW","source":"none"}])", "Time window policy source none, check satisfied : TRUE", 0},
        {R"([{"type":"TIME_WINDOW","start_time":"930","end_time":"1200","timezone":"UTC"}])",
         "Invalid installation time policy", 0},
        {R"([{"type":"TIME_WINDOW","start_time":"0930","end_time":1200,"timezone":"UTC"}])",
         "Invalid installation time policy", 0},
        // Four characters, but a NUL among them: read cut short, it would be the time "12".
        {R"([{"type":"TIME_WINDOW","start_time":"12\u0000\u0000","end_time":"1300","timezone":"UTC"}])",
         "Invalid installation time policy", 0},
    };
    for (auto &r : rows) {
        wt::model m(at("2030-01-01T12:00:00Z"));
        auto *p = m.package(m.campaign("C1", r.policies), "ecu-a", "corr:1");
        // 5 is a marker value: the expected 0 shows the call overwrites it even when it finds no
        // usable window.
        int present = 5;
        // A null wake pointer is accepted; only the result and the presence flag are looked at.
        EXPECT_EQ(check_time_window_policy(&p->info, nullptr, &present, 0, 0), 0);
        EXPECT_EQ(present, r.present);
        EXPECT_NE(log.text().find(r.line), std::string::npos) << r.line;
    }
    // A user window on a package outside any campaign: nowhere to keep the answer, so no restriction.
    wt::model m(at("2030-01-01T12:00:00Z"));
    // A campaign with no id. The package belongs to no campaign that could store the user's
    // answer, so nothing is sent and nothing is restricted.
    auto *none = m.campaign(nullptr, R"([{"type":"TIME_WINDOW","source":"user"}])");
    auto *p = m.package(none, "ecu-b", nullptr);
    int present = 5;
    EXPECT_EQ(check_time_window_policy(&p->info, nullptr, &present, 0, 0), 0);
    EXPECT_EQ(present, 0);
    EXPECT_TRUE(m.sent().empty());
}

// Drives check_install_time2 directly with an explicit current time. For absolute windows, the
// start rounds up to the whole second: a start at 10:00:00.250 checked at 10:00:00.000 gives next
// = 10:00:01. The end itself counts as past (result 1, expired 1). For daily windows, an unknown
// zone, a missing zone, hour 24, minute 60, a non-digit or a missing start all give result 0 with
// expired 1.
TEST(TimeWindow, InstallTimeArithmetic) {
    struct row {
        const char *start, *end, *zone;
        int64_t now_ms;
        int result, expired;
        int64_t next;
    } rows[] = {
        // Absolute windows: the start rounds up to a whole second, the end is excluded.
        {"2030-01-01T10:00:00.000Z", "2030-01-01T11:00:00.000Z", nullptr, at("2030-01-01T10:00:00Z") * 1000 - 500, 1, 0,
         at("2030-01-01T10:00:00Z")},
        {"2030-01-01T10:00:00.250Z", "2030-01-01T11:00:00.000Z", nullptr, at("2030-01-01T10:00:00Z") * 1000, 1, 0,
         at("2030-01-01T10:00:01Z")},
        {"2030-01-01T10:00:00.000Z", "2030-01-01T11:00:00.000Z", nullptr, at("2030-01-01T10:00:00Z") * 1000, 0, 0, 0},
        {"2030-01-01T10:00:00.000Z", "2030-01-01T11:00:00.000Z", nullptr, at("2030-01-01T11:00:00Z") * 1000, 1, 1, 0},
        {"2030-01-01T10:00:00.000Z", "yesterday", nullptr, 0, 1, 1, 0},
        // Daily windows with unusable values count as open and expired.
        {"1000", "1200", "CET", 0, 0, 1, 0},
        {"1000", "1200", nullptr, 0, 0, 1, 0},
        {"2400", "1200", "UTC", 0, 0, 1, 0},
        {"1060", "1200", "UTC", 0, 0, 1, 0},
        {"10a0", "1200", "UTC", 0, 0, 1, 0},
        {nullptr, "1200", "UTC", 0, 0, 1, 0},
    };
    for (auto &r : rows) {
        // Splits milliseconds into seconds and microseconds. For example, at(10:00)*1000 − 500
        // becomes tv_sec = at(10:00) − 1 and tv_usec = 500000. The values are never negative, so
        // the division and remainder need no sign handling.
        struct timeval now = {static_cast<time_t>(r.now_ms / 1000), static_cast<suseconds_t>((r.now_ms % 1000) * 1000)};
        // Marker values (99), so each expected 0 proves the call wrote that output.
        time_t next = 99;
        int expired = 99;
        EXPECT_EQ(check_install_time2(nullptr, r.start, r.end, r.zone, &next, &expired, &now), r.result)
            << (r.start ? r.start : "<null>");
        EXPECT_EQ(expired, r.expired) << (r.start ? r.start : "<null>");
        // next is compared only when the result is 1; for other results the test does not fix its
        // value.
        if (r.result == 1) {
            EXPECT_EQ(next, r.next) << r.start;
        }
    }
}

// A local window keeps its wall-clock hours on both days of a daylight saving change.
TEST(TimeWindow, LocalWindowAcrossDaylightSavingChanges) {
    // The process TZ is saved, switched to Europe/Berlin with tzset so local-time conversions
    // follow Berlin's DST rules, then restored at the end. Only non-fatal EXPECTs come before the
    // restore, so it always runs.
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct row {
        const char *start, *end, *now;
        int result;
        const char *next;
    } rows[] = {
        // Spring: 02:00 CET becomes 03:00 CEST on 29 March 2026.
        {"2300", "0100", "2026-03-29T20:30:00Z", 1, "2026-03-29T21:00:00Z"},  // 22:30 CEST: waits for 23:00 CEST
        {"0100", "0400", "2026-03-29T01:30:00Z", 0, nullptr},                 // 03:30 CEST is inside
        {"2300", "0100", "2026-03-28T22:30:00Z", 0, nullptr},                 // 23:30 CET, the night of the change
        // Autumn: 03:00 CEST becomes 02:00 CET on 25 October 2026.
        {"2300", "0100", "2026-10-25T21:30:00Z", 1, "2026-10-25T22:00:00Z"},  // 22:30 CET: waits for 23:00 CET
        {"2300", "0100", "2026-10-24T21:30:00Z", 0, nullptr},                 // 23:30 CEST, the night of the change
        {"0100", "0400", "2026-10-25T02:30:00Z", 0, nullptr},                 // 03:30 CET is inside
    };
    for (auto &r : rows) {
        struct timeval now = {static_cast<time_t>(at(r.now)), 0};
        time_t next = 0;
        int expired = 9;
        EXPECT_EQ(check_install_time2(nullptr, r.start, r.end, "LOCAL", &next, &expired, &now), r.result) << r.now;
        // A "LOCAL" window with valid times never counts as expired, on either side of a change.
        EXPECT_EQ(expired, 0);
        if (r.next) {
            EXPECT_EQ(next, at(r.next)) << r.now;
        }
    }
    // tm_year counts from 1900 and tm_mon from 0, so this is 30 March 2026 at 22:00, the day after
    // the spring change. The other fields are zero.
    struct tm t = {};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 30;
    t.tm_hour = 22;
    tm_unroll_any(&t, 0);
    EXPECT_EQ(t.tm_mday, 29);
    EXPECT_EQ(t.tm_hour, 22) << "one calendar day back, same wall-clock hour";
    // Puts TZ back as it was, or removes it if it was unset, then calls tzset again so later tests
    // use the original zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A policy that leaves the window to the user. Several tests below attach it to campaign C1.
const char *user_window = R"([{"type":"TIME_WINDOW","source":"user"}])";

// Reads campaign C1's stored reply id, releases the returned string, and yields "" when the node
// is missing.
std::string reply_id(nodeagent_tree_t *tree) {
    char *id = nodeagent_node_find_chr(tree, "./DevInfo/Ext/Vantrelli/Campaigns/C1/UserTimeReplyID", 0);
    std::string s = id ? id : "";
    free(id);
    return s;
}

std::string text_node(nodeagent_tree_t *tree, const char *suffix) {
    std::string p = std::string("./DevInfo/Ext/Vantrelli/Campaigns/C1") + suffix;
    char *v = nodeagent_node_find_chr(tree, p.c_str(), 0);
    std::string s = v ? v : "<none>";
    free(v);
    return s;
}

// Reports whether the node under campaign C1 exists. The node found is released before returning,
// and only whether the lookup returned one is used.
bool node_exists(nodeagent_tree_t *tree, const char *suffix) {
    std::string p = std::string("./DevInfo/Ext/Vantrelli/Campaigns/C1") + suffix;
    nodeagent_node_t *n = nodeagent_node_find(tree, p.c_str(), 0);
    nodeagent_node_free(n);
    return n != nullptr;
}

TEST(TimeWindow, UserWindowIsAskedForOnceAndBookedWindowOpens) {
    wt::model m(at("2030-01-01T09:00:00Z"));
    auto *c = m.campaign("C1", user_window);
    auto *p = m.package(c, "ecu-a", "urn:corr:1");
    // Check-only creates the reply id, and nothing else.
    int present = 0;
    // With the last two arguments both 1, the check still reports the window closed and present.
    // It creates the campaign's 24-character reply id, but sends nothing and records no entered
    // time.
    EXPECT_EQ(check_time_window_policy(&p->info, nullptr, &present, 1, 1), 1);
    EXPECT_EQ(present, 1);
    EXPECT_TRUE(m.sent().empty());
    std::string id = reply_id(m.tree());
    EXPECT_EQ(id.size(), 24u);
    EXPECT_FALSE(node_exists(m.tree(), "/UserTimeLastEntered"));

    // Live: the plain request with the campaign's reply id, to the policy agent and the HMI.
    uint32_t wake = 5;
    // The live check sends one request and sets the wake time to 0, since no time is known until
    // the user answers.
    EXPECT_EQ(check_time_window_policy(&p->info, &wake, nullptr, 0, 0), 1);
    EXPECT_EQ(wake, 0u);
    auto sent = m.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(member(sent[0].json, "/type"), "\"orvix.time-window\"");
    EXPECT_EQ(member(sent[0].json, "/reply-id"), "\"" + id + "\"");
    EXPECT_EQ(member(sent[0].json, "/body/confirmation"), "");
    EXPECT_EQ(member(sent[0].json, "/body/package/name"), "\"ecu-a\"");
    EXPECT_EQ(member(sent[0].json, "/body/campaign/id"), "\"C1\"");
    EXPECT_NE(sent[0].destination.find("policy-agent"), std::string::npos);
    EXPECT_NE(sent[0].destination.find("nodeagent-ui"), std::string::npos);
    EXPECT_EQ(reply_id(m.tree()), id) << "kept for every later exchange";

    // The HMI books a window, answering the daemon's request.
    ASSERT_EQ(nodeagent_node_save_chr(m.tree(), "./FUMO/ecu-a/Ext/State/urn%3Acorr%3A1/TimeWindow", 0, "x", nullptr), 0);
    // The booking quotes the campaign's reply id in "reply-to"; that is how the answer is tied to
    // campaign C1.
    wt::from_hmi(m.tree(), R"({"type":"orvix.time-window","reply-to":")" + id +
                               R"(","body":{"start-time":"2030-01-01T10:00:00.000Z","end-time":"2030-01-01T11:00:00.000Z"}})");
    ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
    auto names = rt::waiting_task_names(m.tree());
    EXPECT_EQ(std::count(names.begin(), names.end(), "update"), 1) << "the update task at once";
    nodeagent_node_t *tw = nodeagent_node_find(m.tree(), "./FUMO/ecu-a/Ext/State/urn%3Acorr%3A1/TimeWindow", 0);
    EXPECT_EQ(tw, nullptr) << "the package's window record is dropped";
    nodeagent_node_free(tw);

    // Times around the booked window 10:00–11:00. At 09:59:59.500 it is closed and wakes at 10:00.
    // At 10:00 it is open. At 11:00 the end has passed, so the window counts as expired: one new
    // request goes out, with no wake time.
    struct step {
        const char *now;
        int millis, result, sends;
        const char *wake;
    } steps[] = {
        {"2030-01-01T09:59:59Z", 500, 1, 0, "2030-01-01T10:00:00Z"},
        {"2030-01-01T10:00:00Z", 0, 0, 0, nullptr},
        {"2030-01-01T11:00:00Z", 0, 1, 1, nullptr},  // expired: asked again
    };
    for (auto &s : steps) {
        wt::set_clock(at(s.now), s.millis);
        wake = 0;
        EXPECT_EQ(check_time_window_policy(&p->info, &wake, nullptr, 0, 0), s.result) << s.now;
        EXPECT_EQ(wake, s.wake ? static_cast<uint32_t>(at(s.wake)) : 0u) << s.now;
        EXPECT_EQ(m.sent().size(), static_cast<size_t>(s.sends)) << s.now;
    }
    // The start of the booked window is what gets recorded as the user's last entered time.
    EXPECT_EQ(nodeagent_node_find_time_wd(m.tree(), "./DevInfo/Ext/Vantrelli/Campaigns/C1/UserTimeLastEntered", 0, 0),
              at("2030-01-01T10:00:00Z"));
}

TEST(TimeWindow, InstantWindowAndClear) {
    wt::model m(at("2030-01-01T09:00:00Z"));
    auto *c = m.campaign("C1", user_window);
    auto *p = m.package(c, "ecu-a", "corr:1");
    // An instant window limited to 900 seconds from 09:00, so it ends at 09:15:00. The check at
    // 09:15:01 falls after the limit and asks the user again.
    wt::from_hmi(m.tree(), R"({"type":"orvix.time-window","body":{"campaign":"C1","instant":true,"duration":900}})");
    ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
    int present = 0;
    EXPECT_EQ(check_time_window_policy(&p->info, nullptr, &present, 0, 0), 0);
    EXPECT_EQ(present, 1) << "a limited instant window is an update window";
    wt::set_clock(at("2030-01-01T09:15:01Z"));
    EXPECT_EQ(check_time_window_policy(&p->info, nullptr, nullptr, 0, 0), 1);
    EXPECT_EQ(m.sent().size(), 1u) << "asked again after the limit";

    // Without a limit the window stays open, and it limits nothing.
    wt::from_hmi(m.tree(), R"({"type":"orvix.time-window","body":{"campaign":"C1","instant":true}})");
    ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
    wt::set_clock(at("2031-01-01T00:00:00Z"));
    // With no duration the instant window never closes. Even a year later the check passes, and it
    // reports no window as present.
    EXPECT_EQ(check_time_window_policy(&p->info, nullptr, &present, 0, 0), 0);
    EXPECT_EQ(present, 0);

    // A duration of any size is clamped, never wrapped into the past.
    wt::from_hmi(m.tree(),
                 R"({"type":"orvix.time-window","body":{"campaign":"C1","instant":true,"duration":9223372036854775807}})");
    ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
    EXPECT_EQ(check_time_window_policy(&p->info, nullptr, &present, 0, 0), 0);
    EXPECT_EQ(present, 1);

    // A duration of 0 or below is a window that has already ended (not an unbound one): a live check
    // after its end asks again.
    for (const char *duration : {"0", "-60"}) {
        SCOPED_TRACE(duration);
        wt::set_clock(at("2031-06-01T00:00:00Z"));
        wt::from_hmi(m.tree(), std::string(R"({"type":"orvix.time-window","body":{"campaign":"C1","instant":true,)") +
                                   R"("duration":)" + duration + "}}");
        ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
        EXPECT_TRUE(node_exists(m.tree(), "/UserInstantLimit"));
        wt::set_clock(at("2031-06-01T00:00:01Z"));
        // Takes the messages sent so far, so the count after the check covers that check alone.
        m.sent();
        EXPECT_EQ(check_time_window_policy(&p->info, nullptr, &present, 0, 0), 1);
        EXPECT_EQ(m.sent().size(), 1u);
    }

    // Clear: the answer is gone, the next live check asks again.
    wt::from_hmi(m.tree(), R"({"type":"orvix.time-window","body":{"campaign":"C1","clear":true}})");
    ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
    EXPECT_EQ(nodeagent_node_find_n_bool(m.tree(), "./DevInfo/Ext/Vantrelli/Campaigns/C1/QM7TimeWindowReceived", 0), 2);
    EXPECT_FALSE(node_exists(m.tree(), "/UserInstallInstantly"));
    EXPECT_FALSE(node_exists(m.tree(), "/UserInstantLimit"));
    m.sent();
    EXPECT_EQ(check_time_window_policy(&p->info, nullptr, nullptr, 0, 0), 1);
    EXPECT_EQ(m.sent().size(), 1u);
}

// Two bookings with a confirmation reference. With "interval" inside "confirmation", a second
// request follows 30 s after the first. With "interval" beside it, only one request is sent.
TEST(TimeWindow, ConfirmationRequests) {
    struct row {
        const char *body;  // the HMI's booked answer
        int repeats;       // 1: the second request after the interval
    } rows[] = {
        {R"("confirmation":{"interval":{"seconds":30},"reference":"ref-7"})", 1},
        // "interval" beside "confirmation" (the HMI's own form) is not read: asked once.
        {R"("confirmation":{"reference":"ref-7"},"interval":{"seconds":30})", 0},
    };
    for (auto &r : rows) {
        wt::model m(at("2030-01-01T09:00:00Z"));
        auto *p = m.package(m.campaign("C1", user_window), "ecu-a", "corr:1");
        wt::from_hmi(m.tree(), std::string(R"({"type":"orvix.time-window","body":{"campaign":"C1",)") +
                                   R"("start-time":"0900","end-time":"1700","time-zone":"UTC",)" + r.body + "}}");
        ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
        // Check-only and "confirmation not needed" send nothing and save nothing.
        EXPECT_EQ(check_time_window_policy(&p->info, nullptr, nullptr, 0, 1), 1);
        EXPECT_EQ(check_time_window_policy(&p->info, nullptr, nullptr, 1, 1), 0);
        EXPECT_TRUE(m.sent().empty());
        EXPECT_FALSE(node_exists(m.tree(), "/UserTimeConfirmTime"));
        EXPECT_EQ(nodeagent_node_find_int_wd(m.tree(), "./DevInfo/Ext/Vantrelli/Campaigns/C1/UserTimeConfirmAttempt", 0, -1), 0);
        EXPECT_FALSE(node_exists(m.tree(), "/UserTimeLastEntered"));

        uint32_t wake = 0;
        EXPECT_EQ(check_time_window_policy(&p->info, &wake, nullptr, 0, 0), 1);
        // The first live check sends attempt 1. The wake time is 09:00 plus the 30-second
        // interval, 09:00:30, or 0 when the interval is not read.
        EXPECT_EQ(wake, r.repeats ? static_cast<uint32_t>(at("2030-01-01T09:00:30Z")) : 0u);
        auto sent = m.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(member(sent[0].json, "/body/confirmation"),
                  R"({"start-time":"0900","end-time":"1700","time-zone":"UTC","reference":"ref-7","attempt":1})");
        // At 09:00:10 no request is due and the wake time moves to 09:00:40, ten seconds plus the
        // interval. The second request still goes out at 09:00:30, attempt 2.
        wt::set_clock(at("2030-01-01T09:00:10Z"));
        EXPECT_EQ(check_time_window_policy(&p->info, &wake, nullptr, 0, 0), 1);
        EXPECT_TRUE(m.sent().empty());
        EXPECT_EQ(wake, r.repeats ? static_cast<uint32_t>(at("2030-01-01T09:00:40Z")) : 0u);
        wt::set_clock(at("2030-01-01T09:00:30Z"));
        EXPECT_EQ(check_time_window_policy(&p->info, &wake, nullptr, 0, 0), 1);
        sent = m.sent();
        ASSERT_EQ(sent.size(), static_cast<size_t>(r.repeats));
        if (r.repeats) {
            EXPECT_EQ(member(sent[0].json, "/body/confirmation/attempt"), "2");
        }

        // The HMI confirms, quoting the daemon's reply id: the window opens.
        wt::from_hmi(m.tree(), R"({"type":"orvix.time-window","reply-to":")" + reply_id(m.tree()) +
                                   R"(","body":{"confirmation":{"confirmed":true}}})");
        ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
        EXPECT_EQ(check_time_window_policy(&p->info, &wake, nullptr, 0, 0), 0);
        EXPECT_EQ(text_node(m.tree(), "/UserInstallStartTime"), "0900") << "the booked window stays";
    }
}

TEST(TimeWindow, AnswersForNoCampaignChangeNothing) {
    testsupport::log_capture log;
    wt::model m(at("2030-01-01T09:00:00Z"));
    m.package(m.campaign("C1", user_window), "ecu-a", "corr:1");
    // Two answers that match no campaign: one by a reply id that no campaign holds, and one naming
    // campaign C9. Both are only logged.
    wt::from_hmi(m.tree(), R"({"type":"orvix.time-window","reply-to":"AAAAAAAAAAAAAAAAAAAAAAAA","body":{"instant":true}})");
    ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
    wt::from_hmi(m.tree(), R"({"type":"orvix.time-window","body":{"campaign":"C9","instant":true}})");
    ASSERT_TRUE(wt::run_waiting(m.tree(), "time-window-task"));
    EXPECT_NE(log.text().find("Can not find campaign for time window update, campaign ID <null>, reply ID AAAA"),
              std::string::npos);
    EXPECT_NE(log.text().find("Can not find campaign for time window update, campaign ID C9"), std::string::npos);
    EXPECT_FALSE(node_exists(m.tree(), "/QM7TimeWindowReceived"));
    EXPECT_FALSE(node_exists(m.tree(), "/UserInstallInstantly"));
    // Neither answer scheduled an update task; only the two message tasks are waiting.
    EXPECT_EQ(rt::waiting_task_names(m.tree()).size(), 2u) << "only the two message tasks, no update task";
}

}  // namespace
