// Policy lists and the predicates over them, and the JSON descriptions of packages and campaigns (as
// golden texts: member order and optional members matter to the agents).
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <time.h>

#include <string>

#include "../runtime/runtime_fixture.hpp"
#include "core/alloc.h"
#include "engine_fixture.h"
#include "runtime/ctl_msg.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"

using namespace enginetest;

namespace {

std::string text_of(json_object *o) {
    std::string s = o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "<none>";
    if (o)
        json_object_put(o);
    return s;
}

using PoliciesTest = EngineTest;

// Each case writes to its own node, numbered by its place in the table, so the expected log texts
// name ./P3 and ./P4; moving a case changes the path its log message names.
TEST_F(PoliciesTest, PolicyListsOfAnyTextReadAsArrays) {
    struct Case {
        const char *name;
        // At most one of json and text is set per case; with neither, the node is never written
        // and the case reads a missing node.
        const char *json;  // stored as a JSON node
        const char *text;  // stored as a text node
        // A JSON object node, unparsable text, a non-array text and a missing node all come out as
        // an empty array.
        const char *result;
        const char *log;
    } cases[] = {
        {"json node", R"([{"type":"A"}])", nullptr, R"([{"type":"A"}])", nullptr},
        {"text node", nullptr, R"([{"type":"B"}])", R"([{"type":"B"}])", nullptr},
        {"not json", nullptr, "[{", "[]", "Couldn't parse policies at ./P3 : [{ : "},
        {"not an array", nullptr, R"({"type":"A"})", "[]", "policies at ./P4 expected to be an array"},
        {"json object node", R"({"type":"A"})", nullptr, "[]", nullptr},
        {"missing", nullptr, nullptr, "[]", nullptr},
    };
    // Starts at 1 so that the third and fourth cases land on ./P3 and ./P4, the paths their log
    // texts name.
    int i = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = "./P" + std::to_string(i++);
        if (k.json)
            set_json(path, k.json);
        if (k.text)
            save_chr(path, k.text, 0);
        EXPECT_EQ(text_of(load_policy_from_node(tree, f_strdup(path.c_str()))), k.result);
        if (k.log) {
            // The log accumulates across cases, so this only shows that the text appeared at some
            // point; a case without a log text checks nothing about logging.
            EXPECT_NE(log.text().find(k.log), std::string::npos) << log.text();
        }
    }
}

TEST_F(PoliciesTest, PredicatesReadThePackagesPolicies) {
    add_package("p", "C");
    // The first two elements are malformed, a bare number and a numeric type; each is logged and
    // skipped while the remaining policies still take effect.
    set_json(campaign("C", "/Policies"),
             R"([7, {"type":3}, {"type":"SILENT_INSTALLATION"}, {"type":"MONOLITHIC_CAMPAIGN"},
                 {"type":"CAMPAIGN_ABORT_VALIDATION","synchronous":{"first-ready-update":true}}])");
    set_json("./DADiz/Config/AbortPolicy", R"({"asynchronous":{"sec-interval-post-start":30}})");
    add_package("q");
    update_info *p = &context_package("p")->info;
    update_info *q = &find_package_context(tree, "q", 1)->info;
    EXPECT_TRUE(is_silent_installation(p));
    EXPECT_TRUE(is_monolithic_campaign(p));
    EXPECT_FALSE(is_single_use_campaign(p));
    EXPECT_TRUE(is_sync_abort_first_ready_update(p));
    int interval = -1;
    // The package's own abort policy has only a synchronous part, so the asynchronous interval is
    // not found (1) and the setting's 30 is not merged into it.
    EXPECT_EQ(get_async_abort_interval(p, &interval), 1) << "the package's policy is not completed from the setting";
    EXPECT_NE(log.text().find("<p:2.0#C@p> policy element 7 is not an object"), std::string::npos);
    EXPECT_NE(log.text().find(R"(policy {"type":3} has non-string type property 3)"), std::string::npos) << log.text();
    // Without a policy of its own the setting stands in.
    EXPECT_FALSE(is_silent_installation(q));
    // q has no policy of its own, so the lookup succeeds (0) and the interval comes from the
    // AbortPolicy setting.
    EXPECT_EQ(get_async_abort_interval(q, &interval), 0);
    EXPECT_EQ(interval, 30);
    EXPECT_FALSE(is_sync_abort_first_ready_update(q));
    // json_object_get raises the reference count because text_of releases one, which leaves the
    // campaign's own reference intact.
    EXPECT_EQ(text_of(json_object_get(get_campaign_policies(tree->update_context->no_campaign))), "[]");

    EXPECT_STREQ(policy_scope_name(PSC_PACKAGE), "package");
    EXPECT_STREQ(policy_stage_name(POLICY_STAGE_RETIRE), "retire");
    // The stage names accepted here are capitalised like "Download", so the lower-case "retire"
    // printed for POLICY_STAGE_RETIRE does not map back; 0 is the not-found result, and a null
    // name gives it too.
    EXPECT_EQ(policy_stage_from_name("Download"), POLICY_STAGE_DOWNLOAD);
    EXPECT_EQ(policy_stage_from_name("retire"), 0);
    EXPECT_EQ(policy_scope_from_name(nullptr), 0);
}

TEST_F(PoliciesTest, TargetAndCampaignDescriptions) {
    add_package("p", "C1");
    add_version("p", "1.0");
    save_chr(ver("p", "2.0", "/Rollback"), "NO_DOWNLOAD");
    set_json(state("p", "/RollbackTo"), R"(["1.0"])", NODEAGENT_NODE_SIGNED);
    save_chr("./FUMO/p/PkgVersion", "1.0", 0);
    // The stop date is stored as a time node and reappears as the target's "expiration", printed
    // with milliseconds.
    ASSERT_EQ(nodeagent_node_save_time(tree, state("p", "/StopDate").c_str(), 0, 1767225600, nullptr), 0);
    set_json(state("p", "/TimeWindow"), R"({"start":"10:00"})");
    save_chr(campaign("C1", "/Notes"), "Release notes", 0);
    set_bool(campaign("C1", "/Executing"), true);
    set_json(campaign("C1", "/Policies"), R"([{"type":"SINGLE_USE_CAMPAIGN"}])");
    save_chr(campaign("C1", "/UpdatePolicyCheck"), "7", 0);
    // Request 7 is the one named by the campaign's UpdatePolicyCheck, so its response,
    // satisfaction and receive time fill "policy-satisfaction" under "update".
    set_json("./DADiz/PolicyRequest/7/Response", R"([{"type":"SINGLE_USE_CAMPAIGN","ok":true}])");
    set_bool("./DADiz/PolicyRequest/7/Satisfied", true);
    ASSERT_EQ(nodeagent_node_save_time(tree, "./DADiz/PolicyRequest/7/ResponseReceived", 0, 1767225600, nullptr), 0);
    // The user's booked window, with a confirmation requested; it ended long ago.
    set_bool(campaign("C1", "/QM7TimeWindowReceived"), true);
    save_chr(campaign("C1", "/UserInstallStartTime"), "2026-01-01T10:00:00Z", 0);
    save_chr(campaign("C1", "/UserInstallExpiresTime"), "2026-01-01T11:00:00Z", 0);
    set_int(campaign("C1", "/UserTimeConfirmState"), 1);
    ASSERT_EQ(nodeagent_node_save_time(tree, campaign("C1", "/UserTimeLastEntered").c_str(), 0, 1767225600, nullptr), 0);
    package_context *p = context_package("p");
    const std::string target =
        R"({"name":"p","type":"/ua/p","version":"2.0","current-version":"1.0",)"
        R"("version-list":{"1.0":{"downloaded":false,"sha-256":"aGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGg=","length":100},)"
        R"("2.0":{"downloaded":false,"sha-256":"aGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGg=","length":100}},)"
        R"("rollback-versions":["1.0"],"terminal-failure":false,"installation-id":"urn:corr:p","update-status":10,)"
        R"("expiration":"2026-01-01T00:00:00.000Z","update-progress":{"update-window":{"start":"10:00"}},)"
        R"("download-consent":{"state":1}})";
    // An exact text comparison: the member order and the presence of optional members such as
    // "rollback-versions", "expiration" and "download-consent" are part of what is checked.
    EXPECT_EQ(text_of(build_target_json(p)), target);
    // With 1 the targets are included, each wrapping the target description under "package", so
    // the same golden target text is spliced in.
    EXPECT_EQ(text_of(build_campaign_json(p->c_campaign, 1)),
              R"({"id":"C1","release-notes":"Release notes","targets":[{"package":)" + target +
                  R"(}],"policies":[{"type":"SINGLE_USE_CAMPAIGN"}],"executing":true,"policy-satisfaction":{"update":)"
                  R"({"reference":"7","response":[{"type":"SINGLE_USE_CAMPAIGN","ok":true}],"satisfied":true,)"
                  R"("last-received-at":"2026-01-01T00:00:00.000Z"}},"time-window":{"instant":false,)"
                  R"("start-time":"2026-01-01T10:00:00Z","end-time":"2026-01-01T11:00:00Z","confirmation-requested":true,)"
                  R"("confirmation-provided":false,"last-entered":"2026-01-01T00:00:00.000Z","expired":true}})");
    // A campaign without notes, policies or checks, without its targets.
    add_package("q", "C2");
    set_int(state("q", "/Error/State"), 50);
    package_context *q = reload_package(tree, "q");
    // With 0 the targets are left out; members without data such as "release-notes" and
    // "time-window" disappear, while "policies" and "policy-satisfaction" stay, empty.
    EXPECT_EQ(text_of(build_campaign_json(q->c_campaign, 0)),
              R"({"id":"C2","policies":[],"executing":false,"policy-satisfaction":{}})");
    // A package outside any campaign has no campaign description at all, and with no download
    // check stored there is no policy response either.
    EXPECT_EQ(build_campaign_json(tree->update_context->no_campaign, 1), nullptr);
    EXPECT_EQ(build_policy_response_json(q->c_campaign, POLICY_STAGE_DOWNLOAD), nullptr);
}

TEST_F(PoliciesTest, ChangeNotificationSequencesOfTheContext) {
    // Even with no packages both maps are present, empty.
    EXPECT_EQ(text_of(change_notification_sequences(tree)), R"({"per-update":{},"per-campaign":{}})");
    add_package("A", "C1");
    add_package("B", "C1");
    set_int64("./FUMO/A/Ext/ChangeNotificationSequence", 3);
    set_int64(campaign("C1", "/ChangeNotificationSequence"), 5);
    // The context is dropped so that the next call builds it again from the tree and sees the
    // sequences written above; B has none and so is absent from "per-update".
    free_context(tree);
    EXPECT_EQ(text_of(change_notification_sequences(tree)), R"({"per-update":{"A":3},"per-campaign":{"C1":5}})");

    // The answer of orvix.sequence-info for the domain.
    rt::recording_transport::clear();
    // The task is built by hand and its function called directly, so the answer is produced
    // synchronously and the caller frees the task afterwards.
    task *t = new_task(task_sequence_info, tree, "sequence-info", sizeof(sequence_info_payload));
    auto *payload = TASK_PAYLOAD(t, sequence_info_payload);
    payload->reply_id = f_strdup("ZGVtby1zZXF1ZW5jZS1pbmZvMTIz");
    qm7bus_json_to_address(R"([{"ua":"/HMI/1"}])", &payload->sender);
    t->function(t);
    free(t);
    auto sent = rt::recording_transport::take();
    ASSERT_EQ(sent.size(), 1u);
    // The reply body wraps the same map that change_notification_sequences returned under
    // "change-notification-sequences".
    EXPECT_EQ(rt::json_at(sent[0].json, "/body"),
              R"({"change-notification-sequences":{"per-update":{"A":3},"per-campaign":{"C1":5}}})");
}

}  // namespace
