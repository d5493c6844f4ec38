// The update task's passes, the decisions before each package step, confirmation, and the campaign
// lifecycle, on a tree with the recording transport (what would go on the bus is looked at).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "../runtime/runtime_fixture.hpp"
#include "core/alloc.h"
#include "core/clock_seam.h"
#include "core/options.h"
#include "engine/update_task.h"
#include "engine_fixture.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "support.h"
#include "windows_fixture.hpp"

using namespace enginetest;

namespace {

// Each test runs with the global debug set to 1, and TearDown puts back every global the tests
// change (debug, the frozen clock, hurry_ready_update), so no setting carries into the next test.
struct UpdateTaskTest : EngineTest {
    void SetUp() override {
        EngineTest::SetUp();
        // debug is shared by every test in the process, so its value is kept here for TearDown to
        // restore.
        saved_debug = debug;
        debug = 1;
    }
    void TearDown() override {
        // Runs before the base teardown, so the walk over tree->update_context reads the context
        // the test left behind.
        forget_queries();
        debug = saved_debug;
        clock_seam_reset();
        // WithHurryTheReadyUpdatePassIsSkipped sets this global to 1; resetting it here keeps
        // every other test on the full set of passes.
        hurry_ready_update = 0;
        EngineTest::TearDown();
    }
    // Sent messages of a type: their envelopes.
    std::vector<std::string> sent(const std::string &type) {
        // json_at yields JSON text, so a string member comes back with its quotes and the type is
        // compared as "\"orvix.session-info\"", not as the bare name.
        std::vector<std::string> out;
        for (auto &m : rt::recording_transport::sent)
            if (rt::json_at(m.json, "/type") == "\"" + type + "\"")
                out.push_back(m.json);
        return out;
    }
    // Uses the same filter as sent(), in the same recorded order, so index i here is the
    // destination of sent(type)[i].
    std::vector<std::string> destinations(const std::string &type) {
        std::vector<std::string> out;
        for (auto &m : rt::recording_transport::sent)
            if (rt::json_at(m.json, "/type") == "\"" + type + "\"")
                out.push_back(m.destination);
        return out;
    }
    void run_update_task() {
        // Runs one update task on this thread: the task is built for the tree, stamped with a
        // fresh sequence number, run to its end, then freed.
        task *t = new_task(task_update, tree, "update", 0);
        // run starts at 100, so the first call stamps 101, the next 102, and no two runs in one
        // test share a number.
        t->seq = ++run;
        task_update(t);
        free(t);
    }
    // Query-package waits that no answer took are dropped as the reader would after their time.
    void forget_queries() {
        // Nothing to drop when no context was built. The package list is chained through
        // hh_packages.next, which this code casts back to package_context.
        if (tree->update_context)
            for (package_context *p = tree->update_context->packages; p;
                 p = static_cast<package_context *>(p->hh_packages.next))
                forget_reply(p->qp_reply_id);
    }
    // return_reply hands back the waiting cookie on success (0), and the caller then releases it
    // with json_object_put; a package that was never queried has a null id and is skipped.
    void forget_reply(const char *id) {
        json_object *cookie = nullptr;
        if (id && return_reply(nullptr, id, &cookie) == 0)
            json_object_put(cookie);
    }
    uint64_t run = 100;
    int saved_debug = 0;
};

TEST_F(UpdateTaskTest, SessionInfoAnnouncesTheEarliestWakeUpThatHasNotPassed) {
    // The frozen wall clock is 1700000000000 ms; the wake-up times below are set relative to this
    // millisecond.
    clock_seam_freeze(5000, 1700000000000);
    add_package("a", "C1");
    add_package("b", "C1");
    add_package("c", "C1");
    // The context is built once here; both passes below run on it, so wake-up times set between
    // them are still there for the second pass.
    get_context(tree);
    // Nothing: never.
    run_update_task();
    auto infos = sent("orvix.session-info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(rt::json_at(infos[0], "/body"), R"({"next-time":{"never":true}})");
    EXPECT_EQ(destinations("orvix.session-info")[0], R"([{"group":"system-agent"}])");
    // Three queries sent, each waiting for its answer: one request of the update task, after the wait.
    const std::string text = log.text();
    // The restart is logged with ws_timeout_ms as its delay, the reply wait that the three
    // outstanding queries share.
    const std::string once = "with delay " + std::to_string(ws_timeout_ms) + " (accumulated context update restart)";
    EXPECT_NE(text.find(once), std::string::npos) << text;
    // find equal to rfind means the phrase occurs exactly once (the check before shows it occurs),
    // so three waiting queries give one restart request, not one per package.
    EXPECT_EQ(text.find("accumulated context update restart"), text.rfind("accumulated context update restart"));
    // Cleared so that the second pass's session-info is the only one recorded.
    rt::recording_transport::clear();

    // A wake-up one millisecond old is reset; one at this millisecond and a later one: the earlier wins.
    find_package_context(tree, "a", 0)->info.wakeup_time = 1700000000000 - 1;
    find_package_context(tree, "b", 0)->info.wakeup_time = 1700000060000;
    find_package_context(tree, "c", 0)->info.wakeup_time = 1700000000000;
    // a's wake-up (1699999999999) is one ms before now, so it is dropped and set to 0; c (now) and
    // b (now + 60000 ms) remain, and c, the earlier, is announced.
    run_update_task();
    infos = sent("orvix.session-info");
    ASSERT_EQ(infos.size(), 1u);
    // The announced time is the frozen millisecond itself, with "never" false.
    EXPECT_EQ(rt::json_at(infos[0], "/body"), R"({"next-time":{"at":"2023-11-14T22:13:20.000Z","never":false}})");
    EXPECT_EQ(find_package_context(tree, "a", 0)->info.wakeup_time, 0u);
    EXPECT_NE(log.text().find("Wake up time 1699999999999 expired"), std::string::npos);
}

TEST_F(UpdateTaskTest, EveryPackageStepReportsItsStartAndThenItsCampaignError) {
    add_package("late", "C1");
    // StopDate is in seconds, so 1 lies far behind the frozen or real clock and the record is
    // already expired at the first pass.
    set_int64(state("late", "/StopDate"), 1);
    get_context(tree);
    run_update_task();
    // The step's reports (the status recorder sends reports of its own, without package).
    std::vector<std::string> reports;
    // Only reports naming late are kept; they stay in send order, so reports[0] is the first
    // pass's start report and reports[1] the error that follows it.
    for (auto &r : sent("orvix.sota-report"))
        if (rt::json_at(r, "/body/package/name") == "\"late\"")
            reports.push_back(r);
    ASSERT_EQ(reports.size(), 4u) << "two passes";
    EXPECT_EQ(rt::json_at(reports[0], "/body/stage"), "\"DCS_EP_UPDATE\"");
    EXPECT_EQ(rt::json_at(reports[0], "/body/error"), "null");
    EXPECT_EQ(rt::json_at(reports[1], "/body/error"), "\"DCE_EXPIRED\"");
    EXPECT_EQ(rt::json_at(reports[1], "/body/package/name"), "\"late\"");
    // The expired stop date both writes the error message and sets Ended under the package's state
    // root.
    EXPECT_EQ(chr(state("late", "/Error/Message")), "Reached stop date of the installation record");
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, state("late", "/Ended").c_str(), 0, 0));
    // Its only package has ended: the campaign ends at the end of the first pass.
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, campaign("C1", "/Ended").c_str(), 0, 0));
}

TEST_F(UpdateTaskTest, WithHurryTheReadyUpdatePassIsSkipped) {
    add_package("p", "C1");
    get_context(tree);
    // The log is not cleared between the two runs; the HRU=TRUE line can only come from the second
    // run, because the first run logs HRU=FALSE.
    for (int hurry : {0, 1}) {
        SCOPED_TRACE(hurry);
        hurry_ready_update = hurry;
        rt::recording_transport::clear();
        run_update_task();
        // Every pass starts each package step with one report.
        EXPECT_EQ(sent("orvix.sota-report").size(), hurry ? 1u : 2u);
        EXPECT_NE(log.text().find(std::string("Starting package update, RUO=FALSE, HRU=") + (hurry ? "TRUE" : "FALSE")),
                  std::string::npos);
    }
}

TEST_F(UpdateTaskTest, DecisionsFinishRecordsThatAreNoLongerAlive) {
    // 1700000000500 ms is 1700000000.5 s: a StopDate of 1700000000 is in the current second and
    // still alive, while 1699999999 is a second behind and expired.
    clock_seam_freeze(5000, 1700000000500);
    // setup writes the one state node of a case; message is "<missing>" when no error message node
    // is written; dce is null when no campaign error is set.
    struct Case {
        const char *name;
        void (*setup)(UpdateTaskTest &, const std::string &pkg);
        int expected_alive;
        const char *message;  // State root /Error/Message afterwards
        const char *dce;
    } cases[] = {
        {"stop date in this second", [](UpdateTaskTest &t, const std::string &p) { t.set_int64(t.state(p, "/StopDate"), 1700000000); }, 1,
         "<missing>", nullptr},
        {"stop date a second ago", [](UpdateTaskTest &t, const std::string &p) { t.set_int64(t.state(p, "/StopDate"), 1699999999); }, 0,
         "Reached stop date of the installation record", "DCE_EXPIRED"},
        {"aborted", [](UpdateTaskTest &t, const std::string &p) { t.set_bool(t.state(p, "/Aborted"), true); }, 0,
         "Encountered aborted installation record", "DCE_ABORTED"},
        {"out of retries", [](UpdateTaskTest &t, const std::string &p) { t.set_int(t.state(p, "/RetriesLeft"), 0); }, 0,
         "No more tries left to update", "DCE_TOO_MANY_FAILURES"},
        {"ended", [](UpdateTaskTest &t, const std::string &p) { t.set_bool(t.state(p, "/Ended"), true); }, 0, "<missing>", nullptr},
    };
    int i = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets its own package (p0 to p4) in C1, so one case's state nodes never reach
        // the next.
        const std::string pkg = "p" + std::to_string(i++);
        add_package(pkg, "C1");
        k.setup(*this, pkg);
        // Rebuilt after each setup so the context reads the nodes the case just wrote.
        rebuild_context(tree);
        package_context *p = find_package_context(tree, pkg.c_str(), 0);
        // check_update_expired gives 1 when the package may go on and 0 when it has been finished.
        int alive = check_update_expired(p);
        if (alive && k.dce)  // the retry budget is looked at when the package would go on
            alive = !determine_update(p);
        EXPECT_EQ(alive, k.expected_alive);
        EXPECT_EQ(chr(state(pkg, "/Error/Message")), k.message);
        // gtest's EXPECT_STREQ counts two null pointers as equal, so a case with a null dce checks
        // that no campaign error was set.
        EXPECT_STREQ(p->info.campaign_error, k.dce);
    }
    // Not while the campaign is critical.
    add_package("crit", "C2");
    set_int64(state("crit", "/StopDate"), 1);
    // Both a past stop date and an abort are set, and either alone would end the record outside a
    // critical campaign.
    set_bool(state("crit", "/Aborted"), true);
    set_bool(campaign("C2", "/Critical"), true);
    rebuild_context(tree);
    EXPECT_EQ(check_update_expired(find_package_context(tree, "crit", 0)), 1);
    EXPECT_NE(log.text().find("Installation record is aborted, but campaign is in critical section, so continuing"), std::string::npos);
}

TEST_F(UpdateTaskTest, AtomicallyLinkedPackagesAreConfirmedTogether) {
    for (bool one_rolled_back : {false, true}) {
        SCOPED_TRACE(one_rolled_back);
        rt::recording_transport::clear();
        // The second round uses other names, since the first round's packages stay in the same
        // tree.
        const std::string a = one_rolled_back ? "ra" : "a", b = one_rolled_back ? "rb" : "b";
        add_package(a, "C1");
        add_package(b, "C1");
        // Each package links to its partner by name and by the partner's correlator,
        // "urn:corr:<name>", as the fixture sets it, so the link is valid.
        set_json(state(a, "/Atomic2"), R"({")" + b + R"(":"urn:corr:)" + b + R"("})");
        set_json(state(b, "/Atomic2"), R"({")" + a + R"(":"urn:corr:)" + a + R"("})");
        rebuild_context(tree);
        package_context *pa = find_package_context(tree, a.c_str(), 0), *pb = find_package_context(tree, b.c_str(), 0);
        pa->info.completion = UPDATE_COMPLETED;
        pb->info.completion = one_rolled_back ? ROLLBACK_COMPLETED : UPDATE_COMPLETED;
        // Two confirms are expected over the two calls, partner b's first and then a's, and the
        // log must hold a skip for a confirm already issued.
        confirm_update(pa);
        confirm_update(pb);
        auto confirms = sent("orvix.confirm-update");
        ASSERT_EQ(confirms.size(), 2u);
        EXPECT_EQ(rt::json_at(confirms[0], "/body/package/name"), "\"" + b + "\"");
        EXPECT_EQ(rt::json_at(confirms[1], "/body/package/name"), "\"" + a + "\"");
        for (auto &c : confirms) {
            // Both confirms carry the same rollback flag: when one member rolled back, the confirm
            // of the other says rollback too.
            EXPECT_EQ(rt::json_at(c, "/body/rollback"), one_rolled_back ? "true" : "false");
            EXPECT_EQ(rt::json_at(c, "/body/campaign"), R"({"id":"C1"})");
            EXPECT_NE(rt::json_at(c, "/body/sequence"), "");
        }
        EXPECT_NE(log.text().find("Skipping confirm update, already issued"), std::string::npos);
    }
    // A link to a package with another correlator is broken: nothing is confirmed.
    rt::recording_transport::clear();
    add_package("x", "C3");
    // The link names package a, but under correlator urn:corr:other, which is not a's correlator,
    // so the link does not match.
    set_json(state("x", "/Atomic2"), R"({"a":"urn:corr:other"})");
    rebuild_context(tree);
    package_context *px = find_package_context(tree, "x", 0);
    px->info.completion = UPDATE_COMPLETED;
    confirm_update(px);
    EXPECT_TRUE(sent("orvix.confirm-update").empty());
    // The package whose link is broken is still finished (Ended) without sending any confirm.
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, state("x", "/Ended").c_str(), 0, 0));
}

// Two linked packages whose agents both answer that the target is installed (the completion reports were
// lost, or the campaign came again): both finish as successes and are confirmed, whichever answer the
// passes see first, and no rollback of the set is forced, also when rollback versions are at hand.
TEST_F(UpdateTaskTest, ALinkedPairAtItsTargetEndsAsSuccessInEitherOrder) {
    clock_seam_freeze(5000, 1700000000000);
    struct order_case {
        const char *name;
        std::vector<std::vector<int>> answers;  // per pass, the packages (0, 1) whose answer came before it
    } orders[] = {
        {"both answers before one pass", {{0, 1}}},
        {"the first package's answer, a pass, then the second's", {{0}, {1}}},
        {"the second package's answer, a pass, then the first's", {{1}, {0}}},
    };
    // n gives each of the six runs (three orders, each without and with rollback) a fresh campaign
    // C<n> and packages x<n> and y<n>.
    int n = 0;
    for (const auto &order : orders) {
        for (bool with_rollback : {false, true}) {
            SCOPED_TRACE(std::string(order.name) + (with_rollback ? ", with rollback versions" : ""));
            const std::string c = "C" + std::to_string(n), pkg[2] = {"x" + std::to_string(n), "y" + std::to_string(n)};
            ++n;
            for (int i = 0; i < 2; ++i) {
                add_package(pkg[i], c.c_str());
                // The tree already records the target version 2.0, the same version the agents
                // will answer with.
                save_chr("./FUMO/" + pkg[i] + "/PkgVersion", "2.0", 0);
                set_json(state(pkg[i], "/Atomic2"), R"({")" + pkg[1 - i] + R"(":"urn:corr:)" + pkg[1 - i] + R"("})");
                if (with_rollback) {
                    // Version 1.0 is added with 2.0's Rollback "NO_DOWNLOAD" and a signed
                    // RollbackTo list, and the loop after the rebuild checks that the context
                    // counts one rollback version.
                    add_version(pkg[i], "1.0");
                    save_chr(ver(pkg[i], "2.0", "/Rollback"), "NO_DOWNLOAD");
                    set_json(state(pkg[i], "/RollbackTo"), R"(["1.0"])", NODEAGENT_NODE_SIGNED);
                }
            }
            rebuild_context(tree);
            for (const auto &p : pkg) {
                EXPECT_EQ(find_package_context(tree, p.c_str(), 0)->info.rollback_version_count, with_rollback ? 1u : 0u)
                    << p;
            }
            rt::recording_transport::clear();
            // Offset into the log, so the checks after the passes look only at this run's lines.
            const size_t from = log.text().size();
            run_update_task();  // both queried
            for (const auto &answered : order.answers) {
                for (int i : answered) {
                    std::string id;
                    // The last query sent for this package gives the reply id; it is still quoted
                    // JSON text and goes into "reply-to" as it is.
                    for (auto &q : sent("orvix.query-package"))
                        if (rt::json_at(q, "/body/package/name") == "\"" + pkg[i] + "\"")
                            id = rt::json_at(q, "/reply-id");
                    ASSERT_FALSE(id.empty()) << pkg[i];
                    // The answer comes from the agent path /ua/<name> and reports 2.0 with an
                    // empty version list.
                    rt::deliver(tree, R"({"type":"orvix.query-package","reply-to":)" + id +
                                          R"(,"body":{"package":{"name":")" + pkg[i] + R"(","version":"2.0","version-list":{}}}})",
                                R"([{"ua":"/ua/)" + pkg[i] + R"("}])");
                    // Runs the waiting query-package handler so the answer is taken before the
                    // next pass; it fails when nothing was waiting.
                    ASSERT_TRUE(wt::run_waiting(tree, "query-package")) << pkg[i];
                }
                // One pass after each batch of answers, so "{{0}, {1}}" gives two passes after the
                // initial query pass.
                run_update_task();
            }
            const std::string lines = log.text().substr(from);
            for (const auto &p : pkg) {
                SCOPED_TRACE(p);
                EXPECT_EQ(get_int(state(p, "/Alert")), 251);
                EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, state(p, "/UpdatePrepared").c_str(), 0, 0));
                EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, state(p, "/Ended").c_str(), 0, 0));
                EXPECT_FALSE(nodeagent_node_find_bool_wd(tree, state(p, "/ForceRollback").c_str(), 0, 0));
                EXPECT_EQ(chr(state(p, "/RollbackChoice")), "<missing>");
            }
            // No atomic failure was processed, so neither member forced the set into rollback.
            EXPECT_EQ(lines.find("Processing atomic failure"), std::string::npos) << lines;
            auto confirms = sent("orvix.confirm-update");
            ASSERT_EQ(confirms.size(), 2u);
            for (auto &m : confirms)
                EXPECT_EQ(rt::json_at(m, "/body/rollback"), "false");
            // Neither member was prepared or readied anew; both were already at their target.
            EXPECT_TRUE(sent("orvix.prepare-update").empty());
            EXPECT_TRUE(sent("orvix.ready-update").empty());
            // Pending waits are dropped and the context freed, so the next run rebuilds from the
            // tree alone.
            forget_queries();
            free_context(tree);
        }
    }
}

TEST_F(UpdateTaskTest, AbortedListsCountABareIdAndItsUrnOnce) {
    add_package("bare");
    add_package("urn");
    // The fixture's correlators are "urn:corr:<name>"; give one a bare id and one the URN form.
    save_chr("./FUMO/bare/Ext/Correlator", "IR7", 0);
    save_chr("./FUMO/urn/Ext/Correlator", "urn:vantrelli:installrecord:IR9", 0);
    // Ended is written under state roots keyed by the new correlators, the URN with its colons
    // escaped as %3A, so each state root exists.
    set_bool("./FUMO/bare/Ext/State/IR7/Ended", false);
    set_bool("./FUMO/urn/Ext/State/urn%3Avantrelli%3Ainstallrecord%3AIR9/Ended", false);
    // Count 2: "IR7" and its URN form name the same record and count once, "IR9" matches the
    // URN-form correlator of urn, and 5 and "other" match nothing.
    json_object *aborted = json_tokener_parse(R"(["IR7", "urn:vantrelli:installrecord:IR7", 5, "IR9", "other"])");
    EXPECT_EQ(process_aborted(tree, aborted), 2);
    // Once Aborted is set, the same list marks nothing more.
    EXPECT_EQ(process_aborted(tree, aborted), 0) << "already marked";
    json_object_put(aborted);
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, "./FUMO/bare/Ext/State/IR7/Aborted", 0, 0));
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, "./FUMO/urn/Ext/State/urn%3Avantrelli%3Ainstallrecord%3AIR9/Aborted", 0, 0));
}

TEST_F(UpdateTaskTest, CampaignStartsEndsAndStartsAgain) {
    set_bool("./DADiz/Config/CampaignExecuteBeforeDownload", true);
    add_package("a", "C1");
    add_package("b", "C1");
    rebuild_context(tree);
    package_context *a = find_package_context(tree, "a", 0), *b = find_package_context(tree, "b", 0);
    // Only a is set to QPC_OK, so the later critical mark stamps QueryPackageReceived for a alone.
    a->qpc_state = QPC_OK;
    mark_campaign_executing(&a->info, 0);
    // The second member of the same campaign does not send START again.
    mark_campaign_executing(&b->info, 0);
    auto updates = sent("orvix.campaign-update");
    ASSERT_EQ(updates.size(), 1u) << "START once";
    EXPECT_EQ(rt::json_at(updates[0], "/body/event"), "\"START\"");
    EXPECT_EQ(rt::json_at(updates[0], "/body/campaign/id"), "\"C1\"");
    EXPECT_NE(rt::json_at(updates[0], "/body/campaign/targets"), "");
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, campaign("C1", "/Executing").c_str(), 0, 0));

    clock_seam_freeze(5000, 1700000000000);
    // The second argument 1 makes the campaign critical; CriticalEntered takes the frozen
    // millisecond.
    mark_campaign_executing(&b->info, 1);
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, campaign("C1", "/Critical").c_str(), 0, 0));
    EXPECT_EQ(nodeagent_node_find_int64_wd(tree, campaign("C1", "/CriticalEntered").c_str(), 0, 0), 1700000000000);
    EXPECT_EQ(nodeagent_node_find_int64_wd(tree, state("a", "/QueryPackageReceived").c_str(), 0, 0), 1700000000000);
    EXPECT_EQ(nodeagent_node_find_int64_wd(tree, state("b", "/QueryPackageReceived").c_str(), 0, 0), 0) << "not QPC_OK";

    rt::recording_transport::clear();
    process_campaign_end(a->c_campaign);
    updates = sent("orvix.campaign-update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(rt::json_at(updates[0], "/body/event"), "\"END\"");
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, campaign("C1", "/Ended").c_str(), 0, 0));
    // The default 1 makes this check fail if Executing were only missing, so the end must write it
    // false.
    EXPECT_FALSE(nodeagent_node_find_bool_wd(tree, campaign("C1", "/Executing").c_str(), 0, 1));
    // The context no longer points at an executing campaign.
    EXPECT_EQ(tree->update_context->executing, nullptr);

    // Executing again: Ended false, START again.
    mark_campaign_executing(&a->info, 0);
    // Ended has to be written false (a missing node would read the default 1); the count is 2
    // because the recording was not cleared after END.
    EXPECT_FALSE(nodeagent_node_find_bool_wd(tree, campaign("C1", "/Ended").c_str(), 0, 1));
    EXPECT_EQ(sent("orvix.campaign-update").size(), 2u);
}

TEST_F(UpdateTaskTest, ACriticalCampaignEndsOnlyWhenEveryPackageEnded) {
    for (bool critical : {false, true}) {
        SCOPED_TRACE(critical);
        const std::string id = critical ? "K" : "N";
        add_package(id + "1", id.c_str());
        add_package(id + "2", id.c_str());
        set_bool(campaign(id, "/Executing"), true);
        set_bool(campaign(id, "/Critical"), critical);
        rebuild_context(tree);
        campaign_context *c = find_campaign_context(tree, id.c_str());
        // Both at their outcome, neither ended yet; the pass itself would confirm them, so the end
        // step is looked at with the members' Ended nodes as they are.
        for (package_context *p = c->members; p; p = static_cast<package_context *>(p->hh_members.next))
            p->info.completion = UPDATE_COMPLETED;
        set_bool(state(id + "1", "/Ended"), true);
        set_bool(state(id + "2", "/RetriesLeft"), 0);  // keeps the package step short
        // ~ promotes to int, so the mask is cast back to the flag field's width; clearing
        // UI_DOWNLOAD_SET_UP lets the step find the download impossible.
        find_package_context(tree, (id + "2").c_str(), 0)->info.flags &= static_cast<uint8_t>(~UI_DOWNLOAD_SET_UP);
        set_bool(state(id + "2", "/Ended"), false);
        // With this flag cleared the campaign step goes on to its package steps.
        c->update_context->flags &= static_cast<uint16_t>(~UC_UPDATES_REQUIRE_CAMPAIGN);
        // Runs for N, not critical, and then for K, critical; each has one member already ended
        // and one that ends during this step.
        update_campaign(c, 1);
    }
    // "download impossible" ends N2 in its step; both campaigns end (the critical one because now all ended).
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, campaign("N", "/Ended").c_str(), 0, 0));
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, campaign("K", "/Ended").c_str(), 0, 0));
}

TEST_F(UpdateTaskTest, SerialRoundsOpenTheRoundBehind) {
    set_bool("./DADiz/Config/SerializeReadyUpdate", true);
    add_package("m1", "C1");
    add_package("m2", "C1");
    add_package("m3", "C1");
    set_int(state("m1", "/ExecutionRound"), 3);
    set_int(state("m2", "/ExecutionRound"), 3);
    set_int(state("m3", "/ExecutionRound"), 1);
    rebuild_context(tree);
    campaign_context *c = find_campaign_context(tree, "C1");
    prepare_update_serialization(c);
    // The campaign's round is the highest member round, 3; m3 at 1 is raised one round to 2,
    // behind it, and marked open in flags2.
    EXPECT_EQ(c->round, 3);
    EXPECT_EQ(get_int(state("m3", "/ExecutionRound")), 2);
    EXPECT_TRUE(find_package_context(tree, "m3", 0)->info.flags2 & 0x02);
    EXPECT_FALSE(find_package_context(tree, "m1", 0)->info.flags2 & 0x02);
    EXPECT_NE(log.text().find("m3:C1/2/FALSE/FALSE/TRUE"), std::string::npos) << "raised and open";
    EXPECT_NE(log.text().find("m1:C1/3/FALSE/FALSE/FALSE"), std::string::npos);

    // Retries: RetriesLeft 2 lowers ActualRetriesLeft 5.
    set_int(state("m1", "/RetriesLeft"), 2);
    set_int(state("m1", "/ActualRetriesLeft"), 5);
    // The lower RetriesLeft caps the actual count: 5 becomes 2, and the call gives 0.
    EXPECT_EQ(determine_update_retries(find_package_context(tree, "m1", 0)), 0);
    EXPECT_EQ(get_int(state("m1", "/ActualRetriesLeft")), 2);
}

TEST_F(UpdateTaskTest, ACampaignHeldBackBySerializationRecordsTheDam) {
    set_bool("./DADiz/Config/SerializeCampaigns", true);
    add_package("run", "RUN");
    add_package("wait", "WAIT");
    // RUN is marked executing, so with SerializeCampaigns set WAIT has to wait.
    set_bool(campaign("RUN", "/Executing"), true);
    rebuild_context(tree);
    update_campaign(find_campaign_context(tree, "WAIT"), 0);
    EXPECT_EQ(chr(state("wait", "/Error/Message")),
              "Campaign skipped due to campaign serialization, currently executing campaign RUN");
    // Held back is not ended: WAIT stays open for a later pass.
    EXPECT_FALSE(nodeagent_node_find_bool_wd(tree, campaign("WAIT", "/Ended").c_str(), 0, 0));
}

// The campaign-abort-check queue's element as stored ("<none>" when nothing is queued).
std::string abort_check_element(nodeagent_tree_t *tree) {
    // The queue's index file names, under campaign_abort_check, the files that hold its elements;
    // only the first is read.
    const std::string dir = std::string(tree->root) + "/_report_queue/";
    json_object *index = json_tokener_parse(testsupport::read_file(dir + "index").c_str()), *list = nullptr;
    std::string element = "<none>";
    if (index && json_object_object_get_ex(index, "campaign_abort_check", &list) && json_object_array_length(list) > 0) {
        json_object *e = json_tokener_parse(
            testsupport::read_file(dir + json_object_get_string(json_object_array_get_idx(list, 0))).c_str());
        // The element is returned as plain JSON text, e.g. {"C1":{"interval":45}}, for an exact
        // string compare.
        element = e ? json_object_to_json_string_ext(e, JSON_C_TO_STRING_PLAIN) : "<unreadable>";
        json_object_put(e);
    }
    // json_object_put accepts null, so an index that did not parse is released here without a
    // check.
    json_object_put(index);
    return element;
}

TEST_F(UpdateTaskTest, AnAsynchronousAbortPolicyQueuesTheCampaignAtStartAndDropsItAtEnd) {
    set_bool("./DADiz/Config/CampaignExecuteBeforeDownload", true);
    struct Case {
        const char *id, *campaign_policies, *config_policy;
        const char *queued;  // the element after START
    } cases[] = {
        {"C1", R"([{"type":"CAMPAIGN_ABORT_VALIDATION","asynchronous":{"sec-interval-post-start":45}}])", nullptr,
         R"({"C1":{"interval":45}})"},
        {"C2", "[]", R"({"asynchronous":{"sec-interval-post-start":600}})", R"({"C2":{"interval":600}})"},
        // Nothing queued: the element stays as the ends before left it.
        {"C3", R"([{"type":"CAMPAIGN_ABORT_VALIDATION","synchronous":{"first-ready-update":true}}])", nullptr, "{}"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.id);
        const std::string pkg = std::string("p") + k.id;
        add_package(pkg, k.id);
        set_json(campaign(k.id, "/Policies"), k.campaign_policies);
        if (k.config_policy)
            set_json("./DADiz/Config/AbortPolicy", k.config_policy);
        else
            nodeagent_node_remove_by_path(tree, "./DADiz/Config/AbortPolicy", 0, nullptr);
        rebuild_context(tree);
        package_context *p = find_package_context(tree, pkg.c_str(), 0);
        mark_campaign_executing(&p->info, 0);
        EXPECT_EQ(abort_check_element(tree), k.queued);
        // The end submits {"<id>":null}, which takes the campaign out of the queued element.
        process_campaign_end(p->c_campaign);
        // The logged merge shows the id quoted and set to null, e.g. Merging { "C1": null }.
        const std::string end = std::string("\"") + k.id + "\": null";
        EXPECT_NE(log.text().find("Merging { " + end + " }"), std::string::npos) << log.text();
        // After each end the element is empty again, which is also why C3, with nothing queued,
        // reads "{}".
        EXPECT_EQ(abort_check_element(tree), "{}");
    }
}

TEST_F(UpdateTaskTest, SerialRoundPruningRaisesPackagesBehindAnIdleCampaign) {
    set_bool("./DADiz/Config/SerializeReadyUpdate", true);
    // The installing case first: the idle campaign of the other case raises every package behind it.
    for (bool installing : {true, false}) {
        SCOPED_TRACE(installing);
        const std::string r = installing ? "R2" : "R1", o = installing ? "O2" : "O1";
        add_package(r + "a", r.c_str());
        add_package(r + "b", r.c_str());
        add_package(o + "x", o.c_str());
        set_int(state(r + "a", "/ExecutionRound"), 3);
        set_int(state(r + "b", "/ExecutionRound"), 3);
        set_int(state(o + "x", "/ExecutionRound"), 1);
        // A member installing holds its campaign's round: nothing is raised for that campaign.
        set_bool(state(r + "a", "/UpdateExecuting"), installing);
        rebuild_context(tree);
        run_update_task();
        if (installing)
            EXPECT_EQ(get_int(state(o + "x", "/ExecutionRound")), 1);
        else  // to 3, and on to the round of R2, idle by now
            EXPECT_GE(get_int(state(o + "x", "/ExecutionRound")), 3);
        // The advance from round 1 to 3 is logged for the idle case only, with the package's log
        // prefix.
        EXPECT_EQ(log.text().find("<" + o + "x:2.0#" + o + "@" + o + "x> Advancing serial round 1 to 3 to avoid stalling") !=
                      std::string::npos,
                  !installing);
        // run_update_task left query waits behind; they are dropped before the next run rebuilds
        // the context.
        forget_queries();
    }
    // Over the two runs at least one pruning was logged.
    EXPECT_NE(log.text().find("Update serialzation pruned"), std::string::npos);
}

}  // namespace
