// signalrelay end to end, the cases that wait seconds: a DTC read over functional addressing (the
// silent ECU's 3 s wait), routine commands with timers, and a stop by SIGINT during a request.
#include <map>

#include "relay_fixture.h"

namespace srtest {
namespace {

TEST_F(RelayTest, FunctionalDtcReadCollectsEachAnswerOnItsChannel) {
    Ecu first("first", "ids 7E0 7E8\nfunctional 7DF\ndtc 111111 01\nsilent 19\n");
    Ecu second("second", "ids 7E1 7E9\nfunctional 7DF\ndtc 123456 08\n");
    ASSERT_TRUE(first.ready() && second.ready());
    start_relay();
    auto r = ask("all", R"("targetAddress":"-1","mode":"CAN","can":[)"
                        R"({"ifname":"can0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8","st-min":"0","bsize":"0","func-addr":"0x7DF"},)"
                        R"({"ifname":"can0","phy-req-id":"0x7E1","phy-resp-id":"0x7E9","st-min":"0","bsize":"0","func-addr":"0x7DF"}],)"
                        R"("uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":["UDS_STATUS_MASK_CONFIRMED_DTC"]}})");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(body_of(r[0]), R"({"uds":{"resp":"0x59","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":[{"phy-req-id":"0x7E1","data":"FF12345608"}]},"targetAddress":"-1"})");
    // One functional send; nothing on the physical request identifiers.
    auto functional = frames_of(0x7DF);
    ASSERT_EQ(functional.size(), 1u);
    EXPECT_EQ(functional[0].substr(0, 11), "03 19 02 08");
    EXPECT_TRUE(frames_of(0x7E0).empty());
    EXPECT_TRUE(frames_of(0x7E1).empty());
}

TEST_F(RelayTest, TesterPresentOnlyDuringLongWaits) {
    Ecu ecu("engine", "ids 7E0 7E8\nroutine FF00 ok\n");
    ASSERT_TRUE(ecu.ready());
    start_relay();
    auto tester_presents = [] {
        size_t n = 0;
        for (auto &f : frames_of(0x7E0))
            n += f.rfind("02 3E 00", 0) == 0;
        return n;
    };
    auto r = ask("t2", timed_routine(2));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(tester_presents(), 0u);
    r = ask("t5", timed_routine(5));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(body_of(r[0]).find(R"("service":"0x31")"), std::string::npos);
    // Five seconds with one TesterPresent every two seconds (the first as the wait starts).
    size_t n = tester_presents();
    EXPECT_GE(n, 2u);
    EXPECT_LE(n, 3u);
    // Each was answered, and the routine's next command still got its own answer.
    size_t answers = 0;
    for (auto &f : frames_of(0x7E8))
        answers += f.rfind("02 7E 00", 0) == 0;
    EXPECT_EQ(answers, n);
}

TEST_F(RelayTest, SigintLetsTheRunningRequestReplyFirst) {
    Ecu ecu("engine", "ids 7E0 7E8\ndid F190 ascii \"V1.2\"\ndelay 22 800\n");
    ASSERT_TRUE(ecu.ready());
    start_relay();
    size_t before = caller->messages().size();
    ASSERT_TRUE(caller->send(QM7BUS_ADDR_UA, "/QNODE/UDS",
                             query("late", std::string(R"("targetAddress":"0x7E0",)") + kEngineCan + R"(,"version":{"uds":["22F190"]})"),
                             true));
    ASSERT_TRUE(eventually([] { return !frames_of(0x7E0).empty(); }));
    ASSERT_EQ(kill(relay_->pid(), SIGINT), 0);
    ASSERT_TRUE(caller->wait_messages(before + 1));
    json_ptr reply(json_tokener_parse(caller->messages().back().data.c_str()));
    EXPECT_EQ(body_of(reply), R"({"version":"V1.2","targetAddress":"0x7E0"})");
    // It ends by itself (a zombie until reaped), with status 255.
    std::string stat = "/proc/" + std::to_string(relay_->pid()) + "/stat";
    EXPECT_TRUE(eventually([&] {
        std::string text = slurp(stat);
        size_t paren = text.rfind(')');
        return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z';
    }));
    EXPECT_EQ(relay_->stop(), 255);
}

// A routine set aside for its command's timer holds its ECU: a functional DTC read for another ECU on
// the same bus reaches that ECU too, so it waits until the routine has ended, and the routine gets its
// own answers, not the DTC answer nor a TesterPresent answer behind it.
TEST_F(RelayTest, FunctionalReadWaitsForAParkedRoutineOnItsBus) {
    Ecu engine("engine", "ids 7E0 7E8\nfunctional 7DF\nroutine FF00 ok\ndtc 111111 08\n");
    Ecu body("body", "ids 7E1 7E9\nfunctional 7DF\ndtc 123456 08\n");
    ASSERT_TRUE(engine.ready() && body.ready());
    start_relay();
    // Set aside for three seconds, with TesterPresent.
    size_t before = start_parked_routine("routine", 3);
    ASSERT_TRUE(caller->send(QM7BUS_ADDR_UA, "/QNODE/UDS",
                             query("dtc", R"("targetAddress":"-1","mode":"CAN","can":[)"
                                          R"({"ifname":"can0","phy-req-id":"0x7E1","phy-resp-id":"0x7E9","st-min":"0","bsize":"0","func-addr":"0x7DF"}],)"
                                          R"("uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":["UDS_STATUS_MASK_CONFIRMED_DTC"]}})"),
                             true));
    ASSERT_TRUE(caller->wait_messages(before + 2, 30s)) << slurp(relay_out);
    auto all = caller->messages();
    std::map<std::string, std::string> bodies;
    for (size_t i = before; i < all.size(); ++i) {
        json_ptr reply(json_tokener_parse(all[i].data.c_str()));
        bodies[dtn_json_text(reply.get(), "reply-to")] = body_of(reply);
    }
    const std::string &routine = bodies["routine"];
    EXPECT_NE(routine.find(R"({"service":"0x10","requested-time":"20)"), std::string::npos) << routine;
    EXPECT_NE(routine.find(R"("response-data":"7101FF00)"), std::string::npos) << routine;
    EXPECT_EQ(routine.find("Negative response"), std::string::npos) << routine;
    EXPECT_EQ(bodies["dtc"], R"({"uds":{"resp":"0x59","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":[{"phy-req-id":"0x7E1","data":"FF12345608"}]},"targetAddress":"-1"})");
    // The functional request reached the engine only after the routine's last command.
    std::string log = engine.requests();
    size_t last_command = log.find("3101FF00 ->"), functional = log.find("190208 ->");
    ASSERT_NE(last_command, std::string::npos) << log;
    ASSERT_NE(functional, std::string::npos) << log;
    EXPECT_LT(last_command, functional) << log;
}

// An ECU that answers TesterPresent later than the 500 ms the agent waits: each late answer is taken
// by the next TesterPresent or drained, never by the routine's next command.
TEST_F(RelayTest, LateTesterPresentAnswersAreNotTakenForTheRoutines) {
    Ecu ecu("engine", "ids 7E0 7E8\nroutine FF00 ok\ndelay 3E 700\n");
    ASSERT_TRUE(ecu.ready());
    start_relay();
    auto r = ask("late", timed_routine(3), 1, 30s);
    ASSERT_EQ(r.size(), 1u);
    std::string routine = body_of(r[0]);
    EXPECT_NE(routine.find(R"("response-data":"7101FF00)"), std::string::npos) << routine;
    EXPECT_EQ(routine.find("Negative response"), std::string::npos) << routine;
    std::string log = ecu.requests();
    EXPECT_NE(log.find("3E00 -> 7E00"), std::string::npos) << log;
    EXPECT_NE(slurp(relay_out).find("Stale answer 7E00 drained: it does not answer service 0x31"), std::string::npos)
        << slurp(relay_out);
}

}  // namespace
}  // namespace srtest
