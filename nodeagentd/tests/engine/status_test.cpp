// Status recording as the server sees it (each report a Generic Alert of its own session), and the
// user's choices with their expiry, postponement limit, blanket consent and silent installation.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "core/update_message.h"
#include "engine_fixture.h"
#include "session/report_queue.h"
#include "tree/node/node_internal.h"

using namespace enginetest;

namespace {

struct StatusTest : EngineTest {
    update_info *info = nullptr;
    void SetUp() override {
        EngineTest::SetUp();
        add_package("p");
        package_context *p = context_package("p");
        ASSERT_NE(p, nullptr);
        info = &p->info;
        server->clear_records();
    }
    int fail_count() { return get_int(state("p", "/FailCount"), 0); }
};

TEST_F(StatusTest, ProgressIsReportedInStepsOfTenOrWhenItFalls) {
    pui_status_progress("progress", info, 252, -1, 20, nullptr);
    const size_t base = alert_count();
    EXPECT_EQ(get_int(state("p", "/Progress")), 20);
    struct Step {
        int progress;
        bool sent;
        int stored;
    } steps[] = {{25, false, 20}, {31, true, 31}, {15, true, 15}};
    size_t expected = base;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.progress);
        pui_status_progress("progress", info, 252, -1, s.progress, nullptr);
        expected += s.sent;
        EXPECT_EQ(alert_count(), expected);
        EXPECT_EQ(get_int(state("p", "/Progress")), s.stored);
    }
    // Without server download reports progress alone is neither saved nor sent; with a state change it is.
    tree->update_context->flags &= static_cast<uint16_t>(~UC_SERVER_DOWNLOAD_REPORT);
    pui_status_progress("progress", info, 252, -1, 90, nullptr);
    EXPECT_EQ(alert_count(), expected);
    EXPECT_EQ(get_int(state("p", "/Progress")), 15);
    pui_status_progress("progress", info, 252, 40, 95, nullptr);
    EXPECT_EQ(alert_count(), expected + 1);
    EXPECT_EQ(get_int(state("p", "/Progress")), 95);
}

// The progress a report carried is the one the package holds after a reload: a step too small to be
// reported alone (97 to 100) goes out with the next state change and is recorded with it, so the
// reports after a reload do not fall back to 97.
TEST_F(StatusTest, AReportedProgressOutlivesAReload) {
    pui_status_progress("download progress", info, 252, 30, 97, nullptr);
    pui_status_progress("download progress", info, 252, 30, 100, nullptr);
    EXPECT_EQ(get_int(state("p", "/Progress")), 97);  // neither reported nor recorded
    const size_t n = alert_count();
    pui_status("download completed", info, 252, 40, nullptr);
    EXPECT_EQ(alert_count(), n + 1);
    EXPECT_EQ(get_int(state("p", "/Progress")), 100);
    package_context *p = reload_package(tree, "p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->info.progress, 100);
}

TEST_F(StatusTest, FailuresAreCountedOncePerReportAndMessagesSentOnce) {
    pui_failure("first", info, make_update_message(8));
    EXPECT_EQ(alerts().back(), "451");
    EXPECT_EQ(fail_count(), 1);
    EXPECT_EQ(get_int(state("p", "/Error/State")), 80);
    const size_t n = alert_count();
    // Nothing changed and nothing undelivered: not sent, not counted.
    pui_failure("again", info, make_update_message(8));
    EXPECT_EQ(alert_count(), n);
    EXPECT_EQ(fail_count(), 1);
    EXPECT_NE(log.text().find("Unchanged error message: Update agent time out"), std::string::npos);
    // A new message is a new report.
    pui_failure("other", info, make_update_message(12));
    EXPECT_EQ(alert_count(), n + 1);
    EXPECT_EQ(fail_count(), 2);
    const auto msgs = server->oma_messages();
    EXPECT_NE(msgs.back().body.find("<Message>No more tries left to update</Message>"), std::string::npos);

    // The same progress message twice is sent once.
    pui_status("note", info, 252, 30, make_update_message(25));
    const size_t m = alert_count();
    pui_status("note", info, 252, 30, make_update_message(25));
    EXPECT_EQ(alert_count(), m);
}

TEST_F(StatusTest, FailureStateKeepsDataOnlyWhenEverythingIsDownloaded) {
    EXPECT_EQ(pui_failure_state(info), 80);
    EXPECT_EQ(pui_success_state(info), 100);
    info->binaries[0]->flags |= DB_DOWNLOADED;
    EXPECT_EQ(pui_failure_state(info), 70);
    EXPECT_EQ(pui_success_state(info), 90);
    info->flags &= static_cast<uint8_t>(~UI_DOWNLOAD_SET_UP);
    EXPECT_EQ(pui_failure_state(info), 80);
}

TEST_F(StatusTest, WithoutCorrelatorOnlyTheRecordKeepsTheMessage) {
    update_info bare{};
    bare.tree = tree;
    bare.package = const_cast<char *>("ghost");
    EXPECT_EQ(pui_full_status("x", &bare, 451, 80, -1, 1, -1, json_object_new_object(), make_update_message(4)), 0);
    EXPECT_STREQ(bare.report.message, "Can not set up primary version download");
    free(bare.report.message);
    EXPECT_EQ(alert_count(), 0u);
    EXPECT_EQ(chr("./FUMO/ghost/Ext/State/Error/Message"), "<missing>");
}

TEST_F(StatusTest, AnAbortIsAcknowledgedOnce) {
    set_bool(state("p", "/Aborted"), true);
    EXPECT_EQ(pui_full_status("after abort", info, 252, -1, -1, 1, -1, nullptr, nullptr), 1);
    EXPECT_EQ(alert_count(), 1u);
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, state("p", "/AckAborted").c_str(), 0, 0), 1);
    EXPECT_EQ(pui_full_status("later", info, 252, -1, -1, 1, -1, nullptr, nullptr), 0);
    EXPECT_EQ(alert_count(), 1u);
}

// A choice recorded through the general recorder, returning its result.
int choose(update_info *info, int choice, int64_t duration) {
    return pui_full_status("choice", info, 252, -1, -1, choice, duration, nullptr, nullptr);
}

TEST_F(StatusTest, ConsentExpiresAfterItsDuration) {
    const time_t now = time(nullptr);
    choose(info, USER_CONSENT, 0);
    EXPECT_EQ(nodeagent_node_find_time_wd(tree, "./DADiz/ConsentExpiration", 0, 0), 86400);
    time_t expires = nodeagent_node_find_time_wd(tree, state("p", "/UserSetExpires").c_str(), 0, 0);
    EXPECT_GE(expires, now + 86400);
    EXPECT_LE(expires, now + 86402);
    EXPECT_EQ(get_int(state("p", "/User")), USER_CONSENT);
    EXPECT_EQ(tree->update_task != nullptr, true);

    // Again without the re-apply bit: nothing recorded. With it: the expiry restarts.
    choose(info, USER_CONSENT, 1500);
    EXPECT_EQ(nodeagent_node_find_time_wd(tree, state("p", "/UserSetExpires").c_str(), 0, 0), expires);
    choose(info, USER_CONSENT | USER_CHOICE_REAPPLY, 1500);
    expires = nodeagent_node_find_time_wd(tree, state("p", "/UserSetExpires").c_str(), 0, 0);
    EXPECT_GE(expires, now + 2);
    EXPECT_LE(expires, now + 4);
    int blocked = -1;
    int64_t until = 0;
    EXPECT_EQ(pui_update_user_state(info, &blocked, &until), USER_CONSENT);
    EXPECT_EQ(blocked, 0);
    EXPECT_EQ(until, expires);
    // Expired.
    set_int64(state("p", "/UserSetExpires"), 0);
    ASSERT_EQ(nodeagent_node_save_time(tree, state("p", "/UserSetExpires").c_str(), 0, now - 10, nullptr), 0);
    EXPECT_EQ(pui_update_user_state(info, &blocked, &until), USER_CONSENT_EXPIRED);
    EXPECT_EQ(until, 0);
}

TEST_F(StatusTest, TheLastAllowedPostponementBecomesADenial) {
    set_int("./DADiz/Config/MaxPostponeCount", 2);
    EXPECT_EQ(choose(info, USER_POSTPONED, 60000), 1);  // a changed /User forces the report
    EXPECT_EQ(info->delays_left, 1);
    int blocked = 0;
    EXPECT_EQ(pui_update_user_state(info, &blocked, nullptr), USER_POSTPONED);
    EXPECT_EQ(blocked, 1);
    EXPECT_EQ(choose(info, USER_POSTPONED | USER_CHOICE_REAPPLY, 60000), 1);
    EXPECT_EQ(info->delays_left, -1);
    EXPECT_EQ(info->user_state, USER_DENIED);
    EXPECT_EQ(get_int(state("p", "/User")), USER_DENIED);
    EXPECT_EQ(get_int(state("p", "/Alert")), 451);
    EXPECT_EQ(get_int(state("p", "/Error/State")), 10);
    EXPECT_EQ(chr(state("p", "/Error/Message")), "Maximum postpone attempts reached");
    EXPECT_EQ(get_int(state("p", "/PostponeCount")), 2);
}

TEST_F(StatusTest, BlanketConsentSilentInstallationAndAWithdrawnConsent) {
    set_bool("./DADiz/Config/BlanketDownloadConsent", true);
    int blocked = 0;
    EXPECT_EQ(pui_update_user_state(info, &blocked, nullptr), USER_BLANKET_CONSENT);
    choose(info, USER_BLANKET_CONSENT, -1);
    EXPECT_EQ(pui_update_user_state(info, &blocked, nullptr), USER_BLANKET_CONSENT);
    // Withdrawn: the stored blanket consent no longer counts.
    set_bool("./DADiz/Config/BlanketDownloadConsent", false);
    EXPECT_EQ(pui_update_user_state(info, &blocked, nullptr), USER_NO_CHOICE);
    set_bool("./DADiz/Config/BlanketDownloadConsent", true);
    choose(info, USER_DENIED, -1);
    EXPECT_EQ(pui_update_user_state(info, &blocked, nullptr), USER_DENIED);
    EXPECT_EQ(blocked, 1);
    choose(info, USER_POSTPONED, 60000);
    EXPECT_EQ(pui_update_user_state(info, &blocked, nullptr), USER_POSTPONED);
    EXPECT_EQ(blocked, 1);

    set_json("./FUMO/p/Ext/State/urn%3Acorr%3Ap/Policies", R"([{"type":"SILENT_INSTALLATION"}])");
    rebuild_context(tree);
    EXPECT_EQ(pui_update_user_state(&find_package_context(tree, "p", 1)->info, &blocked, nullptr), USER_SILENT);

    for (int s = 0; s <= 7; ++s)
        EXPECT_EQ(user_choice_open(s), s == 1 || s == 3 || s == 5 || s == 7) << s;
}

// A process killed between writing a package's status and queueing its report (or between ending the
// record and the report that carries the end) left a status the server was never told: the first
// update task after the restart reports it once; a status already reported is not sent again.
TEST_F(StatusTest, AStatusLeftUnreportedByAKilledProcessIsReportedAfterTheRestart) {
    struct Case {
        const char *name;
        void (*left)(StatusTest &);
        const char *alert;  // the alert sent after the restart, nullptr: none
    } const cases[] = {
        {"nothing left", [](StatusTest &) {}, nullptr},
        {"a new state", [](StatusTest &t) {
             t.set_int(t.state("p", "/Alert"), 251);
             t.set_int(t.state("p", "/Error/State"), 90);
         }, "251"},
        {"a new message", [](StatusTest &t) {
             nodeagent_node_save_chr(t.tree, t.state("p", "/Error/Message").c_str(), 0, "Update policy response needed", nullptr);
         },
         "252"},
        {"the record's end", [](StatusTest &t) { t.set_bool(t.state("p", "/Ended"), true); }, "252"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rebuild_context(tree);
        info = &context_package("p")->info;
        pui_status("before the cut", info, 252, 40, make_update_message(25));
        c.left(*this);
        rebuild_context(tree);  // the restarted process loads the record from the tree
        info = &context_package("p")->info;
        const size_t before = alert_count();
        EXPECT_EQ(pui_report_unsent(info), c.alert ? 1 : 0);
        ASSERT_EQ(alert_count(), before + (c.alert ? 1 : 0));
        if (c.alert) {
            EXPECT_EQ(alerts().back(), c.alert);
        }
        EXPECT_EQ(pui_report_unsent(info), 0);  // reported once
        EXPECT_EQ(nodeagent_node_find_bool_wd(tree, state("p", "/ReportEnded").c_str(), 0, 0),
                  nodeagent_node_find_bool_wd(tree, state("p", "/Ended").c_str(), 0, 0));
        set_bool(state("p", "/Ended"), false);
    }
}

// The report-queue worker of the process, started once.
void start_report_workers() {
    static bool workers = (rq_init(1), true);
    (void)workers;
}

TEST_F(StatusTest, TimedReportsCarryTheStatusFields) {
    start_report_workers();
    tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
    pui_failure("queued failure", info, make_update_message(8));
    tree_flag_clear(tree, TREE_USE_REPORT_QUEUE);
    ASSERT_TRUE(server->wait_records(1, 10000));
    std::string body;
    for (auto &r : server->records())
        if (r.path == "/nodeagent/js/v1/sync/reports")
            body = r.body;
    rq_unregister(tree);
    json_object *reports = json_tokener_parse(body.c_str());
    ASSERT_NE(reports, nullptr) << body;
    json_object *report = json_object_array_get_idx(reports, 0);
    auto member = [&](const char *name) {
        json_object *v = nullptr;
        return json_object_object_get_ex(report, name, &v) ? std::string(json_object_to_json_string(v)) : "<missing>";
    };
    EXPECT_EQ(member("componentState"), "80");
    EXPECT_EQ(member("error"), "\"Update agent time out\"");
    EXPECT_EQ(member("userStatus"), "1");
    EXPECT_EQ(member("failureCount"), "1");
    EXPECT_EQ(member("updateState"), "451");
    json_object_put(reports);
}

// The status records in the report queue, oldest first, as "<id> <updateState> <ended>".
std::vector<std::string> queued_reports(nodeagent_tree_t *tree) {
    std::vector<std::string> out;
    json_object *index = load_index(tree), *list = nullptr;
    if (json_object_object_get_ex(index, "report_index", &list))
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object *r = read_report_file_json(tree, json_object_get_string(json_object_array_get_idx(list, i)));
            json_object *id = nullptr, *state = nullptr, *ended = nullptr;
            json_object_object_get_ex(r, "id", &id);
            json_object_object_get_ex(r, "updateState", &state);
            json_object_object_get_ex(r, "ended", &ended);
            out.push_back(std::string(json_object_get_string(id)) + " " + json_object_get_string(state) + " " +
                          json_object_get_string(ended));
            json_object_put(r);
        }
    json_object_put(index);
    return out;
}

// With timed reports the package's status mark (/ReportedStatus) is saved after its record is queued. A
// process killed in between left the record in the queue, which sends it anyway: the restart does not
// queue it again. A status the queue does not hold as the package's last record (another package's
// equal record does not count) is still reported, the record's end included.
TEST_F(StatusTest, TheRestartDoesNotReportAgainAStatusTheReportQueueHolds) {
    // The server refuses every report and the retry is an hour away: what is queued stays queued.
    mgmtserver::JsonService reports;
    reports.path = mgmtserver::json_service_path("reports");
    reports.fail = 1 << 30;
    server->set_json_service(reports);
    set_int("./DADiz/Config/ReportRetryDelaySec", 3600);
    tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
    add_package("q");
    const std::string mark = state("p", "/ReportedStatus");
    struct Case {
        const char *name;
        void (*left)(StatusTest &, const std::string &mark);
        const char *queued;  // the record queued after the restart, nullptr: none
    } const cases[] = {
        {"a new state queued, its mark not saved", [](StatusTest &t, const std::string &mark) {
             const std::string before = t.chr(mark);
             pui_status("queued", t.info, 251, 90, nullptr);
             nodeagent_node_save_chr(t.tree, mark.c_str(), 0, before.c_str(), nullptr);
         }, nullptr},
        {"the record's end queued, its mark not saved", [](StatusTest &t, const std::string &mark) {
             const std::string before = t.chr(mark);
             t.set_bool(t.state("p", "/Ended"), true);
             pui_refresh_status("ended", t.info);
             nodeagent_node_save_chr(t.tree, mark.c_str(), 0, before.c_str(), nullptr);
         }, nullptr},
        {"a new state written, not queued", [](StatusTest &t, const std::string &) {
             pui_status("the other package, same status", &t.context_package("q")->info, 251, 90, make_update_message(25));
             t.set_int(t.state("p", "/Alert"), 251);
             t.set_int(t.state("p", "/Error/State"), 90);
         }, "urn:corr:p 251 false"},
        {"the record's end written with its copy, not queued", [](StatusTest &t, const std::string &) {
             t.set_bool(t.state("p", "/Ended"), true);
             t.set_bool(t.state("p", "/ReportEnded"), true);
         }, "urn:corr:p 252 true"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_bool(state("p", "/Ended"), false);
        rebuild_context(tree);
        info = &context_package("p")->info;
        pui_status("before the cut", info, 252, 40, make_update_message(25));
        ASSERT_EQ(queued_reports(tree).back(), "urn:corr:p 252 false");
        c.left(*this, mark);
        rebuild_context(tree);  // the restarted process loads the records from the tree
        info = &context_package("p")->info;
        const auto before = queued_reports(tree);
        EXPECT_EQ(pui_report_unsent(info), c.queued ? 1 : 0);
        const auto after = queued_reports(tree);
        EXPECT_EQ(after.size(), before.size() + (c.queued ? 1 : 0));
        if (c.queued && !after.empty()) {
            EXPECT_EQ(after.back(), c.queued);
        }
        EXPECT_EQ(pui_report_unsent(info), 0);  // the mark now holds the status
    }
}

// Crash points of a package's last steps with timed reports: its completion recorded (251/90), then its
// record ended (the report that carries the end). The process is killed before every write on the way
// takes effect, one after the other: before each node save commits (its rename), and before each step
// of a report's submission to the queue. The restarted process (tree read again, unreported statuses
// reported, the queues registered) must bring the server to the status the tree holds: the server's last
// record of the package says what its State root says.
int crash_countdown;
int crash_hook(const char *step) {
    static const std::set<std::string> points = {"value-rename",  "element-open", "element-write", "element-sync",
                                                 "index-open",    "index-write",  "index-sync",    "index-rename",
                                                 "dir-sync"};
    if (points.count(step) && --crash_countdown == 0)
        _exit(0);
    return 0;
}

// The last status record of id in the reports the server took, by arrival; "" when none.
std::string last_record(const mgmtserver::Server &server, const std::string &id) {
    std::string last;
    for (const auto &r : server.records()) {
        if (r.path != "/nodeagent/js/v1/sync/reports")
            continue;
        json_object *reports = json_tokener_parse(r.body.c_str());
        for (size_t i = 0; json_object_is_type(reports, json_type_array) && i < json_object_array_length(reports); ++i) {
            json_object *record = json_object_array_get_idx(reports, i), *v = nullptr;
            if (json_object_object_get_ex(record, "id", &v) && id == json_object_get_string(v))
                last = json_object_to_json_string_ext(record, JSON_C_TO_STRING_PLAIN);
        }
        json_object_put(reports);
    }
    return last;
}

TEST_F(StatusTest, AStatusQueuedBeforeAKillIsDeliveredAfterTheRestart) {
    start_report_workers();
    mgmtserver::JsonService reports;
    reports.path = mgmtserver::json_service_path("reports");
    server->set_json_service(reports);
    tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
    auto finish = [](package_context *p) {
        pui_status("received COMPLETED", &p->info, 251, 90, nullptr);
        declare_finished_update(p, 0, 1, "update confirmed");
    };
    auto queue_empty = [&] {
        json_object *index = load_index(tree), *list = nullptr;
        const bool empty = !json_object_object_get_ex(index, "report_index", &list) || json_object_array_length(list) == 0;
        json_object_put(index);
        return empty;
    };
    auto wait_delivered = [&] {
        for (int i = 0; i < 6000 && !queue_empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return queue_empty();
    };
    auto member = [](const std::string &record, const char *name) {
        json_object *o = json_tokener_parse(record.c_str()), *v = nullptr;
        std::string text = json_object_object_get_ex(o, name, &v) ? json_object_to_json_string(v) : "<missing>";
        json_object_put(o);
        return text;
    };
    bool finished_uncut = false;
    for (int point = 1; !finished_uncut; ++point) {
        SCOPED_TRACE("killed at write " + std::to_string(point));
        const std::string name = "k" + std::to_string(point), id = "urn:corr:" + name;
        add_package(name);
        rebuild_context(tree);
        pui_status("before the cut", &context_package(name)->info, 252, 60, nullptr);
        ASSERT_TRUE(wait_delivered());
        ASSERT_EQ(member(last_record(*server, id), "updateState"), "252");
        // The worker back to waiting, so that the child inherits no lock it holds.
        rq_unregister(tree);
        const pid_t child = fork();
        if (child == 0) {
            crash_countdown = point;
            node_save_fault_hook = crash_hook;
            rq_fault_hook = crash_hook;
            finish(context_package(name));
            _exit(3);  // every write done: no crash point left
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        finished_uncut = WEXITSTATUS(status) == 3;
        // The restart: the tree read again, the first update task's check, the queues registered.
        nodeagent_tree_flush(tree);
        rq_register(tree);
        rebuild_context(tree);
        pui_report_unsent(&context_package(name)->info);
        ASSERT_TRUE(wait_delivered());
        const std::string last = last_record(*server, id);
        EXPECT_EQ(member(last, "updateState"), std::to_string(get_int(state(name, "/Alert")))) << last;
        EXPECT_EQ(member(last, "componentState"), std::to_string(get_int(state(name, "/Error/State")))) << last;
        EXPECT_EQ(member(last, "ended"), nodeagent_node_find_bool_wd(tree, state(name, "/Ended").c_str(), 0, 0) ? "true" : "false") << last;
        if (finished_uncut) {
            EXPECT_EQ(member(last, "updateState"), "251");
            EXPECT_EQ(member(last, "ended"), "true");
        }
    }
    tree_flag_clear(tree, TREE_USE_REPORT_QUEUE);
    rq_unregister(tree);
}

}  // namespace
