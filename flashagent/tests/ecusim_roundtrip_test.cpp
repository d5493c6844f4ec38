// The transport against the simulated ECU: whole UDS exchanges, the longest messages both ways,
// and J1939 broadcasts read through the link layer.
#include "ecusim_fixture.h"

#include <poll.h>

#include <atomic>

namespace {

uint32_t crc32(const Bytes &b) {
    uint32_t c = 0xFFFFFFFF;
    for (uint8_t v : b) {
        c ^= v;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

struct Mode {
    const char *name;
    int proto;
    const char *ecu_lines;  // the ECU's frame settings
    uint8_t bs = 0, stmin = 0;  // the tester's flow control
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

class EcuRoundTrip : public CanTest, public ::testing::WithParamInterface<Mode> {
  protected:
    // One request and its answer, waiting out "response pending".
    Bytes exchange(int conn, const Bytes &req) {
        EXPECT_EQ(send_diag_command(conn, req.data(), static_cast<uint32_t>(req.size()), GetParam().proto),
                  static_cast<int>(req.size()));
        uint8_t buf[ISOTP_BUF_SIZE];
        for (;;) {
            uint32_t len = 0;
            if (recv_diag_command(conn, buf, &len, 2000, GetParam().proto) != 0)
                return {};
            Bytes answer(buf, buf + len);
            if (answer.size() == 3 && answer[0] == 0x7F && answer[2] == 0x78)
                continue;
            return answer;
        }
    }
};

TEST_P(EcuRoundTrip, LongestMessagesBothWays) {
    EcuSim sim(std::string("ids 7E0 7E8\n") + GetParam().ecu_lines +
               "timing 50 5000\n"
               "did F190 ascii \"WVWZZZ1JZXW000001\"\n"
               "did F1A0 pattern 4092 00\n"
               "memory 00010000 2000\n"
               "maxblock 4095\n"
               "routine FF01 crc\n"
               "pending 34 2\n");
    ASSERT_TRUE(sim.ready());
    auto cfg = make_config(0x7E0, 0x7E8, GetParam().bs, GetParam().stmin, 64);
    int conn = open(GetParam().proto, cfg);
    ASSERT_GE(conn, 0);

    EXPECT_EQ(canharness::hex(exchange(conn, {0x10, 0x03})), "50 03 00 32 01 F4");
    Bytes vin = exchange(conn, {0x22, 0xF1, 0x90});
    EXPECT_EQ(std::string(vin.begin() + 3, vin.end()), "WVWZZZ1JZXW000001");

    Bytes big = exchange(conn, {0x22, 0xF1, 0xA0});  // 4095 bytes: 62 F1 A0 + 4092
    ASSERT_EQ(big.size(), 4095u);
    EXPECT_EQ(Bytes(big.begin() + 3, big.end()), counting(4092));

    Bytes image = counting(4093, 0x33);
    EXPECT_EQ(canharness::hex(exchange(conn, {0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xFD})),
              "74 20 0F FF");
    Bytes transfer{0x36, 0x01};
    transfer.insert(transfer.end(), image.begin(), image.end());
    ASSERT_EQ(transfer.size(), 4095u);
    EXPECT_EQ(canharness::hex(exchange(conn, transfer)), "76 01");
    EXPECT_EQ(canharness::hex(exchange(conn, {0x37})), "77");
    uint32_t crc = crc32(image);
    EXPECT_EQ(canharness::hex(exchange(conn, {0x31, 0x01, 0xFF, 0x01, static_cast<uint8_t>(crc >> 24),
                                              static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                                              static_cast<uint8_t>(crc)})),
              "71 01 FF 01 00");

    ASSERT_EQ(sim.stop(), 0);
    std::string memory = sim.memory();
    ASSERT_EQ(memory.size(), 0x2000u);
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 4093), image);
    EXPECT_EQ(static_cast<uint8_t>(memory[4093]), 0xFF);
    std::string log = sim.log();
    EXPECT_NE(log.find("3400440001000000000FFD -> 7F3478 | 7F3478 | 74200FFF"), std::string::npos) << log;
    EXPECT_NE(log.find("3101FF01"), std::string::npos) << log;

    if (GetParam().proto == PROTOCOL_CANFD) {
        // CAN FD: first frames of 64 bytes in one 72-byte write, with the length in the length byte.
        bool saw = false;
        for (auto &f : frames_of(0x7E0))
            if (f.fd && f.len == 64 && f.data[0] == 0x1F && f.data[1] == 0xFF)
                saw = true;
        EXPECT_TRUE(saw);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EcuRoundTrip,
                         ::testing::Values(Mode{"classic", PROTOCOL_CAN, "fd off\n"},
                                           Mode{"fd", PROTOCOL_CANFD, "fd on 64\n"},
                                           // Both sides pace: blocks of 4 and 200 us towards the ECU,
                                           // blocks of 8 and 100 us towards the tester.
                                           Mode{"classic_paced", PROTOCOL_CAN, "fd off\nfc 4 F2\n", 8, 0xF1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The flow statuses an ECU answers a first frame with: WAIT holds the consecutive frames back until its
// continue-to-send, OVERFLOW ends the transfer before any of them, endless WAITs end it too.
// In the kinds: F first frame, C consecutive frame; the ECU's flow control K continue, W wait, O overflow.
TEST_F(CanTest, FlowStatusWaitAndOverflowFromTheEcu) {
    struct {
        const char *name;
        const char *status;
        std::string kinds;
    } cases[] = {
        {"three WAITs, then continue", "fcstatus wait 3\n", "FWWWKC"},
        {"OVERFLOW", "fcstatus overflow\n", "FO"},
        {"more WAITs than the bound", "fcstatus wait 17 5\n", "F" + std::string(17, 'W') + "K"},
    };
    const Bytes req{0x22, 0xF1, 0x90, 0xF1, 0x90, 0xF1, 0x90, 0xF1, 0x90, 0xF1, 0x90};  // two frames
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        mark(c.name);
        EcuSim sim(std::string("ids 7E0 7E8\ndid F190 ascii \"V1\"\n") + c.status);
        ASSERT_TRUE(sim.ready());
        auto cfg = make_config(0x7E0, 0x7E8);
        int conn = open(PROTOCOL_CAN, cfg);
        ASSERT_GE(conn, 0);
        const bool sent = c.kinds.back() == 'C';
        int r = send_diag_command(conn, req.data(), static_cast<uint32_t>(req.size()), PROTOCOL_CAN);
        EXPECT_EQ(r, sent ? static_cast<int>(req.size()) : -1);
        if (sent) {
            uint8_t buf[ISOTP_BUF_SIZE];
            uint32_t len = 0;
            EXPECT_EQ(recv_diag_command(conn, buf, &len, 2000, PROTOCOL_CAN), 0);
        }
        ASSERT_EQ(sim.stop(), 0);
        EXPECT_EQ(sim.log().find("22F190F190") != std::string::npos, sent) << sim.log();
        std::string kinds;
        for (auto &f : canharness::read_trace()) {
            if (f.id == 0x7E8 && (f.data[0] >> 4) == 3)
                kinds += "KWO"[std::min(f.data[0] & 0x0F, 2)];
            else if (f.id == 0x7E0 && (f.data[0] >> 4) == 1)
                kinds += 'F';
            else if (f.id == 0x7E0 && (f.data[0] >> 4) == 2)
                kinds += 'C';
        }
        ASSERT_NE(kinds.rfind('F'), std::string::npos);
        EXPECT_EQ(kinds.substr(kinds.rfind('F')), c.kinds);
        transport_deinit(conn, PROTOCOL_CAN);
        open_.clear();
    }
}

TEST_F(CanTest, J1939BroadcastReadThroughTheLinkLayer) {
    EcuSim sim("ids 7E0 7E8\nj1939 18FEDA00 20 0102030405060708\n");
    ASSERT_TRUE(sim.ready());
    int sock = open_can_port("can0", 0x18FEDA00);
    ASSERT_GE(sock, 0);
    uint8_t data[64] = {0};
    uint8_t len = 0;
    ASSERT_EQ(rx_canll(sock, data, &len), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(Bytes(data, data + len), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    close(sock);
}

// The filter holds from the port's first frame on: ports opened while another identifier fills the
// bus never hold one of its frames.
TEST_F(CanTest, AFilteredPortNeverHoldsAnotherIdentifier) {
    std::atomic<bool> stop{false};
    std::thread other([&] {
        canharness::RawCan tx("can0");
        while (!stop.load()) {
            (void)tx.send(0x7E8, {1, 2, 3, 4, 5, 6, 7, 8});
            std::this_thread::sleep_for(50us);
        }
    });
    int stray = 0;
    for (int i = 0; i < 100; ++i) {
        int sock = open_can_port("can0", 0x18FEDB00);
        ASSERT_GE(sock, 0);
        pollfd p{sock, POLLIN, 0};
        stray += poll(&p, 1, 2) > 0;
        close(sock);
    }
    stop = true;
    other.join();
    EXPECT_EQ(stray, 0);
}

}  // namespace
