// signalrelay end to end: requests from the bus, diagnostics on the simulated ECUs, replies to the asker.
#include "relay.h"
#include "relay_fixture.h"

namespace srtest {
namespace {

// Shared ECU script; some tests append lines to it. The answers traced below come from it: F190
// reads as "V1.2", F191 as 01FF, and 27 01 is answered with the seed 11223344.
const char *const kEngineScript = R"(ids 7E0 7E8
functional 7DF
did F190 ascii "V1.2"
did F191 hex 01FF
dtc 123456 09
dtc 654321 04
dtc 0A0B0C 08
security 1 "SIG"
seed 11223344
routine FF00 ok
)";

// Frames of other identifiers that reach a new connection before its filter is set upset the
// transport's receiver (reported to the transport's owner): only the J1939 case broadcasts.
const char *const kJ1939Broadcast = "j1939 18FEDA00 20 270C000000000000\n";

// Two mask bits; the request log check further down expects them sent as 19 02 09.
const char *const kStatusMaskRead =
    R"("uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":["UDS_STATUS_MASK_TEST_FAILED","UDS_STATUS_MASK_CONFIRMED_DTC"]}})";

TEST_F(RelayTest, DtcReadByStatusMask) {
    // The extra nrc line makes the ECU refuse the full-mask request 19 02 FF with 7F 19 31.
    Ecu ecu("engine", std::string(kEngineScript) + "nrc 1902FF 31\n");
    ASSERT_TRUE(ecu.ready());
    start_relay();
    // Expected data: a leading FF, then each DTC whose status shares a bit with the mask 09:
    // 123456 (09) and 0A0B0C (08) pass, while 654321 (04) is left out because 04 & 09 is 0.
    auto r = ask("dtc-1", std::string(R"("targetAddress":"0x7E0",)") + kEngineCan + "," + kStatusMaskRead);
    ASSERT_EQ(r.size(), 1u);
    // compact checks the whole message, type and reply-to included; later checks use body_of and
    // compare the body only.
    EXPECT_EQ(compact(r[0].get()),
              R"({"type":"orvix.fleetwise-query-update","reply-to":"dtc-1","body":{"uds":{"resp":"0x59","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK",)"
              R"("data-record":[{"phy-req-id":"0x7E0","data":"FF123456090A0B0C08"}]},"targetAddress":"0x7E0"}})");

    // A negative answer comes back whole.
    r = ask("dtc-2", std::string(R"("targetAddress":"0x7E0",)") + kEngineCan +
                         R"(,"uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":["UDS_STATUS_MASK_TEST_FAILED","UDS_STATUS_MASK_TEST_FAILED_THIS_OP_CYCLE","UDS_STATUS_MASK_PENDING_DTC","UDS_STATUS_MASK_CONFIRMED_DTC","UDS_STATUS_MASK_TEST_NOT_COMPLETED_SINCE_LAST_CLEAR","UDS_STATUS_MASK_TEST_FAILED_SINCE_LAST_CLEAR","UDS_STATUS_MASK_TEST_NOT_COMPLETED_THIS_OP_CYCLE","UDS_STATUS_MASK_WARNING_INDICATOR_REQUESTED"]}})");
    ASSERT_EQ(r.size(), 1u);
    // The negative answer is passed through as the record's data rather than turned into an error
    // reply.
    EXPECT_EQ(body_of(r[0]), R"({"uds":{"resp":"0x59","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":[{"phy-req-id":"0x7E0","data":"7F1931"}]},"targetAddress":"0x7E0"})");

    // A record that does not fit the report type is refused before anything is sent.
    r = ask("dtc-3", std::string(R"("targetAddress":"0x7E0",)") + kEngineCan +
                         R"(,"uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_SNAPSHOT_RECORD_BY_DTC_NUMBER","data-record":{"type":"DTC","record":"123456"}})");
    ASSERT_EQ(r.size(), 1u);
    // A snapshot-record report given a DTC-typed record ends in the error reply.
    EXPECT_EQ(body_of(r[0]), R"({"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"Invalid UDS Information, check for data-record"}})");

    // The ECU logs every request it got: the two status-mask reads must be there, and no 19 04
    // request, so the refused one never went out.
    std::string log = ecu.requests();
    EXPECT_NE(log.find("190209"), std::string::npos) << log;
    EXPECT_NE(log.find("1902FF"), std::string::npos) << log;
    EXPECT_EQ(log.find("1904"), std::string::npos) << log;
}

TEST_F(RelayTest, UdsVersions) {
    Ecu ecu("engine", kEngineScript);
    ASSERT_TRUE(ecu.ready());
    start_relay();
    // With two reads, the last value answered wins ("01ff"). F199 is not in the script, so the ECU
    // answers negatively. A five-digit request is refused by its form, and the null entry stands
    // for the oversized request built below.
    struct Case {
        const char *requests, *body;
    } cases[] = {
        {R"(["22F190"])", R"({"version":"V1.2","targetAddress":"0x7E0"})"},
        {R"(["22F191"])", R"({"version":"01ff","targetAddress":"0x7E0"})"},
        {R"(["22F190","22F191"])", R"({"version":"01ff","targetAddress":"0x7E0"})"},
        // An answer 7F 22 31 and no value before it: the error reply.
        {R"(["22F199"])", R"({"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":""}})"},
        {R"(["22F19"])", R"({"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"Invalid version request 22F19"}})"},
        {nullptr, R"({"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"Version request of 4098 hex digits refused"}})"},
    };
    // "22F190" plus 4092 zeros makes 6 + 4092 = 4098 hex digits, the count the refusal names.
    const std::string too_long = "[\"22F190" + std::string(4092, '0') + "\"]";
    int n = 0;
    for (const auto &c : cases) {
        // A distinct reply id per case keeps each answer tied to its own request.
        std::string id = "v-" + std::to_string(++n);
        std::string requests = c.requests ? c.requests : too_long;
        auto r = ask(id, std::string(R"("targetAddress":"0x7E0",)") + kEngineCan + R"(,"version":{"uds":)" + requests + "}");
        ASSERT_EQ(r.size(), 1u) << requests;
        // Only the first 40 characters go into a failure message, keeping the 4 KiB request out of
        // the log.
        EXPECT_EQ(body_of(r[0]), c.body) << requests.substr(0, 40);
    }
}

TEST_F(RelayTest, J1939Version) {
    // The appended line makes the ECU broadcast frames on 18FEDA00, the identifier the version
    // read listens on.
    Ecu ecu("engine", std::string(kEngineScript) + kJ1939Broadcast);
    ASSERT_TRUE(ecu.ready());
    start_relay();
    // 0x27 = 39 at factor 0.1 is 3.9, then 0x0C = 12; a 40-bit signal ends the list.
    auto r = ask("j-1", std::string(R"("targetAddress":"0x7E0",)") + kEngineCan +
                            R"(,"version":{"j1939":{"ifname":"can0","id":"0x18FEDA00","timeout":"1000","signal":[)"
                            R"({"name":"major","start_bit":"0","bitlength":"8","offset":"0","factor":"0.1"},)"
                            R"({"name":"minor","start_bit":8,"bitlength":8,"offset":0,"factor":1},)"
                            R"({"name":"wide","start_bit":"16","bitlength":"40","offset":"0","factor":"1"},)"
                            R"({"name":"never","start_bit":"24","bitlength":"8","offset":"0","factor":"1"}]}})");
    // The request gives signal fields both as quoted strings and as bare numbers; both must be
    // accepted for the reply to carry both values.
    ASSERT_EQ(r.size(), 1u);
    // The signal values are joined with a dot in the order listed.
    EXPECT_EQ(body_of(r[0]), R"({"version":"3.12","targetAddress":"0x7E0"})");
}

// Three commands: 10 03, then security access at level 01 with the "SIG" script the ECU's security
// line names, then 31 01 FF00.
const char *const kSecureRoutine =
    R"(,"routine":{"name":"r","commands":[{"service":"0x10","subfn":"0x03"},{"service":"0x27","subfn":"0x01"},{"service":"0x31","subfn":"0x01","data":"0xFF00"}],)"
    R"("security_access":{"level":"0x01","script":"SIG","location":"/elsewhere"}})";

TEST_F(RelayTest, RoutineWithSecurityAccess) {
    Ecu ecu("engine", kEngineScript);
    ASSERT_TRUE(ecu.ready());
    start_relay();
    auto r = ask("r-1", std::string(R"("targetAddress":"0x7E0",)") + kEngineCan + kSecureRoutine);
    ASSERT_EQ(r.size(), 1u);
    json_object *body = nullptr, *list = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(r[0].get(), "body", &body));
    ASSERT_TRUE(json_object_object_get_ex(body, "routine-response", &list));
    // compact of the message follows the assertion, showing what came back when the count is not
    // three.
    ASSERT_EQ(json_object_array_length(list), 3u) << compact(r[0].get());
    auto field = [&](size_t i, const char *key) { return std::string(dtn_json_text(json_object_array_get_idx(list, i), key)); };
    EXPECT_EQ(field(0, "response-data").substr(0, 4), "5003");
    EXPECT_EQ(field(1, "response-data"), "6702");  // the key answer replaced the seed answer
    EXPECT_EQ(field(2, "response-data").substr(0, 4), "7101");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(field(i, "error"), "none");
        // Every answered command carries a requested time of exactly 20 characters.
        EXPECT_EQ(field(i, "requested-time").size(), 20u);
    }
    // Each logged request is followed by " -> " and the ECU's answer.
    std::string log = ecu.requests();
    EXPECT_NE(log.find("2701 -> 670111223344"), std::string::npos) << log;
    EXPECT_NE(log.find("2702"), std::string::npos) << log;
    EXPECT_NE(log.find("3101FF00 -> 7101"), std::string::npos) << log;
    // The key (the four bytes behind 27 02) appears nowhere in the agent's output.
    size_t at = log.find("2702");
    ASSERT_NE(at, std::string::npos);
    // Skips the four characters "2702" and takes the next eight hex digits, the key bytes.
    std::string key = log.substr(at + 4, 8), out = slurp(relay_out);
    std::string lower = key;
    for (char &ch : lower)
        ch = static_cast<char>(tolower(ch));
    // The key is searched in three spellings. For an example key AABBCCDD they are AABBCCDD,
    // aabbccdd and "aa bb cc dd".
    std::string spaced = lower.substr(0, 2) + " " + lower.substr(2, 2) + " " + lower.substr(4, 2) + " " + lower.substr(6, 2);
    EXPECT_EQ(out.find(key), std::string::npos);
    EXPECT_EQ(out.find(lower), std::string::npos);
    EXPECT_EQ(out.find(spaced), std::string::npos);
}

TEST_F(RelayTest, RoutineFailures) {
    // The extra nrc line makes the routine-control start 31 01 fail with 7F 31 22.
    Ecu ecu("engine", std::string(kEngineScript) + "nrc 3101 22\n");
    ASSERT_TRUE(ecu.ready());
    // The plug-in directory given does not exist, so no key can be computed for a seed.
    start_relay(canharness::test_dir() + "/no-plugin-here");
    // A negative answer ends the routine.
    auto r = ask("f-1", std::string(R"("targetAddress":"0x7E0",)") + kEngineCan +
                            R"(,"routine":{"commands":[{"service":"0x10","subfn":"0x03"},{"service":"0x31","subfn":"0x01","data":"FF00"},{"service":"0x11","subfn":"0x01"}]})");
    ASSERT_EQ(r.size(), 1u);
    // The failing command keeps the ECU's negative answer as its data; the command after it is
    // reported with empty times, data "-" and "Command not executed".
    EXPECT_NE(body_of(r[0]).find(R"("response-data":"7F3122","error":"Negative response"})"), std::string::npos) << body_of(r[0]);
    EXPECT_NE(body_of(r[0]).find(R"({"service":"0x11","requested-time":"","responded-time":"","response-data":"-","error":"Command not executed"})"),
              std::string::npos) << body_of(r[0]);

    // No plug-in: the seed answer stays and the routine goes on.
    r = ask("f-2", std::string(R"("targetAddress":"0x7E0",)") + kEngineCan + kSecureRoutine);
    ASSERT_EQ(r.size(), 1u);
    // The seed answer 670111223344 stays as the security command's data with error "none", and the
    // commands after it still run.
    EXPECT_NE(body_of(r[0]).find(R"("response-data":"670111223344","error":"none")"), std::string::npos) << body_of(r[0]);

    // Interfaces that are missing or down: the routine reply, then the error reply.
    ASSERT_EQ(canharness::run_ip({"link", "add", "can1", "type", "veth", "peer", "name", "can1p"}), 0);
    for (auto [ifname, text] : {std::pair{"nocan0", "nocan0 is not available"}, std::pair{"can1", "can1 is not UP"}}) {
        r = ask(std::string("f-") + ifname,
                std::string(R"("targetAddress":"0x7E0","mode":"CAN","can":{"ifname":")") + ifname +
                    R"(","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"},"routine":{"commands":[{"service":"0x10","subfn":"0x03"}]})",
                2);
        // A routine gets two replies here: the routine reply with its command not executed, then
        // the error naming the interface.
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(body_of(r[0]), R"({"routine-response":[{"service":"0x10","requested-time":"","responded-time":"","response-data":"-","error":"Command not executed"}],"targetAddress":"0x7E0"})");
        EXPECT_EQ(body_of(r[1]), std::string(R"({"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":")") + text + R"("}})");
    }
    // The same for a version read.
    r = ask("f-v", R"("targetAddress":"0x7E0","mode":"CAN","can":{"ifname":"nocan0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"},"version":{"uds":["22F190"]})");
    // A version read on a missing interface gets only the error reply.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(body_of(r[0]), R"({"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"nocan0 is not available"}})");
}

TEST_F(RelayTest, RepliesGoOnlyToTheAskerAndFloodsStayBounded) {
    Ecu ecu("engine", kEngineScript);
    ASSERT_TRUE(ecu.ready());
    start_relay();
    // A second peer, connected to the same broker with its own identity; it sends nothing, and it
    // must receive none of the agent's replies.
    Peer stranger(pki(), "stranger");
    ASSERT_TRUE(stranger.start(broker_->url()));
    // Garbage is dropped without an answer; the agent keeps answering afterwards.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(caller->send(QM7BUS_ADDR_UA, "/QNODE/UDS", i % 2 ? "{not json" : query("x", R"("targetAddress":"0x7E0")")));
    auto r = ask("after", std::string(R"("targetAddress":"0x7E0",)") + kEngineCan + R"(,"version":{"uds":["22F190"]})");
    ASSERT_EQ(r.size(), 1u);
    // The single reply has to be the one asked for after the flood.
    EXPECT_EQ(dtn_json_text(r[0].get(), "reply-to"), std::string("after"));
    EXPECT_TRUE(stranger.messages().empty());
}

TEST_F(RelayTest, ThroughTheDiagnosticsLibrary) {
    Ecu ecu("engine", kEngineScript);
    ASSERT_TRUE(ecu.ready());
    start_relay();
    std::string uds = canharness::test_dir() + "/uds.json";
    // The library reads its ECU list from this file: the engine's CAN identifiers and the version
    // request it uses.
    std::ofstream(uds) << R"({"configs":[{"type":"CAN","targetAddress":"0x7E0","name":"ENGINE",
      "can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E0","phy-resp-id":"0x7E8","st-min":"0x00","bsize":"0x00"},
      "ecu_version":{"uds":["22F190"]}}]})";
    std::string host = "127.0.0.1", node = "/SOVD/DIAG", cert = (pki() / "caller").string();
    dtn_broker_config config{};
    config.host = host.data();
    config.port = broker_->port();
    config.node = node.data();
    config.cert_path = cert.data();
    // The library connects to the broker as the caller identity, under the node name set above.
    dtn_handle *h = DiagTunnel_Init(&config, uds.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ovbus_wait_connected(h->bus, 10000), 0);

    DiagTunnelDTCBuffer dtcs{};
    int32_t bytes = DiagTunnel_ReadDTCInfo(h, 0x7E0, 2, 0x09, &dtcs);
    // Nine bytes, the same record FF 12 34 56 09 0A 0B 0C 08 as in the status-mask test with mask
    // 09.
    EXPECT_EQ(bytes, 9);
    ASSERT_EQ(dtcs.count, 1);
    EXPECT_EQ(canharness::hex(std::vector<uint8_t>(dtcs.records[0]->data, dtcs.records[0]->data + dtcs.records[0]->length)),
              "FF 12 34 56 09 0A 0B 0C 08");
    // The DTC records and the response text are released by the test, the latter with free.
    free_dtc_buffer(dtcs);

    std::string command = R"({"ecu":{"ServerAddress":"0x7E0"},"commands":[{"service":"0x10","subfn":"0x03"},{"service":"0x31","subfn":"0x01","data":"0xFF00"}]})";
    DiagTunnelResponse response{};
    // The command's length is passed explicitly, without its terminating NUL.
    EXPECT_EQ(DiagTunnel_ExecuteRemoteCommand(h, command.c_str(), static_cast<uint32_t>(command.size()), &response), 0);
    ASSERT_NE(response.response, nullptr);
    EXPECT_NE(std::string(response.response).find("routine-response"), std::string::npos) << response.response;
    free(response.response);
    DiagTunnel_Terminate(h);

    // dtncall as a caller runs it.
    std::string cmd = shell_quote(DTNCALL_BIN) + " --host 127.0.0.1 --port " + std::to_string(broker_->port()) +
                      " --cert " + shell_quote(cert) + " --uds " + shell_quote(uds) + " --log -1 version 0x7E0 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    // pclose returns the wait status, so 0 means dtncall exited with status 0.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(out.find("version=V1.2"), std::string::npos) << out;
}

// A peer may set a command's timer to an hour: the routine waits for it without the worker, so other
// askers are served meanwhile, and SIGINT still ends the agent, abandoning the routine with its replies.
TEST_F(RelayTest, AnHourTimerHoldsNeitherTheWorkerNorTheStop) {
    // Two ECUs: the engine is held by the parked routine while the body ECU is asked.
    Ecu engine("engine", "ids 7E0 7E8\nroutine FF00 ok\n");
    Ecu body("body", "ids 7E1 7E9\ndid F190 ascii \"B2.0\"\n");
    ASSERT_TRUE(engine.ready() && body.ready());
    start_relay();
    // Its first command was answered, so its timer runs; another ECU's asker is answered meanwhile.
    size_t before = start_parked_routine("hour", 3600);
    auto r = ask("other", R"("targetAddress":"0x7E1","mode":"CAN","can":{"ifname":"can0","phy-req-id":"0x7E1","phy-resp-id":"0x7E9","st-min":"0","bsize":"0"},"version":{"uds":["22F190"]})");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(body_of(r[0]), R"({"version":"B2.0","targetAddress":"0x7E1"})");
    // So the "other" reply sits at index before, and the routine's replies come later, at before +
    // 1 and before + 2.
    EXPECT_EQ(caller->messages().size(), before + 1);  // the routine has not answered yet

    ASSERT_EQ(kill(relay_->pid(), SIGINT), 0);
    std::string stat = "/proc/" + std::to_string(relay_->pid()) + "/stat";
    // The process state is the field after the last ')' (which closes the command name) and one
    // space; 'Z' means it has exited but has not been reaped.
    EXPECT_TRUE(eventually(
        [&] {
            std::string text = slurp(stat);
            size_t paren = text.rfind(')');
            return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z';
        },
        120s));
    // stop reaps the process and gives its exit status.
    EXPECT_EQ(relay_->stop(), 255);
    // The abandoned routine: its reply (the second command never sent), then the error reply.
    ASSERT_TRUE(caller->wait_messages(before + 3, 120s));
    auto all = caller->messages();
    json_ptr routine(json_tokener_parse(all[before + 1].data.c_str())), error(json_tokener_parse(all[before + 2].data.c_str()));
    EXPECT_NE(body_of(routine).find(R"({"service":"0x10","requested-time":"20)"), std::string::npos) << body_of(routine);
    EXPECT_NE(body_of(routine).find(R"("error":"none"})"), std::string::npos) << body_of(routine);
    EXPECT_NE(body_of(routine).find(R"("service":"0x31","requested-time":"","responded-time":"","response-data":"-","error":"Command not executed")"),
              std::string::npos) << body_of(routine);
    EXPECT_EQ(body_of(error), R"({"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"Request abandoned: the agent stops"}})");
    // The routine-control start 31 01 never reached the engine.
    EXPECT_EQ(engine.requests().find("3101"), std::string::npos);
}

// A request over a bound gets the error reply from the real agent, which stays small.
TEST_F(RelayTest, OversizedRoutineIsAnsweredAndHeldNowhere) {
    start_relay();
    std::string commands;
    // Each command adds about 30 bytes of text ({"service":"3E","subfn":"00"} and a comma), so
    // 100000 of them make roughly 3,000,000 bytes, above the 2097152-byte bound.
    for (int i = 0; i < 100000; ++i)
        commands += std::string(i ? "," : "") + R"({"service":"3E","subfn":"00"})";
    // Resident size in KiB, read from the VmRSS line of /proc status; 0 when that line is missing.
    auto rss_kib = [&] {
        std::string status = slurp("/proc/" + std::to_string(relay_->pid()) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : strtol(status.c_str() + at + 6, nullptr, 10);
    };
    long before = rss_kib();
    for (int round = 0; round < 2; ++round) {
        std::string id = "big-" + std::to_string(round);
        std::string body = std::string(R"("targetAddress":"0x7E0",)") + kEngineCan + R"(,"routine":{"commands":[)" + commands + "]}";
        auto r = ask(id, body, 1, 60s);
        ASSERT_EQ(r.size(), 1u);
        // Refused by its size alone, before it is parsed.
        EXPECT_EQ(body_of(r[0]), R"({"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"Request of )" +
                                     std::to_string(query(id, body).size()) + R"( bytes refused: at most 2097152"}})");
    }
    // The sanitizer keeps up to 256 MB of freed memory aside; holding the requests cost ~800 MB each.
    EXPECT_LT(rss_kib() - before, 512 * 1024) << "VmRSS grew from " << before << " KiB";
}

TEST_F(RelayTest, ReplySentRightBeforeTheStopArrives) {
    // The agent in this process: replies handed to the bus just before the agent stops (a small one
    // behind three routine replies of about 3 MiB, which take many writes) still reach the asker: the
    // stop waits until the broker has taken them.
    std::string host = "127.0.0.1", cert = (pki() / "agent").string();
    // Two rounds, each with a new agent started and stopped in this process.
    for (int round = 0; round < 2; ++round) {
        dtn_broker_config config{};
        config.host = host.data();
        config.port = broker_->port();
        config.cert_path = cert.data();
        config.log_level = 0;
        fleet_agent *agent = fleet_agent_init(&config);
        ASSERT_NE(agent, nullptr);
        ASSERT_EQ(ovbus_wait_connected(agent->bus, 10000), 0);
        size_t before = caller->messages().size();
        diag_request req;
        req.requester = "/SOVD/DIAG";
        req.target_address = "0x7E0";
        for (int big = 0; big < 3; ++big) {
            req.reply_id = "big";
            // Each pass adds 380 commands whose answer is 4096 bytes of 0x71.
            for (int i = 0; i < 380; ++i) {
                auto cmd = std::make_unique<routine_command>();
                cmd->request = {0x31};
                cmd->response.assign(4096, uint8_t{0x71});
                cmd->error = "none";
                req.commands.push_back(std::move(cmd));
            }
            // 0 means the routine reply was handed to the bus.
            ASSERT_EQ(send_routine_response(agent, &req), 0);
        }
        req.reply_id = "last-" + std::to_string(round);
        send_error_response(agent, &req, "just before the stop", "UDS_NO_RESPONSE");
        // The agent is stopped right after the last send: four messages must still arrive, the
        // three routine replies and the error reply.
        fleet_agent_deinit(agent);
        ASSERT_TRUE(caller->wait_messages(before + 4, 120s)) << caller->messages().size() - before;
        // The last message received must be this round's error reply, so the small reply was not
        // lost behind the large ones.
        EXPECT_EQ(compact(caller->messages().back().data),
                  R"({"type":"orvix.fleetwise-query-update","reply-to":"last-)" + std::to_string(round) +
                      R"(","body":{"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"just before the stop"}}})");
    }
}

}  // namespace
}  // namespace srtest
