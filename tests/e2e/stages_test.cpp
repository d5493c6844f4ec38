// The stages where a campaign waits for somebody else on the unit, with every program real: the policy
// agent holding the update stage until a vehicle value changes, the driver postponing and then giving the
// download consent, and the windows in which a user-controlled or a booked installation runs.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::file_has;
using e2e::read_file;

const e2e::package rom = {"rom-a", "/ECU/ROM", "urn:e2e:rom-a:1", "2.4", 48 * 1024, ""};

// How often text stands in a file.
int count_of(const std::string &path, const std::string &text) {
    const std::string all = read_file(path);
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++n;
    return n;
}

// Whether the server took a status record of the package whose update message begins with text.
bool recorded(const std::string &statuses, const std::string &correlator, const std::string &text) {
    for (const auto &s : e2e::read_statuses(statuses))
        if (s.kind == "report" && s.correlator == correlator && s.message.rfind(text, 0) == 0)
            return true;
    return false;
}

// An orvix.query-update-window with its reply id and body.
std::string query_window(const std::string &reply_id, const std::string &body) {
    return R"({"type":"orvix.query-update-window","reply-id":")" + reply_id + R"(","body":)" + body + "}";
}

// The body of the daemon's answer in buscli's output ({"from":…,"data":{the message}}).
std::string window_answer(const std::string &line) {
    return e2e::json_member(e2e::json_member(line, "data"), "body");
}

// The second of the day (UTC) at which the agent logged the first line holding text (its lines begin
// "[HH:MM:SS.mmm]"), or -1.
long logged_at(const std::string &path, const std::string &text) {
    const std::string all = read_file(path);
    const size_t at = all.find(text);
    if (at == std::string::npos)
        return -1;
    const size_t begin = all.rfind('\n', at) == std::string::npos ? 0 : all.rfind('\n', at) + 1;
    int h = 0, m = 0, sec = 0;
    if (sscanf(all.c_str() + begin, "[%d:%d:%d", &h, &m, &sec) != 3)
        return -1;
    return h * 3600L + m * 60 + sec;
}

// Whether a second of the day (UTC, from a log line) lies at or after the second t: both are taken to
// be within half a day of each other (across midnight too).
bool at_or_after(long second_of_day, time_t t) {
    struct tm lt {};
    gmtime_r(&t, &lt);
    long d = second_of_day - (lt.tm_hour * 3600L + lt.tm_min * 60 + lt.tm_sec);
    if (d < -43200)
        d += 86400;
    else if (d > 43200)
        d -= 86400;
    return d >= 0;
}

// A second as the daemon writes it in update messages: "2026-12-14T17:35:41.000Z".
std::string rfc3339(time_t second) {
    struct tm t {};
    gmtime_r(&second, &t);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &t);
    return text;
}

struct stages : ::testing::Test {
    e2e::unit unit;
    e2e::campaign_script script;

    void SetUp() override {
        if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
            GTEST_SKIP() << e2e::kEngineMissing;
        script.packages = {rom};
    }
    void start() {
        unit.start_broker();
        unit.start_server(script);
        unit.write_tree();
        unit.start_romflasher(rom.name, rom.type);
    }
    bool ended(std::chrono::milliseconds bound = 600s) {
        return e2e::eventually([&] { return e2e::campaign_ended(unit.arrivals, script.packages); }, bound);
    }
    std::string agent_log() const { return unit.dir + "/" + rom.name + ".err"; }
    bool agent_got(const char *command) const {
        return file_has(agent_log(), rom.type + ": " + command + " " + rom.name);
    }
    // Every message the driver and the agents sent was one the daemon takes.
    void TearDown() override { EXPECT_EQ(unit.unexpected_refusals(), std::vector<std::string>{}); }
};

// The campaign asks for a state of charge of 90 before its update stage; rulesd reads 85 from its QM7
// source and declines, again on every retry, and the package waits before its ready-update. Once the
// value reads 95 the next check passes and the campaign goes on to its end.
TEST_F(stages, ThePolicyAgentHoldsTheUpdateStageUntilItsValueChanges) {
    script.policies = R"([{"type":"QM7","blocks":[{"stage":"update","signal":"SOC","op":"GE","value":90}]}])";
    ASSERT_NO_THROW(start());
    ASSERT_NO_THROW(unit.start_rulesd("SOC=85.5\n", {"-i", "-r", "1000"}));
    ASSERT_NO_THROW(unit.start_panelapp());
    unit.start_daemon();

    const std::string rulesd = unit.dir + "/rulesd.out";
    ASSERT_TRUE(e2e::eventually([&] { return count_of(rulesd, "Policy Failed: 85.500000 GE 90.000000") >= 2; }, 600s))
        << unit.diagnostics() << read_file(rulesd);
    EXPECT_TRUE(file_has(unit.daemon_log, "Update postponed due to campaign policy check")) << unit.diagnostics();
    EXPECT_TRUE(e2e::eventually([&] { return recorded(unit.statuses, rom.correlator, "Update policy response needed"); }, 300s))
        << unit.diagnostics();
    EXPECT_TRUE(agent_got("prepare-update")) << unit.diagnostics();
    EXPECT_FALSE(agent_got("ready-update")) << unit.diagnostics();
    EXPECT_FALSE(e2e::campaign_ended(unit.arrivals, script.packages));

    {
        std::ofstream f(unit.rulesd_values, std::ios::trunc);
        f << "SOC=95\n";
    }
    ASSERT_TRUE(ended()) << unit.diagnostics();
    EXPECT_TRUE(agent_got("ready-update")) << unit.diagnostics();
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
}

// A user-controlled package opens an update window when it reaches installation and waits in it: first
// with no agreed start (message 28), then for the start an agent agreed with query-update-window
// (message 29); it installs inside [Start, Start + Length), and the window closes once nothing waits.
TEST_F(stages, AUserControlledUpdateWaitsInItsUpdateWindow) {
    script.packages[0].user_controlled = true;
    ASSERT_NO_THROW(start());
    ASSERT_NO_THROW(unit.start_rulesd());
    ASSERT_NO_THROW(unit.start_panelapp());
    ASSERT_NO_THROW(unit.bus_identity("driver", {"--ua", "/HMI/driver", "--group", "nodeagent-ui"}));
    unit.start_daemon();
    const time_t opened = time(nullptr);

    ASSERT_TRUE(e2e::eventually(
        [&] { return recorded(unit.statuses, rom.correlator, "Update requires update window, and window is not yet established"); },
        600s))
        << unit.diagnostics();
    EXPECT_TRUE(agent_got("prepare-update")) << unit.diagnostics();
    EXPECT_FALSE(agent_got("ready-update")) << unit.diagnostics();
    // The window as the daemon opened it: the next sequence, a deadline a day ahead, no start agreed.
    const std::string state = window_answer(unit.bus("driver", "request", "special:0", query_window("c3RhdGUtMDAwMDAwMDAwMDAx", "{}")));
    const time_t asked = time(nullptr);
    EXPECT_EQ(e2e::json_member(state, "window-present"), "true") << state;
    EXPECT_EQ(e2e::json_member(state, "sequence"), "1") << state;
    // A day from the window's opening, which lies between the daemon's start and the answer (however
    // long that took on a busy machine).
    const long deadline = atol(e2e::json_member(state, "deadline").c_str());
    EXPECT_GE(deadline, 86400 - (asked - opened) - 1) << state;
    EXPECT_LE(deadline, 86400) << state;
    EXPECT_EQ(e2e::json_member(state, "start"), "") << state;

    // The HMI agrees a start five seconds ahead and ten minutes to install in.
    const std::string agreed = window_answer(
        unit.bus("driver", "request", "special:0", query_window("YWdyZWUtMDAwMDAwMDAwMDAx", R"({"delay-by":5,"length":600})")));
    EXPECT_EQ(e2e::json_member(agreed, "length"), "600") << agreed;
    ASSERT_FALSE(e2e::json_member(agreed, "start").empty()) << agreed;
    // Start as the daemon saved it: the answer's second plus the seconds it still lies ahead.
    const time_t start = atol(e2e::json_member(agreed, "current-time").c_str()) + atol(e2e::json_member(agreed, "start").c_str());
    ASSERT_TRUE(e2e::eventually(
        [&] { return recorded(unit.statuses, rom.correlator, "Update requires update window, next known attempt is at " + rfc3339(start)); },
        300s))
        << unit.diagnostics();

    ASSERT_TRUE(ended()) << unit.diagnostics();
    // Not installed before the agreed start: when the agent got its ready-update, by its own log.
    const long installed = logged_at(agent_log(), rom.type + ": ready-update " + rom.name);
    ASSERT_GE(installed, 0) << read_file(agent_log());
    EXPECT_TRUE(at_or_after(installed, start)) << "installed before the agreed start " << rfc3339(start) << "\n"
                                               << read_file(agent_log());
    // Closed once the package left it: no window, and a server session at once.
    const std::string closed = window_answer(unit.bus("driver", "request", "special:0", query_window("Y2xvc2VkLTAwMDAwMDAwMDAx", "{}")));
    EXPECT_EQ(e2e::json_member(closed, "window-present"), "false") << closed;
    const std::string log = read_file(unit.daemon_log);
    const size_t closing = log.find("Update window is now empty, have pending updates: 0", log.find("Inside update window selected zone"));
    ASSERT_NE(closing, std::string::npos) << unit.diagnostics();
    EXPECT_NE(log.find("[TASK] Update OMA session started", closing), std::string::npos) << unit.diagnostics();
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();

    const std::string window = "./DADiz/UpdateWindow/";
    EXPECT_EQ(unit.node(window + "Active"), "0");
    EXPECT_EQ(unit.node(window + "Sequence"), "1");
    EXPECT_EQ(unit.node(window + "Start"), "0");
    EXPECT_EQ(unit.node(window + "Length"), "0");
    const long expiry = atol(unit.node(window + "Expiry").c_str()), completed = atol(unit.node(window + "Completed").c_str());
    EXPECT_GE(expiry, opened + 86400);
    EXPECT_LE(expiry, asked + 86400);
    EXPECT_GE(completed, start);
}

// A campaign whose installation waits for a window of the user's: the daemon asks the HMI, the driver
// books one on panelapp (starting now, an hour long, to be confirmed), the daemon asks for the
// confirmation inside it, and the installation runs once the driver confirmed.
TEST_F(stages, ABookedTimeWindowIsConfirmedThroughTheHmi) {
    script.policies = R"([{"type":"TIME_WINDOW","source":"user"}])";
    ASSERT_NO_THROW(start());
    ASSERT_NO_THROW(unit.start_rulesd());
    // -s -t 0: the driver answers the install prompt by booking a window from now; -m: panelapp's own
    // install-now answer goes to the server's external consent instead of beside the booking.
    ASSERT_NO_THROW(unit.start_panelapp({"-m", "-s", "-t", "0"}));
    ASSERT_NO_THROW(unit.bus_identity("driver", {"--ua", "/HMI/driver", "--group", "nodeagent-ui"}));
    unit.start_daemon();

    const std::string hmi = unit.dir + "/panelapp.out";
    ASSERT_TRUE(e2e::eventually([&] { return file_has(unit.daemon_log, "[LIVE] Time window was not previously requested, requesting"); }, 600s))
        << unit.diagnostics();
    // The HMI follows only an executing campaign and asks for the list at most every 30 s: until it
    // follows this one it keeps the daemon's request without prompting. The driver's "check for
    // updates" (a session request without the server) makes the daemon ask again on its next pass.
    int polls = 0;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            if (file_has(hmi, R"(Send Message: {"type":"orvix.time-window")"))
                return true;
            if (++polls % 60 == 0)
                unit.bus("driver", "send", "special:0", R"({"type":"orvix.session-request","body":{"server-check":false}})");
            return false;
        },
        600s))
        << unit.diagnostics() << read_file(hmi);
    // Booked from now: the daemon asks the driver to confirm, and the HMI shows the appointment.
    ASSERT_TRUE(e2e::eventually([&] { return file_has(hmi, "qm7AppointmentUpdate"); }, 300s)) << unit.diagnostics();
    EXPECT_TRUE(file_has(unit.daemon_log, "Time window needs confirmation")) << unit.diagnostics();
    EXPECT_FALSE(agent_got("ready-update")) << unit.diagnostics();
    ASSERT_NE(unit.bus("driver", "send", "special:0",
                       R"({"type":"orvix.time-window","body":{"campaign":"4711","confirmation":{"confirmed":true}}})"),
              "");
    ASSERT_TRUE(ended()) << unit.diagnostics();
    EXPECT_TRUE(file_has(unit.daemon_log, "confirmation not needed (FALSE), or confirmed (TRUE)")) << unit.diagnostics();
    EXPECT_TRUE(agent_got("ready-update")) << unit.diagnostics();
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
}

// The driver postpones the download the daemon asks consent for, the daemon asks again, and the driver
// then consents: the package is fetched only after the consent and the campaign ends. The driver's
// answers are the HMI's messages, sent from an identity of the HMI's group: panelapp's agent prompts
// only for a campaign that executes, which a campaign does from its first installation on, after its
// downloads, and panelapp's driver accepts every download prompt at once.
TEST_F(stages, TheDriverPostponesTheDownloadAndThenConsents) {
    ASSERT_NO_THROW(start());
    ASSERT_NO_THROW(unit.start_rulesd("SOC=85.5\n", {}));  // no download consent of its own
    ASSERT_NO_THROW(unit.start_panelapp());
    ASSERT_NO_THROW(unit.bus_identity("driver", {"--ua", "/HMI/driver", "--group", "nodeagent-ui"}));
    unit.start_daemon();

    ASSERT_TRUE(e2e::eventually([&] { return recorded(unit.statuses, rom.correlator, "Download consent requested"); }, 600s))
        << unit.diagnostics();
    // The HMI's postponement (its body is empty: postponed for the shortest time, so asked again soon).
    ASSERT_NE(unit.bus("driver", "send", "special:0", R"({"type":"orvix.download-postponed","body":{}})"), "");
    const std::string postponed = "User postponed download (postponed consent)";
    ASSERT_TRUE(e2e::eventually([&] { return file_has(unit.daemon_log, postponed); }, 300s)) << unit.diagnostics();
    ASSERT_TRUE(e2e::eventually(
        [&] {
            for (const auto &s : e2e::read_statuses(unit.statuses))
                if (s.message == "User postponed download" && e2e::json_member(s.record, "userStatus") == "4")
                    return true;
            return false;
        },
        300s))
        << unit.diagnostics();
    // Asked again once the postponement ran out; nothing was fetched meanwhile.
    ASSERT_TRUE(e2e::eventually(
        [&] {
            const std::string log = read_file(unit.daemon_log);
            const size_t at = log.find(postponed);
            return at != std::string::npos && log.find(R"({"type":"orvix.ready-download")", at) != std::string::npos;
        },
        300s))
        << unit.diagnostics();
    for (const auto &r : e2e::read_requests(unit.record))
        EXPECT_NE(r.path.rfind("/dl/", 0), 0u) << "fetched before the consent: " << r.path;
    const std::string consent = R"({"type":"orvix.update-status","body":{"package":{"name":")" + rom.name +
                                R"(","version":")" + rom.version + R"(","status":"DOWNLOAD_CONSENT"}}})";
    ASSERT_NE(unit.bus("driver", "send", "special:0", consent), "");
    ASSERT_TRUE(ended()) << unit.diagnostics();
    EXPECT_TRUE(file_has(unit.daemon_log, "Cause: received CONSENT")) << unit.diagnostics();
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
}

}  // namespace
