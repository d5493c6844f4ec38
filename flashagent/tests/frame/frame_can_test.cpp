// The agent frame on the CAN hub against ecusim: version reads by UDS and J1939, the stored version
// during an install, the NM frame of the first operation, and the interface monitor.
#include "frame_fixture.h"

#include <linux/can.h>

#include <thread>

namespace {

// Each UdsCase gives ecusim's script, the entry's config elements, the expected return code and
// version, and a text the read must log, or nullptr for none. Two DIDs in one SEQ join their
// records into "ABCD", and hex records come back as hex text. Pending answers are waited through.
// A negative answer, even one after a pending answer, makes the read return -1 with no version.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdsRead,
    ::testing::Values(
        UdsCase{"ascii", "did F189 ascii \"1.05\"\n", kF189, 0, "1.05", "Reading version using UDS"},
        UdsCase{"bytes_in_hex", "did F189 hex 0102\n", kF189, 0, "0102", nullptr},
        UdsCase{"two_dids_concatenate", "did F189 ascii \"AB\"\ndid F18A ascii \"CD\"\n",
                "<VERSION-LENGTH>10</VERSION-LENGTH><GET-VERSION><UDS><SEQ>22F189F18A</SEQ></UDS></GET-VERSION>", 0,
                "ABCD", nullptr},
        UdsCase{"pending_waited_through", "did F189 ascii \"1.05\"\npending 22 3 100\n", kF189, 0, "1.05",
                "requestCorrectlyReceived-ResponsePending"},
        UdsCase{"negative_answer", "nrc 22 33\n", kF189, -1, "", "Negative Response 22"},
        UdsCase{"negative_answer_after_pending", "pending 22 1 20\nnrc 22 31\n", kF189, -1, "", "Negative Response 22"}),
    [](const auto &info) { return std::string(info.param.name); });

// Four entries on can0: a, b and c name the group grp and d names none, so one group node with
// three members is built. The update agent registers the entries in file order.
TEST_F(FrameTest, StartRegistersEveryEcuAndGroups) {
    dbg_level = 3;
    std::string cfg = "<r>";
    for (const char *n : {"a", "b", "c", "d"})
        cfg += std::string("<config><mode>CAN</mode><name>") + n + "</name><candev>can0</candev>" +
               (n[0] == 'd' ? "" : "<ATOMIC-UPDATE>grp</ATOMIC-UPDATE>") + "</config>";
    ASSERT_TRUE(start(cfg + "</r>")) << log_;
    EXPECT_EQ(ua_standin::registered(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(ua_standin::install_on_same_version());
    ASSERT_NE(handle_->groups, nullptr);
    EXPECT_STREQ(handle_->groups->name, "grp");
    EXPECT_EQ(handle_->groups->members, 3);
    EXPECT_EQ(handle_->groups->next, nullptr);
    EXPECT_NE(log_.find("Counter: 3"), std::string::npos) << log_;
    // An entry given no cache directory gets /tmp/cache/, and a new entry starts in UPDATE_NONE.
    EXPECT_STREQ(ecu(2)->cache_dir, "/tmp/cache/");
    EXPECT_EQ(ecu(3)->state, UPDATE_NONE);

    // A read of a name that no entry has fails, and the log names it.
    Read unknown = read("nobody");
    EXPECT_EQ(unknown.rc, -1);
    EXPECT_NE(unknown.log.find("Can't find ECU with nobody handler"), std::string::npos) << unknown.log;
    // The fixed slots.
    EXPECT_EQ(ecu_routines.slot[1](nullptr), 0);
    EXPECT_EQ(ecu_routines.slot[2](nullptr), 2);
    EXPECT_EQ(ecu_routines.slot[6](nullptr), 1);
    EXPECT_EQ(ecu_routines.slot[3], &uds_ua_install);
    ua_presence here{0, 1};
    EXPECT_EQ(ecu_routines.slot[10](&here), 0);
    EXPECT_EQ(ecu_routines.slot[10](nullptr), -1);

    // After stop(), a read of a known name fails until the next start.
    stop();
    Read after = read("a");
    EXPECT_EQ(after.rc, -1);
    EXPECT_NE(after.log.find("Handler Not initialized yet"), std::string::npos);
}

// A failing agent init makes uds_updateagent_init return nullptr. A file whose only mode is
// lower-case fails to parse, so start() fails too.
TEST_F(FrameTest, FailedStartsReleaseEverything) {
    ua_standin::reset();
    ua_standin::set_init_result(-1);
    std::string path = canharness::test_dir() + "/config.xml";
    std::ofstream(path) << one_ecu(kF189);
    testing::internal::CaptureStdout();
    EXPECT_EQ(uds_updateagent_init(path.c_str(), &ua_cfg_), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ua_init failed"), std::string::npos);
    EXPECT_FALSE(start("<r><config><mode>can</mode></config></r>"));
    EXPECT_NE(log_.find("Parsing failed"), std::string::npos) << log_;
}

TEST_F(FrameTest, InstallInProgressAnswersTheStoredVersionWithoutTraffic) {
    EcuSim sim("ids 7E0 7E8\ndid F189 ascii \"1.05\"\n");
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(start(one_ecu(std::string(kF189) +
                              "<NM><NM-FRAME>0102030405060708</NM-FRAME><TIME-PERIOD>1</TIME-PERIOD><NM-CANID>500</NM-CANID></NM>")));
    // An entry in UPDATE_IN_PROGRESS answers a read from its stored version text. No frame reaches
    // the bus, its connection is left as set, and its NM frame is kept for a later read.
    ecu()->state = UPDATE_IN_PROGRESS;
    strcpy(ecu()->version, "0.99");
    ecu()->conn = 1234;  // stands for the install's live connection
    Read r = read();
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.version, "0.99");
    EXPECT_EQ(ecu()->conn, 1234);
    EXPECT_NE(ecu()->nm, nullptr);  // not consumed
    EXPECT_TRUE(canharness::read_trace().empty());
    // Put back to idle values before the fixture stops the frame.
    ecu()->conn = -1;
    ecu()->state = UPDATE_NONE;
}

// NM-CANID 800 is above 0x7FF, the last 11-bit identifier, so the NM frame goes out with
// CAN_EFF_FLAG. The nine given bytes are cut to eight, and the one read sends the frame once.
TEST_F(FrameTest, NmFrameGoesOutExtendedAboveTheStandardRange) {
    EcuSim sim("ids 7E0 7E8\ndid F189 ascii \"1.05\"\n");
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(start(one_ecu(std::string(kF189) +
                              "<NM><NM-FRAME>A1A2A3A4A5A6A7A8FF</NM-FRAME><TIME-PERIOD>1</TIME-PERIOD><NM-CANID>800</NM-CANID></NM>")));
    EXPECT_EQ(read().rc, 0);
    auto nm = frames_of(0x800 | CAN_EFF_FLAG);
    ASSERT_EQ(nm.size(), 1u);
    EXPECT_EQ(canharness::hex(nm[0].data), "A1 A2 A3 A4 A5 A6 A7 A8");
    EXPECT_TRUE(frames_of(0x800).empty());
    EXPECT_EQ(ecu()->nm, nullptr);  // used up by the first read
}

TEST_F(FrameTest, J1939VersionFromThePeriodicFrame) {
    EcuSim sim("ids 7E0 7E8\nj1939 18FEDA00 20 3102302E0535FF00\n");
    ASSERT_TRUE(sim.ready());
    const struct {
        const char *positions;
        int length;
        const char *version;
    } cases[] = {{"0:3::5", 8, "1.5"}, {"1:6:9", 3, "02ff00"}};
    // The same periodic frame is read at different BYTE_NO positions and lengths. stop() ends each
    // round so that the next start() builds its records anew.
    for (auto c : cases) {
        ASSERT_TRUE(start(one_ecu("<VERSION-LENGTH>" + std::to_string(c.length) +
                                  "</VERSION-LENGTH><GET-VERSION><J1939><CANID>18FEDA00</CANID><BYTE_NO>" + c.positions +
                                  "</BYTE_NO></J1939></GET-VERSION>")));
        Read r = read();
        EXPECT_EQ(r.rc, 0) << r.log;
        EXPECT_EQ(r.version, c.version) << c.positions;
        stop();
    }
}

TEST_F(FrameTest, MonitorFollowsTheInterface) {
    EcuSim sim("ids 7E0 7E8\ndid F189 ascii \"1.05\"\n");
    ASSERT_TRUE(sim.ready());
    dbg_level = 2;
    ASSERT_TRUE(start(one_ecu(kF189)));
    EXPECT_EQ(read().version, "1.05");

    // With the link down, the read fails and hands the same text to the update agent as the
    // package's message.
    ASSERT_EQ(canharness::set_link("can0", false), 0);
    Read down = read();
    EXPECT_EQ(down.rc, -1);
    EXPECT_NE(down.log.find("Transport is down, please make sure that interface is UP before communication starts"),
              std::string::npos)
        << down.log;
    EXPECT_EQ(ua_standin::custom_message("pkg"),
              "Transport is down, please make sure that interface is UP before communication starts");

    ASSERT_EQ(canharness::run_ip({"link", "del", "can0"}), 0);
    // Deleting can0 clears the entry's established flag once the monitor sees it, and reads then
    // fail.
    ASSERT_TRUE(eventually([&] { return flag_get(ecu()->established) == 0; }));
    EXPECT_EQ(read().rc, -1);
    // can0 comes back as one end of a veth pair with can0p. Both ends are brought up so the
    // monitor can mark the link up and the connection established.
    ASSERT_EQ(canharness::run_ip({"link", "add", "can0", "type", "veth", "peer", "name", "can0p"}), 0);
    ASSERT_EQ(canharness::run_ip({"link", "set", "can0p", "up"}), 0);
    ASSERT_EQ(canharness::run_ip({"link", "set", "can0", "up"}), 0);
    // The monitor probes the ECU's connection on the interface that came up, and leaves nothing open.
    ASSERT_TRUE(eventually([&] { return flag_get(ecu()->established) == 1 && flag_get(ecu()->link_up) == 1; }));
    // Opening the ECU's identifiers here succeeds, which shows the monitor's probe left no
    // connection bound to them.
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = transport_init(PROTOCOL_CAN, &cfg);
    EXPECT_GE(conn, 0);
    transport_deinit(conn, PROTOCOL_CAN);

    // A new simulator answering 1.06 shows the read now runs on the recreated interface.
    EcuSim again("ids 7E0 7E8\ndid F189 ascii \"1.06\"\n");
    ASSERT_TRUE(again.ready());
    Read r = read();
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.version, "1.06");
}

TEST_F(FrameTest, MonitorLeavesTheConnectionOfAnInstallAlone) {
    // ecu1 on can0 is being flashed; ecu2 on can1 shows when the monitor has seen both deletions.
    ASSERT_EQ(canharness::run_ip({"link", "add", "can1", "type", "veth", "peer", "name", "can1p"}), 0);
    ASSERT_EQ(canharness::run_ip({"link", "set", "can1", "up"}), 0);
    ASSERT_TRUE(start("<r><config><mode>CAN</mode><name>ecu1</name><ReqID>7E0</ReqID><RespID>7E8</RespID>"
                      "<candev>can0</candev></config><config><mode>CAN</mode><name>ecu2</name><ReqID>7E1</ReqID>"
                      "<RespID>7E9</RespID><candev>can1</candev></config></r>"));
    auto cfg = make_config(0x7E0, 0x7E8);
    int install_conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(install_conn, 0);
    ecu(0)->conn = install_conn;
    ecu(0)->state = UPDATE_IN_PROGRESS;
    flag_set(ecu(0)->established, 1);
    flag_set(ecu(1)->established, 1);
    // can1 is deleted after can0, so once ecu2's flag has dropped the monitor has seen both
    // deletions. By then ecu1's install connection and flag must still be as set.
    ASSERT_EQ(canharness::run_ip({"link", "del", "can0"}), 0);
    ASSERT_EQ(canharness::run_ip({"link", "del", "can1"}), 0);
    ASSERT_TRUE(eventually([&] { return flag_get(ecu(1)->established) == 0; }));
    EXPECT_EQ(ecu(0)->conn, install_conn);
    EXPECT_EQ(flag_get(ecu(0)->established), 1);
    ecu(0)->conn = -1;  // the test closes it
    ecu(0)->state = UPDATE_NONE;
}

TEST_F(FrameTest, AnswerWithoutTheFirstDid) {
    // An ECU that answers a two-DID request with the second record only (a test peer in place of
    // ecusim, which refuses such requests whole).
    canharness::RawCan peer("can0", 0x7E0);
    ASSERT_TRUE(start(one_ecu("<VERSION-LENGTH>4</VERSION-LENGTH><GET-VERSION><UDS><SEQ>22F189F18A</SEQ></UDS>"
                              "</GET-VERSION>")));
    // The peer answers only a request that starts with the single frame 05 22 F1 89 F1 8A. Its
    // answer is a single frame carrying 62 F1 8A and the record "21", padded with AA. Any other
    // request, or none within 3 s, gets no answer.
    std::thread ecu([&] {
        auto request = peer.recv(3000ms);
        if (request && canharness::hex(request->data).rfind("05 22 F1 89 F1 8A", 0) == 0)
            peer.send(0x7E8, {0x05, 0x62, 0xF1, 0x8A, '2', '1', 0xAA, 0xAA});
    });
    dbg_level = 2;
    Read r = read();
    ecu.join();
    // The missing F189 record is logged, and the version comes from the F18A record alone.
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.version, "21");
    EXPECT_NE(r.log.find("No Data Record for F189 DID"), std::string::npos) << r.log;
}

}  // namespace
