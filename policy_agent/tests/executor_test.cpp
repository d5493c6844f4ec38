// The policy executor through the intake, as the DM client and the HMI reach it: answers, caches, the
// update start, the package branch with its battery pre-condition, and senders that are refused.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "host_fixture.hpp"

namespace {

using namespace patest;

// A QM7 list with one unstaged SOC ≥ 80 block; the campaign tests send it with various scopes and
// stages.
const std::string soc_ge_80 = R"([{"type":"QM7","blocks":[{"signal":"SOC","op":"GE","value":80}]}])";
// A package element checking LV_SOC ≥ 80 at the update stage; it drives the battery pre-condition
// tests.
const std::string lv_soc =
    R"([{"type":"KRCAN","pkg-ad-hoc":[{"stage":"update","signal":"LV_SOC","factor":1,"offset":0,"hmiCode":"LV_SOC",
        "policies":[{"op":"GE","value":80}]}]}])";

// Reads a whole file, giving an empty string when the file cannot be opened.
std::string read(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct executor : host {
    // only_answer also expects exactly one message of the type; last_answer takes the latest
    // without that check. Both return nullptr when there is none.
    json_object *only_answer(const char *type = "orvix.policy-check-update") {
        auto answers = of_type(type);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? nullptr : answers.back().json;
    }
    json_object *last_answer(const char *type = "orvix.policy-check-update") {
        auto answers = of_type(type);
        return answers.empty() ? nullptr : answers.back().json;
    }
};

// A failing answer goes out as one special-address message with copies to groups. It holds
// satisfied false, a 60000 ms expiry, the failure entry and vehicle-control false, and it calls no
// lock.
TEST_F(executor, CampaignUpdateStageFailsThenStartsTheUpdate) {
    values["SOC"] = 79.9;
    from_dm(query("campaign", "update", soc_ge_80));
    auto all = sent_messages();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, QM7BUS_ADDR_SPECIAL);
    EXPECT_EQ(all[0].name, "");
    EXPECT_TRUE(all[0].groups) << "copies to update-listener, policy-agent, nodeagent-ui";
    json_ptr expected(json_tokener_parse(
        R"({"type":"orvix.policy-check-update","body":{"reference":"41","scope":"campaign","stage":"update","satisfied":false,
            "expires-in":{"milliseconds":60000},"policies":[{"type":"SOC","state":"79.900000"}],"vehicle-control":false,
            "package":{"name":"pkg-a","version":"2.0","type":"/ECU/A"}}})"));
    EXPECT_TRUE(json_object_equal(all[0].json, expected.get())) << all[0].text;
    EXPECT_TRUE(lock_calls.empty());

    clear_sent();
    // A passing update-stage answer carries a 3600000 ms expiry and vehicle-control true, with no
    // policies member. The lock callback runs once with 0, pa_updating holds "7", and update_state
    // becomes 2.
    values["SOC"] = 80.0;
    from_dm(query("campaign", "update", soc_ge_80));
    json_object *a = only_answer();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(json_object_get_boolean(at(a, {"body", "satisfied"})));
    EXPECT_EQ(json_object_get_int(at(a, {"body", "expires-in", "milliseconds"})), 3600000);
    EXPECT_TRUE(json_object_get_boolean(at(a, {"body", "vehicle-control"})));
    EXPECT_EQ(at(a, {"body", "policies"}), nullptr);
    EXPECT_EQ(lock_calls, std::vector<int>{0});
    EXPECT_EQ(read(data_dir + "/misc/pa_updating"), "7");
    EXPECT_EQ(update_state.load(), 2);
    EXPECT_EQ(priv->query_updates_interval.load(), 1) << "the lock callback's interval";

    // Campaign 7 is now answered from the cache, without asking the vehicle again.
    clear_sent();
    requests.clear();
    from_dm(query("campaign", "download", soc_ge_80));
    a = only_answer();
    EXPECT_TRUE(json_object_get_boolean(at(a, {"body", "satisfied"})));
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(lock_calls.size(), 1u);
}

// The update may start only with a campaign id, a lock that accepts, and hooks that pass.
TEST_F(executor, UpdateStartRefusals) {
    values["SOC"] = 90;
    // No campaign id: evaluated, but no update can start for it.
    from_dm(query("campaign", "update", soc_ge_80, ""));
    json_object *a = only_answer();
    EXPECT_FALSE(json_object_get_boolean(at(a, {"body", "satisfied"})));
    EXPECT_TRUE(lock_calls.empty());
    // The policy holds and is asked once, yet without a campaign id the answer stays unsatisfied.
    EXPECT_EQ(requests.size(), 1u);

    // The lock refused: not satisfied, no file.
    clear_sent();
    // A lock result of 1 keeps the answer unsatisfied, with vehicle-control false, and pa_updating
    // is never created.
    lock_result = 1;
    from_dm(query("campaign", "update", soc_ge_80));
    a = last_answer();
    EXPECT_FALSE(json_object_get_boolean(at(a, {"body", "satisfied"})));
    EXPECT_FALSE(json_object_get_boolean(at(a, {"body", "vehicle-control"})));
    struct stat st;
    EXPECT_NE(stat((data_dir + "/misc/pa_updating").c_str(), &st), 0);

    // A before-check hook that fails makes the answer entry from its data.
    clear_sent();
    lock_result = 0;
    // The before hook fills the data with strdup copies and value 2, and the after hook frees
    // them. Campaign id 8 carries the query; the entry takes type from name, hmiCode from message,
    // error from status and state from value.
    register_before_after_policy_check(
        &handle,
        [](policy_check_hooks_data *d) {
            d->status = strdup("LOCKED");
            d->message = strdup("HOOK");
            d->name = strdup("DOOR");
            d->value = 2;
            return 0;
        },
        [](policy_check_hooks_data *d) {
            free(d->status);
            free(d->message);
            free(d->name);
            return 0;
        });
    from_dm(query("campaign", "update", soc_ge_80, "\"campaign\":{\"id\":\"8\"},"));
    a = last_answer();
    json_object *entry = json_object_array_get_idx(at(a, {"body", "policies"}), 0);
    EXPECT_EQ(text_at(entry, {"type"}), "DOOR");
    EXPECT_EQ(text_at(entry, {"hmiCode"}), "HOOK");
    EXPECT_EQ(text_at(entry, {"error"}), "LOCKED");
    EXPECT_EQ(text_at(entry, {"state"}), "2.000000");
}

// A query from the nodeagent-ui group, one with no sender chain, and an HMI-typed query from a UA
// address each produce no message and no request.
TEST_F(executor, SendersOutsideTheirAddressGetNothing) {
    values["SOC"] = 90;
    chain ui(QM7BUS_ADDR_GROUP, "nodeagent-ui");
    chain ua(QM7BUS_ADDR_UA, "/ECU/A");
    deliver(query("campaign", "download", soc_ge_80), ui.head);
    deliver(query("campaign", "download", soc_ge_80), nullptr);
    deliver(query("campaign", "download", soc_ge_80, "", "orvix.hmi-policy-check-query"), ua.head);
    EXPECT_TRUE(sent_messages().empty());
    EXPECT_TRUE(requests.empty());

    // An HMI query gets an HMI answer type and is evaluated, but it never reaches the update lock.
    from_hmi(query("campaign", "update", soc_ge_80, "", "orvix.hmi-policy-check-query"));
    json_object *a = only_answer("orvix.hmi-policy-check-update");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(json_object_get_boolean(at(a, {"body", "satisfied"})));
    EXPECT_TRUE(lock_calls.empty()) << "the HMI never starts an update";
}

// With package scope the KRCAN_SOTA list gets a once-only answer without expires-in and asks
// nothing. With campaign scope and id 9 the same list is evaluated and fails with the GE text.
TEST_F(executor, SotaQueriesAndUndefinedPolicies) {
    values["SOC"] = 50;
    const std::string sota = R"([{"type":"KRCAN_SOTA","blocks":[{"signal":"SOC","hmiCode":"H","offset":0,"factor":1,
        "policies":[{"op":"GE","value":80}]}]}])";
    from_dm(query("package", "update", sota));
    json_object *a = only_answer();
    EXPECT_TRUE(json_object_get_boolean(at(a, {"body", "once-only"})));
    EXPECT_EQ(at(a, {"body", "expires-in"}), nullptr);
    EXPECT_TRUE(requests.empty()) << "package scope is not evaluated on this path";

    clear_sent();
    from_dm(query("campaign", "update", sota, "\"campaign\":{\"id\":\"9\"},"));
    a = only_answer();
    EXPECT_FALSE(json_object_get_boolean(at(a, {"body", "satisfied"})));
    EXPECT_EQ(text_at(json_object_array_get_idx(at(a, {"body", "policies"}), 0), {"error"}),
              "Policy Failed: 50.000000 is not GE 80.000000");

    // Unknown source: an Unknown_Policy entry; with the flag it counts as satisfied, but an earlier
    // failure stays.
    clear_sent();
    // The unknown FOO type becomes the second entry, with state Unknown_Policy and its own
    // hmiCode.
    const std::string mixed = R"([{"type":"QM7","blocks":[{"stage":"download","signal":"SOC","op":"GE","value":80}]},{"type":"FOO","hmiCode":"F"}])";
    from_dm(query("campaign", "download", mixed));
    a = only_answer();
    json_object *e = json_object_array_get_idx(at(a, {"body", "policies"}), 1);
    ASSERT_NE(e, nullptr) << json_object_to_json_string(a);
    EXPECT_EQ(text_at(e, {"state"}), "Unknown_Policy");
    EXPECT_EQ(text_at(e, {"error"}), "FOO policy is not supported");
    EXPECT_EQ(text_at(e, {"hmiCode"}), "F");

    clear_sent();
    // With the flag set, FOO alone no longer fails the query, but QM7 after it is still evaluated:
    // SOC 50 fails and 85 passes.
    ASSERT_EQ(disable_failure_if_policy_not_defined(&handle), 0);
    const std::string reversed = R"([{"type":"FOO"},{"type":"QM7","blocks":[{"stage":"download","signal":"SOC","op":"GE","value":80}]}])";
    from_dm(query("campaign", "download", reversed));
    a = only_answer();
    EXPECT_FALSE(json_object_get_boolean(at(a, {"body", "satisfied"}))) << "evaluation goes on after FOO";
    values["SOC"] = 85;
    clear_sent();
    from_dm(query("campaign", "download", reversed));
    EXPECT_TRUE(json_object_get_boolean(at(only_answer(), {"body", "satisfied"})));
}

// HV 10 fails GE 80. The UNKNOWN element is still evaluated (second request for LV_SOC), and the
// package answer's expiry is 3000000 ms.
TEST_F(executor, PackageBranchEveryElementMustPass) {
    values["LV_SOC"] = 85;
    values["HV"] = 10;
    const std::string two =
        R"([{"type":"KRCAN","pkg-ad-hoc":[{"stage":"update","signal":"HV","factor":1,"offset":0,"policies":[{"op":"GE","value":80}]}]},
            {"type":"UNKNOWN","pkg-ad-hoc":[{"stage":"update","signal":"LV_SOC","factor":1,"offset":0,"policies":[{"op":"GE","value":80}]}]}])";
    from_dm(query("package", "update", two));
    json_object *a = only_answer();
    EXPECT_FALSE(json_object_get_boolean(at(a, {"body", "satisfied"})));
    ASSERT_EQ(requests.size(), 2u) << "the second element is evaluated by the selected KRCAN row";
    EXPECT_EQ(signals[1], "LV_SOC");
    EXPECT_EQ(json_object_get_int(at(a, {"body", "expires-in", "milliseconds"})), 3000000);

    // Within a second the same campaign's package queries get the cached answer.
    clear_sent();
    requests.clear();
    // Campaign 7 with a cache stamp 1000 ms ahead returns the stored unsatisfied answer without
    // asking the vehicle.
    priv->current_campaign_id = 7;
    priv->package_cache_until_ms = pa_wallms() + 1000;
    from_dm(query("package", "update", two));
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(json_object_get_boolean(at(only_answer(), {"body", "satisfied"})));
}

// An element without a text "type" (a present null included, which json-c reports as present) ends
// the package evaluation unsatisfied, with its line, and the elements after it are not evaluated.
TEST_F(executor, PackageBranchElementsWithoutATextType) {
    values["LV_SOC"] = 85;
    const std::string good =
        R"({"type":"KRCAN","pkg-ad-hoc":[{"stage":"update","signal":"LV_SOC","factor":1,"offset":0,"policies":[{"op":"GE","value":80}]}]})";
    // A null type, a number, an array, a missing type, a JSON null and a bare number. Each one
    // stops the list before the good element, so requests stay empty.
    const char *elements[] = {R"({"type":null})", R"({"type":5})", R"({"type":["KRCAN"]})", R"({"hmiCode":"X"})", "null", "7"};
    for (const char *element : elements) {
        SCOPED_TRACE(element);
        clear_sent();
        requests.clear();
        // Clearing the cache stamp makes every round evaluate afresh.
        priv->package_cache_until_ms = 0;
        testing::internal::CaptureStdout();
        from_dm(query("package", "update", std::string("[") + element + "," + good + "]"));
        std::string log = testing::internal::GetCapturedStdout();
        json_object *a = only_answer();
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(json_object_get_boolean(at(a, {"body", "satisfied"})));
        EXPECT_TRUE(requests.empty());
        EXPECT_NE(log.find("json string contains no 'type' property"), std::string::npos) << log;
    }
    // The same element with a text type passes.
    clear_sent();
    priv->package_cache_until_ms = 0;
    from_dm(query("package", "update", "[" + good + "]"));
    EXPECT_TRUE(json_object_get_boolean(at(only_answer(), {"body", "satisfied"})));
}

// LV_SOC 60 is below the GE 80 limit. The first failing query calls the exit callback with 0,
// queries 2 to 5 only count retries, and each of the five still gets a normal answer.
TEST_F(executor, BatteryPreconditionEndsTheCampaign) {
    values["LV_SOC"] = 60;
    auto package_query = [&] {
        priv->package_cache_until_ms = 0;  // each query stands for the next retry, not a repeat within 1 s
        from_dm(query("package", "update", lv_soc));
    };
    package_query();
    EXPECT_EQ(exit_calls, std::vector<int>{0}) << "query 1 enters the suspend/resume state";
    for (int i = 2; i <= 5; ++i)
        package_query();
    EXPECT_EQ(exit_calls.size(), 1u) << "queries 2 to 5 only count";
    EXPECT_EQ(of_type("orvix.policy-check-update").size(), 5u);
    EXPECT_TRUE(of_type("orvix.update-status").empty());

    // The sixth query sends INSTALL_FAILED with terminal-failure true to the DM client alone, in
    // place of an answer.
    package_query();
    auto failures = of_type("orvix.update-status");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, QM7BUS_ADDR_SPECIAL);
    EXPECT_FALSE(failures[0].groups) << "to the DM client alone";
    json_object *pkg = at(failures[0].json, {"body", "package"});
    EXPECT_EQ(text_at(pkg, {"status"}), "INSTALL_FAILED");
    EXPECT_EQ(text_at(pkg, {"message"}),
              "LV_SOC not charged after 5 mins(initial 60.000000, current 60.000000), marking campaign as INSTALL_FAILED");
    EXPECT_TRUE(json_object_get_boolean(at(pkg, {"terminal-failure"})));
    EXPECT_FALSE(json_object_get_boolean(at(pkg, {"update-in-progress"})));
    EXPECT_EQ(of_type("orvix.policy-check-update").size(), 5u) << "the terminal failure replaces the answer";

    // The next query of the campaign only repeats it.
    requests.clear();
    // Setting current_campaign_id to 7 makes the next query belong to the failed campaign.
    priv->current_campaign_id = 7;
    package_query();
    EXPECT_EQ(of_type("orvix.update-status").size(), 2u);
    EXPECT_TRUE(requests.empty());
}

// Each case registers a KRCAN callback that always reads 60. invalid marks the reading invalid
// with that raw value, printed in hex in the message. The exit result and reason come from the
// fixture. queries is how many package queries lead to the single update-status.
TEST_F(executor, PreconditionFailureTexts) {
    struct {
        const char *what;
        std::string policies;
        uint32_t invalid;
        int exit_result;
        const char *reason;
        int queries;
        const char *message;
    } cases[] = {
        {"invalid reading", lv_soc, 0xBEEF, 1, nullptr, 6,
         "LV_SOC invalid value recieved(beef), marking campaign as INSTALL_FAILED"},
        {"exit refused without a reason", lv_soc, 0, 0, nullptr, 1, "Vehicle put into FAIL_SAFE as LV_SOC is not 80% or more"},
        {"exit refused with a reason", lv_soc, 0, 0, "Gateway busy", 1,
         "Gateway busy as LV_SOC(60.000000) pre-condition not meeting threshold limit"},
        {"no pkg-ad-hoc", R"([{"type":"KRCAN","blocks":[]}])", 0, 1, nullptr, 1,
         "No pkg Policy blob defined in JSON message, i.e. \"pkg-ad-hoc\":[{\"stage\":\"update\",\"signal\":\"LV_SOC\","
         "\"factor\":1,\"offset\":0,\"hmiCode\":\"LV_SOC\",\"policies\":[{\"value\":80,\"op\":\"GE\"}]}]"},
        {"only time windows", R"([{"type":"TIME_WINDOW"},{"type":"SINGLE_USE_CAMPAIGN"}])", 0, 1, nullptr, 1,
         "Appropriate Policy blob not defined in JSON message"},
    };
    for (const auto &c : cases) {
        // The lambdas cannot capture, so they read the fixture's static members, which the loop
        // sets before querying.
        pa_module_reset();
        for (const char *src : {"KRCAN"})
            register_policy_callback(&handle, [](policy_request *r) {
                r->value.number = 60;
                r->invalid = host::invalid_raw != 0;
                r->invalid_raw = host::invalid_raw;
                return 1;
            }, [](int, char **reason) {
                if (!host::exit_result && host::exit_reason)
                    *reason = strdup(host::exit_reason);
                return host::exit_result;
            }, nullptr, src);
        // Clearing the retry count and the terminal flag makes each case start from its first
        // query.
        priv->precondition_retry_count = 0;
        priv->terminal_failure_sent = false;
        clear_sent();
        invalid_raw = c.invalid;
        exit_result = c.exit_result;
        exit_reason = c.reason;
        for (int i = 0; i < c.queries; ++i) {
            priv->package_cache_until_ms = 0;
            // Each query carries a new campaign id (20, 21, ...) and a cleared cache stamp.
            from_dm(query("package", "update", c.policies, "\"campaign\":{\"id\":\"" + std::to_string(20 + i) + "\"},"));
        }
        auto failures = of_type("orvix.update-status");
        ASSERT_EQ(failures.size(), 1u) << c.what;
        EXPECT_EQ(text_at(failures[0].json, {"body", "package", "message"}), c.message) << c.what;
    }
}

TEST_F(executor, UpdateInProgressAndUnknownScope) {
    // While an update is in progress the answer is satisfied without asking the vehicle.
    priv->update_in_progress.store(true);
    from_dm(query("campaign", "update", soc_ge_80));
    EXPECT_TRUE(json_object_get_boolean(at(only_answer(), {"body", "satisfied"})));
    EXPECT_TRUE(requests.empty());
    priv->update_in_progress.store(false);

    clear_sent();
    // An unknown scope gives an unsatisfied object body whose policies member is present but null.
    from_dm(query("vehicle", "update", soc_ge_80));
    json_object *a = only_answer();
    EXPECT_FALSE(json_object_get_boolean(at(a, {"body", "satisfied"})));
    EXPECT_EQ(json_object_get_type(at(a, {"body"})), json_type_object);
    json_object *policies = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(at(a, {"body"}), "policies", &policies));
    EXPECT_EQ(policies, nullptr) << "an unsatisfied answer without entries carries null";

    // Unparsable queries get nothing.
    clear_sent();
    // Queries missing members, text that is not JSON, a message without a type and a message of
    // another type all get no reply.
    from_dm(R"({"type":"orvix.policy-check-query","body":{"scope":"campaign"}})");
    from_dm("{not json");
    from_dm(R"({"body":{}})");
    from_dm(R"({"type":"orvix.external-consent"})");
    // Members of another type (null included) are as good as missing.
    std::string null_reference = query("package", "update", lv_soc);
    // The quoted "41" is four characters; replacing it makes the reference null.
    null_reference.replace(null_reference.find("\"41\""), 4, "null");
    from_dm(null_reference);
    std::string number_scope = query("campaign", "update", soc_ge_80);
    // The ten characters replaced are "campaign" with its quotes, so the scope becomes the number
    // 5.
    number_scope.replace(number_scope.find("\"campaign\",\"stage"), 10, "5");
    from_dm(number_scope);
    EXPECT_TRUE(sent_messages().empty());
}

} // namespace
