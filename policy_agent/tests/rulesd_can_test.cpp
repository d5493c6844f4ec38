// rulesd's CAN_DBC callback on a CAN bus (under can-netns): it reads the data bytes of the next frame
// with the block's identifier, and leaves no socket open when the interface cannot be used.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "canharness.h"
#include "rulesd_host.hpp"

namespace {

using namespace std::chrono_literals;

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

struct can_dbc : ::testing::Test {
    policy_agent_handle handle{};
    policy_request request{};
    void SetUp() override {
        if (!canharness::available()) {
            if (getenv("CAN_TRACE_DIR"))
                FAIL() << "started by CTest, but the CAN harness is missing";
            GTEST_SKIP() << "runs under can-netns";
        }
        handle.can_socket = -1;
        request.source = "CAN_DBC";
        request.signal = "SPEED";
        request.interface = "can0";
        request.can_id = 0x1A0;
        request.argument = &handle;
        rulesd::configure({});
    }
};

TEST_F(can_dbc, ReadsTheFrameWithTheBlocksId) {
    canharness::RawCan peer("can0");
    std::atomic<bool> done{false};
    int result = -1;
    std::thread reader([&] {
        result = rulesd::sample_policy_callback(&request);
        done = true;
    });
    // The callback's socket is bound at some point after the call: keep sending until it has read.
    auto end = std::chrono::steady_clock::now() + 3s;
    while (!done && std::chrono::steady_clock::now() < end) {
        peer.send(0x1A1, {9, 9, 9, 9, 9, 9, 9, 9});
        peer.send(0x1A0, {1, 2, 3, 4, 5, 6, 7, 8});
        std::this_thread::sleep_for(5ms);
    }
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(canharness::hex({request.value.frame, request.value.frame + 8}), "01 02 03 04 05 06 07 08");
    EXPECT_EQ(handle.can_socket, -1);
}

TEST_F(can_dbc, UnusableInterfacesLeaveNoSocket) {
    int before = open_descriptors();
    struct {
        const char *iface;
        bool v_prefix;
    } cases[] = {{"can9", false}, {"an0", true}, {"can0-very-long-x", false}, {"can0-very-long", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.iface);
        rulesd::options o;
        o.v_prefix = c.v_prefix;
        rulesd::configure(o);
        request.interface = c.iface;
        EXPECT_EQ(rulesd::sample_policy_callback(&request), 0);
        EXPECT_EQ(handle.can_socket, -1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(can_dbc, NoFrameWithinTheWait) {
    canharness::RawCan peer("can0");
    peer.send(0x1A1, {1});
    EXPECT_EQ(rulesd::read_can_frame(&request, &handle, 200), 0);
    EXPECT_EQ(handle.can_socket, -1);
}

} // namespace
