// The library against an in-process broker and a scripted fleet diagnostics agent ("/QNODE/UDS").
#include <set>
#include <thread>

#include "bus_fixture.h"

namespace {

using namespace dtntest;

// An error reply used in tests that check only the request, so each call ends on a reply instead
// of its time-out.
const char *const kErrorBody = R"({"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"Unable open can port"}})";

// The request's body with the reply-id checked and left out.
std::string request_body(const Peer::Message &m) {
    json_ptr req(json_tokener_parse(m.data.c_str()));
    json_object *body = nullptr;
    json_object_object_get_ex(req.get(), "body", &body);
    return body ? compact(body) : "<no body>";
}

TEST_F(BusTest, DtcReadSendsTheQueryAndDecodesTheRecords) {
    // One known record, and one whose phy-req-id matches no entry and whose data has an odd number
    // of hex digits.
    agent->handle([](Peer &p, const Peer::Message &m) {
        p.reply(m, R"({"uds":{"resp":"0x59","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":[
                      {"phy-req-id":"0x7E0","data":"FF12345608"},{"phy-req-id":"0x999","data":"ABC"}]},
                      "targetAddress":"0x07E0"})");
    });
    DiagTunnelDTCBuffer buf{};
    // 6 is the byte total: FF12345608 gives 5 bytes and ABC gives 1 counted byte.
    ASSERT_EQ(DiagTunnel_ReadDTCInfo(handle, 0x7E0, 2, 0x09, &buf), 6);

    auto got = agent->messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from_ua, "/SOVD/DIAG");
    json_ptr req(json_tokener_parse(got[0].data.c_str()));
    std::string id = dtn_json_text(req.get(), "reply-id");
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-#'?!"), std::string::npos);
    // Mask 0x09 sets bits 0 and 3, sent as the two status names. The target address has four hex
    // digits, and ENGINE's full CAN transport, timings included, is copied in.
    EXPECT_EQ(compact(got[0].data),
              R"({"type":"orvix.fleetwise-query","reply-id":")" + id +
                  R"(","body":{"mode":"CAN","targetAddress":"0x07E0","can":{"ifname":"can0","func-addr":"0x7DF",)"
                  R"("phy-req-id":"0x7E0","phy-resp-id":"0x7E8","st-min":"0x0A","bsize":"0x08"},"uds":{"SID":"0x19",)"
                  R"("subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK",)"
                  R"("record":["UDS_STATUS_MASK_TEST_FAILED","UDS_STATUS_MASK_CONFIRMED_DTC"]}}}})");

    ASSERT_EQ(buf.count, 2);
    const DiagTunnelDTCRecord &a = *buf.records[0], &b = *buf.records[1];
    // The hex text FF12345608 decodes pairwise into five bytes.
    EXPECT_EQ(std::vector<uint8_t>(a.data, a.data + a.length), (std::vector<uint8_t>{0xFF, 0x12, 0x34, 0x56, 0x08}));
    EXPECT_EQ(a.targetAddress, 0x7E0);
    EXPECT_STREQ(a.ecuName, "ENGINE");
    // Unknown phy-req-id: no ECU; odd digit count: the last digit alone in the spare byte.
    EXPECT_EQ(b.length, 1);
    EXPECT_EQ(b.data[0], 0xAB);
    EXPECT_EQ(b.data[1], 0x0C);
    EXPECT_EQ(b.targetAddress, 0);
    EXPECT_EQ(b.ecuName, nullptr);
    free_dtc_buffer(buf);
}

// Each call and the body it must send; the agent answers with an error reply.
struct BodyCase {
    const char *name;
    std::function<int(dtn_handle *)> call;
    const char *body;
};

// Frees the reply text the call may have handed over; free accepts the null that remains when it
// handed none.
int remote(dtn_handle *h, const std::string &text) {
    DiagTunnelResponse r{};
    int rc = DiagTunnel_ExecuteRemoteCommand(h, text.c_str(), static_cast<uint32_t>(text.size()), &r);
    std::free(r.response);
    return rc;
}

const char *const kEngineCan =
    R"("can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E0","phy-resp-id":"0x7E8","st-min":"0x0A","bsize":"0x08"})";

TEST_F(BusTest, RequestBodies) {
    static const std::string engine = std::string(R"({"mode":"CAN","targetAddress":"0x07E0",)") + kEngineCan;
    // Record texts are the DTC as six hex digits, then the record number as two. ReadDTCInfo
    // passes neither, so sub-function 4 sends zeros. Sub-function 9 sends only the DTC, 5 only the
    // record, and 10 no data-record at all.
    const std::vector<BodyCase> cases = {
        {"snapshot by DTC with zero numbers",
         [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfo(h, 0x7E0, 4, 0xFF, &b); },
         R"(,"uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_SNAPSHOT_RECORD_BY_DTC_NUMBER","data-record":{"type":"DTC_AND_RECORD","record":"00000000"}}})"},
        {"ext data by DTC and record",
         [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfoByDTCAndRecordNumber(h, 0x7E0, 6, 0xAB12C3, 0x07, &b); },
         R"(,"uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_EXT_DATA_RECORD_BY_DTC_NUMBER","data-record":{"type":"DTC_AND_RECORD","record":"AB12C307"}}})"},
        {"severity of DTC",
         [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfoByDTCAndRecordNumber(h, 0x7E0, 9, 0x123456, 0x07, &b); },
         R"(,"uds":{"SID":"0x19","subfunction":"UDS_REPORT_SEVERITY_INFORMATION_OF_DTC","data-record":{"type":"DTC","record":"123456"}}})"},
        {"stored data by record",
         [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfoByDTCAndRecordNumber(h, 0x7E0, 5, 0x123456, 0x07, &b); },
         R"(,"uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_STORED_DATA_BY_RECORD_NUMBER","data-record":{"type":"RECORD","record":"07"}}})"},
        {"supported DTCs: no data-record",
         [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfo(h, 0x7E0, 10, 0, &b); },
         R"(,"uds":{"SID":"0x19","subfunction":"UDS_REPORT_SUPPORTED_DTCS"}})"},
        {"clear",
         [](dtn_handle *h) { DiagTunnelResponse r{}; int rc = DiagTunnelClearDTC(h, 0x7E0, 0xFFFF33, &r); std::free(r.response); return rc; },
         nullptr},
        {"UDS version",
         [](dtn_handle *h) { uint8_t v[8]; return DiagTunnel_ReadECUVersionInformation(h, 0x7E0, v, sizeof v); },
         R"(,"version":{"uds":[{"did":"0xF189"}]}})"},
        {"custom command with security access",
         [](dtn_handle *h) { return remote(h, R"({"ecu":{"ServerAddress":"7e0"},"security_access":{"level":"0x01"},
                                                  "commands":[{"service":"0x22","data":"0xF190","timer":"100"}]})"); },
         nullptr},
        {"predefined then custom",
         [](dtn_handle *h) { return remote(h, R"({"ecu":{"ServerAddress":"0x7E0"},"commands":[{"type":"predefined","command":"SelfTest"},
                                                  {"service":"0x22","data":"0xF190"}]})"); },
         nullptr},
        {"predefined routines: the last one is sent",
         [](dtn_handle *h) { return remote(h, R"({"ecu":{"ServerAddress":"0x7E0"},"commands":[{"type":"predefined","command":"Reset"},
                                                  {"type":"predefined","command":"SelfTest"}],"security_access":{"level":"0x01"}})"); },
         nullptr},
    };
    // Empty strings keep whole aligned with cases by index. Clear writes the target address with
    // six hex digits, while remote commands copy ServerAddress as given ("7e0", "0x7E0"). Of
    // several predefined routines, only the last is sent, with its configured commands and without
    // the request's security_access.
    const std::vector<std::string> whole = {
        "",
        "",
        "",
        "",
        "",
        R"({"mode":"CAN","targetAddress":"0x0007E0",)" + std::string(kEngineCan) +
            R"(,"routine":{"name":"ClearDTC_Routine","commands":[{"command":"ClearDTC","service":"0x14","subfn":"","data":"0xFFFF33"}]}})",
        "",
        R"({"mode":"CAN","targetAddress":"7e0",)" + std::string(kEngineCan) +
            R"(,"routine":{"name":"custom_commands","commands":[{"service":"0x22","data":"0xF190","timer":"100"}],"security_access":{"level":"0x01"}}})",
        R"({"mode":"CAN","targetAddress":"0x7E0",)" + std::string(kEngineCan) +
            R"(,"routine":{"name":"custom_commands","commands":[{"type":"predefined","command":"SelfTest"},{"service":"0x22","data":"0xF190"}]}})",
        R"({"mode":"CAN","targetAddress":"0x7E0",)" + std::string(kEngineCan) +
            R"(,"routine":{"name":"SelfTest","commands":[{"service":"0x31","subfn":"0x01","data":"0xFF00"}]}})",
    };
    // Every call gets the error reply, so none waits for its time-out.
    agent->handle([](Peer &p, const Peer::Message &m) { p.reply(m, kErrorBody); });
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        cases[i].call(handle);
        auto got = agent->messages();
        // Each call must send exactly one request; a call refused locally would break this count.
        ASSERT_EQ(got.size(), i + 1);
        std::string expected = cases[i].body ? engine + cases[i].body : whole[i];
        EXPECT_EQ(request_body(got[i]), expected);
    }
}

TEST_F(BusTest, TransportsOfOtherEcusAndOfAllEcus) {
    agent->handle([](Peer &p, const Peer::Message &m) { p.reply(m, kErrorBody); });
    uint8_t v[8];
    DiagTunnelDTCBuffer b{};
    DiagTunnel_ReadECUVersionInformation(handle, 0x7E1, v, sizeof v);
    DiagTunnel_ReadDTCInfo(handle, 0x10, 3, 0, &b);
    DiagTunnel_ReadDTCInfo(handle, -1, 3, 0, &b);
    DiagTunnelResponse r{};
    DiagTunnelClearDTC(handle, 0x20, 0xFFFFFF, &r);
    std::free(r.response);
    auto got = agent->messages();
    ASSERT_EQ(got.size(), 4u);
    // J1939 version signals carry the ECU's interface name; the configuration keeps its own.
    EXPECT_EQ(request_body(got[0]),
              R"({"mode":"CAN","targetAddress":"0x07E1","can":{"ifname":"can1","func-addr":"0x7DF","phy-req-id":"0x7E1",)"
              R"("phy-resp-id":"0x7E9","st-min":"0x00","bsize":"0x00"},"version":{"j1939":{"pgn":"0xFEDA","ifname":"can1"}}})");
    // BRAKES (index 1) keeps its stored version unchanged after the request added ifname.
    EXPECT_EQ(compact(handle->ecus[1].version.get()), R"({"j1939":{"pgn":"0xFEDA"}})");
    // GATEWAY's address prints as 0x0010, and sub-function 3 carries no data-record.
    EXPECT_EQ(request_body(got[1]),
              R"({"mode":"IOC","targetAddress":"0x0010","ioc":{"bus-id":"1","func-addr":"0x7DF","phy-req-id":"0x710",)"
              R"("phy-resp-id":"0x718"},"uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_SNAPSHOT_IDENTIFICATION"}})");
    // All ECUs: every CAN and IOC entry in table order, under the IOC mode since the table has one.
    json_ptr all(json_tokener_parse(request_body(got[2]).c_str()));
    EXPECT_STREQ(dtn_json_text(all.get(), "mode"), "IOC");
    EXPECT_STREQ(dtn_json_text(all.get(), "targetAddress"), "-1");
    json_object *ioc = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(all.get(), "ioc", &ioc));
    std::vector<std::string> reqs;
    for (size_t i = 0; i < json_object_array_length(ioc); ++i)
        reqs.push_back(dtn_json_text(json_object_array_get_idx(ioc, i), "phy-req-id"));
    // CAMERA (CAN FD) and HPC (DoIP) are left out, BOTH and NOIFNAME were never kept, and
    // ENGINE_TWIN and ODD are included.
    EXPECT_EQ(reqs, (std::vector<std::string>{"0x7E0", "0x7E1", "0x710", "0x7F0", "0x740"}));
    // The DoIP clear writes a six-digit address and carries the doip object instead of a CAN one.
    EXPECT_EQ(request_body(got[3]),
              R"({"mode":"DOIP","targetAddress":"0x000020","doip":{"sa":"0x0E80","ta":"0x1010","gw-ip":"192.168.0.10"},)"
              R"("routine":{"name":"ClearDTC_Routine","commands":[{"command":"ClearDTC","service":"0x14","subfn":"","data":"0xFFFFFF"}]}})");
}

// Every case must be refused before anything is sent; the final request checks this by being the
// agent's only message.
TEST_F(BusTest, RefusedLocallyWithoutSending) {
    struct Case {
        const char *name;
        std::function<int(dtn_handle *)> call;
        int result;
    };
    const std::vector<Case> cases = {
        {"sub-function 0", [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfo(h, 0x7E0, 0, 1, &b); }, -3},
        {"sub-function 7", [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfo(h, 0x7E0, 7, 1, &b); }, -3},
        {"sub-function 8", [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfo(h, 0x7E0, 8, 1, &b); }, -3},
        {"sub-function 23", [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfoByDTCAndRecordNumber(h, 0x7E0, 23, 1, 1, &b); }, -3},
        {"sub-function 26", [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfo(h, 0x7E0, 26, 1, &b); }, -3},
        {"empty mask", [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfo(h, 0x7E0, 2, 0x100, &b); }, -3},
        {"no buffer", [](dtn_handle *h) { return DiagTunnel_ReadDTCInfo(h, 0x7E0, 2, 1, nullptr); }, -1},
        {"CAN FD ECU", [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfo(h, 0x7E2, 2, 1, &b); }, -1},
        {"unknown ECU", [](dtn_handle *h) { DiagTunnelDTCBuffer b{}; return DiagTunnel_ReadDTCInfo(h, 0x123, 2, 1, &b); }, -1},
        {"version without configuration", [](dtn_handle *h) { uint8_t v[4]; return DiagTunnel_ReadECUVersionInformation(h, 0x10, v, 4); }, -1},
        {"version of all ECUs", [](dtn_handle *h) { uint8_t v[4]; return DiagTunnel_ReadECUVersionInformation(h, -1, v, 4); }, -1},
        {"version buffer size 0", [](dtn_handle *h) { uint8_t v[4]; return DiagTunnel_ReadECUVersionInformation(h, 0x7E0, v, 0); }, -1},
        {"version buffer NULL", [](dtn_handle *h) { return DiagTunnel_ReadECUVersionInformation(h, 0x7E0, nullptr, 4); }, -1},
        {"clear of CAN FD ECU", [](dtn_handle *h) { DiagTunnelResponse r{}; return DiagTunnelClearDTC(h, 0x7E2, 0xFFFFFF, &r); }, -1},
        {"expired period",
         [](dtn_handle *h) { return remote(h, R"({"diagnostic_period":{"start_time":"2020-01-01T00:00:00Z","end_time":"2021-01-01T00:00:00Z"},
                                               "ecu":{"ServerAddress":"7E0"},"commands":[{"service":"0x22"}]})"); }, -10},
        {"period not started",
         [](dtn_handle *h) { return remote(h, R"({"diagnostic_period":{"start_time":"2999-01-01T00:00:00Z","end_time":"2999-02-01T00:00:00Z"},
                                               "ecu":{"ServerAddress":"7E0"},"commands":[{"service":"0x22"}]})"); }, -10},
        {"unparsable period",
         [](dtn_handle *h) { return remote(h, R"({"diagnostic_period":{"start_time":"yesterday","end_time":"2999-02-01T00:00:00Z"},
                                               "ecu":{"ServerAddress":"7E0"},"commands":[{"service":"0x22"}]})"); }, -10},
        {"period without end",
         [](dtn_handle *h) { return remote(h, R"({"diagnostic_period":{"start_time":"2020-01-01T00:00:00Z"},
                                               "ecu":{"ServerAddress":"7E0"},"commands":[{"service":"0x22"}]})"); }, -1},
        {"no commands", [](dtn_handle *h) { return remote(h, R"({"ecu":{"ServerAddress":"7E0"}})"); }, -1},
        {"empty commands", [](dtn_handle *h) { return remote(h, R"({"ecu":{"ServerAddress":"7E0"},"commands":[]})"); }, -1},
        {"unknown predefined routine",
         [](dtn_handle *h) { return remote(h, R"({"ecu":{"ServerAddress":"7E0"},"commands":[{"type":"predefined","command":"SelfTest"},
                                                  {"type":"predefined","command":"Nothing"}]})"); }, -1},
        {"predefined without command",
         [](dtn_handle *h) { return remote(h, R"({"ecu":{"ServerAddress":"7E0"},"commands":[{"type":"predefined"}]})"); }, -1},
        {"no ServerAddress", [](dtn_handle *h) { return remote(h, R"({"ecu":{},"commands":[{"service":"0x22"}]})"); }, -1},
        {"not JSON", [](dtn_handle *h) { return remote(h, R"({"ecu":)"); }, -1},
        {"command size 0", [](dtn_handle *h) { DiagTunnelResponse r{}; return DiagTunnel_ExecuteRemoteCommand(h, "{}", 0, &r); }, -1},
        {"asynchronous command", [](dtn_handle *h) { return DiagTunnel_ExecuteRemoteCommand_Async(h, nullptr, 0, nullptr); }, -9},
        {"consent type 2", [](dtn_handle *h) { return DiagTunnelSendExternalConsent(h, 2, "42"); }, 4},
        {"consent without handle", [](dtn_handle *) { return DiagTunnelSendExternalConsent(nullptr, 0, "42"); }, 3},
    };
    agent->handle([](Peer &p, const Peer::Message &m) { p.reply(m, kErrorBody); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(handle), c.result);
    }
    // One request that is sent: it must be the first the agent sees.
    uint8_t v[4];
    // The error reply makes this -2, and the single message below shows that none of the refused
    // cases sent anything.
    EXPECT_EQ(DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, v, sizeof v), -2);
    auto got = agent->messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].data.find("\"version\""), std::string::npos);
}

TEST_F(BusTest, ResultsOfReplies) {
    std::string next_body;
    agent->handle([&](Peer &p, const Peer::Message &m) { p.reply(m, next_body); });

    // A 10-character version into a 4-byte buffer: 4 bytes copied, nothing more written.
    next_body = R"({"version":"0123456789","targetAddress":"0x07E0"})";
    uint8_t v[8];
    memset(v, 0xEE, sizeof v);
    EXPECT_EQ(DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, v, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(v), 4), "0123");
    // The byte after the four copied keeps its fill, so no terminator was written.
    EXPECT_EQ(v[4], 0xEE);

    // An error reply ends each call at once with its failure: with a reply time of a day, a call that
    // waited on would never come back (the test would end at its time-out), whatever the machine's load.
    next_body = kErrorBody;
    const auto reply_timeout = handle->reply_timeout;
    handle->reply_timeout = std::chrono::hours(24);
    memset(v, 0xEE, sizeof v);
    EXPECT_EQ(DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, v, 4), -2);
    // A failed version read leaves the buffer untouched.
    EXPECT_EQ(v[0], 0xEE);
    DiagTunnelDTCBuffer buf{};
    EXPECT_EQ(DiagTunnel_ReadDTCInfo(handle, 0x7E0, 2, 0xFF, &buf), -1);
    // A failed DTC read hands back no records.
    EXPECT_EQ(buf.records, nullptr);
    handle->reply_timeout = reply_timeout;

    // Clear and remote command hand over the reply body.
    DiagTunnelResponse r{};
    // Unlike the reads, clear returns 0 on an error body and hands that body to the caller, with
    // status 0.
    EXPECT_EQ(DiagTunnelClearDTC(handle, 0x7E0, 0xFFFFFF, &r), 0);
    ASSERT_NE(r.response, nullptr);
    EXPECT_EQ(compact(r.response), compact(kErrorBody));
    EXPECT_EQ(r.status, 0);
    std::free(r.response);
    next_body = R"({"routine-response":[{"service":"0x22","requested-time":"2026-01-01T00:00:00Z","responded-time":"2026-01-01T00:00:00Z",
                 "response-data":"62F19041","error":"Command not executed"}],"targetAddress":"0x07E0"})";
    r = {};
    std::string cmd = R"({"ecu":{"ServerAddress":"0x7E0"},"commands":[{"service":"0x22","data":"0xF190"}]})";
    EXPECT_EQ(DiagTunnel_ExecuteRemoteCommand(handle, cmd.c_str(), static_cast<uint32_t>(cmd.size()), &r), 0);
    ASSERT_NE(r.response, nullptr);
    // The routine response comes back unchanged, and the caller frees it.
    EXPECT_EQ(compact(r.response), compact(next_body));
    std::free(r.response);

    // Empty data-record: 0 bytes, 0 records. A record without "data": the complete ones are kept.
    next_body = R"({"uds":{"resp":"0x59","data-record":[]},"targetAddress":"0x07E0"})";
    // An empty array gives 0 bytes and 0 records.
    EXPECT_EQ(DiagTunnel_ReadDTCInfo(handle, 0x7E0, 2, 0xFF, &buf), 0);
    EXPECT_EQ(buf.count, 0);
    free_dtc_buffer(buf);
    next_body = R"({"uds":{"data-record":[{"phy-req-id":"0x7E1","data":"0102"},{"phy-req-id":"0x7E0"},{"phy-req-id":"0x7E0","data":"03"}]},"targetAddress":"-1"})";
    // Result 2 is the byte count of 0102. Only that first record is kept: the second lacks data
    // and the third, which follows it, is not kept either. The name BRAKES comes from phy-req-id
    // 0x7E1.
    EXPECT_EQ(DiagTunnel_ReadDTCInfo(handle, -1, 2, 0xFF, &buf), 2);
    ASSERT_EQ(buf.count, 1);
    EXPECT_STREQ(buf.records[0]->ecuName, "BRAKES");
    free_dtc_buffer(buf);
}

TEST_F(BusTest, NoReplyInTime) {
    // The agent has no handler in this test, so nothing answers; 300 ms bounds each wait.
    handle->reply_timeout = std::chrono::milliseconds(300);
    uint8_t v[4];
    EXPECT_EQ(DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, v, 4), -5);
    DiagTunnelResponse r{};
    EXPECT_EQ(DiagTunnelClearDTC(handle, 0x7E0, 0xFFFFFF, &r), -5);
    EXPECT_EQ(r.response, nullptr);
    std::string cmd = R"({"ecu":{"ServerAddress":"0x7E0"},"commands":[{"service":"0x22"}]})";
    EXPECT_EQ(DiagTunnel_ExecuteRemoteCommand(handle, cmd.c_str(), static_cast<uint32_t>(cmd.size()), &r), -5);
    DiagTunnelDTCBuffer buf{};
    // A DTC read with no reply gives -1 rather than -5, and consent with no answer gives 5.
    EXPECT_EQ(DiagTunnel_ReadDTCInfo(handle, 0x7E0, 2, 0xFF, &buf), -1);
    EXPECT_EQ(DiagTunnelSendExternalConsent(handle, 0, "7"), 5);
    // Four requests reach the agent: version, clear, remote command and DTC read; the consent
    // request goes only to policy agents.
    EXPECT_EQ(agent->messages().size(), 4u);
    // Waits that end by time-out leave no pending entry behind.
    EXPECT_TRUE(handle->pending.empty());
}

TEST_F(BusTest, RepliesFromAnotherSenderAreIgnored) {
    // The stranger speaks as "/QNODE/OTHER", not as the agent's UA.
    Peer stranger(pki(), "stranger");
    ASSERT_TRUE(stranger.start(url()));
    // The stranger's forged reply reaches the library before the agent's own.
    agent->handle([&](Peer &p, const Peer::Message &m) {
        // wait_ack makes the broker take the forged reply, which has the right reply-id, before
        // the real one is sent.
        stranger.reply(m, R"({"version":"FORGED","targetAddress":"0x07E0"})", nullptr, true);
        p.reply(m, R"({"version":"REAL","targetAddress":"0x07E0"})");
    });
    uint8_t v[8] = {};
    EXPECT_EQ(DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, v, sizeof v), 0);
    // The result comes from the agent's reply, so a reply from another sender is not matched even
    // with the right reply-id.
    EXPECT_STREQ(reinterpret_cast<char *>(v), "REAL");

    // Only the stranger answers: nothing arrives.
    handle->reply_timeout = std::chrono::milliseconds(300);
    agent->handle([&](Peer &, const Peer::Message &m) {
        stranger.reply(m, R"({"version":"FORGED","targetAddress":"0x07E0"})", nullptr, true);
    });
    // With only the forged reply, the call times out with -5.
    EXPECT_EQ(DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, v, sizeof v), -5);
}

TEST_F(BusTest, WrongReplyIdIsDroppedAndTheWaitGoesOn) {
    agent->handle([](Peer &p, const Peer::Message &m) {
        // The first reply names another reply-id, and only the second carries the request's own.
        p.reply(m, R"({"version":"LATE","targetAddress":"0x07E0"})", "somebody-elses-id");
        p.reply(m, R"({"version":"MINE","targetAddress":"0x07E0"})");
    });
    uint8_t v[8] = {};
    // A reply with an unknown id does not end the wait.
    EXPECT_EQ(DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, v, sizeof v), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(v), "MINE");
}

TEST_F(BusTest, ConcurrentRequestsToOneEcuEachGetTheirReply) {
    // The agent holds both requests and answers them in reverse order, each with its own reply-id as
    // the version.
    std::mutex mu;
    std::vector<Peer::Message> held;
    // The handler runs on the agent's bus thread, and mu guards held. The second request triggers
    // both replies, newest first.
    agent->handle([&](Peer &p, const Peer::Message &m) {
        std::lock_guard lk(mu);
        held.push_back(m);
        if (held.size() < 2)
            return;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            json_ptr req(json_tokener_parse(it->data.c_str()));
            std::string id = dtn_json_text(req.get(), "reply-id");
            p.reply(*it, R"({"version":")" + id + R"(","targetAddress":"0x07E0"})");
        }
    });
    // With 25-byte buffers and 24 bytes copied, a terminating zero follows the 24-character
    // reply-id.
    char v1[25] = {}, v2[25] = {};
    int r1 = -100, r2 = -100;
    std::thread t1([&] { r1 = DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, reinterpret_cast<uint8_t *>(v1), 24); });
    std::thread t2([&] { r2 = DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, reinterpret_cast<uint8_t *>(v2), 24); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    std::set<std::string> sent;
    for (const auto &m : agent->messages()) {
        json_ptr req(json_tokener_parse(m.data.c_str()));
        sent.insert(dtn_json_text(req.get(), "reply-id"));
    }
    // Each thread got a reply-id as its version, and the two are exactly the ids sent, so replies
    // are matched by id, not by arrival order.
    EXPECT_EQ(sent, (std::set<std::string>{v1, v2}));
}

TEST_F(BusTest, ExternalConsent) {
    // A policy agent for this test only; BusTest's fixture starts none.
    Peer hmi(pki(), "hmi");
    ASSERT_TRUE(hmi.start(url()));
    struct Case {
        std::vector<std::string> answers; // bodies sent back, in order
        int result;
    };
    // "ACCEPTED" in capitals still gives 1, "rejected" gives 2, and a non-string status gives 6.
    const std::vector<Case> cases = {
        {{R"({"consent-status":"ACCEPTED"})"}, 1},
        {{R"({"consent-status":"rejected"})"}, 2},
        {{R"({"consent-status":5})"}, 6},
        // Another requester's consent request is passed over.
        {{R"({"campaign-id":"9","download-consent":"Yes","install-consent":"No"})", R"({"consent-status":"accepted"})"}, 1},
    };
    // Atomic because the handler reads it on the bus thread while the loop below advances it.
    std::atomic<size_t> index = 0;
    hmi.handle([&](Peer &p, const Peer::Message &m) {
        // Each consent request is answered with every body of the current case, in order.
        if (index < cases.size())
            for (const auto &body : cases[index].answers)
                p.send(QM7BUS_ADDR_UA, m.from_ua, R"({"type":"orvix.external-consent","body":)" + body + "}");
    });
    for (index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(DiagTunnelSendExternalConsent(handle, 1, "42"), cases[index].result);
    }
    auto got = hmi.messages();
    ASSERT_EQ(got.size(), cases.size());
    EXPECT_EQ(got[0].from_ua, "/SOVD/DIAG");
    // Consent type 1 is sent as download "No" and install "Yes", and the campaign id goes out as
    // given.
    EXPECT_EQ(compact(got[0].data),
              R"({"type":"orvix.external-consent","body":{"campaign-id":"42","download-consent":"No","install-consent":"Yes"}})");
    // The agent (not a policy agent) never sees consent requests.
    EXPECT_TRUE(agent->messages().empty());
}

TEST_F(BusTest, UnawaitedRepliesAreNotKept) {
    // A flood of replies nobody waits for, then a normal request: nothing of the flood is held.
    Peer other(pki(), "agent");
    ASSERT_TRUE(other.start(url()));
    Peer::Message to_caller{"{}", "/SOVD/DIAG"};
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(other.reply(to_caller, R"({"version":"X","targetAddress":"0x07E0"})", ("id" + std::to_string(i)).c_str(), i == 199));
    agent->handle([](Peer &p, const Peer::Message &m) { p.reply(m, R"({"version":"OK","targetAddress":"0x07E0"})"); });
    uint8_t v[4] = {};
    // A buffer size of 2 copies just "OK".
    EXPECT_EQ(DiagTunnel_ReadECUVersionInformation(handle, 0x7E0, v, 2), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(v), 2), "OK");
    // The lock guards pending while the bus thread may still be delivering.
    std::lock_guard lk(handle->reply_lock);
    EXPECT_TRUE(handle->pending.empty());
}

TEST_F(BusTest, StopHandsEverySentMessageToTheBrokerFirst) {
    // Sent right before the stop: one small message (the client's thread still idle), and a small one
    // behind four large ones that take many writes. Each arrives: the stop waits until the broker has
    // taken them.
    const std::string large = "{\"pad\":\"" + std::string(3u << 20, 'x') + "\"}";
    // Three rounds send one small message and one round puts four large ones before it, each round
    // on a fresh client stopped right after sending.
    for (bool with_large : {false, false, false, true}) {
        size_t before = agent->messages().size(), n = with_large ? 5 : 1;
        ovbus_client *c = ovbus_init(nullptr, (pki() / "stranger").c_str(), url().c_str(), nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(ovbus_wait_connected(c, 10000), 0);
        for (size_t i = 1; i < n; ++i)
            ASSERT_EQ(ovbus_send_message(c, large.c_str(), QM7BUS_ADDR_UA, "/QNODE/UDS"), 0);
        ASSERT_EQ(ovbus_send_message(c, "{\"last\":1}", QM7BUS_ADDR_UA, "/QNODE/UDS"), 0);
        ovbus_stop(c);
        // All n messages must reach the agent after the stop; on failure the number that arrived
        // is printed.
        ASSERT_TRUE(agent->wait_messages(before + n, std::chrono::seconds(60))) << agent->messages().size() - before;
        // The small message sent last also arrives last.
        EXPECT_EQ(agent->messages().back().data, "{\"last\":1}");
    }
    // Nothing in flight: the flush returns at once; no client: -1.
    ovbus_client *c = ovbus_init(nullptr, (pki() / "stranger").c_str(), url().c_str(), nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ovbus_flush(c, 0), 0);
    EXPECT_EQ(ovbus_flush(nullptr, 0), -1);
    ovbus_stop(c);
}

} // namespace
