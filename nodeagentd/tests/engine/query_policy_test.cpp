// Query-package (the request, its waits and tries, the agent's answers) and the policy requests (the
// query to the policy agent, its stored answers, resets and purges), on the recording transport.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../runtime/runtime_fixture.hpp"
#include "core/alloc.h"
#include "core/clock_seam.h"
#include "core/options.h"
#include "engine/update_task.h"
#include "engine_fixture.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "windows_fixture.hpp"

using namespace enginetest;

namespace {

// Every test runs on a frozen clock pair and the recording transport; the fixture releases
// whatever replies the test leaves registered.
struct QueryPolicyTest : EngineTest {
    void SetUp() override {
        EngineTest::SetUp();
        // The first value is the boot clock and the second the wall clock, both in milliseconds:
        // the do-not-disturb log reads "100000 now", and a reception 5 ms later is stored as
        // 1700000000005.
        clock_seam_freeze(100000, 1700000000000);
    }
    void TearDown() override {
        // Both the ids collected in replies and each package's current query id are released, so
        // no reply registration outlives the test; the clock and the global proceed_without_query
        // are reset too, since later tests rely on their defaults.
        for (auto &id : replies)
            forget_reply(id.c_str());
        if (tree->update_context)
            for (package_context *p = tree->update_context->packages; p; p = static_cast<package_context *>(p->hh_packages.next))
                forget_reply(p->qp_reply_id);
        clock_seam_reset();
        proceed_without_query = 0;
        EngineTest::TearDown();
    }
    void forget_reply(const char *id) {
        // return_reply gives back the cookie stored with the id and returns 0 when the id was
        // still registered; only then is there a cookie to release.
        json_object *cookie = nullptr;
        if (id && return_reply(nullptr, id, &cookie) == 0)
            json_object_put(cookie);
    }
    std::vector<rt::sent_message> sent(const std::string &type) {
        std::vector<rt::sent_message> out;
        for (auto &m : rt::recording_transport::sent)
            if (rt::json_at(m.json, "/type") == "\"" + type + "\"")
                out.push_back(m);
        return out;
    }
    // The agent's answer as the messaging layer hands it over: from the package's update agent unless
    // another agent path is given.
    void answer(const std::string &name, const char *body, int dnd = 0, int failure = 0, const char *from = nullptr) {
        // With a do-not-disturb or failure answer the status is filled by hand, with its message
        // taken from "message" or from "failure"; any other body goes through parse_qm7_status as
        // the messaging layer would.
        task *t = new_task(task_query_package, tree, "query-package", sizeof(query_package_payload));
        auto *p = TASK_PAYLOAD(t, query_package_payload);
        json_object *b = json_tokener_parse(body);
        if (dnd || failure) {
            p->do_not_disturb = dnd;
            p->failure = failure;
            p->status.name = f_strdup(name.c_str());
            json_object *m = nullptr;
            if (json_object_object_get_ex(b, dnd ? "message" : "failure", &m))
                p->status.message = f_strdup(json_object_get_string(m));
        } else {
            // An ASSERT inside a void helper only returns from the helper, so a parse failure
            // leaves the test running without delivering the answer.
            ASSERT_EQ(parse_qm7_status(b, &p->status, 0x002 | 0x004, name.c_str()), 0) << body;
        }
        json_object_put(b);
        // By default the sender is the package's own agent, matching the type "/ua/<name>" named
        // in the query; tests pass another path to check that foreign answers are refused.
        const std::string agent = from ? from : "/ua/" + name;
        ASSERT_EQ(qm7bus_chain_address(&p->sender_chain, QM7BUS_ADDR_UA, agent.c_str(), 1), 0);
        task_query_package(t);
        free(t);
    }
    void policy_task(const char *reference, int satisfied, int64_t sequence = 0, uint64_t expiration = 0,
                     int once = 0, bool reset = false) {
        task *t = new_task(task_policy_update, tree, reset ? "policy-reset" : "policy-update", sizeof(policy_payload));
        auto *p = TASK_PAYLOAD(t, policy_payload);
        p->reference = reference ? f_strdup(reference) : nullptr;
        // Bit 1 marks satisfied and bit 2 a reset, so a satisfied reset carries flags 3.
        p->flags = static_cast<uint8_t>((satisfied ? 1 : 0) | (reset ? 2 : 0));
        p->sequence = sequence;
        p->expiration = expiration;
        p->once_only = once;
        p->policies = json_object_new_array();
        task_policy_update(t);
        free(t);
    }
    std::vector<std::string> replies;
};

TEST_F(QueryPolicyTest, TheQueryIsRepeatedUnderItsIdUntilItTimesOut) {
    add_package("p", "C1");
    package_context *p = context_package("p");
    // 1 means the package is waiting for the agent.
    EXPECT_EQ(query_package(p), 1);
    auto q = sent("orvix.query-package");
    ASSERT_EQ(q.size(), 1u);
    const std::string id = rt::json_at(q[0].json, "/reply-id");
    // json_at returns JSON text, so the quoted id is 26 characters: a 24-character id plus its two
    // quotes (later sliced with substr(1, 24)).
    EXPECT_EQ(id.size(), 26u) << id;
    EXPECT_EQ(rt::json_at(q[0].json, "/body"),
              R"({"package":{"name":"p","type":"/ua/p","installation-id":"urn:corr:p"},"policies":[],"campaign":{"id":"C1"}})");
    // The query goes to the package's agent and to the update-listener group.
    EXPECT_EQ(q[0].destination, R"([{"ua":"/ua/p"},{"group":"update-listener"}])");
    EXPECT_EQ(get_int("./FUMO/p/Ext/QueryPackageTries"), 1);
    // Inside the wait: the same id again, not counted.
    clock_seam_advance(500, 500);
    EXPECT_EQ(query_package(p), 1);
    q = sent("orvix.query-package");
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(rt::json_at(q[1].json, "/reply-id"), id);
    EXPECT_EQ(get_int("./FUMO/p/Ext/QueryPackageTries"), 1);
    // After the wait: message 8 as a failure, the state failed.
    clock_seam_advance(static_cast<int64_t>(ws_timeout_ms), static_cast<int64_t>(ws_timeout_ms));
    EXPECT_EQ(query_package(p), 1);
    EXPECT_EQ(p->qpc_state, QPC_FAILED);
    EXPECT_EQ(chr(state("p", "/Error/Message")), "Update agent time out");
    EXPECT_EQ(get_int(state("p", "/Error/State"), 0) , 80);
    // The limit: 10 tries count as reached only while no request is in flight.
    set_int("./FUMO/p/Ext/QueryPackageTries", 10);
    EXPECT_TRUE(query_package_limit_reached(p));
    p->qpc_state = QPC_UNSET;
    // The count stays at 10 but is not taken as reached while the state is unset; with the
    // configured limit set to 0 it is not reached even in the failed state.
    EXPECT_FALSE(query_package_limit_reached(p));
    set_int("./DADiz/Config/QueryPackageLimit", 0);
    p->qpc_state = QPC_FAILED;
    EXPECT_FALSE(query_package_limit_reached(p));
}

TEST_F(QueryPolicyTest, ATimeOutIsOnlyProgressWhenConfiguredNonFatal) {
    set_bool("./DADiz/Config/UATimeoutNonFatal", true);
    add_package("p", "C1");
    package_context *p = context_package("p");
    EXPECT_EQ(query_package(p), 1);
    // Only the boot clock is moved past the wait, so the time-out is decided by the boot clock;
    // the test then checks alert 252 rather than the error state.
    clock_seam_advance(static_cast<int64_t>(ws_timeout_ms), 5);
    EXPECT_EQ(query_package(p), 1);
    EXPECT_EQ(p->qpc_state, QPC_FAILED);
    EXPECT_EQ(p->info.alert, 252);
    EXPECT_EQ(chr(state("p", "/Error/Message")), "Update agent time out");
}

TEST_F(QueryPolicyTest, ATimeOutWithProceedIsAnAnswer) {
    proceed_without_query = 1;
    add_package("p", "C1");
    package_context *p = context_package("p");
    EXPECT_EQ(query_package(p), 1);
    // One millisecond past the wait: with proceed_without_query the time-out counts as an answer
    // (0), and the reception time is the frozen wall clock plus the 5 ms advanced, 1700000000005.
    clock_seam_advance(static_cast<int64_t>(ws_timeout_ms) + 1, 5);
    EXPECT_EQ(query_package(p), 0);
    EXPECT_EQ(find_package_context(tree, "p", 0)->qpc_state, QPC_OK);
    EXPECT_EQ(nodeagent_node_find_int64_wd(tree, state("p", "/QueryPackageReceived").c_str(), 0, 0), 1700000000005);
}

TEST_F(QueryPolicyTest, AnAcceptedAnswerIsWrittenIntoThePackage) {
    add_package("p", "C1");
    add_version("p", "1.0");
    // 2.0 is marked as held beforehand so the test can see the answer clear it, since 2.0 appears
    // in the version list without "downloaded".
    set_int(ver("p", "2.0", "/InUpdateAgent"), 1);
    package_context *p = context_package("p");
    query_package(p);
    answer("p", R"({"package":{"name":"p","version":"1.0","delta-cap":"bsdiff","user-agent-download":true,"message":"hello",
        "version-list":{"1.0":{"sha-256":"c2hh","downloaded":true},"0.9":{"rollback-order":1,"downloaded":true},
                        "0.8":{"rollback-order":2},"2.0":{"incremental-failed":true}}}})");
    // The context is looked up again rather than read through the earlier pointer after the
    // answer's task has run.
    p = find_package_context(tree, "p", 0);
    EXPECT_EQ(p->qpc_state, QPC_OK);
    EXPECT_EQ(p->qp_deadline, 0u);
    EXPECT_EQ(chr("./FUMO/p/PkgVersion"), "1.0");
    EXPECT_EQ(chr("./FUMO/p/Ext/Sha256"), "c2hh");
    EXPECT_EQ(chr("./FUMO/p/Ext/DeltaCaps"), "bsdiff");
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, "./FUMO/p/Ext/UseUADownload", 0, 0));
    EXPECT_FALSE(nodeagent_node_find_bool_wd(tree, "./FUMO/p/Ext/UpdateIncapable", 0, 1));
    // Only the entries with a rollback order enter the list, ordered from the highest down: 0.8
    // (2), then 0.9 (1).
    EXPECT_EQ(chr("./FUMO/p/Ext/UARollback"), R"(["0.8","0.9"])") << "highest rollback order first";
    // Versions the agent reports as downloaded, 1.0 and 0.9, are marked as held; 2.0, listed
    // without it, is cleared to 0.
    EXPECT_EQ(get_int(ver("p", "1.0", "/InUpdateAgent")), 1);
    EXPECT_EQ(get_int(ver("p", "0.9", "/InUpdateAgent")), 1);
    EXPECT_EQ(get_int(ver("p", "2.0", "/InUpdateAgent")), 0);
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, ver("p", "2.0", "/IncrementalFailed").c_str(), 0, 0));
    // An accepted answer resets the try counter.
    EXPECT_EQ(get_int("./FUMO/p/Ext/QueryPackageTries"), 0);
    EXPECT_EQ(chr(state("p", "/Error/Message")), "Update agent message: hello");
    // A new version: the checksum and the instructions are no longer current.
    EXPECT_FALSE(nodeagent_node_find_bool_wd(tree, "./FUMO/p/Ext/LatestInstructions", 0, 1));
    EXPECT_EQ(query_package(p), 1) << "waits for the server";

    // The same answer from another agent changes nothing.
    answer("p", R"({"package":{"name":"p","version":"3.0","version-list":{}}})", 0, 0, "/ECU/B");
    EXPECT_EQ(chr("./FUMO/p/PkgVersion"), "1.0");
    EXPECT_NE(log.text().find("query-package answer of p from a sender outside its agent"), std::string::npos);
    // An empty version list: nothing held, no rollback.
    answer("p", R"({"package":{"name":"p","version":"1.0","version-list":{}}})");
    EXPECT_EQ(chr("./FUMO/p/Ext/UARollback"), "[]");
    EXPECT_EQ(get_int(ver("p", "1.0", "/InUpdateAgent")), 0);
}

TEST_F(QueryPolicyTest, NoQueryBeforeCountsOnlyInTheBootThatWroteIt) {
    add_package("p", "C1");
    // The boot id is stored without its trailing newline, so the first round must match it exactly
    // to count as this boot.
    const std::string boot = testsupport::read_file("/proc/sys/kernel/random/boot_id");
    // With the boot clock frozen at 100000 the agent stays in do-not-disturb for 5000 ms more.
    set_int64("./FUMO/p/NoQueryBefore", 100000 + 5000);  // the boot clock stands at 100000
    for (bool this_boot : {true, false}) {
        SCOPED_TRACE(this_boot);
        save_chr("./FUMO/p/NoQueryBeforeBoot", this_boot ? boot.substr(0, boot.find('\n')) : "another-boot", 0);
        rt::recording_transport::clear();
        // The package waits (1) in both rounds; only a mark written in another boot is ignored,
        // and then the query is sent.
        EXPECT_EQ(query_package(context_package("p")), 1);
        EXPECT_EQ(sent("orvix.query-package").size(), this_boot ? 0u : 1u);
    }
    EXPECT_NE(log.text().find("UA is in DnD mode until 105000, it's 100000 now (5000 ms left)"), std::string::npos);
}

TEST_F(QueryPolicyTest, DoNotDisturbAndFailureAnswers) {
    add_package("p", "C1");
    struct Case {
        const char *body;
        int dnd, failure, state, alert;
        const char *message;
    } cases[] = {
        {R"({"do-not-disturb":true})", 1, 0, QPC_DND, 252, "Update agent requested do-not-disturb mode"},
        {R"({"do-not-disturb":true,"message":"driving"})", 1, 0, QPC_DND, 252, "Update agent requested do-not-disturb mode: driving"},
        {R"({"failure":"busy"})", 0, 1, QPC_FAILED, 451, "UA returned query-package failure: busy"},
    };
    // The cases run in order on one package without a reset, each answer overwriting the previous
    // state, alert and message; an agent's message is appended after ": ".
    for (const auto &k : cases) {
        SCOPED_TRACE(k.body);
        answer("p", k.body, k.dnd, k.failure);
        package_context *p = context_package("p");
        EXPECT_EQ(p->qpc_state, k.state);
        EXPECT_EQ(p->info.alert, k.alert);
        EXPECT_EQ(chr(state("p", "/Error/Message")), k.message);
    }
    // After a do-not-disturb or failure answer the package still reports that it waits.
    EXPECT_EQ(query_package(context_package("p")), 1);
}

TEST_F(QueryPolicyTest, TheFirstPolicyCheckAsksTheAgentAndAnswersRuleTheNext) {
    add_package("p", "C1");
    package_context *p = context_package("p");
    // First evaluation: request "1", a query with "satisfied": false, the package waits.
    EXPECT_EQ(process_policy(p, nullptr, POLICY_STAGE_UPDATE, PSC_PACKAGE, 0), 0);
    EXPECT_EQ(chr(state("p", "/UpdatePolicyCheck")), "1");
    EXPECT_EQ(chr("./DADiz/PolicyRequest/1/PackageUpdate/Name"), "p");
    auto q = sent("orvix.policy-check-query");
    ASSERT_EQ(q.size(), 1u);
    const std::string body = rt::json_at(q[0].json, "/body");
    // rfind from position 0 tests only that the body starts with this prefix, so the package part
    // after it may vary.
    EXPECT_EQ(body.rfind(R"({"scope":"package","stage":"update","reference":"1","satisfied":false,"policies":[],"package":{)", 0), 0u)
        << body;
    EXPECT_NE(rt::json_at(q[0].json, "/body/package/installation-id"), "");
    EXPECT_EQ(rt::json_at(q[0].json, "/body/campaign/id"), "\"C1\"");
    // json_at gives an empty string for a missing member, so this shows a package-scope check
    // sends no targets.
    EXPECT_EQ(rt::json_at(q[0].json, "/body/campaign/targets"), "") << "no targets for a package check";
    EXPECT_EQ(chr(state("p", "/Error/Message")), "Update policy response needed");

    // Satisfied without expiry: 1, and asked again with "satisfied": true.
    policy_task("1", 1);
    rt::recording_transport::clear();
    EXPECT_EQ(process_policy(p, nullptr, POLICY_STAGE_UPDATE, PSC_PACKAGE, 0), 1);
    q = sent("orvix.policy-check-query");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(rt::json_at(q[0].json, "/body/satisfied"), "true");

    // Not satisfied for 60 s: 2, a wake-up 60 s later, no query until it has expired.
    policy_task("1", 0, 0, 1700000000000 + 60000);
    rt::recording_transport::clear();
    // 2 means refused until the answer expires: the wake-up is set to the frozen wall clock plus
    // 60000, that is 1700000060000, and nothing is sent before then.
    EXPECT_EQ(process_policy(p, nullptr, POLICY_STAGE_UPDATE, PSC_PACKAGE, 0), 2);
    EXPECT_TRUE(sent("orvix.policy-check-query").empty());
    EXPECT_EQ(p->info.wakeup_time, 1700000060000u);
    clock_seam_advance(60000, 60000);
    // Once the 60 s have passed the stored answer has expired, so the check is pending again and a
    // fresh query goes out.
    EXPECT_EQ(process_policy(p, nullptr, POLICY_STAGE_UPDATE, PSC_PACKAGE, 0), 0);
    EXPECT_EQ(sent("orvix.policy-check-query").size(), 1u);

    // Once-only: used by exactly one evaluation.
    policy_task("1", 1, 0, 0, 1);
    EXPECT_EQ(process_policy(p, nullptr, POLICY_STAGE_UPDATE, PSC_PACKAGE, 0), 1);
    EXPECT_EQ(process_policy(p, nullptr, POLICY_STAGE_UPDATE, PSC_PACKAGE, 0), 0);

    // Sequence 5 twice: the second is dropped.
    policy_task("1", 1, 5);
    // Both answers carry sequence 5, so the second, unsatisfied one is dropped and Satisfied stays
    // true.
    policy_task("1", 0, 5);
    EXPECT_TRUE(nodeagent_node_find_bool_wd(tree, "./DADiz/PolicyRequest/1/Satisfied", 0, 0));
    // An unknown reference changes nothing.
    policy_task("77", 0);
    EXPECT_NE(log.text().find("Unknown policy reference 77"), std::string::npos);

    // A reset by reference removes the request, all of it (its sequence too), and its holder.
    policy_task("1", 0, 0, 0, 0, true);
    EXPECT_EQ(chr(state("p", "/UpdatePolicyCheck")), "<missing>");
    EXPECT_EQ(chr("./DADiz/PolicyRequest/1/PackageUpdate/Name"), "<missing>");
    // The reset leaves no empty folder for the request behind in the tree files.
    EXPECT_FALSE(treetest::exists(file("DADiz/PolicyRequest/1"))) << "no folder of it is left";
}

TEST_F(QueryPolicyTest, CampaignChecksAreCachedAndPurgedWithTheirCampaign) {
    add_package("p", "C1");
    add_package("solo");
    package_context *p = context_package("p");
    EXPECT_EQ(process_policy(p, nullptr, POLICY_STAGE_DOWNLOAD, PSC_CAMPAIGN, 0), 0);
    EXPECT_EQ(chr(campaign("C1", "/DownloadPolicyCheck")), "1");
    // A campaign check is stored on the campaign, not on the package, and puts the package's error
    // state at 10.
    EXPECT_EQ(get_int(state("p", "/Error/State")), 10);
    auto q = sent("orvix.policy-check-query");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(rt::json_at(q[0].json, "/body/campaign/targets"), "");
    policy_task("1", 1);
    rt::recording_transport::clear();
    EXPECT_EQ(process_policy(p, nullptr, POLICY_STAGE_DOWNLOAD, PSC_CAMPAIGN, 0), 1);
    // The first evaluation after the answer sends one "satisfied": true query; the second is
    // answered from the campaign's stored result without sending.
    EXPECT_EQ(process_policy(p, nullptr, POLICY_STAGE_DOWNLOAD, PSC_CAMPAIGN, 0), 1);
    EXPECT_EQ(sent("orvix.policy-check-query").size(), 1u) << "the second answer came from the campaign's cache";
    // A package outside any campaign passes a campaign check at once.
    EXPECT_EQ(process_policy(find_package_context(tree, "solo", 0), nullptr, POLICY_STAGE_DOWNLOAD, PSC_CAMPAIGN, 0), 1);
    EXPECT_NE(log.text().find("Campaign policy check on non-campaign package"), std::string::npos);
    // A reset with scope package and stage download removes nothing.
    task *t = new_task(task_policy_update, tree, "policy-reset", sizeof(policy_payload));
    auto *r = TASK_PAYLOAD(t, policy_payload);
    r->scope = PSC_PACKAGE;
    r->stage = POLICY_STAGE_DOWNLOAD;
    r->package_name = f_strdup("p");
    r->package_version = f_strdup("2.0");
    r->flags = 2;
    task_policy_update(t);
    free(t);
    EXPECT_EQ(chr("./DADiz/PolicyRequest/1/CampaignDownload"), "C1");
    // The campaign leaves the tree: its request goes at the next purge.
    nodeagent_node_remove_by_path(tree, "./FUMO/p", 0, nullptr);
    rebuild_context(tree);
    purge_policy_requests(tree);
    EXPECT_EQ(chr("./DADiz/PolicyRequest/1/CampaignDownload"), "<missing>");
    EXPECT_EQ(chr(campaign("C1", "/DownloadPolicyCheck")), "<missing>");
}

TEST_F(QueryPolicyTest, AnswersThatCannotBeAcceptedAreRecordedWithTheirReason) {
    add_package("p", "C1");
    add_package("none", "C1", nullptr);  // no target version: its definition failed
    // An interior node where the agent's flag is written: the save fails.
    save_chr("./FUMO/p/Ext/UpdateIncapable/x", "y", 0);
    struct Case {
        const char *package, *body, *message;
    } cases[] = {
        {"none", R"({"package":{"name":"none","version":"1.0","version-list":{}}})",
         "Query-package response can not be accepted: updated ok=TRUE, init ok=FALSE"},
        {"none", R"({"package":{"name":"none","version":"1.0","message":"low battery","version-list":{}}})",
         "Query-package response can not be accepted: updated ok=TRUE, init ok=FALSE: low battery"},
        {"p", R"({"package":{"name":"p","version":"1.0","version-list":{}}})",
         "Query-package response can not be accepted: updated ok=FALSE, init ok=TRUE"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.body);
        // The context is built before the answer, so the answer finds the package loaded.
        context_package(k.package);
        answer(k.package, k.body);
        package_context *p = context_package(k.package);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->qpc_state, QPC_FAILED);
        // For p the failure shows in the package's alert and message; "none" has no usable
        // definition, so its message is only looked for among the messages sent to the server.
        if (std::string(k.package) == "p") {
            EXPECT_EQ(p->info.alert, 252);
            EXPECT_EQ(chr(state(k.package, "/Error/Message")), k.message);
        } else {
            // Recorded and sent; the package's own failure is recorded again as it is reloaded after
            // the answer.
            bool reported = false;
            for (auto &m : server->oma_messages())
                reported = reported || m.body.find(k.message) != std::string::npos;
            EXPECT_TRUE(reported) << k.message;
        }
    }
    // The log adds whether the package was found, which the recorded message leaves out.
    EXPECT_NE(log.text().find("Query-package response for none could not be accepted: updated ok=TRUE, pkg found=TRUE, init ok=FALSE"),
              std::string::npos);
}

TEST_F(QueryPolicyTest, OnlyTheAgentsAnswerInsideTheWaitMakesATask) {
    add_package("p", "C1");
    package_context *p = context_package("p");
    EXPECT_EQ(query_package(p), 1);
    const std::string id = rt::json_at(sent("orvix.query-package")[0].json, "/reply-id");
    auto reply = [&](const char *from) {
        // The id is already quoted JSON text, so it is spliced in as the value of "reply-to"; the
        // lambda returns how many query-package tasks wait in the tree's queue.
        rt::deliver(tree, R"({"type":"orvix.query-package","reply-to":)" + id +
                              R"(,"body":{"package":{"name":"p","version":"1.0","version-list":{}}}})",
                    from);
        auto names = rt::waiting_task_names(tree);
        return std::count(names.begin(), names.end(), "query-package");
    };
    // Another agent's answer leaves the wait to the package's own agent.
    EXPECT_EQ(reply(R"([{"ua":"/ECU/B"}])"), 0);
    EXPECT_NE(log.text().find("query-package answer of p from a sender outside its agent"), std::string::npos);
    // The agent's answer one millisecond after the wait is dropped.
    clock_seam_advance(static_cast<int64_t>(ws_timeout_ms) + 1, 5);
    EXPECT_EQ(reply(R"([{"ua":"/ua/p"}])"), 0);
    // substr(1, 24) strips the quotes to give the bare id that the log names.
    EXPECT_NE(log.text().find("Reply id " + id.substr(1, 24) + " came at"), std::string::npos);
    // The next pass finds the wait over although the agent answered.
    EXPECT_EQ(query_package(p), 1);
    EXPECT_EQ(p->qpc_state, QPC_FAILED);
    EXPECT_EQ(chr(state("p", "/Error/Message")), "Update agent time out");
    // The late answer was never applied, so no package version was written.
    EXPECT_EQ(chr("./FUMO/p/PkgVersion"), "<missing>");

    // Inside the wait the agent's answer makes the task.
    rt::recording_transport::clear();
    // Clearing the state and the deadline makes the next call start a new query under a new id.
    p->qpc_state = QPC_UNSET;
    p->qp_deadline = 0;
    EXPECT_EQ(query_package(p), 1);
    const std::string again = rt::json_at(sent("orvix.query-package")[0].json, "/reply-id");
    ASSERT_NE(again, id);
    rt::deliver(tree, R"({"type":"orvix.query-package","reply-to":)" + again +
                          R"(,"body":{"package":{"name":"p","version":"1.0","version-list":{}}}})",
                R"([{"ua":"/ua/p"}])");
    auto names = rt::waiting_task_names(tree);
    EXPECT_EQ(std::count(names.begin(), names.end(), "query-package"), 1);
}

// The agent answers 110 ms after the query, but the answer's task waits in the tree's queue behind a
// long task (the update pass itself, say) until the wait has run out: the answer reached the daemon in
// time, so the pass does not time the query out, and the answer's task then takes it.
TEST_F(QueryPolicyTest, AnAnswerInTimeThatWaitsInTheQueueIsNoTimeOut) {
    add_package("p", "C1");
    package_context *p = context_package("p");
    EXPECT_EQ(query_package(p), 1);
    const std::string id = rt::json_at(sent("orvix.query-package")[0].json, "/reply-id");
    // The answer arrives 110 ms after the query and its task is queued, not run.
    clock_seam_advance(110, 110);
    rt::deliver(tree, R"({"type":"orvix.query-package","reply-to":)" + id +
                          R"(,"body":{"package":{"name":"p","version":"1.0","version-list":{}}}})",
                R"([{"ua":"/ua/p"}])");
    auto names = rt::waiting_task_names(tree);
    ASSERT_EQ(std::count(names.begin(), names.end(), "query-package"), 1);
    clock_seam_advance(3000, 3000);
    // Two passes show that the queued answer holds off the time-out each time, not only once, and
    // the package stays unset.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(query_package(p), 1);
        EXPECT_EQ(p->qpc_state, QPC_UNSET);
    }
    EXPECT_EQ(chr(state("p", "/Error/Message")), "<missing>");
    EXPECT_EQ(log.text().find("Query-package timed out"), std::string::npos);
    // Running the queued task applies the answer even though the wait has passed by now.
    ASSERT_TRUE(wt::run_waiting(tree, "query-package"));
    p = context_package("p");
    EXPECT_EQ(p->qpc_state, QPC_OK);
    EXPECT_EQ(chr("./FUMO/p/PkgVersion"), "1.0");
    EXPECT_EQ(chr(state("p", "/Error/Message")), "<missing>");
    // Once it is taken, a query whose wait runs out with nothing in the queue still times out.
    rt::drain_tasks(tree);
    p->qpc_state = QPC_UNSET;
    p->qp_deadline = 0;
    EXPECT_EQ(query_package(p), 1);
    clock_seam_advance(static_cast<int64_t>(ws_timeout_ms) + 1, static_cast<int64_t>(ws_timeout_ms) + 1);
    EXPECT_EQ(query_package(p), 1);
    EXPECT_EQ(p->qpc_state, QPC_FAILED);
    EXPECT_EQ(chr(state("p", "/Error/Message")), "Update agent time out");
}

// A version name is a node name below ./FUMO/<pkg>/Ext/Versions: an empty one from an agent would stand
// for that node itself ("Versions//InUpdateAgent" is "Versions/InUpdateAgent" to the tree).
TEST_F(QueryPolicyTest, AnEmptyVersionNameStaysOutOfTheTree) {
    add_package("p", "C1");
    add_version("p", "1.0");
    // Version 2.0 is marked to use the agent's rollback before the answer arrives.
    set_bool(ver("p", "2.0", "/UseUARollback"), true);
    const char *body = R"({"package":{"name":"p","version":null,"version-list":{
        "":{"downloaded":true,"incremental-failed":true,"rollback-order":2},"1.0":{"rollback-order":1}}}})";
    // Two rounds check that a repeated answer still keeps the unnamed version out of the tree once
    // the first has been stored.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        context_package("p");
        answer("p", body);
        package_context *p = context_package("p");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->qpc_state, QPC_OK) << "the rest of the answer counts";
        // These are the paths an empty name would collapse to, including the nested one, so none
        // of them may exist.
        for (const char *leaf : {"/InUpdateAgent", "/IncrementalFailed", "/InUpdateAgent/InUpdateAgent"})
            EXPECT_EQ(chr("./FUMO/p/Ext/Versions" + std::string(leaf)), "<missing>") << leaf;
        // Only 1.0 carries a rollback order besides the unnamed entry, so the list holds just it.
        EXPECT_EQ(chr("./FUMO/p/Ext/UARollback"), R"(["1.0"])");
        ASSERT_NE(p->info.version_info, nullptr);
        EXPECT_FALSE(json_object_object_get_ex(p->info.version_info, "", nullptr))
            << json_object_to_json_string(p->info.version_info);
    }
    EXPECT_NE(log.text().find("Ignoring a version without name in version-list"), std::string::npos);
    // The path helpers refuse an empty component outright; "." and ".." keep their escaped forms.
    EXPECT_EQ(version_path("p", "", "/InUpdateAgent"), "");
    EXPECT_EQ(campaign_path("", "/ChangeNotificationSequence"), "");
    EXPECT_EQ(engine_path("./FUMO/%s/Ext/Versions/%s%l", "p", "", "/X"), "");
    EXPECT_EQ(policy_check_node_path("", "/Satisfied"), nullptr);
    EXPECT_EQ(version_path("p", "..", "/X"), "./FUMO/p/Ext/Versions/%2E%2E/X");
    json_object *unnamed = json_tokener_parse(R"({"":true})");
    // Refusing an unnamed entry returns 1 and writes nothing, as the next check shows.
    EXPECT_EQ(update_incremental_failures(tree, "p", unnamed, nullptr), 1) << "refused";
    json_object_put(unnamed);
    EXPECT_EQ(chr("./FUMO/p/Ext/Versions/IncrementalFailed"), "<missing>");
}

}  // namespace
