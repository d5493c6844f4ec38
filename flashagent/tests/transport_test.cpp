// Transport API: opening connections, interface queries and their failures.
#include "can_fixture.h"

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d))
        ++n;
    if (d)
        closedir(d);
    return n;
}

int next_descriptor() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

TEST_F(CanTest, UnknownProtocolIsRefusedWithoutASocket) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int before = next_descriptor();
    testing::internal::CaptureStdout();
    EXPECT_EQ(transport_init(2, &cfg), -1);
    std::string log = testing::internal::GetCapturedStdout();
    mark_log(log);
    EXPECT_NE(log.find("Protocol not Supported"), std::string::npos) << log;
    EXPECT_EQ(next_descriptor(), before);
    uint8_t b[1] = {0};
    uint32_t len = 0;
    EXPECT_EQ(send_diag_command(3, b, 1, 2), -1);
    EXPECT_EQ(recv_diag_command(3, b, &len, 10, -1), -1);
    EXPECT_EQ(transport_deinit(3, 7), -1);
    EXPECT_EQ(transport_interface_availibility("can0", 2), 0);
    EXPECT_EQ(transport_interface_status("can0", 2), 0);
}

TEST_F(CanTest, MissingInterfaceLogsThreeLines) {
    for (int proto : {PROTOCOL_CAN, PROTOCOL_CANFD}) {
        auto cfg = make_config(0x7E0, 0x7E8, 0, 0, 8, "can7");
        testing::internal::CaptureStdout();
        EXPECT_EQ(transport_init(proto, &cfg), -1);
        std::string log = testing::internal::GetCapturedStdout();
        mark_log(log);
        const char *last = proto == PROTOCOL_CAN ? "CAN Initialization Failed" : "CANFD Initialization Failed";
        size_t a = log.find("can7 not available you may have to configure CAN device");
        size_t b = log.find("Unable to open CAN Device");
        size_t c = log.find(last);
        EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c)
            << log;
        EXPECT_EQ(transport_interface_availibility("can7", proto), 0);
    }
}

TEST_F(CanTest, DownInterfaceExistsButIsNotUp) {
    ASSERT_EQ(canharness::set_link("can0", false), 0);
    mark("can0 set down");
    EXPECT_EQ(transport_interface_availibility("can0", PROTOCOL_CAN), 1);
    EXPECT_EQ(transport_interface_status("can0", PROTOCOL_CAN), 0);
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);  // binding to a down interface works, sending does not
    Bytes msg{0x3E, 0x00};
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_diag_command(conn, msg.data(), 2, PROTOCOL_CAN), -1);
    std::string log = testing::internal::GetCapturedStdout();
    mark_log(log);
    EXPECT_NE(log.find("Unable to send: Network is down"), std::string::npos) << log;
    ASSERT_EQ(canharness::set_link("can0", true), 0);
    mark("can0 set up");
    EXPECT_EQ(transport_interface_status("can0", PROTOCOL_CAN), 1);
    EXPECT_EQ(send_diag_command(conn, msg.data(), 2, PROTOCOL_CAN), 2);
}

// Interface queries share one socket per thread: made at the thread's first query, closed as it ends.
TEST_F(CanTest, InterfaceQueriesKeepOneSocketPerThread) {
    int before = open_descriptors();
    std::thread([&] {
        EXPECT_EQ(transport_interface_availibility("can0", PROTOCOL_CAN), 1);
        int kept = open_descriptors();
        EXPECT_EQ(kept, before + 1);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(transport_interface_availibility("can0", PROTOCOL_CAN), 1);
            EXPECT_EQ(transport_interface_status("can0", PROTOCOL_CAN), 1);
            EXPECT_EQ(transport_interface_availibility("can7", PROTOCOL_CAN), 0);
            EXPECT_EQ(transport_interface_status("can7", PROTOCOL_CAN), 0);
        }
        EXPECT_EQ(open_descriptors(), kept);
        // The kept socket sees a change at once.
        ASSERT_EQ(canharness::set_link("can0", false), 0);
        EXPECT_EQ(transport_interface_status("can0", PROTOCOL_CAN), 0);
        ASSERT_EQ(canharness::set_link("can0", true), 0);
        EXPECT_EQ(transport_interface_status("can0", PROTOCOL_CAN), 1);
    }).join();
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(CanTest, InterfaceNamesOver15CharactersAreRefused) {
    const char *name = "can0_but_longer1";  // 16 characters
    EXPECT_EQ(transport_interface_availibility(name, PROTOCOL_CAN), 0);
    EXPECT_EQ(transport_interface_status(name, PROTOCOL_CAN), 0);
    auto cfg = make_config(0x7E0, 0x7E8, 0, 0, 8, name);
    EXPECT_EQ(transport_init(PROTOCOL_CAN, &cfg), -1);
    // A name that fills the whole record without a terminator is not read past it either.
    can_comm_config full = make_config(0x7E0, 0x7E8);
    memset(full.ifname, 'x', sizeof full.ifname);
    EXPECT_EQ(transport_init(PROTOCOL_CAN, &full), -1);
}

TEST_F(CanTest, SecondOpenOfTheSamePairIsRefused) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int first = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(first, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(q7isotp_open("can0", 0x7E0, 0x7E8), -1);
    std::string log = testing::internal::GetCapturedStdout();
    mark_log(log);
    EXPECT_NE(log.find("Req ID and Response ID already Registered"), std::string::npos) << log;
    EXPECT_EQ(find_handler(0x7E0, 0x7E8), 1);

    // Another request identifier with the same response identifier: both connections see the answer.
    mark("second connection 7E1/7E8; one answer on 7E8 reaches both");
    auto other = make_config(0x7E1, 0x7E8);
    int second = open(PROTOCOL_CAN, other);
    ASSERT_GE(second, 0);
    canharness::RawCan ecu("can0", 0x7E0);
    ASSERT_EQ(ecu.send(0x7E8, {0x02, 0x7E, 0x00, 0, 0, 0, 0, 0}), 0);
    for (int conn : {first, second}) {
        uint8_t buf[ISOTP_BUF_SIZE];
        uint32_t len = 0;
        ASSERT_EQ(recv_diag_command(conn, buf, &len, 1000, PROTOCOL_CAN), 0);
        EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x7E, 0x00}));
    }
}

// Opens from several threads at once (the interface monitor and an install): one identifier pair is
// still registered only once.
TEST_F(CanTest, ConcurrentOpensOfOnePairRegisterOnce) {
    constexpr int kThreads = 6;
    std::vector<std::future<int>> opens;
    std::atomic<int> ready{0};
    for (int i = 0; i < kThreads; ++i)
        opens.push_back(std::async(std::launch::async, [&] {
            ++ready;
            while (ready < kThreads)
                std::this_thread::yield();
            return q7isotp_open("can0", 0x7E0, 0x7E8);
        }));
    int opened = 0;
    for (auto &f : opens) {
        int conn = f.get();
        if (conn >= 0) {
            ++opened;
            open_.emplace_back(conn, PROTOCOL_CAN);
        }
    }
    EXPECT_EQ(opened, 1);
}

TEST_F(CanTest, CloseForgetsTheConnection) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = transport_init(PROTOCOL_CAN, &cfg);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(transport_deinit(conn, PROTOCOL_CAN), 0);
    EXPECT_EQ(find_handler(0x7E0, 0x7E8), 0);
    EXPECT_EQ(find_handler_from_fd(conn), nullptr);
    uint8_t b[2] = {0x3E, 0};
    EXPECT_EQ(send_diag_command(conn, b, 2, PROTOCOL_CAN), -1);
    int again = open(PROTOCOL_CAN, cfg);
    EXPECT_GE(again, 0);
}

TEST_F(CanTest, InvalidFrameDataLengthIsRefused) {
    auto cfg = make_config(0x7E0, 0x7E8, 0, 0, 10);  // not a CAN FD data length
    testing::internal::CaptureStdout();
    EXPECT_EQ(transport_init(PROTOCOL_CANFD, &cfg), -1);
    std::string log = testing::internal::GetCapturedStdout();
    mark_log(log);
    EXPECT_NE(log.find("CANFD Option setting failed"), std::string::npos) << log;
}

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Kept sockets (flashagent keeps them): a closed connection's socket waits, bound and filtered, for
// the next open of its interface and response identifier, which finds it as empty as a new one.
class KeptSocketTest : public CanTest {
  protected:
    void SetUp() override {
        CanTest::SetUp();
        isotp_keep_idle_sockets(1);
    }
    void TearDown() override {
        CanTest::TearDown();
        isotp_keep_idle_sockets(0);
    }
    // The descriptor of a connection opened and closed again (-1 when either failed).
    static int opened_and_closed(can_comm_config &cfg, int proto = PROTOCOL_CAN) {
        int conn = transport_init(proto, &cfg);
        return conn >= 0 && transport_deinit(conn, proto) == 0 ? conn : -1;
    }
    // One single-frame answer from the ECU reaches conn.
    static void expect_answer(int conn) {
        canharness::RawCan ecu("can0", 0x7E0);
        ASSERT_EQ(ecu.send(0x7E8, {0x02, 0x50, 0x01, 0, 0, 0, 0, 0}), 0);
        uint8_t buf[ISOTP_BUF_SIZE];
        uint32_t len = 0;
        ASSERT_EQ(recv_diag_command(conn, buf, &len, 1000, PROTOCOL_CAN), 0);
        EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x50, 0x01}));
    }
};

TEST_F(KeptSocketTest, ReopenTakesTheKeptSocketEmptied) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = opened_and_closed(cfg);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(find_handler(0x7E0, 0x7E8), 0);
    ASSERT_TRUE(descriptor_open(conn));

    mark("a late answer reaches the kept socket");
    {
        canharness::RawCan ecu("can0", 0x7E0);
        ASSERT_EQ(ecu.send(0x7E8, {0x03, 0x7F, 0x22, 0x31, 0, 0, 0, 0}), 0);
        struct pollfd p {conn, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
    }
    int again = open(PROTOCOL_CAN, cfg);
    EXPECT_EQ(again, conn);
    uint8_t buf[ISOTP_BUF_SIZE];
    uint32_t len = 0;
    EXPECT_EQ(recv_diag_command(again, buf, &len, 50, PROTOCOL_CAN), -1);  // nothing from before the open
    expect_answer(again);

    isotp_keep_idle_sockets(0);
    ASSERT_EQ(transport_deinit(again, PROTOCOL_CAN), 0);
    open_.clear();
    EXPECT_FALSE(descriptor_open(again));
}

TEST_F(KeptSocketTest, SocketsThatCannotServeTheNextOpenAreClosed) {
    // CAN FD frames switched on: not kept.
    auto fd_cfg = make_config(0x7E0, 0x7E8, 0, 0, 64);
    int fd_conn = opened_and_closed(fd_cfg, PROTOCOL_CANFD);
    ASSERT_GE(fd_conn, 0);
    EXPECT_FALSE(descriptor_open(fd_conn));

    // Closed with their interface when it goes down or away (as the interface monitor asks).
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = opened_and_closed(cfg);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(descriptor_open(conn));
    isotp_close_idle_sockets("can1");
    EXPECT_TRUE(descriptor_open(conn));
    isotp_close_idle_sockets("can0");
    EXPECT_FALSE(descriptor_open(conn));

    // The interface deleted and made again (a new index) behind the kept socket's back: the next open
    // makes a new socket that works.
    ASSERT_GE(opened_and_closed(cfg), 0);
    ASSERT_EQ(canharness::run_ip({"link", "del", "can0"}), 0);
    ASSERT_EQ(canharness::run_ip({"link", "add", "can0", "type", "veth", "peer", "name", "can0p"}), 0);
    ASSERT_EQ(canharness::run_ip({"link", "set", "can0p", "up"}), 0);
    ASSERT_EQ(canharness::run_ip({"link", "set", "can0", "up"}), 0);
    mark("can0 made again");
    int fresh = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(fresh, 0);
    expect_answer(fresh);
}

}  // namespace
