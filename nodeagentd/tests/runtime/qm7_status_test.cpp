// Status reports of update agents: requirement bits, version handling, the rollback order.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "runtime/qm7_status.h"
#include "support.h"

namespace {

// A body, the required mask passed to parse_qm7_status, a package name the report must match or
// nullptr, and the expected return, 0 when the report is accepted.
struct parse_case {
    const char *body;
    int required;
    const char *package;
    int expected;
};

// The parsed body is released before the caller reads s, so the tests check that s stands without
// it.
int parse(const char *body, int required, const char *package, qm7_status *s) {
    json_object *b = json_tokener_parse(body);
    int rc = parse_qm7_status(b, s, required, package);
    json_object_put(b);
    return rc;
}

TEST(Qm7Status, RequirementsTable) {
    // Each nonzero expectation is a single bit. The rows with masks 0x001, 0x040 and 0x200 get
    // back exactly their mask, while a body that is not an object gets 0x020 even with an empty
    // mask. A campaign passes with 0x500 but gets 0x400 without an id.
    const parse_case cases[] = {
        {R"({"package":{"name":"p","status":"CURRENT_REPORT"}})", 0x106, nullptr, 0},
        {R"({"package":{"name":"p","status":"INSTALL_COMPLETED"}})", 0x106, nullptr, 0x004},
        {R"({"package":{"name":"p","status":"PACKAGE_REMOVED"}})", 0x106, nullptr, 0},
        {R"({"package":{"name":"p","version":null,"status":"INSTALL_FAILED"}})", 0x106, nullptr, 0},
        {R"({"package":{"name":"p","version":null}})", 0x00e, nullptr, 0x008},
        {R"({"package":{"name":"p","version":"1","version-list":{"1":{"file":"f"}}}})", 0x01e, nullptr, 0x010},
        {R"({"package":{"name":"p","version":"1"}})", 0x006, "q", 0x002},
        {R"({"package":{"name":"p","version":"1","status":"BOGUS"}})", 0x106, nullptr, 0x100},
        {R"({"campaign":{"id":"c1","status":"INSTALL_READY"}})", 0x106, nullptr, 0x020},
        {R"({"campaign":{"id":"c1","status":"INSTALL_READY"}})", 0x500, nullptr, 0},
        {R"({"campaign":{"status":"INSTALL_READY"}})", 0x500, nullptr, 0x400},
        {R"({"package":{"name":"p","version":"1"}})", 0x001, nullptr, 0x001},
        {R"({"package":{"name":"p","version":"1"}})", 0x040, nullptr, 0x040},
        {R"({"package":{"name":"p","version":"1"}})", 0x200, nullptr, 0x200},
        {R"([1,2])", 0x000, nullptr, 0x020},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        qm7_status s;
        EXPECT_EQ(parse(c.body, c.required, c.package, &s), c.expected);
        free_qm7_status(&s);
    }
}

TEST(Qm7Status, FieldsFlagsAndRollbackOrder) {
    testsupport::log_capture log;
    qm7_status s;
    // The package version is 3, so file and sha-256 come from version-list entry "3". The status
    // DOWNLOAD_CONSENT is expected to read as QM7S_INSTALL_PENDING, and the duration of -3 as 0
    // with a log line.
    ASSERT_EQ(parse(R"({"sequence":7,"duration":-3,"network":{"interface":{"name":"wlan0"}},
        "package":{"name":"p","type":"/ECU/A","version":"3","status":"DOWNLOAD_CONSENT","terminal-failure":true,
        "update-in-progress":false,"ecu-data":{"x":1},"message":"m","installation-id":"corr",
        "version-list":{"3":{"file":"f3","sha-256":"h3","downloaded":true,"rollback-order":2},
                        "1":{"rollback-order":1,"incremental-failed":true},
                        "2":{"rollback-order":3,"download-report":{"stage":"DS_VERIFY"}}}}})",
                    0x11f, "p", &s),
              0);
    EXPECT_EQ(s.status, QM7S_INSTALL_PENDING);
    EXPECT_EQ(s.sequence, 7);
    EXPECT_EQ(s.duration, 0);
    EXPECT_STREQ(s.file, "f3");
    EXPECT_STREQ(s.sha256, "h3");
    EXPECT_STREQ(s.installation_id, "corr");
    EXPECT_EQ(s.flags, QM7F_TERMINAL_FAILURE | QM7F_IN_PROGRESS_FALSE | QM7F_ECU_DATA);
    // Versions 1, 3 and 2 carry rollback orders 1, 2 and 3, and come out as ["2","3","1"]: the
    // highest order first.
    EXPECT_STREQ(json_object_to_json_string_ext(s.rollback_versions, JSON_C_TO_STRING_PLAIN), R"(["2","3","1"])");
    // Only version 3 has downloaded true, and only version 1 has incremental-failed, which shows
    // up as a map.
    EXPECT_STREQ(json_object_to_json_string_ext(s.downloaded, JSON_C_TO_STRING_PLAIN), R"(["3"])");
    EXPECT_STREQ(json_object_to_json_string_ext(s.incremental_failed, JSON_C_TO_STRING_PLAIN), R"({"1":true})");
    EXPECT_STREQ(json_object_to_json_string_ext(s.network, JSON_C_TO_STRING_PLAIN), R"({"name":"wlan0"})");
    EXPECT_NE(log.text().find("Negative duration values are not allowed"), std::string::npos);
    EXPECT_EQ(log.text().find("Duplicate order value"), std::string::npos);
    free_qm7_status(&s);

    // Two versions sharing order 1 are both kept in the rollback list, with a single duplicate
    // warning.
    ASSERT_EQ(parse(R"({"package":{"name":"p","version":"1","version-list":{"a":{"rollback-order":1},"b":{"rollback-order":1}}}})",
                    0x006, nullptr, &s),
              0);
    EXPECT_EQ(json_object_array_length(s.rollback_versions), 2u);
    std::string text = log.text();
    size_t first = text.find("Duplicate order value");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Duplicate order value", first + 1), std::string::npos);
    free_qm7_status(&s);
}

}  // namespace
