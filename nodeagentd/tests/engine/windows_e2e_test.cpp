// The daemon with its real engine behind the real broker, driven by buscli as the HMI and the other
// agents: query-updates, a booked time window, query-update-window, the vehicle identity, the
// configuration, blanket consent and connections, each checked on the bus, in the log or in the tree.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus_agents.h"
#include "nodeagent_node.h"
#include "support.h"
#include "tree/tree.h"

namespace {

using namespace std::chrono_literals;
using busagents::eventually;
using testsupport::read_file;

struct daemon_on_bus : busagents::daemon_on_bus {
    int64_t now = time(nullptr);

    void start() {
        ASSERT_NO_THROW(start_broker());
        ASSERT_NO_THROW(identity("hmi", {"--ua", "/HMI/main", "--group", "nodeagent-ui"}));
        ASSERT_NO_THROW(identity("net", {"--ua", "/NET/conn", "--group", "connection-info"}));
        ASSERT_NO_THROW(identity("cfg", {"--ua", "/SYS/cfg", "--group", "nodeagent-config"}));
        nodeagent_tree_t *tree = open_tree();
        ASSERT_NE(tree, nullptr);
        auto chr = [&](const char *path, const std::string &v) {
            ASSERT_EQ(nodeagent_node_save_chr(tree, path, 0, v.c_str(), nullptr), 0) << path;
        };
        for (const char *p : {"ecu-a", "ecu-n"}) {
            std::string f = std::string("./FUMO/") + p;
            chr((f + "/Ext/Correlator").c_str(), std::string("urn:corr:") + p);
            chr((f + "/Ext/Type").c_str(), std::string("/ua/") + p);
            chr((f + "/Ext/State/urn%3Acorr%3A" + p + "/UpdateTo").c_str(), "2.0");
        }
        chr("./FUMO/ecu-a/Ext/State/urn%3Acorr%3Aecu-a/Campaign", "C1");
        ASSERT_EQ(nodeagent_node_save_json(tree, "./DevInfo/Ext/Vantrelli/Campaigns/C1/Policies", 0,
                                           R"([{"type":"TIME_WINDOW","source":"user"}])", nullptr), 0);
        nodeagent_node_save_bool(tree, "./DADiz/Config/CampaignLockout", 0, 1, nullptr);
        nodeagent_node_save_bool(tree, "./DevInfo/Ext/Vantrelli/Campaigns/C1/Executing", 0, 1, nullptr);
        nodeagent_node_save_bool(tree, "./DevInfo/Ext/Vantrelli/Campaigns/C1/Critical", 0, 1, nullptr);
        nodeagent_node_save_time(tree, "./DADiz/UpdateWindow/Active", 0, now, nullptr);
        nodeagent_node_save_time(tree, "./DADiz/UpdateWindow/Expiry", 0, now + 86400, nullptr);
        nodeagent_node_save_int(tree, "./DADiz/UpdateWindow/Sequence", 0, 3, nullptr);
        nodeagent_tree_free(tree, nullptr);

        start_daemon();
        ASSERT_TRUE(eventually([&] { return query_updates().find("\"campaigns\"") != std::string::npos; }, 60s))
            << read_file(log);
    }

    std::string query_updates() {
        auto r = bus("hmi", "request", "special:0", R"({"type":"orvix.query-updates","reply-id":"UVVFUllVUERBVEVTMDAwMDAx","body":{}})", "3");
        return r.status == 0 ? r.out : "";
    }
};

TEST(WindowsOnTheBus, TheHmiAndTheAgentsThroughTheDaemon) {
    daemon_on_bus w;
    ASSERT_NO_FATAL_FAILURE(w.start());
    std::string answer = w.query_updates();
    EXPECT_NE(answer.find(R"("reply-to":"UVVFUllVUERBVEVTMDAwMDAx")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("campaigns":[{"id":"C1")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("non-campaigns":[{"name":"ecu-n")"), std::string::npos) << answer;

    // The HMI books a window for the campaign: the next answer shows it.
    auto r = w.bus("hmi", "send", "special:0",
                   R"({"type":"orvix.time-window","body":{"campaign":"C1","start-time":"0000","end-time":"2359","time-zone":"UTC"}})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return w.query_updates().find(R"("time-window":{"instant":false,"start-time":"0000")") != std::string::npos; }, 120s))
        << w.query_updates();

    // The window's start agreed by an agent, answered with the window as it now stands.
    r = w.bus("hmi", "request", "special:0",
              R"({"type":"orvix.query-update-window","reply-id":"VVBEQVRFV0lORE9XMDAwMDAx","body":{"delay-by":600,"length":1800}})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("window-present":true)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("length":1800)"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find(R"("start":600)") != std::string::npos || r.out.find(R"("start":599)") != std::string::npos)
        << r.out;

    // C1 executes in its critical section under campaign lockout: the daemon's first session after its
    // start was replaced by the update task.
    EXPECT_NE(answer.find(R"("executing":true)"), std::string::npos) << answer;
    EXPECT_TRUE(w.logged("Critical campaign C1 found, will not exchange session information with OMA"));
    EXPECT_TRUE(w.logged("(replacing OMA session with update process)"));
    // The HMI's session request is taken and answered. The session it asks for yields to the update
    // task, which comes back every few seconds while ecu-a's agent (absent here) does not answer, so it
    // writes no line of its own to wait for.
    r = w.bus("hmi", "request", "special:0",
              R"({"type":"orvix.session-request","reply-id":"U0VTU0lPTlJFUVVFU1QwMDAx","body":{"server-check":true}})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("type":"orvix.session-request","body":{},"reply-to":"U0VTU0lPTlJFUVVFU1QwMDAx")"),
              std::string::npos)
        << r.out;

    // Identity, configuration, blanket consent, connections.
    w.bus("hmi", "send", "special:0", R"({"type":"orvix.device-info","body":{"vin":"WVW000TEST0000007","id":"unit-7"}})");
    w.bus("hmi", "send", "special:0", R"({"type":"orvix.device-info","body":{"id":"bad/id"}})");
    w.bus("cfg", "send", "special:0", R"({"type":"orvix.nodeagent-config","body":{"suppress-idle-query":true}})");
    w.bus("hmi", "send", "special:0", R"({"type":"orvix.download-consent","body":{"blanket-consent":true}})");
    w.bus("net", "send", "special:0", R"({"type":"orvix.connection-info","body":{"available":["wired"]}})");
    EXPECT_TRUE(w.logged("System identification changed to ID unit-7, VIN WVW000TEST0000007"));
    EXPECT_TRUE(w.logged("Refusing device id of 6 characters"));
    EXPECT_TRUE(w.logged("[TASK] Received connection update with 4"));
    // The tree's tasks run in arrival order: the connection report ran last.

    nodeagent_tree_t *tree = w.stop();
    ASSERT_NE(tree, nullptr);
    auto text = [&](const char *path) { return busagents::node_text(tree, path); };
    EXPECT_EQ(text("./DevInfo/Ext/Vantrelli/VIN"), "WVW000TEST0000007");
    EXPECT_EQ(text("./DevInfo/DevId"), "urn:vantrelli:device:unit-7");
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./DADiz/Config/SuppressIdleQuery", 0, -1), 1);
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./DADiz/Config/BlanketDownloadConsent", 0, -1), 1);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./DADiz/Connections", 0, -1), 4);
    int64_t start = nodeagent_node_find_time_wd(tree, "./DADiz/UpdateWindow/Start", 0, 0);
    EXPECT_GE(start, w.now + 600);
    EXPECT_LE(start, w.now + 660);
    EXPECT_EQ(text("./DevInfo/Ext/Vantrelli/Campaigns/C1/UserInstallStartTime"), "0000");
    nodeagent_tree_free(tree, nullptr);
}

}  // namespace
