// libflashecu started in-process on a configuration written into the test's directory, with the
// update-agent calls answered by ua_standin and an ECU simulated by ecusim.
#ifndef FLASHAGENT_TESTS_FRAME_FIXTURE_H
#define FLASHAGENT_TESTS_FRAME_FIXTURE_H

#include "../ecusim_fixture.h"
#include "flashecu_internal.h"
#include "ua_standin.h"


// One CAN ECU "ecu1" on can0, 7E0/7E8, with the given elements.
inline std::string one_ecu(const std::string &elements) {
    return "<ecus><config><mode>CAN</mode><name>ecu1</name><ReqID>7E0</ReqID><RespID>7E8</RespID>"
           "<candev>can0</candev>" +
           elements + "</config></ecus>";
}

class FrameTest : public CanTest {
  protected:
    void TearDown() override {
        stop();
        CanTest::TearDown();
    }
    // Starts the library on the configuration text; the start's log lines land in log_.
    bool start(const std::string &config) {
        ua_standin::reset();
        std::string path = canharness::test_dir() + "/config.xml";
        std::ofstream(path) << config;
        ua_cfg_.cache_dir = "/tmp/cache/";
        testing::internal::CaptureStdout();
        handle_ = uds_updateagent_init(path.c_str(), &ua_cfg_);
        log_ = testing::internal::GetCapturedStdout();
        return handle_ != nullptr;
    }
    void stop() {
        if (handle_)
            uds_updateagent_deinit(handle_);
        handle_ = nullptr;
    }
    ecu_config *ecu(int i = 0) {
        ecu_config *e = handle_->ecus;
        while (e && i--)
            e = e->next;
        return e;
    }
    struct Read {
        int rc;
        std::string version, log;
    };
    // Routine slot 0 as libagentcore calls it.
    Read read(const char *type = "ecu1", const char *package = "pkg") {
        ua_request req{type, package, nullptr, nullptr, nullptr, 0};
        testing::internal::CaptureStdout();
        int rc = ecu_routines.slot[0](&req);
        std::string log = testing::internal::GetCapturedStdout();
        mark_log(log);
        return {rc, req.version ? req.version : "<none>", log};
    }
    uds_agent_handle *handle_ = nullptr;
    ua_config ua_cfg_{};
    std::string log_;
};

inline const char kF189[] = "<VERSION-LENGTH>4</VERSION-LENGTH><GET-VERSION><UDS><SEQ>22F189</SEQ></UDS></GET-VERSION>";

// Version reads by UDS: the ECU's script, the configuration, and what the read answers and logs.
struct UdsCase {
    const char *name;
    const char *script;    // ecusim lines after the identifiers
    const char *elements;  // configuration elements after candev
    int rc;
    const char *version;
    const char *log;  // a line the read logs, or nullptr
};

inline void PrintTo(const UdsCase &c, std::ostream *os) { *os << c.name; }

class UdsRead : public FrameTest, public ::testing::WithParamInterface<UdsCase> {};

TEST_P(UdsRead, AnswersTheVersion) {
    const UdsCase &c = GetParam();
    EcuSim sim(std::string("ids 7E0 7E8\n") + c.script);
    ASSERT_TRUE(sim.ready());
    dbg_level = 2;
    ASSERT_TRUE(start(one_ecu(c.elements))) << log_;
    Read r = read();
    EXPECT_EQ(r.rc, c.rc) << r.log;
    if (c.rc == 0) {
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(ua_standin::rollbacks(), std::vector<std::string>{"pkg"});
        EXPECT_EQ(ua_standin::custom_message("pkg"), "");
    } else {
        EXPECT_EQ(ua_standin::custom_message("pkg"), "Not able to read version from the ECU");
        EXPECT_STREQ(ecu()->version, "");
        EXPECT_TRUE(ua_standin::rollbacks().empty());
    }
    if (c.log) {
        EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
    }
    // Nothing stays open: the same identifiers can be opened again.
    auto cfg = make_config(0x7E0, 0x7E8);
    EXPECT_GE(open(PROTOCOL_CAN, cfg), 0);
}

#endif
