// The real nodeagentd against the real broker and buscli, with certificates from make-bus-cert, on
// ephemeral ports, each case in its own directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "mgmtserver/mgmtserver.h"
#include "nodeagent_node.h"
#include "qm7bus.h"
#include "support.h"
#include "tree/tree.h"

namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::run_program;

// A program running in the background; killed (if still running) and reaped at the end.
struct child {
    pid_t pid = -1;
    std::string out, err;
    child(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
          const std::string &name, const std::vector<std::string> &env = {}) {
        out = dir + "/" + name + ".out";
        err = dir + "/" + name + ".err";
        pid = fork();
        if (pid == 0) {
            FILE *o = freopen(out.c_str(), "w", stdout);
            FILE *e = freopen(err.c_str(), "w", stderr);
            (void)o;
            (void)e;
            for (const auto &kv : env)
                putenv(const_cast<char *>(kv.c_str()));
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    // Exit status within the deadline, or -1.
    int wait_exit(std::chrono::milliseconds deadline) {
        auto end = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

bool wait_for_file_text(const std::string &path, const std::string &text, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Whether a line of the file holds both texts (waits up to deadline for one).
bool wait_for_line(const std::string &path, const std::string &text, const std::string &also,
                   std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        std::istringstream in(read_file(path));
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos && line.find(also) != std::string::npos)
                return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The value of a field of /proc/PID/status ("" if absent).
std::string status_field(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return line.substr(strlen(field));
    return "";
}

// Waits until the process catches SIGINT, that is until its handler is installed.
bool catches_sigint(pid_t pid, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        std::string mask = status_field(pid, "SigCgt:");
        if (!mask.empty() && (std::stoull(mask, nullptr, 16) >> (SIGINT - 1) & 1))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The daemon's exit is checked for leaks (a leak report makes its exit status non-zero); a small
// quarantine keeps the resident size meaningful.
const std::vector<std::string> daemon_env = {"ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=8"};

struct bus_world : ::testing::Test {
    testsupport::temp_dir dir;
    std::string certs, tree_dir, log;
    std::unique_ptr<child> broker, daemon;
    std::vector<std::string> env = daemon_env;  // the daemon's environment
    int port = 0;

    void cert(const std::vector<std::string> &args) {
        std::vector<std::string> a{certs};
        a.insert(a.end(), args.begin(), args.end());
        auto r = run_program(MAKE_BUS_CERT, a);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void SetUp() override {
        certs = dir.file("certs");
        tree_dir = dir.file("tree");
        log = dir.file("daemon.log");
        cert({"broker", "--broker"});
        cert({"daemon", "--dm-client"});
        cert({"peer", "--ua", "/ECU/X", "--group", "hmi-sim", "--pattern", "^/svc/[a-z]*$"});
        cert({"other", "--group", "hmi-sim"});
        cert({"auth", "--ua", "/DIAG/1", "--group", "auth-permission"});
        std::string port_file = dir.file("port");
        broker = std::make_unique<child>(QM7BROKER,
                                         std::vector<std::string>{"--cert", certs + "/broker/cert.pem", "--key",
                                                                  certs + "/broker/private.pem", "--ca",
                                                                  certs + "/ca/ca.pem", "--listen", "127.0.0.1:0",
                                                                  "--port-file", port_file, "--quiet"},
                                         dir.path, "broker");
        for (int i = 0; i < 500 && port == 0; ++i) {
            port = atoi(read_file(port_file).c_str());
            if (!port)
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(port, 0);
    }

    // Senders like "peer" (its agent path numbered), for cases that need senders of their own.
    void service_peers(int n) {
        for (int i = 1; i <= n; ++i)
            cert({"svc" + std::to_string(i), "--ua", "/ECU/S" + std::to_string(i), "--group", "hmi-sim", "--pattern",
                  "^/svc/[a-z]*$"});
    }

    void make_tree(bool with_address) {
        mkdir(tree_dir.c_str(), 0700);
        nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
        ASSERT_NE(tree, nullptr);
        auto save = [&](const char *path, const std::string &value) {
            ASSERT_EQ(nodeagent_node_save_chr(tree, path, 0, value.c_str(), nullptr), 0) << path;
        };
        if (with_address)
            save("./DADiz/Broker/Address", "tcp://127.0.0.1:" + std::to_string(port));
        // Text before the key block is ignored, and only the first block is the key.
        save("./DADiz/Broker/PrivateKey", "junk line\n" + read_file(certs + "/daemon/private.pem") + "between\n" +
                                              read_file(certs + "/peer/private.pem"));
        save("./DADiz/Broker/Certificate", read_file(certs + "/daemon/cert.pem"));
        save("./DADiz/Broker/CABundle", read_file(certs + "/ca/ca.pem"));
        nodeagent_tree_free(tree, nullptr);
    }

    void start_daemon(std::vector<std::string> extra = {}, bool debug_lines = true) {
        std::vector<std::string> args{"-t", tree_dir, "-s", "-m", "2", "-E", log};
        if (debug_lines)
            args.push_back("-d");
        args.insert(args.end(), extra.begin(), extra.end());
        daemon = std::make_unique<child>(NODEAGENTD_PATH, args, dir.path, "daemon", env);
    }

    std::vector<std::string> cli_args(const char *who) {
        return {"--cert", certs + "/" + who + "/cert.pem", "--key", certs + "/" + who + "/private.pem", "--ca",
                certs + "/ca/ca.pem", "--url", "tcp://127.0.0.1:" + std::to_string(port)};
    }

    testsupport::run_result request(const char *who, const std::string &json, const char *timeout = "10") {
        auto a = cli_args(who);
        a.insert(a.end(), {"request", "--to", "special:0", "--json", json, "--timeout", timeout});
        return run_program(BUSCLI, a);
    }

    // Waits until the daemon answers a session request. The bound is for a sanitizer build on a
    // loaded machine, where each request's own connection can take seconds.
    void wait_until_serving() {
        auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            auto r = request("peer", R"({"type":"orvix.session-request","body":{}})", "3");
            if (r.status == 0)
                return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the daemon never answered\n" << read_file(log);
    }

    // The management server stand-in's configuration, with a PKI of its own.
    std::string mgmt_pki;
    mgmtserver::Config server_config() {
        mgmt_pki = dir.file("mgmt-pki");
        auto r = run_program(MAKE_TEST_PKI, {mgmt_pki});
        EXPECT_EQ(r.status, 0) << r.err;
        mgmtserver::Config config;
        config.cert_chain_file = mgmt_pki + "/server-chain.pem";
        config.key_file = mgmt_pki + "/server.key";
        return config;
    }

    // The server account of the tree: the stand-in at address, trusted through its CA.
    // A tree with the broker, the server account at address (sessions hourly) and what more saves.
    void make_tree_for(const std::string &address, const std::function<void(nodeagent_tree_t *)> &more) {
        make_tree(true);
        nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
        ASSERT_NE(tree, nullptr);
        save_server_account(tree, address);
        ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/NextSessionTime", 0, 3600, nullptr), 0);
        more(tree);
        nodeagent_tree_free(tree, nullptr);
    }

    // The account of server id id, whose nodes lie below the id as one escaped path component.
    void save_server_account(nodeagent_tree_t *tree, const std::string &address, const char *id = "srv",
                             const char *escaped = "srv") {
        auto save = [&](const std::string &path, const std::string &value, int flags) {
            ASSERT_EQ(nodeagent_node_save_chr_ck(tree, flags, path.c_str(), 0, value.c_str(), nullptr), 0) << path;
        };
        const int signed_node = NODEAGENT_NODE_SIGNED;
        const std::string addr = std::string("./DMAcc/Vantrelli/AppAddr/") + escaped;
        const std::string auth = std::string("./DMAcc/Vantrelli/AppAuth/") + escaped;
        save("./DevInfo/DevId", "urn:vantrelli:device:e2e-unit", 0);
        save("./DMAcc/Vantrelli/ServerID", id, signed_node);
        save(addr + "/AddrType", "URI", 0);
        save(addr + "/Addr", address, signed_node);
        save(auth + "/AAuthLevel", "NETWORK", 0);
        save(auth + "/AAuthType", "TRANSPORT", 0);
        save(auth + "/CABundle", read_file(mgmt_pki + "/trust.pem"), signed_node);
    }

    // Ctrl-C, once the daemon handles it: it answers on the bus before its run loop installs the
    // handler, and a SIGINT before that ends it by the signal.
    void interrupt_daemon() {
        ASSERT_TRUE(catches_sigint(daemon->pid, 60s)) << read_file(log);
        kill(daemon->pid, SIGINT);
    }
};

TEST_F(bus_world, StartFailuresAndTheDefaultBroker) {
    auto r = run_program(NODEAGENTD_PATH, {"-t", dir.file("missing"), "-E", dir.file("missing.log")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_file(dir.file("missing.log")).find("Failed to initialize tree at " + dir.file("missing")),
              std::string::npos);

    make_tree(false);
    start_daemon();
    ASSERT_TRUE(wait_for_file_text(log, "Using qm7bus agent infrastructure", 120s)) << read_file(log);
    EXPECT_TRUE(wait_for_file_text(
        log, "Can't get QM7Bus broker URL from ./DADiz/Broker/Address node, using tcp://127.0.0.1:9133", 120s));
    // The bus library's own line (debug output) shows where it connects.
    EXPECT_TRUE(wait_for_file_text(log, "qm7bus: connect", 120s));
    EXPECT_TRUE(wait_for_file_text(log, " to 127.0.0.1:9133", 120s)) << read_file(log);
    auto second = run_program(NODEAGENTD_PATH, {"-t", tree_dir, "-E", dir.file("second.log")});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(read_file(dir.file("second.log")).find("Can not lock DMTree at"), std::string::npos);
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(120s), 0) << read_file(log);
}

TEST_F(bus_world, ImmediateAnswersGoOnlyToTheAsker) {
    service_peers(4);
    make_tree(true);
    start_daemon();
    wait_until_serving();

    // A second member of the asker's group listens (30 s: time enough to reach the broker on a busy
    // machine): the answer must not reach it.
    auto la = cli_args("other");
    la.insert(la.end(), {"listen", "--timeout", "30"});
    child listener(BUSCLI, la, dir.path, "listener");
    ASSERT_TRUE(wait_for_file_text(listener.err, "buscli: connected", 120s)) << read_file(listener.err);

    auto r = request("peer", R"({"type":"orvix.session-request","reply-id":"QUJDREVGR0hJSktMTU5PUFFS","body":{}})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("data":{"type":"orvix.session-request","body":{},"reply-to":"QUJDREVGR0hJSktMTU5PUFFS"})"),
              std::string::npos)
        << r.out;

    r = request("peer", R"({"type":"orvix.sequence-info","body":{"domain":"policies"}})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("body":{"policy-sequences":{}})"), std::string::npos) << r.out;

    r = request("peer", R"({"type":"orvix.sequence-info","body":{"domain":"x"}})", "1");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(wait_for_file_text(log, "Received unknown W/S message : (141) {\"type\":\"orvix.sequence-info\"", 120s))
        << read_file(log);

    r = request("peer", R"({"type":"orvix.auth-token","body":{}})", "1");
    EXPECT_NE(r.status, 0) << "no answer outside auth-permission: " << r.out;
    r = request("auth", R"({"type":"orvix.auth-token","body":{}})", "1");
    // Without a token the request waits in the token queue for the server's answer.
    EXPECT_TRUE(wait_for_file_text(log, "Will write token_request_index item 0", 120s)) << read_file(log);

    // Refusal lines are folded per sender and second: each case has a sender of its own.
    struct {
        const char *path;
        int failure;
        const char *who;
    } services[] = {{"svc/a", -2, "svc1"}, {"/svc/../a", -3, "svc2"}, {"/svc/%2e%2e/x", -3, "svc3"}, {"/other", -4, "svc4"}};
    for (const auto &s : services) {
        SCOPED_TRACE(s.path);
        r = request(s.who, std::string(R"({"type":"orvix.server-service","body":{"path":")") + s.path + "\"}}");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(R"("body":{"http-performed":false})"), std::string::npos) << r.out;
        // This sender's refusal (svcN is ua:/ECU/SN): two cases refuse with the same number.
        EXPECT_TRUE(wait_for_line(log, "(" + std::to_string(s.failure) + ") {\"type\":\"orvix.server-service\"",
                                  std::string(" from ua:/ECU/S") + (s.who + 3) + ",", 120s))
            << read_file(log);
    }
    EXPECT_EQ(listener.wait_exit(120s), 0);
    std::string heard = read_file(listener.out);
    EXPECT_EQ(heard.find("reply-to"), std::string::npos) << heard;

    // A sender whose certificate carries no pattern.
    r = request("other", R"({"type":"orvix.server-service","body":{"path":"/svc/a"}})");
    EXPECT_NE(r.out.find(R"("body":{"http-performed":false})"), std::string::npos) << r.out;

    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(120s), 0);
    std::string text = read_file(log);
    EXPECT_NE(text.find("Ctrl-C pressed"), std::string::npos);
    EXPECT_NE(text.find("exit thread work-1(1)"), std::string::npos);
}

TEST_F(bus_world, ArchiveCheckAndTreeLists) {
    make_tree(true);
    // -Z checks, prints and exits without messaging or report queues.
    auto r = run_program(NODEAGENTD_PATH, {"-t", tree_dir, "-Z", dir.file("none.zip"), "-E", dir.file("z.log")});
    EXPECT_EQ(r.out, "verify_zip result: 1 (failure)\n");
    EXPECT_EQ(r.status, 1);
    std::string z = read_file(dir.file("z.log"));
    EXPECT_EQ(z.find("Using qm7bus agent infrastructure"), std::string::npos) << z;
    EXPECT_EQ(z.find("report queues"), std::string::npos) << z;

    // A list whose second line is empty serves the first tree only, without a tree column.
    std::ofstream(dir.file("list")) << tree_dir << "\n\n" << dir.file("never") << "\n";
    daemon = std::make_unique<child>(NODEAGENTD_PATH,
                                     std::vector<std::string>{"-T", dir.file("list"), "-s", "-E", log}, dir.path,
                                     "daemon", daemon_env);
    wait_until_serving();
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(120s), 0);
    std::string text = read_file(log);
    EXPECT_NE(text.find("Failed to initialize tree at  -"), std::string::npos) << text;
    EXPECT_EQ(text.find(dir.file("never")), std::string::npos);

    // Two trees: from the second tree's opening on every line names its tree.
    std::string second = dir.file("tree2");
    std::string first_tree = tree_dir;
    tree_dir = second;
    make_tree(true);
    tree_dir = first_tree;
    std::ofstream(dir.file("list2")) << first_tree << "\n" << second;  // no newline after the last line
    std::string log2 = dir.file("daemon2.log");
    daemon = std::make_unique<child>(NODEAGENTD_PATH,
                                     std::vector<std::string>{"-T", dir.file("list2"), "-s", "-m", "2", "-E", log2},
                                     dir.path, "daemon2", daemon_env);
    wait_until_serving();
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(120s), 0);
    std::string two = read_file(log2);
    EXPECT_NE(two.find("[" + second + "]"), std::string::npos) << two;
    EXPECT_NE(two.find("[" + first_tree + "]"), std::string::npos) << two;
    EXPECT_EQ(two.substr(0, two.find("Using qm7bus agent infrastructure")).find("[" + first_tree + "]"),
              std::string::npos)
        << "no tree column before the second tree";

    r = run_program(NODEAGENTD_PATH, {"-T", dir.file("no-list"), "-E", dir.file("l.log")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_file(dir.file("l.log")).find("Can't open " + dir.file("no-list")), std::string::npos);
}

// A peer on the bus library's own thread that sends as fast as the library takes messages.
struct flooder {
    qm7bus_client client{};
    bus_pem_buffer key{}, cert{}, ca{};
    bus_pem_buffer *chain[2] = {&cert, nullptr};
    bus_pem_buffer *trust[2] = {&ca, nullptr};
    std::string key_text, cert_text, ca_text;
    std::atomic<int> connected{0}, released{0};
    static void fill(bus_pem_buffer &b, std::string &text) {
        b.data = text.data();
        b.length = static_cast<uint32_t>(text.size() + 1);
        b.format = QM7BUS_FORMAT_PEM;
    }
    flooder(const std::string &dir, const std::string &url) {
        key_text = read_file(dir + "/private.pem");
        cert_text = read_file(dir + "/cert.pem");
        ca_text = read_file(dir + "/../ca/ca.pem");
        fill(key, key_text);
        fill(cert, cert_text);
        fill(ca, ca_text);
        client.identity.kind = QM7BUS_IDENTITY_X509;
        client.identity.x509.private_key = &key;
        client.identity.x509.chain = chain;
        client.identity.x509.trust = trust;
        client.user_data = this;
        client.on_status = [](qm7bus_client *c, int status) {
            if (status == QM7BUS_STATUS_RUNNING)
                static_cast<flooder *>(c->user_data)->connected = 1;
        };
        client.on_delivery = [](qm7bus_client *, bus_message *m, void *, int) {
            free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
        };
        client.release = [](qm7bus_client *c) { static_cast<flooder *>(c->user_data)->released = 1; };
        qm7bus_init_ll(nullptr);
        qm7bus_init_client(&client, url.c_str());
    }
    // Sends the text for the given time, at most per_ms messages a millisecond and at most limit
    // messages; returns how many the library took. Callers give a count and a span that only ends a
    // hung flood: how fast a busy machine sends is not the daemon's doing.
    int flood(std::chrono::milliseconds span, int per_ms,
              const std::string &text = R"({"type":"orvix.device-info","body":{"vin":"FLOOD"}})",
              int limit = INT_MAX) {
        for (int i = 0; i < 12000 && !connected; ++i)  // a busy machine may take a while to connect
            std::this_thread::sleep_for(10ms);
        int taken = 0;
        auto end = std::chrono::steady_clock::now() + span;
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end && taken < limit) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (taken >= (elapsed.count() + 1) * per_ms) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            auto *m = new bus_message{};
            m->content_type = "application/json";
            qm7bus_chain_address(&m->destination, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_NAME(0), 1);
            m->data = strdup(text.c_str());
            m->length = text.size() + 1;
            if (qm7bus_send_message(&client, m, nullptr) == 0) {
                ++taken;
            } else {
                free(m->data);
                qm7bus_free_address(m->destination, 1);
                delete m;
                std::this_thread::sleep_for(1ms);
            }
        }
        return taken;
    }
    ~flooder() {
        qm7bus_stop_client(&client);
        for (int i = 0; i < 500 && !released; ++i)
            std::this_thread::sleep_for(10ms);
        // The release callback runs before the client's thread has dropped its TLS state; waiting for
        // the thread keeps the test from ending (and the leak check from running) under it.
        qm7bus_fini_ll();
    }
};

long rss_kib(pid_t pid) {
    std::string v = status_field(pid, "VmRSS:");
    return v.empty() ? -1 : atol(v.c_str());
}

TEST_F(bus_world, AFloodingPeerNeitherGrowsTheDaemonNorSilencesOthers) {
    make_tree(true);
    start_daemon({"-m", "1"}, false);
    wait_until_serving();
    long before = rss_kib(daemon->pid);
    int taken = 0;
    {
        flooder f(certs + "/peer", "tcp://127.0.0.1:" + std::to_string(port));
        // 20,000 messages at up to 10,000 a second, the rate the daemon is built to take.
        std::thread flood([&] { taken = f.flood(600s, 10, R"({"type":"orvix.device-info","body":{"vin":"FLOOD"}})", 20000); });
        std::this_thread::sleep_for(1s);
        // Another peer is still answered while the flood goes on. The bound is generous: a sanitizer
        // build on a loaded machine takes the flood slower than it comes.
        auto r = request("auth", R"({"type":"orvix.session-request","reply-id":"QUJDREVGR0hJSktMTU5PUFFS","body":{}})", "30");
        flood.join();
        EXPECT_EQ(r.status, 0) << r.err << read_file(broker->out);
        EXPECT_NE(r.out.find("QUJDREVGR0hJSktMTU5PUFFS"), std::string::npos);
    }
    EXPECT_EQ(taken, 20000);
    long after = rss_kib(daemon->pid);
    EXPECT_LT(after - before, 100 * 1024) << before << " -> " << after << " KiB after " << taken << " messages";
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(120s), 0);
}

// 25,000 junk messages of 8 KiB from one certified peer: the refusals are folded into a few short
// lines, so the log grows by kilobytes, not by the 200 MB the messages hold.
TEST_F(bus_world, AFloodOfJunkDoesNotFillTheLog) {
    make_tree(true);
    start_daemon({}, false);
    wait_until_serving();
    const size_t before = read_file(log).size();
    const auto start = std::chrono::steady_clock::now();
    const std::string junk = R"({"type":"orvix.junk","body":{"pad":")" + std::string(8192, 'j') + "\"}}";
    int taken = 0;
    {
        flooder f(certs + "/peer", "tcp://127.0.0.1:" + std::to_string(port));
        taken = f.flood(600s, 10, junk, 25000);
    }
    EXPECT_EQ(taken, 25000);
    // Once the flood is over the reader reports the count of what it folded.
    EXPECT_TRUE(wait_for_file_text(log, "Received unknown W/S message : \u2026 ", 120s));
    const std::string text = read_file(log);
    EXPECT_NE(text.find("Received unknown W/S message : (2) {\"type\":\"orvix.junk\""), std::string::npos);
    // Folded lines come at most every second: a busy machine that takes the flood slower allows more.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(text.size() - before, 100u * 1024 + 8u * 1024 * static_cast<size_t>(secs))
        << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(120s), 0);
}

// Valid requests that any peer may send: 100,000 session-requests (half of them asking for a server
// check), then 20,000 device-info messages (each a task of its own) from one peer write a bounded
// amount of log, not a few lines each.
TEST_F(bus_world, FloodsOfValidRequestsDoNotFillTheLog) {
    make_tree(true);
    start_daemon({}, false);
    wait_until_serving();
    auto tail = [](const std::string &text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); };
    // What a peer may write is bounded per second (a line of each kind, a run of the update and of the
    // session task), so the bound grows with the time the daemon takes over the flood: a sanitizer
    // build on a loaded machine takes it slower than it comes.
    size_t before = read_file(log).size();
    auto start = std::chrono::steady_clock::now();
    auto bound = [&start] {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        return 16u * 1024 + 8u * 1024 * static_cast<size_t>(secs + 1);
    };
    int taken = 0;
    {
        flooder f(certs + "/peer", "tcp://127.0.0.1:" + std::to_string(port));
        taken = f.flood(600s, 50, R"({"type":"orvix.session-request","body":{}})", 50000);
        taken += f.flood(600s, 50, R"({"type":"orvix.session-request","body":{"server-check":true}})", 50000);
    }
    EXPECT_EQ(taken, 100000);
    // Still served, and the flood has been read by now.
    wait_until_serving();
    std::string text = read_file(log);
    EXPECT_LT(text.size() - before, bound()) << tail(text);
    before = text.size();
    start = std::chrono::steady_clock::now();
    {
        flooder f(certs + "/peer", "tcp://127.0.0.1:" + std::to_string(port));
        taken = f.flood(600s, 50, R"({"type":"orvix.device-info","body":{"vin":"FLOOD"}})", 20000);
    }
    EXPECT_EQ(taken, 20000);
    // The device-info tasks run one after another; the last ones show as a count once their second ends.
    EXPECT_TRUE(wait_for_file_text(log, "System identification changed to ID %s, VIN %s \u2026 ", 300s))
        << tail(read_file(log));
    wait_until_serving();
    text = read_file(log);
    EXPECT_LT(text.size() - before, bound()) << tail(text);
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(120s), 0);
}

TEST_F(bus_world, SigintFinishesTheRunningTaskAndExits) {
    make_tree(true);
    start_daemon({"-O", "1"});
    wait_until_serving();
    // Sessions every second keep tasks flowing; the stop must still be clean.
    std::this_thread::sleep_for(1500ms);
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(120s), 0) << read_file(log);
    std::string text = read_file(log);
    EXPECT_NE(text.find("[TASK] Update OMA session started"), std::string::npos);
    EXPECT_NE(text.find("Ctrl-C pressed"), std::string::npos);
}

// The broker address node's value replaced by something that is no file, or by a huge file: its read
// fails with an error line, the daemon goes on with the default broker, stays small and stops on SIGINT.
TEST_F(bus_world, NodeValuesThatAreNotFilesNeitherGrowNorStallTheDaemon) {
    make_tree(true);
    const std::string value = tree_dir + "/DADiz/Broker/Address/value";
    struct {
        const char *what;
        std::function<int()> make;
        const char *line;
    } kinds[] = {
        {"linked to /dev/zero", [&] { return symlink("/dev/zero", value.c_str()); }, "is not a regular file"},
        {"a FIFO", [&] { return mkfifo(value.c_str(), 0600); }, "is not a regular file"},
        {"a 2 GiB sparse file",
         [&] {
             int fd = open(value.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             int rc = fd < 0 ? -1 : ftruncate(fd, off_t(2) << 30);
             close(fd);
             return rc;
         },
         "is larger than the limit of 16777216 bytes"},
    };
    for (size_t i = 0; i < std::size(kinds); ++i) {
        SCOPED_TRACE(kinds[i].what);
        unlink(value.c_str());
        ASSERT_EQ(kinds[i].make(), 0) << strerror(errno);
        log = dir.file("bad-value-" + std::to_string(i) + ".log");
        start_daemon({}, false);
        ASSERT_TRUE(wait_for_file_text(log, "Can't get QM7Bus broker URL from ./DADiz/Broker/Address node", 120s))
            << read_file(log).substr(0, 4000);
        EXPECT_NE(read_file(log).find("Value file " + value + " " + kinds[i].line), std::string::npos) << read_file(log);
        std::this_thread::sleep_for(300ms);
        long rss = rss_kib(daemon->pid);
        EXPECT_LT(rss, 256 * 1024) << rss << " KiB";
        interrupt_daemon();
        EXPECT_EQ(daemon->wait_exit(120s), 0) << read_file(log).substr(0, 4000);
        daemon.reset();
    }
}

}  // namespace

namespace {

// Text of the first element <name> after position from, or "<none>".
std::string element(const std::string &xml, const std::string &name, size_t from = 0) {
    size_t start = xml.find("<" + name + ">", from);
    if (start == std::string::npos)
        return "<none>";
    start += name.size() + 2;
    size_t end = xml.find("</" + name + ">", start);
    return end == std::string::npos ? "<none>" : xml.substr(start, end - start);
}

// The length of one queue of the report-queue index on disk (0 when unreadable).
size_t queued(const std::string &tree_dir, const char *queue) {
    json_object *index = json_tokener_parse(read_file(tree_dir + "/_report_queue/index").c_str()), *list = nullptr;
    const size_t n = index && json_object_object_get_ex(index, queue, &list) && json_object_is_type(list, json_type_array)
                         ? json_object_array_length(list)
                         : 0;
    json_object_put(index);
    return n;
}

// Requests queued while the server is down (two server-service requests, a token request) survive a
// kill -9 of the daemon: the next start schedules them at once and each reaches the server once.
TEST_F(bus_world, QueuedRequestsSurviveAKillAndGoOutAfterTheRestart) {
    mgmtserver::Config config = server_config();
    // The server is down: its port is held by a socket that does not listen (connections are refused,
    // and no other program takes the port meanwhile).
    const int reserved = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(reserved, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(reserved, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    config.port = ntohs(sa.sin_port);
    const std::string address = "https://127.0.0.1:" + std::to_string(config.port) + "/dm";
    make_tree(true);
    {
        nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
        ASSERT_NE(tree, nullptr);
        save_server_account(tree, address);
        ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/Config/ReportRetryDelaySec", 0, 1, nullptr), 0);
        nodeagent_tree_free(tree, nullptr);
    }
    start_daemon();
    wait_until_serving();
    // Nobody answers these while the server is down; the daemon keeps them in its queue.
    for (const char *path : {"/svc/a", "/svc/b"})
        request("peer", std::string(R"({"type":"orvix.server-service","body":{"path":")") + path +
                            R"(","json-body":{"from":")" + path + R"("}}})", "1");
    request("auth", R"({"type":"orvix.auth-token","body":{}})", "1");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while ((queued(tree_dir, "server_service_index") < 2 || queued(tree_dir, "token_request_index") < 1) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(queued(tree_dir, "server_service_index"), 2u) << read_file(log);
    ASSERT_EQ(queued(tree_dir, "token_request_index"), 1u) << read_file(log);
    kill(daemon->pid, SIGKILL);
    ASSERT_EQ(daemon->wait_exit(120s), 128 + SIGKILL);

    close(reserved);
    mgmtserver::Server server(config);
    for (const char *path : {"/svc/a", "/svc/b"}) {
        mgmtserver::JsonService svc;
        svc.path = path;
        svc.method = "POST";
        server.set_json_service(svc);
    }
    mgmtserver::JsonService token;
    token.path = mgmtserver::json_service_path("security-token");
    token.body = R"({"type":"application/jwt","issued":"2026-01-01T00:00:00Z","expires":"2099-01-01T00:00:00Z","token":"a.b.c"})";
    server.set_json_service(token);
    server.start();
    log = dir.file("daemon-2.log");  // the restart's lines apart from the first run's
    start_daemon();
    // The daemon's own OMA session also reaches the server: wait for the two services.
    std::map<std::string, std::string> bodies;
    std::map<std::string, int> sent;
    const auto delivered = std::chrono::steady_clock::now() + 60s;
    while (bodies.size() < 3 && std::chrono::steady_clock::now() < delivered) {
        server.wait_records(server.records().size() + 1, 200);
        bodies.clear();
        sent.clear();
        for (const auto &r : server.records())
            if (r.family == "json") {
                bodies[r.path] = r.body;
                ++sent[r.path];
            }
    }
    ASSERT_EQ(bodies.size(), 3u) << read_file(log);
    // The restart found the requests queued and scheduled them at once.
    for (const char *queue : {"server_service_index", "token_request_index"})
        EXPECT_NE(read_file(log).find(std::string("Tree has pending data in ") + queue + ", scheduling for comm"),
                  std::string::npos);
    for (const char *path : {"/svc/a", "/svc/b"}) {
        json_object *got = json_tokener_parse(bodies[path].c_str()), *from = nullptr;
        ASSERT_TRUE(got && json_object_object_get_ex(got, "from", &from)) << bodies[path];
        EXPECT_STREQ(json_object_get_string(from), path);
        json_object_put(got);
    }
    const auto drained = std::chrono::steady_clock::now() + 10s;
    while ((queued(tree_dir, "server_service_index") > 0 || queued(tree_dir, "token_request_index") > 0) &&
           std::chrono::steady_clock::now() < drained)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queued(tree_dir, "server_service_index"), 0u);
    EXPECT_EQ(queued(tree_dir, "token_request_index"), 0u);
    EXPECT_EQ(sent, (std::map<std::string, int>{{"/svc/a", 1}, {"/svc/b", 1}, {token.path, 1}}));
}

// SIGINT while a report-queue worker is inside its exchange with a server that does not answer:
// the transfer ends, every worker is joined before what it uses is freed, and the daemon exits with
// status 0 and no sanitizer report.
TEST_F(bus_world, SigintDuringAQueueExchangeEndsTheDaemon) {
    server_config();  // the account trusts the stand-in's PKI
    // It takes the connections and never answers; the read time-out is ten minutes away.
    testsupport::mute_server silent(true);
    ASSERT_NE(silent.port, 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(silent.port);
    make_tree_for(base + "/dm", [](nodeagent_tree_t *tree) {
        ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/Config/OMAReadTimeout", 0, 600000, nullptr), 0);
    });
    start_daemon();
    wait_until_serving();
    request("peer", R"({"type":"orvix.server-service","body":{"path":"/svc/a","json-body":{"q":1}}})", "1");
    ASSERT_TRUE(wait_for_file_text(log, "connecting to " + base + "/svc/a", 120s)) << read_file(log);
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (silent.taken == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(silent.taken, 0);
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(300s), 0) << read_file(log).substr(0, 8000);
    const std::string err = read_file(daemon->err);
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    // The request was not delivered: it stays queued for the next start.
    EXPECT_EQ(queued(tree_dir, "server_service_index"), 1u);
}

// A damaged server-service element in the persistent queue (a kill while it was written, a bad
// disk) is set aside with a line when the daemon starts over it; the daemon keeps running and the
// request behind it reaches the server.
TEST_F(bus_world, ADamagedQueueElementIsSetAsideAtStart) {
    mgmtserver::Config config = server_config();
    mgmtserver::Server server(config);
    mgmtserver::JsonService svc;
    svc.path = "/svc/b";
    svc.method = "POST";
    server.set_json_service(svc);
    server.start();
    make_tree_for(server.url("/dm"), [](nodeagent_tree_t *) {});
    const std::string queue = tree_dir + "/_report_queue";
    ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
    auto write = [&](const std::string &name, const std::string &text) {
        std::ofstream(queue + "/" + name) << text;
        chmod((queue + "/" + name).c_str(), 0600);
    };
    write("index", R"({"server_service_index":["0","1","2"],"sequence":"3"})");
    write("0", R"({"url-path":"/svc/a","json-bo)");
    write("1", R"({"json-body":{"from":"nowhere"}})");
    write("2", R"({"url-path":"/svc/b","json-body":{"from":"/svc/b"},"timeout-ms":0})");
    start_daemon();
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::string delivered;
    while (delivered.empty() && std::chrono::steady_clock::now() < end) {
        server.wait_records(server.records().size() + 1, 200);
        for (const auto &r : server.records())
            if (r.path == "/svc/b")
                delivered = r.body;
    }
    EXPECT_NE(delivered.find("from"), std::string::npos) << read_file(log);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("Dropping damaged entry 0 from server_service_index"), std::string::npos) << text;
    EXPECT_NE(text.find("Dropping damaged entry 1 from server_service_index"), std::string::npos) << text;
    const auto drained = std::chrono::steady_clock::now() + 10s;
    while (queued(tree_dir, "server_service_index") > 0 && std::chrono::steady_clock::now() < drained)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queued(tree_dir, "server_service_index"), 0u);
    wait_until_serving();  // still running
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(30s), 0) << read_file(log);
}

// A server id that is no plain name ("a:b", "a b") names one account, its nodes below the id as one
// escaped component: the daemon talks to the server with it, tells agents its CA bundle, and reads
// the report-queue flag that a session saved when it starts again (its first message then has no
// versions report).
TEST_F(bus_world, AServerIdThatIsNoPlainNameKeepsOneAccountAcrossARestart) {
    mgmtserver::Config config = server_config();
    mgmtserver::OmaScript script;
    mgmtserver::OmaTurn turn;
    turn.features = "escaped-node-path,latest-inst,timed-reports";
    script.turns.push_back(turn);
    config.oma = script;
    mgmtserver::Server server(config);
    server.start();
    struct row {
        const char *id, *escaped;
    } rows[] = {{"a:b", "a%3Ab"}, {"a b", "a+b"}};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row &r = rows[i];
        SCOPED_TRACE(r.id);
        tree_dir = dir.file("tree-" + std::to_string(i));
        make_tree(true);
        {
            nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
            ASSERT_NE(tree, nullptr);
            save_server_account(tree, server.url("/dm"), r.id, r.escaped);
            ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/NextSessionTime", 0, 3600, nullptr), 0);
            ASSERT_EQ(nodeagent_node_save_chr(tree, "./FUMO/ecu-a/PkgVersion", 0, "1.0", nullptr), 0);
            ASSERT_EQ(nodeagent_node_save_chr(tree, "./FUMO/ecu-a/Ext/Type", 0, "/ECU/X", nullptr), 0);
            nodeagent_tree_free(tree, nullptr);
        }
        // The opening message of each run: the versions report precedes the Alert only while the flag
        // is not known.
        std::vector<std::vector<std::string>> openings;
        for (int run = 0; run < 2; ++run) {
            log = dir.file("daemon-" + std::to_string(i) + "-" + std::to_string(run) + ".log");
            const size_t before = server.oma_messages().size();
            start_daemon({}, false);
            ASSERT_TRUE(wait_for_file_text(log, "(OMA exchange completed)", 30s)) << read_file(log);
            const auto msgs = server.oma_messages();
            for (size_t m = before; m < msgs.size(); ++m)
                if (msgs[m].body.find("<Data>1201</Data>") != std::string::npos) {
                    openings.push_back(msgs[m].commands);
                    break;
                }
            if (run == 0) {
                wait_until_serving();
                auto answer = request("peer", R"({"type":"orvix.query-trust","body":{}})");
                EXPECT_EQ(answer.status, 0) << answer.err;
                EXPECT_NE(answer.out.find("BEGIN CERTIFICATE"), std::string::npos) << answer.out;
            }
            interrupt_daemon();
            ASSERT_EQ(daemon->wait_exit(30s), 0) << read_file(log);
            daemon.reset();
        }
        EXPECT_EQ(openings, (std::vector<std::vector<std::string>>{{"Exec", "Replace", "Alert", "Final"}, {"Alert", "Final"}}));
        nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
        ASSERT_NE(tree, nullptr);
        const std::string flag = std::string("./DMAcc/Vantrelli/AppAddr/") + r.escaped + "/UseReportQueue";
        EXPECT_EQ(nodeagent_node_find_bool_wd(tree, flag.c_str(), 0, 0), 1);
        nodeagent_tree_free(tree, nullptr);
    }
}

// One whole OMA-DM session of the real daemon with the management server stand-in over HTTPS, while
// a listener in group nodeagent-report hears the sota-reports on the broker. The first session starts
// at once, and its DCS_SOTA_TALK is heard only because the session waits until the daemon is on the bus.
TEST_F(bus_world, OmaSessionWithTheServerOverHttps) {
    mgmtserver::Config config = server_config();
    mgmtserver::OmaScript script;
    mgmtserver::OmaTurn turn;
    turn.session_id = "srv-77";
    turn.commands = "<Get><CmdID>2</CmdID><Item><Target><LocURI>./DevInfo/DevId</LocURI></Target></Item></Get>"
                    "<Get><CmdID>3</CmdID><Item><Target><LocURI>./DADiz/NextSessionTime</LocURI></Target></Item></Get>"
                    "<Replace><CmdID>4</CmdID><Item><Target><LocURI>./X/Greeting</LocURI></Target><Meta><Format>"
                    "chr</Format></Meta><Data>from the server</Data></Item></Replace>";
    script.turns.push_back(turn);
    config.oma = script;
    mgmtserver::Server server(config);
    server.start();

    make_tree_for(server.url("/dm"), [](nodeagent_tree_t *tree) {
        ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/SessionID", 0, 41, nullptr), 0);
    });
    cert({"reports", "--group", "nodeagent-report"});
    auto la = cli_args("reports");
    la.insert(la.end(), {"listen", "--timeout", "600"});  // killed at the end
    child listener(BUSCLI, la, dir.path, "listener");
    ASSERT_TRUE(wait_for_file_text(listener.err, "buscli: connected", 120s)) << read_file(listener.err);

    start_daemon({}, false);
    ASSERT_TRUE(wait_for_file_text(log, "[P] OMA-SESSION", 120s)) << read_file(log);
    ASSERT_TRUE(wait_for_file_text(log, "(OMA exchange completed)", 120s)) << read_file(log);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("[P] OMA-SESSION: success: TRUE"), std::string::npos) << text;
    EXPECT_NE(text.find("Requesting update@"), std::string::npos) << text;

    auto msgs = server.oma_messages();
    ASSERT_EQ(msgs.size(), 2u);
    const std::string &first = msgs[0].body;
    const size_t body = first.find("<SyncBody>");
    EXPECT_EQ(element(first, "VerDTD"), "1.2") << first;
    EXPECT_EQ(element(first, "VerProto"), "DM/1.2");
    EXPECT_EQ(element(first, "SessionID"), "2a");
    EXPECT_EQ(element(first, "MsgID"), "0");
    EXPECT_EQ(element(element(first, "Target"), "LocURI"), server.url("/dm/"));
    EXPECT_EQ(element(element(first, "Source"), "LocURI"), "urn:vantrelli:device:e2e-unit");
    // The tree holds no package, so no versions report (Exec of ReportUpdates, Replace of each package's
    // PkgVersion and Correlator) precedes the Alert.
    EXPECT_EQ(msgs[0].commands, (std::vector<std::string>{"Alert", "Final"})) << first;
    const std::string alert = element(first, "Alert", body);
    EXPECT_EQ(element(alert, "CmdID"), "1");
    EXPECT_EQ(element(alert, "Data"), "1201") << first;

    const std::string &second = msgs[1].body;
    EXPECT_EQ(element(second, "MsgID"), "1");
    EXPECT_EQ(element(second, "SessionID"), "srv-77");
    // The first Status leads the body; the second Get's Results stands before its Status.
    EXPECT_EQ(msgs[1].commands, (std::vector<std::string>{"Status", "Results", "Results", "Status", "Status", "Final"}))
        << second;
    const std::string status = element(second, "Status", second.find("<SyncBody>"));
    EXPECT_EQ(element(status, "MsgRef"), "1");
    EXPECT_EQ(element(status, "CmdRef"), "2");
    EXPECT_EQ(msgs[1].results, (std::vector<std::pair<std::string, std::string>>{
                                   {"./DevInfo/DevId", "urn:vantrelli:device:e2e-unit"},
                                   {"./DADiz/NextSessionTime", "3600"}}));
    EXPECT_EQ(msgs[1].replaced.size(), 0u);

    ASSERT_TRUE(wait_for_file_text(listener.out, "DCS_SOTA_REPLY", 120s)) << read_file(listener.out);
    const std::string heard = read_file(listener.out);
    EXPECT_NE(heard.find(R"("type":"orvix.sota-report")"), std::string::npos) << heard;
    EXPECT_LT(heard.find(R"("stage":"DCS_SOTA_TALK")"), heard.find(R"("stage":"DCS_SOTA_REPLY")")) << heard << read_file(log);

    kill(daemon->pid, SIGINT);
    ASSERT_EQ(daemon->wait_exit(120s), 0) << read_file(log);
    // What the session left in the tree: the server's write and the next SessionID.
    nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
    ASSERT_NE(tree, nullptr);
    char *greeting = nodeagent_node_find_chr(tree, "./X/Greeting", 0);
    EXPECT_STREQ(greeting, "from the server");
    free(greeting);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./DADiz/SessionID", 0, 0), 42);
    nodeagent_tree_free(tree, nullptr);
}

// With a package in the tree, the update engine lists it, and the session's first message reports
// its installed version and correlator (Exec of ReportUpdates, one Replace) before the Alert.
TEST_F(bus_world, TheFirstOmaMessageReportsThePackagesInTheTree) {
    mgmtserver::Config config = server_config();
    config.oma = mgmtserver::OmaScript{};
    mgmtserver::Server server(config);
    server.start();

    make_tree_for(server.url("/dm"), [](nodeagent_tree_t *tree) {
        for (const auto &[path, value] : std::vector<std::pair<const char *, const char *>>{
                 {"./FUMO/ecu-a/PkgVersion", "1.0"}, {"./FUMO/ecu-a/Ext/Type", "/ECU/X"}, {"./FUMO/ecu-a/Ext/Correlator", "urn:c:1"}})
            ASSERT_EQ(nodeagent_node_save_chr(tree, path, 0, value, nullptr), 0) << path;
    });
    start_daemon({}, false);
    ASSERT_TRUE(wait_for_file_text(log, "(OMA exchange completed)", 120s)) << read_file(log);

    // The session that opens with Alert 1201 (a report session for the package's alert may come first).
    const auto msgs = server.oma_messages();
    std::string all;
    const mgmtserver::OmaMessage *opening = nullptr;
    for (const auto &m : msgs) {
        all += m.body + "\n";
        if (!opening && m.body.find("<Data>1201</Data>") != std::string::npos)
            opening = &m;
    }
    ASSERT_NE(opening, nullptr) << all;
    EXPECT_EQ(opening->commands, (std::vector<std::string>{"Exec", "Replace", "Alert", "Final"})) << opening->body;
    EXPECT_EQ(element(element(opening->body, "Exec"), "LocURI"), "./DevInfo/Ext/Vantrelli/ReportUpdates");
    EXPECT_EQ(opening->replaced, (std::vector<std::pair<std::string, std::string>>{
                                     {"./FUMO/ecu-a/PkgVersion", "1.0"}, {"./FUMO/ecu-a/Ext/Correlator", "urn:c:1"}}));
    interrupt_daemon();
    EXPECT_EQ(daemon->wait_exit(120s), 0) << read_file(log) << read_file(daemon->err);
}

}  // namespace
