// The hub as a timed bus (CANHUB_BITRATE=125000:1000000 for this executable): each frame reaches its
// receivers only after its time on the wire, the frames of an interface one after the other.
#include "canharness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using canharness::RawCan;

namespace {

class BusTiming : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canharness::available()) {
            // CTest always starts CAN tests under can-netns: there a missing harness is a fault.
            if (getenv("CAN_TRACE_DIR"))
                FAIL() << "started by CTest, but the CAN harness is missing";
            GTEST_SKIP() << "runs under can-netns";
        }
        const char *rate = getenv("CANHUB_BITRATE");
        if (!rate || std::string(rate) != "125000:1000000")
            GTEST_SKIP() << "needs CANHUB_BITRATE=125000:1000000";
    }
};

// Writes count frames of one kind, numbered in data bytes 0 and 1: 0 or errno.
int send_frames(RawCan &can, uint32_t id, bool fd, uint8_t len, bool brs, int count) {
    for (int i = 0; i < count; ++i) {
        canfd_frame f{};
        f.can_id = id;
        f.len = len;
        f.flags = brs ? CANFD_BRS : 0;
        f.data[0] = static_cast<uint8_t>(i >> 8);
        f.data[1] = static_cast<uint8_t>(i & 0xFF);
        size_t size = fd ? CANFD_MTU : CAN_MTU;
        if (write(can.fd(), &f, size) != static_cast<ssize_t>(size))
            return errno;
    }
    return 0;
}

TEST_F(BusTiming, FramesTakeTheirTimeOnTheWireInOrder) {
    // Bit counts: classic 8 bytes 135 bits; CAN FD 64 bytes 34 nominal + 678 data bits, at 125 kbit/s
    // (and 1 Mbit/s with bit rate switch).
    struct {
        const char *what;
        bool fd;
        uint8_t len;
        bool brs;
        int frames;
        std::chrono::microseconds frame_time;
    } cases[] = {{"classic, 8 bytes", false, 8, false, 20, 1080us},
                 {"CAN FD, 64 bytes, bit rate switch", true, 64, true, 20, 950us},
                 {"CAN FD, 64 bytes, one rate", true, 64, false, 4, 5696us}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawCan tx("can0", 0, c.fd);
        RawCan rx("can0", 0, true);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(send_frames(tx, 0x123, c.fd, c.len, c.brs, c.frames), 0);
        for (int i = 0; i < c.frames; ++i) {
            auto f = rx.recv(2000ms);
            ASSERT_TRUE(f) << "frame " << i;
            ASSERT_EQ(f->fd, c.fd);
            ASSERT_EQ(f->data[0] << 8 | f->data[1], i);
        }
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.frames * c.frame_time);
        EXPECT_FALSE(rx.recv(20ms));
    }
}

TEST_F(BusTiming, WritersShareTheBusAndInterfacesDoNot) {
    ASSERT_EQ(canharness::run_ip({"link", "add", "can1", "type", "veth", "peer", "name", "can1p"}), 0);
    ASSERT_EQ(canharness::set_link("can1", true), 0);
    constexpr int kFrames = 10;
    RawCan a("can0"), b("can0"), other("can1");
    RawCan rx("can0"), rx_other("can1");
    auto start = std::chrono::steady_clock::now();
    int err_b = -1;
    std::thread tb([&] { err_b = send_frames(b, 0x200, false, 8, false, kFrames); });
    ASSERT_EQ(send_frames(a, 0x100, false, 8, false, kFrames), 0);
    tb.join();
    ASSERT_EQ(err_b, 0);
    // can1 is a bus of its own: its single frame does not wait for can0's twenty.
    ASSERT_EQ(send_frames(other, 0x300, false, 8, false, 1), 0);
    auto f = rx_other.recv(2000ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, 0x300u);
    int next_a = 0, next_b = 0;
    while (next_a + next_b < 2 * kFrames) {
        auto g = rx.recv(2000ms);
        ASSERT_TRUE(g) << "after " << next_a << " + " << next_b << " frames";
        int n = g->data[0] << 8 | g->data[1];
        ASSERT_EQ(n, g->id == 0x100 ? next_a++ : next_b++);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kFrames * 1080us);
    EXPECT_EQ(canharness::hub_command("stats"), "ok frames 21 dropped 0 overflows 0");
}

}  // namespace
