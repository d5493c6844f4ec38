// The update agents' status reports through the real daemon and broker: scripted agents at /ECU/A and
// /ECU/B, the HMI ("nodeagent-ui") and the policy agent ("policy-agent") report on the packages of a
// tree, and the HMI postpones the open download questions; each report's answer is checked on the bus
// (to its sender alone) and what it left in the tree once the daemon has stopped.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "bus_agents.h"
#include "core/timeutil.h"
#include "engine/install.h"
#include "harness.h"
#include "nodeagent_node.h"
#include "qm7bus.h"
#include "tree/tree.h"

namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::read_file;

using busagents::json_at;
using busagents::scripted_agent;

// The body of the agent's answer to reply id, waited for (bounded); "" when none came.
std::string answer_to(scripted_agent &agent, const std::string &id, std::chrono::milliseconds bound = 120s) {
    std::string body;
    eventually(
        [&] {
            for (const auto &m : agent.received())
                if (json_at(m, "/data/reply-to") == "\"" + id + "\"")
                    return !(body = json_at(m, "/data/body")).empty();
            return false;
        },
        bound);
    return body;
}

// The first message of a type naming a package the agent received, waited for (bounded); "" when none.
std::string message_to(scripted_agent &agent, const std::string &type, const std::string &package) {
    std::string found;
    eventually(
        [&] {
            for (const auto &m : agent.received(type))
                if (json_at(m, "/data/body/package/name") == "\"" + package + "\"")
                    return !(found = json_at(m, "/data")).empty();
            return false;
        },
        120s);
    return found;
}

// Every reply-to the agent received.
std::vector<std::string> replies(scripted_agent &agent) {
    std::vector<std::string> out;
    for (const auto &m : agent.received())
        if (const std::string id = json_at(m, "/data/reply-to"); !id.empty())
            out.push_back(id);
    return out;
}

// An update-status report with a reply id.
std::string report(const std::string &id, const std::string &body) {
    return R"({"type":"orvix.update-status","reply-id":")" + id + R"(","body":)" + body + "}";
}

// The package form's body: package name, version 2.0 unless given, the rest of the "package" object
// and the rest of the body.
std::string package_body(const std::string &name, const std::string &rest, const std::string &outer = "",
                         const char *version = "\"2.0\"") {
    return R"({"package":{"name":")" + name + R"(","version":)" + version + "," + rest + "}" + outer + "}";
}

struct install_on_the_bus : ::testing::Test {
    e2e::unit unit;
    std::map<std::string, std::unique_ptr<scripted_agent>> agents;
    nodeagent_tree_t *tree = nullptr;  // open while the daemon is stopped

    ~install_on_the_bus() override { nodeagent_tree_free(tree, nullptr); }

    static std::string state(const std::string &package, const std::string &leaf) {
        return "./FUMO/" + package + "/Ext/State/corr-" + package + leaf;
    }

    // The broker, the daemon's tree (packages added with add_package while it is open) and the agents.
    void SetUp() override {
        ASSERT_NO_THROW(unit.start_broker());
        ASSERT_NO_THROW(unit.bus_identity("daemon", {"--dm-client"}));
        const std::vector<std::pair<std::string, std::vector<std::string>>> identities = {
            {"ecu-a", {"--ua", "/ECU/A"}},
            {"ecu-b", {"--ua", "/ECU/B"}},
            {"hmi", {"--ua", "/HMI/main", "--group", "nodeagent-ui"}},
            {"policy", {"--ua", "/SYS/policy", "--group", "policy-agent"}},
        };
        for (const auto &[name, args] : identities) {
            ASSERT_NO_THROW(unit.bus_identity(name, args));
            agents[name] = std::make_unique<scripted_agent>(unit.certs, name, unit.broker_url);
            ASSERT_TRUE(agents[name]->connected(120s)) << name;
        }
        mkdir(unit.tree.c_str(), 0700);
        tree = dm_init(unit.tree.c_str(), 1);
        ASSERT_NE(tree, nullptr);
        chr("./DADiz/Broker/Address", unit.broker_url);
        chr("./DADiz/Broker/PrivateKey", read_file(unit.certs + "/daemon/private.pem"));
        chr("./DADiz/Broker/Certificate", read_file(unit.certs + "/daemon/cert.pem"));
        chr("./DADiz/Broker/CABundle", read_file(unit.certs + "/ca/ca.pem"));
        chr("./DevInfo/DevId", "urn:vantrelli:device:unit-0");
        // A server that is never reached: the packages' status reports try it and fail.
        ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/ServerID", 0, "srv", nullptr), 0);
        chr("./DMAcc/Vantrelli/AppAddr/srv/AddrType", "URI");
        ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/AppAddr/srv/Addr", 0,
                                             "https://127.0.0.1:1/dm", nullptr), 0);
    }

    void chr(const std::string &path, const std::string &value) {
        ASSERT_EQ(nodeagent_node_save_chr(tree, path.c_str(), 0, value.c_str(), nullptr), 0) << path;
    }
    void integer(const std::string &path, int64_t value) {
        ASSERT_EQ(nodeagent_node_save_int64(tree, path.c_str(), 0, value, nullptr), 0) << path;
    }
    void boolean(const std::string &path, bool value) {
        ASSERT_EQ(nodeagent_node_save_bool(tree, path.c_str(), 0, value, nullptr), 0) << path;
    }

    // A package at agent path type, target version 2.0 (an image still to download), in the campaign.
    // Its agent is busy for an hour (as after an INSTALL_IN_PROGRESS with a duration), so the update
    // task does not query it and the package keeps what its reports leave.
    void add_package(const std::string &name, const std::string &type, const char *campaign) {
        const std::string fumo = "./FUMO/" + name;
        chr(fumo + "/Ext/Correlator", "corr-" + name);
        chr(fumo + "/Ext/Type", type);
        chr(state(name, "/UpdateTo"), "2.0");
        if (campaign)
            chr(state(name, "/Campaign"), campaign);
        const std::string version = fumo + "/Ext/Versions/2.0";
        integer(version + "/Length", 100);
        nodeagent_buf_t *sha = nodeagent_buf_add(nullptr, std::string(32, 'h').data(), 32);
        ASSERT_EQ(nodeagent_node_save_bin(tree, (version + "/Sha256").c_str(), 0, sha, nullptr), 0);
        nodeagent_free_buf(sha);
        chr(version + "/URL", "https://127.0.0.1:1/" + name + "-2.0.bin");
        integer(fumo + "/NoQueryBefore", static_cast<int64_t>(timer_millis()) + 3600 * 1000);
        chr(fumo + "/NoQueryBeforeBoot", current_boot_id());
    }

    // Starts the daemon on the tree (closed first) and waits until it has joined the bus.
    void start_daemon(const std::vector<std::string> &extra = {}) {
        nodeagent_tree_free(tree, nullptr);
        tree = nullptr;
        unit.start_daemon(extra);
        ASSERT_TRUE(eventually([&] { return e2e::file_has(unit.daemon_log, "[TASK] Starting main update task"); }, 60s))
            << unit.diagnostics();
    }
    // Stops the daemon and opens its tree.
    void stop_daemon() {
        ASSERT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
        tree = dm_init(unit.tree.c_str(), 0);
        ASSERT_NE(tree, nullptr);
    }

    // Sends a report from an agent and waits for its answer ("" when none came within bound).
    std::string ask(const char *who, const std::string &id, const std::string &body,
                    std::chrono::milliseconds bound = 120s) {
        EXPECT_EQ(agents[who]->send("special:0", report(id, body)), 0) << who;
        return answer_to(*agents[who], id, bound);
    }
    bool logged(const std::string &text) {
        return eventually([&] { return e2e::file_has(unit.daemon_log, text); }, 120s);
    }

    std::string text(const std::string &path) {
        char *v = nodeagent_node_find_chr(tree, path.c_str(), 0);
        std::string s = v ? v : "<missing>";
        free(v);
        return s;
    }
    int64_t number(const std::string &path) { return nodeagent_node_find_int64_wd(tree, path.c_str(), 0, -12345); }
    std::string flag(const std::string &path) {
        const int v = nodeagent_node_find_n_bool(tree, path.c_str(), 0);
        return v == 1 ? "true" : v == 2 ? "false" : "<missing>";
    }
};

constexpr const char *kTrue = R"({"successful":true})";
constexpr const char *kFalse = R"({"successful":false})";

// Every row of the status table, reported by the package's own agent or by the HMI, answered to its
// sender alone; the reports that must change nothing answered false.
TEST_F(install_on_the_bus, StatusRowsAnsweredToTheirSender) {
    add_package("cons", "/ECU/A", "C1");
    add_package("post", "/ECU/A", "C1");
    add_package("deny", "/ECU/B", "C1");
    add_package("deny-hmi", "/ECU/B", "C1");
    add_package("roll", "/ECU/B", "C1");
    add_package("cur", "/ECU/A", "C1");
    add_package("prog", "/ECU/A", "C1");
    add_package("fail", "/ECU/A", "C1");
    add_package("fail0", "/ECU/B", "C1");
    add_package("ready", "/ECU/A", "C1");
    add_package("done", "/ECU/B", "C1");
    integer(state("done", "/QueryPackageReceived"), 1);
    boolean(state("cons", "/UserQueried"), true);
    chr("./FUMO/cur/PkgVersion", "1.0");
    chr("./FUMO/cur/Ext/Sha256", "c3VtIG9mIDEuMA==");
    boolean("./FUMO/cur/Ext/LatestInstructions", true);
    for (const char *n : {"fail", "fail0"}) {
        integer(state(n, "/RetriesSaved"), 3);
        integer(state(n, "/ActualRetriesLeft"), 3);
    }
    boolean(state("fail", "/UpdatePrepared"), true);
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    // Consent for a minute, a postponement, denials with and without the agent's message, a rollback.
    EXPECT_EQ(ask("ecu-a", "r-cons", package_body("cons", R"("status":"DOWNLOAD_CONSENT")", R"(,"duration":60000,"sequence":5)")), kTrue);
    EXPECT_EQ(ask("ecu-a", "r-post", package_body("post", R"("status":"DOWNLOAD_POSTPONED")", R"(,"duration":1000)")), kTrue);
    EXPECT_EQ(ask("ecu-b", "r-deny", package_body("deny", R"("status":"DOWNLOAD_DENIED")")), kTrue);
    EXPECT_EQ(ask("hmi", "r-deny-hmi", package_body("deny-hmi", R"("status":"DOWNLOAD_DENIED","message":"driver said no")")), kTrue);
    EXPECT_EQ(ask("ecu-b", "r-roll", package_body("roll", R"("status":"INSTALL_ROLLBACK")")), kTrue);
    // Prepared, then a completed installation, which the daemon confirms to the agent.
    EXPECT_EQ(ask("ecu-a", "r-ready", package_body("ready", R"("status":"INSTALL_READY")")), kTrue);
    EXPECT_EQ(ask("ecu-b", "r-done", package_body("done", R"("status":"INSTALL_COMPLETED")")), kTrue);
    const std::string confirm = message_to(*agents["ecu-b"], "orvix.confirm-update", "done");
    EXPECT_EQ(json_at(confirm, "/body/package/version"), "\"2.0\"") << confirm;
    // The installed version reported as none.
    // The daemon folds a peer's lines of one kind to one a second: the lines looked for below are each
    // the second of their kind from ecu-a, so they come a second after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(ask("ecu-a", "r-cur", package_body("cur", R"("status":"CURRENT_REPORT","ecu-data":{"k":1})", "", "null")), kTrue);
    EXPECT_TRUE(logged("Requesting ecu-report@"));
    // In progress for two hours (seconds): the agent is not queried meanwhile.
    const int64_t before = static_cast<int64_t>(timer_millis());
    EXPECT_EQ(ask("ecu-a", "r-prog", package_body("prog", R"("status":"INSTALL_IN_PROGRESS","update-in-progress":true)", R"(,"duration":7200)")), kTrue);
    const int64_t after = static_cast<int64_t>(timer_millis());
    // Failures: a flipped IncrementalFailed keeps the budget, the next failure lowers it once, a failure
    // before INSTALL_READY ends it.
    EXPECT_EQ(ask("ecu-a", "r-fail-1", package_body("fail", R"("status":"INSTALL_FAILED","version-list":{"2.0":{"incremental-failed":true}})")), kTrue);
    EXPECT_EQ(ask("ecu-a", "r-fail-2", package_body("fail", R"("status":"INSTALL_FAILED","message":"flash error")")), kTrue);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(ask("ecu-a", "r-fail-3", package_body("fail", R"("status":"INSTALL_FAILED")")), kTrue);
    EXPECT_EQ(ask("ecu-b", "r-fail0", package_body("fail0", R"("status":"INSTALL_FAILED")")), kTrue);
    EXPECT_TRUE(logged("Retry count is not changed : current=3, saved=3"));
    EXPECT_TRUE(logged("Retry count changed to 2 (terminal failure:FALSE, unprepared:FALSE, incremental changed:FALSE)"));
    EXPECT_TRUE(logged("Retry count is not changed : current=2, saved=3"));
    EXPECT_TRUE(logged("Retry count changed to 0 (terminal failure:FALSE, unprepared:TRUE, incremental changed:FALSE)"));

    // Answered false, changing nothing: a replayed sequence, another installation, another version.
    EXPECT_EQ(ask("ecu-a", "r-replay", package_body("cons", R"("status":"DOWNLOAD_DENIED")", R"(,"sequence":5)")), kFalse);
    EXPECT_EQ(ask("ecu-a", "r-other-id", package_body("post", R"("status":"DOWNLOAD_DENIED","installation-id":"corr-other")")), kFalse);
    EXPECT_EQ(ask("ecu-a", "r-other-version", package_body("post", R"("status":"DOWNLOAD_DENIED")", "", "\"3.0\"")), kFalse);

    // Each answer went to its sender alone.
    EXPECT_EQ(replies(*agents["ecu-b"]), (std::vector<std::string>{"\"r-deny\"", "\"r-roll\"", "\"r-done\"", "\"r-fail0\""}));
    EXPECT_EQ(replies(*agents["hmi"]), std::vector<std::string>{"\"r-deny-hmi\""});
    EXPECT_TRUE(replies(*agents["policy"]).empty());
    EXPECT_EQ(replies(*agents["ecu-a"]).size(), 11u);

    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    EXPECT_EQ(number(state("cons", "/User")), USER_CONSENT);
    EXPECT_EQ(number(state("cons", "/Error/State")), 10);
    EXPECT_GT(number(state("cons", "/UserSetExpires")), 0);
    EXPECT_EQ(flag(state("cons", "/UserQueried")), "false");
    EXPECT_EQ(number("./FUMO/cons/Ext/ChangeNotificationSequence"), 5);
    EXPECT_EQ(number(state("post", "/User")), USER_POSTPONED);
    EXPECT_EQ(number(state("post", "/PostponeCount")), 1);
    EXPECT_EQ(text(state("deny", "/Error/Message")), "Download permanently denied");
    EXPECT_EQ(text(state("deny-hmi", "/Error/Message")), "Download permanently denied: driver said no");
    EXPECT_EQ(number(state("deny-hmi", "/User")), USER_DENIED);
    EXPECT_EQ(number(state("roll", "/Error/State")), 30);
    EXPECT_EQ(flag(state("ready", "/UpdatePrepared")), "true");
    EXPECT_EQ(number(state("ready", "/Error/State")), 50);
    EXPECT_EQ(number(state("done", "/Alert")), 251);
    EXPECT_EQ(text("./FUMO/done/PkgVersion"), "2.0");
    EXPECT_EQ(text("./FUMO/cur/PkgVersion"), "<missing>");  // a null value
    EXPECT_EQ(text("./FUMO/cur/Ext/Sha256"), "<missing>");
    EXPECT_EQ(flag("./FUMO/cur/Ext/LatestInstructions"), "false");
    EXPECT_EQ(text("./FUMO/cur/Ext/EcuData"), R"({"k":1})");
    EXPECT_EQ(number(state("prog", "/Error/State")), 60);
    EXPECT_GE(number("./FUMO/prog/NoQueryBefore"), before + 7200 * 1000);
    EXPECT_LE(number("./FUMO/prog/NoQueryBefore"), after + 7200 * 1000);
    EXPECT_EQ(text("./FUMO/prog/NoQueryBeforeBoot"), current_boot_id());
    EXPECT_EQ(number(state("fail", "/ActualRetriesLeft")), 2);
    EXPECT_EQ(flag("./FUMO/fail/Ext/Versions/2.0/IncrementalFailed"), "true");
    EXPECT_EQ(number(state("fail", "/Alert")), 451);
    EXPECT_EQ(number(state("fail0", "/ActualRetriesLeft")), 0);
    // The refused reports left their packages as they were.
    EXPECT_EQ(number(state("cons", "/User")), USER_CONSENT);
    EXPECT_EQ(number(state("post", "/User")), USER_POSTPONED);
}

// A campaign-wide INSTALL_FAILED is the HMI's or the policy agent's to send: applied to every member;
// from an update agent it is refused and not answered.
TEST_F(install_on_the_bus, CampaignWideFailure) {
    add_package("wide-a", "/ECU/A", "C2");
    add_package("wide-b", "/ECU/B", "C2");
    add_package("wide-c", "/ECU/B", "C3");
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string c2 = R"({"campaign":{"id":"C2","status":"INSTALL_FAILED","message":"cancelled by the driver"}})";
    EXPECT_EQ(agents["ecu-a"]->send("special:0", report("r-agent", c2)), 0);
    EXPECT_EQ(ask("hmi", "r-hmi", c2), kTrue);
    EXPECT_EQ(ask("policy", "r-policy", R"({"campaign":{"id":"C3","status":"INSTALL_FAILED"}})"), kTrue);
    // An unknown campaign is answered false.
    EXPECT_EQ(ask("hmi", "r-unknown", R"({"campaign":{"id":"C9","status":"INSTALL_FAILED"}})"), kFalse);
    // The agent's report is refused with a log line and never answered.
    EXPECT_TRUE(logged("update-status of <campaign> from a sender outside its agent"));
    EXPECT_TRUE(replies(*agents["ecu-a"]).empty());

    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    for (const char *n : {"wide-a", "wide-b"}) {
        EXPECT_EQ(text(state(n, "/Error/Message")), "Campaign-wide failure reported: cancelled by the driver") << n;
        EXPECT_EQ(number(state(n, "/Alert")), 451) << n;
    }
    EXPECT_EQ(text(state("wide-c", "/Error/Message")), "Campaign-wide failure reported");
}

// The HMI's orvix.download-postponed: its empty body postpones, for a millisecond, only the packages
// whose user was asked and has no choice in effect; with "force" every package.
TEST_F(install_on_the_bus, HmiPostponesTheOpenQuestions) {
    add_package("asked", "/ECU/A", "C1");
    add_package("quiet", "/ECU/A", "C1");
    add_package("chosen", "/ECU/B", "C1");
    boolean(state("asked", "/UserQueried"), true);
    boolean(state("chosen", "/UserQueried"), true);
    integer(state("chosen", "/User"), USER_CONSENT);  // for another hour
    ASSERT_EQ(nodeagent_node_save_time(tree, state("chosen", "/UserSetExpires").c_str(), 0, time(nullptr) + 3600, nullptr), 0);
    // The HMI's own later request is answered only once the postponement has run (one connection, one
    // tree: in order).
    auto postpone = [&](const std::string &body, const std::string &sync) {
        ASSERT_EQ(agents["hmi"]->send("special:0", R"({"type":"orvix.download-postponed","body":)" + body + "}"), 0);
        EXPECT_EQ(ask("hmi", sync, R"({"campaign":{"id":"none","status":"INSTALL_FAILED"}})"), kFalse);
    };

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    postpone("{}", "r-sync-1");
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    EXPECT_EQ(number(state("asked", "/User")), USER_POSTPONED);
    EXPECT_EQ(flag(state("asked", "/UserQueried")), "false");
    EXPECT_LE(nodeagent_node_find_time_wd(tree, state("asked", "/UserSetExpires").c_str(), 0, 0), time(nullptr) + 1);
    EXPECT_EQ(number(state("quiet", "/User")), USER_NO_CHOICE) << "never asked";
    EXPECT_EQ(number(state("chosen", "/User")), USER_CONSENT) << "a choice in effect";

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const int64_t before = time(nullptr);
    postpone(R"({"force":true,"duration":600000})", "r-sync-2");
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    for (const char *n : {"asked", "quiet", "chosen"}) {
        EXPECT_EQ(number(state(n, "/User")), USER_POSTPONED) << n;
        EXPECT_GE(nodeagent_node_find_time_wd(tree, state(n, "/UserSetExpires").c_str(), 0, 0), before + 600) << n;
    }
}

// A simulated update-agent failure: a signed ./DADiz/Config/SimulateUAFailure records every agent
// report as a failure with its FUMO state; the daemon's -e does so with its own value, and wins.
TEST_F(install_on_the_bus, SimulatedAgentFailure) {
    add_package("by-node", "/ECU/A", "C1");
    add_package("by-option", "/ECU/A", "C1");
    ASSERT_EQ(nodeagent_node_save_int_ck(tree, NODEAGENT_NODE_SIGNED, "./DADiz/Config/SimulateUAFailure", 0, 81, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_EQ(ask("ecu-a", "r-node", package_body("by-node", R"("status":"INSTALL_READY")")), kTrue);
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    ASSERT_NO_FATAL_FAILURE(start_daemon({"-e", "80"}));
    EXPECT_EQ(ask("ecu-a", "r-option", package_body("by-option", R"("status":"INSTALL_READY")")), kTrue);
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    for (const auto &[name, forced] : {std::pair<const char *, int>{"by-node", 81}, {"by-option", 80}}) {
        EXPECT_EQ(number(state(name, "/Error/State")), forced) << name;
        EXPECT_EQ(number(state(name, "/Alert")), 451) << name;
        EXPECT_EQ(text(state(name, "/Error/Message")), "Forcing failure to " + std::to_string(forced)) << name;
        EXPECT_EQ(flag(state(name, "/UpdatePrepared")), "<missing>") << name;
    }
}

}  // namespace
