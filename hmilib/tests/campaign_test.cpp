// The campaign as the agent follows it: who may send what, the campaign list and its adoption,
// download consent and progress, install now and booked windows, policy failures, the final result,
// and the periodic requests with their delay threads.
#include <algorithm>

#include "campaign.h"

namespace pbtest {

namespace {

// Records the prompt with its package name before answering, so the call list shows the prompt
// ahead of anything the answer triggers, such as "OnDownloadProgressChanged b 0". The answer goes
// back synchronously through the agent's callback only when answer_download is non-zero; with 0
// the prompt stays unanswered.
int on_confirm_download(hmi_pkg_info *info, hmi_download_answer_fn answer) {
    auto &r = Record::get();
    r.call("OnConfirmDownload " + std::string(info->download_pkg_name));
    if (r.answer_download)
        answer(r.answer_download);
    return 0;
}
int on_download_progress(hmi_pkg_info *, const char *pkg, int percent) {
    Record::get().call("OnDownloadProgressChanged " + std::string(pkg) + " " + std::to_string(percent));
    return 0;
}
int on_download_failed(hmi_pkg_info *) {
    Record::get().call("OnDownloadFailed");
    return 0;
}
// Ignores the agent's answer callback and answers through hmi_simulator instead. Because the call
// is recorded first, a test that sets answer_install to 6 sees "OnConfirmUpdate" followed by
// "OnShowUpdateBusyPrompt".
int on_confirm_update(hmi_pkg_info *, hmi_install_answer_fn) {
    auto &r = Record::get();
    r.call("OnConfirmUpdate");
    // Action 6 with (0, 15) installs now: the time-window test expects a duration of 900, which is
    // 15 × 60 seconds. Action 7 with (30, 0) books a window 30 minutes ahead. Any other value only
    // records the call.
    if (r.answer_install == 6)
        hmi_simulator(6, 0, 15);
    else if (r.answer_install == 7)
        hmi_simulator(7, 30, 0);
    return 0;
}
// Left out of install_table. The appointment tests assign it to c.table themselves, and the agent
// still reaches it after agent_init.
int on_appointment(hmi_pkg_info *) {
    Record::get().call("OnAppointmentUpdate");
    return 0;
}
// The mask and the second argument are recorded as numbers. A non-zero answer_policy is passed
// back as unsigned. The policy test uses 8 to continue and 5 and 2 to cancel.
int on_policy_failed(hmi_pkg_info *info, int one, hmi_policyfail_answer_fn answer) {
    auto &r = Record::get();
    r.call("OnPolicyFailedPrompt " + std::to_string(info->policy_fail_mask) + " " + std::to_string(one));
    if (r.answer_policy)
        answer(static_cast<unsigned>(r.answer_policy));
    return 0;
}
// Both the campaign-wide and the per-package progress are recorded, so a test can check how the
// two differ.
int on_update_progress(hmi_pkg_info *, const char *pkg, int campaign, int package) {
    Record::get().call("OnUpdateProgressChanged " + std::string(pkg) + " " + std::to_string(campaign) + " " +
                       std::to_string(package));
    return 0;
}
// The status is recorded as the agent's number. The tests expect 2 for INSTALL_COMPLETED and 3 for
// INSTALL_ABORTED.
int on_update_status(hmi_pkg_info *, const char *pkg, int status) {
    Record::get().call("OnUpdateStatusChanged " + std::string(pkg) + " " + std::to_string(status));
    return 0;
}
int on_success(hmi_pkg_info *) {
    Record::get().call("OnUpdateSuccess");
    return 0;
}
int on_failed(hmi_pkg_info *) {
    Record::get().call("OnUpdateFailed");
    return 0;
}
int on_busy(hmi_pkg_info *) {
    Record::get().call("OnShowUpdateBusyPrompt");
    return 0;
}
// Any message the agent passes on unhandled is recorded with its full text.
int on_other(const char *text) {
    Record::get().call(std::string("OnProcessHmiMsg ") + text);
    return 0;
}

// The agent's single campaign record, shared by every test. ~Campaign frees its strings and clears
// it.
hmi_pkg_info &info() { return panelbridge::campaign_record(); }

// Defaults to package "b" of query_answer. The version is fixed at "5" and the version list is
// empty.
std::string ready_download(unsigned campaign, const std::string &name = "b", const std::string &type = "/ECU/B") {
    return R"({"type":"orvix.ready-download","body":{"campaign":{"id":")" + std::to_string(campaign) +
           R"("},"package":{"name":")" + name + R"(","type":")" + type + R"(","version":"5","version-list":{}}}})";
}

// Only the byte counts, stage and error vary. The package is always b at version 5, and the policy
// list is empty.
std::string download_report(long done, long expected, const std::string &stage = "DS_DOWNLOAD",
                            const std::string &error = "DLE_NONE") {
    return R"({"type":"orvix.download-report","body":{"package":{"name":"b","type":"/ECU/B","version":"5"},
        "downloaded-bytes":)" + std::to_string(done) + R"(,"expected-bytes":)" + std::to_string(expected) +
           R"(,"stage":")" + stage + R"(","error":")" + error + R"(","policies":[]}})";
}

// With an empty start the confirmation object is left out entirely, which the agent takes as
// "install now". A start time becomes confirmation.start-time.
std::string time_window(unsigned campaign, const std::string &reply_id, const std::string &start = "") {
    std::string confirmation = start.empty() ? "" : R"(,"confirmation":{"start-time":")" + start + R"("})";
    return R"({"type":"orvix.time-window","reply-id":")" + reply_id + R"(","body":{"campaign":{"id":")" +
           std::to_string(campaign) + R"("},"package":{"name":"b","type":"/ECU/B","version":"5","version-list":{}})" +
           confirmation + "}}";
}

// Name and type are passed separately so that a test can pair a type with the wrong package name.
std::string update_status(const std::string &name, const std::string &type, const std::string &status) {
    return R"({"type":"orvix.update-status","body":{"package":{"name":")" + name + R"(","type":")" + type +
           R"(","version":"5","status":")" + status + R"("}}})";
}

// The single vehicle_speed policy is what the policy test expects to become HMI_POLICY_FAIL_SPEED.
// The default reference "ref-9" is what it expects stored in policy_reference.
std::string policy_update(bool satisfied, const std::string &stage = "update", const std::string &reference = "ref-9") {
    return R"({"type":"orvix.policy-check-update","body":{"package":{"name":"b","version":"5"},"reference":")" +
           reference + R"(","stage":")" + stage + R"(","satisfied":)" + (satisfied ? "true" : "false") +
           R"(,"policies":[{"type":"quelvin:vehicle_speed","kmph":5}]}})";
}

} // namespace

// Called by the Campaign constructor before agent_init, so every test starts with this table.
void Campaign::install_table(hmi_routines &t) {
    t.OnConfirmDownload = on_confirm_download;
    t.OnDownloadProgressChanged = on_download_progress;
    t.OnDownloadFailed = on_download_failed;
    t.OnConfirmUpdate = on_confirm_update;
    t.OnAppointmentUpdate = nullptr;
    t.OnPolicyFailedPrompt = on_policy_failed;
    t.OnUpdateProgressChanged = on_update_progress;
    t.OnUpdateStatusChanged = on_update_status;
    t.OnUpdateSuccess = on_success;
    t.OnUpdateFailed = on_failed;
    t.OnShowUpdateBusyPrompt = on_busy;
    t.OnProcessHmiMsg = on_other;
}

namespace {

// Checks the 30-second spacing against the fake wall clock. The first typed message sends a query,
// and later ones within 29 s send none.
TEST(Campaign, IdleMessagesAskForTheCampaignListAtMostEvery30s) {
    Campaign c;
    auto &rec = Record::get();
    // A typed JSON message returns 1 even without a sender chain. Here it also triggers the first
    // query.
    EXPECT_EQ(c.deliver("", R"({"type":"orvix.sota-report"})"), 1);
    EXPECT_EQ(c.deliver("", R"({"type":"orvix.log-report"})"), 1);
    g_wall += 29;
    c.deliver(c.kOther, R"({"type":"something-else"})");
    auto sent = rec.sent_of("orvix.query-updates");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to_nodeagent, 1);
    std::string id = text_at(sent[0].json().get(), {"reply-id"});
    // The check passes unless the first character is a non-digit, so the reply id must start with
    // a digit (or be empty).
    EXPECT_NE(id.find_first_not_of("0123456789"), 0u) << id;
    EXPECT_EQ(sent[0].text, R"({"type":"orvix.query-updates","reply-id":")" + id + "\"}");
    // Now exactly 30 s after the first query, so the next typed message sends the second one.
    g_wall += 1;
    c.deliver("", R"({"type":"orvix.query-package"})");
    EXPECT_EQ(rec.sent_of("orvix.query-updates").size(), 2u);
    // Not JSON, or no type: no request.
    g_wall += 60;
    // Text that is not JSON returns 0. JSON without a type returns 1 but sends no query.
    EXPECT_EQ(c.deliver("", "not json"), 0);
    EXPECT_EQ(c.deliver("", R"({"body":{}})"), 1);
    EXPECT_EQ(rec.sent_of("orvix.query-updates").size(), 2u);
    // A message refused for its sender had a type too: the idle agent asks all the same.
    c.deliver(c.kOther, R"({"type":"orvix.ready-download","body":{}})");
    EXPECT_EQ(rec.sent_of("orvix.query-updates").size(), 3u);
    // Without the DM client nothing goes out.
    g_wall += 60;
    // The clock has moved past the spacing again, so the DM client's absence is the only reason
    // nothing goes out.
    panelbridge::set_dm_present(0);
    c.deliver("", R"({"type":"orvix.sota-report"})");
    EXPECT_EQ(rec.sent_of("orvix.query-updates").size(), 3u);
}

TEST(Campaign, OnlyTheAnswerToOwnRequestFromTheDmClientIsAdopted) {
    Campaign c;
    // Force flag 1 sends regardless of spacing, so the reply id is known before any answer is
    // tried.
    ASSERT_EQ(send_query_updates(1), 1);
    std::string id = c.last_reply_id("orvix.query-updates");
    // Answers that do not count: another node's reply id, a request of another node, another sender.
    const struct {
        const char *chain;
        std::string text;
    } refused[] = {
        {c.kDm, c.query_answer("1", 77)},
        {c.kDm, c.query_answer("", 77)},
        {c.kDm, R"({"type":"orvix.query-updates","reply-id":")" + id + "\"}"},
        {c.kOther, c.query_answer(id, 77)},
        {c.kPolicy, c.query_answer(id, 77)},
        {"", c.query_answer(id, 77)},
    };
    // Each answer in the list is tried in turn, and the record must still be invalid after each
    // one.
    for (const auto &r : refused) {
        c.deliver(r.chain, r.text);
        EXPECT_EQ(info().valid, 0) << r.chain << " " << r.text;
    }
    std::string answer = c.query_answer(id, 77);
    // The answer also carrying its own reply-id is a request: ignored.
    std::string with_reply_id = answer;
    // Position 1 is just after the opening brace, so the key becomes the first member of the
    // object.
    with_reply_id.insert(1, R"("reply-id":"5",)");
    c.deliver(c.kDm, with_reply_id);
    EXPECT_EQ(info().valid, 0);

    c.deliver(c.kDm, answer);
    ASSERT_EQ(info().valid, 1);
    EXPECT_EQ(info().campaign.id, 77u);
    EXPECT_EQ(info().campaign.component_cnt, 2u);
    EXPECT_EQ(info().stage, HMI_STAGE_RUNNING);
    // The threshold comes from the state_of_charge policy's percentage of 30 in query_answer.
    EXPECT_EQ(info().soc_threshold, 30);
    // This answer uses query_answer's default downloaded=true. Package a is already at target 2
    // (download state 4, update state 2, both at 100). Package b is downloaded (state 2, 100) but
    // not yet updated.
    const hmi_component &a = info().components[0], &b = info().components[1];
    EXPECT_EQ(std::vector<int>({a.download_state, a.download_progress, a.update_state, a.update_progress}),
              std::vector<int>({4, 100, 2, 100}));
    EXPECT_EQ(std::vector<int>({b.download_state, b.download_progress, b.update_state, b.update_progress}),
              std::vector<int>({2, 100, 0, 0}));
    EXPECT_STREQ(b.current_version, "4");
}

TEST(Campaign, ReadyDownloadAsksOnceThenConsentsAtOnce) {
    Campaign c;
    auto &rec = Record::get();
    // consent=false puts download-consent state 1 into the list, so the ready-download below must
    // prompt.
    c.adopt(7, false, false);
    rec.reset();
    rec.answer_download = 1;
    // From a peer other than the DM client nothing happens.
    c.deliver(c.kOther, ready_download(7));
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(rec.sent.empty());

    c.deliver(c.kDm, ready_download(7));
    // The agent prompts first. The synchronous answer then consents and reports 0 % before the
    // update-status goes out.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"OnConfirmDownload b", "OnDownloadProgressChanged b 0"}));
    auto consent = rec.sent_of("orvix.update-status");
    ASSERT_EQ(consent.size(), 1u);
    EXPECT_EQ(consent[0].to_nodeagent, 1);
    EXPECT_EQ(consent[0].text,
              R"({"type":"orvix.update-status","body":{"package":{"name":"b","version":"5","status":"DOWNLOAD_CONSENT"}}})");
    EXPECT_EQ(info().download_consent, 1);
    // A second package: consent goes out at once, no prompt.
    c.deliver(c.kDm, ready_download(7, "a", "/ECU/A"));
    EXPECT_EQ(rec.count("OnConfirmDownload b"), 1u);
    EXPECT_EQ(rec.sent_of("orvix.update-status").size(), 2u);
    // Another campaign: rejected, the campaign list is asked for at once.
    size_t queries = rec.sent_of("orvix.query-updates").size();
    // Campaign 8 is not the adopted 7, so no consent is sent and a forced list query goes out
    // instead.
    c.deliver(c.kDm, ready_download(8));
    EXPECT_EQ(rec.sent_of("orvix.update-status").size(), 2u);
    EXPECT_EQ(rec.sent_of("orvix.query-updates").size(), queries + 1);
}

// Each case checks the host call and the slot of package b (index 1) after one download report.
TEST(Campaign, DownloadReportsGiveProgressAndFailures) {
    const struct {
        long done, expected;
        const char *stage, *error;
        std::string call;
        int state, progress;
    } cases[] = {
        // The slot gets the campaign's percent: package "a" is already at its target (100 %).
        {500, 1000, "DS_DOWNLOAD", "DLE_NONE", "OnDownloadProgressChanged b 75", 1, 50},
        {999, 1000, "DS_DOWNLOAD", "DLE_NONE", "OnDownloadProgressChanged b 99", 1, 99},
        {1000, 1000, "DS_DOWNLOAD", "DLE_NONE", "OnDownloadProgressChanged b 100", 2, 100},
        {INT64_MAX - 1, INT64_MAX, "DS_DOWNLOAD", "DLE_NONE", "OnDownloadProgressChanged b 99", 1, 99},
        {10, 1000, "DS_FAILED", "DLE_VERIFY", "OnDownloadFailed", 0, 0},
        {0, 1000, "DS_DOWNLOAD", "DLE_NONE", "", 0, 0},
    };
    // A fresh Campaign per case, because adopt and the reports change the shared record.
    for (const auto &k : cases) {
        Campaign c;
        c.adopt(7, false, true, false);
        Record::get().reset();
        c.deliver(c.kDm, download_report(k.done, k.expected, k.stage, k.error));
        auto calls = Record::get().calls;
        EXPECT_EQ(calls, k.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.call}) << k.done;
        EXPECT_EQ(info().components[1].download_state, k.state) << k.done;
        EXPECT_EQ(info().components[1].download_progress, k.progress) << k.done;
        // From another peer: nothing.
        Record::get().reset();
        c.deliver(c.kOther, download_report(k.done, k.expected, k.stage, k.error));
        EXPECT_TRUE(Record::get().calls.empty());
    }
}

TEST(Campaign, TimeWindowWithoutStartInstallsNowAndBookingSurvivesARestart) {
    Campaign c;
    auto &rec = Record::get();
    c.adopt(7);
    rec.reset();
    rec.answer_install = 6;
    c.deliver(c.kDm, time_window(7, "tw-1"));
    // answer_install 6 makes the confirm prompt install at once, which brings up the busy prompt.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"OnConfirmUpdate", "OnShowUpdateBusyPrompt"}));
    // No policy reference stored: no reset; the window answers the daemon's request.
    EXPECT_EQ(rec.sent_types(), std::vector<std::string>{"orvix.time-window"});
    EXPECT_EQ(rec.sent[0].text, R"({"type":"orvix.time-window","reply-to":"tw-1","body":{"instant":true,"duration":900}})");
    EXPECT_EQ(rec.sent[0].to_nodeagent, 1);
    EXPECT_EQ(info().is_install_consent, 1);
    EXPECT_EQ(info().campaign.last_appoint.status, 5);
    // With a stored reference the reset goes first.
    rec.reset();
    // With a stored reference, re-running action 6 sends the policy-check-reset before the window.
    copy_text(info().policy_reference, sizeof info().policy_reference, "ref-3", 511);
    hmi_simulator(6, 0, 15);
    EXPECT_EQ(rec.sent_types(), (std::vector<std::string>{"orvix.policy-check-reset", "orvix.time-window"}));
    EXPECT_EQ(rec.sent[0].text, R"({"type":"orvix.policy-check-reset","body":{"reference":"ref-3"}})");

    // Booking 30 minutes ahead at 10:00:45 UTC.
    rec.reset();
    // tm_mon 11 is December and timegm reads the fields as UTC. The expected start of 10:30:00
    // rather than 10:30:45 shows the seconds are dropped. The end comes one hour after the start.
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 10;
    t.tm_sec = 45;
    g_wall = timegm(&t);
    hmi_simulator(7, 30, 0);
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].text,
              R"({"type":"orvix.time-window","reply-to":"tw-1","body":{"instant":false,"start-time":"2026-12-14T10:30:00.000Z",)"
              R"("end-time":"2026-12-14T11:30:00.000Z","time-zone":"UTC","confirmation":{"confirmed":false},"interval":{"seconds":30}}})");
    EXPECT_EQ(info().booked, 1);
    int id = 0, flag = 0;
    char word[HMI_INFO_PATH_SIZE] = "";
    // File 2 holds the campaign id, the booked flag and the reply id, here 7, 1 and "tw-1".
    ASSERT_EQ(read_info(HMI_INFO_FILE_PATH_2, &id, &flag, word), 0);
    EXPECT_EQ(std::make_tuple(id, flag, std::string(word)), std::make_tuple(7, 1, std::string("tw-1")));

    // After a restart the reply id comes from hmi_info_2; without it no window goes out.
    info().time_window_reply_id[0] = '\0';
    rec.reset();
    hmi_simulator(6, 0, 15);
    ASSERT_EQ(rec.sent_of("orvix.time-window").size(), 1u);
    EXPECT_EQ(text_at(rec.sent_of("orvix.time-window")[0].json().get(), {"reply-to"}), "tw-1");
    // With both the file and the in-memory id gone, action 6 sends no window and leaves the
    // consent at 0. It still shows the busy prompt once.
    persistent_file_delete(HMI_INFO_FILE_PATH_2);
    info().is_install_consent = 0;
    rec.reset();
    hmi_simulator(6, 0, 15);
    EXPECT_TRUE(rec.sent_of("orvix.time-window").empty());
    EXPECT_EQ(info().is_install_consent, 0);
    EXPECT_EQ(rec.count("OnShowUpdateBusyPrompt"), 1u);
}

TEST(Campaign, TimeWindowWithStartTimeKeepsTheStandardBrokenDownTime) {
    Campaign c;
    c.table.OnAppointmentUpdate = on_appointment;
    c.adopt(7);
    Record::get().reset();
    c.deliver(c.kDm, time_window(7, "tw-2", "2026-12-24T18:45:00Z"));
    EXPECT_EQ(Record::get().calls, std::vector<std::string>{"OnAppointmentUpdate"});
    const struct tm &t = info().campaign.last_appoint.tm;
    // tm_year 126 and tm_mon 11 follow the struct tm convention (years since 1900, months from 0)
    // for 2026-12-24.
    EXPECT_EQ(info().campaign.last_appoint.status, 6);
    EXPECT_EQ(std::vector<int>({t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min}),
              std::vector<int>({126, 11, 24, 18, 45}));
    EXPECT_EQ(info().appointment_flag, 1);
}

TEST(Campaign, TimeWindowBeforeAdoptionIsRemembered) {
    Campaign c;
    c.deliver(c.kDm, time_window(9, "tw-3"));
    // flag starts at 5 so that reading 0 proves the file wrote it.
    int id = 0, flag = 5;
    char word[HMI_INFO_PATH_SIZE] = "";
    ASSERT_EQ(read_info(HMI_INFO_FILE_PATH_2, &id, &flag, word), 0);
    EXPECT_EQ(std::make_tuple(id, flag, std::string(word)), std::make_tuple(9, 0, std::string("tw-3")));
    // The same campaign again, now with a start time: booked.
    c.table.OnAppointmentUpdate = on_appointment;
    // The same campaign 9 with a start time counts as a booking, and the newer reply id "tw-4"
    // replaces "tw-3".
    c.deliver(c.kDm, time_window(9, "tw-4", "2026-12-24T18:45:00Z"));
    EXPECT_EQ(info().booked, 1);
    EXPECT_STREQ(info().time_window_reply_id, "tw-4");
    EXPECT_EQ(Record::get().count("OnAppointmentUpdate"), 1u);
}

TEST(Campaign, PolicyFailurePromptContinueAndCancel) {
    for (int answer : {8, 5, 2}) {
        Campaign c;
        auto &rec = Record::get();
        // instant=true adopts with an instant window.
        c.adopt(7, true);
        rec.reset();
        rec.answer_policy = answer;
        // Only the policy agent may answer.
        c.deliver(c.kDm, policy_update(false));
        EXPECT_TRUE(rec.calls.empty());
        // Gives the cancel path a reply id, which shows up as "reply-to":"w" in the clear request.
        info().time_window_reply_id[0] = 'w';
        c.deliver(c.kPolicy, policy_update(false));
        ASSERT_FALSE(rec.calls.empty());
        EXPECT_EQ(rec.calls[0], "OnPolicyFailedPrompt " + std::to_string(HMI_POLICY_FAIL_SPEED) + " 1");
        EXPECT_STREQ(info().policy_reference, "ref-9");
        // Continuing (8) sends the reset first because "ref-9" is now stored, then a session
        // request, and shows the busy prompt. Cancelling (5 or 2) sends only a window clear and
        // withdraws install consent.
        if (answer == 8) {
            EXPECT_EQ(rec.sent_types(), (std::vector<std::string>{"orvix.policy-check-reset", "orvix.session-request"}));
            EXPECT_EQ(rec.sent[1].text, R"({"type":"orvix.session-request","body":{"server-check":false}})");
            EXPECT_EQ(rec.count("OnShowUpdateBusyPrompt"), 1u);
        } else {
            ASSERT_EQ(rec.sent.size(), 1u);
            EXPECT_EQ(rec.sent[0].text, R"({"type":"orvix.time-window","reply-to":"w","body":{"clear":true}})");
            EXPECT_EQ(info().is_install_consent, 0);
        }
    }
}

TEST(Campaign, SimulatorActions) {
    Campaign c;
    auto &rec = Record::get();
    LogCapture log;
    // Nothing adopted: accepting a download changes nothing.
    hmi_simulator(1, 0, 0);
    EXPECT_TRUE(rec.sent.empty());
    c.adopt(7);
    rec.reset();
    hmi_simulator(2, 0, 0);
    EXPECT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].text, R"({"type":"orvix.download-postponed","body":{}})");
    EXPECT_EQ(info().download_consent, 0);
    rec.reset();
    // Actions 3, 4 and 5 are each logged as invalid input and send nothing, so the log count is 3.
    for (int action : {3, 4, 5})
        hmi_simulator(action, 0, 0);
    EXPECT_EQ(log.count("Invalid qm7 hmi_simulator input !"), 3u);
    EXPECT_TRUE(rec.sent.empty());
}

TEST(Campaign, CompletionWaitsForTheLockOutInformation) {
    Campaign c;
    auto &rec = Record::get();
    c.adopt(7, true);
    // Both files name campaign 7 in the id/flag/word layout that read_info parses. The final
    // checks show they still exist after success.
    std::fstream(HMI_INFO_FILE_PATH, std::ios::out) << "7\n0\n\n";
    std::fstream(HMI_INFO_FILE_PATH_2, std::ios::out) << "7\n1\nx\n";
    rec.reset();
    // Only the update agent of the package reports its status.
    c.deliver(c.kDm, update_status("b", "/ECU/B", "INSTALL_COMPLETED"));
    // Neither the DM client nor /ECU/A's update agent can report on package b. Only /ECU/B's agent
    // can, and that report sets last_result to 1 but shows no success yet.
    c.deliver(R"([{"ua":"/ECU/A"}])", update_status("b", "/ECU/B", "INSTALL_COMPLETED"));
    EXPECT_TRUE(rec.calls.empty());
    c.deliver(R"([{"ua":"/ECU/B"}])", update_status("b", "/ECU/B", "INSTALL_COMPLETED"));
    EXPECT_EQ(rec.calls, std::vector<std::string>{"OnUpdateStatusChanged b 2"});
    EXPECT_EQ(info().last_result, 1);
    // The lock-out information counts only as the answer to this agent's request.
    std::string lock = R"({"type":"orvix.quelvin.lock-out-info","reply-to":"%s","body":{"enabled":false,"failed":false}})";
    // Works on a copy of the template, so each call replaces its own "%s".
    auto with = [&](const std::string &id) { return std::string(lock).replace(lock.find("%s"), 2, id); };
    c.deliver(c.kSystem, with("123"));
    EXPECT_EQ(rec.count("OnUpdateSuccess"), 0u);
    sendQueryLockOutInfoToSA();
    std::string id = c.last_reply_id("orvix.quelvin.lock-out-info");
    EXPECT_EQ(rec.sent_of("orvix.quelvin.lock-out-info")[0].to_nodeagent, 0);
    // The right reply id from the DM client rather than the system agent does not count.
    c.deliver(c.kDm, with(id));
    EXPECT_EQ(rec.count("OnUpdateSuccess"), 0u);
    c.deliver(c.kSystem, with(id));
    // Delivered twice to show that a repeated answer does not report success again.
    c.deliver(c.kSystem, with(id));
    EXPECT_EQ(rec.count("OnUpdateSuccess"), 1u);
    EXPECT_EQ(info().valid, 0);
    EXPECT_NE(persistent_file_exist(HMI_INFO_FILE_PATH), 0);
    EXPECT_NE(persistent_file_exist(HMI_INFO_FILE_PATH_2), 0);
}

TEST(Campaign, AbortFailuresAndComponentLookup) {
    Campaign c;
    auto &rec = Record::get();
    c.adopt(7, true);
    // Both texts must match: type /ECU/A with the name of the other package is no component.
    int index = -1;
    // Returns 1 only when both type and name match, and then writes the index. A null type matches
    // by name alone and finds a at 0.
    EXPECT_EQ(find_pkg("/ECU/A", "b", &index), 0);
    EXPECT_EQ(find_pkg("/ECU/B", "b", &index), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(find_pkg(nullptr, "a", &index), 1);
    EXPECT_EQ(index, 0);
    rec.reset();
    c.deliver(R"([{"ua":"/ECU/B"}])", update_status("b", "/ECU/B", "INSTALL_ABORTED"));
    EXPECT_EQ(rec.calls, std::vector<std::string>{"OnUpdateStatusChanged b 3"});
    EXPECT_EQ(info().components[1].update_state, 3);
    // An aborted install sets update state 3 and last_result 2.
    EXPECT_EQ(info().last_result, 2);
}

// One update agent may carry several packages of a campaign, and reports on packages outside it: a
// report is credited to the component its type and its name both name, never to the first one of the
// agent's type.
TEST(Campaign, OneUpdateAgentWithTwoPackages) {
    Campaign c;
    auto &rec = Record::get();
    panelbridge::periodic_reset();
    ASSERT_EQ(send_query_updates(1), 1);
    std::string answer = Campaign::query_answer(c.last_reply_id("orvix.query-updates"), 7);
    // Replaces the first "/ECU/B", which is b's type, so both packages share the type /ECU/A.
    answer.replace(answer.find("/ECU/B"), 6, "/ECU/A");
    c.deliver(c.kDm, answer);
    ASSERT_EQ(info().campaign.id, 7u);
    ASSERT_STREQ(info().components[1].type, "/ECU/A");
    // Kept to show that reports for b never touch a's slot.
    const int a_state = info().components[0].update_state;

    rec.reset();
    c.deliver(R"([{"ua":"/ECU/A"}])", update_status("b", "/ECU/A", "INSTALL_ABORTED"));
    EXPECT_EQ(rec.calls, std::vector<std::string>{"OnUpdateStatusChanged b 3"});
    EXPECT_EQ(info().components[1].update_state, 3);
    EXPECT_EQ(info().components[0].update_state, a_state);

    rec.reset();
    // "older" names no component of the campaign, so the report is dropped rather than credited to
    // a.
    c.deliver(R"([{"ua":"/ECU/A"}])", update_status("older", "/ECU/A", "INSTALL_COMPLETED"));
    EXPECT_TRUE(rec.calls.empty()) << "a package outside the campaign";
    EXPECT_EQ(info().components[0].update_state, a_state);
    EXPECT_EQ(info().components[1].update_state, 3);
}

TEST(Campaign, EndedCampaignResultCountsTargetVersions) {
    const struct {
        const char *current_b;
        const char *call;
    } cases[] = {{"5", "OnUpdateSuccess"}, {"4", "OnUpdateFailed"}};
    for (const auto &k : cases) {
        Campaign c;
        c.adopt(7, true);
        // With both flags set, show_campaign_result reports from versions. a is already at target
        // 2, so b's current version alone decides between success and failure.
        info().campaign_ended = 1;
        info().ota_mode_exit = 1;
        copy_text(info().components[1].current_version, 64, k.current_b, 62);
        Record::get().reset();
        show_campaign_result(0);
        EXPECT_EQ(Record::get().calls, std::vector<std::string>{k.call}) << k.current_b;
        EXPECT_EQ(info().valid, 0);
    }
}

TEST(Periodic, EndOfCampaignForcesOtaModeAndTheNextCycleEndsTheThread) {
    Campaign c;
    auto &rec = Record::get();
    c.adopt(7, true);
    // Adoption with install consent starts the 30-second thread.
    ASSERT_TRUE(panelbridge::delay30_running()); // adopted with install consent
    rec.reset();
    // Only the DM client announces the end.
    std::string end = R"({"type":"orvix.campaign-update","body":{"event":"END","campaign":{"id":"7"}}})";
    c.deliver(c.kOther, end);
    EXPECT_EQ(info().campaign_ended, 0);
    c.deliver(c.kDm, end);
    EXPECT_EQ(info().campaign_ended, 1);
    // The END from the DM client sends the first OTA-mode request at once, addressed with
    // to_nodeagent 0.
    ASSERT_EQ(rec.sent_of("orvix.ota-mode-request").size(), 1u);
    EXPECT_EQ(rec.sent_of("orvix.ota-mode-request")[0].to_nodeagent, 0);
    // The next cycle, 30 s later, sends both requests again, sets ota_retry_done and ends.
    g_wall += 31;
    g_delay_ms += 31000;
    EXPECT_TRUE(eventually([] { return !panelbridge::delay30_running(); }));
    EXPECT_EQ(panelbridge::ota_retry_done(), 1);
    EXPECT_EQ(rec.sent_of("orvix.ota-mode-request").size(), 2u);
    // The vehicle still reports OTA mode: the result is shown all the same.
    std::string id = c.last_reply_id("orvix.ota-mode-request");
    rec.reset();
    // exit false still shows the result. It is a failure because b remains at version 4, as in the
    // ended-campaign case above.
    c.deliver(c.kSystem, R"({"type":"orvix.ota-mode-request","reply-to":")" + id + R"(","body":{"exit":false}})");
    EXPECT_EQ(rec.count("OnUpdateFailed"), 1u);
}

TEST(Periodic, SpacingAndForce) {
    Campaign c;
    // First call at t=0 sends. At t=10 the unforced call is refused, but the forced one sends and
    // restarts the spacing. So t=39 is refused and t=40 sends.
    EXPECT_EQ(send_query_updates(0), 1);
    g_wall += 10;
    EXPECT_EQ(send_query_updates(0), 0);
    EXPECT_EQ(send_query_updates(1), 1);
    g_wall += 29;
    EXPECT_EQ(send_query_updates(0), 0);
    g_wall += 1;
    EXPECT_EQ(send_query_updates(0), 1);
    // A clock set back holds the request until it has passed the last send by 30 s again.
    g_wall -= 100;
    EXPECT_EQ(send_query_updates(0), 0);
    // Without the DM client even a forced request returns 0.
    panelbridge::set_dm_present(0);
    EXPECT_EQ(send_query_updates(1), 0);
}

TEST(Periodic, PolicyQueryBodyAndTheSixtySecondThread) {
    Campaign c;
    auto &rec = Record::get();
    send_policy_check_message("b", "/ECU/B", "5", 20, 1);
    ASSERT_EQ(rec.sent.size(), 1u);
    auto q = rec.sent[0].json();
    std::string ref = text_at(q.get(), {"body", "reference"});
    // "satisfied" goes out as the string "false", the speed limit as kmph 20, and the slashes of
    // the type are escaped. The reference is generated, so it is read back from the sent text.
    EXPECT_EQ(rec.sent[0].text,
              R"({"type":"orvix.hmi-policy-check-query","body":{"satisfied":"false","scope":"package","reference":")" + ref +
                  R"(","stage":"update","policies":[{"type":"quelvin:vehicle_speed","kmph":20}],)"
                  R"("package":{"name":"b","type":"\/ECU\/B","version":"5"}}})");
    EXPECT_EQ(rec.sent[0].to_nodeagent, 0);
    // An unsatisfied answer in stage 3 starts the 60-s thread, which asks once after a minute.
    c.adopt(7);
    rec.reset();
    // This stage makes the policy answer drive the delayed query and the install prompt.
    info().stage = HMI_STAGE_CHECK_INSTALL_POLICY_REQ;
    std::string answer = R"({"type":"orvix.hmi-policy-check-update","body":{"package":{"name":"b","version":"5"},)"
                         R"("reference":"1","stage":"update","satisfied":false}})";
    c.deliver(c.kPolicy, answer);
    ASSERT_TRUE(panelbridge::delay60_running());
    // Only the delay clock moves. 61 s lets the 60-second thread send its single query and exit.
    g_delay_ms += 61000;
    EXPECT_TRUE(eventually([] { return !panelbridge::delay60_running(); }));
    auto sent = rec.sent_of("orvix.hmi-policy-check-query");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text_at(sent[0].json().get(), {"body", "package", "name"}), "b");
    // A satisfied answer in stage 3: the install prompt.
    rec.reset();
    // find("false") hits the only occurrence, the "satisfied" value, so this is the same answer
    // satisfied.
    c.deliver(c.kPolicy, std::string(answer).replace(answer.find("false"), 5, "true"));
    EXPECT_EQ(rec.calls, std::vector<std::string>{"OnConfirmUpdate"});
    EXPECT_EQ(info().stage, HMI_STAGE_RUNNING);
}

TEST(Periodic, StopEndsTheDelayThreads) {
    Campaign c;
    c.adopt(7, true);
    info().stage = HMI_STAGE_CHECK_INSTALL_POLICY_REQ;
    // Starts the 60-second thread directly, alongside the 30-second one that adoption with consent
    // started.
    panelbridge::delay60_start("b", "", "5");
    ASSERT_TRUE(panelbridge::delay30_running());
    ASSERT_TRUE(panelbridge::delay60_running());
    // The delays run on the fixture's clock, which stands still: a stop that waited for them would never
    // come back (and the test would end at its time-out), so coming back is what shows they were cut.
    hmi_client_stop();
    EXPECT_FALSE(panelbridge::delay30_running());
    EXPECT_FALSE(panelbridge::delay60_running());
    // Once stopped, no thread starts until the next start.
    panelbridge::delay30_start();
    EXPECT_FALSE(panelbridge::delay30_running());
}

TEST(Agent, RestoreAsksForTheCampaignListAndStartsTheThirtySecondThread) {
    Campaign c;
    // Stops the fixture's agent so that agent_init can run again against the restored file.
    hmi_client_stop();
    // Writes campaign 42 with flag 0 to the info file, as if it had been left from an earlier run.
    std::ofstream(c.info_path()) << "42\n0\n\n";
    Record::get().reset();
    // Clears the query spacing so the restore's query is not held by the fixture's earlier one.
    panelbridge::periodic_reset();
    ASSERT_EQ(agent_init(&c.config), 0);
    EXPECT_EQ(Record::get().sent_of("orvix.query-updates").size(), 1u);
    EXPECT_TRUE(panelbridge::delay30_running());
}

} // namespace
} // namespace pbtest
