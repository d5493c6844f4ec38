// Installing: the update agents' status reports, postpone-all, the atomic rollback, dependencies and
// the ready-update preconditions, on a tree fixture with the recording transport.
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "../runtime/runtime_fixture.hpp"
#include "core/clock_seam.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "engine/install.h"
#include "engine_fixture.h"
#include "windows_fixture.hpp"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "support.h"

namespace enginetest {
namespace {

struct InstallTest : EngineTest {
    // A parsed package report; body is the "package" object's members after name and version.
    qm7_status report(const std::string &name, const std::string &rest, const char *version = "\"2.0\"",
                      const std::string &outer = "") {
        // The report text is built by hand. For example, report("A",
        // "\"status\":\"INSTALL_READY\"") gives
        // {"package":{"name":"A","version":"2.0","status":"INSTALL_READY"}}. A version of "null"
        // writes "version":null. A nullptr version leaves the key out. Text in outer lands after
        // the package object closes, so ",\"duration\":30" gives {"package":{...},"duration":30}.
        std::string body = R"({"package":{"name":")" + name + "\"" + (version ? std::string(",\"version\":") + version : "") +
                           (rest.empty() ? "" : "," + rest) + "}" + outer + "}";
        json_object *j = json_tokener_parse(body.c_str());
        // EXPECT rather than ASSERT is used throughout this helper, because gtest's fatal ASSERT
        // macros can only be used in functions returning void.
        EXPECT_NE(j, nullptr) << body;
        qm7_status s{};
        // Only the name and status fields are requested here. pkg_info instead requests the
        // version as well, or re-parses the body as a campaign report.
        EXPECT_EQ(parse_qm7_status(j, &s, QM7R_NAME | QM7R_STATUS, nullptr), 0) << body;
        // Releases the reference returned by json_tokener_parse once parsing is done; the status
        // struct is what goes on to the engine.
        json_object_put(j);
        return s;
    }
    int apply(const std::string &name, const std::string &rest, const char *version = "\"2.0\"",
              const std::string &outer = "") {
        qm7_status s = report(name, rest, version, outer);
        // The tests read 0 as an applied report and 1 as an ignored one. Ignored reports include a
        // foreign installation id, another version, a null version or an unknown package.
        int rc = process_status_update(tree, &s, 0);
        // The parsed report is freed after each application, so every apply call parses its text
        // afresh.
        free_qm7_status(&s);
        return rc;
    }
    // Runs a "pkg-info" task of a report body from a sender (JSON chain), with a reply id.
    void pkg_info(const std::string &body_text, int kind, const char *who, bool reply = true) {
        // The task is built and run synchronously here instead of being queued, so its effects are
        // visible as soon as pkg_info returns.
        task *t = new_task(task_pkg_info, tree, "pkg-info", sizeof(pkg_info_payload));
        auto *p = TASK_PAYLOAD(t, pkg_info_payload);
        json_object *body = json_tokener_parse(body_text.c_str());
        ASSERT_NE(body, nullptr);
        // Reports naming a package are parsed first. QM7R_NO_PACKAGE means the body has no package
        // object, and the body is then read again as a campaign report, for example
        // {"campaign":{"id":"C1","status":"INSTALL_FAILED"}}.
        int rc = parse_qm7_status(body, &p->status, QM7R_STATUS | QM7R_NAME | QM7R_VERSION, nullptr);
        if (rc == QM7R_NO_PACKAGE)
            rc = parse_qm7_status(body, &p->status, QM7R_CAMPAIGN | QM7R_STATUS, nullptr);
        json_object_put(body);
        ASSERT_EQ(rc, 0);
        // The sender chain is always filled in, since the task judges who may report on what by
        // it. The reply address below is added only when an answer is wanted.
        qm7bus_chain_address(&p->sender_chain, kind, who, 1);
        if (reply) {
            // The id "rid-1" comes back as the answer's "reply-to" field, which
            // PkgInfoAnswersAndSenders checks.
            p->reply_id = strdup("rid-1");
            qm7bus_chain_address(&p->sender, kind, who, 1);
        }
        // Runs the task body directly; the task memory is released right after with free.
        task_pkg_info(t);
        free(t);
    }
    // Answers every policy request the engine has made so far, as the policy agent would.
    void answer_policies(bool satisfied) {
        // Each child of PolicyRequest is one request made by the engine. Its "Satisfied" leaf is
        // what the engine reads back as the answer.
        nodeagent_node_t **requests = nodeagent_list_nodes(tree, "./DADiz/PolicyRequest", 0);
        std::vector<std::string> paths;
        // The loop stops at the terminating null entry, and it does nothing when the list itself
        // is null.
        for (nodeagent_node_t **r = requests; r && *r; ++r) {
            paths.push_back(std::string(nodeagent_node_get_path(*r)) + "/Satisfied");
            nodeagent_node_free(*r);
        }
        // Paths are copied out and every listed node is freed before any answer is written, so no
        // list handles are outstanding while the tree changes.
        free(requests);
        for (const auto &path : paths)
            set_bool(path, satisfied);
    }
    // Runs the ready-update until it goes out (the campaign and package policies asked and answered on
    // the way); the number of ready-updates sent.
    size_t until_ready(package_context *p) {
        // Three rounds cover the path described above. The first call may ask the campaign policy,
        // the second the package policy, and the third sends. The helper returns 0 if nothing has
        // gone out after three calls.
        for (int round = 0; round < 3; ++round) {
            invoke_ready_update(p);
            // sent_of drains the recording transport, so each round only sees messages produced by
            // the invoke just before it.
            auto ready = sent_of("orvix.ready-update");
            if (!ready.empty())
                return ready.size();
            answer_policies(true);
        }
        return 0;
    }
    std::string flag(const std::string &path) {
        const int v = nodeagent_node_find_n_bool(tree, path.c_str(), 0);
        // nodeagent_node_find_n_bool is read as 1 for true and 2 for false. Anything else is
        // reported as "<missing>", which lets tests tell an unset flag from one written false.
        return v == 1 ? "true" : v == 2 ? "false" : "<missing>";
    }
    std::vector<rt::sent_message> sent_of(const std::string &type) {
        std::vector<rt::sent_message> out;
        // take() empties the transport. Messages of other types are dropped, not kept for a later
        // call.
        for (auto &m : rt::recording_transport::take())
            if (rt::json_at(m.json, "/type") == "\"" + type + "\"")
                out.push_back(m);
        return out;
    }
    // Three atomically linked packages of campaign C1, each with rollback version 1.0 (and 1.5).
    void atomic_three() {
        for (const char *n : {"A", "B", "C"}) {
            add_package(n, "C1");
            add_version(n, "1.0");
            add_version(n, "1.5");
            // Version 2.0 of each package gets a signed Rollback value, and RollbackTo lists 1.0
            // before 1.5.
            save_chr(ver(n, "2.0", "/Rollback"), "NO_DOWNLOAD", NODEAGENT_NODE_SIGNED);
            set_json(state(n, "/RollbackTo"), R"(["1.0","1.5"])", NODEAGENT_NODE_SIGNED);
        }
        // B alone has 1.5 held by its agent. AtomicFailureRollsBackTheSet relies on this to show
        // that B picks 1.5 over the first-listed 1.0.
        set_int(ver("B", "1.5", "/InUpdateAgent"), 1);  // held by the agent: downloaded
        // Each member's Atomic2 maps the two other names to their correlators, so any member's
        // failure can reach the whole set.
        set_json(state("A", "/Atomic2"), R"({"B":"urn:corr:B","C":"urn:corr:C"})");
        set_json(state("B", "/Atomic2"), R"({"A":"urn:corr:A","C":"urn:corr:C"})");
        set_json(state("C", "/Atomic2"), R"({"A":"urn:corr:A","B":"urn:corr:B"})");
    }
};

// Each row of the status table: what one report leaves in the package's nodes.
TEST_F(InstallTest, StatusRowsRecordTheirStates) {
    add_package("A", "C1");
    // The context is built before any report, so process_status_update finds package A in it.
    get_context(tree);
    EXPECT_EQ(apply("A", R"("status":"INSTALL_READY")"), 0);
    EXPECT_EQ(flag(state("A", "/UpdatePrepared")), "true");
    // INSTALL_READY sets UpdatePrepared and leaves Error/State at 50.
    EXPECT_EQ(get_int(state("A", "/Error/State")), 50);

    // The report's duration is in seconds and is stored as milliseconds. Duration 30 must
    // therefore give a NoQueryBefore between before + 30000 and now + 30000.
    const uint64_t before = timer_millis();
    EXPECT_EQ(apply("A", R"("status":"INSTALL_IN_PROGRESS","update-in-progress":true)", "\"2.0\"", R"(,"duration":30)"), 0);
    EXPECT_EQ(get_int(state("A", "/Error/State")), 60);
    EXPECT_EQ(flag(state("A", "/PendingUpdate")), "true");
    const int64_t until = nodeagent_node_find_int64_wd(tree, "./FUMO/A/NoQueryBefore", 0, 0);
    EXPECT_GE(until, static_cast<int64_t>(before) + 30000);
    EXPECT_LE(until, static_cast<int64_t>(timer_millis()) + 30000);
    // The hold is also tied to the current boot id, stored alongside the time.
    EXPECT_EQ(chr("./FUMO/A/NoQueryBeforeBoot"), current_boot_id());

    // Completed while still in progress: progress (252), PendingUpdate stays.
    EXPECT_EQ(apply("A", R"("status":"INSTALL_COMPLETED","update-in-progress":true)"), 0);
    EXPECT_EQ(get_int(state("A", "/Alert")), 252);
    EXPECT_EQ(flag(state("A", "/PendingUpdate")), "true");
    // Once update-in-progress is gone, the completion takes effect: Alert 251, the reported
    // version "2.0" as PkgVersion, and both flags written false.
    EXPECT_EQ(apply("A", R"("status":"INSTALL_COMPLETED")"), 0);
    EXPECT_EQ(get_int(state("A", "/Alert")), 251);
    EXPECT_EQ(chr("./FUMO/A/PkgVersion"), "2.0");
    EXPECT_EQ(flag(state("A", "/PendingUpdate")), "false");
    EXPECT_EQ(flag("./FUMO/A/Ext/LatestInstructions"), "false");
}

// A flag whose absence every reader takes as false is not written false: clearing one that was never
// set, or one the finished update removed, writes nothing (each write is synchronous).
TEST_F(InstallTest, ClearingAnAbsentFlagWritesNothing) {
    struct row {
        const char *package;
        std::vector<const char *> reports;
        const char *leaf;
        int writes;
    };
    // P1 and P2 never had PendingUpdate set and P4 never had UserQueried set, so each expects 0
    // writes. P3 sets the flag and then clears it, which gives 2.
    const row rows[] = {
        {"P1", {R"("status":"INSTALL_COMPLETED")"}, "/PendingUpdate", 0},
        {"P2", {R"("status":"INSTALL_IN_PROGRESS","update-in-progress":false)"}, "/PendingUpdate", 0},
        // Set, then cleared: both written.
        {"P3", {R"("status":"INSTALL_IN_PROGRESS","update-in-progress":true)", R"("status":"INSTALL_COMPLETED")"},
         "/PendingUpdate", 2},
        {"P4", {R"("status":"INSTALL_POSTPONED")"}, "/UserQueried", 0},
    };
    for (const auto &r : rows)
        add_package(r.package, "C1");
    get_context(tree);
    for (const auto &r : rows) {
        // A fresh capture per row keeps the write count limited to that row's reports.
        testsupport::log_capture log;
        // log_tree_calls is switched on only around the reports, so setup writes do not enter the
        // count.
        log_tree_calls = 1;
        for (const char *report : r.reports)
            EXPECT_EQ(apply(r.package, report), 0) << r.package << " " << report;
        log_tree_calls = 0;
        // The first two characters of the path are dropped before its writes are counted in the
        // captured log.
        const std::string node = state(r.package, r.leaf).substr(2);
        EXPECT_EQ(testsupport::node_writes(log.text(), node), r.writes) << node;
        // "false" and "<missing>" both pass, since an unwritten flag reads as missing.
        EXPECT_NE(flag(state(r.package, r.leaf)), "true") << node;
    }
}

TEST_F(InstallTest, UserChoicesFromReports) {
    add_package("A", "C1");
    get_context(tree);
    // The user was asked, so the consent report below must clear UserQueried.
    set_bool(state("A", "/UserQueried"), true);
    // The consent gives User USER_CONSENT, Error/State 10 and an expiry time for the user's
    // choice.
    EXPECT_EQ(apply("A", R"("status":"DOWNLOAD_CONSENT")", "\"2.0\"", R"(,"duration":60000)"), 0);
    EXPECT_EQ(get_int(state("A", "/User")), USER_CONSENT);
    EXPECT_EQ(get_int(state("A", "/Error/State")), 10);
    EXPECT_EQ(flag(state("A", "/UserQueried")), "false");
    EXPECT_GT(nodeagent_node_find_time_wd(tree, state("A", "/UserSetExpires").c_str(), 0, 0), 0);

    EXPECT_EQ(apply("A", R"("status":"DOWNLOAD_POSTPONED")", "\"2.0\"", R"(,"duration":1000)"), 0);
    EXPECT_EQ(get_int(state("A", "/User")), USER_POSTPONED);
    // The first postponement counts 1 in PostponeCount.
    EXPECT_EQ(get_int(state("A", "/PostponeCount")), 1);

    EXPECT_EQ(apply("A", R"("status":"DOWNLOAD_DENIED","message":"no")"), 0);
    EXPECT_EQ(get_int(state("A", "/User")), USER_DENIED);
    // The report's message "no" follows the fixed prefix of the stored error message.
    EXPECT_EQ(chr(state("A", "/Error/Message")), "Download permanently denied: no");

    // A rollback report moves Error/State to 30.
    EXPECT_EQ(apply("A", R"("status":"INSTALL_ROLLBACK")"), 0);
    EXPECT_EQ(get_int(state("A", "/Error/State")), 30);
}

TEST_F(InstallTest, ReportsThatChangeNothing) {
    add_package("A", "C1");
    get_context(tree);
    struct {
        const char *rest;
        const char *version;
    } const cases[] = {
        {R"("status":"INSTALL_READY","installation-id":"urn:corr:other")", "\"2.0\""},
        {R"("status":"INSTALL_READY")", "\"3.0\""},
        {R"("status":"INSTALL_READY")", "null"},
    };
    for (const auto &c : cases) {
        // Each case is refused with 1: a different installation id, a version other than 2.0, or a
        // null version. In none of them is UpdatePrepared written.
        EXPECT_EQ(apply("A", c.rest, c.version), 1) << c.rest << " " << c.version;
        EXPECT_EQ(flag(state("A", "/UpdatePrepared")), "<missing>");
    }
    // A report for a package that has no record is refused the same way.
    EXPECT_EQ(apply("nobody", R"("status":"INSTALL_READY")"), 1);
}

// A package whose record ended (completed, confirmed) stays as it ended whatever its agent reports
// afterwards: a second install for a ready-update sent again, or a status repeated. Each late report is
// logged, changes none of its status nodes and sends nothing to the server.
TEST_F(InstallTest, AnEndedRecordIgnoresLateReports) {
    add_package("A", "C1");
    // QueryPackageReceived is set before the context is built; the ASSERTs below check that the
    // completion then ends the record.
    set_int64(state("A", "/QueryPackageReceived"), 1);
    get_context(tree);
    EXPECT_EQ(apply("A", R"("status":"INSTALL_IN_PROGRESS","update-in-progress":true)"), 0);
    EXPECT_EQ(apply("A", R"("status":"INSTALL_COMPLETED")"), 0);
    ASSERT_EQ(flag(state("A", "/Ended")), "true");
    ASSERT_EQ(get_int(state("A", "/Alert")), 251);
    // The ended record's state, message and alert count are snapshotted so each late report can be
    // compared against them.
    const int fumo = get_int(state("A", "/Error/State"));
    const std::string message = chr(state("A", "/Error/Message"));
    const size_t alerts = alert_count();
    const char *const late[] = {
        R"("status":"INSTALL_IN_PROGRESS","update-in-progress":true)",
        R"("status":"INSTALL_COMPLETED","update-in-progress":true)",
        R"("status":"INSTALL_READY")",
        R"("status":"INSTALL_FAILED","message":"late")",
        R"("status":"INSTALL_ROLLBACK")",
        R"("status":"DOWNLOAD_POSTPONED")",
    };
    for (const char *report : late) {
        testsupport::log_capture log;
        EXPECT_EQ(apply("A", report), 0) << report;
        // Each late report still returns 0, so the only sign of the refusal is this log line.
        EXPECT_NE(log.text().find("> Update has ended, ignoring update status"), std::string::npos) << report;
        EXPECT_EQ(get_int(state("A", "/Alert")), 251) << report;
        EXPECT_EQ(get_int(state("A", "/Error/State")), fumo) << report;
        EXPECT_EQ(chr(state("A", "/Error/Message")), message) << report;
        EXPECT_NE(flag(state("A", "/PendingUpdate")), "true") << report;
        // UpdatePrepared stays as the ended record left it.
        EXPECT_EQ(flag(state("A", "/UpdatePrepared")), "true") << report;
        EXPECT_EQ(alert_count(), alerts) << report;
    }
}

TEST_F(InstallTest, CurrentReportNullVersion) {
    add_package("A", "C1");
    save_chr("./FUMO/A/PkgVersion", "1.0", 0);
    save_chr("./FUMO/A/Ext/Sha256", "base", 0);
    get_context(tree);
    // A null version in a current report removes PkgVersion and the stored Sha256 instead of
    // writing a value.
    EXPECT_EQ(apply("A", R"("status":"CURRENT_REPORT","ecu-data":{"k":1})", "null"), 0);
    EXPECT_EQ(chr("./FUMO/A/PkgVersion"), "<missing>");  // a null value
    EXPECT_EQ(chr("./FUMO/A/Ext/Sha256"), "<missing>");
    EXPECT_EQ(flag("./FUMO/A/Ext/LatestInstructions"), "false");
    // ecu-data is stored as JSON text and marked pending. LastUpdatedTime is set, and exactly one
    // waiting task, "ecu-report", is queued.
    EXPECT_EQ(chr("./FUMO/A/Ext/EcuData"), R"({"k":1})");
    EXPECT_EQ(flag("./FUMO/A/Ext/PendingEcuData"), "true");
    EXPECT_NE(get_int("./FUMO/A/Ext/LastUpdatedTime", 0), 0);
    EXPECT_EQ(rt::waiting_task_names(tree), std::vector<std::string>{"ecu-report"});
}

// The retry budget falls once per attempt, to 0 before INSTALL_READY, not when IncrementalFailed flips.
TEST_F(InstallTest, FailuresLowerTheBudgetOncePerAttempt) {
    add_package("A", "C1");
    add_package("B", "C1");
    for (const char *n : {"A", "B"}) {
        set_int(state(n, "/RetriesSaved"), 3);
        set_int(state(n, "/ActualRetriesLeft"), 3);
    }
    // Only A is prepared. B fails before INSTALL_READY, and its budget must fall straight to 0.
    set_bool(state("A", "/UpdatePrepared"), true);
    get_context(tree);
    // A failure that only flips incremental-failed for version 2.0 leaves the budget at 3.
    EXPECT_EQ(apply("A", R"("status":"INSTALL_FAILED","version-list":{"2.0":{"incremental-failed":true}})"), 0);
    EXPECT_EQ(get_int(state("A", "/ActualRetriesLeft")), 3) << "incremental flip";
    // The first real failure of this attempt lowers 3 to 2. It records the agent's message after a
    // fixed prefix and sets Alert 451.
    EXPECT_EQ(apply("A", R"("status":"INSTALL_FAILED","message":"bad")"), 0);
    EXPECT_EQ(get_int(state("A", "/ActualRetriesLeft")), 2);
    EXPECT_EQ(chr(state("A", "/Error/Message")), "Update agent reported target update failed: bad");
    EXPECT_EQ(get_int(state("A", "/Alert")), 451);
    // A second failure report in the same attempt leaves the budget at 2.
    EXPECT_EQ(apply("A", R"("status":"INSTALL_FAILED")"), 0);
    EXPECT_EQ(get_int(state("A", "/ActualRetriesLeft")), 2) << "same attempt";

    EXPECT_EQ(apply("B", R"("status":"INSTALL_FAILED")"), 0);
    EXPECT_EQ(get_int(state("B", "/ActualRetriesLeft")), 0) << "unprepared";
}

TEST_F(InstallTest, SimulatedFailure) {
    add_package("A", "C1");
    // The value is saved without NODEAGENT_NODE_SIGNED, and the next report shows it has no
    // effect.
    save_chr("./DADiz/Config/SimulateUAFailure", "80", 0);  // not signed: ignored
    get_context(tree);
    EXPECT_EQ(apply("A", R"("status":"INSTALL_READY")"), 0);
    EXPECT_EQ(get_int(state("A", "/Error/State")), 50);
    // The same value saved signed makes the next INSTALL_READY end in Error/State 80 with a
    // forcing message.
    ASSERT_EQ(nodeagent_node_save_int_ck(tree, NODEAGENT_NODE_SIGNED, "./DADiz/Config/SimulateUAFailure", 0, 80, nullptr), 0);
    EXPECT_EQ(apply("A", R"("status":"INSTALL_READY")"), 0);
    EXPECT_EQ(get_int(state("A", "/Error/State")), 80);
    EXPECT_EQ(chr(state("A", "/Error/Message")), "Forcing failure to 80");
}

// One failing member of an atomic set of three: every member rolls back, the downloaded version first.
TEST_F(InstallTest, AtomicFailureRollsBackTheSet) {
    atomic_three();
    // With RetriesSaved and ActualRetriesLeft both 1, A's single failure uses its last try and
    // starts the atomic rollback of the set.
    set_bool(state("A", "/UpdatePrepared"), true);
    set_int(state("A", "/RetriesSaved"), 1);
    set_int(state("A", "/ActualRetriesLeft"), 1);
    // C already has a signed choice of 1.5, which the rollback must keep.
    save_chr(state("C", "/RollbackChoice"), "1.5", NODEAGENT_NODE_SIGNED);
    get_context(tree);
    EXPECT_EQ(apply("A", R"("status":"INSTALL_FAILED")"), 0);
    for (const char *n : {"A", "B", "C"})
        EXPECT_EQ(flag(state(n, "/ForceRollback")), "true") << n;
    // A takes the first entry of its RollbackTo, 1.0. B takes 1.5 because that version is held by
    // its agent. C keeps its earlier choice.
    EXPECT_EQ(chr(state("A", "/RollbackChoice")), "1.0");
    EXPECT_EQ(chr(state("B", "/RollbackChoice")), "1.5") << "downloaded first";
    EXPECT_EQ(chr(state("C", "/RollbackChoice")), "1.5") << "already chosen";
    // A forced choice is not cleared by a report without "rollback-version".
    EXPECT_EQ(apply("B", R"("status":"INSTALL_IN_PROGRESS")"), 0);
    EXPECT_EQ(chr(state("B", "/RollbackChoice")), "1.5");
}

TEST_F(InstallTest, CompletedRollbackVersion) {
    atomic_three();
    // A runs 1.5 and reports completing a rollback to 1.0. PkgVersion follows the rollback
    // version, and the completion is recorded as ROLLBACK_COMPLETED.
    save_chr("./FUMO/A/PkgVersion", "1.5", 0);
    set_int64(state("A", "/QueryPackageReceived"), 1);
    get_context(tree);
    EXPECT_EQ(apply("A", R"("status":"INSTALL_COMPLETED","rollback-version":"1.0")"), 0);
    EXPECT_EQ(chr("./FUMO/A/PkgVersion"), "1.0");
    EXPECT_EQ(chr(state("A", "/RollbackChoice")), "1.0");
    EXPECT_EQ(context_package("A")->info.completion, ROLLBACK_COMPLETED);
}

TEST_F(InstallTest, DependencyCases) {
    add_package("M", "C1");
    add_package("K", "C1");
    add_package("X", "C2");
    // D exists only as an installed version 5 with no package context. A dependency on D version 5
    // is therefore met from the tree.
    save_chr("./FUMO/D/PkgVersion", "5", 0);  // installed, without a context
    struct {
        const char *companions;
        const char *depends;
        int result;
        const char *component, *version;
    } const cases[] = {
        {nullptr, nullptr, 0, nullptr, nullptr},
        {R"(["X"])", nullptr, 2, "X", "any"},
        {R"(["K"])", nullptr, 1, "K", "2.0"},
        {nullptr, R"([{"name":"D","version":"5"}])", 0, nullptr, nullptr},
        {nullptr, R"([{"name":"D"},7,null,{"name":"K","version":"2.0"}])", 1, "K", "2.0"},
        // Names holding a NUL name no package (cut short they would name K): skipped as other values are.
        {R"(["K\u0000x"])", nullptr, 0, nullptr, nullptr},
        {nullptr, R"([{"name":"K\u0000x","version":"2.0"}])", 0, nullptr, nullptr},
        {nullptr, R"([{"name":"Z","version":"1"}])", 2, "Z", "1"},
    };
    for (const auto &c : cases) {
        // The context is freed and the leftovers of the previous case removed, so each case's
        // nodes are the only ones read when the context is rebuilt.
        free_context(tree);
        nodeagent_node_remove_by_path(tree, state("M", "/Companions").c_str(), 0, nullptr);
        nodeagent_node_remove_by_path(tree, ver("M", "2.0", "/DependsOn").c_str(), 0, nullptr);
        if (c.companions)
            set_json(state("M", "/Companions"), c.companions);
        if (c.depends)
            set_json(ver("M", "2.0", "/DependsOn"), c.depends);
        package_context *m = context_package("M");
        char *component = nullptr, *version = nullptr;
        // The cases give: 0 when met; 1 for K, a member of the same campaign not yet at 2.0; and 2
        // for X in another campaign or Z with no package. Entries that are not objects or carry no
        // version, like 7, null and the name-only D, are passed over.
        EXPECT_EQ(are_dependencies_met(&m->info, &component, &version), c.result) << c.companions << c.depends;
        // EXPECT_STREQ counts two null pointers as equal, so the met cases check that no component
        // or version was returned.
        EXPECT_STREQ(component, c.component);
        EXPECT_STREQ(version, c.version);
        // The returned strings belong to the caller and are freed after every case.
        free(component);
        free(version);
    }
    // A package whose update ended can no longer get there.
    set_bool(state("K", "/Ended"), true);
    free_context(tree);
    package_context *m = context_package("M");
    // The out-parameters may be null when only the result is wanted.
    EXPECT_EQ(are_dependencies_met(&m->info, nullptr, nullptr), 2);
}

// Answers go to the sender only; a campaign-wide failure is taken from the HMI, not from an agent.
TEST_F(InstallTest, PkgInfoAnswersAndSenders) {
    add_package("A", "C1");
    add_package("B", "C1");
    get_context(tree);
    rt::recording_transport::clear();
    // A report from A's own agent is accepted. The answer goes back only to that sender, with
    // reply-to set to the task's reply id.
    pkg_info(R"({"sequence":5,"package":{"name":"A","version":"2.0","status":"INSTALL_READY"}})", QM7BUS_ADDR_UA, "/ua/A");
    auto answers = sent_of("orvix.update-status");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(rt::json_at(answers[0].json, "/body"), R"({"successful":true})");
    EXPECT_EQ(rt::json_at(answers[0].json, "/reply-to"), "\"rid-1\"");
    EXPECT_EQ(answers[0].destination, R"([{"ua":"/ua/A"}])");
    // The identical report sent again is answered with successful false.
    pkg_info(R"({"sequence":5,"package":{"name":"A","version":"2.0","status":"INSTALL_READY"}})", QM7BUS_ADDR_UA, "/ua/A");
    answers = sent_of("orvix.update-status");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(rt::json_at(answers[0].json, "/body"), R"({"successful":false})");

    const std::string campaign_failure = R"({"campaign":{"id":"C1","status":"INSTALL_FAILED"}})";
    // A campaign failure from an update agent is neither answered nor applied, so B's alert is not
    // 451.
    pkg_info(campaign_failure, QM7BUS_ADDR_UA, "/ua/A");
    EXPECT_TRUE(sent_of("orvix.update-status").empty()) << "refused, not answered";
    EXPECT_NE(get_int(state("B", "/Alert")), 451);
    // The same campaign failure from the nodeagent-ui group fails every member of C1, each with
    // Alert 451 and the campaign-wide message.
    pkg_info(campaign_failure, QM7BUS_ADDR_GROUP, "nodeagent-ui");
    answers = sent_of("orvix.update-status");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(rt::json_at(answers[0].json, "/body"), R"({"successful":true})");
    for (const char *n : {"A", "B"}) {
        EXPECT_EQ(get_int(state(n, "/Alert")), 451) << n;
        EXPECT_EQ(chr(state(n, "/Error/Message")), "Campaign-wide failure reported") << n;
    }
    // An unknown campaign id is answered with successful false.
    pkg_info(R"({"campaign":{"id":"nope","status":"INSTALL_FAILED"}})", QM7BUS_ADDR_GROUP, "nodeagent-ui");
    answers = sent_of("orvix.update-status");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(rt::json_at(answers[0].json, "/body"), R"({"successful":false})");
    // Another agent's package.
    pkg_info(R"({"package":{"name":"A","version":"2.0","status":"INSTALL_COMPLETED"}})", QM7BUS_ADDR_UA, "/ua/B");
    EXPECT_TRUE(sent_of("orvix.update-status").empty());
    EXPECT_EQ(chr("./FUMO/A/PkgVersion"), "<missing>");
}

// An empty campaign id names no campaign node: its sequence is not stored where the campaigns are
// listed, and the report is answered as refused.
TEST_F(InstallTest, AnEmptyCampaignIdWritesNoSequence) {
    add_package("A", "C1");
    // C1 has its own sequence node, while the list-level node must stay unwritten.
    set_int64(campaign("C1", "/ChangeNotificationSequence"), 1);
    get_context(tree);
    rt::recording_transport::clear();
    pkg_info(R"({"campaign":{"id":"","status":"INSTALL_FAILED"},"sequence":5})", QM7BUS_ADDR_GROUP, "nodeagent-ui");
    auto answers = sent_of("orvix.update-status");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(rt::json_at(answers[0].json, "/body"), R"({"successful":false})");
    // The campaign list's own sequence node was never written by the empty id.
    EXPECT_EQ(get_int("./DevInfo/Ext/Vantrelli/Campaigns/ChangeNotificationSequence"), -12345) << "missing";
    EXPECT_NE(get_int(state("A", "/Alert")), 451);
}

// A campaign-wide failure from the HMI is one message whose one task fails every member: the work of
// one message is not a peer repeating itself, so each of the twenty members keeps its "Outgoing alert"
// line (none folded into a count, although all are written within one second).
TEST_F(InstallTest, CampaignWideFailureOfTwentyMembersLogsEveryMember) {
    std::vector<std::string> members;
    for (int i = 0; i < 20; ++i) {
        members.push_back("P" + std::to_string(i));
        add_package(members.back(), "C1");
    }
    get_context(tree);
    // The clock is fixed, so every alert falls within the same second, where repeated lines could
    // otherwise be folded.
    wt::set_clock(wt::at("2030-01-01T12:00:00Z"));  // the boot clock stands: one second holds the whole run
    // With folded lines reported, a fold would leave "more from" in the log; the last check looks
    // for it.
    report_folded_lines(1);
    testsupport::log_capture log;
    // The message enters as it would from the HMI and queues a pkg-info task, which run_waiting
    // then executes.
    wt::from_hmi(tree, R"({"type":"orvix.update-status","body":{"campaign":{"id":"C1","status":"INSTALL_FAILED"}}})");
    ASSERT_TRUE(wt::run_waiting(tree, "pkg-info"));
    for (const auto &m : members)
        EXPECT_EQ(get_int(state(m, "/Alert")), 451) << m;
    const std::string text = log.text();
    // Exactly twenty alert lines are expected, one per member.
    EXPECT_EQ(testsupport::occurrences(text, "> Outgoing alert: 451"), members.size()) << text.substr(0, 4000);
    EXPECT_EQ(text.find("more from"), std::string::npos);
}

TEST_F(InstallTest, PostponeAll) {
    add_package("A", "C1");
    add_package("B", "C1");
    add_package("C", "C1");
    // A has an open query, B's query is written false, and C was never asked. Only A is postponed
    // by the unforced run.
    set_bool(state("A", "/UserQueried"), true);  // asked, open choice
    set_bool(state("B", "/UserQueried"), false);
    get_context(tree);
    auto run = [&](int64_t duration, int flags) {
        task *t = new_task(task_postpone_all, tree, "postpone-all-downloads", sizeof(postpone_payload));
        TASK_PAYLOAD(t, postpone_payload)->duration = duration;
        TASK_PAYLOAD(t, postpone_payload)->flags = static_cast<uint8_t>(flags);
        task_postpone_all(t);
        free(t);
    };
    // Duration 0 with flags 0 postpones only A, whose query was open, and clears its UserQueried.
    run(0, 0);  // the HMI's empty body: 1 ms
    EXPECT_EQ(get_int(state("A", "/User")), USER_POSTPONED);
    EXPECT_EQ(flag(state("A", "/UserQueried")), "false");
    EXPECT_EQ(get_int(state("B", "/User")), USER_NO_CHOICE);
    EXPECT_EQ(get_int(state("C", "/User")), USER_NO_CHOICE);
    // The forced run postpones every package, including those never asked.
    run(60000, 3);  // forced
    for (const char *n : {"A", "B", "C"})
        EXPECT_EQ(get_int(state(n, "/User")), USER_POSTPONED) << n;
}

// The road of one package through prepare-update and ready-update, and a pending ready-update again.
TEST_F(InstallTest, PrepareThenReadyUpdate) {
    add_package("A", "C1");
    package_context *a = context_package("A");
    rt::recording_transport::clear();
    // Without UI_DOWNLOADS_COMPLETE the call returns 0 and sends nothing.
    EXPECT_EQ(invoke_ready_update(a), 0);
    EXPECT_TRUE(sent_of("orvix.prepare-update").empty()) << "downloads not complete";
    a->info.flags |= UI_DOWNLOADS_COMPLETE;
    // While A is not prepared, each call returns 1 and sends one prepare-update. The message goes
    // to A's agent and to the update-listener group, carrying A's correlator as installation id.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(invoke_ready_update(a), 1);
        auto prepare = sent_of("orvix.prepare-update");
        ASSERT_EQ(prepare.size(), 1u);
        EXPECT_EQ(rt::json_at(prepare[0].json, "/body/package/installation-id"), "\"urn:corr:A\"");
        EXPECT_EQ(prepare[0].destination, R"([{"ua":"/ua/A"},{"group":"update-listener"}])");
    }
    // The campaign records when prepare-update started.
    const int64_t started = nodeagent_node_find_int64_wd(tree, campaign("C1", "/PrepareUpdateStarted").c_str(), 0, 0);
    EXPECT_GT(started, 0);
    set_bool(state("A", "/UpdatePrepared"), true);
    // Once prepared, the ready-update goes out after the policies are answered. It sets
    // PendingUpdate, marks the campaign critical and gives the package a positive
    // ReadyUpdateSequence.
    ASSERT_EQ(until_ready(a), 1u);
    EXPECT_EQ(flag(state("A", "/PendingUpdate")), "true");
    EXPECT_EQ(flag(campaign("C1", "/Critical")), "true");
    const int first = get_int(state("A", "/ReadyUpdateSequence"));
    EXPECT_GT(first, 0);
    EXPECT_EQ(get_int(state("A", "/Error/State")), 50);
    // Again while pending: a new sequence, no policy asked.
    rt::recording_transport::clear();
    // A pending package gets one ready-update at once, with no policy request in between, and a
    // higher sequence.
    EXPECT_EQ(invoke_ready_update(a), 1);
    auto again = rt::recording_transport::take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(rt::json_at(again[0].json, "/type"), "\"orvix.ready-update\"");
    EXPECT_GT(get_int(state("A", "/ReadyUpdateSequence")), first);
}

// Preconditions that hold the ready-update back, with the update message each records.
TEST_F(InstallTest, PreconditionsHoldBack) {
    add_package("A", "C1");
    add_package("B", "C1");
    set_bool(state("A", "/UpdatePrepared"), true);
    struct {
        const char *name;
        std::function<void()> setup;
        const char *message;
    } const cases[] = {
        {"atomic missing", [&] { set_json(state("A", "/Atomic2"), R"({"Z":"urn:corr:Z"})"); },
         "Atomicity requires prepare-update to be issued for Z (urn:corr:Z) as well, but no package reference can be "
         "found. Broken atomicity?"},
        {"atomic not ready", [&] { set_json(state("A", "/Atomic2"), R"({"B":"urn:corr:B"})"); },
         "Atomicity requires that B (urn:corr:B) also receives prepare-update, but it has not yet been received"},
        // A correlator holding a NUL is none: cut short, it would be B's.
        {"atomic correlator holding a NUL",
         [&] { set_json(state("A", "/Atomic2"), R"({"B":"urn:corr:B\u0000x"})"); },
         "Atomicity requires prepare-update to be issued for B (<null>) as well, but no package reference can be "
         "found. Broken atomicity?"},
        {"dependency", [&] { set_json(ver("A", "2.0", "/DependsOn"), R"([{"name":"B","version":"2.0"}])"); },
         "Dependency not met : component B, version 2.0, pessimistic: FALSE"},
        {"companion", [&] { set_json(state("A", "/Companions"), R"(["A2"])"); },
         "Dependency not met : component A2, version any, pessimistic: TRUE"},
    };
    for (const auto &c : cases) {
        // Every case starts from fresh records (a failed attempt may end a record and roll back its set).
        for (const char *n : {"A", "B"})
            for (const char *leaf : {"/Ended", "/ForceRollback", "/Atomic2", "/Companions", "/Error/Message", "/Alert"})
                nodeagent_node_remove_by_path(tree, state(n, leaf).c_str(), 0, nullptr);
        nodeagent_node_remove_by_path(tree, ver("A", "2.0", "/DependsOn").c_str(), 0, nullptr);
        c.setup();
        // The context is rebuilt after setup so it reads the case's nodes.
        free_context(tree);
        package_context *a = context_package("A");
        // Downloads are marked complete so that only the case's own precondition can hold the
        // update back.
        a->info.flags |= UI_DOWNLOADS_COMPLETE;
        rt::recording_transport::clear();
        // Every case returns 0, sends no ready-update and leaves its message in Error/Message.
        EXPECT_EQ(invoke_ready_update(a), 0) << c.name;
        EXPECT_TRUE(sent_of("orvix.ready-update").empty()) << c.name;
        EXPECT_EQ(chr(state("A", "/Error/Message")), c.message) << c.name;
    }
}

// Serial rounds, monolithic campaigns, do-not-disturb, incapable members and companions.
TEST_F(InstallTest, RoundsAndCampaignWideChecks) {
    for (const char *n : {"A", "B"}) {
        add_package(n, "C1");
        set_bool(state(n, "/UpdatePrepared"), true);
    }
    auto fresh = [&](const char *name) {
        free_context(tree);
        package_context *p = context_package(name);
        // Every member of the campaign, not only the package invoked, is marked downloaded and
        // QPC_OK. Any hold-back therefore comes from the rule under test.
        for (package_context *m = p->c_campaign->members; m; m = static_cast<package_context *>(m->hh_members.next)) {
            m->info.flags |= UI_DOWNLOADS_COMPLETE;
            m->qpc_state = QPC_OK;
        }
        nodeagent_node_remove_by_path(tree, state(name, "/Error/Message").c_str(), 0, nullptr);
        rt::recording_transport::clear();
        return p;
    };
    auto held = [&](const char *name, const std::string &message) {
        EXPECT_TRUE(sent_of("orvix.ready-update").empty()) << message;
        EXPECT_EQ(chr(state(name, "/Error/Message")), message);
    };
    // With serialized ready-updates and no executing package, A waits to start. Once B is set as
    // executing, A waits for B.
    set_bool("./DADiz/Config/SerializeReadyUpdate", true);
    package_context *a = fresh("A");
    EXPECT_EQ(invoke_ready_update(a), 0);
    held("A", "Serialized update: waiting to start");
    a = fresh("A");
    a->c_campaign->executing_package = context_package("B");
    EXPECT_EQ(invoke_ready_update(a), 0);
    held("A", "Serialized update, waiting for B");
    // Both roll back; B was installed later, so B rolls back first.
    for (const char *n : {"A", "B"}) {
        add_version(n, "1.0");
        save_chr(ver(n, "2.0", "/Rollback"), "NO_DOWNLOAD", NODEAGENT_NODE_SIGNED);
        set_json(state(n, "/RollbackTo"), R"(["1.0"])", NODEAGENT_NODE_SIGNED);
        save_chr(state(n, "/RollbackChoice"), "1.0", NODEAGENT_NODE_SIGNED);
    }
    // Both packages roll back, and A's sequence of 3 is lower than B's 7. B, installed later,
    // takes priority and holds A back.
    set_int64(state("A", "/ReadyUpdateSequence"), 3);
    set_int64(state("B", "/ReadyUpdateSequence"), 7);
    a = fresh("A");
    a->info.flags2 |= 0x02;
    EXPECT_EQ(invoke_ready_update(a), 0);
    held("A", "Rollback order : package B has priority");
    // The rollback choices and serialization are removed so the later checks start without them.
    for (const char *n : {"A", "B"})
        nodeagent_node_remove_by_path(tree, state(n, "/RollbackChoice").c_str(), 0, nullptr);
    set_bool("./DADiz/Config/SerializeReadyUpdate", false);

    set_json(campaign("C1", "/Policies"), R"([{"type":"MONOLITHIC_CAMPAIGN"}])");
    a = fresh("A");
    // In a monolithic campaign, A is held back by B's QPC_FAILED state. Once B is merely
    // unprepared, it is the missing prepare-update that holds A.
    context_package("B")->qpc_state = QPC_FAILED;
    EXPECT_EQ(invoke_ready_update(a), 0);
    held("A", "Monolithicity requires that package B (urn:corr:B) has query-package state QPC_FAILED");
    set_bool(state("B", "/UpdatePrepared"), false);
    a = fresh("A");
    EXPECT_EQ(invoke_ready_update(a), 0);
    held("A", "Monolithicity requires that B (urn:corr:B) also receives prepare-update, but it has not yet been received");
    set_json(campaign("C1", "/Policies"), "[]");
    set_bool(state("B", "/UpdatePrepared"), true);

    a = fresh("A");
    // With A in QPC_DND, the call returns 0, writes no message and sends nothing at all.
    a->qpc_state = QPC_DND;
    EXPECT_EQ(invoke_ready_update(a), 0);
    EXPECT_EQ(chr(state("A", "/Error/Message")), "<missing>") << "do-not-disturb records nothing";
    EXPECT_TRUE(rt::recording_transport::take().empty());

    // An update-incapable B holds A back with no ready-update sent.
    set_bool("./FUMO/B/Ext/UpdateIncapable", true);
    a = fresh("A");
    EXPECT_EQ(invoke_ready_update(a), 0);
    EXPECT_TRUE(sent_of("orvix.ready-update").empty());
    set_bool("./FUMO/B/Ext/UpdateIncapable", false);

    // B is A's companion: it is skipped on its own and finished through its master, without a command.
    set_bool(state("B", "/Companion"), true);
    set_json(state("A", "/Companions"), R"(["B"])");
    a = fresh("A");
    package_context *b = context_package("B");
    // Invoked on its own, the companion B returns 0 and is not completed.
    EXPECT_EQ(invoke_ready_update(b), 0);
    EXPECT_NE(get_int(state("B", "/Alert")), 251);
    // A's ready-update completes B with Alert 251, as its companion.
    ASSERT_EQ(until_ready(a), 1u);
    EXPECT_EQ(get_int(state("B", "/Alert")), 251) << "the companion finished successfully";
}

// Server data never stops the process: ten thousand atomic links, a companion cycle.
TEST_F(InstallTest, HostileServerData) {
    add_package("A", "C1");
    add_package("B", "C1");
    // Builds ten thousand links named "0" to "9999", followed by B. None of the numeric names has
    // a package.
    std::string links = "{";
    for (int i = 0; i < 10000; ++i)
        links += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"urn:corr:" + std::to_string(i) + "\"";
    set_json(state("A", "/Atomic2"), links + ",\"B\":\"urn:corr:B\"}");
    // The companion lists form a cycle, A to B and back. A's list also names A itself and holds an
    // object entry.
    set_json(state("A", "/Companions"), R"(["B","A",{"x":1}])");
    set_json(state("B", "/Companions"), R"(["A"])");
    set_bool(state("B", "/Companion"), true);
    set_bool(state("A", "/UpdatePrepared"), true);
    package_context *a = context_package("A");
    a->info.flags |= UI_DOWNLOADS_COMPLETE;
    EXPECT_EQ(invoke_ready_update(a), 0);
    // The first link, "0", has no package, and the message names it.
    EXPECT_EQ(chr(state("A", "/Error/Message")),
              "Atomicity requires prepare-update to be issued for 0 (urn:corr:0) as well, but no package reference can be "
              "found. Broken atomicity?");
    // Forcing the atomic failure still marks both A and B for rollback.
    process_atomic_failure(tree, "A");
    EXPECT_EQ(flag(state("A", "/ForceRollback")), "true");
    EXPECT_EQ(flag(state("B", "/ForceRollback")), "true");
}

// The installation time: outside the campaign's time window the ready-update waits for its next start;
// a critical campaign skips the time checks.
TEST_F(InstallTest, TimeAndPolicies) {
    add_package("A", "C1");
    set_bool(state("A", "/UpdatePrepared"), true);
    // The window runs from 22:00 to 06:00 UTC, and the clock stands at 12:00, outside it.
    set_json(campaign("C1", "/Policies"),
             R"([{"type":"TIME_WINDOW","start_time":"2200","end_time":"0600","timezone":"UTC"}])");
    wt::set_clock(wt::at("2030-01-01T12:00:00Z"));
    auto fresh = [&] {
        free_context(tree);
        package_context *a = context_package("A");
        a->info.flags |= UI_DOWNLOADS_COMPLETE;
        rt::recording_transport::clear();
        return a;
    };
    const int64_t wake = wt::at("2030-01-01T22:00:00Z");
    package_context *a = fresh();
    // The call returns 1 but sends nothing. The next start, 22:00 the same day, is given in the
    // message.
    EXPECT_EQ(invoke_ready_update(a), 1);
    EXPECT_TRUE(sent_of("orvix.ready-update").empty());
    EXPECT_EQ(chr(state("A", "/Error/Message")), "Update requires update window, next known attempt is at 2030-01-01T22:00:00.000Z");
    // wt::at gives seconds, and WakeUpTime holds the same instant times 1000.
    EXPECT_EQ(nodeagent_node_find_int64_wd(tree, state("A", "/WakeUpTime").c_str(), 0, 0), wake * 1000);

    // Once the campaign is critical, the time window no longer holds the update back.
    set_bool(campaign("C1", "/Critical"), true);
    a = fresh();
    EXPECT_EQ(until_ready(a), 1u) << "critical: the window does not hold it back";
    // The clock is restored so later tests see the real time.
    clock_seam_reset();
}

// User-controlled updates: the first with no window opens one and waits, the next joins it; each waits
// for the selected zone and goes on inside it; one that missed the zone waits for the window's expiry
// and goes on once the window has expired.
TEST_F(InstallTest, UserControlledUpdateWindow) {
    // A in campaign C1; B in C2, which A's installation does not make critical.
    add_package("A", "C1");
    add_package("B", "C2");
    for (const char *n : {"A", "B"}) {
        set_bool(state(n, "/UpdatePrepared"), true);
        set_bool(ver(n, "2.0", "/UserControlled"), true);
    }
    const int64_t t0 = wt::at("2030-01-01T12:00:00Z");
    auto at = [&](int64_t when, const char *name) {
        wt::set_clock(when);
        free_context(tree);
        package_context *p = context_package(name);
        // Every package in the update context is marked downloaded, across both campaigns, so A
        // and B are judged only on the window.
        for (package_context *q = p->info.tree->update_context->packages; q;
             q = static_cast<package_context *>(q->hh_packages.next))
            q->info.flags |= UI_DOWNLOADS_COMPLETE;
        rt::recording_transport::clear();
        return p;
    };
    const std::string window = "./DADiz/UpdateWindow";
    // A's waiting entry is keyed by its correlator under the window.
    const std::string waiting_a = engine_path("./DADiz/UpdateWindow/Waiting/%s", "urn:corr:A");
    auto message = [&](const char *name) { return chr(state(name, "/Error/Message")); };
    auto waiting = [&] {
        nodeagent_node_t *n = nodeagent_node_find(tree, waiting_a.c_str(), 0);
        nodeagent_node_free(n);
        return n != nullptr;
    };

    // The first user-controlled update opens the window: Active at t0, Sequence 1, MaxTimeout
    // 86400 and Expiry t0 + 86400. The next attempt is at 2030-01-02T12:00, which is t0 + 86400.
    EXPECT_EQ(invoke_ready_update(at(t0, "A")), 1);
    EXPECT_TRUE(sent_of("orvix.ready-update").empty());
    EXPECT_EQ(nodeagent_node_find_time_wd(tree, (window + "/Active").c_str(), 0, 0), t0);
    EXPECT_EQ(get_int(window + "/Sequence"), 1);
    EXPECT_EQ(nodeagent_node_find_time_wd(tree, (window + "/Expiry").c_str(), 0, 0), t0 + 86400);
    EXPECT_EQ(get_int(window + "/MaxTimeout"), 86400);
    EXPECT_EQ(get_int(state("A", "/UpdateWindow")), 1) << "associated with the window";
    EXPECT_TRUE(waiting());
    EXPECT_EQ(message("A"), "Update requires update window, next known attempt is at 2030-01-02T12:00:00.000Z");

    // B joins the window, which has no zone yet.
    EXPECT_EQ(invoke_ready_update(at(t0 + 30, "B")), 1);
    EXPECT_EQ(get_int(window + "/Sequence"), 1);
    EXPECT_EQ(message("B"), "Update requires update window, and window is not yet established");

    // The agents choose the zone: an hour on, for half an hour (as orvix.query-update-window stores it).
    ASSERT_EQ(nodeagent_node_save_time(tree, (window + "/Start").c_str(), 0, t0 + 3600, nullptr), 0);
    set_int(window + "/Length", 1800);
    EXPECT_EQ(invoke_ready_update(at(t0 + 60, "A")), 1);
    EXPECT_TRUE(sent_of("orvix.ready-update").empty());
    EXPECT_EQ(message("A"), "Update requires update window, next known attempt is at 2030-01-01T13:00:00.000Z");

    // At t0 + 3700, 13:01:40, A is inside the zone. It goes out, and its waiting entry is removed.
    package_context *a = at(t0 + 3700, "A");
    EXPECT_EQ(until_ready(a), 1u) << "inside the zone";
    EXPECT_FALSE(waiting());

    // At t0 + 7200, 14:00, the zone ended at t0 + 5400. B's miss is recorded at t0 + 7200, and B
    // waits for the expiry at 2030-01-02T12:00.
    EXPECT_EQ(invoke_ready_update(at(t0 + 7200, "B")), 1);
    EXPECT_TRUE(sent_of("orvix.ready-update").empty());
    EXPECT_EQ(nodeagent_node_find_int64_wd(tree, (window + "/Missed").c_str(), 0, 0), t0 + 7200);
    EXPECT_EQ(message("B"), "Update requires update window, next known attempt is at 2030-01-02T12:00:00.000Z");

    // At t0 + 86460, after expiry, B goes out. Active then reads 0 rather than the default of -1.
    package_context *b = at(t0 + 86400 + 60, "B");
    EXPECT_EQ(until_ready(b), 1u) << "the window has expired";
    EXPECT_EQ(nodeagent_node_find_time_wd(tree, (window + "/Active").c_str(), 0, -1), 0) << "closed";
    clock_seam_reset();
}

// With the update task: two failures use up RetriesLeft 2 and end the record; a completed rollback is
// confirmed with "rollback": true.
TEST_F(InstallTest, RetriesRunOutAndRollbackIsConfirmed) {
    add_package("A", "C1");
    set_int(state("A", "/RetriesLeft"), 2);
    set_int(state("A", "/ActualRetriesLeft"), 2);
    set_int(state("A", "/RetriesSaved"), 2);
    set_bool(state("A", "/UpdatePrepared"), true);
    get_context(tree);
    // The first failure lowers ActualRetriesLeft from 2 to 1.
    EXPECT_EQ(apply("A", R"("status":"INSTALL_FAILED")"), 0);
    EXPECT_EQ(get_int(state("A", "/ActualRetriesLeft")), 1);
    // Lowering RetriesSaved to 1 marks a new attempt. Without it, the second failure would count
    // as the same attempt, as in FailuresLowerTheBudgetOncePerAttempt.
    set_int(state("A", "/RetriesSaved"), 1);  // the next attempt
    EXPECT_EQ(apply("A", R"("status":"INSTALL_FAILED")"), 0);
    // The last try used gives 0, the no-tries message, and an ended record.
    EXPECT_EQ(get_int(state("A", "/ActualRetriesLeft")), 0);
    EXPECT_EQ(chr(state("A", "/Error/Message")), "No more tries left to update");
    EXPECT_EQ(flag(state("A", "/Ended")), "true");

    add_package("R", "C1");
    add_version("R", "1.0");
    save_chr(ver("R", "2.0", "/Rollback"), "NO_DOWNLOAD", NODEAGENT_NODE_SIGNED);
    set_json(state("R", "/RollbackTo"), R"(["1.0"])", NODEAGENT_NODE_SIGNED);
    set_int64(state("R", "/QueryPackageReceived"), 1);
    // The context is rebuilt so the newly added package R is in it.
    free_context(tree);
    get_context(tree);
    rt::recording_transport::clear();
    // A completed rollback to 1.0 sets PkgVersion 1.0 and ROLLBACK_COMPLETED. It sends one
    // confirm-update with rollback true and the rollback version.
    EXPECT_EQ(apply("R", R"("status":"INSTALL_COMPLETED","rollback-version":"1.0")"), 0);
    EXPECT_EQ(chr("./FUMO/R/PkgVersion"), "1.0");
    EXPECT_EQ(context_package("R")->info.completion, ROLLBACK_COMPLETED);
    auto confirm = sent_of("orvix.confirm-update");
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(rt::json_at(confirm[0].json, "/body/rollback"), "true");
    EXPECT_EQ(rt::json_at(confirm[0].json, "/body/package/rollback-version"), "\"1.0\"");
}

}  // namespace
}  // namespace enginetest
