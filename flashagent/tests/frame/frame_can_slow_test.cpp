// The agent frame's cases that wait seconds: reads that wait out silent ECUs, the NM frame every second during a long first read and
// never after it, and a J1939 identifier that nobody sends.
#include "frame_fixture.h"

#include <atomic>

namespace {

INSTANTIATE_TEST_SUITE_P(
    Silences, UdsRead,
    ::testing::Values(UdsCase{"one_silence_resent", "did F189 ascii \"1.05\"\nsilent 22 1\n", kF189, 0, "1.05",
                              "No response.. Retrying one more time.."},
                      UdsCase{"two_silences_fail", "did F189 ascii \"1.05\"\nsilent 22 2\n", kF189, -1, "",
                              "Receiving diag command failed"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FrameTest, NmFrameDuringTheFirstReadOnly) {
    // Pending answers 600 ms apart keep the read going for about three seconds, well inside the
    // agent's one second wait for each answer even on a loaded machine.
    EcuSim sim("ids 7E0 7E8\ndid F189 ascii \"1.05\"\npending 22 5 600\n");
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(start(one_ecu("<VERSION-LENGTH>4</VERSION-LENGTH><GET-VERSION><UDS><SEQ>22F189</SEQ></UDS></GET-VERSION>"
                              "<NM><NM-FRAME>0102030405060708</NM-FRAME><TIME-PERIOD>1</TIME-PERIOD>"
                              "<NM-CANID>500</NM-CANID></NM>")));
    mark("first read");
    EXPECT_EQ(read().rc, 0);
    auto nm = frames_of(0x500);
    auto requests = frames_of(0x7E0);
    ASSERT_GE(nm.size(), 3u);
    ASSERT_LE(nm.size(), 4u);
    ASSERT_FALSE(requests.empty());
    EXPECT_LE(nm[0].us, requests[0].us);  // at the start of the read
    EXPECT_EQ(nm[0].len, 8u);
    EXPECT_EQ(canharness::hex(nm[0].data), "01 02 03 04 05 06 07 08");
    for (size_t i = 1; i < nm.size(); ++i)
        EXPECT_NEAR(static_cast<double>(nm[i].us - nm[i - 1].us), 1e6, 1.5e5);

    mark("second read");
    EXPECT_EQ(read().rc, 0);
    EXPECT_EQ(frames_of(0x500).size(), nm.size());
}

TEST_F(FrameTest, J1939SilentIdentifierFails) {
    EcuSim sim("ids 7E0 7E8\nj1939 18FEDA00 20 0102030405060708\n");
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(start(one_ecu("<GET-VERSION><J1939><CANID>18FEDB00</CANID><BYTE_NO>0</BYTE_NO></J1939></GET-VERSION>")));
    auto begin = std::chrono::steady_clock::now();
    Read r = read();
    EXPECT_EQ(r.rc, -1);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 4900ms);
    EXPECT_NE(r.log.find("Unable to read Version"), std::string::npos) << r.log;
    EXPECT_EQ(ua_standin::custom_message("pkg"), "Not able to read version from the ECU");
}

TEST_F(FrameTest, StopWaitsForAReadInFlight) {
    EcuSim sim("ids 7E0 7E8\ndid F189 ascii \"1.05\"\npending 22 2 600\n");
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(start(one_ecu(kF189)));
    std::atomic<int> rc{99};
    std::string version;
    std::thread reader([&] {
        ua_request req{"ecu1", "pkg", nullptr, nullptr, nullptr, 0};
        rc = ecu_routines.slot[0](&req);
        version = req.version ? req.version : "";
    });
    // The read is under way once its request is on the bus.
    ASSERT_TRUE(eventually([] { return !frames_of(0x7E0).empty(); }));
    // The stop ends the read at its next pending answer (an ECU must not hold the agent), and frees the
    // ECU records only after the read has returned: the sanitizers see no use after free.
    stop();
    reader.join();
    EXPECT_NE(rc.load(), 99);
    EXPECT_TRUE(version.empty() || version == "1.05") << version;
}

}  // namespace
