// Control messages: the envelope and destinations of every kind, command sequence numbers, the
// synchronous and asynchronous reply waits.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "core/clock_seam.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "support/fake_engine.h"
#include "runtime/ctl_msg.h"
#include "runtime/msg_body.h"
#include "runtime/update_engine.h"
#include "runtime/ws.h"
#include "runtime_fixture.hpp"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh tree with messaging attached. The transport's result is reset in SetUp
// and TearDown, so a test that makes sends fail (848) does not carry that into the next.
struct messaging : ::testing::Test {
    rt::test_tree t;
    void SetUp() override {
        ASSERT_NE(t.tree, nullptr);
        rt::attach_messaging(t.tree);
        rt::recording_transport::clear();
        rt::recording_transport::result = 0;
    }
    void TearDown() override { rt::recording_transport::result = 0; }
    // The package, agent and version the package-bearing kinds need; /ECU/A is the ua in the
    // expected destinations.
    void fill_package(ctl_msg &m) {
        m.package = strdup("pkg1");
        m.agent = strdup("/ECU/A");
        m.version = strdup("2.0");
    }
};

// Parses an address chain given as JSON, used below as a reply address.
bus_address *chain_of(const char *json) {
    bus_address *a = nullptr;
    qm7bus_json_to_address(json, &a);
    return a;
}

// One row per kind: the expected type and destination chain, whether it carries a package or
// answers a request, and the scope it is sent with.
struct kind_case {
    ctl_msg_type kind;
    const char *type;
    const char *destination;
    bool package, reply;
    int32_t scope;
};

TEST_F(messaging, EveryKindGoesToItsDestinations) {
    const char *ua_plus = R"([{"ua":"/ECU/A"},{"group":"update-listener"}])";
    const char *requester = R"([{"ua":"/HMI/1"}])";
    // The policy-check query appears twice: scope 2 adds the agent and update-listener ahead of
    // policy-agent and the HMI group, while scope 1 sends only to the last two.
    const kind_case cases[] = {
        {CTL_QUERY_PACKAGE, "orvix.query-package", ua_plus, true, false, 0},
        {CTL_READY_UPDATE, "orvix.ready-update", ua_plus, true, false, 0},
        {CTL_PREPARE_UPDATE, "orvix.prepare-update", ua_plus, true, false, 0},
        {CTL_READY_DOWNLOAD, "orvix.ready-download", ua_plus, true, false, 0},
        {CTL_START_DOWNLOAD, "orvix.start-download", R"([{"ua":"/ECU/A"}])", true, false, 0},
        {CTL_CONFIRM_UPDATE, "orvix.confirm-update", ua_plus, true, false, 0},
        {CTL_DOWNLOAD_REPORT, "orvix.download-report",
         R"([{"group":"nodeagent-report"},{"ua":"/ECU/A"},{"group":"update-listener"}])", true, false, 0},
        {CTL_SOTA_REPORT, "orvix.sota-report",
         R"([{"group":"nodeagent-report"},{"ua":"/ECU/A"},{"group":"update-listener"}])", true, false, 0},
        {CTL_LOG_REPORT, "orvix.log-report", ua_plus, true, false, 0},
        {CTL_BINARY_LOG_CHUNK, "orvix.binary-log-chunk", ua_plus, true, false, 0},
        {CTL_BINARY_LOG_FINAL, "orvix.binary-log-final", ua_plus, true, false, 0},
        {CTL_PIN_AUTH_REQUEST, "orvix.pin-auth-request", R"([{"group":"nodeagent-ui"}])", false, false, 0},
        {CTL_UPDATE_WINDOW_INFO, "orvix.update-window-info", R"([{"group":"nodeagent-ui"}])", false, false, 0},
        {CTL_POLICY_CHECK_QUERY, "orvix.policy-check-query",
         R"([{"ua":"/ECU/A"},{"group":"update-listener"},{"group":"policy-agent"},{"group":"nodeagent-ui"}])", true,
         false, 2},
        {CTL_POLICY_CHECK_QUERY, "orvix.policy-check-query", R"([{"group":"policy-agent"},{"group":"nodeagent-ui"}])",
         true, false, 1},
        {CTL_SESSION_REQUEST, "orvix.session-request", requester, false, true, 0},
        {CTL_TIME_WINDOW, "orvix.time-window", R"([{"group":"policy-agent"},{"group":"nodeagent-ui"}])", true, false, 0},
        {CTL_SESSION_INFO, "orvix.session-info", R"([{"group":"system-agent"}])", false, false, 0},
        {CTL_CAMPAIGN_UPDATE, "orvix.campaign-update", R"([{"group":"system-agent"}])", false, false, 0},
        {CTL_QUERY_UPDATES, "orvix.query-updates", requester, false, true, 0},
        {REPLY_STATUS, "orvix.update-status", requester, false, true, 0},
        {REPLY_TRUST, "orvix.query-trust", requester, false, true, 0},
        {REPLY_TOKEN, "orvix.auth-token", requester, false, true, 0},
        {REPLY_SEQUENCE_INFO, "orvix.sequence-info", requester, false, true, 0},
        {REPLY_SERVER_SERVICE, "orvix.server-service", requester, false, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        ctl_msg m;
        init_ctl_msg(t.tree, &m, c.kind);
        if (c.package)
            fill_package(m);
        // Answer kinds need both a reply id and an address; without the address nothing is sent
        // (see 735).
        if (c.reply) {
            m.reply = strdup("RRRRRRRRRRRRRRRRRRRRRRRR");
            m.reply_address = chain_of(requester);
        }
        m.scope = c.scope;
        EXPECT_EQ(send_ctl_msg_nowait(&m), 0);
        auto sent = rt::recording_transport::take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(rt::json_at(sent[0].json, "/type"), std::string("\"") + c.type + "\"");
        EXPECT_EQ(sent[0].destination, c.destination);
        EXPECT_EQ(rt::json_at(sent[0].json, "/reply-to"), c.reply ? "\"RRRRRRRRRRRRRRRRRRRRRRRR\"" : "");
        // The package name is checked for the kinds numbered from CTL_QUERY_PACKAGE to
        // CTL_SOTA_REPORT, apart from the policy check, so this relies on the enum's order.
        if (c.package && c.kind != CTL_POLICY_CHECK_QUERY && c.kind >= CTL_QUERY_PACKAGE && c.kind <= CTL_SOTA_REPORT) {
            EXPECT_EQ(rt::json_at(sent[0].json, "/body/package/name"), "\"pkg1\"");
        }
        // The reply id comes back as JSON text: 24 characters plus the two quotes make 26.
        // Answering it removes the waiter the query registered, so no waiter is left behind.
        if (c.kind == CTL_QUERY_PACKAGE) {
            std::string id = rt::json_at(sent[0].json, "/reply-id");
            ASSERT_EQ(id.size(), 26u);
            EXPECT_EQ(return_reply(nullptr, id.substr(1, 24).c_str(), nullptr), 0);
        }
    }
}

// Answer kinds with a reply id but no address are dropped; three of the five log lines are
// checked.
TEST_F(messaging, AnswersWithoutReplyOrAddressAreNotSent) {
    testsupport::log_capture log;
    for (ctl_msg_type kind : {REPLY_STATUS, REPLY_TRUST, REPLY_TOKEN, REPLY_SEQUENCE_INFO, REPLY_SERVER_SERVICE}) {
        ctl_msg m;
        init_ctl_msg(t.tree, &m, kind);
        m.reply = strdup("RRRRRRRRRRRRRRRRRRRRRRRR");
        EXPECT_EQ(send_ctl_msg_nowait(&m), 0);
    }
    EXPECT_TRUE(rt::recording_transport::take().empty());
    for (const char *line : {"REPLY_STATUS response without reply or address",
                             "REPLY_TOKEN response without reply or address",
                             "REPLY_SEQUENCE_INFO response without reply or address"})
        EXPECT_NE(log.text().find(line), std::string::npos) << line;
}

// The sequence counts per package across kinds: calls 1 and 2 prepare an update, and call 3
// readies a download, which gets 3.
TEST_F(messaging, CommandsCarryIncreasingSequenceNumbersAndBodies) {
    for (int expected : {1, 2, 3}) {
        ctl_msg m;
        init_ctl_msg(t.tree, &m, expected == 3 ? CTL_READY_DOWNLOAD : CTL_PREPARE_UPDATE);
        fill_package(m);
        m.delays_left = 3;
        m.rollback_versions = json_tokener_parse(R"(["1.0"])");
        m.campaign_id = strdup("camp");
        send_ctl_msg_nowait(&m);
        auto sent = rt::recording_transport::take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(rt::json_at(sent[0].json, "/body/sequence"), std::to_string(expected));
        EXPECT_EQ(rt::json_at(sent[0].json, "/body/campaign/id"), "\"camp\"");
        // Rollback versions only for prepare and ready-update; delays left only for ready-download.
        EXPECT_EQ(rt::json_at(sent[0].json, "/body/package/rollback-versions"), expected == 3 ? "" : R"(["1.0"])");
        EXPECT_EQ(rt::json_at(sent[0].json, "/body/delays-left"), expected == 3 ? "3" : "");
    }
    ctl_msg m;
    init_ctl_msg(t.tree, &m, CTL_SESSION_INFO);
    send_ctl_msg_nowait(&m);
    // A session-info with nothing set tells the system agent the next time is never.
    EXPECT_EQ(rt::json_at(rt::recording_transport::take()[0].json, "/body"), R"({"next-time":{"never":true}})");
}

// 0 and -4 both pass. After 5 is accepted, 5 and 4 are refused with 1 (the log names 5 against 5),
// and 6 passes again.
TEST_F(messaging, IncomingSequenceValuesMustGrow) {
    testsupport::log_capture log;
    const char *path = "./FUMO/pkg1/Ext/ChangeNotificationSequence";
    struct {
        int64_t value;
        int expected;
    } steps[] = {{0, 0}, {-4, 0}, {5, 0}, {5, 1}, {4, 1}, {6, 0}};
    for (const auto &s : steps)
        EXPECT_EQ(check_sequence_value(t.tree, strdup(path), s.value), s.expected) << s.value;
    EXPECT_NE(log.text().find("Incoming sequence value 5 is <= stored sequence value 5"), std::string::npos);
}

// A counter that is not there yet is written once, with its first value: making it with the default
// first wrote it twice, each write synchronous.
TEST_F(messaging, NewCountersAreWrittenOnce) {
    testsupport::log_capture log;
    // Logs each tree write so node_writes can count them: two commands write CommandSequence
    // twice, and the new notification counter is written once.
    log_tree_calls = 1;
    EXPECT_EQ(next_command_sequence(t.tree, "pkg7"), 1);
    EXPECT_EQ(check_sequence_value(t.tree, strdup("./FUMO/pkg7/Ext/ChangeNotificationSequence"), 5), 0);
    EXPECT_EQ(next_command_sequence(t.tree, "pkg7"), 2);
    log_tree_calls = 0;
    const std::string text = log.text();
    EXPECT_EQ(testsupport::node_writes(text, "FUMO/pkg7/Ext/CommandSequence"), 2) << text;
    EXPECT_EQ(testsupport::node_writes(text, "FUMO/pkg7/Ext/ChangeNotificationSequence"), 1) << text;
    // What is stored is what the next call continues from.
    EXPECT_EQ(nodeagent_node_find_int64_wd(t.tree, "./FUMO/pkg7/Ext/CommandSequence", 0, 0), 3);
    // The 5 accepted at 791 was stored, so the same value is now refused.
    EXPECT_EQ(check_sequence_value(t.tree, strdup("./FUMO/pkg7/Ext/ChangeNotificationSequence"), 5), 1);
}

// Polls up to 400 times at 5 ms, about 2 s, for the sender's first message, under the transport's
// mutex since the sender runs on another thread. The reply id keeps its quotes so it can be
// spliced into JSON; "" when nothing was sent.
std::string sent_reply_id() {
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard<std::mutex> g(rt::recording_transport::mutex);
            if (!rt::recording_transport::sent.empty())
                return rt::json_at(rt::recording_transport::sent.back().json, "/reply-id");
        }
        std::this_thread::sleep_for(5ms);
    }
    return "";
}

// The peer thread answers with the request's reply id. In time, within the 5000 ms wait, the call
// returns 0 and the known names wired and wireless-cheap become flags, while 7 and bogus are
// skipped with log lines. Late, 400 ms against a 150 ms wait, the call returns 1 and the answer
// finds no waiter. Either way the reply table ends at its starting size.
TEST_F(messaging, SynchronousQueryAnsweredInTimeOrTimedOut) {
    testsupport::log_capture log;
    size_t before = reply_table_size();
    for (bool late : {false, true}) {
        SCOPED_TRACE(late);
        rt::recording_transport::clear();
        std::thread peer([&] {
            std::string id = sent_reply_id();
            if (late)
                std::this_thread::sleep_for(400ms);
            rt::deliver(t.tree,
                        R"({"type":"orvix.connection-info","reply-to":)" + id +
                            R"(,"body":{"available":["wired","wireless-cheap",7,"bogus"]}})",
                        R"([{"ua":"/SYS/conn"},{"group":"connection-info"}])");
        });
        ctl_msg m;
        init_ctl_msg(t.tree, &m, CTL_QUERY_CONNECTION_INFO);
        int rc = send_ctl_msg(&m, late ? 150 : 5000, nullptr);
        peer.join();
        if (!late) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(m.connections, CONN_WIRED | CONN_WIRELESS_CHEAP);
            cleanup_msg(&m);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_NE(log.text().find("W/S request needed response for"), std::string::npos);
            EXPECT_NE(log.text().find("Nothing waiting for reply ID"), std::string::npos);
        }
    }
    EXPECT_NE(log.text().find("Received unknown connection name : bogus"), std::string::npos);
    EXPECT_NE(log.text().find("Received non-string connection value 7"), std::string::npos);
    EXPECT_EQ(reply_table_size(), before);
}

TEST_F(messaging, QueryPackageWaitsAsynchronouslyUntilItsDeadline) {
    testsupport::log_capture log;
    size_t before = reply_table_size();
    // A refused send leaves no waiter behind.
    rt::recording_transport::result = 1;
    ctl_msg m;
    init_ctl_msg(t.tree, &m, CTL_QUERY_PACKAGE);
    fill_package(m);
    char *id = nullptr;
    EXPECT_EQ(send_ctl_msg(&m, 0, &id), 0);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(reply_table_size(), before);
    rt::recording_transport::result = 0;

    // Freezing the clock lets the deadline be hit exactly: at ws_timeout_ms the answer is taken
    // with its cookie, the package name, and 1 ms later it is refused.
    clock_seam_freeze(50000, 1700000000000);
    for (int64_t lateness : {0, 1}) {
        init_ctl_msg(t.tree, &m, CTL_QUERY_PACKAGE);
        fill_package(m);
        EXPECT_EQ(send_ctl_msg(&m, 0, &id), 0);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(strlen(id), 24u);
        clock_seam_advance(ws_timeout_ms + lateness, 0);
        json_object *cookie = nullptr;
        EXPECT_EQ(return_reply(nullptr, id, &cookie), lateness ? 1 : 0);
        if (!lateness) {
            EXPECT_STREQ(json_object_get_string(cookie), "pkg1");
        }
        json_object_put(cookie);
        // The waiter is gone either way.
        EXPECT_EQ(return_reply(nullptr, id, nullptr), 1);
        free(id);
        id = nullptr;
    }
    // Expired waiters are purged when the next one registers.
    init_ctl_msg(t.tree, &m, CTL_QUERY_PACKAGE);
    fill_package(m);
    send_ctl_msg(&m, 0, &id);
    free(id);
    id = nullptr;
    clock_seam_advance(ws_timeout_ms + 1, 0);
    init_ctl_msg(t.tree, &m, CTL_QUERY_PACKAGE);
    fill_package(m);
    send_ctl_msg(&m, 0, &id);
    EXPECT_EQ(reply_table_size(), before + 1);
    clock_seam_advance(ws_timeout_ms + 1, 0);
    EXPECT_EQ(return_reply(nullptr, id, nullptr), 1);
    free(id);
    clock_seam_reset();
    EXPECT_NE(log.text().find("came at"), std::string::npos);
    // Ids of 5 and 25 characters and a null id are all refused; the 25-character one is logged
    // with its length.
    for (const char *bad : {"short", "0123456789012345678901234", static_cast<const char *>(nullptr)})
        EXPECT_EQ(return_reply(nullptr, bad, nullptr), 1);
    EXPECT_NE(log.text().find("Invalid len (25) reply ID string received"), std::string::npos);
}

// At the stop the waiters of unanswered queries are freed with their cookies; a synchronous waiter
// stays with the record of its sender, which removes it.
TEST_F(messaging, TheStopDropsTheWaitersOfUnansweredQueries) {
    json_object *cookie = json_object_new_string("pkg1");
    ctl_msg query;
    init_ctl_msg(t.tree, &query, CTL_QUERY_PACKAGE);
    const std::string id = prepare_reply(&query, nullptr, ws_timeout_ms, json_object_get(cookie));
    ctl_msg asked;
    init_ctl_msg(t.tree, &asked, CTL_QUERY_CONNECTION_INFO);
    prepare_reply(&asked, &asked.waiter, 0, nullptr);

    drop_unanswered_replies();
    EXPECT_EQ(reply_table_size(), 1u);
    EXPECT_EQ(json_object_put(cookie), 1) << "the waiter's cookie was not released";
    testsupport::log_capture log;
    EXPECT_EQ(return_reply(nullptr, id.c_str(), nullptr), 1);
    EXPECT_NE(log.text().find("Nothing waiting for reply ID"), std::string::npos);
    cleanup_msg(&asked);
    EXPECT_EQ(reply_table_size(), 0u);
}

}  // namespace

namespace {

TEST_F(messaging, UpdateWindowStateGoesOnlyWhenAskedOrChanged) {
    // A zeroed previous state matches what the recording engine reports, so the first call sends
    // nothing.
    update_window_state previous{};  // what the recording engine reports
    previous.now = 12345;            // the current time is not compared
    send_update_window(t.tree, &previous, nullptr);
    EXPECT_TRUE(rt::recording_transport::take().empty());
    // A changed sequence alone sends the info to the HMI group, with no window present.
    previous.sequence = 4;
    send_update_window(t.tree, &previous, nullptr);
    auto sent = rt::recording_transport::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(rt::json_at(sent[0].json, "/type"), "\"orvix.update-window-info\"");
    EXPECT_EQ(rt::json_at(sent[0].json, "/body/window-present"), "false");
    // A reply id makes it an answer to query-update-window, sent even though the state has not
    // changed since the last send.
    send_update_window(t.tree, &previous, "QUJDREVGR0hJSktMTU5PUFFS");
    sent = rt::recording_transport::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(rt::json_at(sent[0].json, "/type"), "\"orvix.query-update-window\"");
    EXPECT_EQ(rt::json_at(sent[0].json, "/reply-to"), "\"QUJDREVGR0hJSktMTU5PUFFS\"");
    EXPECT_EQ(sent[0].destination, R"([{"group":"nodeagent-ui"}])");
}

TEST_F(messaging, UpdateWindowStateCarriesWhatTheEngineRead) {
    fake_engine_reset();
    fake_engine::answer().read_update_window = [](nodeagent_tree_t *, update_window_state *s) {
        *s = update_window_state{1000, 600, 7, 30, 3600, 1, 3};
    };
    // With no previous state the message is sent. Its body carries the engine's read values under
    // current-time, deadline, sequence, start and length, with window-present and missed true.
    send_update_window(t.tree, nullptr, "QUJDREVGR0hJSktMTU5PUFFS");
    fake_engine_reset();
    auto sent = rt::recording_transport::take();
    ASSERT_EQ(sent.size(), 1u);
    for (auto [pointer, value] : std::initializer_list<std::pair<const char *, const char *>>{
             {"/body/current-time", "1000"},
             {"/body/window-present", "true"},
             {"/body/deadline", "600"},
             {"/body/sequence", "7"},
             {"/body/start", "30"},
             {"/body/length", "3600"},
             {"/body/missed", "true"}})
        EXPECT_EQ(rt::json_at(sent[0].json, pointer), value) << pointer;
}

}  // namespace

namespace {

// A transport on which the asked peer answers before send returns: the answer reaches the reply table
// while the sender still holds its record.
int answer_at_once(ws_instance *wsi, json_object *envelope, bus_address *chain) {
    std::string id = rt::json_at(json_object_to_json_string_ext(envelope, JSON_C_TO_STRING_PLAIN), "/reply-id");
    int rc = rt::recording_ops.send(wsi, envelope, chain);
    if (id.size() == 26) {
        json_object *cookie = nullptr;
        EXPECT_EQ(return_reply(nullptr, id.substr(1, 24).c_str(), &cookie), 0);
        json_object_put(cookie);
    }
    return rc;
}
// Only send is replaced; init and stop stay those of the recording transport.
const ws_transport_ops answering_ops = {answer_at_once, rt::recording_ops.init, rt::recording_ops.stop};

// The send still returns 0 with an id. The waiter is already gone, so the table is back at its
// size, and ws_transport is restored at once so later tests record as before.
TEST_F(messaging, QueryPackageAnsweredBeforeTheSendReturns) {
    size_t before = reply_table_size();
    const ws_transport_ops *saved = ws_transport;
    ws_transport = &answering_ops;
    ctl_msg m;
    init_ctl_msg(t.tree, &m, CTL_QUERY_PACKAGE);
    fill_package(m);
    char *id = nullptr;
    EXPECT_EQ(send_ctl_msg(&m, 0, &id), 0);
    ws_transport = saved;
    EXPECT_NE(id, nullptr);
    free(id);
    EXPECT_EQ(reply_table_size(), before);
    EXPECT_EQ(rt::recording_transport::take().size(), 1u);
}

}  // namespace
