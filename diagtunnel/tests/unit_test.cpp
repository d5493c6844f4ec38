// Log writer, JSON helpers, configuration loader, request builders, start-up failures and the bus glue
// without a broker.
#include <unistd.h>

#include <regex>

#include "bus_fixture.h"

namespace {

using namespace dtntest;

// Runs f with dtn_dbg_level at level and returns what it printed.
std::string printed(int level, const std::function<void()> &f) {
    // Saves the global threshold so that each capture changes it only for the call to f; the level
    // is put back after stdout has been read.
    int saved = dtn_dbg_level;
    dtn_dbg_level = level;
    // Flushes before the capture starts, so output already buffered by earlier code does not land
    // in the captured text.
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    // Flushes again so that anything f left in the stdio buffer is part of the capture before it
    // is collected.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    dtn_dbg_level = saved;
    return out;
}

TEST(Log, LineFormatCutsAndNames) {
    // At level 0 the line carries a bracketed timestamp, a red "ERR " tag padded to four
    // characters and only the base name of the source path, so "/a/b/file.cpp" prints as
    // "file.cpp".
    std::string out = printed(0, [] { dtn_dbglog(0, "/a/b/file.cpp", 12, "hello %d\n", 5); });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d-\d\d:\d\d:\d\d:\d\d\.\d{3}\] \x1b\[1;31mERR \x1b\[1;0m file\.cpp:12 hello 5\n)")))
        << out;

    // The 2000-character message is longer than the line allows. It is cut to 1019 'x' characters
    // followed by "..." and a newline, so no run of 1020 'x' characters may appear anywhere.
    std::string long_text(2000, 'x');
    out = printed(0, [&] { dtn_dbglog(2, "f.cpp", 1, "%s", long_text.c_str()); });
    EXPECT_NE(out.find(" f.cpp:1 " + std::string(1019, 'x') + "...\n"), std::string::npos);
    EXPECT_EQ(out.find(std::string(1020, 'x')), std::string::npos);

    // Level 7 has no tag. The line goes straight from "] " to the usual space before the name,
    // with no colour codes, which gives the double space checked below.
    out = printed(0, [] { dtn_dbglog(7, "f.cpp", 1, "seven"); });
    EXPECT_NE(out.find("] "
                       " f.cpp:1 seven\n"),
              std::string::npos)
        << out;
    // A negative level is handled like an unknown high one: no tag and no colour.
    out = printed(0, [] { dtn_dbglog(-5, "f.cpp", 1, "low"); });
    EXPECT_NE(out.find("]  f.cpp:1 low\n"), std::string::npos) << out;
    // A source name too long for the line buffer still gives one whole line.
    std::string long_name(600, 'n');
    // The 600-character base name comes through in full after "/d/" is cut off. "WARN" fills the
    // four-character tag field, so no padding space follows it.
    out = printed(0, [&] { dtn_dbglog(1, ("/d/" + long_name).c_str(), 3, "tail\n"); });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d-\d\d:\d\d:\d\d:\d\d\.\d{3}\] \x1b\[1;33mWARN\x1b\[1;0m n{600}:3 tail\n)")))
        << out;
    // Call sites filter by the threshold.
    EXPECT_EQ(printed(1, [] { DTN_LOG(2, "hidden"); }), "");
}

TEST(Json, PathGetter) {
    // One nested document serves every getter case below. Each key path is a variadic list closed
    // by DTN_JSON_END, and 0 means success.
    json_ptr root(json_tokener_parse(R"({"a":{"b":{"n":7,"d":1.5,"t":"x","o":{"k":1},"l":[1,2],"f":true}}})"));
    int n = 0;
    EXPECT_EQ(dtn_json_get(root.get(), json_type_int, &n, "a", "b", "n", DTN_JSON_END), 0);
    EXPECT_EQ(n, 7);
    double d = 0;
    EXPECT_EQ(dtn_json_get(root.get(), json_type_double, &d, "a", "b", "d", DTN_JSON_END), 0);
    EXPECT_EQ(d, 1.5);
    int f = 0;
    // A boolean is stored into an int, so true reads back as 1.
    EXPECT_EQ(dtn_json_get(root.get(), json_type_boolean, &f, "a", "b", "f", DTN_JSON_END), 0);
    EXPECT_EQ(f, 1);
    const char *t = nullptr;
    EXPECT_EQ(dtn_json_get(root.get(), json_type_string, &t, "a", "b", "t", DTN_JSON_END), 0);
    EXPECT_STREQ(t, "x");
    // Objects and arrays are deep copies the caller releases.
    json_object *o = nullptr;
    EXPECT_EQ(dtn_json_get(root.get(), json_type_object, &o, "a", "b", "o", DTN_JSON_END), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(compact(o), R"({"k":1})");
    // Changing the returned copy must leave root's compact text unchanged, which shows the getter
    // copied "o" rather than lending it out.
    json_object_object_add(o, "added", json_object_new_int(2));
    EXPECT_EQ(compact(root.get()), R"({"a":{"b":{"n":7,"d":1.5,"t":"x","o":{"k":1},"l":[1,2],"f":true}}})");
    json_object_put(o);
    // Type 4 on a text stores nothing and still succeeds.
    o = nullptr;
    json_ptr flat(json_tokener_parse(R"({"t":"x"})"));
    EXPECT_EQ(dtn_json_get(flat.get(), json_type_object, &o, "t", DTN_JSON_END), 0);
    EXPECT_EQ(o, nullptr);
    // Every step of the wanted type is stored; the last such one stays.
    EXPECT_EQ(dtn_json_get(root.get(), json_type_object, &o, "a", "b", "t", DTN_JSON_END), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(json_object_object_get_ex(o, "n", nullptr));
    json_object_put(o);
    // A missing first key of three: -1 and three lines.
    std::string out = printed(2, [&] { EXPECT_EQ(dtn_json_get(root.get(), json_type_int, &n, "x", "y", "z", DTN_JSON_END), -1); });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_NE(out.find("No y property in {"), std::string::npos);
    // A copy stored on the way is released when a later key is missing.
    o = reinterpret_cast<json_object *>(&n);
    EXPECT_EQ(dtn_json_get(root.get(), json_type_object, &o, "a", "missing", DTN_JSON_END), -1);
    EXPECT_EQ(o, nullptr);
    // Type 9 is none of json-c's type values, and the call fails even though "a" exists.
    EXPECT_EQ(dtn_json_get(root.get(), 9, &n, "a", DTN_JSON_END), -1);

    // "l" is an array, yet the check with the string type passes: only a missing step on the path,
    // as in the next line, gives false.
    EXPECT_TRUE(dtn_json_has(root.get(), json_type_string, "a", "b", "l", DTN_JSON_END));
    EXPECT_FALSE(dtn_json_has(root.get(), json_type_string, "a", "x", "l", DTN_JSON_END));
}

class ConfigTest : public ::testing::Test {
  protected:
    int load(const std::string &text) {
        write_file(dir_.path() / "uds.json", text);
        return dtn_load_uds_config(&h_, (dir_.path() / "uds.json").c_str());
    }
    TempDir dir_;
    dtn_handle h_;
};

TEST_F(ConfigTest, LoadsEcusAndSkipsBadOnes) {
    // kUdsConfig comes from the fixture header. The expected names list the loaded ECUs in file
    // order.
    ASSERT_EQ(load(kUdsConfig), 0);
    std::vector<std::string> names;
    for (const auto &e : h_.ecus)
        names.push_back(e.name);
    // BOTH (two ways to read the version) and NOIFNAME (no "ifname") are not loaded.
    EXPECT_EQ(names, (std::vector<std::string>{"ENGINE", "BRAKES", "GATEWAY", "CAMERA", "HPC", "ENGINE_TWIN", "ODD"}));
    // The ECU with the unrecognised transport text "FOO" still loads and is given the CAN type.
    EXPECT_EQ(h_.ecus[6].type, DTN_TP_CAN); // "FOO"
    EXPECT_EQ(h_.ecus[1].st_min, "0x00");
    EXPECT_EQ(h_.ecus[1].bsize, "0x00");
    EXPECT_EQ(h_.broadcast.type, DTN_TP_IOC);
    EXPECT_EQ(h_.broadcast.target_address, -1);

    // The name is matched without regard to case, so "Engine" finds ENGINE at 0x7E0.
    EXPECT_EQ(DiagTunnelGetTargetAddressFromECUName(&h_, "Engine"), 0x7E0);
    EXPECT_EQ(DiagTunnelGetTargetAddressFromECUName(&h_, "BOTH"), -1);
    EXPECT_EQ(DiagTunnelGetTargetAddressFromECUName(nullptr, "ENGINE"), -1);
    // Two ECUs share 0x7E0. The reverse lookup returns the one that comes first in load order.
    EXPECT_STREQ(DiagTunnelGetECUNameFromTargetAddress(&h_, 0x7E0), "ENGINE"); // the first of two
    EXPECT_EQ(DiagTunnelGetECUNameFromTargetAddress(&h_, 0x999), nullptr);
    // Lookup by physical request id compares the hexadecimal text, here "0x7F0".
    EXPECT_EQ(dtn_find_ecu_by_phy_req_id(&h_, "0x7F0")->name, "ENGINE_TWIN");
    EXPECT_EQ(dtn_find_ecu_by_phy_req_id(&h_, "0x7E2"), nullptr);
}

TEST_F(ConfigTest, FileLevelFailures) {
    // An empty "configs" array is accepted and leaves no ECUs, with the broadcast transport set to
    // CAN.
    EXPECT_EQ(load(R"({"configs":[]})"), 0);
    EXPECT_TRUE(h_.ecus.empty());
    EXPECT_EQ(h_.broadcast.type, DTN_TP_CAN);
    // A file without "configs" fails, as do truncated JSON and a path that does not exist.
    EXPECT_EQ(load(R"({"pre-defined-routines":[]})"), -1);
    EXPECT_EQ(load(R"({"configs":)"), -1);
    EXPECT_EQ(dtn_load_uds_config(&h_, "/nonexistent/uds.json"), -1);
    // Values that are not texts count as missing.
    EXPECT_EQ(load(R"({"configs":[{"type":"CAN","targetAddress":2016,"name":"X","can":{}}, 5, "x"]})"), 0);
    EXPECT_TRUE(h_.ecus.empty());
}

TEST(Request, UdsPayloads) {
    struct Case {
        uint32_t sub, mask, dtc, rec;
        const char *expected;
    };
    // Mask 0x09 sets bits 0 and 3, which name TEST_FAILED and CONFIRMED_DTC. 0xF0 names bits 4 to
    // 7. Sub 16 joins dtc 0xABCDEF and record 0x1F into the upper-case text "ABCDEF1F". Sub 21
    // ignores mask, dtc and record and has no data-record at all.
    const Case cases[] = {
        {2, 0x09, 0, 0, R"({"SID":"0x19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":["UDS_STATUS_MASK_TEST_FAILED","UDS_STATUS_MASK_CONFIRMED_DTC"]}})"},
        {19, 0xF0, 0, 0, R"({"SID":"0x19","subfunction":"UDS_REPORT_EMISSION_OBD_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":["UDS_STATUS_MASK_TEST_NOT_COMPLETED_SINCE_LAST_CLEAR","UDS_STATUS_MASK_TEST_FAILED_SINCE_LAST_CLEAR","UDS_STATUS_MASK_TEST_NOT_COMPLETED_THIS_OP_CYCLE","UDS_STATUS_MASK_WARNING_INDICATOR_REQUESTED"]}})"},
        {1, 0, 0, 0, R"({"SID":"0x19","subfunction":"UDS_REPORT_NO_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":[]}})"},
        {16, 0, 0xABCDEF, 0x1F, R"({"SID":"0x19","subfunction":"UDS_REPORT_MIRROR_MR_DTC_EXT_DATA_RECORD_BY_DTC","data-record":{"type":"DTC_AND_RECORD","record":"ABCDEF1F"}})"},
        {22, 0, 0, 0xA0, R"({"SID":"0x19","subfunction":"UDS_REPORT_DTC_EXT_DATA_RECORD_BY_RECORD_NUMBER","data-record":{"type":"RECORD","record":"A0"}})"},
        {21, 0xFF, 1, 1, R"({"SID":"0x19","subfunction":"UDS_REPORT_DTC_WITH_PERMANENT_STATUS"})"},
        {8, 0xFF, 1, 1, R"({"SID":"0x19","subfunction":""})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sub);
        json_ptr uds = dtn_build_uds(c.sub, c.mask, c.dtc, c.rec);
        ASSERT_TRUE(uds);
        EXPECT_EQ(compact(uds.get()), c.expected);
    }
    // These subfunction numbers have no name. Number 8 still builds a payload, with an empty
    // subfunction text, as the last case above shows.
    for (uint32_t refused : {0u, 7u, 8u, 23u, 24u, 25u, 26u})
        EXPECT_EQ(dtn_subfunction_name(refused), nullptr) << refused;
    char key[8];
    // The return value is the upper-case mode, and the lower-case key is written into the caller's
    // 8-byte buffer.
    EXPECT_STREQ(dtn_transport_mode(DTN_TP_DOIP, key, sizeof key), "DOIP");
    EXPECT_STREQ(key, "doip");
    // Transport value 4 has no mode, so the call returns nullptr.
    EXPECT_EQ(dtn_transport_mode(4, key, sizeof key), nullptr);
}

TEST(ReplyId, LengthAlphabetAndSpread) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = dtn_make_reply_id(24);
        ASSERT_EQ(id.size(), 24u);
        // Every character must come from letters, digits and the seven signs ",.-#'?!".
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-#'?!"), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u); // ids of one second differ
}

TEST(Init, FailuresLeaveNothingAndSayWhy) {
    TempDir dir;
    write_file(dir.path() / "uds.json", kUdsConfig);
    write_file(dir.path() / "bad.json", "{");
    std::string host = "127.0.0.1", node = "/SOVD/DIAG", cert = (pki() / "caller").string(), none = (dir.path() / "nocert").string();
    struct Case {
        const char *name;
        char *host, *node, *cert;
        std::string uds;
        const char *says;
    };
    const std::string uds = (dir.path() / "uds.json").string();
    // The expected texts must match the library's messages exactly as they are spelled, including
    // their spelling.
    const Case cases[] = {
        {"no host", nullptr, node.data(), cert.data(), uds, "Invlid broker IP"},
        {"no node", host.data(), nullptr, cert.data(), uds, "Invlaid node Address"},
        {"no certificate path", host.data(), node.data(), nullptr, uds, "Invlaid Certpath"},
        {"unreadable configuration", host.data(), node.data(), cert.data(), (dir.path() / "bad.json").string(), "Could not parse configuration"},
        {"missing configuration", host.data(), node.data(), cert.data(), (dir.path() / "none.json").string(), "Could not parse configuration"},
        {"no identity", host.data(), node.data(), none.data(), uds, "Failed to load identity certificate from"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dtn_broker_config config{};
        config.host = c.host;
        config.node = c.node;
        config.cert_path = c.cert;
        // Port 1 points the client at a port where the test starts no broker.
        config.port = 1;
        config.log_level = 0;
        // h starts as a non-null dummy, so a nullptr afterwards proves that Init returned it.
        dtn_handle *h = reinterpret_cast<dtn_handle *>(1);
        std::string out = printed(0, [&] { h = DiagTunnel_Init(&config, c.uds.c_str()); });
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // The version line is printed on every failing path, before any reason is given.
        EXPECT_NE(out.find("DiagTunnel Library Version: "), std::string::npos);
    }
    // Without a broker the handle still opens (the client connects in the background); requests wait
    // 10 seconds for their reply.
    dtn_broker_config config{};
    config.host = host.data();
    config.node = node.data();
    config.cert_path = cert.data();
    config.port = 1;
    dtn_handle *h = DiagTunnel_Init(&config, uds.c_str());
    ASSERT_NE(h, nullptr);
    // The handle opens without a broker, and its reply timeout is set to 10 seconds.
    EXPECT_EQ(h->reply_timeout, std::chrono::seconds(10));
    EXPECT_EQ(DiagTunnel_Terminate(h), 0);

    std::string out = printed(0, [] { EXPECT_EQ(DiagTunnel_Init(nullptr, "x"), nullptr); });
    EXPECT_NE(out.find("Invalid uds config or broker configuration provided"), std::string::npos);
    // Terminating a null handle is accepted and returns 0.
    EXPECT_EQ(DiagTunnel_Terminate(nullptr), 0);
}

TEST(BusGlue, IdentityPathsAndNames) {
    // With a node the identity is <cert_dir>/<node>, without one cert_dir itself; the CA is ../ca.
    for (const auto &[node, dir] : {std::pair<const char *, std::string>{"caller", pki().string()},
                                    std::pair<const char *, std::string>{nullptr, (pki() / "caller").string()}}) {
        // Both forms reach the same "caller" identity, so both report the same unit name and no
        // group.
        ovbus_client *c = ovbus_init(node, dir.c_str(), "tcp://127.0.0.1:1", nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->ua_name, "/SOVD/DIAG");
        EXPECT_EQ(c->group_name, nullptr);
        ovbus_stop(c);
    }
    std::string out = printed(0, [] { EXPECT_EQ(ovbus_init("nobody", pki().c_str(), "tcp://127.0.0.1:1", nullptr, nullptr), nullptr); });
    // The failure message names the exact directory tried: the certificate directory with the node
    // appended.
    EXPECT_NE(out.find("Failed to load identity certificate from " + pki().string() + "/nobody"), std::string::npos) << out;
    // A missing certificate directory or a missing broker URL each make init return nullptr.
    EXPECT_EQ(ovbus_init(nullptr, nullptr, "tcp://x:1", nullptr, nullptr), nullptr);
    EXPECT_EQ(ovbus_init(nullptr, "/c", nullptr, nullptr, nullptr), nullptr);

    bus_identity id{};
    ASSERT_EQ(ovbus_load_identity_dir(&id, (pki() / "hmi").c_str()), 0);
    // The group name is returned as a heap string that the caller frees with free().
    char *group = ovbus_identity_name(&id, QM7BUS_ADDR_GROUP);
    EXPECT_STREQ(group, "policy-agent");
    free(group);
    // The certificate is held with a terminating NUL byte, counted in its length: file size plus
    // one.
    EXPECT_EQ(id.x509.chain[0]->length, fs::file_size(pki() / "hmi" / "cert.pem") + 1);
    EXPECT_EQ(id.x509.chain[0]->data[id.x509.chain[0]->length - 1], '\0');
    ovbus_release_identity(&id);
}

TEST(BusGlue, SendFailuresAndDeliveryErrors) {
    ovbus_client *c = ovbus_init(nullptr, (pki() / "caller").c_str(), "tcp://127.0.0.1:1", nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const char *const empty[] = {nullptr};
    // A group list holding only its nullptr terminator makes the send fail, with the type-handler
    // error printed.
    std::string out = printed(0, [&] { EXPECT_EQ(ovbus_send_to_groups(c, "{}", empty), -1); });
    EXPECT_NE(out.find("Error while adding type handler"), std::string::npos);
    EXPECT_EQ(ovbus_send_message(c, nullptr, QM7BUS_ADDR_UA, "/X"), -1);
    EXPECT_EQ(ovbus_send_message(nullptr, "{}", QM7BUS_ADDR_UA, "/X"), -1);
    // Not connected: the library refuses and the glue keeps nothing.
    EXPECT_EQ(ovbus_send_message(c, "{}", QM7BUS_ADDR_UA, "/X"), -1);

    // Four failed deliveries are reported, then silence until one succeeds.
    auto deliver = [&](int ok) {
        // Each call builds a heap message and hands it to the bus's delivery callback directly,
        // standing in for a broker report; ok=0 means the delivery failed.
        auto *m = static_cast<bus_message *>(calloc(1, sizeof(bus_message)));
        m->data = strdup("{}");
        c->bus.on_delivery(&c->bus, m, nullptr, ok);
    };
    // Six failures print four "BUS ERR" lines, then stay silent. The success prints "BUS ACK" and
    // starts the count again, so the last failure is reported: 4 + 1 = 5.
    out = printed(4, [&] {
        for (int i = 0; i < 6; ++i)
            deliver(0);
        deliver(1);
        deliver(0);
    });
    size_t errors = 0;
    // Counts every occurrence, searching again from one character past each match found.
    for (size_t at = out.find("BUS ERR"); at != std::string::npos; at = out.find("BUS ERR", at + 1))
        ++errors;
    EXPECT_EQ(errors, 5u);
    EXPECT_NE(out.find("BUS ACK"), std::string::npos);
    ovbus_stop(c);
}

} // namespace
