// The real program under a flood of clients that trickle their requests, with fewer threads to be had
// than clients: the server must go on accepting, refuse what it cannot serve, cut the tricklers off
// after the request deadline and answer a well-behaved client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "program_support.h"

namespace fs = std::filesystem;
using namespace diaggate_test;

namespace {

// An unprivileged user: the kernel does not apply the thread limit to root.
constexpr uid_t kNobody = 65534;

// Sockets that send one byte of a request that never ends, every second each; a socket the server
// closes is opened again three seconds later.
class Tricklers {
public:
    Tricklers(int port, size_t count) : port_(port), sockets_(count, -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~Tricklers() {
        stop_ = true;
        thread_.join();
        for (int s : sockets_)
            if (s >= 0)
                ::close(s);
    }
    size_t reconnects() const { return reconnects_; }

private:
    void run() {
        static const std::string kRequest = "GET /v1/components HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
        std::vector<size_t> sent(sockets_.size(), 0);
        std::vector<Clock::time_point> closed_at(sockets_.size());
        while (!stop_) {
            for (size_t i = 0; i < sockets_.size() && !stop_; ++i) {
                int &s = sockets_[i];
                if (s >= 0) {
                    pollfd p{s, POLLIN, 0};
                    char c;
                    const bool closed = ::poll(&p, 1, 0) > 0 && ::recv(s, &c, 1, MSG_DONTWAIT) <= 0;
                    const char byte = sent[i] < kRequest.size() ? kRequest[sent[i]] : 'a';
                    if (closed || ::send(s, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                        ::close(s);
                        s = -1;
                        closed_at[i] = Clock::now();
                        ++reconnects_;
                    } else {
                        ++sent[i];
                    }
                }
                if (s < 0 && Clock::now() - closed_at[i] >= std::chrono::seconds(3)) {
                    s = connect_to(port_);
                    sent[i] = 0;
                }
            }
            for (int waited = 0; waited < 1000 && !stop_; waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    int port_;
    std::vector<int> sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> reconnects_{0};
    std::thread thread_;
};

// One GET on a fresh connection, waiting at most two seconds for the answer.
int status_of_one_get(int port) {
    const int s = connect_to(port);
    if (s < 0)
        return 0;
    timeval tv{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /v1/components/ENGINE HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    const Response r = read_response(s);
    ::close(s);
    return r.status;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(Flood, TricklingClientsBeyondTheThreadLimitDoNotStopService) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the server as an unprivileged user with a thread limit";
    const fs::path dir = fs::temp_directory_path() / ("diaggate_flood." + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(dir / "uds.json") << R"({"configs":[{"type":"CANFD","targetAddress":"0x10","name":"ENGINE"}]})";

    int port = 0;
    std::unique_ptr<Child> server;
    for (int attempt = 0; attempt < 3 && !server; ++attempt) {
        port = free_port();
        std::ofstream(dir / "http.yaml") << "http_server_address: 127.0.0.1\nhttp_server_port: " << port << "\n";
        auto child = std::make_unique<Child>(
            std::vector<std::string>{DIAGGATE_BIN, "-s", (dir / "http.yaml").string(), "-u",
                                     (dir / "uds.json").string(), "-x", (dir / "broker.json").string()},
            [] {
                // Few threads for the user the server runs as: the flood below needs more.
                const gid_t gid = kNobody;
                const rlimit limit{24, 24};
                if (::setgroups(1, &gid) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
                    ::setrlimit(RLIMIT_NPROC, &limit) != 0)
                    ::_exit(126);
            });
        const std::string running = "| Server:Running on 127.0.0.1:" + std::to_string(port) + "\n";
        if (child->read_until([&] { return child->so_far().out.find(running) != std::string::npos ||
                                           child->so_far().out.find("Exception") != std::string::npos; },
                              std::chrono::seconds(120)) &&
            child->so_far().out.find(running) != std::string::npos)
            server = std::move(child);
    }
    ASSERT_TRUE(server) << "server did not start";

    const auto flood_start = Clock::now();
    {
        Tricklers flood(port, 60);
        // Threads run out at once; then the tricklers' requests reach their deadline and make room.
        ASSERT_TRUE(server->read_until(
            [&] { return server->so_far().out.find("| Server:No thread for a new connection: ") != std::string::npos; },
            std::chrono::seconds(120)))
            << "threads never ran out: the test does not test\n" << server->so_far().out;
        bool answered = false;
        const auto limit = Clock::now() + std::chrono::seconds(300);
        while (!answered && Clock::now() < limit) {
            answered = status_of_one_get(port) == 200;
            if (!answered)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(answered) << "no answer during the flood\n" << server->so_far().out;
        EXPECT_GT(flood.reconnects(), 0u) << "the server closed no trickling client";
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood_start).count();
    server->read_until([] { return false; }, std::chrono::milliseconds(200));
    const std::string &out = server->so_far().out;
    const size_t refusal_lines = count_of(out, "| Server:No thread for a new connection: ");
    EXPECT_LE(refusal_lines, static_cast<size_t>(seconds) + 1) << out;
    // Still serving once the flood has gone.
    EXPECT_EQ(status_of_one_get(port), 200);
    server.reset();
    fs::remove_all(dir);
}

}  // namespace
