// The update task through the daemon, its broker and scripted agents: query-package answered, refused
// and answered too late; the policy checks of a campaign's download answered, expired, used once,
// replayed, reset and purged; the update checks of a prepared package, campaign then package, up to
// ready-update. Each is seen on the bus, in the log or in the tree.
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_agents.h"
#include "nodeagent_buf.h"
#include "nodeagent_node.h"
#include "tree/tree.h"

namespace {

using namespace std::chrono_literals;
using busagents::eventually;
using busagents::json_at;
using testsupport::read_file;

struct TaskOnTheBus : ::testing::Test {
    busagents::daemon_on_bus unit;
    nodeagent_tree_t *tree = nullptr;

    void SetUp() override {
        ASSERT_NO_THROW(unit.start_broker());
        tree = unit.open_tree();
        ASSERT_NE(tree, nullptr);
    }
    void TearDown() override {
        if (tree)
            nodeagent_tree_free(tree, nullptr);
    }
    void chr(const std::string &path, const std::string &value) {
        ASSERT_EQ(nodeagent_node_save_chr(tree, path.c_str(), 0, value.c_str(), nullptr), 0) << path;
    }
    // ./FUMO/<name> of agent type, correlator "urn:corr:<name>", target 2.0 with a usable image.
    void add_package(const std::string &name, const std::string &type, const char *campaign) {
        const std::string f = "./FUMO/" + name, s = f + "/Ext/State/urn%3Acorr%3A" + name;
        chr(f + "/Ext/Correlator", "urn:corr:" + name);
        chr(f + "/Ext/Type", type);
        chr(s + "/UpdateTo", "2.0");
        if (campaign)
            chr(s + "/Campaign", campaign);
        const std::string v = f + "/Ext/Versions/2.0";
        ASSERT_EQ(nodeagent_node_save_int64(tree, (v + "/Length").c_str(), 0, 100, nullptr), 0);
        nodeagent_buf_t *sha = nodeagent_buf_add(nullptr, std::string(32, 'h').data(), 32);
        ASSERT_EQ(nodeagent_node_save_bin_ck(tree, 0, (v + "/Sha256").c_str(), 0, sha, nullptr), 0);
        nodeagent_free_buf(sha);
        chr(v + "/URL", "https://127.0.0.1:1/files/" + name);
    }
    // The daemon with a reply wait of 4 s and no session planned after the first.
    void start() {
        ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/NextSessionTime", 0, 3600, nullptr), 0);
        nodeagent_tree_free(tree, nullptr);
        tree = nullptr;
        unit.start_daemon({"-w", "4"});
    }
    std::string diagnostics() { return read_file(unit.log); }
};

// The reply id of the last query-package an agent received.
std::string last_query_id(busagents::scripted_agent &agent) {
    auto q = agent.received("orvix.query-package");
    return q.empty() ? "" : json_at(q.back(), "/data/reply-id");
}

std::string query_reply(const std::string &id, const std::string &body) {
    return R"({"type":"orvix.query-package","reply-to":)" + id + R"(,"body":)" + body + "}";
}

TEST_F(TaskOnTheBus, QueryPackageTakesOnlyThePackagesAgentsAnswerInTime) {
    add_package("ecu-a", "/ECU/A", "C1");
    add_package("late", "/ECU/L", "C1");
    // What the agent will say it has: its answer then asks for no server session (which would rebuild
    // the context and query again).
    chr("./FUMO/ecu-a/PkgVersion", "1.0");
    chr("./FUMO/ecu-a/Ext/Sha256", "c2hh");
    busagents::scripted_agent a(unit, "ecu-a", {"--ua", "/ECU/A"}), b(unit, "ecu-b", {"--ua", "/ECU/B"}),
        l(unit, "late", {"--ua", "/ECU/L"});
    ASSERT_TRUE(a.connected() && b.connected() && l.connected());
    start();

    // The query goes to the agent's path and to the listeners, under an id of 24 characters.
    ASSERT_TRUE(a.wait_for("orvix.query-package", 1)) << diagnostics();
    const std::string q = a.received("orvix.query-package").back();
    EXPECT_EQ(json_at(q, "/data/body"),
              R"({"package":{"name":"ecu-a","type":"/ECU/A","installation-id":"urn:corr:ecu-a"},"policies":[],"campaign":{"id":"C1"}})");
    const std::string id = last_query_id(a);
    EXPECT_EQ(id.size(), 26u) << id;

    // /ECU/B answers for ecu-a: refused, and the wait stays for ecu-a's own agent.
    ASSERT_EQ(b.send("special:0", query_reply(id, R"({"package":{"name":"ecu-a","version":"6.6","version-list":{}}})")), 0);
    EXPECT_TRUE(unit.logged("query-package answer of ecu-a from a sender outside its agent")) << diagnostics();
    ASSERT_EQ(a.send("special:0", query_reply(id, R"({"package":{"name":"ecu-a","version":"1.0","message":"hello",
        "version-list":{"1.0":{"sha-256":"c2hh","downloaded":true},"0.9":{"rollback-order":1,"downloaded":true}}}})")), 0);
    EXPECT_TRUE(unit.logged("Query-package response accepted successfully for ecu-a")) << diagnostics();

    // late's agent says nothing until the wait has run out; its answer then comes too late.
    ASSERT_TRUE(l.wait_for("orvix.query-package", 1));
    EXPECT_TRUE(unit.logged("<late:2.0#C1@late> Query-package timed out", 120s)) << diagnostics();
    const std::string late_id = last_query_id(l);
    const std::string bare = late_id.substr(1, late_id.size() - 2);
    ASSERT_EQ(l.send("special:0", query_reply(late_id, R"({"package":{"name":"late","version":"1.0","version-list":{}}})")), 0);
    EXPECT_TRUE(eventually([&] {
        return unit.log_count("Reply id " + bare + " came at") + unit.log_count("Nothing waiting for reply ID " + bare) > 0;
    }, 120s)) << diagnostics();

    nodeagent_tree_t *t = unit.stop();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(busagents::node_text(t, "./FUMO/ecu-a/PkgVersion"), "1.0") << "not /ECU/B's 6.6";
    EXPECT_EQ(busagents::node_text(t, "./FUMO/ecu-a/Ext/UARollback"), R"(["0.9"])");
    EXPECT_EQ(nodeagent_node_find_int_wd(t, "./FUMO/ecu-a/Ext/Versions/0.9/InUpdateAgent", 0, -1), 1);
    EXPECT_EQ(nodeagent_node_find_int_wd(t, "./FUMO/ecu-a/Ext/Versions/2.0/InUpdateAgent", 0, -1), 0);
    EXPECT_GT(unit.log_count("Update agent message: hello"), 0u) << diagnostics();
    EXPECT_GT(nodeagent_node_find_int64_wd(t, "./FUMO/ecu-a/Ext/State/urn%3Acorr%3Aecu-a/QueryPackageReceived", 0, 0), 0);
    EXPECT_EQ(busagents::node_text(t, "./FUMO/late/PkgVersion"), "<none>");
    EXPECT_EQ(busagents::node_text(t, "./FUMO/late/Ext/State/urn%3Acorr%3Alate/Error/Message"), "Update agent time out");
    EXPECT_EQ(unit.log_count("Query-package response accepted successfully for late"), 0u);
    nodeagent_tree_free(t, nullptr);
}

// The policy agent's view of the download check of campaign C1: every query it received.
struct policy_view {
    busagents::scripted_agent &agent;
    std::vector<std::string> queries() { return agent.received("orvix.policy-check-query"); }
    size_t seen = 0;  // queries looked at so far
    // Waits for the next query not looked at yet whose body has member at text; its body ("" when none
    // came).
    std::string next(const char *member = "", const std::string &text = "") {
        std::string found;
        eventually([&] {
            auto all = queries();
            for (; seen < all.size() && found.empty(); ++seen) {
                const std::string body = json_at(all[seen], "/data/body");
                if (!*member || json_at(body, member) == text)
                    found = body;
            }
            return !found.empty();
        }, 120s);
        return found;
    }
    int answer(const std::string &body) {
        return agent.send("special:0", R"({"type":"orvix.policy-check-update","body":)" + body + "}");
    }
    int reset(const std::string &body) {
        return agent.send("special:0", R"({"type":"orvix.policy-check-reset","body":)" + body + "}");
    }
};

TEST_F(TaskOnTheBus, TheDownloadPolicyOfACampaignAskedAnsweredResetAndPurged) {
    add_package("ecu-a", "/ECU/A", "C1");
    ASSERT_EQ(nodeagent_node_save_bool(tree, "./DADiz/Config/CampaignExecuteBeforeDownload", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_json(tree, "./DevInfo/Ext/Vantrelli/Campaigns/C1/Policies", 0,
                                       R"([{"type":"CAMPAIGN_ABORT_VALIDATION","asynchronous":{"sec-interval-post-start":30}}])",
                                       nullptr), 0);
    // The agent has 1.0, as the tree knows, and answers every query at once (nothing new for the server).
    chr("./FUMO/ecu-a/PkgVersion", "1.0");
    busagents::scripted_agent a(unit, "ecu-a", {"--ua", "/ECU/A"}, [](const std::string &m) {
        if (json_at(m, "/data/type") != "\"orvix.query-package\"")
            return std::string();
        return query_reply(json_at(m, "/data/reply-id"), R"({"package":{"name":"ecu-a","version":"1.0","version-list":{}}})");
    });
    busagents::scripted_agent agent(unit, "policy", {"--group", "policy-agent"}), sys(unit, "sys", {"--group", "system-agent"});
    ASSERT_TRUE(a.connected() && agent.connected() && sys.connected());
    policy_view policy{agent};
    start();

    // The download starts the campaign and asks for request "1", not satisfied so far.
    std::string q = policy.next();
    ASSERT_NE(q, "") << diagnostics();
    EXPECT_EQ(q.rfind(R"({"scope":"campaign","stage":"download","reference":"1","satisfied":false,"policies":[{"type":"CAMPAIGN_ABORT_VALIDATION")", 0), 0u) << q;
    EXPECT_EQ(json_at(q, "/campaign/id"), "\"C1\"");
    EXPECT_NE(json_at(q, "/campaign/targets"), "");
    ASSERT_TRUE(sys.wait_for("orvix.campaign-update", 1));
    EXPECT_EQ(json_at(sys.received("orvix.campaign-update")[0], "/data/body/event"), "\"START\"");
    EXPECT_TRUE(unit.logged("Download policy response needed")) << diagnostics();

    // Satisfied without expiry: the next check goes on and asks again, now with "satisfied": true.
    ASSERT_EQ(policy.answer(R"({"reference":"1","satisfied":true})"), 0);
    q = policy.next("/satisfied", "true");
    EXPECT_NE(q, "") << diagnostics();

    // Not satisfied for 60 s: no query until then, and the unit is to wake up at that time.
    const time_t answered = time(nullptr);
    ASSERT_EQ(policy.answer(R"({"reference":"1","satisfied":false,"expires-in":{"milliseconds":60000}})"), 0);
    std::string at;
    ASSERT_TRUE(eventually([&] {
        for (auto &i : sys.received("orvix.session-info"))
            if (json_at(i, "/data/body/next-time/never") == "false")
                at = json_at(i, "/data/body/next-time/at");
        return !at.empty();
    }, 120s)) << diagnostics();
    struct tm wake {};
    ASSERT_NE(strptime(at.c_str(), "\"%Y-%m-%dT%H:%M:%S", &wake), nullptr) << at;
    EXPECT_GE(timegm(&wake), answered + 59) << at;
    EXPECT_LE(timegm(&wake), time(nullptr) + 60) << at;
    EXPECT_TRUE(unit.logged("Policy check (cached FALSE) requires to be satisfied for 2/1"));
    const size_t asked = policy.queries().size();

    // Once-only, with sequence 5: one check uses it, the next asks again; sequence 5 again is stale.
    ASSERT_EQ(policy.answer(R"({"reference":"1","satisfied":true,"once-only":true,"sequence":5})"), 0);
    EXPECT_TRUE(unit.logged("Using unexpired one-time use")) << diagnostics();
    ASSERT_EQ(policy.answer(R"({"reference":"1","satisfied":false,"sequence":5})"), 0);
    EXPECT_TRUE(unit.logged("Incoming sequence value 5 is <= stored sequence value 5")) << diagnostics();
    {
        busagents::scripted_agent poke(unit, "poke", {"--group", "nodeagent-ui"});  // its arrival runs the update task
        ASSERT_TRUE(poke.connected());
        q = policy.next("/satisfied", "false");
    }
    EXPECT_EQ(json_at(q, "/reference"), "\"1\"") << diagnostics();
    EXPECT_GT(policy.queries().size(), asked);

    // A reset by reference: request "1" goes, the next check makes request "2".
    ASSERT_EQ(policy.reset(R"({"reference":"1"})"), 0);
    EXPECT_NE(policy.next("/reference", "\"2\""), "") << diagnostics();
    // A reset of a package's download check has nothing to remove: the next check asks for "2" again.
    ASSERT_EQ(policy.reset(R"({"scope":"package","stage":"download","package":{"name":"ecu-a","version":"2.0"}})"), 0);
    EXPECT_TRUE(unit.logged("policy reset follow-up")) << diagnostics();
    EXPECT_NE(policy.next("/reference", "\"2\""), "") << diagnostics();

    nodeagent_tree_t *t = unit.stop();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(busagents::node_text(t, "./DevInfo/Ext/Vantrelli/Campaigns/C1/DownloadPolicyCheck"), "2");
    EXPECT_EQ(busagents::node_text(t, "./DADiz/PolicyRequest/2/CampaignDownload"), "C1");
    EXPECT_EQ(busagents::node_text(t, "./DADiz/PolicyRequest/1/CampaignDownload"), "<none>");
    // The campaign's start queued its abort check.
    const std::string queue = std::string(t->root) + "/_report_queue/";
    const std::string index = read_file(queue + "index");
    const std::string list = json_at(index, "/campaign_abort_check");
    ASSERT_NE(list, "") << index;
    EXPECT_EQ(json_at(read_file(queue + json_at(list, "/0").substr(1, json_at(list, "/0").size() - 2)), "/C1"),
              R"({"interval":30})");

    // The campaign leaves the tree (its only package moves to another): its request goes with the next
    // update pass.
    ASSERT_EQ(nodeagent_node_save_chr(t, "./FUMO/ecu-a/Ext/State/urn%3Acorr%3Aecu-a/Campaign", 0, "C2", nullptr), 0);
    nodeagent_tree_free(t, nullptr);
    unit.start_daemon({"-w", "4"});
    EXPECT_TRUE(unit.logged("Deleting policy reference 2 from")) << diagnostics();
    t = unit.stop();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(busagents::node_text(t, "./DADiz/PolicyRequest/2/CampaignDownload"), "<none>");
    EXPECT_EQ(busagents::node_text(t, "./DevInfo/Ext/Vantrelli/Campaigns/C1/DownloadPolicyCheck"), "<none>");
    nodeagent_tree_free(t, nullptr);
}

TEST_F(TaskOnTheBus, TheUpdatePolicyOfAPreparedPackageIsAskedForTheCampaignThenThePackage) {
    add_package("ecu-a", "/ECU/A", "C1");
    chr("./FUMO/ecu-a/PkgVersion", "1.0");
    ASSERT_EQ(nodeagent_node_save_bool(tree, "./FUMO/ecu-a/Ext/State/urn%3Acorr%3Aecu-a/UpdatePrepared", 0, 1, nullptr), 0);
    // The agent holds 2.0 already (nothing to download) and has prepared it.
    busagents::scripted_agent a(unit, "ecu-a", {"--ua", "/ECU/A"}, [](const std::string &m) {
        if (json_at(m, "/data/type") != "\"orvix.query-package\"")
            return std::string();
        return query_reply(json_at(m, "/data/reply-id"),
                           R"({"package":{"name":"ecu-a","version":"1.0","version-list":{"2.0":{"downloaded":true}}}})");
    });
    busagents::scripted_agent agent(unit, "policy", {"--group", "policy-agent"});
    ASSERT_TRUE(a.connected() && agent.connected());
    policy_view policy{agent};
    start();

    // The campaign's update check first: request "1", message 39.
    std::string q = policy.next();
    ASSERT_NE(q, "") << diagnostics();
    EXPECT_EQ(q.rfind(R"({"scope":"campaign","stage":"update","reference":"1","satisfied":false,)", 0), 0u) << q;
    EXPECT_TRUE(unit.logged("Update policy response needed")) << diagnostics();
    EXPECT_EQ(a.received("orvix.ready-update").size(), 0u);
    // Satisfied: the package's own check, request "2", for the package's installation record.
    ASSERT_EQ(policy.answer(R"({"reference":"1","satisfied":true})"), 0);
    q = policy.next("/scope", "\"package\"");
    ASSERT_NE(q, "") << diagnostics();
    EXPECT_EQ(json_at(q, "/stage"), "\"update\"");
    EXPECT_EQ(json_at(q, "/reference"), "\"2\"");
    EXPECT_EQ(json_at(q, "/package/installation-id"), "\"urn:corr:ecu-a\"");
    EXPECT_EQ(json_at(q, "/campaign/targets"), "") << "no targets for a package check";
    // Satisfied too: the agent is told to install.
    ASSERT_EQ(policy.answer(R"({"reference":"2","satisfied":true})"), 0);
    EXPECT_TRUE(a.wait_for("orvix.ready-update", 1)) << diagnostics();

    nodeagent_tree_t *t = unit.stop();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(busagents::node_text(t, "./DevInfo/Ext/Vantrelli/Campaigns/C1/UpdatePolicyCheck"), "1");
    EXPECT_EQ(busagents::node_text(t, "./FUMO/ecu-a/Ext/State/urn%3Acorr%3Aecu-a/UpdatePolicyCheck"), "2");
    EXPECT_EQ(busagents::node_text(t, "./DADiz/PolicyRequest/2/PackageUpdate/Correlator"), "urn:corr:ecu-a");
    EXPECT_TRUE(nodeagent_node_find_bool_wd(t, "./DevInfo/Ext/Vantrelli/Campaigns/C1/Critical", 0, 0));
    nodeagent_tree_free(t, nullptr);
}

}  // namespace
