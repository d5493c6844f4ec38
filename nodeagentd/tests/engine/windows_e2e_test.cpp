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

#include "nodeagent_node.h"
#include "support.h"
#include "tree/tree.h"

namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::run_program;

// A program in the background with its output in files; killed and reaped at the end.
struct background {
    pid_t pid = -1;
    background(const std::string &program, std::vector<std::string> args, const std::string &out_file,
               const char *env = nullptr) {
        pid = fork();
        if (pid != 0)
            return;
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen((out_file + ".err").c_str(), "w", stderr))
            _exit(126);
        if (env)
            putenv(const_cast<char *>(env));
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ~background() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

bool eventually(const std::function<bool()> &condition, std::chrono::seconds bound) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
        if (condition())
            return true;
    return false;
}

struct daemon_on_bus {
    testsupport::temp_dir dir;
    std::string certs = dir.file("certs"), tree_dir = dir.file("tree"), log = dir.file("daemon.log");
    int port = 0;
    std::unique_ptr<background> broker, daemon;
    int64_t now = time(nullptr);

    void cert(std::vector<std::string> args) {
        args.insert(args.begin(), certs);
        auto r = run_program(MAKE_BUS_CERT, args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    testsupport::run_result bus(const char *who, const char *command, const std::string &to, const std::string &json,
                                const char *timeout = "10") {
        std::string c = certs + "/" + who;
        return run_program(BUSCLI, {"--cert", c + "/cert.pem", "--key", c + "/private.pem", "--ca", certs + "/ca/ca.pem",
                                    "--url", "tcp://127.0.0.1:" + std::to_string(port), command, "--to", to, "--json",
                                    json, "--timeout", timeout});
    }

    void start() {
        cert({"broker", "--broker"});
        cert({"daemon", "--dm-client"});
        cert({"hmi", "--ua", "/HMI/main", "--group", "nodeagent-ui"});
        cert({"net", "--ua", "/NET/conn", "--group", "connection-info"});
        cert({"cfg", "--ua", "/SYS/cfg", "--group", "nodeagent-config"});
        std::string port_file = dir.file("port");
        broker = std::make_unique<background>(
            QM7BROKER,
            std::vector<std::string>{"--cert", certs + "/broker/cert.pem", "--key", certs + "/broker/private.pem", "--ca",
                                     certs + "/ca/ca.pem", "--listen", "127.0.0.1:0", "--port-file", port_file, "--quiet"},
            dir.file("broker.out"));
        ASSERT_TRUE(eventually([&] { return (port = atoi(read_file(port_file).c_str())) != 0; }, 10s));

        mkdir(tree_dir.c_str(), 0700);
        nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
        ASSERT_NE(tree, nullptr);
        auto chr = [&](const char *path, const std::string &v) {
            ASSERT_EQ(nodeagent_node_save_chr(tree, path, 0, v.c_str(), nullptr), 0) << path;
        };
        chr("./DADiz/Broker/Address", "tcp://127.0.0.1:" + std::to_string(port));
        chr("./DADiz/Broker/PrivateKey", read_file(certs + "/daemon/private.pem"));
        chr("./DADiz/Broker/Certificate", read_file(certs + "/daemon/cert.pem"));
        chr("./DADiz/Broker/CABundle", read_file(certs + "/ca/ca.pem"));
        // A server that is never reached: the packages' reports try it and fail.
        ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/ServerID", 0, "srv", nullptr), 0);
        chr("./DMAcc/Vantrelli/AppAddr/srv/AddrType", "URI");
        ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/AppAddr/srv/Addr", 0,
                                             "https://127.0.0.1:1/dm", nullptr), 0);
        chr("./DevInfo/DevId", "urn:vantrelli:device:unit-0");
        for (const char *p : {"ecu-a", "ecu-n"}) {
            std::string f = std::string("./FUMO/") + p;
            chr((f + "/Ext/Correlator").c_str(), std::string("urn:corr:") + p);
            chr((f + "/Ext/Type").c_str(), std::string("/ua/") + p);
            chr((f + "/Ext/State/urn%3Acorr%3A" + p + "/UpdateTo").c_str(), "2.0");
        }
        chr("./FUMO/ecu-a/Ext/State/urn%3Acorr%3Aecu-a/Campaign", "C1");
        ASSERT_EQ(nodeagent_node_save_json(tree, "./DevInfo/Ext/Vantrelli/Campaigns/C1/Policies", 0,
                                           R"([{"type":"TIME_WINDOW","source":"user"}])", nullptr), 0);
        nodeagent_node_save_time(tree, "./DADiz/UpdateWindow/Active", 0, now, nullptr);
        nodeagent_node_save_time(tree, "./DADiz/UpdateWindow/Expiry", 0, now + 86400, nullptr);
        nodeagent_node_save_int(tree, "./DADiz/UpdateWindow/Sequence", 0, 3, nullptr);
        nodeagent_tree_free(tree, nullptr);

        daemon = std::make_unique<background>(NODEAGENTD_PATH,
                                              std::vector<std::string>{"-t", tree_dir, "-s", "-m", "2", "-E", log, "-d"},
                                              dir.file("daemon.out"), "ASAN_OPTIONS=detect_leaks=0");
        ASSERT_TRUE(eventually([&] { return query_updates().find("\"campaigns\"") != std::string::npos; }, 60s))
            << read_file(log);
    }

    std::string query_updates() {
        auto r = bus("hmi", "request", "special:0", R"({"type":"orvix.query-updates","reply-id":"UVVFUllVUERBVEVTMDAwMDAx","body":{}})", "3");
        return r.status == 0 ? r.out : "";
    }

    bool logged(const std::string &text) {
        return eventually([&] { return read_file(log).find(text) != std::string::npos; }, 20s);
    }

    // Stops the daemon (Ctrl-C) and opens its tree.
    nodeagent_tree_t *stop() {
        kill(daemon->pid, SIGINT);
        int status = 0;
        eventually([&] { return waitpid(daemon->pid, &status, WNOHANG) == daemon->pid; }, 30s);
        daemon->pid = -1;
        return dm_init(tree_dir.c_str(), 0);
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
    EXPECT_TRUE(eventually([&] { return w.query_updates().find(R"("time-window":{"instant":false,"start-time":"0000")") != std::string::npos; }, 20s))
        << w.query_updates();

    // The window's start agreed by an agent, answered with the window as it now stands.
    r = w.bus("hmi", "request", "special:0",
              R"({"type":"orvix.query-update-window","reply-id":"VVBEQVRFV0lORE9XMDAwMDAx","body":{"delay-by":600,"length":1800}})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("window-present":true)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("length":1800)"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find(R"("start":600)") != std::string::npos || r.out.find(R"("start":599)") != std::string::npos)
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
    auto text = [&](const char *path) {
        char *v = nodeagent_node_find_chr(tree, path, 0);
        std::string s = v ? v : "<none>";
        free(v);
        return s;
    };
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
