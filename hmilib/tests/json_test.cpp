// Typed field access: the key-path lookup and its getters.
#include "panelbridge_json.h"
#include "panelbridge_msg.h"
#include "support.h"

namespace {

using namespace pbtest;

// A single message whose fields cover strings, integers, a double, booleans, null, nested objects
// and an array, so every getter meets the JSON type it expects or a wrong one.
const char *kMessage = R"({
  "type": "orvix.update-status", "reply-id": "77", "reply-to": "66",
  "body": {
    "package": {"name": "ecu", "type": "/ECU/A", "version": "2.0", "status": "INSTALL_COMPLETED",
                "rollback-version": "1.0", "rollback-versions": ["1.0"],
                "version-list": {"2.0": {"file": "f.bin", "sha-256": "ab", "downloaded": true}}},
    "campaign": {"id": "123", "status": "FAILED"},
    "downloaded-bytes": "1024", "total-bytes": 4096, "expected-bytes": 2.5e3,
    "stage": "US_INSTALL", "error": null, "progress": "55", "ignition-on": true, "timestamp": 17,
    "expires-in": {"milliseconds": 3000}, "satisfied": false, "result": 3, "pin": "9999"
  }})";

TEST(JsonAccess, GetterTable) {
    auto m = parse(kMessage);
    const char *s = nullptr;
    EXPECT_EQ(get_type_from_json(m.get(), &s), 0);
    EXPECT_STREQ(s, "orvix.update-status");
    EXPECT_EQ(get_replyid_from_json(m.get(), &s), 0);
    EXPECT_STREQ(s, "77");
    EXPECT_EQ(get_pkg_type_from_json(m.get(), &s), 0);
    EXPECT_STREQ(s, "/ECU/A");
    EXPECT_EQ(get_status_from_json(m.get(), &s), 0);
    EXPECT_STREQ(s, "INSTALL_COMPLETED");
    EXPECT_EQ(get_terminal_failure_status_from_json(m.get(), &s), 0);
    EXPECT_STREQ(s, "FAILED");
    // Version-keyed getters look under "version-list" for the given version. Version "3.0" is
    // absent there, so the getter returns -1 and sets the output to NULL.
    EXPECT_EQ(get_pkg_file_from_json(m.get(), "2.0", &s), 0);
    EXPECT_STREQ(s, "f.bin");
    EXPECT_EQ(get_pkg_sha256_from_json(m.get(), "2.0", &s), 0);
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(get_pkg_file_from_json(m.get(), "3.0", &s), -1);
    EXPECT_EQ(s, nullptr);
    uint8_t flag = 0;
    EXPECT_EQ(get_pkg_downloaded_from_json(m.get(), "2.0", &flag), 0);
    EXPECT_EQ(flag, 1);
    // JSON booleans land as 1 or 0 in a uint8_t: "ignition-on" true gives 1 and "satisfied" false
    // gives 0.
    EXPECT_EQ(get_tbox_IGN_from_json(m.get(), &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(get_pkg_sat_PA_from_json(m.get(), &flag), 0);
    EXPECT_EQ(flag, 0);
    int32_t i = -1;
    EXPECT_EQ(get_tbox_IGN_timestamp_from_json(m.get(), &i), 0);
    EXPECT_EQ(i, 17);
    EXPECT_EQ(get_qm7_download_mode_from_json(m.get(), &i), 0);
    EXPECT_EQ(i, 3);
    int64_t big = 0;
    EXPECT_EQ(get_total_bytes_from_json(m.get(), &big), 0);
    EXPECT_EQ(big, 4096);
    EXPECT_EQ(get_expected_bytes_from_json(m.get(), &big), 0);
    // "expected-bytes" is the double 2.5e3, which is read into the int64_t as 2500.
    EXPECT_EQ(big, 2500);
    EXPECT_EQ(get_pkg_expires_in_PA_from_json(m.get(), &big), 0);
    // The value comes from the nested path expires-in → milliseconds, here 3000.
    EXPECT_EQ(big, 3000);
    json_object *o = nullptr;
    EXPECT_EQ(get_pkg_rollback_versions_from_json(m.get(), &o), 0);
    EXPECT_TRUE(json_object_is_type(o, json_type_array));
    EXPECT_EQ(get_version_list_from_json(m.get(), &o), 0);
    EXPECT_TRUE(json_object_object_get_ex(o, "2.0", nullptr));
}

TEST(JsonAccess, LookupRules) {
    auto m = parse(kMessage);
    // Code 255 converts a value of any type.
    int64_t big = 0;
    EXPECT_EQ(get_downloaded_bytes_from_json(m.get(), &big), 0);
    // "downloaded-bytes" is the string "1024", and it arrives as the integer 1024.
    EXPECT_EQ(big, 1024);
    // A value of another type: 0 and the output unchanged.
    int32_t progress = -7;
    // "progress" is the string "55", but this getter takes only an integer, so -7 stays.
    EXPECT_EQ(get_install_progress_from_json(m.get(), &progress), 0);
    EXPECT_EQ(progress, -7);
    // JSON null: 0 and NULL.
    const char *s = "set";
    EXPECT_EQ(get_error_from_json(m.get(), &s), 0);
    EXPECT_EQ(s, nullptr);
    auto null_package = parse(R"({"body":{"package":null}})");
    s = "set";
    // "package" is null before the key "name" is reached, and that counts as JSON null too, not as
    // a missing key.
    EXPECT_EQ(get_pkg_name_from_json(null_package.get(), &s), 0);
    EXPECT_EQ(s, nullptr);
    // A missing key: -1, NULL, and the debug line (never with the PIN in it).
    {
        LogCapture log;
        auto no_type = parse(R"({"body":{"pin":"4321"}})");
        s = "set";
        EXPECT_EQ(get_type_from_json(no_type.get(), &s), -1);
        EXPECT_EQ(s, nullptr);
        EXPECT_TRUE(log.has("No type property in")) << log.all();
        // The debug line prints the message, yet "4321" must not appear, because the PIN is
        // redacted first.
        EXPECT_FALSE(log.has("4321"));
    }
    {
        hmi_debug = 0;
        testing::internal::CaptureStdout();
        // With hmi_debug off, a missing "level" still returns -1 but prints nothing to stdout.
        EXPECT_EQ(get_level_from_json(m.get(), &s), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // Only the value at the last key is stored: a "version-list" of another type leaves the output as
    // it was, never the "package" object it sits in.
    for (const char *list : {"[1]", "\"2.0\"", "7"}) {
        auto odd_list = parse(std::string(R"({"body":{"package":{"name":"p","version-list":)") + list + "}}}");
        json_object *o = nullptr;
        EXPECT_EQ(get_version_list_from_json(odd_list.get(), &o), 0) << list;
        EXPECT_EQ(o, nullptr) << list;
    }
    package_action_info action{};
    auto no_list = parse(R"({"type":"orvix.ready-update","body":{"package":{"name":"p","type":"/ECU/A","version":"2",
                          "version-list":"2"},"campaign":{"id":"3"}}})");
    msg_parse_request request{"orvix.ready-update", &action};
    // The string "2" under "version-list" counts as no list, so parsing this ready-update returns
    // 0.
    EXPECT_EQ(qm7bus_msg_parse(no_list.get(), request.type, &request), 0) << "a version list of another type is none";
    // No key at all: 0 and nothing written.
    int32_t untouched = 5;
    EXPECT_EQ(json_get_property(m.get(), json_type_int, &untouched, nullptr), 0);
    EXPECT_EQ(untouched, 5);
    double d = 0;
    // The key path is variadic and ends with nullptr; here it reads body → expected-bytes as a
    // double.
    EXPECT_EQ(json_get_property(m.get(), json_type_double, &d, "body", "expected-bytes", nullptr), 0);
    EXPECT_DOUBLE_EQ(d, 2500.0);
}

// Only a string of digits parses: "123" gives 0 and 123, and "abc" gives -1 and sets 0. A numeric,
// missing or null id gives -1 and leaves the sentinel 99.
TEST(JsonAccess, CampaignId) {
    const struct {
        const char *body;
        int rc;
        uint32_t id;
    } cases[] = {
        {R"({"campaign":{"id":"123"}})", 0, 123},
        {R"({"campaign":{"id":"abc"}})", -1, 0},
        {R"({"campaign":{"id":123}})", -1, 99},
        {R"({"campaign":{}})", -1, 99},
        {R"({"campaign":{"id":null}})", -1, 99},
    };
    for (const auto &c : cases) {
        auto m = parse(std::string(R"({"body":)") + c.body + "}");
        uint32_t id = 99;
        EXPECT_EQ(get_pkg_campaignID_from_json(m.get(), &id), c.rc) << c.body;
        EXPECT_EQ(id, c.id) << c.body;
    }
}

} // namespace
