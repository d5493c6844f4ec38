/*
 * Unit tests for the JSON writer and the discovery endpoints: to_json of the response models,
 * append_json_string escaping, render turning a handler Result into an Answer, include_schema
 * reading the query, and DiscoveryEndpoints::get routing targets. The routing tests derive from
 * OneEcuConfig, whose SetUp writes a one-ECU UDS configuration before any test body calls get, so
 * every expected body names ENGINE. Expected JSON is compared as exact text, so key order and the
 * absence of whitespace are checked along with the values.
 */
#include <gtest/gtest.h>

#include "one_ecu_config.h"


#include "endpoints.h"
#include "json_writer.h"

using namespace org::qm7::sovd::CoreDiagGate;
using models::EntityReference;
using models::responses::DiscoveredEntitiesWithSchema;
using models::responses::DiscoveredEntityCapabilities;

namespace diaggate {
namespace {

// Every key of a default-constructed capabilities object, in order, each holding empty text; tests
// edit copies of this text to build expected bodies.
constexpr const char *kEmptyCapabilities =
    R"({"id":"","name":"","translation_id":"","variant":"","configuration":"","bulkdata":"","data":"",)"
    R"("datalists":"","faults":"","operations":"","updates":"","modes":"","related_apps":"",)"
    R"("related_components":"","sub_areas":"","sub_components":"","locks":"","logs":""})";

// Default-constructed models write every field, even empty ones, so the set and order of keys in
// the output is fixed.
TEST(JsonWriter, NewObjectsHaveEveryKeyInOrder) {
    EXPECT_EQ(to_json(DiscoveredEntityCapabilities{}), kEmptyCapabilities);
    EXPECT_EQ(to_json(DiscoveredEntitiesWithSchema{}), R"({"items":[],"schema":""})");
}

// A reset string writes null, a null element of a list writes null in its place, and resetting the
// list itself writes items as null rather than an empty array.
TEST(JsonWriter, AbsentValuesAreNull) {
    DiscoveredEntitiesWithSchema list;
    auto ref = EntityReference::createShared();
    ref->id = "ENGINE";
    ref->name.reset();
    list.items->push_back(ref);
    list.items->push_back(nullptr);
    list.schema.reset();
    EXPECT_EQ(to_json(list), R"({"items":[{"id":"ENGINE","name":null,"translation_id":"","href":""},null],"schema":null})");
    list.items.reset();
    EXPECT_EQ(to_json(list), R"({"items":null,"schema":null})");
}

TEST(JsonWriter, EscapesTextIntoValidJson) {
    struct Case {
        std::string text, json;
    } cases[] = {
        {"plain/path", R"("plain/path")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("\0", 1), R"("\u0000")"},
        {"Motorsteuergerät €", "\"Motorsteuergerät €\""},
        {"\xF0\x9F\x9A\x97", "\"\xF0\x9F\x9A\x97\""},
        {"bad\xFF", R"("bad\ufffd")"},
        {"\xC3", R"("\ufffd")"},                          // cut sequence
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
    };
    for (const auto &c : cases) {
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

// Every field is reset through the member-pointer table and then only id and name are set; render
// must still write the rest as empty text, unlike to_json on reset fields in AbsentValuesAreNull.
TEST(Render, CapabilitiesLeftWithoutValueAreEmptyText) {
    auto caps = DiscoveredEntityCapabilities::createShared();
    for (const auto &field : models::responses::kDiscoveredEntityCapabilitiesFields)
        ((*caps).*(field.member)).reset();
    caps->id = "ENGINE";
    caps->name = "Engine";
    const Answer a = render(EntityCollectionEntityId_Resource::Result{api::CODE_200, caps});
    EXPECT_EQ(a.status, 200);
    std::string expected = kEmptyCapabilities;
    // The replaced lengths are the sizes of the searched keys: 7 characters for "id":"" and 9 for
    // "name":"".
    expected.replace(expected.find(R"("id":"")"), 7, R"("id":"ENGINE")");
    expected.replace(expected.find(R"("name":"")"), 9, R"("name":"Engine")");
    EXPECT_EQ(a.body, expected);
}

// render keeps the status the Result carries, here 404 with the list as body, while a null object
// gives 500 and an empty body for both resource types.
TEST(Render, StatusAsTheHandlerChoseItAndNoObjectIsAServerError) {
    auto list = DiscoveredEntitiesWithSchema::createShared();
    const Answer found = render(EntityCollection_Resource::Result{api::CODE_404, list});
    EXPECT_EQ(found.status, 404);
    EXPECT_EQ(found.body, R"({"items":[],"schema":""})");

    const Answer no_list = render(EntityCollection_Resource::Result{api::CODE_200, nullptr});
    const Answer no_caps = render(EntityCollectionEntityId_Resource::Result{api::CODE_200, nullptr});
    for (const Answer &a : {no_list, no_caps}) {
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, "");
    }
}

// Only the key includeSchema with the exact value true counts: other case, a number, a missing
// value, percent-encoding, a longer key or a trailing space give false; a true followed by a false
// for the same key still gives true.
TEST(IncludeSchema, OnlyTheExactTextTrue) {
    struct Case {
        const char *query;
        bool expected;
    } cases[] = {
        {"includeSchema=true", true},     {"a=b&includeSchema=true", true}, {"includeSchema=TRUE", false},
        {"includeSchema=1", false},       {"includeSchema", false},         {"", false},
        {"includeSchema=%74rue", false},  {"includeSchema=true&includeSchema=false", true},
        {"xincludeSchema=true", false},   {"includeSchema=true ", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(include_schema(c.query), c.expected) << c.query;
}

// Each test gets its own DiscoveryEndpoints next to the one-ECU configuration written by SetUp.
class Routes : public OneEcuConfig {
protected:
    DiscoveryEndpoints endpoints_;
};

// Status 0 marks targets for which get returns no answer. One or two non-empty segments after /v1/
// get an answer, with 404 for unknown or percent-encoded names since the raw path is matched; the
// entity id matches regardless of case and the query is ignored. Empty segments, a trailing slash,
// deeper paths, other versions and relative targets get none.
TEST_F(Routes, TargetsReachTheirHandlerOrNone) {
    struct Case {
        const char *target;
        int status;  // 0: no route
    } cases[] = {
        {"/v1/components", 200},
        {"/v1/components?includeSchema=true", 200},
        {"/v1/components/ENGINE", 200},
        {"/v1/components/engine?x=1", 200},
        {"/v1/apps", 404},
        {"/v1/components/GEARBOX", 404},
        {"/v1/%63omponents", 404},
        {"/v1/components/%45NGINE", 404},
        {"/v1/components%2FENGINE", 404},
        {"/v1/", 0},
        {"/v1", 0},
        {"/v1//ENGINE", 0},
        {"/v1/components/", 0},
        {"/v1/components/ENGINE/", 0},
        {"/v1/components/ENGINE/faults", 0},
        {"/v2/components", 0},
        {"v1/components", 0},
        {"", 0},
        {"*", 0},
    };
    for (const auto &c : cases) {
        const auto answer = endpoints_.get(c.target);
        // A missing answer counts as 0 so it can be compared with the table.
        EXPECT_EQ(answer ? answer->status : 0, c.status) << c.target;
    }
}

// The list item's href points at the entity route and the capabilities link faults below it; with
// includeSchema=true the schema is an object written as quoted text, so it starts with a quote and
// a brace.
TEST_F(Routes, BodiesOfBothEndpoints) {
    EXPECT_EQ(endpoints_.get("/v1/components")->body,
              R"({"items":[{"id":"ENGINE","name":"ENGINE","translation_id":"","href":"/v1/components/ENGINE"}],"schema":""})");
    const std::string caps = endpoints_.get("/v1/components/ENGINE")->body;
    // rfind starting at position 0 checks for a prefix only.
    EXPECT_EQ(caps.rfind(R"({"id":"ENGINE","name":"ENGINE","translation_id":"","variant":"")", 0), 0u) << caps;
    EXPECT_NE(caps.find(R"("faults":"/v1/components/ENGINE/faults")"), std::string::npos) << caps;
    EXPECT_NE(endpoints_.get("/v1/components?includeSchema=true")->body.find(R"(,"schema":"{)"), std::string::npos);
}

}  // namespace
}  // namespace diaggate
