// The broker and buscli as programs, with certificates from make-bus-cert: what a reviewer checks by hand.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "client_harness.hpp"

extern char **environ;

namespace {

using namespace qm7test;

// One program run with its standard output and error in files.
class Proc {
  public:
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
    ~Proc() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not end in time (then it is killed).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        int status = 0;
        bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int terminate() {
        kill(pid_, SIGTERM);
        return wait();
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out());
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    bool said(const std::string &text) const {
        return eventually([&] { return err().find(text) != std::string::npos; });
    }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

class E2e : public ::testing::Test {
  protected:
    // fd_limit: run the broker with that many descriptors at most.
    void start_broker(int port = 0, int fd_limit = 0) {
        const auto &pki = shared_pki();
        fs::remove(work_.path() / "port");
        std::string cmd = "exec " + shell_quote(QM7BROKER_BIN) + " --cert " + shell_quote((pki / "broker/cert.pem").string()) +
                          " --key " + shell_quote((pki / "broker/private.pem").string()) + " --ca " +
                          shell_quote((pki / "ca/ca.pem").string()) + " --listen 127.0.0.1:" + std::to_string(port) +
                          " --port-file " + shell_quote((work_.path() / "port").string());
        if (fd_limit)
            cmd = "ulimit -n " + std::to_string(fd_limit) + " && " + cmd;
        broker_ = std::make_unique<Proc>(work_.path(), "broker" + std::to_string(brokers_++),
                                         std::vector<std::string>{"/bin/sh", "-c", cmd});
        ASSERT_TRUE(eventually([&] { return fs::exists(work_.path() / "port"); }));
        port_ = std::stoi(read_file(work_.path() / "port"));
    }
    std::unique_ptr<Proc> cli(const std::string &who, std::vector<std::string> args, const std::string &ca = "ca") {
        const auto &pki = shared_pki();
        std::vector<std::string> argv{BUSCLI_BIN, "--cert", (pki / who / "cert.pem").string(), "--key", (pki / who / "private.pem").string(),
                                      "--ca", (pki / ca / "ca.pem").string(), "--url", "tcp://127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string tag = "cli" + std::to_string(clis_++);
        return std::make_unique<Proc>(work_.path(), tag, argv);
    }
    std::unique_ptr<Proc> listener(const std::string &who, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"listen", "--timeout", "600"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = cli(who, args);
        EXPECT_TRUE(p->said("buscli: connected")) << who;
        return p;
    }
    int send(const std::string &who, const std::string &to, const std::string &json) {
        auto p = cli(who, {"send", "--to", to, "--json", json, "--timeout", "60"});
        int rc = p->wait();
        last_err_ = p->err();
        return rc;
    }
    std::string last_err_;

    TempDir work_;
    std::unique_ptr<Proc> broker_;
    int port_ = 0, brokers_ = 0, clis_ = 0;
};

TEST_F(E2e, RoutesByGroupPathAndDmClientOncePerPeer) {
    start_broker();
    auto hmi = listener("hmi");
    auto ua = listener("ua");
    auto dm = listener("dm");
    auto auth = listener("auth");
    EXPECT_EQ(send("auth", "group:nodeagent-ui", R"({"n":1})"), 0) << last_err_;
    EXPECT_EQ(send("auth", "ua:/ECU/A", R"({"n":2})"), 0) << last_err_;
    EXPECT_EQ(send("auth", "special:0", R"({"n":3})"), 0) << last_err_;
    // hmi and ua match several elements each: still one copy each.
    EXPECT_EQ(send("auth", "group:update-listener,group:nodeagent-ui,ua:/ECU/A", R"({"n":4})"), 0) << last_err_;
    // Nobody matches: reported as not delivered.
    EXPECT_NE(send("auth", "group:nobody", R"({"n":5})"), 0);
    // The DM client's own message does not come back to it; its chain is the one its certificate gives.
    EXPECT_EQ(send("dm", "special:0,group:auth-permission", R"({"n":6})"), 0) << last_err_;
    // Acknowledged means queued for the listeners; wait until they have printed it all, then a moment
    // for anything that should not come.
    EXPECT_TRUE(eventually([&] { return hmi->lines().size() >= 2 && ua->lines().size() >= 2 && dm->lines().size() >= 2 && !auth->lines().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto *p : {hmi.get(), ua.get(), dm.get(), auth.get()})
        EXPECT_EQ(p->terminate(), 0) << p->err();

    const std::string from_auth = R"({"from":[{"group":"auth-permission"}],"data":)";
    EXPECT_EQ(hmi->lines(), (std::vector<std::string>{from_auth + R"({"n":1}})", from_auth + R"({"n":4}})"}));
    EXPECT_EQ(ua->lines(), (std::vector<std::string>{from_auth + R"({"n":2}})", from_auth + R"({"n":4}})"}));
    EXPECT_EQ(dm->lines(), (std::vector<std::string>{from_auth + R"({"n":3}})", R"({"from":[{"special":0}],"data":{"n":6}})"}));
    // The auth peer never received what was sent to the DM client, only the DM client's own message.
    EXPECT_EQ(auth->lines(), (std::vector<std::string>{R"({"from":[{"special":0}],"data":{"n":6}})"}));
}

TEST_F(E2e, ForeignCaRefusedAndPresenceTold) {
    start_broker();
    auto hmi = listener("hmi", {"--presence"});
    // A certificate of another CA, with the DM client's address in it, gets nowhere.
    auto intruder = cli("other/intruder", {"send", "--to", "group:nodeagent-ui", "--json", "{}", "--timeout", "2"});
    EXPECT_NE(intruder->wait(), 0);
    {
        auto ua = listener("ua");
        EXPECT_TRUE(eventually([&] { return hmi->lines().size() >= 2; }));
        EXPECT_EQ(ua->terminate(), 0);
    }
    EXPECT_TRUE(eventually([&] { return hmi->lines().size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(hmi->terminate(), 0);
    auto lines = hmi->lines();
    ASSERT_EQ(lines.size(), 3u) << hmi->out();
    EXPECT_EQ(lines[0], R"({"presence":{"connected":[{"special":1}],"disconnected":[]}})");
    EXPECT_EQ(lines[1], R"({"presence":{"connected":[{"ua":"/ECU/A"},{"group":"update-listener"}],"disconnected":[]}})");
    EXPECT_EQ(lines[2], R"({"presence":{"connected":[],"disconnected":[{"ua":"/ECU/A"},{"group":"update-listener"}]}})");
    EXPECT_NE(broker_->terminate(), -1);
    EXPECT_NE(broker_->err().find("refused"), std::string::npos) << broker_->err();
}

TEST_F(E2e, ListenerSurvivesBrokerRestartAndRequestGetsItsReply) {
    start_broker();
    auto ua = listener("ua");
    EXPECT_EQ(broker_->terminate(), 0);
    start_broker(port_);
    // The listener reconnects by itself; send until it is back.
    ASSERT_TRUE(eventually([&] { return send("dm", "ua:/ECU/A", R"({"after":"restart"})") == 0; }, std::chrono::seconds(120)));
    // request: the answer is the first message whose reply-to names our reply-id.
    auto req = cli("dm", {"request", "--to", "ua:/ECU/A", "--json", R"({"type":"orvix.q","reply-id":"r1"})", "--timeout", "60"});
    ASSERT_TRUE(eventually([&] { return ua->out().find("\"reply-id\":\"r1\"") != std::string::npos; }));
    EXPECT_EQ(send("ua", "special:0", R"({"type":"orvix.q","reply-to":"other"})"), 0) << last_err_;
    EXPECT_EQ(send("ua", "special:0", R"({"type":"orvix.q","reply-to":"r1","body":{}})"), 0) << last_err_;
    EXPECT_EQ(req->wait(), 0);
    EXPECT_TRUE(eventually([&] { return ua->out().find(R"({"after":"restart"})") != std::string::npos; }));
    EXPECT_EQ(req->out(), "{\"from\":[{\"ua\":\"/ECU/A\"},{\"group\":\"update-listener\"}],\"data\":{\"type\":\"orvix.q\",\"reply-to\":\"r1\",\"body\":{}}}\n");
    EXPECT_EQ(ua->terminate(), 0);
    EXPECT_NE(ua->out().find(R"({"after":"restart"})"), std::string::npos);
}

// request adds its reply-id to the text, so the text must be a JSON object; anything else is bad usage.
TEST_F(E2e, RequestRefusesATextThatIsNoObject) {
    for (const char *json : {"[1]", "\"text\"", "7"}) {
        auto p = cli("dm", {"request", "--to", "special:0", "--json", json, "--timeout", "1"});
        EXPECT_EQ(p->wait(), 2) << json << ": " << p->err();
        EXPECT_NE(p->err().find("--json"), std::string::npos) << p->err();
    }
}

// A time-out is a number of seconds up to a day; anything else is bad usage, refused before connecting.
TEST_F(E2e, TimeoutAboveADayIsUsage) {
    for (const char *t : {"1e10", "1e300", "inf", "nan", "86400.5", "-1"}) {
        auto p = cli("dm", {"send", "--to", "ua:/ECU/A", "--json", "{}", "--timeout", t});
        EXPECT_EQ(p->wait(), 2) << t << ": " << p->err();
        EXPECT_NE(p->err().find("usage: buscli"), std::string::npos) << t << ": " << p->err();
    }
    start_broker();
    auto ua = listener("ua");
    EXPECT_EQ(send("dm", "ua:/ECU/A", "{}"), 0) << last_err_;
    auto p = cli("dm", {"send", "--to", "ua:/ECU/A", "--json", "{}", "--timeout", "86400"});
    EXPECT_EQ(p->wait(), 0) << p->err();
}

// Texts from a certificate reach the broker's log escaped: no control character, no invalid UTF-8, no
// forged line.
TEST_F(E2e, BrokerLogEscapesCertificateTexts) {
    const auto &pki = shared_pki();
    const std::string path = "/ECU/\x1b[31mred\x07\\\xff\xc3(\xc3\xbc\nqm7broker: forged";
    // The bus-address extension as DER, written by hand: OpenSSL's configuration would refuse the text.
    const auto tlv = [](unsigned char tag, const std::string &body) {
        std::string out(1, static_cast<char>(tag));
        if (body.size() < 0x80) {
            out += static_cast<char>(body.size());
        } else {
            out += '\x81';
            out += static_cast<char>(body.size());
        }
        return out + body;
    };
    const std::string kind("\x2b\x06\x01\x04\x01\x83\xe3\x03\x02\x03", 10);  // 1.3.6.1.4.1.61827.2.3
    const std::string der = tlv(0x30, tlv(0x30, tlv(0x06, kind) + tlv(0x0c, path)));
    std::string hex;
    for (unsigned char c : der) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    const fs::path dir = pki / "odd";
    fs::create_directories(dir);
    std::ofstream(dir / "ext.conf") << "[usr_cert]\nbasicConstraints=CA:FALSE\n1.3.6.1.4.1.61827.1.6=DER:" << hex << "\n";
    const std::string d = shell_quote(dir.string()), ca = shell_quote((pki / "ca").string());
    const std::string cmd =
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=odd -keyout " + d +
        "/private.pem -out " + d + "/req.pem 2>/dev/null && openssl x509 -req -in " + d + "/req.pem -CA " + ca +
        "/ca.pem -CAkey " + ca + "/ca_private.pem -set_serial 0x0dd1 -days 10 -extfile " + d +
        "/ext.conf -extensions usr_cert -out " + d + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    start_broker();
    auto odd = listener("odd");
    EXPECT_EQ(odd->terminate(), 0);
    ASSERT_TRUE(eventually([&] { return broker_->err().find(" disconnected") != std::string::npos; }));
    const std::string log = broker_->err();
    EXPECT_NE(log.find("ua:/ECU/\\x1b[31mred\\x07\\\\\\xff\\xc3(\xc3\xbc\\x0aqm7broker: forged"), std::string::npos) << log;
    size_t lines = 0;
    for (size_t start = 0; start < log.size(); ++lines) {
        const size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        EXPECT_EQ(line.rfind("qm7broker: ", 0), 0u) << line;
        for (unsigned char c : line)
            EXPECT_TRUE(c >= 0x20 && c != 0x7f && c != 0xff) << line;
        start = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_GE(lines, 2u);
}

// A connection that fails before buscli is on the bus ends it at once with status 1 and the reason, with
// or without a time-out and whatever the command: nothing listens at the URL, or what listens there is no
// broker. A listener that reached the broker and heard nothing until its time-out is content (0).
TEST_F(E2e, FailedConnectionEndsWithStatusOneAndItsReason) {
    // A port nothing listens on: one the kernel gave out and took back.
    const auto bound_socket = [](int *port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return -1;
        *port = ntohs(a.sin_port);
        return fd;
    };
    int refused = 0, silent = 0;
    close(bound_socket(&refused));
    // A peer that takes every connection and closes it without a word of TLS.
    const int server = bound_socket(&silent);
    ASSERT_GE(server, 0);
    ASSERT_EQ(listen(server, 16), 0);
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        while (!stop) {
            pollfd p{server, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                int c = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    close(c);
            }
        }
    });
    start_broker();
    const int broker = port_;
    struct Case {
        const char *what;
        int port;
        std::vector<std::string> args;
        int status;
        const char *says;  // on standard error
    } cases[] = {
        {"listen with a time-out, nothing at the URL", refused, {"listen", "--timeout", "1"}, 1,
         "buscli: cannot connect to tcp://127.0.0.1:"},
        {"listen for ever, nothing at the URL", refused, {"listen"}, 1, "Connection refused"},
        {"send, nothing at the URL", refused, {"send", "--to", "special:0", "--json", "{}", "--timeout", "60"}, 1,
         "Connection refused"},
        {"listen for ever, no broker at the URL", silent, {"listen"}, 1, "buscli: cannot connect to"},
        {"request, no broker at the URL", silent, {"request", "--to", "special:0", "--json", "{}", "--timeout", "60"}, 1,
         "buscli: cannot connect to"},
        // Time enough to reach the broker on a busy machine: the listener must be on the bus to be content.
        {"listen with a time-out at the broker, nothing heard", broker, {"listen", "--timeout", "30"}, 0,
         "buscli: connected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        port_ = c.port;
        auto p = cli("hmi", c.args);
        // The bound only ends a buscli that hangs.
        EXPECT_EQ(p->wait(std::chrono::seconds(120)), c.status) << p->err();
        EXPECT_NE(p->err().find(c.says), std::string::npos) << p->err();
    }
    stop = true;
    closer.join();
    close(server);
}

TEST_F(E2e, BrokerOutOfDescriptorsRecovers) {
    start_broker(0, 32);
    std::vector<int> fds;
    for (int i = 0; i < 60; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        fds.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return broker_->err().find("new connections wait") != std::string::npos; }));
    for (int fd : fds)
        close(fd);
    auto ua = listener("ua");
    EXPECT_EQ(send("dm", "ua:/ECU/A", R"({"n":1})"), 0) << last_err_;
    EXPECT_TRUE(eventually([&] { return !ua->lines().empty(); }));
    EXPECT_EQ(ua->terminate(), 0);
    EXPECT_EQ(ua->lines().size(), 1u);
}

} // namespace
