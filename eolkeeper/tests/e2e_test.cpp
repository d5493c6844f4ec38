// eolkeeper end to end: the real program with the real tree tool (behind a wrapper that records its
// argument vectors), the real certificate library and small shell-script applications. The unit's
// home and data directories are built per test.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "certkit.h"
#include "procstop.h"
#include "sysutil.h"
#include "support.h"

extern char **environ;

using namespace ektest;
using namespace std::chrono_literals;

namespace {

int run_status(const std::vector<std::string> &args, std::string *out = nullptr) {
    int p[2];
    if (pipe(p) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(p[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = -1;
    if (rc == 0)
        waitpid(pid, &st, 0);
    if (out)
        *out = text;
    return rc == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs every test in a network namespace of its own with one interface of known hardware address,
// so that the CA pass phrase does not depend on the machine. Without the rights for it the tests run
// in the machine's namespace.
struct NetNs : ::testing::Environment {
    void SetUp() override {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        run_status({"ip", "link", "add", "ek0", "type", "veth", "peer", "name", "ek1"});
        run_status({"ip", "link", "set", "ek0", "address", "02:00:5e:10:20:30"});
        run_status({"ip", "addr", "add", "10.78.0.1/24", "dev", "ek0"});
    }
};
const auto *netns = ::testing::AddGlobalTestEnvironment(new NetNs);

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1))
        ++n;
    return n;
}

// A unit: home (certificate configuration, supervisor configuration, the tree tool's wrapper, apps)
// and data (boot configuration, EOL flag) directories, and the eolkeeper process.
struct Unit {
    TempDir t;
    std::string home = t / "home", data = t / "data", calls = t / "treeforge.calls", log_file = t / "eolkeeper.log";
    // App names are unique per unit: starting a supervisor stops every process of its apps' names,
    // also those of tests running beside this one. Kernel names keep 15 characters.
    std::string tag = t.path.substr(t.path.size() - 6);
    std::string app1 = "app1_" + tag, quitter = "quit_" + tag, xoff = "xoff_" + tag;
    pid_t pid = -1;

    Unit() {
        spit(home + "/InVehicle-Certs/config/nodeagent.conf", "CERT_TYPE=\"NODEAGENT\"\n");
        spit(home + "/InVehicle-Certs/config/broker.conf", "CERT_TYPE=\"BROKER\"\nVALIDITY=\"10958\"\n");
        spit(home + "/InVehicle-Certs/config/flash.conf", "CERT_TYPE=\"UA\"\nLABEL_NAME=\"flash\"\nUA_ADDR=\"/ECU/A\"\n");
        script("treeforge", "printf '%s\\0' \"$@\" >> " + calls + "\nprintf '\\n' >> " + calls + "\nexec " +
                                TREEFORGE_PATH + " \"$@\"\n");
        // The shell stays (no exec), so the process keeps the app's name for the lookup by name.
        script(app1, "echo \"app1 args: $*\"\nwhile :; do sleep 1; done\n");
        script(quitter, "echo run >> " + t / "quitter.runs" + "\nexit 3\n");
        script(xoff, "touch " + t / "xdisabled.ran" + "\n");
        script("logsink", "exec cat > \"$1\"\n");
        spit(home + "/etc/vitalwatch.json",
             R"({"app_list": {")" + app1 + R"(": "one two | )" + home + "/bin/logsink " + t / "app1.out" +
                 R"(", ")" + xoff + R"(": "", ")" + quitter + R"(": ""}, "retry_wait": 1})");
        // Server credentials as the provisioning tool leaves them.
        fs::create_directories(home + "/pki");
        run_status({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", home + "/pki/server_key.pem",
                    "-out", home + "/pki/server_cert.pem", "-subj", "/CN=server", "-days", "30"});
        spit(home + "/pki/server_ca.pem", slurp(home + "/pki/server_cert.pem"));
        spit(home + "/pki/sig_ca.pem", slurp(home + "/pki/server_cert.pem"));
        spit(home + "/pki/otp.bin", "otp-secret-bytes");
        spit(t / "kek", std::string(32, 'k'));
        chmod((t / "kek").c_str(), 0600);
        spit(data + "/tmp/eolkeeper.ini", "keep me");
        spit(data + "/tmp/other", "drop me");
        config("VIN0123456789");
        spit(data + "/misc/eol.triggering", std::string("2026-01-01 00:00:00") + '\0');
    }
    ~Unit() { stop(); }

    void script(const std::string &name, const std::string &body) {
        spit(home + "/bin/" + name, "#!/bin/sh\n" + body);
        chmod((home + "/bin/" + name).c_str(), 0755);
    }

    void config(const std::string &sn) {
        spit(data + "/etc/eolkeeper.json", R"({
  "work_dir": {"etc": "$ORVIX_DATA_DIR/etc", "certs": "$ORVIX_DATA_DIR/InVehicle-Certs", "tmp": "$ORVIX_DATA_DIR/tmp"},
  "dm_tree": {
    "work_dir": "$ORVIX_DATA_DIR/InVehicle-Certs/dm_tree",
    "production_url": "https://dm.example.test/oma",
    "dm_tree_node": {
      "broker_addr": "tcp://127.0.0.1:9133",
      "qm7bus_ca_file": "$ORVIX_DATA_DIR/InVehicle-Certs/pki/certs/ca/ca.pem",
      "qm7bus_cert_file": "$ORVIX_DATA_DIR/InVehicle-Certs/pki/certs/broker/cert.pem",
      "qm7bus_key_file": "$ORVIX_DATA_DIR/InVehicle-Certs/pki/certs/broker/private.pem",
      "qm7bus_key_password": "s3cret pass phrase",
      "otp_key": "$ORVIX_HOME_DIR/pki/otp.bin",
      "hardware_rev": "rev B 2",
      "next_session_time": 42,
      "tmp_dir": "/tmp/with space \"quoted\""
    },
    "pki": {
      "server_key_file": "$ORVIX_HOME_DIR/pki/server_key.pem",
      "server_cert_file": "$ORVIX_HOME_DIR/pki/server_cert.pem",
      "server_ca_file": "$ORVIX_HOME_DIR/pki/server_ca.pem",
      "signature_ca_file": "$ORVIX_HOME_DIR/pki/sig_ca.pem"
    }
  },
  "vehicle_status": {"sn": ")" + sn + R"("},
  "eol": {"stop_apps": ")" + app1 + R"("}
})");
    }

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {EOLKEEPER_PATH, "-o", home, "-d", data, "-l", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> env = {"NODEAGENT_KEK_FILE=" + t / "kek"};
        for (char **e = environ; *e; ++e)
            if (strncmp(*e, "ORVIX_", 6) != 0)
                env.emplace_back(*e);
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The supervised apps form their own process group below eolkeeper's, ended with it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()), 0);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }

    // Exit status once it ended within the timeout, else -2.
    int wait_exit(std::chrono::milliseconds timeout) {
        int st = 0;
        if (!wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout))
            return -2;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    void stop() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    std::string log() const { return slurp(log_file); }
    // The bounds of these waits only end a hung run: key generation under the sanitizers on a busy
    // machine takes minutes.
    bool logged(const std::string &what, size_t times = 1, std::chrono::milliseconds timeout = 300s) const {
        return wait_until([&] { return count(log(), what) >= times; }, timeout);
    }

    // Writes msg into the FIFO once eolkeeper reads it, and waits until it was read.
    bool send(const std::string &fifo, const std::string &msg) {
        std::string path = data + "/misc/ota_events/" + fifo;
        int fd = -1;
        if (!wait_until([&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 300s))
            return false;
        bool ok = write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size()) &&
                  wait_until(
                      [fd] {
                          int pending = -1;
                          return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
                      },
                      300s);
        close(fd);
        return ok;
    }

    // The tree tool's runs so far, each as its argument vector (the program path left out).
    std::vector<std::vector<std::string>> tool_calls() const {
        std::vector<std::vector<std::string>> out;
        std::string text = slurp(calls);
        size_t i = 0;
        while (i < text.size()) {
            size_t nl = text.find('\n', i);
            if (nl == std::string::npos)
                break;
            std::vector<std::string> args;
            size_t j = i;
            while (j < nl) {
                size_t z = text.find('\0', j);
                args.push_back(text.substr(j, z - j));
                j = z + 1;
            }
            out.push_back(args);
            i = nl + 1;
        }
        return out;
    }

    std::string tree() const { return data + "/InVehicle-Certs/dm_tree"; }
    std::string certs() const { return data + "/InVehicle-Certs/pki/certs"; }
};

std::vector<std::string> write_call(const Unit &u, const std::string &path, const std::string &flags,
                                    const std::string &type, const std::string &value) {
    std::vector<std::string> v = {"-t", u.tree(), "-W", path};
    if (!flags.empty())
        v.push_back("-N" + flags);
    v.insert(v.end(), {"-T", type, "-V", value});
    return v;
}

// The restart count of an app in hm_stats.json (in the JSON library's pretty layout), -1 when absent.
int restarts(const std::string &stats, const std::string &app) {
    const std::string key = "\"app_name\":\"" + app + "\",\n    \"restart_count\":";
    size_t i = stats.find(key);
    return i == std::string::npos ? -1 : atoi(stats.c_str() + i + key.size());
}

bool has_call(const std::vector<std::vector<std::string>> &calls, const std::vector<std::string> &want) {
    for (const auto &c : calls)
        if (c == want)
            return true;
    return false;
}

// A copy of /bin/sleep under a name of its own, running until stopped, reaped at once (as the
// supervisor reaps its apps) so that the lookup never meets it again. With a user, it runs as that
// user (the test must be root).
struct Sleeper {
    fs::path prog;
    pid_t pid = -1;
    std::atomic<bool> gone{false};
    std::thread reaper;
    explicit Sleeper(const std::string &path, uid_t user = static_cast<uid_t>(-1)) : prog(path) {
        if (!fs::exists(prog)) {
            fs::copy_file("/bin/sleep", prog);
            chmod(prog.c_str(), 0755);
        }
        pid = fork();
        if (pid == 0) {
            if (user != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
                _exit(126);
            char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("3600"), nullptr};
            execv(argv[0], argv);
            _exit(127);
        }
        reaper = std::thread([this] {
            waitpid(pid, nullptr, 0);
            gone = true;
        });
    }
    // True once the child runs the program (not just forked): its kernel name is the program's.
    bool started() const {
        const std::string want = prog.filename().string().substr(0, 15) + "\n";
        return wait_until([&] { return gone || slurp("/proc/" + std::to_string(pid) + "/comm") == want; }, 600s) &&
               !gone;
    }
    ~Sleeper() {
        if (!gone)
            kill(pid, SIGKILL);
        reaper.join();
    }
};

// True when the sleeper's process has ended: reaped, or a zombie not yet reaped.
bool ended(const Sleeper &s) {
    if (s.gone)
        return true;
    const std::string stat = slurp("/proc/" + std::to_string(s.pid) + "/stat");
    const size_t paren = stat.rfind(") ");
    return paren == std::string::npos || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// The uid of nobody, for processes of another user.
uid_t nobody() {
    struct passwd *pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// Stopping applications by name: runs of commas are one separator; only the named programs die, and
// every instance of each.
TEST(EolkeeperStop, StopsExactlyTheNamedApplications) {
    TempDir t;
    const std::string tag = std::to_string(getpid() % 100000);
    // The kernel keeps 15 characters of a name: the long name and its sibling look the same to it.
    const std::string longname = "ekLongApplication" + tag, sibling = "ekLongApplicatiOn" + tag;
    ASSERT_EQ(longname.substr(0, 15), sibling.substr(0, 15));
    struct {
        std::string prog;
        bool stopped;
    } cases[] = {
        {t / ("ekA" + tag), true}, {t / ("ekA" + tag), true},  {t / ("ekB" + tag), true},
        {t / ("ekC" + tag), false}, {t / longname, true},      {t / longname, true},
        {t / sibling, false},
    };
    std::vector<std::unique_ptr<Sleeper>> apps;
    for (const auto &c : cases) {
        apps.push_back(std::make_unique<Sleeper>(c.prog));
        ASSERT_TRUE(apps.back()->started()) << c.prog;
    }
    EXPECT_EQ(eolk::stop_applications(",,ekA" + tag + ",,ekB" + tag + "," + longname), 0);
    for (size_t i = 0; i < apps.size(); ++i) {
        if (cases[i].stopped)
            EXPECT_TRUE(wait_until([&] { return apps[i]->gone.load(); }, 600s)) << cases[i].prog << " still runs";
        else
            EXPECT_FALSE(apps[i]->gone) << cases[i].prog << " was stopped";
    }
}

// Blanks around a name are not part of it: a list written with spaces after its commas stops every app
// of it. A name that is empty once its blanks are gone is refused with a line of its own, and the names
// beside it are still stopped.
TEST(EolkeeperStop, BlanksAroundNamesAreNotPartOfThem) {
    TempDir t;
    const std::string tag = std::to_string(getpid() % 100000), a = "ekE" + tag, b = "ekF" + tag;
    const struct {
        std::string list;
        int rc;
        const char *line;
    } cases[] = {
        {a + ", " + b, 0, nullptr},
        {" " + a + " ,\t" + b + "\t", 0, nullptr},
        {a + ", ," + b, -1, "Refusing an empty name in the list of applications to stop"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        Sleeper first(t / a), second(t / b);
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(second.started());
        testing::internal::CaptureStdout();
        int rc = eolk::stop_applications(c.list);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
        if (c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        // Each name that is not refused has ended by the time the stop returns (a zombie at most).
        EXPECT_TRUE(ended(first)) << a << " still runs";
        EXPECT_TRUE(ended(second)) << b << " still runs";
    }
}

// Another user's processes of the same name are none of the unit's business: three of them started
// first (so that a lookup meets them first) neither die nor keep the unit's own app running.
TEST(EolkeeperStop, AnotherUsersProcessesOfTheSameNameAreLeftAlone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start processes of another user";
    TempDir t;
    chmod(t.path.c_str(), 0755);  // the other user runs the program from here
    const std::string prog = t / ("ekD" + std::to_string(getpid() % 100000));
    std::vector<std::unique_ptr<Sleeper>> decoys;
    for (int i = 0; i < 3; ++i) {
        decoys.push_back(std::make_unique<Sleeper>(prog, nobody()));
        ASSERT_TRUE(decoys.back()->started());
    }
    Sleeper own(prog);
    ASSERT_TRUE(own.started());
    EXPECT_EQ(eolk::stop_applications(fs::path(prog).filename().string()), 0);
    EXPECT_TRUE(wait_until([&] { return own.gone.load(); }, 600s));
    for (const auto &d : decoys)
        EXPECT_FALSE(d->gone) << "pid " << d->pid << " of another user was stopped";
}

// A process that outlives its stop is reported, not counted as stopped.
TEST(EolkeeperStop, AnAppThatStillRunsIsAFailure) {
    TempDir t;
    const std::string name = "ekS" + std::to_string(getpid() % 100000);
    Sleeper app(t / name);
    ASSERT_TRUE(app.started());
    const eolk::signal_sender ignored = [](int, int) { return 0; };
    EXPECT_EQ(eolk::stop_applications(name, ignored), -1);
    EXPECT_FALSE(app.gone);
}

// A name with a path in it would stop every process of its last component: it stops nothing.
TEST(EolkeeperStop, PathLikeNamesAreRefused) {
    TempDir t;
    const std::string name = "ekP" + std::to_string(getpid() % 100000);
    std::string prog = t / name;
    fs::copy_file("/bin/sleep", prog);
    chmod(prog.c_str(), 0755);
    char *argv[] = {prog.data(), const_cast<char *>("30"), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
    for (const std::string &list : std::vector<std::string>{"../../bin/" + name, t / name, "./" + name + ",..,.", " "})
        EXPECT_EQ(eolk::stop_applications(list), -1) << list;
    // Refused means nothing was signalled: it still runs (each kill is followed by a second's sleep).
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(EolkeeperCommandLine, VersionUsageAndMissingDirectories) {
    std::string out;
    EXPECT_EQ(run_status({EOLKEEPER_PATH, "-v"}, &out), 0);
    EXPECT_EQ(out, "eolkeeper version: eolkeeper-json/release_v1.0.0-2-g18a8a44-dirty\n");
    EXPECT_EQ(run_status({EOLKEEPER_PATH, "-h"}, &out), 1);
    EXPECT_EQ(out.rfind("Usage:\n  -o orvix home directory path\n", 0), 0u);
    EXPECT_NE(out.find("  -p tree and certs preprovisioned\n  -h output help information\n"), std::string::npos);
    EXPECT_EQ(run_status({EOLKEEPER_PATH, "-o", "/tmp"}, &out), 1);
    EXPECT_NE(out.find("Invalid orvix home or data directory"), std::string::npos);
}

// The whole life of a unit: trigger, EOL, supervision, set_eol, PKI-ready events, a restart with an
// expired local CA.
TEST(EolkeeperEndToEnd, ProvisionsOnTriggerThenSupervisesAndServesEvents) {
    Unit u;
    // A prepared DMAcc subtree is copied into the tree once the unit is provisioned.
    spit(u.data + "/tree/tree.ok", "");
    spit(u.data + "/tree/DMAcc/Vantrelli/Prepared/value", "prepared");
    u.start();
    // Another byte than 0x01 keeps it waiting.
    ASSERT_TRUE(u.send("eolkeeper", "\x02"));
    ASSERT_TRUE(u.logged("Wait for some time to trigger", 1, 300s)) << u.log();
    EXPECT_FALSE(fs::exists(u.data + "/misc/node_eol"));
    EXPECT_FALSE(fs::exists(u.calls));
    ASSERT_TRUE(u.send("eolkeeper", "\x01"));
    // The triggered flag is written before the triggering flag goes.
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(u.data + "/misc/eol.triggered") && !fs::exists(u.data + "/misc/eol.triggering"); },
        600s))
        << u.log();

    SCOPED_TRACE("end of line");
    EXPECT_EQ(slurp(u.data + "/misc/eol.triggered"), std::string("2026-01-01 00:00:00") + '\0');
    EXPECT_EQ(slurp(u.data + "/misc/node_eol"), "860");
    EXPECT_EQ(slurp(u.data + "/tmp/eolkeeper.ini"), "keep me");
    EXPECT_FALSE(fs::exists(u.data + "/tmp/other"));
    for (const char *label : {"nodeagent", "broker", "flash"}) {
        std::string out;
        EXPECT_EQ(run_status({"openssl", "verify", "-CAfile", u.certs() + "/ca/ca.pem",
                              u.certs() + "/" + label + "/cert.pem"},
                             &out),
                  0)
            << out;
    }
    auto calls = u.tool_calls();
    const std::string pki = u.home + "/pki/";
    for (const auto &want : {
             write_call(u, "DADiz/Broker/Address", "V", "chr", "tcp://127.0.0.1:9133"),
             write_call(u, "DADiz/Broker/CABundle", "V", "bin", "-"),
             write_call(u, "DADiz/Broker/PrivateKeyPassword", "VE", "chr", "s3cret pass phrase"),
             write_call(u, "DMAcc/Vantrelli/AppAuth/lumivark/OTPKey", "VES", "bin", "-"),
             write_call(u, "DevInfo/Ext/Vantrelli/Hardware/1", "V", "chr", "rev B 2"),
             write_call(u, "DADiz/TmpDir", "V", "chr", "/tmp/with space \"quoted\""),
             write_call(u, "DevInfo/DevId", "V", "chr", "urn:vantrelli:device:VIN0123456789"),
             write_call(u, "DMAcc/Vantrelli/AppAddr/lumivark/Addr", "V", "chr", "https://dm.example.test/oma"),
             write_call(u, "DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/PrivateKey", "V", "bin", "-"),
             write_call(u, "DMAcc/Vantrelli/AppAuth/lumivark/SigCABundle", "V", "bin", "-"),
         })
        EXPECT_TRUE(has_call(calls, want)) << want[3];
    for (const auto &c : calls)
        EXPECT_NE(c[3], "DADiz/NextSessionTime");  // a number is not written
    // Binary rows got the file's bytes on standard input; the tree's value files hold them.
    EXPECT_EQ(slurp(u.tree() + "/DADiz/Broker/CABundle/value"), slurp(u.certs() + "/ca/ca.pem"));
    EXPECT_EQ(slurp(u.tree() + "/DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/Certificate/value"),
              slurp(pki + "server_cert.pem"));
    EXPECT_EQ(slurp(u.tree() + "/DevInfo/DevId/value"), "urn:vantrelli:device:VIN0123456789");

    SCOPED_TRACE("supervisor");
    ASSERT_TRUE(wait_until([&] { return slurp(u.t / "app1.out") == "app1 args: one two\n"; }, 300s)) << u.log();
    ASSERT_TRUE(wait_until([&] { return count(slurp(u.t / "quitter.runs"), "run") >= 3; }, 300s)) << u.log();
    ASSERT_TRUE(wait_until([&] { return restarts(slurp(u.data + "/misc/hm_stats.json"), u.quitter) >= 2; }, 300s))
        << slurp(u.data + "/misc/hm_stats.json");
    std::string stats = slurp(u.data + "/misc/hm_stats.json");
    EXPECT_EQ(restarts(stats, u.xoff), 0) << stats;
    EXPECT_EQ(restarts(stats, u.app1), 0) << stats;
    EXPECT_FALSE(fs::exists(u.t / "xdisabled.ran"));
    EXPECT_EQ(slurp(u.tree() + "/DMAcc/Vantrelli/Prepared/value"), "prepared");
    EXPECT_FALSE(fs::exists(u.data + "/tree"));

    SCOPED_TRACE("set_eol");
    ASSERT_TRUE(u.send("set_eol", "0"));
    ASSERT_TRUE(u.send("set_eol", "1\n"));
    ASSERT_TRUE(u.logged("successfully generated certs and dmtree", 2, 600s)) << u.log();
    ASSERT_TRUE(u.logged("eol flag has set to triggered", 2));
    EXPECT_NE(slurp(u.data + "/misc/eol.triggered"), std::string("2026-01-01 00:00:00") + '\0');
    ASSERT_TRUE(u.logged("waiting for eol triggering event", 2));
    EXPECT_EQ(count(u.log(), "tatal app num"), 1u);  // no second supervisor
    EXPECT_EQ(count(u.log(), "successfully generated certs and dmtree"), 2u);  // "0" did nothing

    // What a writer puts into an event FIFO reaches the log escaped: it cannot forge a line.
    ASSERT_TRUE(u.send("get_eol", "0\x1b[2J\nforged line"));
    EXPECT_TRUE(u.logged("/misc/ota_events/get_eol': 0\\x1b[2J\\x0aforged line", 1, 300s)) << u.log();
    EXPECT_EQ(u.log().find("\nforged line"), std::string::npos);
    SCOPED_TRACE("pkiready, same serial");
    size_t before = u.tool_calls().size();
    ASSERT_TRUE(u.send("pkiready", "1"));
    ASSERT_TRUE(u.logged("successfully updated pki server certs", 1)) << u.log();
    calls = u.tool_calls();
    std::vector<std::string> paths;
    for (size_t i = before; i < calls.size(); ++i)
        paths.push_back(calls[i][3]);
    EXPECT_EQ(paths, (std::vector<std::string>{"DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/PrivateKey",
                                               "DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/Certificate",
                                               "DMAcc/Vantrelli/AppAuth/lumivark/CABundle",
                                               "DMAcc/Vantrelli/AppAuth/lumivark/SigCABundle"}));
    EXPECT_FALSE(fs::exists(u.data + "/misc/records/pki_ready"));
    // eol.stop_apps named app1: it was stopped, and the supervisor started it again.
    EXPECT_TRUE(wait_until([&] { return restarts(slurp(u.data + "/misc/hm_stats.json"), u.app1) >= 1; }, 300s))
        << slurp(u.data + "/misc/hm_stats.json");

    SCOPED_TRACE("pkiready, another serial");
    u.config("VIN-NEW-42");
    ASSERT_TRUE(u.send("pkiready", "1"));
    ASSERT_TRUE(u.logged("successfully updated pki server certs", 2, 600s)) << u.log();
    EXPECT_EQ(slurp(u.tree() + "/DevInfo/DevId/value"), "urn:vantrelli:device:VIN-NEW-42");
    EXPECT_EQ(count(u.log(), "successfully generated certs and dmtree"), 3u);

    std::string log = u.log();
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("otp-secret"), std::string::npos);
    u.stop();

    SCOPED_TRACE("restart with an expired CA");
    const std::string ca = u.certs() + "/ca/ca.pem";
    char *pass = get_ca_password();
    ASSERT_NE(pass, nullptr);
    BIO *kb = BIO_new_file((u.certs() + "/ca/ca_private.pem").c_str(), "r");
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, pass);
    BIO_free(kb);
    free(pass);
    ASSERT_NE(key, nullptr);
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASSERT_EQ(X509_set_issuer_name(x, X509_get_subject_name(x)), 1);
    X509_time_adj_ex(X509_getm_notBefore(x), -20, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(x), -10, 0, nullptr);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    BIO *cb = BIO_new_file(ca.c_str(), "w");
    PEM_write_bio_X509(cb, x);
    BIO_free(cb);
    X509_free(x);
    EVP_PKEY_free(key);
    const std::string expired = slurp(ca);

    u.start();
    ASSERT_TRUE(u.send("eolkeeper", "\x01"));
    ASSERT_TRUE(u.logged("renewed successfully", 1, 600s)) << u.log();
    ASSERT_TRUE(u.logged("tatal app num", 2)) << u.log();  // the supervisor of the new process
    EXPECT_EQ(slurp(ca + ".orig"), expired);
    std::string out;
    EXPECT_EQ(run_status({"openssl", "verify", "-CAfile", ca, u.certs() + "/broker/cert.pem"}, &out), 0) << out;
    EXPECT_EQ(count(u.log(), "renewed successfully"), 1u);
}

// A PKI-ready event that a power cut interrupted is finished at the next start, before the trigger;
// a unit without a tree gets one with the four server certificate nodes.
TEST(EolkeeperEndToEnd, InterruptedPkiReadyIsFinishedAtStart) {
    Unit u;
    spit(u.data + "/misc/records/pki_ready", std::string("/data/pki.p12") + '\0');
    u.start();
    ASSERT_TRUE(u.logged("successfully updated pki server certs", 1, 300s)) << u.log();
    EXPECT_TRUE(u.logged("an incomplete pki ready, pki file path: /data/pki.p12", 1, 1s));
    EXPECT_FALSE(fs::exists(u.data + "/misc/records/pki_ready"));
    EXPECT_EQ(slurp(u.tree() + "/DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/Certificate/value"),
              slurp(u.home + "/pki/server_cert.pem"));
    EXPECT_EQ(u.tool_calls().size(), 4u);
    EXPECT_FALSE(fs::exists(u.data + "/misc/node_eol"));  // still waiting for the trigger
}

// A unit provisioned with another node set provisions again; -t then only notes the request.
TEST(EolkeeperEndToEnd, OtherNodeSetProvisionsAgain) {
    Unit u;
    fs::remove(u.data + "/misc/eol.triggering");
    spit(u.data + "/misc/eol.triggered", std::string("2025-05-05 05:05:05") + '\0');
    spit(u.data + "/misc/node_eol", "859");
    u.start({"-t"});
    ASSERT_TRUE(u.send("eolkeeper", "\x01"));
    ASSERT_TRUE(u.logged("eol flag has set to triggered", 1, 600s)) << u.log();
    EXPECT_TRUE(u.logged("eol is triggering now", 1, 1s));
    EXPECT_EQ(slurp(u.data + "/misc/node_eol"), "860");
    std::string triggered = slurp(u.data + "/misc/eol.triggered");
    EXPECT_NE(triggered, std::string("2025-05-05 05:05:05") + '\0');
    EXPECT_EQ(triggered.size(), 20u);  // "YYYY-MM-DD hh:mm:ss" and its NUL
    EXPECT_EQ(slurp(u.tree() + "/DevInfo/DevId/value"), "urn:vantrelli:device:VIN0123456789");
}

// Whatever stands at the trigger FIFO's path without being our own FIFO never pulls the trigger, and
// neither does a FIFO in an ota_events directory of another user (who could put a FIFO of their own in
// its place); once the object is gone or the directory is the unit's again, the FIFO is made and a 0x01
// triggers as always.
TEST(EolkeeperEndToEnd, ForeignObjectAtTheTriggerPathKeepsTheUnitUntriggered) {
    const auto remove_it = [](const std::string &path) { fs::remove(path); };
    struct {
        const char *name;
        std::function<void(const std::string &path, const TempDir &t)> place;
        std::function<void(const std::string &path)> clear;
        bool needs_root;
    } cases[] = {
        {"regular file", [](const std::string &path, const TempDir &) { spit(path, "\x01"); }, remove_it, false},
        {"symbolic link",
         [](const std::string &path, const TempDir &t) {
             spit(t / "elsewhere", "\x01");
             fs::create_symlink(t / "elsewhere", path);
         },
         remove_it, false},
        {"directory of another user",
         [](const std::string &path, const TempDir &) {
             const std::string dir = fs::path(path).parent_path();
             ASSERT_EQ(chown(dir.c_str(), nobody(), nobody()), 0);
             ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
         },
         [](const std::string &path) {
             ASSERT_EQ(chown(fs::path(path).parent_path().c_str(), geteuid(), getegid()), 0);
         },
         true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;  // needs root to give a directory to another user
        Unit u;
        const std::string path = u.data + "/misc/ota_events/eolkeeper";
        fs::create_directories(u.data + "/misc/ota_events");
        c.place(path, u.t);
        u.start();
        ASSERT_TRUE(wait_until([&] { return count(u.log(), "Refusing trigger channel " + path) +
                                            count(u.log(), "Trigger channel " + path + " is open") > 0; }, 300s))
            << u.log();
        ASSERT_NE(u.log().find("Refusing trigger channel " + path), std::string::npos) << u.log();
        EXPECT_EQ(u.log().find("Orvix Boot triggered"), std::string::npos) << u.log();
        EXPECT_FALSE(fs::exists(path) && fs::is_fifo(fs::symlink_status(path))) << "a FIFO was made in it";
        c.clear(path);
        ASSERT_TRUE(u.logged("Trigger channel " + path + " is open", 1, 300s)) << u.log();
        EXPECT_EQ(u.log().find("Orvix Boot triggered"), std::string::npos) << u.log();
        ASSERT_TRUE(u.send("eolkeeper", "\x01"));
        EXPECT_TRUE(u.logged("Orvix Boot triggered", 1, 300s)) << u.log();
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// A retry_wait of 0 still leaves a second between two starts of an app that ends at once. Each start is
// the moment the kernel made the app's process (its start time in /proc, in clock ticks): what the app
// could read from a clock itself comes later by however long a busy machine took to run it.
TEST(EolkeeperEndToEnd, CrashingAppRestartsAtMostOnceASecond) {
    Unit u;
    u.script(u.quitter, "cut -d' ' -f22 /proc/$$/stat >> " + u.t / "quitter.runs" + "\nexit 3\n");
    spit(u.home + "/etc/vitalwatch.json", R"({"app_list": {")" + u.quitter + R"(": ""}, "retry_wait": 0})");
    u.start({"-p"});
    std::vector<long long> runs;
    ASSERT_TRUE(wait_until(
        [&] {
            std::istringstream in(slurp(u.t / "quitter.runs"));
            runs.clear();
            for (long long ticks; in >> ticks;)
                runs.push_back(ticks);
            return runs.size() >= 4;
        },
        300s))
        << u.log();
    const long long tick = sysconf(_SC_CLK_TCK);
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_GE(runs[i] - runs[i - 1], tick * 95 / 100) << "start " << i << " (clock ticks of " << tick << " a second)";
}

// eolkeeper logs to standard output, which the apps it starts share: while they write their own
// lines into the same file, every line of eolkeeper's stays whole.
TEST(EolkeeperEndToEnd, LogLinesStayWholeBesideTheAppsOutput) {
    Unit u;
    // Apps that write a burst of lines (one write each) and end, so that they start again every
    // second and eolkeeper logs each start.
    std::string list;
    std::vector<std::string> apps;
    for (int i = 0; i < 6; ++i) {
        apps.push_back("out" + std::to_string(i) + "_" + u.tag);
        u.script(apps.back(), "i=0\nwhile [ $i -lt 300 ]; do echo \"flood $i\"; i=$((i+1)); done\n");
        list += std::string(list.empty() ? "" : ", ") + "\"" + apps.back() + "\": \"\"";
    }
    spit(u.home + "/etc/vitalwatch.json", R"({"app_list": {)" + list + R"(}, "retry_wait": 0})");
    u.start({"-p", "-l", "5"});
    ASSERT_TRUE(wait_until(
        [&] {
            std::string stats = slurp(u.data + "/misc/hm_stats.json");
            for (const auto &a : apps)
                if (restarts(stats, a) < 5)
                    return false;
            return true;
        },
        600s))
        << slurp(u.data + "/misc/hm_stats.json");
    u.stop();
    // Every line is one of the apps' or one of eolkeeper's, whole: none holds the other's text.
    std::istringstream in(u.log());
    size_t n = 0, theirs = 0;
    std::vector<std::string> broken;
    for (std::string line; std::getline(in, line); ++n) {
        if (line.rfind("flood ", 0) == 0 && line.find_first_not_of("0123456789", 6) == std::string::npos)
            ++theirs;
        else if (line.rfind("[", 0) != 0 || line.find("flood") != std::string::npos)
            broken.push_back("line " + std::to_string(n) + ": " + line);
    }
    EXPECT_GT(theirs, 0u);
    EXPECT_TRUE(broken.empty()) << broken.size() << " broken lines, the first: " << broken.front();
}

TEST(EolkeeperEndToEnd, PreprovisionedRunsOnlyTheSupervisor) {
    Unit u;
    u.start({"-p"});
    ASSERT_TRUE(wait_until([&] { return slurp(u.t / "app1.out") == "app1 args: one two\n"; }, 300s)) << u.log();
    EXPECT_FALSE(fs::exists(u.data + "/misc/ota_events/eolkeeper"));
    EXPECT_FALSE(fs::exists(u.data + "/InVehicle-Certs"));
    EXPECT_FALSE(fs::exists(u.calls));
    u.stop();

    // No application at all ends the process with 255.
    spit(u.home + "/etc/vitalwatch.json", R"({"app_list": {}})");
    u.start({"-p"});
    EXPECT_EQ(u.wait_exit(300s), 255) << u.log();
    spit(u.home + "/etc/vitalwatch.json", R"({"app_list": {"xonly": ""}})");
    u.start({"-p"});
    EXPECT_EQ(u.wait_exit(300s), 255) << u.log();
    EXPECT_TRUE(u.logged("There's no app to run!", 1, 1s));
}

}  // namespace
