// The download engine on the real bus: dldrive with the daemon's bus identity, the real broker, the
// management server program over HTTPS, and buscli as the update agent, the report group and the
// connection manager, each case in its own directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "nodeagent_node.h"
#include "runtime/update_records.h"
#include "support.h"
#include "tree/tree.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::run_program;

// A program in the background with its output in dir/name.out and .err; killed and reaped at the end
// unless it ended before.
struct background {
    // pid is -1 when there is no child to wait for or kill: either the spawn failed or the exit
    // status has already been collected.
    pid_t pid = -1;
    std::string out, err;
    background(const std::string &program, std::vector<std::string> args, const std::string &dir,
               const std::string &name, std::vector<std::string> env = {})
        : out(dir + "/" + name + ".out"), err(dir + "/" + name + ".err") {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's stdout and stderr are redirected into the two files before it runs; a later
        // run with the same name truncates them.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // argv points into program and into args, which is taken by value, so every pointer stays
        // valid through the posix_spawn call.
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The extra entries are placed before the whole inherited environment.
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        for (char **e = environ; *e; ++e)
            envp.push_back(*e);
        envp.push_back(nullptr);
        // After a failed spawn, pid stays -1, so wait_exit returns -1 at once and the destructor
        // kills nothing.
        if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Exit status within the deadline (looked at at least once), or -1.
    int wait_exit(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        // The child is polled every 10 ms with WNOHANG. With a zero deadline it is still checked
        // once before the loop breaks, which lets a test ask whether the program is still running.
        while (pid > 0) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // A child killed by a signal is reported as 128 plus the signal number; SIGKILL,
                // for instance, gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    ~background() {
        if (pid > 0) {
            // SIGKILL followed by a blocking waitpid ensures no child outlives its test and none
            // is left unreaped.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The whole file is reread every 20 ms, and the function returns true as soon as the text appears
// anywhere in it.
bool wait_for_text(const std::string &path, const std::string &text, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The messages a listener printed, as (type, the message's JSON text).
std::vector<std::pair<std::string, std::string>> heard(const std::string &path) {
    // Each output line is parsed as JSON. Lines that fail to parse or lack data.type are skipped,
    // and the data object is serialised again as the pair's second member.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        json_object *o = json_tokener_parse(line.c_str());
        json_object *data = nullptr, *type = nullptr;
        if (o && json_object_object_get_ex(o, "data", &data) && json_object_object_get_ex(data, "type", &type))
            out.emplace_back(json_object_get_string(type), json_object_to_json_string(data));
        json_object_put(o);
    }
    return out;
}

std::string field(const std::string &json, const char *pointer) {
    json_object *o = json_tokener_parse(json.c_str()), *v = nullptr;
    std::string s = o && json_pointer_get(o, pointer, &v) == 0 ? json_object_get_string(v) : "<none>";
    json_object_put(o);
    return s;
}

std::string sha256_hex(const std::string &path) {
    // sha256sum prints 64 hex digits before the file name; only the digits are kept.
    auto r = run_program("/usr/bin/sha256sum", {path});
    return r.out.substr(0, 64);
}

struct DownloadBus : ::testing::Test {
    testsupport::temp_dir dir;
    std::string certs = dir.file("certs"), pki = dir.file("pki"), files = dir.file("files"),
                tree_dir = dir.file("tree"), bus_url;
    std::unique_ptr<background> broker, server;
    std::string base;  // the binary's URL
    // kSize is both the size of the served file and the length passed to dldrive with -l.
    static constexpr size_t kSize = 300000;
    std::string plain, sha;

    void cert(const std::vector<std::string> &args) {
        std::vector<std::string> a{certs};
        a.insert(a.end(), args.begin(), args.end());
        auto r = run_program(MAKE_BUS_CERT, a);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The programs listen on port 0 and write the chosen port to a file. The file is reread up to
    // 500 times, 10 ms apart, which is about 5 s, and 0 means the port never appeared.
    static int port_of(const std::string &file) {
        for (int i = 0; i < 500; ++i) {
            if (int p = atoi(read_file(file).c_str()))
                return p;
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    void SetUp() override {
        // There is one certificate per bus identity: the broker, the daemon's client, an update
        // agent for /ECU/ROM, and the three groups the listeners use later.
        cert({"broker", "--broker"});
        cert({"daemon", "--dm-client"});
        cert({"agent", "--ua", "/ECU/ROM"});
        cert({"reports", "--group", "nodeagent-report"});
        cert({"listener", "--group", "update-listener"});
        cert({"conn", "--group", "connection-info"});
        // The HTTPS server uses its own PKI; its trust bundle is stored in the tree below.
        ASSERT_EQ(run_program(MAKE_TEST_PKI, {pki}).status, 0);
        broker = std::make_unique<background>(
            QM7BROKER,
            std::vector<std::string>{"--cert", certs + "/broker/cert.pem", "--key", certs + "/broker/private.pem",
                                     "--ca", certs + "/ca/ca.pem", "--listen", "127.0.0.1:0", "--port-file",
                                     dir.file("bus-port"), "--quiet"},
            dir.path, "broker");
        const int bus_port = port_of(dir.file("bus-port"));
        ASSERT_NE(bus_port, 0);
        bus_url = "tcp://127.0.0.1:" + std::to_string(bus_port);

        mkdir(files.c_str(), 0700);
        plain.resize(kSize);
        // The content is deterministic and varies byte to byte, so a misplaced or partial write
        // shows up when files are compared.
        for (size_t i = 0; i < kSize; ++i)
            plain[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::ofstream(files + "/fw.bin", std::ios::binary) << plain;
        sha = sha256_hex(files + "/fw.bin");
        server = std::make_unique<background>(
            MGMTSERVER_BIN,
            std::vector<std::string>{"--cert", pki + "/server-chain.pem", "--key", pki + "/server.key", "--files",
                                     files, "--port-file", dir.file("http-port")},
            dir.path, "server");
        const int http_port = port_of(dir.file("http-port"));
        ASSERT_NE(http_port, 0);
        base = "https://127.0.0.1:" + std::to_string(http_port) + "/dl/fw.bin";

        mkdir(tree_dir.c_str(), 0700);
        nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
        ASSERT_NE(tree, nullptr);
        // These nodes give dldrive the bus address, its client identity and CA, and the server
        // account's auth level and type.
        for (auto [path, value] : std::vector<std::pair<const char *, std::string>>{
                 {"./DADiz/Broker/Address", bus_url},
                 {"./DADiz/Broker/PrivateKey", read_file(certs + "/daemon/private.pem")},
                 {"./DADiz/Broker/Certificate", read_file(certs + "/daemon/cert.pem")},
                 {"./DADiz/Broker/CABundle", read_file(certs + "/ca/ca.pem")},
                 {"./DMAcc/Vantrelli/AppAuth/srv/AAuthLevel", "NETWORK"},
                 {"./DMAcc/Vantrelli/AppAuth/srv/AAuthType", "TRANSPORT"}})
            ASSERT_EQ(nodeagent_node_save_chr(tree, path, 0, value.c_str(), nullptr), 0) << path;
        // The server's identity and trust are signed nodes.
        for (auto [path, value] : std::vector<std::pair<const char *, std::string>>{
                 {"./DMAcc/Vantrelli/ServerID", "srv"},
                 {"./DMAcc/Vantrelli/AppAuth/srv/CABundle", read_file(pki + "/trust.pem")}})
            ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, path, 0, value.c_str(), nullptr), 0)
                << path;
        // The tree is closed before any test starts dldrive, which opens it from tree_dir on disk.
        nodeagent_tree_free(tree, nullptr);
    }

    // buscli listening with the identity `who` until killed (or 10 minutes); returns once it is connected.
    std::unique_ptr<background> listen(const std::string &who) {
        auto l = std::make_unique<background>(
            BUSCLI,
            std::vector<std::string>{"--cert", certs + "/" + who + "/cert.pem", "--key",
                                     certs + "/" + who + "/private.pem", "--ca", certs + "/ca/ca.pem", "--url",
                                     bus_url, "listen", "--timeout", "600"},
            dir.path, "listen-" + who);
        // EXPECT rather than ASSERT, so a listener that never reports "connected" still hands back
        // its process and the test goes on.
        EXPECT_TRUE(wait_for_text(l->err, "connected", 120s)) << read_file(l->err);
        return l;
    }

    std::unique_ptr<background> dldrive(const std::string &name, const std::string &url,
                                        std::vector<std::string> extra = {}) {
        // Every run downloads package fw, version 2.0, with the file's length and digest, so
        // download_len reads the node for that same version.
        std::vector<std::string> args{"-t", tree_dir, "-m", "-n", "fw", "-V", "2.0", "-u", url, "-l",
                                      std::to_string(kSize), "-s", sha, "-d"};
        args.insert(args.end(), extra.begin(), extra.end());
        // What the bus library still holds at the end is not looked for.
        return std::make_unique<background>(DLDRIVE_BIN, args, dir.path, name,
                                            std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"});
    }

    // Reopens the tree from disk after dldrive has run and reads the signed DownloadLen node; -1
    // means the tree or the node is missing.
    int64_t download_len() {
        nodeagent_tree_t *tree = nodeagent_tree_open(tree_dir.c_str());
        int64_t v = -1;
        if (tree) {
            char *path = version_node_path4("fw", "2.0", "/DownloadLen");
            if (nodeagent_node_find_int64_ck(tree, NODEAGENT_NODE_SIGNED, path, 1, &v) != 0)
                v = -1;
            nodeagent_tree_free(tree, nullptr);
        }
        return v;
    }
};

TEST_F(DownloadBus, ConnectionInfoFromTheConnectionManagerStopsTheTransfer) {
    auto reports = listen("reports");
    // 20,000 bytes a second: the transfer would take 15 s.
    auto run = dldrive("slow", base + "?rate=20000");
    // A DS_DOWNLOAD report on the group means bytes are flowing, so the messages below arrive
    // during the transfer.
    ASSERT_TRUE(wait_for_text(reports->out, "DS_DOWNLOAD", 120s)) << read_file(run->err);
    auto connection_info_from = [&](const std::string &who) {
        auto r = run_program(BUSCLI, {"--cert", certs + "/" + who + "/cert.pem", "--key",
                                      certs + "/" + who + "/private.pem", "--ca", certs + "/ca/ca.pem", "--url",
                                      bus_url, "send", "--to", "special:0", "--json",
                                      R"({"type":"orvix.connection-info","body":{"available":["wired"]}})"});
        EXPECT_EQ(r.status, 0) << r.err;
    };
    // Only the group "connection-info" may say so: the agent's word is refused and the transfer goes on.
    connection_info_from("agent");
    ASSERT_TRUE(wait_for_text(run->err, "Received unknown W/S message : (22)", 120s)) << read_file(run->err);
    // A zero deadline still polls once; -1 here means dldrive has not exited.
    EXPECT_EQ(run->wait_exit(0ms), -1) << "still running";
    connection_info_from("conn");
    // Exit 1, with the interrupted status and no "network failure", shows the connection-info
    // message stopped the transfer rather than a failed socket.
    EXPECT_EQ(run->wait_exit(120s), 1) << read_file(run->err);
    const std::string out = read_file(run->out);
    EXPECT_NE(out.find("status: download interrupted (message 31)"), std::string::npos) << out;
    EXPECT_EQ(out.find("network failure"), std::string::npos) << out;
    // The bytes kept are recorded in DownloadLen. They lie strictly between zero and the full
    // size, and the partial file must equal that prefix of the content.
    const int64_t kept = download_len();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<int64_t>(kSize));
    // The local file's path is the text after the last " file " up to the final newline of
    // dldrive's output.
    const std::string file = out.substr(out.rfind(" file ") + 6, out.rfind('\n') - out.rfind(" file ") - 6);
    EXPECT_TRUE(kept > 0 && read_file(file) == plain.substr(0, static_cast<size_t>(kept)));

    // The next attempt resumes from the kept bytes.
    auto again = dldrive("again", base);
    EXPECT_EQ(again->wait_exit(120s), 0) << read_file(again->out) << read_file(again->err);
    EXPECT_TRUE(read_file(file) == plain);
}

TEST_F(DownloadBus, ReportsReachTheGroupAndTheAgentStartDownloadTheAgentAlone) {
    auto agent = listen("agent");
    auto reports = listen("reports");
    auto listener = listen("listener");
    auto run = dldrive("own", base);
    // dldrive's exit does not mean every report has been delivered, so each listener is waited on
    // for the last stage before comparing.
    ASSERT_EQ(run->wait_exit(120s), 0) << read_file(run->out) << read_file(run->err);
    ASSERT_TRUE(wait_for_text(agent->out, "DS_TIME_DELAY", 120s));
    ASSERT_TRUE(wait_for_text(reports->out, "DS_TIME_DELAY", 120s));
    ASSERT_TRUE(wait_for_text(listener->out, "DS_TIME_DELAY", 120s));
    // Consecutive reports of the same stage are collapsed into one, so repeated progress reports
    // do not make the sequences differ.
    auto stages = [](const std::string &path) {
        std::vector<std::string> s;
        for (const auto &[type, json] : heard(path))
            if (type == "orvix.download-report" && (s.empty() || s.back() != field(json, "/body/stage")))
                s.push_back(field(json, "/body/stage"));
        return s;
    };
    const auto expected = stages(reports->out);
    ASSERT_GE(expected.size(), 4u);
    EXPECT_EQ(expected.front(), "DS_PREPARE");
    EXPECT_EQ(expected[1], "DS_CONNECT");
    EXPECT_EQ(expected.back(), "DS_TIME_DELAY");
    // The agent and the update-listener group must each see exactly the stage sequence the report
    // group saw.
    EXPECT_EQ(stages(agent->out), expected);
    EXPECT_EQ(stages(listener->out), expected);

    // The agent downloads by itself: orvix.start-download, with the descriptors, goes to it alone.
    auto handed = dldrive("handed", base, {"-a"});
    // With -a the download is left to the agent: dldrive exits 1 with message 44 instead of
    // transferring.
    EXPECT_EQ(handed->wait_exit(120s), 1) << read_file(handed->err);
    EXPECT_NE(read_file(handed->out).find("status: need UA download (message 44)"), std::string::npos);
    ASSERT_TRUE(wait_for_text(agent->out, "orvix.start-download", 120s));
    for (const auto &[type, json] : heard(agent->out))
        if (type == "orvix.start-download") {
            EXPECT_EQ(field(json, "/body/package/version-list/2.0/downloadables/0/url"), base);
            EXPECT_EQ(field(json, "/body/package/version-list/2.0/encryption/method"), "None");
        }
    // A marker sent after it reaches the groups, so the start-download has had its time to arrive there.
    for (const char *group : {"group:nodeagent-report", "group:update-listener"})
        run_program(BUSCLI, {"--cert", certs + "/agent/cert.pem", "--key", certs + "/agent/private.pem", "--ca",
                             certs + "/ca/ca.pem", "--url", bus_url, "send", "--to", group, "--json",
                             R"({"type":"orvix.marker","body":{}})"});
    ASSERT_TRUE(wait_for_text(reports->out, "orvix.marker", 120s));
    ASSERT_TRUE(wait_for_text(listener->out, "orvix.marker", 120s));
    // The whole raw output is searched, not just the parsed message types.
    EXPECT_EQ(read_file(reports->out).find("orvix.start-download"), std::string::npos);
    EXPECT_EQ(read_file(listener->out).find("orvix.start-download"), std::string::npos);
}

}  // namespace
