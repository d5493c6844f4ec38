// The evaluators of the policy sources, called as the executor calls them, and the source table.
#include "host_fixture.hpp"

namespace {

using namespace patest;

// Each evaluator appends its failure entries to answer; entry keeps the parsed element alive for
// the duration of the call.
struct evaluators : host {
    json_ptr answer{json_object_new_array()};
    json_ptr entry;

    // Looks up the row for source and calls its evaluate with the stage, the shared answer array
    // and the row itself; source must be a name that pa_find_source knows.
    int run(const char *source, const std::string &element, const char *stage = "update") {
        entry.reset(json_tokener_parse(element.c_str()));
        EXPECT_NE(entry, nullptr) << element;
        policy_source *row = pa_find_source(source);
        return row->evaluate(entry.get(), stage, answer.get(), row);
    }
    // The package form always goes through the KRCAN row and takes no stage argument.
    int run_package(const std::string &element) {
        entry.reset(json_tokener_parse(element.c_str()));
        policy_source *row = pa_find_source("KRCAN");
        return row->package_evaluate(entry.get(), answer.get(), row);
    }
    size_t entries() { return json_object_array_length(answer.get()); }
    // Reads the text member key of the answer entry at index i.
    std::string field(size_t i, const char *key) { return text_at(json_object_array_get_idx(answer.get(), i), {key}); }
    bool has(size_t i, const char *key) { return at(json_object_array_get_idx(answer.get(), i), {key}) != nullptr; }
};

// Builds a KRCAN element with one SOC block. extra supplies hmiCode, offset and factor by default,
// so a case can leave one of them out.
std::string krcan(const std::string &policies, const std::string &extra = "\"hmiCode\":\"H1\",\"offset\":0,\"factor\":1") {
    return R"({"type":"KRCAN","blocks":[{"signal":"SOC",)" + extra + R"(,"policies":)" + policies + "}]}";
}

// The QM7 limit 80.7 is compared as 80, so 80.0 passes. A failure leaves an entry holding only
// type and state, with no hmiCode or error.
TEST_F(evaluators, Qm7ComparesWithTheIntegerPartOfTheValue) {
    const std::string element = R"({"type":"QM7","blocks":[{"signal":"SOC","op":"GE","value":80.7}]})";
    values["SOC"] = 80.0;
    EXPECT_EQ(run("QM7", element), 1) << "80.7 is read as 80";
    values["SOC"] = 79.9;
    EXPECT_EQ(run("QM7", element), 0);
    ASSERT_EQ(entries(), 1u);
    EXPECT_EQ(field(0, "type"), "SOC");
    EXPECT_EQ(field(0, "state"), "79.900000");
    EXPECT_FALSE(has(0, "hmiCode"));
    EXPECT_FALSE(has(0, "error"));
    // Other stages are skipped; update_end blocks carry stage code 3.
    requests.clear();
    // A block staged update_end is skipped when the stage is update (returns 1, no request) and
    // sends a request with stage code 3 when the stage is update_end.
    const std::string end = R"({"type":"QM7","blocks":[{"stage":"update_end","signal":"SOC","op":"LT","value":100}]})";
    EXPECT_EQ(run("QM7", end, "update"), 1);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(run("QM7", end, "update_end"), 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].stage, 3);
    EXPECT_STREQ(requests[0].source, "QM7");
    EXPECT_EQ(requests[0].argument, &handle);
}

// Each row feeds its value through values["SOC"]. A null error means the element passes and adds
// no entry. In "scaled", factor "2" and offset "1.7" are given as text: 10 × 2 + 1 = 21 satisfies
// EQ 21, because the offset counts as 1. In the two-policy rows one holding policy is enough, so
// 90 passes (GT 80) and 50 fails. A lower-case "ge" fails even for 90. Missing fields report state
// 0.000000.
TEST_F(evaluators, KrcanFailureEntries) {
    struct {
        const char *what;
        std::string element;
        double value;
        int result;
        const char *hmi, *error, *state;
    } cases[] = {
        {"single GE", krcan(R"([{"op":"GE","value":80}])"), 79.5, 0, "H1",
         "Policy Failed: 79.500000 is not GE 80.000000", "79.500000"},
        {"single GE holds", krcan(R"([{"op":"GE","value":80}])"), 80, 1, nullptr, nullptr, nullptr},
        {"any-of fails", krcan(R"([{"op":"LT","value":20},{"op":"GT","value":80}])"), 50, 0, "H1", "Policy Failed",
         "50.000000"},
        {"any-of holds", krcan(R"([{"op":"LT","value":20},{"op":"GT","value":80}])"), 90, 1, nullptr, nullptr, nullptr},
        {"lower-case op", krcan(R"([{"op":"ge","value":80}])"), 90, 0, "H1", "Policy Failed: 90.000000 is not ge 80.000000",
         "90.000000"},
        {"scaled", krcan(R"([{"op":"EQ","value":21}])", R"("hmiCode":"H1","offset":"1.7","factor":"2")"), 10, 1, nullptr,
         nullptr, nullptr},
        {"no hmiCode", krcan(R"([{"op":"GE","value":80}])", R"("offset":0,"factor":1)"), 90, 0, "NO_HMICODE",
         "No hmiCode value provided in query", "0.000000"},
        {"no offset", krcan(R"([{"op":"GE","value":80}])", R"("hmiCode":"H1","factor":1)"), 90, 0, "H1",
         "No offset value provided in query", "0.000000"},
        {"no factor", krcan(R"([{"op":"GE","value":80}])", R"("hmiCode":"H1","offset":0)"), 90, 0, "H1",
         "No facttor value provided in query", "0.000000"},
        {"no op", krcan(R"([{"value":80}])"), 90, 0, "H1", "Policy check failed due to No ops found!!in JSON bolb",
         "0.000000"},
        {"no value", krcan(R"([{"op":"GE"}])"), 90, 0, "H1", "Policy check failed due to No value found!!in JSON bolb",
         "0.000000"},
    };
    for (const auto &c : cases) {
        answer.reset(json_object_new_array());
        values["SOC"] = c.value;
        EXPECT_EQ(run("KRCAN", c.element), c.result) << c.what;
        if (!c.error) {
            EXPECT_EQ(entries(), 0u) << c.what;
            continue;
        }
        ASSERT_EQ(entries(), 1u) << c.what;
        EXPECT_EQ(field(0, "type"), "SOC") << c.what;
        EXPECT_EQ(field(0, "hmiCode"), c.hmi) << c.what;
        EXPECT_EQ(field(0, "error"), c.error) << c.what;
        EXPECT_EQ(field(0, "state"), c.state) << c.what;
    }
    // Blocks without signal fail, without policies are skipped; other stages are not evaluated.
    answer.reset(json_object_new_array());
    // A block without signal fails, and one without policies passes. A block staged download is
    // not evaluated during update. Blocks given as an object, or no blocks at all, fail. None of
    // these adds an entry.
    EXPECT_EQ(run("KRCAN", R"({"blocks":[{"hmiCode":"H"}]})"), 0);
    EXPECT_EQ(run("KRCAN", R"({"blocks":[{"signal":"SOC"}]})"), 1);
    EXPECT_EQ(run("KRCAN", R"({"blocks":[{"stage":"download","signal":"X","policies":[]}]})"), 1);
    EXPECT_EQ(run("KRCAN", R"({"blocks":{}})"), 0);
    EXPECT_EQ(run("KRCAN", R"({})"), 0);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(evaluators, KrcanCallbackFailuresAndTheCustomText) {
    const std::string element = krcan(R"([{"op":"GE","value":80}])");
    custom_error = "Battery sensor asleep";
    // Both runs fail inside the callback. The first entry carries the text set through
    // custom_error, with the signal as hmiCode; the second gets the generic CALLBACK_FAILED text.
    EXPECT_EQ(run("KRCAN", element), 0);
    custom_error.clear();
    EXPECT_EQ(run("KRCAN", element), 0) << "the host's text is used once";
    ASSERT_EQ(entries(), 2u);
    EXPECT_EQ(field(0, "hmiCode"), "SOC");
    EXPECT_EQ(field(0, "error"), "Battery sensor asleep");
    EXPECT_EQ(field(1, "hmiCode"), "CALLBACK_FAILED");
    EXPECT_EQ(field(1, "error"), "Callback execution failed");

    // Without a callback: an entry, but not by itself a failure.
    pa_sources_reset();
    answer.reset(json_object_new_array());
    EXPECT_EQ(run("KRCAN", element), 1);
    ASSERT_EQ(entries(), 1u);
    EXPECT_EQ(field(0, "hmiCode"), "NO_CALLBACK");
    EXPECT_EQ(field(0, "error"), "No Policy Callback registered");
}

// The request carries the block's interface and id; the frame stored under the signal name is
// decoded from start_bit 8 for 8 bits.
TEST_F(evaluators, CanDbcDecodesTheCallbacksFrame) {
    const std::string element =
        R"({"type":"CAN_DBC","blocks":[{"signal":"SPEED","hmiCode":"SPD","offset":-40,"factor":0.5,"id":291,"start_bit":8,
            "bit_length":8,"is_big_endian":false,"interface":"can0","policies":[{"op":"LE","value":60},{"op":"GE","value":50}]}]})";
    frames["SPEED"] = {0, 200, 0, 0, 0, 0, 0, 0};  // 200 * 0.5 - 40 = 60
    EXPECT_EQ(run("CAN_DBC", element), 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_STREQ(requests[0].source, "CAN_DBC");
    EXPECT_STREQ(requests[0].interface, "can0");
    EXPECT_EQ(requests[0].can_id, 291);

    // 250 × 0.5 − 40 = 85 breaks LE 60 and gives a single entry with the measured state.
    frames["SPEED"] = {0, 250, 0, 0, 0, 0, 0, 0};  // 85: the LE fails
    EXPECT_EQ(run("CAN_DBC", element), 0);
    ASSERT_EQ(entries(), 1u);
    EXPECT_EQ(field(0, "state"), "85.000000");
    EXPECT_EQ(field(0, "error"), "policy didn't satisfied");

    // A signal past the 8 data bytes: measured 0, both policies fail.
    answer.reset(json_object_new_array());
    std::string past = element;
    // The replaced text is exactly 13 characters long; a signal starting at bit 60 with 8 bits
    // runs past byte 7.
    past.replace(past.find("\"start_bit\":8"), 13, "\"start_bit\":60");
    EXPECT_EQ(run("CAN_DBC", past), 0);
    EXPECT_EQ(entries(), 1u) << "LE 60 holds for 0, GE 50 does not";

    answer.reset(json_object_new_array());
    // With no frame stored, the evaluator reports that it could not get a value.
    frames.clear();
    EXPECT_EQ(run("CAN_DBC", element), 0);
    ASSERT_EQ(entries(), 1u);
    EXPECT_EQ(field(0, "error"), "Could not get value from the vehicle");
}

// Only the first policy is evaluated, and offset 1.7 counts as 1: 79 + 1 = 80 meets GE 80, while
// 78.5 + 1 = 79.5 fails and is stored as last_value.
TEST_F(evaluators, PackageForm) {
    const std::string element =
        R"({"type":"KRCAN","pkg-ad-hoc":[{"stage":"update","signal":"LV_SOC","factor":1,"offset":1.7,
            "policies":[{"op":"GE","value":80},{"op":"LT","value":0}]}]})";
    values["LV_SOC"] = 79;
    EXPECT_EQ(run_package(element), 1) << "offset 1.7 counts as 1; only the first policy counts";
    values["LV_SOC"] = 78.5;
    EXPECT_EQ(run_package(element), 0);
    ASSERT_EQ(entries(), 1u);
    EXPECT_EQ(field(0, "hmiCode"), "LV_SOC");
    EXPECT_EQ(field(0, "error"), "Policy Failed: 79.500000 GE 80.000000");
    EXPECT_DOUBLE_EQ(pa_find_source("KRCAN")->last_value, 79.5);

    answer.reset(json_object_new_array());
    // A package entry without signal gives a NoSignal entry. An element without pkg-ad-hoc fails
    // and sets no_blob to 1.
    EXPECT_EQ(run_package(R"({"type":"KRCAN","pkg-ad-hoc":[{"stage":"update","factor":1}]})"), 0);
    EXPECT_EQ(field(0, "type"), "NoSignal");
    EXPECT_EQ(field(0, "error"), "No Signal in Policy Blob");
    EXPECT_EQ(run_package(R"({"type":"KRCAN"})"), 0);
    EXPECT_EQ(pa_find_source("KRCAN")->no_blob, 1);

    // Without a callback the package form passes and adds nothing.
    pa_sources_reset();
    answer.reset(json_object_new_array());
    EXPECT_EQ(run_package(element), 1) << "without a callback the entries are skipped";
    EXPECT_EQ(entries(), 0u);
}

// Registering for KRCAN_SOTA leaves the KRCAN row unset. A later registration for KRCAN does not
// replace the SOTA callback. An unknown source, a null handle or a null callback returns −1, as
// does a null custom error text.
TEST_F(evaluators, Registration) {
    pa_sources_reset();
    auto cb = [](policy_request *) { return 1; };
    auto cb2 = [](policy_request *) { return 0; };
    EXPECT_EQ(register_policy_callback(&handle, cb, nullptr, nullptr, "KRCAN_SOTA"), 0);
    EXPECT_EQ(pa_find_source("KRCAN")->callback, nullptr);
    EXPECT_EQ(register_policy_callback(&handle, cb2, nullptr, nullptr, "KRCAN"), 0);
    EXPECT_EQ(pa_find_source("KRCAN")->callback, cb2);
    EXPECT_EQ(pa_find_source("KRCAN_SOTA")->callback, cb) << "the first registration stays";
    EXPECT_EQ(register_policy_callback(&handle, cb, nullptr, nullptr, "NOPE"), -1);
    EXPECT_EQ(register_policy_callback(nullptr, cb, nullptr, nullptr, "QM7"), -1);
    EXPECT_EQ(register_policy_callback(&handle, nullptr, nullptr, nullptr, "QM7"), -1);
    EXPECT_EQ(set_custom_error_message_pa(nullptr), -1);
}

} // namespace
