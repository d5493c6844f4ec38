// The real program: its command line, its configuration and HTTP on an ephemeral port.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "program_support.h"

namespace fs = std::filesystem;
using namespace diaggate_test;

namespace {

// Runs the program with the given arguments in front of it, waits for it to end and returns its
// exit status and full output.
Output run(std::vector<std::string> args) {
    args.insert(args.begin(), DIAGGATE_BIN);
    return Child(args).finish();
}

// The exact usage text the program prints; tests compare it with the end of standard error, since
// an option error may come before it.
std::string usage() {
    const std::string p = DIAGGATE_BIN;
    return "Usage: \n" + p + "\n  --server-http-config <server_http_config>\n  --uds-config <diagtunnel_config>\n"
           "  --qm7-broker-config <qm7_bus_broker_config>\n  --debug\n  --help\n\nOr: \n" + p +
           "\n  -s <server_http_config>\n  -u <diagtunnel_config>\n  -x <qm7_bus_broker_config>\n   -d\n  -h\n";
}

// Each test gets a directory named after the process id and the test name, holding a two-ECU UDS
// configuration: ENGINE on CAN with its interface and ids, and BMS on CANFD.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("diaggate_prog." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        std::ofstream(path("uds.json")) << R"({"configs":[
          {"type":"CAN","targetAddress":"0x7E0","name":"ENGINE",
           "can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"}},
          {"type":"CANFD","targetAddress":"0x7E1","name":"BMS"}]})";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    // Each call rewrites the same http.yaml and returns its path.
    std::string config(const std::string &text) const {
        std::ofstream(path("http.yaml")) << text;
        return path("http.yaml");
    }
    // Arguments without the program path; run and start put it in front.
    std::vector<std::string> args(const std::string &http_config) const {
        return {"-s", http_config, "-u", path("uds.json"), "-x", path("broker.json")};
    }

    // Starts the server on a fresh port; the port text may carry a suffix ("18080abc").
    std::unique_ptr<Child> start(int &port, const std::string &suffix = "", bool debug = false) {
        // Up to three attempts, each on a newly chosen port, because a port found free may be
        // taken before the server binds it.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = free_port();
            auto a = args(config("http_server_address: 127.0.0.1\nhttp_server_port: " + std::to_string(port) +
                                 suffix + "\n"));
            a.insert(a.begin(), DIAGGATE_BIN);
            if (debug)
                a.push_back("-d");
            auto child = std::make_unique<Child>(a);
            const std::string running = "| Server:Running on 127.0.0.1:" + std::to_string(port) + "\n";
            // The child counts as started only when the exact running line for this port appears
            // within 120 seconds; an Exception line ends the wait for this attempt early.
            if (child->read_until([&] { return child->so_far().out.find(running) != std::string::npos ||
                                               child->so_far().out.find("Exception") != std::string::npos; },
                                  std::chrono::seconds(120)) &&
                child->so_far().out.find(running) != std::string::npos)
                return child;
        }
        ADD_FAILURE() << "server did not start";
        return nullptr;
    }

    fs::path dir_;
};

// Missing arguments, an empty path or an unknown option before -h end with status 1; -h gives 0
// unless an unknown option precedes it; in every case the usage ends standard error and standard
// output stays empty.
TEST_F(Program, CommandLine) {
    const std::string cfg = "/nonexistent/http.yaml";
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 1},
        {{"-s", cfg, "-u", "u.json"}, 1},
        {{"-s", "", "-u", "u.json", "-x", "b.json"}, 1},
        {{"-s", cfg, "-u", "u.json", "-x", "b.json", "-h"}, 0},
        {{"--server-http-config", cfg, "--uds-config", "u", "--qm7-broker-config", "b", "--help"}, 0},
        {{"-z", "-h"}, 1},
        {{"-h", "-z"}, 0},
        {{"-s"}, 1},
    };
    for (const auto &c : cases) {
        const Output o = run(c.args);
        EXPECT_EQ(o.status, c.status) << testing::PrintToString(c.args);
        // getopt names an unknown option before the usage.
        EXPECT_TRUE(o.err.size() >= usage().size() && o.err.compare(o.err.size() - usage().size(), std::string::npos, usage()) == 0)
            << testing::PrintToString(c.args) << "\n" << o.err;
        EXPECT_EQ(o.out, "");
    }
}

// A missing file gives two lines, one from the YAML reader and one naming the HTTP configuration;
// a port of 0, text, above 65535 or negative, a missing or empty address, or a document that is no
// map gives only the second line.
TEST_F(Program, UnusableConfigurationEndsWithoutServing) {
    const std::string missing = path("missing.yaml");
    const Output m = run(args(missing));
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err, "Failed to open YAML file: " + missing + "\nFailed to read HTTP server configuration from file: " +
                         missing + "\n");

    for (const char *text : {"http_server_address: 127.0.0.1\nhttp_server_port: 0\n",
                             "http_server_address: 127.0.0.1\nhttp_server_port: abc\n",
                             "http_server_address: 127.0.0.1\nhttp_server_port: 65536\n",
                             "http_server_address: 127.0.0.1\nhttp_server_port: -1\n",
                             "http_server_port: 8080\n", "http_server_address: ''\nhttp_server_port: 8080\n",
                             "[not, a, map]\n"}) {
        const Output o = run(args(config(text)));
        EXPECT_EQ(o.status, 1) << text;
        EXPECT_EQ(o.err, "Failed to read HTTP server configuration from file: " + path("http.yaml") + "\n") << text;
        EXPECT_EQ(o.out, "") << text;
    }
}

// Whatever stands where the HTTP configuration should be, the program ends at once with the
// configuration line and status 1: no exception, no blocking on a FIFO, no reading without end.
TEST_F(Program, HttpConfigurationThatIsNoSmallFile) {
    // A directory and a FIFO that nobody writes to, next to the endless /dev/zero and an oversized
    // regular file.
    fs::create_directory(path("dir.yaml"));
    ASSERT_EQ(::mkfifo(path("fifo.yaml").c_str(), 0600), 0);
    const std::string valid = "http_server_address: 127.0.0.1\nhttp_server_port: 1\n";
    // The file is two bytes over 1 MiB: a valid configuration, a YAML comment of x characters and
    // a newline.
    std::ofstream(path("big.yaml")) << valid << "#" << std::string(1024 * 1024 - valid.size(), 'x') << "\n";
    for (const std::string &bad : {path("dir.yaml"), path("fifo.yaml"), std::string("/dev/zero"), path("big.yaml")}) {
        const Output o = run(args(bad));
        EXPECT_EQ(o.status, 1) << bad;
        EXPECT_EQ(o.err, "Failed to read HTTP server configuration from file: " + bad + "\n") << bad;
        EXPECT_EQ(o.out, "") << bad;
    }
}

// A UDS configuration that is a directory, a FIFO or a device makes requests fail (500) at once; the
// server stays up and says once why.
TEST_F(Program, UdsConfigurationThatIsNoSmallFile) {
    // uds.json is replaced by a symlink to each bad target, so the server reads its usual path and
    // the error line names uds.json.
    fs::create_directory(path("dir.json"));
    ASSERT_EQ(::mkfifo(path("fifo.json").c_str(), 0600), 0);
    for (const std::string &bad : {path("dir.json"), path("fifo.json"), std::string("/dev/zero")}) {
        fs::remove(path("uds.json"));
        if (bad != "/dev/zero")
            fs::create_symlink(bad, path("uds.json"));
        else
            fs::create_symlink("/dev/zero", path("uds.json"));
        int port = 0;
        auto server = start(port);
        ASSERT_TRUE(server);
        // Two rounds of requests to both endpoints all give 500, yet standard error must hold the
        // load failure exactly once.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(get(port, "/v1/components").status, 500) << bad;
            EXPECT_EQ(get(port, "/v1/components/ENGINE").status, 500) << bad;
        }
        // Waits for the first complete line on standard error before comparing all of it.
        server->read_until([&] { return server->so_far().err.find("\n") != std::string::npos; },
                           std::chrono::seconds(120));
        EXPECT_EQ(server->so_far().err, "Failed to load UDS configuration file: " + path("uds.json") + "\n") << bad;
    }
}

TEST_F(Program, PortTakenOrAddressForeignIsLoggedAndEnds) {
    // A listening socket on a kernel-chosen loopback port keeps that port busy while the program
    // tries to bind it.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ::getsockname(taken, reinterpret_cast<sockaddr *>(&a), &len);

    const Output busy = run(args(config("http_server_address: 127.0.0.1\nhttp_server_port: " +
                                        std::to_string(ntohs(a.sin_port)) + "\n")));
    ::close(taken);
    EXPECT_EQ(busy.status, 1);
    // The output must carry the ' E |' marker, the exception line and the system's text for a port
    // in use.
    EXPECT_NE(busy.out.find(" E |"), std::string::npos) << busy.out;
    EXPECT_NE(busy.out.find("| Server:Exception caught while running the server: "), std::string::npos) << busy.out;
    EXPECT_NE(busy.out.find("Address already in use"), std::string::npos) << busy.out;

    // An address of no local interface (documentation range): no name service needed to fail.
    const Output foreign = run(args(config("http_server_address: 192.0.2.1\nhttp_server_port: 8080\n")));
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.out.find("| Server:Exception caught while running the server: "), std::string::npos)
        << foreign.out;
}

TEST_F(Program, ServesBothEndpoints) {
    int port = 0;
    // Starts with -d and a port text carrying a suffix; the output must contain ' I |' lines.
    auto server = start(port, "abc", true);
    ASSERT_TRUE(server);
    EXPECT_NE(server->so_far().out.find(" I |"), std::string::npos);

    // The list keeps the configuration's order, ENGINE then BMS, and with includeSchema=true the
    // schema is an object in a string.
    const Response list = get(port, "/v1/components?includeSchema=true");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.head.find("Content-Type"), std::string::npos) << list.head;
    EXPECT_EQ(list.body.rfind(R"({"items":[{"id":"ENGINE","name":"ENGINE","translation_id":"","href":"/v1/components/ENGINE"},)"
                              R"({"id":"BMS","name":"BMS","translation_id":"","href":"/v1/components/BMS"}],"schema":"{)", 0),
              0u)
        << list.body;
    // includeSchema=TRUE must leave the schema empty at the same offset as a request without the
    // query.
    EXPECT_EQ(get(port, "/v1/components?includeSchema=TRUE").body.find(R"("schema":"")"),
              get(port, "/v1/components").body.find(R"("schema":"")"));
    EXPECT_NE(get(port, "/v1/components?includeSchema=1").body.find(R"(],"schema":""})"), std::string::npos);

    const Response bms = get(port, "/v1/components/BMS");
    EXPECT_EQ(bms.status, 200);
    EXPECT_EQ(bms.head.find("Content-Type"), std::string::npos) << bms.head;
    // BMS gets data, faults and operations links below its own route; every other capability is
    // empty text.
    EXPECT_EQ(bms.body, R"({"id":"BMS","name":"BMS","translation_id":"","variant":"","configuration":"","bulkdata":"",)"
                        R"("data":"/v1/components/BMS/data","datalists":"","faults":"/v1/components/BMS/faults",)"
                        R"("operations":"/v1/components/BMS/operations","updates":"","modes":"","related_apps":"",)"
                        R"("related_components":"","sub_areas":"","sub_components":"","locks":"","logs":""})");

    // Unknown collections and entities, percent-encoded segments and a path outside /v1 all give
    // 404 without Content-Type.
    struct Case {
        const char *target;
        int status;
    } cases[] = {{"/v1/apps", 404}, {"/v1/components/GEARBOX", 404}, {"/v1/%63omponents", 404},
                 {"/v1/components/%42MS", 404}, {"/nothing", 404}};
    for (const auto &c : cases) {
        const Response r = get(port, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.head.find("Content-Type"), std::string::npos) << c.target;
    }
}

TEST_F(Program, SixteenKeepAliveConnectionsAtOnce) {
    int port = 0;
    auto server = start(port);
    ASSERT_TRUE(server);
    std::vector<int> sockets;
    // All sixteen connections are opened before any request is sent.
    for (int i = 0; i < 16; ++i) {
        sockets.push_back(connect_to(port));
        ASSERT_GE(sockets.back(), 0);
    }
    // Every connection stays open while all of them are answered, twice: a fixed pool smaller than
    // sixteen would leave the last ones waiting.
    const std::string req = "GET /v1/components/ENGINE HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Each round sends on every connection in reverse order of opening before reading any answer,
    // and two rounds make each connection carry two requests, so keep-alive must hold between
    // them.
    for (int round = 0; round < 2; ++round) {
        for (auto it = sockets.rbegin(); it != sockets.rend(); ++it)
            ASSERT_EQ(::send(*it, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        for (auto it = sockets.rbegin(); it != sockets.rend(); ++it) {
            const Response r = read_response(*it);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body.rfind(R"({"id":"ENGINE")", 0), 0u);
        }
    }
    for (int s : sockets)
        ::close(s);
}

// Each bad request goes on its own connection and must get 400: a 1 MiB header line, 5000 header
// lines, binary garbage and a request line without a version; the final GET shows the server is
// still serving.
TEST_F(Program, HugeAndBrokenRequestsLeaveItServing) {
    int port = 0;
    auto server = start(port);
    ASSERT_TRUE(server);
    const std::string huge_header = "GET /v1/components HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    std::string many_headers = "GET /v1/components HTTP/1.1\r\n";
    for (int i = 0; i < 5000; ++i)
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";
    for (const std::string &bad : {huge_header, many_headers, std::string("\x01\x02\xff garbage\r\n\r\n"),
                                   std::string("GET /v1/components\r\n\r\n")}) {
        const int s = connect_to(port);
        ASSERT_GE(s, 0);
        ::send(s, bad.data(), bad.size(), MSG_NOSIGNAL);
        const Response r = read_response(s);
        EXPECT_EQ(r.status, 400) << bad.substr(0, 40);
        ::close(s);
    }
    EXPECT_EQ(get(port, "/v1/components/ENGINE").status, 200);
}

}  // namespace
