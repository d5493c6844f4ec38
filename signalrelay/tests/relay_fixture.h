// The fleet diagnostics agent end to end under can-netns: an in-process broker, signalrelay as a
// process with the "/QNODE/UDS" identity, simulated ECUs, and the caller "/SOVD/DIAG" on the bus.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "bus_fixture.h"
#include "canharness.h"

namespace srtest {

using namespace dtntest;
using namespace std::chrono_literals;

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One simulated ECU in a directory of its own below the test's directory.
class Ecu {
  public:
    Ecu(const std::string &name, const std::string &script) : dir_(canharness::test_dir() + "/" + name) {
        fs::create_directories(dir_);
        std::ofstream(dir_ + "/ecu.script") << script;
        child_ = std::make_unique<canharness::Child>(
            std::vector<std::string>{ECUSIM_PATH, "--script", dir_ + "/ecu.script", "--dir", dir_, "--ready", dir_ + "/ready"},
            dir_ + "/ecusim.out");
        ready_ = canharness::Child::wait_for_file(dir_ + "/ready", 10000ms);
    }
    bool ready() const { return ready_; }
    // Stops the simulator and returns its request log.
    std::string requests() {
        child_->stop();
        return slurp(dir_ + "/requests.log");
    }

  private:
    std::string dir_;
    std::unique_ptr<canharness::Child> child_;
    bool ready_ = false;
};

// The request envelope around body (JSON members without braces).
inline std::string query(const std::string &id, const std::string &body) {
    return R"({"type":"orvix.fleetwise-query","reply-id":")" + id + R"(","body":{)" + body + "}}";
}

inline const char *const kEngineCan =
    R"("mode":"CAN","can":{"ifname":"can0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8","st-min":"0x00","bsize":"0x00","func-addr":"0x7DF"})";

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canharness::available()) {
            if (getenv("CAN_TRACE_DIR"))
                FAIL() << "started by CTest, but the CAN harness is missing";
            GTEST_SKIP() << "runs under can-netns";
        }
        {
            // The certificate tool runs without the CAN preload (and its sanitizer runtime).
            const char *pre = getenv("LD_PRELOAD");
            std::string saved = pre ? pre : "";
            unsetenv("LD_PRELOAD");
            pki();
            if (pre)
                setenv("LD_PRELOAD", saved.c_str(), 1);
        }
        broker_ = std::make_unique<BrokerThread>(pki());
        caller = std::make_unique<Peer>(pki(), "caller");
        ASSERT_TRUE(caller->start(broker_->url()));
    }
    void TearDown() override {
        relay_.reset();
        caller.reset();
        broker_.reset();
    }

    // Starts signalrelay and waits until it is on the bus.
    void start_relay(const std::string &secalgo_dir = SECALGO_DIR) {
        setenv("SIGNALRELAY_SECALGO_DIR", secalgo_dir.c_str(), 1);
        relay_out = canharness::test_dir() + "/relay.out";
        relay_ = std::make_unique<canharness::Child>(
            std::vector<std::string>{SIGNALRELAY_BIN, "-k", (pki() / "agent").string(), "-u", "127.0.0.1", "-b",
                                     std::to_string(broker_->port())},
            relay_out);
        ASSERT_TRUE(eventually([&] { return slurp(relay_out).find("Orvix Bus connection: running") != std::string::npos; }))
            << slurp(relay_out);
    }

    // Sends one request and waits for `replies` more messages; returns the new ones, parsed.
    std::vector<json_ptr> ask(const std::string &id, const std::string &body, size_t replies = 1,
                              std::chrono::milliseconds limit = 120s) {
        size_t before = caller->messages().size();
        EXPECT_TRUE(caller->send(QM7BUS_ADDR_UA, "/QNODE/UDS", query(id, body), true));
        EXPECT_TRUE(caller->wait_messages(before + replies, limit)) << slurp(relay_out);
        std::vector<json_ptr> out;
        auto all = caller->messages();
        for (size_t i = before; i < all.size(); ++i)
            out.emplace_back(json_tokener_parse(all[i].data.c_str()));
        return out;
    }
    // The body of a routine for the engine (0x7E0) whose first command waits `timer` seconds before the
    // second.
    static std::string timed_routine(unsigned timer) {
        return std::string(R"("targetAddress":"0x7E0",)") + kEngineCan +
               R"(,"routine":{"commands":[{"service":"0x10","subfn":"0x03","timer":")" + std::to_string(timer) +
               R"("},{"service":"0x31","subfn":"0x01","data":"FF00"}]})";
    }
    // Sends the engine a timed_routine and returns once its first command was answered, so that the
    // routine is set aside; the number of messages the caller had before.
    size_t start_parked_routine(const std::string &id, unsigned timer) {
        size_t before = caller->messages().size();
        EXPECT_TRUE(caller->send(QM7BUS_ADDR_UA, "/QNODE/UDS", query(id, timed_routine(timer)), true));
        EXPECT_TRUE(eventually([] { return !frames_of(0x7E8).empty(); }));
        return before;
    }
    // The body of a reply, compact.
    static std::string body_of(const json_ptr &reply) {
        json_object *body = nullptr;
        if (!reply || !json_object_object_get_ex(reply.get(), "body", &body))
            return "<no body>";
        return compact(body);
    }
    // Frames of one identifier on the trace, as hex texts of their data.
    static std::vector<std::string> frames_of(uint32_t id) {
        std::vector<std::string> out;
        for (auto &f : canharness::read_trace())
            if ((f.id & 0x1FFFFFFF) == id)
                out.push_back(canharness::hex(f.data));
        return out;
    }

    std::unique_ptr<BrokerThread> broker_;
    std::unique_ptr<Peer> caller;
    std::unique_ptr<canharness::Child> relay_;
    std::string relay_out;
};

}  // namespace srtest
