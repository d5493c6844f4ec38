// romflasher: its version routines alone, then the program with qm7broker, uadrive and buscli, as a
// reviewer runs them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "romflasher.h"

// Passed to posix_spawn so each child inherits the test's environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Calls the routine table directly, without a bus or a running program.
TEST(VersionTable, RemembersTheLastVersionSetPerPackage) {
    ua_routine_table *t = romflasher_routines();
    auto get = [&](const char *name) {
        // Slot 0 writes the stored version pointer into the request, or null when the name is
        // unknown.
        ua_request r{"/ECU/ROM", name, nullptr, nullptr, nullptr, 0};
        EXPECT_EQ(t->slot[0](&r), 0);
        return r.version ? std::string(r.version) : std::string("<none>");
    };
    auto set = [&](const char *name, const char *version) {
        std::string v = version;
        // v is a local copy that dies with the lambda, so later reads prove the table keeps its
        // own copy of the version.
        ua_request r{"/ECU/ROM", name, v.data(), nullptr, nullptr, 0};
        EXPECT_EQ(t->slot[1](&r), 0);
    };
    EXPECT_EQ(get("never-set"), "<none>");
    set("rom", "1.0");
    set("rom", "1.1");
    set("Rom", "9");
    EXPECT_EQ(get("rom"), "1.1");
    EXPECT_EQ(get("Rom"), "9"); // names compare byte for byte
    // The fixed answers of the other slots.
    const int fixed[][2] = {{2, 2}, {3, 3}, {6, 1}, {7, 1}, {10, 0}, {14, 0}};
    for (auto [slot, result] : fixed)
        EXPECT_EQ(t->slot[slot](nullptr), result) << slot;
    for (int empty : {5, 9, 13})
        EXPECT_EQ(t->slot[empty], nullptr) << empty;
}

// A missing file yields an empty string, which start_broker relies on while it waits for the port
// file.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Re-checks pred every 5 ms. Returns false only once the limit, 60 s by default, has passed with
// pred still false.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One program run with its standard output and error in files under dir.
class Proc {
  public:
    // stdout and stderr go to <tag>.out and <tag>.err, truncated on each run. posix_spawn does no
    // PATH search, so args[0] must be a path. A failed spawn leaves pid_ at -1.
    Proc(const fs::path &dir, const std::string &tag, std::vector<std::string> args)
        : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Kills and reaps a child still running when its Proc goes away, so no program outlives its
    // test.
    ~Proc() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not end in time.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit))
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { kill(pid_, sig); }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

class Program : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the six X characters in place. Each node's identity is then made once
        // for the whole suite, with its role flag.
        std::string tmpl = (fs::temp_directory_path() / "romflasher-test-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        for (const char *node : {"broker --broker", "dm --dm-client", "rom --ua /ECU/ROM", "bms --ua /ECU/BMS",
                                 "outsider --group update-listener"}) {
            std::string cmd = std::string(MAKE_BUS_CERT) + " " + dir_.string() + " " + node + " >/dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The per-fixture counter makes each run's output files unique.
    std::string tag(const std::string &what) { return what + std::to_string(++runs_); }

    void start_broker() {
        // The old port file is removed first so the wait below cannot read a stale port. Listening
        // on port 0 lets the system pick a free one.
        fs::remove(dir_ / "port");
        broker_ = std::make_unique<Proc>(dir_, "broker",
                                        std::vector<std::string>{QM7BROKER_BIN, "--cert", (dir_ / "broker/cert.pem").string(),
                                                                 "--key", (dir_ / "broker/private.pem").string(), "--ca",
                                                                 (dir_ / "ca/ca.pem").string(), "--listen", "127.0.0.1:0",
                                                                 "--port-file", (dir_ / "port").string(), "--quiet"});
        ASSERT_TRUE(eventually([] { return !slurp(dir_ / "port").empty(); }));
        url_ = "tcp://127.0.0.1:" + slurp(dir_ / "port");
        // Trailing newlines are stripped so the port fits into the URL.
        while (!url_.empty() && url_.back() == '\n')
            url_.pop_back();
    }
    std::unique_ptr<Proc> romflasher(const std::string &node, std::vector<std::string> more = {}) {
        // -i turns on information messages, and -k points at the node's own identity directory.
        std::vector<std::string> args{ROMFLASHER_BIN, "-u", url_, "-k", (dir_ / node).string(), "-i"};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<Proc>(dir_, tag("romflasher"), args);
    }
    // Runs uadrive (as the DM client) to its end; returns its status and output.
    std::pair<int, std::string> uadrive(std::vector<std::string> command) {
        std::vector<std::string> args{UADRIVE_BIN, "--cert", (dir_ / "dm/cert.pem").string(), "--key",
                                      (dir_ / "dm/private.pem").string(), "--ca", (dir_ / "ca/ca.pem").string(),
                                      "--url", url_, "--timeout", "60"};
        args.insert(args.end(), command.begin(), command.end());
        Proc run(dir_, tag("uadrive"), args);
        int status = run.wait();
        return {status, run.out()};
    }
    // Waits until the agent answers a query (it has joined the bus and registered its type).
    void await_agent(const std::string &type) {
        // Exit status 0 means some agent answered for the type; the probe package need not exist.
        ASSERT_TRUE(eventually([&] { return uadrive({"query-package", type, "probe"}).first == 0; }));
    }

    static inline fs::path dir_;
    std::unique_ptr<Proc> broker_;
    std::string url_;
    int runs_ = 0;
};

TEST_F(Program, BadOptionsPrintTheUsage) {
    // "-m 0" and "-m -5" are not positive, "-t" lacks its argument, "-x" is unknown, "-U x" and
    // "-H x" are accepted by getopt but unhandled, and "-h" asks for help. All exit 1 after the
    // version line and the usage.
    for (std::vector<std::string> args : {std::vector<std::string>{"-m", "0"}, {"-h"}, {"-U", "x"}, {"-H", "x"}, {"-t"},
                                          {"-x"}, {"-m", "-5"}}) {
        args.insert(args.begin(), ROMFLASHER_BIN);
        Proc run(dir_, tag("usage"), args);
        EXPECT_EQ(run.wait(), 1) << args[1];
        std::string out = run.out();
        EXPECT_EQ(out.rfind("updateagent agentcore-standin ", 0), 0u) << out;
        EXPECT_NE(out.find(", qm7bus qm7bus-standin "), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("Usage: ") + ROMFLASHER_BIN + " [OPTION...]\n\n  -a cap"), std::string::npos) << out;
        EXPECT_NE(out.find("-h         display this help and exit\n"), std::string::npos) << out;
    }
}

TEST_F(Program, AnUnreadableIdentityFails) {
    // No identity exists under "nobody", so startup fails and the program exits 1.
    Proc run(dir_, tag("noid"), {ROMFLASHER_BIN, "-u", "tcp://127.0.0.1:1", "-k", (dir_ / "nobody").string()});
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.out().find("Updateagent failed!\n"), std::string::npos) << run.out();
}

TEST_F(Program, QueryInstallConfirmAndReadBack) {
    start_broker();
    auto rom = romflasher("rom");
    await_agent("/ECU/ROM");

    auto [qs, never] = uadrive({"query-package", "/ECU/ROM", "rom-image"});
    EXPECT_EQ(qs, 0);
    // A package that was never confirmed is reported with a JSON null version.
    EXPECT_NE(never.find(R"("body":{"package":{"name":"rom-image","type":"/ECU/ROM","version":null}})"), std::string::npos) << never;
    EXPECT_NE(never.find(R"("reply-to":")"), std::string::npos);

    auto [ps, prepared] = uadrive({"prepare-update", "/ECU/ROM", "rom-image", "1.1"});
    EXPECT_EQ(ps, 0);
    EXPECT_NE(prepared.find(R"("status":"INSTALL_READY")"), std::string::npos) << prepared;

    auto [rs, installed] = uadrive({"ready-update", "/ECU/ROM", "rom-image", "1.1", "/data/rom-1.1.bin"});
    EXPECT_EQ(rs, 0);
    auto progress = installed.find(R"("status":"INSTALL_IN_PROGRESS","update-in-progress":true)");
    auto done = installed.find(R"("status":"INSTALL_COMPLETED")");
    EXPECT_NE(progress, std::string::npos) << installed;
    EXPECT_NE(done, std::string::npos) << installed;
    EXPECT_LT(progress, done);

    // Two confirmations in a row; the query below expects the later one, 1.1.
    EXPECT_EQ(uadrive({"confirm-update", "/ECU/ROM", "rom-image", "1.0"}).first, 0);
    EXPECT_EQ(uadrive({"confirm-update", "/ECU/ROM", "rom-image", "1.1"}).first, 0);
    auto [q2, now] = uadrive({"query-package", "/ECU/ROM", "rom-image"});
    EXPECT_EQ(q2, 0);
    EXPECT_NE(now.find(R"("version":"1.1")"), std::string::npos) << now;

    // A peer outside the DM client gets no answer, and the agent says why: once it has said so, the
    // asker, still waiting, is stopped (an answer would have ended it at once, printed).
    Proc outsider(dir_, tag("outsider"),
                 {BUSCLI_BIN, "--cert", (dir_ / "outsider/cert.pem").string(), "--key", (dir_ / "outsider/private.pem").string(),
                  "--ca", (dir_ / "ca/ca.pem").string(), "--url", url_, "request", "--to", "ua:/ECU/ROM", "--timeout", "600",
                  "--json", R"({"type":"orvix.query-package","body":{"package":{"name":"rom-image","type":"/ECU/ROM"}}})"});
    // The agent's stderr is polled until it logs the refusal. SIGTERM then ends buscli with status
    // 1, and its empty stdout shows no answer arrived.
    EXPECT_TRUE(eventually([&] { return rom->err().find("only the DM client is served") != std::string::npos; })) << rom->err();
    outsider.signal(SIGTERM);
    EXPECT_EQ(outsider.wait(), 1);
    EXPECT_TRUE(outsider.out().empty()) << outsider.out();

    // SIGINT ends the wait loop, so the program unregisters and exits 0, with its version banner
    // as the first stdout line.
    rom->signal(SIGINT);
    EXPECT_EQ(rom->wait(), 0);
    EXPECT_EQ(rom->out().rfind("updateagent ", 0), 0u);
    EXPECT_NE(rom->err().find("stopped"), std::string::npos) << rom->err();
}

TEST_F(Program, AnotherTypeIsServedInstead) {
    start_broker();
    // -t makes the same program serve /ECU/BMS instead of the default type.
    auto bms = romflasher("bms", {"-t", "/ECU/BMS"});
    await_agent("/ECU/BMS");
    EXPECT_EQ(uadrive({"confirm-update", "/ECU/BMS", "pack", "4.2"}).first, 0);
    auto [status, out] = uadrive({"query-package", "/ECU/BMS", "pack"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find(R"("type":"/ECU/BMS","version":"4.2")"), std::string::npos) << out;
    // Nobody serves the default type now.
    EXPECT_EQ(uadrive({"query-package", "/ECU/ROM", "pack"}).first, 1);
    bms->signal(SIGINT);
    EXPECT_EQ(bms->wait(), 0);
}

} // namespace
