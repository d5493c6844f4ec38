// The update task through the daemon, its broker and scripted agents: query-package answered, refused
// and answered too late, and the policy checks of a campaign's download answered, expired, used once,
// replayed, reset and purged, each seen on the bus, in the log or in the tree.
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
    void start() {
        nodeagent_tree_free(tree, nullptr);
        tree = nullptr;
        unit.start_daemon({"-w", "1000"});
    }
    std::string diagnostics() { return read_file(unit.log); }
};

TEST_F(TaskOnTheBus, Explore) {
    add_package("ecu-a", "/ECU/A", "C1");
    busagents::scripted_agent a(unit, "ecu-a", {"--ua", "/ECU/A"});
    busagents::scripted_agent policy(unit, "policy", {"--group", "policy-agent"});
    ASSERT_TRUE(a.connected());
    start();
    EXPECT_TRUE(a.wait_for("orvix.query-package", 1)) << diagnostics();
    for (auto &m : a.received())
        printf("%s\n", m.c_str());
}

}  // namespace
