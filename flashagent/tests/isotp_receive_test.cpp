// The ISO-TP receiver against an ECU played frame by frame by the test.
#include "can_fixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Sends msg from the ECU side as first and consecutive frames, honouring the tester's flow control.
// wrong_seq_at: index of the consecutive frame that gets a sequence number one too high (0: none).
bool ecu_send(canharness::RawCan &ecu, const Bytes &msg, bool fd, size_t dl, size_t wrong_seq_at = 0) {
    Bytes ff(dl);
    ff[0] = static_cast<uint8_t>(0x10 | (msg.size() >> 8));
    ff[1] = static_cast<uint8_t>(msg.size());
    std::copy(msg.begin(), msg.begin() + static_cast<long>(dl - 2), ff.begin() + 2);
    if (ecu.send(0x7E8, ff, fd) != 0)
        return false;
    size_t pos = dl - 2, index = 0;
    uint8_t sn = 1;
    while (pos < msg.size()) {
        auto fc = ecu.recv(2000ms);
        if (!fc || fc->data.empty() || fc->data[0] != 0x30)
            return false;
        uint8_t bs = fc->data[1];
        for (unsigned n = 0; pos < msg.size() && (bs == 0 || n < bs); ++n) {
            ++index;
            size_t take = std::min(dl - 1, msg.size() - pos);
            uint8_t seq = index == wrong_seq_at ? static_cast<uint8_t>(sn + 1) : sn;
            Bytes cf(dl, 0xAA);
            cf[0] = static_cast<uint8_t>(0x20 | (seq & 0x0F));
            std::copy(msg.begin() + static_cast<long>(pos), msg.begin() + static_cast<long>(pos + take), cf.begin() + 1);
            if (ecu.send(0x7E8, cf, fd) != 0)
                return false;
            if (index == wrong_seq_at)
                return true;
            pos += take;
            sn = static_cast<uint8_t>(sn + 1);
        }
    }
    return true;
}

struct RecvCase {
    const char *name;
    int proto;
    uint8_t tx_dl, bs, stmin;
    size_t len;
    size_t flow_controls;
};

void PrintTo(const RecvCase &c, std::ostream *os) { *os << c.name; }

class IsoTpRecv : public CanTest, public ::testing::WithParamInterface<RecvCase> {};

TEST_P(IsoTpRecv, OneFlowControlPerBlock) {
    const RecvCase &c = GetParam();
    auto cfg = make_config(0x7E0, 0x7E8, c.bs, c.stmin, c.tx_dl);
    int conn = open(c.proto, cfg);
    ASSERT_GE(conn, 0);
    bool fd = c.proto == PROTOCOL_CANFD;
    canharness::RawCan ecu("can0", 0x7E0, fd);
    Bytes msg = counting(c.len, 0x40);
    auto sender = std::async(std::launch::async, [&] { return ecu_send(ecu, msg, fd, fd ? c.tx_dl : 8); });
    uint8_t buf[ISOTP_BUF_SIZE];
    uint32_t len = 0;
    ASSERT_EQ(recv_diag_command(conn, buf, &len, 3000, c.proto), 0);
    EXPECT_TRUE(sender.get());
    ASSERT_EQ(len, c.len);
    EXPECT_EQ(Bytes(buf, buf + len), msg);

    auto fcs = frames_of(0x7E0);
    ASSERT_EQ(fcs.size(), c.flow_controls);
    for (auto &f : fcs)
        EXPECT_EQ(canharness::hex(f.data), canharness::hex({0x30, c.bs, c.stmin, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

INSTANTIATE_TEST_SUITE_P(Blocks, IsoTpRecv,
                         ::testing::Values(RecvCase{"classic_bs0", PROTOCOL_CAN, 8, 0, 0x05, 20, 1},
                                           RecvCase{"classic_bs2", PROTOCOL_CAN, 8, 2, 0xF5, 40, 3},
                                           RecvCase{"classic_4095", PROTOCOL_CAN, 8, 8, 0, 4095, 74},
                                           RecvCase{"fd_bs0", PROTOCOL_CANFD, 64, 0, 0, 4095, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CanTest, WrongSequenceIsRefused) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);
    canharness::RawCan ecu("can0", 0x7E0);
    auto sender = std::async(std::launch::async, [&] { return ecu_send(ecu, counting(30), false, 8, 2); });
    uint8_t buf[ISOTP_BUF_SIZE];
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    int r = recv_diag_command(conn, buf, &len, 3000, PROTOCOL_CAN);
    std::string log = testing::internal::GetCapturedStdout();
    mark_log(log);
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(r, -1);
    EXPECT_NE(log.find("Wrong Sequence received 3 2"), std::string::npos) << log;
}

TEST_F(CanTest, NoGhostMessageAfterCompletedTransfer) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);
    canharness::RawCan ecu("can0", 0x7E0);
    auto sender = std::async(std::launch::async, [&] { return ecu_send(ecu, counting(20), false, 8); });
    uint8_t buf[ISOTP_BUF_SIZE];
    uint32_t len = 0;
    ASSERT_EQ(recv_diag_command(conn, buf, &len, 3000, PROTOCOL_CAN), 0);
    ASSERT_TRUE(sender.get());
    // A stray consecutive frame 1 afterwards is not an empty message.
    ASSERT_EQ(ecu.send(0x7E8, {0x21, 1, 2, 3, 4, 5, 6, 7}), 0);
    len = 12345;
    testing::internal::CaptureStdout();
    EXPECT_EQ(recv_diag_command(conn, buf, &len, 500, PROTOCOL_CAN), -1);
    std::string log = testing::internal::GetCapturedStdout();
    mark_log(log);
    EXPECT_NE(log.find("Wrong frame received"), std::string::npos) << log;
    EXPECT_EQ(len, 12345u);
}

TEST_F(CanTest, MalformedFramesEndTheReceive) {
    struct {
        const char *name;
        Bytes frame;
    } cases[] = {
        {"single frame longer than its frame", {0x07, 1, 2, 3}},
        {"first frame shorter than its data", {0x10, 0x03, 1, 2, 3, 4, 5, 6}},
        {"flow control instead of data", {0x30, 0, 0, 0, 0, 0, 0, 0}},
        {"first frame with an escaped length and nothing after it", {0x10, 0x00}},
    };
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);
    canharness::RawCan ecu("can0", 0x7E0);
    for (auto &c : cases) {
        ASSERT_EQ(ecu.send(0x7E8, c.frame), 0);
        uint8_t buf[ISOTP_BUF_SIZE];
        uint32_t len = 0;
        EXPECT_EQ(recv_diag_command(conn, buf, &len, 1000, PROTOCOL_CAN), -1) << c.name;
    }
}

// An ECU that keeps repeating its first frame never completes a message: the receive still ends at
// its deadline instead of following the ECU for as long as it talks. The first frames come faster
// than the receiver answers them, so the receiver never sees a quiet bus.
TEST_F(CanTest, RepeatedFirstFramesEndAtTheDeadline) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);
    canharness::RawCan ecu("can0", 0x7E0);
    std::atomic<bool> stop{false};
    // True when the receive ended while the ECU was still talking. The ECU talks on until then (a receive
    // that followed it for ever would end the test at its time-out; the bound only ends the talker).
    auto talker = std::async(std::launch::async, [&] {
        auto until = std::chrono::steady_clock::now() + 600s;
        while (std::chrono::steady_clock::now() < until) {
            if (stop)
                return true;
            if (ecu.send(0x7E8, {0x10, 0x14, 1, 2, 3, 4, 5, 6}) != 0)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    });
    uint8_t buf[ISOTP_BUF_SIZE];
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    dbg_level = 4;
    int r = recv_diag_command(conn, buf, &len, 300, PROTOCOL_CAN);
    dbg_level = 0;
    stop = true;
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(talker.get()) << "the receive followed the ECU past its 300 ms";
    EXPECT_NE(log.find("Unable to read tiemout"), std::string::npos) << log;
}

TEST_F(CanTest, ReceiveTimesOut) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);
    uint8_t buf[ISOTP_BUF_SIZE];
    uint32_t len = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(recv_diag_command(conn, buf, &len, 100, PROTOCOL_CAN), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    // At least its 100 ms (a receive that never timed out would end the test at its time-out instead).
    EXPECT_GE(waited, 100ms);
}

}  // namespace
