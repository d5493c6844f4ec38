// Readers of message fields and the campaign lookups of a query-updates answer.
#include <gtest/gtest.h>

#include "pa_internal.hpp"

namespace {

// The tests below hand m.get() to the readers; invalid text leaves the pointer null.
json_ptr parse(const char *text) { return json_ptr(json_tokener_parse(text)); }

TEST(Readers, PathsTypesAndMissingKeys) {
    auto m = parse(R"({"type":"t","body":{"package":{"name":"n","version":"1","type":"/ECU/A","status":"S"},
        "reference":"r","scope":"campaign","stage":"update","satisfied":true,"campaign":{"id":"007"}}})");
    const char *s = nullptr;
    EXPECT_EQ(pa_get_type(m.get(), &s), 0);
    EXPECT_STREQ(s, "t");
    EXPECT_EQ(pa_get_package_name(m.get(), &s), 0);
    EXPECT_STREQ(s, "n");
    EXPECT_EQ(pa_get_package_type(m.get(), &s), 0);
    EXPECT_STREQ(s, "/ECU/A");
    EXPECT_EQ(pa_get_package_status(m.get(), &s), 0);
    EXPECT_STREQ(s, "S");
    EXPECT_EQ(pa_get_campaign_id(m.get(), &s), 0);
    EXPECT_STREQ(s, "007") << "the id's text, leading zeros included";
    int sat = 0;
    EXPECT_EQ(pa_get_satisfied(m.get(), &sat), 0);
    EXPECT_EQ(sat, 1);

    // stdout is captured at log level 3, so the reader's messages about each missing key reach the
    // output.
    pa_set_log_level(3);
    testing::internal::CaptureStdout();
    auto none = parse(R"({"type":"t"})");
    // s starts non-null to show that a failed read writes null into it.
    s = "x";
    EXPECT_EQ(pa_get_package_name(none.get(), &s), -1);
    EXPECT_EQ(s, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    pa_set_log_level(5);
    for (const char *k : {"No body property", "No package property", "No name property"})
        EXPECT_NE(out.find(k), std::string::npos) << out;

    // The string "true" still returns 0 but leaves sat at 5.
    auto str_sat = parse(R"({"body":{"satisfied":"true"}})");
    sat = 5;
    EXPECT_EQ(pa_get_satisfied(str_sat.get(), &sat), 0);
    EXPECT_EQ(sat, 5) << "a boolean given as a string leaves the output";

    // A null message yields a null target list.
    EXPECT_EQ(pa_get_campaign_targets(nullptr), nullptr);
    auto targets = parse(R"({"body":{"campaign":{"targets":[1,2]}}})");
    ASSERT_NE(pa_get_campaign_targets(targets.get()), nullptr);

    double d = 0;
    auto num = parse(R"({"a":{"b":2.5}})");
    EXPECT_EQ(pa_json_get_property(num.get(), json_type_double, &d, "a", "b", nullptr), 0);
    EXPECT_DOUBLE_EQ(d, 2.5);
    // Even with no keys at all, the call returns 0.
    EXPECT_EQ(pa_json_get_property(num.get(), json_type_double, &d, nullptr), 0) << "no key";
}

// The first campaign has no id, yet lookups by id still reach the later entries.
TEST(Readers, CampaignExecutingAndFailed) {
    auto m = parse(R"({"body":{"campaigns":[
        {"executing":true},
        {"id":"12","executing":false,"targets":[
            {"package":{"name":"a","update-status":3}},{"package":{"name":"b","update-status":9}}]},
        {"id":"13","executing":true,"targets":[{"package":{"name":"a"}},{"package":{"name":"b","update-status":1}}]}]}})");
    int executing = 7;
    // Campaign 12 (executing false) gives 0 and campaign 13 gives 1. An unknown id returns -1 and
    // leaves executing at 7.
    EXPECT_EQ(pa_campaign_executing(m.get(), 12, &executing), 0);
    EXPECT_EQ(executing, 0);
    EXPECT_EQ(pa_campaign_executing(m.get(), 13, &executing), 0);
    EXPECT_EQ(executing, 1);
    executing = 7;
    EXPECT_EQ(pa_campaign_executing(m.get(), 99, &executing), -1);
    EXPECT_EQ(executing, 7);

    // With an empty table, campaign 12 passes despite statuses 3 and 9; a null table behaves the
    // same.
    passed_table table;
    EXPECT_EQ(pa_campaign_failed(m.get(), 12, &table), 0) << "whatever the status values";
    EXPECT_EQ(pa_campaign_failed(m.get(), 12, nullptr), 0);
    // Marking b failed makes campaign 12, which targets b, report -1.
    table["b"].failed = true;
    EXPECT_EQ(pa_campaign_failed(m.get(), 12, &table), -1);
    // Campaign 13's target a lacks update-status, which alone yields -1.
    EXPECT_EQ(pa_campaign_failed(m.get(), 13, nullptr), -1) << "a target without update-status";
    EXPECT_EQ(pa_campaign_failed(m.get(), 99, nullptr), -1);
    auto bad = parse(R"({"body":{}})");
    // A body without campaigns gives -1 from both lookups.
    EXPECT_EQ(pa_campaign_failed(bad.get(), 12, nullptr), -1);
    EXPECT_EQ(pa_campaign_executing(bad.get(), 12, &executing), -1);
}

} // namespace
