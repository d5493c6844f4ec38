// Shared pieces of the flashing agent's CAN tests: they run under can-netns (interface can0).
#ifndef FLASHAGENT_TESTS_CAN_FIXTURE_H
#define FLASHAGENT_TESTS_CAN_FIXTURE_H

#include "can_transport.h"
#include "canharness.h"
#include "isotp.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Waits for pred, checking every 5 ms: false when limit passes first.
inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline Bytes counting(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

inline can_comm_config make_config(uint32_t req, uint32_t resp, uint8_t bs = 0, uint8_t stmin = 0,
                                   uint8_t tx_dl = 8, const char *ifname = "can0") {
    can_comm_config c{};
    c.req_id = req;
    c.resp_id = resp;
    strncpy(c.ifname, ifname, sizeof c.ifname - 1);
    c.block_size = bs;
    c.stmin = stmin;
    c.tx_dl = tx_dl;
    return c;
}

class CanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canharness::available()) {
            // CTest always starts CAN tests under can-netns: there a missing harness is a fault.
            if (getenv("CAN_TRACE_DIR"))
                FAIL() << "started by CTest, but the CAN harness is missing";
            GTEST_SKIP() << "runs under can-netns";
        }
        dbg_level = 0;
    }
    void TearDown() override {
        for (auto &[conn, proto] : open_)
            transport_deinit(conn, proto);
        open_.clear();
    }
    // Opens a connection that TearDown closes.
    int open(int proto, can_comm_config &cfg) {
        int conn = transport_init(proto, &cfg);
        if (conn >= 0)
            open_.emplace_back(conn, proto);
        return conn;
    }
    // The frames of one identifier in the hub's trace.
    static std::vector<canharness::TraceFrame> frames_of(uint32_t id) {
        std::vector<canharness::TraceFrame> out;
        for (auto &f : canharness::read_trace())
            if (f.id == id)
                out.push_back(f);
        return out;
    }
    // Copies captured log lines into the hub's trace as "# mark" lines, so that a trace shows why a
    // transfer stopped or never started.
    static void mark_log(const std::string &log) {
        std::string line;
        for (size_t i = 0; i <= log.size(); ++i) {
            if (i < log.size() && log[i] != '\n') {
                if (log[i] == '\x1b') {
                    while (i < log.size() && log[i] != 'm')
                        ++i;
                } else {
                    line += log[i];
                }
                continue;
            }
            if (!line.empty())
                canharness::hub_command("mark log: " + line);
            line.clear();
        }
    }
    static void mark(const std::string &text) { canharness::hub_command("mark " + text); }
    std::vector<std::pair<int, int>> open_;
};

#endif
