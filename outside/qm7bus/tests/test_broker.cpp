// The broker under bad peers: malformed and oversized frames, truncated TLS, a peer that stops reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client_harness.hpp"
#include "tls.hpp"
#include "wire.hpp"

namespace {

using namespace qm7test;

int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// A blocking TLS peer that speaks whatever bytes a test gives it.
class RawPeer {
  public:
    RawPeer(const fs::path &pki, const std::string &name, int port) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_use_certificate_file(ctx_.get(), (pki / name / "cert.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_.get(), (pki / name / "private.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(ctx_.get(), (pki / "ca" / "ca.pem").c_str(), nullptr);
        fd_ = tcp_connect(port);
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        ok_ = fd_ >= 0 && SSL_connect(ssl_.get()) == 1;
    }
    ~RawPeer() {
        ssl_.reset();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    bool write(const std::string &b) { return SSL_write(ssl_.get(), b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size()); }
    // Reads until the broker closes the connection (true) or the time-out (false).
    bool closed_by_broker() {
        char buf[4096];
        for (;;) {
            int n = SSL_read(ssl_.get(), buf, sizeof buf);
            if (n > 0)
                continue;
            int e = SSL_get_error(ssl_.get(), n);
            // A close without close_notify is an SSL error in OpenSSL 3; only the time-out is not a close.
            return e != SSL_ERROR_SYSCALL || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

  private:
    qm7::ssl_ctx_ptr ctx_;
    qm7::ssl_ptr ssl_;
    int fd_ = -1;
    bool ok_ = false;
};

// After each bad peer the broker still routes between two good clients.
void expect_still_serving(const std::string &url, int round) {
    TestClient ua(shared_pki(), "ua", Mode::Threaded);
    TestClient dm(shared_pki(), "dm", Mode::Threaded);
    ASSERT_EQ(ua.start(url), 0);
    ASSERT_EQ(dm.start(url), 0);
    ASSERT_TRUE(ua.wait_connected() && dm.wait_connected()) << round;
    ASSERT_TRUE(eventually([&] {
        dm.send(R"([{"ua":"/ECU/A"}])", "{}");
        return eventually([&] { return ua.message_count() > 0; }, std::chrono::milliseconds(300));
    })) << round;
}

TEST(Broker, BadPeersAreDroppedAndOthersServed) {
    BrokerThread broker(shared_pki());
    std::string long_prefix("\x00\x40\x00\x01", 4);
    const std::string bad_frames[] = {
        std::string("\x00\x00\x00\x01\x09", 5),              // unknown frame type
        qm7::make_ack(1, true),                              // a frame only the broker sends
        long_prefix + std::string(100, 'x'),                 // longer than the frame limit
        std::string("\x00\x00\x00\x03\x01\x00\x00", 7),      // a send cut short
    };
    int round = 0;
    for (const auto &bytes : bad_frames) {
        RawPeer peer(shared_pki(), "hmi", broker.port());
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(peer.write(bytes));
        EXPECT_TRUE(peer.closed_by_broker()) << round;
        expect_still_serving(broker.url(), round++);
    }
    // Half a TLS handshake, then silence and a close.
    int fd = tcp_connect(broker.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\x16\x03\x01\x02\x00\x01", 6), 6);
    close(fd);
    expect_still_serving(broker.url(), round++);
}

TEST(Broker, PeerThatPausesGetsEverythingWhenItReadsAgain) {
    BrokerThread broker(shared_pki());
    TestClient hmi(shared_pki(), "hmi", Mode::Driven);
    TestClient dm(shared_pki(), "dm", Mode::Threaded);
    ASSERT_EQ(hmi.start(broker.url()), 0);
    ASSERT_EQ(dm.start(broker.url()), 0);
    ASSERT_TRUE(hmi.wait_connected() && dm.wait_connected());
    hmi.paused = true;
    // More than the sockets hold, less than the broker's per-peer limit.
    constexpr int kCount = 100;
    std::string big(64 * 1024, 'x');
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(dm.send(R"([{"group":"nodeagent-ui"}])", big), 0);
    ASSERT_TRUE(eventually([&] { return dm.delivered_ok == kCount; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hmi.paused = false;
    EXPECT_TRUE(eventually([&] { return hmi.message_count() == kCount; }));
}

TEST(Broker, PeerThatStopsReadingIsDropped) {
    BrokerThread broker(shared_pki(), 0, 1024 * 1024);
    RawPeer sleeper(shared_pki(), "hmi", broker.port()); // a member of nodeagent-ui that never reads
    ASSERT_TRUE(sleeper.ok());
    TestClient dm(shared_pki(), "dm", Mode::Threaded);
    ASSERT_EQ(dm.start(broker.url()), 0);
    ASSERT_TRUE(dm.wait_connected());
    std::string big(64 * 1024, 'x');
    int sent = 0;
    // Until the broker gives up on the sleeper, deliveries to it succeed; afterwards nobody matches.
    ASSERT_TRUE(eventually([&] {
        if (dm.send(R"([{"group":"nodeagent-ui"}])", big) == 0)
            ++sent;
        return dm.delivered_failed > 0;
    }, std::chrono::seconds(120)));
    ASSERT_TRUE(eventually([&] { return dm.delivered_ok + dm.delivered_failed == sent; }));
    EXPECT_TRUE(dm.connected);
    expect_still_serving(broker.url(), 0);
}

} // namespace
