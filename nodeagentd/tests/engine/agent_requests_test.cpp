// The agents' small requests (PIN, identity, configuration, blanket consent, query-updates), the ECU
// report, the server's common response, the connection policy and the session lockout.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock_seam.h"
#include "core/options.h"
#include "core/thread_data.h"
#include "engine/windows.h"
#include "runtime/task.h"
#include "session/report_queue.h"
#include "tree/tree.h"
#include "windows_fixture.hpp"

namespace {

using wt::member;

constexpr int64_t NOW = 1893488400;  // 2030-01-01T09:00:00Z

std::string text_node(nodeagent_tree_t *tree, const char *path) {
    char *v = nodeagent_node_find_chr(tree, path, 0);
    std::string s = v ? v : "<none>";
    free(v);
    return s;
}

TEST(AgentRequests, PinIsShownOncePerExpiryAndNeverLogged) {
    // The captured log lets the end of the test prove the PIN digits were never logged.
    testsupport::log_capture log;
    wt::model m(NOW);
    auto *tree = m.tree();
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./DevInfo/Ext/Vantrelli/Pair/PIN", 0, "483920", nullptr), 0);
    // No expiry stored: announced once as expired.
    send_pin_code(tree);
    // m.sent() hands back only what was sent since the previous call, so each check sees just the
    // latest send_pin_code.
    auto sent = m.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(member(sent[0].json, "/body"), R"({"pin":null,"pin-expiry":0})");
    send_pin_code(tree);
    EXPECT_TRUE(m.sent().empty());
    // An expiry 300 s after the model clock: the body carries the PIN and 300 as the seconds left.
    nodeagent_node_save_time(tree, "./DevInfo/Ext/Vantrelli/Pair/PINExpiry", 0, NOW + 300, nullptr);
    send_pin_code(tree);
    sent = m.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(member(sent[0].json, "/type"), "\"orvix.pin-auth-request\"");
    EXPECT_EQ(member(sent[0].json, "/body"), R"({"pin":"483920","pin-expiry":300})");
    EXPECT_EQ(sent[0].destination, R"([{"group":"nodeagent-ui"}])");
    send_pin_code(tree);
    EXPECT_TRUE(m.sent().empty()) << "once per expiry";
    // One second past the expiry nothing is resent, because that expiry was already shown.
    wt::set_clock(NOW + 301);
    send_pin_code(tree);
    EXPECT_TRUE(m.sent().empty()) << "the expiry it was shown for";
    // The server writes a new expiry that has already passed: announced as expired, once.
    nodeagent_node_save_time(tree, "./DevInfo/Ext/Vantrelli/Pair/PINExpiry", 0, NOW + 100, nullptr);
    send_pin_code(tree);
    sent = m.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(member(sent[0].json, "/body"), R"({"pin":null,"pin-expiry":0})");
    send_pin_code(tree);
    EXPECT_TRUE(m.sent().empty());
    EXPECT_EQ(log.text().find("483920"), std::string::npos);
}

TEST(AgentRequests, DeviceInfo) {
    testsupport::log_capture log;
    // Each row gives the body sent, the VIN expected afterwards, and the device id expected in
    // both the node and tree->device_id.
    struct row {
        const char *body, *vin, *dev_id;
    } rows[] = {
        {R"({"vin":"WVW000TEST0000001","id":"unit-9:a_b.c"})", "WVW000TEST0000001", "urn:vantrelli:device:unit-9:a_b.c"},
        {R"({"vin":"WVW000TEST0000002","id":""})", "WVW000TEST0000002", "urn:vantrelli:device:old"},
        {R"({"id":"../../x"})", "<none>", "urn:vantrelli:device:old"},
        {R"({"vin":"V3","id":"a b"})", "V3", "urn:vantrelli:device:old"},
        {R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "<none>",
         "urn:vantrelli:device:old"},  // 65 characters
    };
    // Each row gets a fresh model with the device id reset to the old value, so a refused id shows
    // as that value left unchanged.
    for (auto &r : rows) {
        wt::model m(NOW);
        auto *tree = m.tree();
        free(tree->device_id);
        tree->device_id = strdup("urn:vantrelli:device:old");
        nodeagent_node_save_chr(tree, "./DevInfo/DevId", 0, "urn:vantrelli:device:old", nullptr);
        // from_hmi queues the message. run_waiting then runs the queued set-vin-task, after which
        // the nodes are checked.
        wt::from_hmi(tree, std::string(R"({"type":"orvix.device-info","body":)") + r.body + "}");
        ASSERT_TRUE(wt::run_waiting(tree, "set-vin-task"));
        EXPECT_EQ(text_node(tree, "./DevInfo/Ext/Vantrelli/VIN"), r.vin) << r.body;
        EXPECT_EQ(text_node(tree, "./DevInfo/DevId"), r.dev_id) << r.body;
        EXPECT_STREQ(tree->device_id, r.dev_id) << r.body;
    }
    // The "../../x" row is seven characters long, which gives this log line.
    EXPECT_NE(log.text().find("Refusing device id of 7 characters"), std::string::npos);
}

// An agent's work folds its lines of one kind after a burst, but the tree's call log (-L) keeps every
// call: a call log with calls left out would mislead whoever counts the tree's reads and saves in it.
TEST(AgentRequests, TheTreeCallLogOfAnAgentsWorkIsWhole) {
    wt::model m(NOW);
    auto *tree = m.tree();
    // The global call-log flag is saved here and restored after the loop, so later tests keep
    // their setting.
    const int saved_flag = log_tree_calls;
    log_tree_calls = 1;
    testsupport::log_capture log;
    // Forty distinct VINs make each run save the node once. Hence exactly 40 writes and at least
    // 40 lock lines must appear, even though repeated agent lines fold.
    const int runs = 40;
    for (int i = 0; i < runs; ++i) {
        wt::from_hmi(tree, R"({"type":"orvix.device-info","body":{"vin":"V)" + std::to_string(i) + "\"}}");
        ASSERT_TRUE(wt::run_waiting(tree, "set-vin-task")) << i;
    }
    log_tree_calls = saved_flag;
    const std::string text = log.text();
    EXPECT_EQ(testsupport::node_writes(text, "DevInfo/Ext/Vantrelli/VIN"), runs) << text.substr(0, 2000);
    EXPECT_GE(testsupport::occurrences(text, "LTC LOCK DevInfo/Ext/Vantrelli/VIN\n"), static_cast<size_t>(runs));
    // The agent's other lines still fold.
    EXPECT_LT(testsupport::occurrences(text, "System identification changed"), static_cast<size_t>(runs));
}

TEST(AgentRequests, ConfigurationAndBlanketConsent) {
    wt::model m(NOW);
    auto *tree = m.tree();
    // The sender given to rt::deliver: a ua plus the nodeagent-config group.
    const char *agent = R"([{"ua":"/SYS/cfg"},{"group":"nodeagent-config"}])";
    struct row {
        const char *body;
        int saved;  // -1: not made
    } rows[] = {
        {R"({"other":1})", -1},
        {R"({"suppress-idle-query":true})", 1},
        {R"({"suppress-idle-query":"yes"})", 0},
        {R"({"suppress-idle-query":true})", 1},
        {R"({"suppress-idle-query":{"a":[1]}})", 0},
    };
    // In order: a body without the key creates no node, true saves 1, "yes" saves 0, true saves 1
    // again, and an object saves 0 over that 1.
    for (auto &r : rows) {
        rt::deliver(tree, std::string(R"({"type":"orvix.nodeagent-config","body":)") + r.body + "}", agent);
        ASSERT_TRUE(wt::run_waiting(tree, "nodeagent-config"));
        EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./DADiz/Config/SuppressIdleQuery", 0, -1), r.saved) << r.body;
    }
    wt::from_hmi(tree, R"({"type":"orvix.download-consent","body":{"blanket-consent":true}})");
    ASSERT_TRUE(wt::run_waiting(tree, "blanket-consent"));
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./DADiz/Config/BlanketDownloadConsent", 0, -1), 1);
    wt::from_hmi(tree, R"({"type":"orvix.download-consent","body":{"blanket-consent":false}})");
    // Checked before run_waiting: consent false raises the abort flag as soon as the message is
    // received, ahead of the queued task.
    EXPECT_TRUE(tree_flag_test(tree, TREE_DOWNLOAD_ABORT_REQUESTED)) << "a running download stops";
    ASSERT_TRUE(wt::run_waiting(tree, "blanket-consent"));
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./DADiz/Config/BlanketDownloadConsent", 0, -1), 0);
}

// A server account and a device id, so that a session can start (its server is never reached).
void provision(nodeagent_tree_t *tree) {
    // ServerID and Addr are saved with the signed variant, AddrType without it. The device id is
    // set directly on the tree.
    nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/ServerID", 0, "srv", nullptr);
    nodeagent_node_save_chr(tree, "./DMAcc/Vantrelli/AppAddr/srv/AddrType", 0, "URI", nullptr);
    nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/AppAddr/srv/Addr", 0,
                               "https://127.0.0.1:1/dm", nullptr);
    free(tree->device_id);
    tree->device_id = strdup("urn:vantrelli:device:x");
}

TEST(AgentRequests, SessionStartAsksForConfiguration) {
    wt::model m(NOW);
    auto *tree = m.tree();
    // Raised to 5 s so the session's wait for the config reply outlasts the polling below. It is
    // set back to 2000 afterwards.
    ws_timeout_ms = 5000;
    ASSERT_EQ(nodeagent_node_save_bool(tree, "./DADiz/Config/Request", 0, 1, nullptr), 0);
    provision(tree);
    // start_session waits for the config reply, so it runs on its own thread while this one finds
    // the request among sent messages, polling up to 500 × 10 ms.
    std::thread session([tree] { start_session(tree); });
    std::string request;
    for (int i = 0; i < 500 && request.empty(); i++) {
        for (auto &s : m.sent())
            if (member(s.json, "/type") == "\"orvix.nodeagent-config\"")
                request = s.json;
        if (request.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(request.empty());
    EXPECT_EQ(member(request, "/body"), "{}");
    // member returns the JSON text with its quotes, so id can be spliced straight into the reply
    // as reply-to.
    std::string id = member(request, "/reply-id");
    rt::deliver(tree, R"({"type":"orvix.nodeagent-config","reply-to":)" + id + R"(,"body":{"suppress-idle-query":true}})",
                R"([{"ua":"/SYS/cfg"},{"group":"nodeagent-config"}])");
    session.join();
    ws_timeout_ms = 2000;
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./DADiz/Config/SuppressIdleQuery", 0, -1), 1);
}

TEST(AgentRequests, QueryUpdatesIsAnsweredToTheAsker) {
    wt::model m(NOW);
    auto *c1 = m.campaign("C1");
    auto *c2 = m.campaign("C2");
    // campaign(nullptr) holds packages that belong to no campaign. These are reported under
    // non-campaigns.
    auto *none = m.campaign(nullptr);
    m.package(c1, "ecu-a", "a1");
    m.package(c2, "ecu-b", "b1");
    // ecu-c is added after ecu-b yet appears as C1's second target, so targets are grouped by
    // campaign rather than by insertion order.
    m.package(c1, "ecu-c", "c1");
    m.package(none, "ecu-d", nullptr);
    wt::from_hmi(m.tree(), R"({"type":"orvix.query-updates","reply-id":"q-1","body":{}})");
    ASSERT_TRUE(wt::run_waiting(m.tree(), "query-all-updates"));
    auto sent = m.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(member(sent[0].json, "/type"), "\"orvix.query-updates\"");
    EXPECT_EQ(member(sent[0].json, "/reply-to"), "\"q-1\"");
    // The answer goes only to the asking HMI ua, with reply-to taken from the request's reply-id.
    EXPECT_EQ(sent[0].destination, R"([{"ua":"/HMI/main"}])");
    EXPECT_EQ(member(sent[0].json, "/body/campaigns/0/id"), "\"C1\"");
    EXPECT_EQ(member(sent[0].json, "/body/campaigns/0/targets/1/package/name"), "\"ecu-c\"");
    EXPECT_EQ(member(sent[0].json, "/body/campaigns/1/id"), "\"C2\"");
    // An empty result from member means the index is absent, so there are exactly two campaigns
    // and one non-campaign package.
    EXPECT_EQ(member(sent[0].json, "/body/campaigns/2"), "");
    EXPECT_EQ(member(sent[0].json, "/body/non-campaigns/0/name"), "\"ecu-d\"");
    EXPECT_EQ(member(sent[0].json, "/body/non-campaigns/0/download-consent"), R"({"state":1})");
    EXPECT_EQ(member(sent[0].json, "/body/non-campaigns/1"), "");
}

TEST(AgentRequests, EcuReport) {
    wt::model m(NOW);
    auto *tree = m.tree();
    auto *c = m.campaign("C1");
    m.package(c, "ecu-a", "a1");
    m.package(c, "ecu-b", nullptr);
    nodeagent_node_save_chr(tree, "./FUMO/ecu-a/PkgVersion", 0, "1.0", nullptr);
    nodeagent_node_save_chr(tree, "./FUMO/ecu-a/Ext/Correlator", 0, "a1", nullptr);
    // Milliseconds since the epoch. The report renders the last three digits as the .123 fraction.
    nodeagent_node_save_int64(tree, "./FUMO/ecu-a/Ext/LastUpdatedTime", 0, 1893488400123, nullptr);
    nodeagent_node_save_bool(tree, "./FUMO/ecu-a/Ext/PendingEcuData", 0, 1, nullptr);
    nodeagent_node_save_json(tree, "./FUMO/ecu-a/Ext/EcuData", 0, R"({"hw":"B2"})", nullptr);
    nodeagent_node_save_bool(tree, "./FUMO/ecu-b/Ext/PendingEcuFailure", 0, 1, nullptr);
    nodeagent_node_save_chr(tree, "./FUMO/ecu-b/Ext/EcuFailure", 0, "no answer", nullptr);
    // A task that carries only the tree is enough for task_ecu_report.
    task t{};
    t.tree = tree;
    task_ecu_report(&t);
    task_ecu_report(&t);  // the pending data goes once
    rq_register(tree);
    // load_index reads the queue's index from disk. Its ecu_index array names the element files
    // under _report_queue.
    json_object *index = load_index(tree), *list = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(index, "ecu_index", &list));
    ASSERT_EQ(json_object_array_length(list), 1u) << "the queue merges the reports";
    std::ifstream in(std::string(tree->root) + "/_report_queue/" + json_object_get_string(json_object_array_get_idx(list, 0)));
    std::string element((std::istreambuf_iterator<char>(in)), {});
    // The file name from json_object_get_string belongs to index, so index is released only after
    // the path has been built.
    json_object_put(index);
    rq_unregister(tree);
    EXPECT_EQ(member(element, "/ecuInfos/0"),
              R"({"node":"ecu-a","version":"1.0","installationRecord":"a1","lastUpdated":"2030-01-01T09:00:00.123Z","ecuData":{"hw":"B2"}})")
        << element;
    // ecu-b has no version or correlator, so both are null and its zero time renders as the epoch.
    // Its failure text takes the place of ecuData.
    EXPECT_EQ(member(element, "/ecuInfos/1"),
              R"({"node":"ecu-b","version":null,"installationRecord":null,"lastUpdated":"1970-01-01T00:00:00.000Z","ecuFailure":"no answer"})")
        << element;
    // Both pending flags are cleared once their data is in the report.
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./FUMO/ecu-a/Ext/PendingEcuData", 0, -1), 0);
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./FUMO/ecu-b/Ext/PendingEcuFailure", 0, -1), 0);
}

TEST(AgentRequests, CommonResponse) {
    wt::model m(NOW);
    auto *tree = m.tree();
    // r2's record name is stored with its colon percent-encoded, while the responses below name it
    // urn:r2, so the two forms must match.
    for (const char *record : {"./FUMO/a/Ext/State/r1/Campaign", "./FUMO/b/Ext/State/urn%3Ar2/Campaign",
                               "./FUMO/c/Ext/State/r3/Campaign", "./FUMO/d/Ext/State/r4/Campaign"})
        ASSERT_EQ(nodeagent_node_save_chr(tree, record, 0, "C1", nullptr), 0) << record;
    // Aborted counts only when nodeagent_node_find_n_bool returns 1 for the record's Aborted node.
    auto aborted = [tree](const char *state) {
        return nodeagent_node_find_n_bool(tree, (std::string(state) + "/Aborted").c_str(), 0) == 1;
    };
    // Outside any task (a report-queue worker): a task of its own with a copy of the list.
    process_common_response(tree, json_tokener_parse(R"({"pendingAbort":{"aborted":["r1","urn:r2"]}})"));
    EXPECT_FALSE(aborted("./FUMO/a/Ext/State/r1"));
    ASSERT_TRUE(wt::run_waiting(tree, "process-common-response"));
    EXPECT_TRUE(aborted("./FUMO/a/Ext/State/r1"));
    EXPECT_TRUE(aborted("./FUMO/b/Ext/State/urn%3Ar2"));
    auto names = rt::waiting_task_names(tree);
    EXPECT_NE(std::find(names.begin(), names.end(), "update"), names.end());
    // Inside a task: at once. Responses without the list: nothing.
    task current{};
    current.tree = tree;
    // Registering a task for this thread makes the next calls apply the list at once.
    set_thread_name(nullptr, &current, 1);
    process_common_response(tree, json_tokener_parse(R"({"pendingAbort":{"aborted":["r3"]}})"));
    // An object instead of an array is ignored, so r4 stays unaborted.
    process_common_response(tree, json_tokener_parse(R"({"pendingAbort":{"aborted":{"r4":1}}})"));
    // A record holding a NUL names none: cut short, it would be r4.
    process_common_response(tree, json_tokener_parse(R"({"pendingAbort":{"aborted":["r4\u0000x"]}})"));
    // A top-level array and a null response change nothing.
    process_common_response(tree, json_tokener_parse(R"([1,2])"));
    process_common_response(tree, nullptr);
    // Cleared so this thread no longer counts as running inside the task.
    set_thread_name(nullptr, nullptr, 0);
    EXPECT_TRUE(aborted("./FUMO/c/Ext/State/r3"));
    EXPECT_FALSE(aborted("./FUMO/d/Ext/State/r4"));
}

// A policy that allows broadband connections only.
const char *broadband = R"([{"type":"NETWORK_CONNECTION","network_connection":"broadband"}])";

// Runs conn_download_ok on its own thread and answers its query with the given "available" list
// (nullptr: no answer).
int download_ok(wt::model &m, update_info *info, const char *available) {
    // Stays -1 until the worker thread stores conn_download_ok's result. It is atomic because the
    // loop below reads it while that thread writes it.
    std::atomic<int> result{-1};
    std::thread th([&] { result = conn_download_ok(info); });
    std::string id;
    // Finds the query's reply-id among sent messages, polling up to 500 × 10 ms, so the answer can
    // carry it as reply-to.
    for (int i = 0; i < 500 && id.empty(); i++) {
        for (auto &s : m.sent())
            if (member(s.json, "/type") == "\"orvix.query-connection-info\"")
                id = member(s.json, "/reply-id");
        if (id.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (available) {
        rt::deliver(m.tree(),
                    R"({"type":"orvix.connection-info","reply-to":)" + id + R"(,"body":{"available":)" + available + "}}",
                    R"([{"ua":"/NET/conn"},{"group":"connection-info"}])");
    } else {
        // The frozen boot clock moves past the reply wait.
        for (int i = 0; i < 500 && result == -1; i++) {
            // The clock is advanced in steps with 10 ms pauses until the reply wait expires and
            // result leaves -1.
            clock_seam_advance(1000, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    th.join();
    return result;
}

TEST(ConnectionPolicy, BroadbandOnly) {
    wt::model m(NOW);
    auto *tree = m.tree();
    auto *p = m.package(m.campaign("C1", broadband), "ecu-a", "a1");
    ws_timeout_ms = 5000;
    // Only wireless-expensive available: the download is held (1) and Connections is saved as 2.
    // The next list, with wireless-cheap, a stray number and satellite, lets it go (0) and saves
    // 1.
    EXPECT_EQ(download_ok(m, &p->info, R"(["wireless-expensive"])"), 1);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./DADiz/Connections", 0, -1), 2);
    EXPECT_EQ(download_ok(m, &p->info, R"(["wireless-cheap",7,"satellite"])"), 0);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./DADiz/Connections", 0, -1), 1);
    // The download engine marks the wait; an unsolicited report of a wired link resumes it at once.
    tree_flag_set(tree, TREE_DOWNLOAD_WAITING_CONNECTION);
    rt::deliver(tree, R"({"type":"orvix.connection-info","body":{"available":["wired"]}})",
                R"([{"ua":"/NET/conn"},{"group":"connection-info"}])");
    // The conn-info task saves 4, clears the waiting flag and queues the update task.
    ASSERT_TRUE(wt::run_waiting(tree, "conn-info"));
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./DADiz/Connections", 0, -1), 4);
    EXPECT_FALSE(tree_flag_test(tree, TREE_DOWNLOAD_WAITING_CONNECTION));
    auto names = rt::waiting_task_names(tree);
    EXPECT_NE(std::find(names.begin(), names.end(), "update"), names.end());

    // No answer: the last known connections decide, and without any the download goes ahead.
    ws_timeout_ms = 50;
    // The saved 2 repeats the held case. With the node removed, the no-answer case goes ahead.
    nodeagent_node_save_int(tree, "./DADiz/Connections", 0, 2, nullptr);
    EXPECT_EQ(download_ok(m, &p->info, nullptr), 1);
    nodeagent_node_remove_by_path(tree, "./DADiz/Connections", 0, nullptr);
    EXPECT_EQ(download_ok(m, &p->info, nullptr), 0);
    ws_timeout_ms = 2000;
}

TEST(ConnectionPolicy, PoliciesThatDoNotRestrict) {
    testsupport::log_capture log;
    // A policy naming any, one naming a number, one naming no connection, and a campaign with no
    // policy at all. Each lets the download go (0) without sending a query.
    const char *rows[] = {
        R"([{"type":"NETWORK_CONNECTION","network_connection":"any"}])",
        R"([{"type":"NETWORK_CONNECTION","network_connection":3}])",
        R"([{"type":"NETWORK_CONNECTION"}])",
        nullptr,
    };
    for (const char *r : rows) {
        wt::model m(NOW);
        auto *p = m.package(m.campaign("C1", r), "ecu-a", "a1");
        EXPECT_EQ(conn_download_ok(&p->info), 0);
        EXPECT_TRUE(m.sent().empty()) << "no query";
    }
    // The numeric row also logs that the property is not a string.
    EXPECT_NE(log.text().find("Network connection property 3 is not string in policy object"), std::string::npos);
}

TEST(SessionLockout, WhatForbidsAnExchange) {
    testsupport::log_capture log;
    // Each row sets the context flags, whether C1 executes and is critical, and C1's policies. It
    // also gives skip_oma_exchange's expected result with 1 (forced) and with 0 (not_forced).
    struct row {
        const char *what;
        uint16_t flags;
        bool executing, critical;
        const char *policies;
        int forced, not_forced;
    } rows[] = {
        {"nothing executes", UC_CAMPAIGN_LOCKOUT, false, false, nullptr, 0, 0},
        {"non-critical campaign", UC_CAMPAIGN_LOCKOUT, true, false, nullptr, 0, 0},
        {"critical campaign", UC_CAMPAIGN_LOCKOUT, true, true, nullptr, 1, 1},
        {"lockout off", 0, true, true, nullptr, 1, 0},
        {"immediate lockout alone", UC_CAMPAIGN_LOCKOUT_IMMEDIATELY, true, false, nullptr, 1, 0},
        {"open limited window", UC_CAMPAIGN_LOCKOUT, false, false,
         R"([{"type":"TIME_WINDOW","start_time":"0800","end_time":"1000","timezone":"UTC"}])", 2, 2},
        {"closed window", UC_CAMPAIGN_LOCKOUT, false, false,
         R"([{"type":"TIME_WINDOW","start_time":"1000","end_time":"1100","timezone":"UTC"}])", 0, 0},
    };
    // A critical campaign blocks both calls only while lockout is on, otherwise only the forced
    // one. The immediate flag alone blocks a forced call for a non-critical campaign. A window
    // that holds the model clock gives 2 for both, and a window that does not gives 0.
    for (auto &r : rows) {
        wt::model m(NOW);
        m.ctx->flags = r.flags;
        auto *c = m.campaign("C1", r.policies);
        m.package(c, "ecu-a", "a1");
        if (r.executing) {
            // Both the campaign flag and ctx->executing are set, so C1 is the campaign being run.
            c->flags |= CC_EXECUTING | (r.critical ? CC_CRITICAL : 0);
            m.ctx->executing = c;
        }
        EXPECT_EQ(skip_oma_exchange(m.tree(), 1), r.forced) << r.what;
        EXPECT_EQ(skip_oma_exchange(m.tree(), 0), r.not_forced) << r.what;
        // None of these checks sends a message.
        EXPECT_TRUE(m.sent().empty()) << r.what;
    }
    EXPECT_NE(log.text().find("Critical campaign C1 found, will not exchange session information with OMA"),
              std::string::npos);
    EXPECT_NE(log.text().find("<ecu-a:2.0#C1@a1> Existing limited current update window found, preventing OMA exchange"),
              std::string::npos);

    // A package that has ended does not hold the session back.
    wt::model m(NOW);
    // The same open window as rows[5] gives 2 until the package's Ended node is true.
    m.ctx->flags = UC_CAMPAIGN_LOCKOUT;
    m.package(m.campaign("C1", rows[5].policies), "ecu-a", "a1");
    EXPECT_EQ(skip_oma_exchange(m.tree(), 1), 2);
    nodeagent_node_save_bool(m.tree(), "./FUMO/ecu-a/Ext/State/a1/Ended", 0, 1, nullptr);
    EXPECT_EQ(skip_oma_exchange(m.tree(), 1), 0);
    // Without a context nothing is forbidden.
    m.tree()->update_context = nullptr;
    EXPECT_EQ(skip_oma_exchange(m.tree(), 1), 0);
    // The context is put back right after the check.
    m.tree()->update_context = m.ctx;
}

}  // namespace

namespace {

// Both blocks belong to the file's one unnamed namespace, so this declares the provision helper
// defined above.
void provision(nodeagent_tree_t *tree);

TEST(SessionLockout, ACriticalCampaignReplacesTheSession) {
    testsupport::log_capture log;
    // Each pass uses a fresh model, once with a critical campaign and once without.
    for (bool critical : {true, false}) {
        wt::model m(NOW);
        auto *tree = m.tree();
        provision(tree);
        m.ctx->flags = UC_CAMPAIGN_LOCKOUT;
        auto *c = m.campaign("C1");
        m.package(c, "ecu-a", "a1");
        c->flags |= CC_EXECUTING | (critical ? CC_CRITICAL : 0);
        m.ctx->executing = c;
        // Called directly here without starting a thread, start_session returns before the checks.
        // The queued task names show which path it took.
        start_session(tree);
        auto names = rt::waiting_task_names(tree);
        bool update = std::find(names.begin(), names.end(), "update") != names.end();
        bool talk = std::find(names.begin(), names.end(), "server-talk") != names.end();
        EXPECT_EQ(update, critical);
        EXPECT_EQ(talk, !critical) << "a non-critical campaign lets the session run";
        // Critical: the update task is queued and update_context is kept. Otherwise server-talk is
        // queued.
        EXPECT_EQ(tree->update_context != nullptr, critical) << "dropped once the exchange is queued";
    }
    EXPECT_NE(log.text().find("(replacing OMA session with update process)"), std::string::npos);
}

}  // namespace
