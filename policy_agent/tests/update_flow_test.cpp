// The update flow through the intake: the lock cycle driven by the DM client's answers to the poll, the
// install status of approved packages, time windows, download consent, the policy reset and the
// pre-condition message, and diagnostic mode. The pause after the unlock is shortened here (the bus test
// keeps the real one).
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "host_fixture.hpp"

namespace {

using namespace patest;

// Policy used throughout: for type QM7, one block requires SOC GE 80. SOC 90 satisfies it and SOC
// 10 does not.
const std::string soc_ge_80 = R"([{"type":"QM7","blocks":[{"signal":"SOC","op":"GE","value":80}]}])";

// Start times handed to the wakeup callback, in call order. The vector is global and shared by
// every test, so SetUp and each table row clear it.
std::vector<time_t> wakeups;
// Records the start time only and returns 0. A start of 0 shows up wherever the agent cancels a
// scheduled installation.
int wakeup_cb(time_t start, void *) {
    wakeups.push_back(start);
    return 0;
}

// Builds a query-updates message as the DM client's answer to a poll. Its reply-to is compared
// with the id that polled() stores.
std::string answer(const std::string &reply_to, const std::string &campaigns) {
    return R"({"type":"orvix.query-updates","reply-to":")" + reply_to + R"(","body":{"campaigns":)" + campaigns + "}}";
}
// One campaign with id "7". Its executing flag decides whether the lock is kept (true) or the
// campaign is over (false).
std::string campaign7(bool executing, const std::string &targets) {
    return R"([{"id":"7","executing":)" + std::string(executing ? "true" : "false") + R"(,"targets":)" + targets + "}]";
}
// Single target pkg-a, used in every answer so that only the executing flag and reported statuses
// vary.
const std::string fine_targets = R"([{"package":{"name":"pkg-a","update-status":3}}])";

// Update-status message for one package. Whether it counts depends on the sender's address, not on
// its content.
std::string status_msg(const std::string &name, const std::string &status) {
    return R"({"type":"orvix.update-status","body":{"package":{"name":")" + name + R"(","status":")" + status + R"("}}})";
}

struct flow : host {
    void SetUp() override {
        host::SetUp();
        wakeups.clear();
        // pa_unlock_pause_ms is a global atomic, so the value set here also stays in force for
        // later tests in the process.
        pa_unlock_pause_ms.store(0);
        // The registered callback makes time windows and cancellations observable through wakeups.
        // An ASSERT failure in SetUp skips the test body.
        ASSERT_EQ(register_wakeup_callback(&handle, wakeup_cb, nullptr), 0);
    }
    // Campaign 7 starts its update: the vehicle is locked and the poll runs.
    void start_update() {
        // SOC 90 meets the GE 80 block, so the update-stage query is satisfied and the agent locks
        // the vehicle: one lock call with action 0.
        values["SOC"] = 90;
        from_dm(query("campaign", "update", soc_ge_80));
        ASSERT_EQ(lock_calls, std::vector<int>{0});
        ASSERT_TRUE(priv->vehicle_locked.load());
    }
    // As if the poll had just sent its query with this reply id.
    void polled(const std::string &id) {
        // poll_lock guards last_poll_reply_id, which the intake reads when it matches an answer,
        // so the write takes the same lock.
        std::lock_guard<std::mutex> lk(priv->poll_lock);
        priv->last_poll_reply_id = id;
    }
    // Inserts an approval straight into the private map, as if the policy check had passed.
    // emplace leaves an existing entry of that name unchanged.
    void approve(const std::string &name, const std::string &type) {
        passed_package rec;
        rec.name = name;
        rec.type = type;
        priv->passed_packages.emplace(name, rec);
    }
    // Sender is an update agent at this path, so tests can show that the same message counts only
    // from the right sender.
    void from_agent(const std::string &path, const std::string &json) {
        chain ua(QM7BUS_ADDR_UA, path.c_str());
        deliver(json, ua.head);
    }
    // access with F_OK only tests that the misc/pa_updating marker exists under the data
    // directory.
    bool updating_file() { return access((data_dir + "/misc/pa_updating").c_str(), F_OK) == 0; }
};

// One campaign from the lock to its end; install_failed: the approved package's agent reported
// INSTALL_FAILED, which makes the unlock action 3 instead of 2.
void lock_cycle(flow &t, bool install_failed) {
    t.start_update();
    t.approve("pkg-a", "/ECU/A");
    t.polled("4711");
    testing::internal::CaptureStdout();
    // Level 4 lets the debug line reporting the executing flag and state through while stdout is
    // captured. Level 2 afterwards keeps later output quiet.
    pa_set_log_level(4);
    t.from_dm(answer("4711", campaign7(true, fine_targets)));
    pa_set_log_level(2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Executing is: 1, state: 2"), std::string::npos);
    // Answers to another poll, and from anyone but the DM client, change nothing.
    t.from_dm(answer("4712", campaign7(false, fine_targets)));
    t.from_agent("/ECU/A", answer("4711", campaign7(false, fine_targets)));
    t.from_hmi(answer("4711", campaign7(false, fine_targets)));
    // Still only the initial lock with action 0: none of the three messages unlocked the vehicle.
    EXPECT_EQ(host::lock_calls, std::vector<int>{0});
    EXPECT_TRUE(t.priv->vehicle_locked.load());

    // INSTALL_FAILED comes from /ECU/A, the type recorded for pkg-a, so the intake accepts it.
    if (install_failed)
        t.from_agent("/ECU/A", status_msg("pkg-a", "INSTALL_FAILED"));
    // Matching id and executing false end the campaign. The unlock action is 2, or 3 after the
    // failed package.
    t.from_dm(answer("4711", campaign7(false, fine_targets)));
    EXPECT_EQ(host::lock_calls, (std::vector<int>{0, install_failed ? 3 : 2}));
    EXPECT_FALSE(t.priv->vehicle_locked.load());
    // After the unlock, the marker file is gone, update_state is 1, the campaign counts as ended
    // and all approvals are dropped.
    EXPECT_FALSE(t.updating_file());
    EXPECT_EQ(update_state.load(), 1);
    EXPECT_TRUE(t.priv->campaign_ended);
    EXPECT_TRUE(t.priv->passed_packages.empty());

    // The ended campaign's late queries are dropped.
    clear_sent();
    // This is the same query that started the lock, but the campaign has ended, so no answer is
    // sent.
    t.from_dm(query("campaign", "update", soc_ge_80));
    EXPECT_TRUE(sent_messages().empty());
}

// Both tests share lock_cycle and differ only in install_failed.
TEST_F(flow, LockCycleEndsWithTheCampaign) { lock_cycle(*this, false); }
TEST_F(flow, LockCycleEndsWithAFailedPackage) { lock_cycle(*this, true); }

// The answer lists only campaign 8. Missing campaign 7 unlocks with action 3 as a failure, yet
// campaign_ended stays false because the campaign never reported its own end.
TEST_F(flow, CampaignMissingFromTheAnswerUnlocksAsFailed) {
    start_update();
    polled("99");
    from_dm(answer("99", R"([{"id":"8","executing":true,"targets":[]}])"));
    EXPECT_EQ(lock_calls, (std::vector<int>{0, 3}));
    EXPECT_FALSE(priv->vehicle_locked.load());
    EXPECT_FALSE(updating_file());
    EXPECT_EQ(update_state.load(), 1);
    EXPECT_FALSE(priv->campaign_ended);
    // A request of another node (it carries a reply id) is no answer.
    lock_calls.clear();
    // A message carrying reply-id counts as another node's request, not an answer, even though its
    // reply-to matches the stored poll id.
    from_dm(R"({"type":"orvix.query-updates","reply-id":"99","reply-to":"99","body":{"campaigns":[]}})");
    EXPECT_TRUE(lock_calls.empty());
}

TEST_F(flow, UpdateStatusOfApprovedPackages) {
    approve("pkg-a", "/ECU/A");
    // Only the package's own update agent reports on it.
    from_agent("/ECU/B", status_msg("pkg-a", "INSTALL_IN_PROGRESS"));
    from_dm(status_msg("pkg-a", "INSTALL_IN_PROGRESS"));
    EXPECT_FALSE(priv->update_in_progress.load());

    from_agent("/ECU/A", status_msg("pkg-a", "INSTALL_IN_PROGRESS"));
    EXPECT_TRUE(priv->update_in_progress.load());
    // While an install is in progress, a query is answered satisfied even though SOC 10 fails GE
    // 80, and no signal values are requested.
    values["SOC"] = 10;
    from_dm(query("campaign", "update", soc_ge_80));
    auto answers = of_type("orvix.policy-check-update");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(json_object_get_boolean(at(answers[0].json, {"body", "satisfied"}))) << "every query while installing";
    EXPECT_TRUE(requests.empty());

    // INSTALL_READY does not touch the wakeup callback.
    from_agent("/ECU/A", status_msg("pkg-a", "INSTALL_READY"));
    EXPECT_TRUE(wakeups.empty());
    // INSTALL_COMPLETED clears the flag, calls the callback with start 0 and removes the approval.
    from_agent("/ECU/A", status_msg("pkg-a", "INSTALL_COMPLETED"));
    EXPECT_FALSE(priv->update_in_progress.load());
    EXPECT_EQ(wakeups, std::vector<time_t>{0}) << "a scheduled installation is cancelled";
    EXPECT_EQ(priv->passed_packages.count("pkg-a"), 0u);

    // Packages this agent did not approve: only an abort cancels.
    wakeups.clear();
    from_agent("/ECU/C", status_msg("other", "INSTALL_COMPLETED"));
    EXPECT_TRUE(wakeups.empty());
    from_agent("/ECU/C", status_msg("other", "INSTALL_ABORTED"));
    EXPECT_EQ(wakeups, std::vector<time_t>{0});
}

// tm_year counts from 1900 and tm_mon from 0. tm_isdst -1 lets mktime work out daylight saving,
// giving local wall-clock time for the strings below.
TEST_F(flow, TimeWindowsReachTheWakeupCallback) {
    struct tm local {};
    local.tm_year = 124;
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 10;
    local.tm_min = 30;
    local.tm_isdst = -1;
    // Both the "Z" and "+02:00" rows expect this same value, so the zone suffix is ignored and the
    // wall-clock time is read as local. Malformed or missing start times, a body without instant,
    // and a time window from the DM client produce no callback.
    const time_t booked = mktime(&local);
    struct {
        const char *body;
        bool from_ui;
        std::vector<time_t> expected;
    } cases[] = {
        {R"({"instant":true})", true, {0}},
        {R"({"instant":false,"start-time":"2024-05-01T10:30:00Z"})", true, {booked}},
        {R"({"instant":false,"start-time":"2024-05-01T10:30:00+02:00"})", true, {booked}},
        {R"({"instant":false,"start-time":"2024-05-01 10:30"})", true, {}},
        {R"({"instant":false,"start-time":"2024-05-01T10"})", true, {}},
        {R"({"instant":false,"start-time":"2024-1x-01T10:30:00Z"})", true, {}},
        {R"({"instant":false})", true, {}},
        {R"({"package":{"name":"a"},"start-time":"2024-05-01T10:30:00Z"})", true, {}},
        {R"({"instant":true})", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        wakeups.clear();
        // Each body is wrapped as a time-window message. The first field of each row chooses the
        // HMI or the DM client as sender.
        std::string msg = std::string(R"({"type":"orvix.time-window","body":)") + c.body + "}";
        if (c.from_ui)
            from_hmi(msg);
        else
            from_dm(msg);
        EXPECT_EQ(wakeups, c.expected);
    }
}

TEST_F(flow, ReadyDownloadConsent) {
    const std::string ready =
        R"({"type":"orvix.ready-download","body":{"package":{"name":"pkg-a","version":"2.0","type":"/ECU/A"}}})";
    // Without download_consent set, nothing is sent.
    from_dm(ready);
    EXPECT_TRUE(sent_messages().empty()) << "without the consent flag";
    handle.download_consent = 1;
    // With consent set, a message from an update agent is still ignored.
    from_agent("/ECU/A", ready);
    EXPECT_TRUE(sent_messages().empty()) << "only the DM client";
    from_dm(ready);
    auto sent = sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, QM7BUS_ADDR_SPECIAL);
    EXPECT_TRUE(sent[0].groups);
    // json_object_equal compares the trees, so key order in the expected text does not matter.
    // Consent is sent to the DM client's address with groups set.
    json_ptr expected(json_tokener_parse(
        R"({"type":"orvix.update-status","body":{"package":{"name":"pkg-a","version":"2.0","status":"DOWNLOAD_CONSENT"}}})"));
    EXPECT_TRUE(json_object_equal(sent[0].json, expected.get())) << sent[0].text;
}

TEST_F(flow, PolicyResetAndPreconditionMessages) {
    // A null handle fails with -1. With no stored query the call still returns 0 but sends
    // nothing.
    EXPECT_EQ(send_policy_reset_request(nullptr), -1);
    EXPECT_EQ(send_policy_reset_request(&handle), 0);
    EXPECT_TRUE(sent_messages().empty()) << "no query yet";

    values["SOC"] = 90;
    // The download-stage query is stored, and the reset copies its reference, scope, stage and
    // package name and version.
    from_dm(query("campaign", "download", soc_ge_80));
    clear_sent();
    EXPECT_EQ(send_policy_reset_request(&handle), 0);
    auto sent = sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, QM7BUS_ADDR_SPECIAL);
    EXPECT_TRUE(sent[0].groups);
    json_ptr expected(json_tokener_parse(
        R"({"type":"orvix.policy-check-reset","body":{"reference":"41","scope":"campaign","stage":"download",
            "package":{"name":"pkg-a","version":"2.0"}}})"));
    EXPECT_TRUE(json_object_equal(sent[0].json, expected.get())) << sent[0].text;

    // An update-stage query replaces the stored one by nothing; a stored update-stage query is not reset.
    from_dm(query("campaign", "update", soc_ge_80));
    clear_sent();
    EXPECT_EQ(send_policy_reset_request(&handle), 0);
    // A stored request whose stage is "update" is refused: the call returns 0, logs at level 3 and
    // sends nothing.
    priv->last_download_request.reset(new stored_request{"pkg-a", "2.0", "campaign", "41", "/ECU/A", "update"});
    testing::internal::CaptureStdout();
    pa_set_log_level(3);
    EXPECT_EQ(send_policy_reset_request(&handle), 0);
    pa_set_log_level(2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("should not reset policy in update stage"), std::string::npos);
    EXPECT_TRUE(sent_messages().empty());

    // A null status or a null target type fails with -1.
    EXPECT_EQ(send_pre_condition_message(&handle, nullptr, 1, "/ECU/A"), -1);
    EXPECT_EQ(send_pre_condition_message(&handle, "LOW_SOC", 1, nullptr), -1);
    // Message goes only to the named update agent, and the state value is copied unchanged into
    // the body.
    send_pre_condition_message(&handle, "LOW_SOC", 2, "/ECU/A");
    sent = sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, QM7BUS_ADDR_UA);
    EXPECT_EQ(sent[0].name, "/ECU/A");
    EXPECT_TRUE(sent[0].groups);
    expected.reset(json_tokener_parse(R"({"type":"orvix.policyprecondition-info","body":{"status":"LOW_SOC","state":2}})"));
    EXPECT_TRUE(json_object_equal(sent[0].json, expected.get())) << sent[0].text;
}

// Diagnostic mode: the host's mode callback answers; MODE_RESPONSE goes to the first requester.
int mode_result = 0;
// One "type/request-type/timeout" string per callback call, so tests can count calls and check
// that the query's fields are passed through.
std::vector<std::string> mode_calls;
// A nonzero mode_result sets the error to "busy" and is returned. Otherwise value is "NORMAL" for
// FOTA_STATE and "SUCCESS" for any other type.
int mode_cb(const char *type, const char *request_type, char **value, void *, int timeout, char **error) {
    mode_calls.push_back(std::string(type) + "/" + request_type + "/" + std::to_string(timeout));
    if (mode_result != 0) {
        *error = strdup("busy");
        return mode_result;
    }
    *value = strdup(strcmp(type, "FOTA_STATE") == 0 ? "NORMAL" : "SUCCESS");
    return 0;
}

// Builds a diagnostic query from a sender that expects an answer under reply_id, with request type
// DIAG and timeout 30.
std::string diag(const std::string &type, const std::string &reply_id) {
    return R"({"type":"orvix.diagmode-query","reply-id":")" + reply_id + R"(","body":{"type":")" + type +
           R"(","request-type":"DIAG","timeout":30}})";
}

TEST_F(flow, DiagnosticModeQueries) {
    EXPECT_EQ(send_policy_query_response(&handle, "SUCCESS", nullptr), -1) << "nobody asked yet";
    // Sender known only by a group address.
    chain group_only(QM7BUS_ADDR_GROUP, "diag-clients");
    deliver(diag("MODE_REQUEST", "r0"), group_only.head);
    // The group-only asker is not remembered, so a response still has nobody to go to.
    EXPECT_EQ(send_policy_query_response(&handle, "SUCCESS", nullptr), -1) << "an asker known only by a group is not kept";
    // No callback is registered yet, so nothing is sent, but /DIAG/ONE is remembered as the first
    // requester.
    from_agent("/DIAG/ONE", diag("MODE_REQUEST", "r1"));
    EXPECT_TRUE(sent_messages().empty()) << "no mode callback: no answer";
    // mode_calls is cleared after registering so that only the calls made by the table below are
    // counted.
    ASSERT_EQ(register_mode_callback(&handle, mode_cb, nullptr), 0);
    mode_calls.clear();

    // A failing callback gives status FAILURE plus its error. FOTA_STATE answers under the key
    // "state" instead of "status".
    struct {
        const char *type;
        int result;
        const char *key, *value, *error;
    } cases[] = {
        {"MODE_REQUEST", -1, "status", "FAILURE", "busy"},
        {"MODE_RELEASE", 0, "status", "SUCCESS", nullptr},
        {"FOTA_STATE", 0, "state", "NORMAL", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        clear_sent();
        mode_result = c.result;
        from_agent("/DIAG/TWO", diag(c.type, "r2"));
        auto sent = sent_messages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, QM7BUS_ADDR_UA);
        EXPECT_EQ(sent[0].name, "/DIAG/TWO");
        EXPECT_TRUE(sent[0].groups);
        std::string body = std::string(R"({"type":")") + c.type + R"(",")" + c.key + R"(":")" + c.value + "\"" +
                           (c.error ? std::string(R"(,"error":")") + c.error + "\"" : "") + "}";
        json_ptr expected(json_tokener_parse(
            (R"({"type":"orvix.diagmode-query","request-type":"DIAG","body":)" + body + R"(,"reply-to":"r2"})").c_str()));
        EXPECT_TRUE(json_object_equal(sent[0].json, expected.get())) << sent[0].text;
    }
    // One callback call per row, with type, request type and timeout passed through unchanged.
    EXPECT_EQ(mode_calls.size(), 3u);
    EXPECT_EQ(mode_calls[0], "MODE_REQUEST/DIAG/30");

    // A sender known by several addresses is answered at each of them, in the chain's order.
    clear_sent();
    mode_result = 0;
    chain two(QM7BUS_ADDR_UA, "/DIAG/TWO");
    // Chains a second UA address onto the same sender.
    ASSERT_EQ(qm7bus_chain_address(&two.head, QM7BUS_ADDR_UA, "/DIAG/ALIAS", 1), 0);
    deliver(diag("FOTA_STATE", "r3"), two.head);
    auto answers = sent_messages();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].name, "/DIAG/TWO");
    EXPECT_EQ(answers[1].name, "/DIAG/ALIAS");
    EXPECT_EQ(answers[0].text, answers[1].text);

    // The answer is for the asker alone: never to a group it belongs to (every member would get it), nor
    // at a path of the group's name (whoever holds it would); the DM client is answered at its node.
    const struct {
        // Each row lists the sender's addresses in chain order and the addresses expected to be
        // answered. A path whose name is a group's is never used.
        const char *what;
        std::vector<std::pair<int, const char *>> from;
        std::vector<std::pair<int, std::string>> to;
    } senders[] = {
        {"path and group", {{QM7BUS_ADDR_UA, "/DIAG/TWO"}, {QM7BUS_ADDR_GROUP, "diag-clients"}}, {{QM7BUS_ADDR_UA, "/DIAG/TWO"}}},
        {"group only", {{QM7BUS_ADDR_GROUP, "diag-clients"}}, {}},
        {"DM client and group", {{QM7BUS_ADDR_SPECIAL, nullptr}, {QM7BUS_ADDR_GROUP, "update-listener"}}, {{QM7BUS_ADDR_SPECIAL, ""}}},
    };
    for (const auto &c : senders) {
        SCOPED_TRACE(c.what);
        clear_sent();
        // The first address builds the chain, and the loop below appends the rest in order.
        chain from(c.from[0].first, c.from[0].second);
        for (size_t i = 1; i < c.from.size(); ++i)
            ASSERT_EQ(qm7bus_chain_address(&from.head, c.from[i].first, c.from[i].second, 1), 0);
        deliver(diag("FOTA_STATE", "r4"), from.head);
        std::vector<std::pair<int, std::string>> got;
        for (const auto &m : sent_messages())
            got.emplace_back(m.kind, m.name);
        EXPECT_EQ(got, c.to);
    }

    // Queries lacking a field get no answer.
    clear_sent();
    // The first query lacks reply-id and the second lacks request-type, so neither gets an answer.
    from_agent("/DIAG/TWO", R"({"type":"orvix.diagmode-query","body":{"type":"FOTA_STATE","request-type":"x","timeout":1}})");
    from_agent("/DIAG/TWO", R"({"type":"orvix.diagmode-query","reply-id":"r","body":{"type":"FOTA_STATE","timeout":1}})");
    EXPECT_TRUE(sent_messages().empty());

    EXPECT_EQ(send_policy_query_response(&handle, nullptr, nullptr), -1);
    // MODE_RESPONSE goes to /DIAG/ONE, the first requester, although every later query came from
    // other senders. Its reply-to is the string "null".
    EXPECT_EQ(send_policy_query_response(&handle, "SUCCESS", "none"), 0);
    auto sent = sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "/DIAG/ONE") << "the first requester";
    json_ptr expected(json_tokener_parse(
        R"({"type":"orvix.diagmode-query","body":{"type":"MODE_RESPONSE","status":"SUCCESS","error":"none"},"reply-to":"null"})"));
    EXPECT_TRUE(json_object_equal(sent[0].json, expected.get())) << sent[0].text;
}

} // namespace
