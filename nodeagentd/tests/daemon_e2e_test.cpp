// The real nodeagentd against the real broker and buscli, with certificates from make-bus-cert, on
// ephemeral ports, each case in its own directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nodeagent_node.h"
#include "support.h"
#include "tree.h"

namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::run_program;

// A program running in the background; killed (if still running) and reaped at the end.
struct child {
    // Holds the forked child's pid. wait_exit sets it back to -1 once the child is reaped, so the
    // destructor neither signals nor waits on a pid that may have been reused.
    pid_t pid = -1;
    // Paths of the files that receive the child's stdout and stderr, which tests read after it
    // stops.
    std::string out, err;
    child(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
          const std::string &name, const std::vector<std::string> &env = {}) {
        out = dir + "/" + name + ".out";
        err = dir + "/" + name + ".err";
        // In the child (pid 0) both streams are redirected before exec, so everything the program
        // prints lands in out and err. The parent returns at once with the pid.
        pid = fork();
        if (pid == 0) {
            FILE *o = freopen(out.c_str(), "w", stdout);
            FILE *e = freopen(err.c_str(), "w", stderr);
            (void)o;
            (void)e;
            // Each entry is a NAME=value string given to putenv before exec, so only the child's
            // environment carries it.
            for (const auto &kv : env)
                putenv(const_cast<char *>(kv.c_str()));
            // argv[0] is the program path itself. The args follow, then the terminating null that
            // execv requires.
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only if execv failed. _exit leaves without running the parent's copied exit
            // handlers, and 127 is the status the parent then sees.
            _exit(127);
        }
    }
    // Exit status within the deadline, or -1.
    int wait_exit(std::chrono::milliseconds deadline) {
        // Polls with WNOHANG every 10 ms instead of blocking, so a program that never ends fails
        // the check after the deadline instead of hanging the test.
        auto end = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // A normal exit gives its own code. Death by signal gives 128 plus the signal
                // number, e.g. SIGKILL (9) gives 137, so neither can be confused with the -1
                // timeout.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    ~child() {
        if (pid > 0) {
            // Still running when the child object goes away: SIGKILL, then a blocking waitpid so
            // no stray process or zombie outlives the test.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Rereads the whole file every 20 ms until it contains text, because the daemon keeps appending to
// its log while the test waits.
bool wait_for_file_text(const std::string &path, const std::string &text, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Passed to every daemon started by the fixture, so AddressSanitizer builds do not report leaks at
// its exit.
const std::vector<std::string> daemon_env = {"ASAN_OPTIONS=detect_leaks=0"};

// Each case gets a fresh temporary directory with its own certificates, broker and daemon. The
// unique_ptr members die with the fixture, which kills any child still running.
struct bus_world : ::testing::Test {
    testsupport::temp_dir dir;
    std::string certs, tree_dir, log;
    std::unique_ptr<child> broker, daemon;
    int port = 0;

    // Runs make-bus-cert with the certs directory first and then the given arguments. A failed
    // ASSERT_EQ returns only from this helper, so SetUp goes on with the later certificates.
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
        // Five identities: the broker, the daemon's client, "peer" with a ua, group and path
        // pattern, "other" in the same group without ua or pattern, and "auth" in auth-permission.
        // cli_args picks them by directory name.
        cert({"broker", "--broker"});
        cert({"daemon", "--dm-client"});
        cert({"peer", "--ua", "/ECU/X", "--group", "hmi-sim", "--pattern", "^/svc/[a-z]*$"});
        cert({"other", "--group", "hmi-sim"});
        cert({"auth", "--ua", "/DIAG/1", "--group", "auth-permission"});
        std::string port_file = dir.file("port");
        // Listening on port 0 lets the system choose a free port, which the broker writes to
        // port_file.
        broker = std::make_unique<child>(QM7BROKER,
                                         std::vector<std::string>{"--cert", certs + "/broker/cert.pem", "--key",
                                                                  certs + "/broker/private.pem", "--ca",
                                                                  certs + "/ca/ca.pem", "--listen", "127.0.0.1:0",
                                                                  "--port-file", port_file, "--quiet"},
                                         dir.path, "broker");
        // Up to 500 tries at 10 ms, about five seconds. atoi yields 0 while the file is empty or
        // not yet written, so the loop keeps waiting until a real port appears.
        for (int i = 0; i < 500 && port == 0; ++i) {
            port = atoi(read_file(port_file).c_str());
            if (!port)
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(port, 0);
    }

    // Builds the daemon's tree before it starts. With with_address false no Broker/Address node is
    // saved, which lets the first test see the default broker URL.
    void make_tree(bool with_address) {
        mkdir(tree_dir.c_str(), 0700);
        nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
        ASSERT_NE(tree, nullptr);
        // Each save is asserted separately with its path, so a failing node names itself.
        auto save = [&](const char *path, const std::string &value) {
            ASSERT_EQ(nodeagent_node_save_chr(tree, path, 0, value.c_str(), nullptr), 0) << path;
        };
        if (with_address)
            save("./DADiz/Broker/Address", "tcp://127.0.0.1:" + std::to_string(port));
        // Text before the key block is ignored.
        save("./DADiz/Broker/PrivateKey", "junk line\n" + read_file(certs + "/daemon/private.pem"));
        save("./DADiz/Broker/Certificate", read_file(certs + "/daemon/cert.pem"));
        save("./DADiz/Broker/CABundle", read_file(certs + "/ca/ca.pem"));
        // Released before any daemon starts, so the daemon opens the tree itself.
        nodeagent_tree_free(tree, nullptr);
    }

    void start_daemon(std::vector<std::string> extra = {}) {
        // The same base flags for every daemon run, with the log path after -E. extra appends
        // case-specific options such as -O 1.
        std::vector<std::string> args{"-t", tree_dir, "-s", "-m", "2", "-d", "-E", log};
        args.insert(args.end(), extra.begin(), extra.end());
        daemon = std::make_unique<child>(NODEAGENTD_PATH, args, dir.path, "daemon", daemon_env);
    }

    // Certificate, key and CA of the named identity from SetUp, plus the broker URL built from the
    // port read there.
    std::vector<std::string> cli_args(const char *who) {
        return {"--cert", certs + "/" + who + "/cert.pem", "--key", certs + "/" + who + "/private.pem", "--ca",
                certs + "/ca/ca.pem", "--url", "tcp://127.0.0.1:" + std::to_string(port)};
    }

    // Sends one JSON request to special:0 and waits up to timeout seconds. Status 0 means an
    // answer came back, and the answer's text is in out.
    testsupport::run_result request(const char *who, const std::string &json, const char *timeout = "3") {
        auto a = cli_args(who);
        a.insert(a.end(), {"request", "--to", "special:0", "--json", json, "--timeout", timeout});
        return run_program(BUSCLI, a);
    }

    // Waits until the daemon answers a session request.
    void wait_until_serving() {
        // Twenty one-second requests with 100 ms pauses. A session-request is used because the
        // daemon answers it directly, as ImmediateAnswersGoOnlyToTheAsker shows.
        for (int i = 0; i < 20; ++i) {
            auto r = request("peer", R"({"type":"orvix.session-request","body":{}})", "1");
            if (r.status == 0)
                return;
            std::this_thread::sleep_for(100ms);
        }
        // FAIL ends the calling test and prints the daemon log to show why it never served.
        FAIL() << "the daemon never answered\n" << read_file(log);
    }
};

TEST_F(bus_world, StartFailuresAndTheDefaultBroker) {
    // A tree directory that does not exist: the daemon exits with status 1 and logs the path it
    // failed on.
    auto r = run_program(NODEAGENTD_PATH, {"-t", dir.file("missing"), "-E", dir.file("missing.log")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_file(dir.file("missing.log")).find("Failed to initialize tree at " + dir.file("missing")),
              std::string::npos);

    // A tree without Broker/Address: the daemon still starts and logs the default URL it falls
    // back to.
    make_tree(false);
    start_daemon();
    ASSERT_TRUE(wait_for_file_text(log, "Using qm7bus agent infrastructure", 10s)) << read_file(log);
    EXPECT_TRUE(wait_for_file_text(
        log, "Can't get QM7Bus broker URL from ./DADiz/Broker/Address node, using tcp://127.0.0.1:9133", 5s));
    // A second daemon on the same tree while the first runs must refuse with status 1 and report
    // the lock.
    auto second = run_program(NODEAGENTD_PATH, {"-t", tree_dir, "-E", dir.file("second.log")});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(read_file(dir.file("second.log")).find("Can not lock DMTree at"), std::string::npos);
    // SIGINT is the clean stop path, and exit status 0 shows the daemon shut down normally.
    kill(daemon->pid, SIGINT);
    EXPECT_EQ(daemon->wait_exit(10s), 0) << read_file(log);
}

TEST_F(bus_world, ImmediateAnswersGoOnlyToTheAsker) {
    make_tree(true);
    start_daemon();
    wait_until_serving();

    // A second member of the asker's group listens: the answer must not reach it.
    auto la = cli_args("other");
    // The listener shares peer's hmi-sim group. The 300 ms pause gives it time to subscribe before
    // the requests start.
    la.insert(la.end(), {"listen", "--timeout", "4"});
    child listener(BUSCLI, la, dir.path, "listener");
    std::this_thread::sleep_for(300ms);

    // The request's reply-id must come back unchanged as reply-to in the answer.
    auto r = request("peer", R"({"type":"orvix.session-request","reply-id":"QUJDREVGR0hJSktMTU5PUFFS","body":{}})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("data":{"type":"orvix.session-request","body":{},"reply-to":"QUJDREVGR0hJSktMTU5PUFFS"})"),
              std::string::npos)
        << r.out;

    r = request("peer", R"({"type":"orvix.sequence-info","body":{"domain":"policies"}})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("body":{"policy-sequences":{}})"), std::string::npos) << r.out;

    // An unknown domain gets no answer, so the request times out after one second and the log
    // names the message.
    r = request("peer", R"({"type":"orvix.sequence-info","body":{"domain":"x"}})", "1");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(wait_for_file_text(log, "Received unknown W/S message : (", 3s));

    // peer is outside auth-permission, so its token request goes unanswered. auth's request
    // reaches the handler, which logs that no token service exists yet.
    r = request("peer", R"({"type":"orvix.auth-token","body":{}})", "1");
    EXPECT_NE(r.status, 0) << "no answer outside auth-permission: " << r.out;
    r = request("auth", R"({"type":"orvix.auth-token","body":{}})", "1");
    EXPECT_TRUE(wait_for_file_text(log, "auth-token request: no token service available yet", 3s));

    struct {
        const char *path;
        int failure;
    } services[] = {{"svc/a", -2}, {"/svc/../a", -3}, {"/svc/%2e%2e/x", -3}, {"/other", -4}};
    for (const auto &s : services) {
        SCOPED_TRACE(s.path);
        r = request("peer", std::string(R"({"type":"orvix.server-service","body":{"path":")") + s.path + "\"}}");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(R"("body":{"http-performed":false})"), std::string::npos) << r.out;
        EXPECT_TRUE(wait_for_file_text(log, "(" + std::to_string(s.failure) + ") {\"type\":\"orvix.server-service\"", 3s));
    }
    // listen with a 4 s timeout ends on its own with status 0. Its output must hold no reply-to,
    // showing that answers reached only the asker.
    EXPECT_EQ(listener.wait_exit(6s), 0);
    std::string heard = read_file(listener.out);
    EXPECT_EQ(heard.find("reply-to"), std::string::npos) << heard;

    // A sender whose certificate carries no pattern.
    r = request("other", R"({"type":"orvix.server-service","body":{"path":"/svc/a"}})");
    // other's certificate has no pattern at all, and its request is refused the same way.
    EXPECT_NE(r.out.find(R"("body":{"http-performed":false})"), std::string::npos) << r.out;

    kill(daemon->pid, SIGINT);
    EXPECT_EQ(daemon->wait_exit(10s), 0);
    std::string text = read_file(log);
    EXPECT_NE(text.find("Ctrl-C pressed"), std::string::npos);
    // The log shows the signal was noticed and the worker thread ended.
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
    kill(daemon->pid, SIGINT);
    EXPECT_EQ(daemon->wait_exit(10s), 0);
    std::string text = read_file(log);
    EXPECT_NE(text.find("Failed to initialize tree at  -"), std::string::npos) << text;
    EXPECT_EQ(text.find(dir.file("never")), std::string::npos);

    // A list file that cannot be opened ends the run with status 1 and a log line naming the file.
    r = run_program(NODEAGENTD_PATH, {"-T", dir.file("no-list"), "-E", dir.file("l.log")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_file(dir.file("l.log")).find("Can't open " + dir.file("no-list")), std::string::npos);
}

TEST_F(bus_world, SigintFinishesTheRunningTaskAndExits) {
    make_tree(true);
    start_daemon({"-O", "1"});
    wait_until_serving();
    // Sessions every second keep tasks flowing; the stop must still be clean.
    std::this_thread::sleep_for(1500ms);
    kill(daemon->pid, SIGINT);
    EXPECT_EQ(daemon->wait_exit(10s), 0) << read_file(log);
    std::string text = read_file(log);
    // The log must show that a session task had started before the stop, so the clean exit covered
    // a task in flight.
    EXPECT_NE(text.find("[TASK] Update OMA session started"), std::string::npos);
    EXPECT_NE(text.find("Ctrl-C pressed"), std::string::npos);
}

}  // namespace
