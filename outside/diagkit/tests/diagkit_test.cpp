// The UDS utility library against the simulated ECU: whole exchanges with the library's own record,
// interface names that are too long, raw frames, and its exported names.
#include "diagkit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "canharness.h"

namespace {

using namespace std::chrono_literals;

class Diagkit : public ::testing::Test {
  protected:
    // Under CTest (CAN_TRACE_DIR set) a missing harness is a failure; a run started by hand only
    // skips.
    void SetUp() override {
        if (!canharness::available()) {
            if (getenv("CAN_TRACE_DIR"))
                FAIL() << "started by CTest, but the CAN harness is missing";
            GTEST_SKIP() << "runs under can-netns";
        }
        std::string dir = canharness::test_dir();
        // The script sets the ids, the DID F190 data and the raw frame that ExchangesAndRawFrames
        // expects; the simulator writes the ready file that the next step waits for.
        std::ofstream(dir + "/ecu.script") << "ids 7E0 7E8\ndid F190 pattern 300 1\nj1939 18FEDA00 20 0102030405060708\n";
        ecu_ = std::make_unique<canharness::Child>(
            std::vector<std::string>{ECUSIM_PATH, "--script", dir + "/ecu.script", "--dir", dir, "--ready", dir + "/ready"},
            dir + "/ecusim.out");
        ASSERT_TRUE(canharness::Child::wait_for_file(dir + "/ready", 10000ms));
        // Level 0 keeps refusal messages on stderr and also sets the transport's level.
        orvix_uds_util_debug_init(0);
    }
    std::unique_ptr<canharness::Child> ecu_;
};

TEST_F(Diagkit, ExchangesAndRawFrames) {
    EXPECT_EQ(transport_interface_availibility("can0", DIAGKIT_PROTOCOL_CAN), 1);
    EXPECT_EQ(transport_interface_status("can0", DIAGKIT_PROTOCOL_CAN), 1);
    EXPECT_EQ(transport_interface_availibility("nocan0", DIAGKIT_PROTOCOL_CAN), 0);

    can_comm_config c{};
    c.req_id = 0x7E0;
    c.resp_id = 0x7E8;
    strcpy(c.ifname, "can0");
    int conn = transport_init(DIAGKIT_PROTOCOL_CAN, &c);
    ASSERT_GE(conn, 0);
    // Overwriting the caller's record right after the open shows that the exchange below runs on
    // the library's own copy.
    memset(&c, 0xAA, sizeof c);  // the library keeps its own copy
    const uint8_t req[] = {0x22, 0xF1, 0x90};
    ASSERT_EQ(send_diag_command(conn, req, sizeof req, DIAGKIT_PROTOCOL_CAN), 3);
    uint8_t buf[DIAGKIT_RECV_SIZE];
    uint32_t len = 0;
    ASSERT_EQ(recv_diag_command(conn, buf, &len, 1000, DIAGKIT_PROTOCOL_CAN), 0);
    ASSERT_EQ(len, 303u);  // multi-frame: 62 F1 90 and 300 bytes
    EXPECT_EQ(buf[0], 0x62);
    EXPECT_EQ(buf[3], 1);
    // The last of the 300 data bytes is compared with 300 truncated to 8 bits, which is 44.
    EXPECT_EQ(buf[302], static_cast<uint8_t>(300));
    EXPECT_EQ(transport_deinit(conn, DIAGKIT_PROTOCOL_CAN), 0);

    // 0x18FEDA00 is above 0x800, so the socket filters on an extended identifier.
    int sock = open_can_port("can0", 0x18FEDA00);
    ASSERT_GE(sock, 0);
    uint8_t data[8] = {};
    uint8_t n = 0;
    // Waits up to 5 s for the frame the simulator sends on that identifier.
    ASSERT_EQ(receive_can_frame(sock, data, &n), 0);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(canharness::hex(std::vector<uint8_t>(data, data + n)), "01 02 03 04 05 06 07 08");
    close(sock);
}

TEST_F(Diagkit, LongInterfaceNamesAreRefused) {
    can_comm_config c{};
    c.req_id = 0x7E0;
    c.resp_id = 0x7E8;
    // With no terminator, name_fits stops scanning at 128 bytes and refuses without reading past
    // the array.
    memset(c.ifname, 'x', sizeof c.ifname);  // no terminator at all
    EXPECT_EQ(transport_init(DIAGKIT_PROTOCOL_CAN, &c), -1);
    // This is one character over kDkfeIfnameMax; the status, availability and raw-port calls below
    // refuse the same name.
    strcpy(c.ifname, "can0can0can0can0");  // 16 characters
    EXPECT_EQ(transport_init(DIAGKIT_PROTOCOL_CAN, &c), -1);
    EXPECT_EQ(transport_interface_availibility("can0can0can0can0", DIAGKIT_PROTOCOL_CAN), 0);
    EXPECT_EQ(open_can_port("can0can0can0can0", 0x100), -1);
    EXPECT_EQ(transport_init(DIAGKIT_PROTOCOL_CAN, nullptr), -1);
}

}  // namespace
