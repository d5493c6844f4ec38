// The report queues' workers against the management server stand-in: batches, retries, the
// server-service relay and the token; and a package's status pushed as a Generic Alert or a timed
// report.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/runtime_fixture.hpp"
#include "core/alloc.h"
#include "core/clock_seam.h"
#include "core/timeutil.h"
#include "support/fake_engine.h"
#include "http_fixture.h"
#include "runtime/message_tasks.h"
#include "runtime/session_port.h"
#include "runtime/task.h"
#include "session/generic_alert.h"
#include "session/report_queue.h"

extern int no_fsync;

namespace {

const char kDevId[] = "urn:vantrelli:device:unit-1";
const char kReports[] = "/nodeagent/js/v1/sync/reports";

struct ReportDeliveryTest : httptest::HttpTest {
    // Parsed in each SetUp and freed in TearDown. requester() hands out copies, so each submission
    // gets its own address.
    bus_address *agent = nullptr;

    void SetUp() override {
        // The base SetUp has to run first, because `tree` and `server` come from it.
        HttpTest::SetUp();
        no_fsync = 1;
        fake_engine_reset();
        save_chr("./DMAcc/Vantrelli/AppAddr/srv/AddrType", "URI", 0);
        save_chr("./DMAcc/Vantrelli/AppAddr/srv/Addr", server->url("/dm"));
        // The tree's existing id is freed before it is replaced, so the replacement does not leak
        // it.
        free(tree->device_id);
        tree->device_id = f_strdup(kDevId);
        rt::attach_messaging(tree);
        // Cleared after attaching so that messages recorded by earlier tests are not counted.
        rt::recording_transport::clear();
        qm7bus_json_to_address(R"([{"ua":"/a"}])", &agent);
        // A function-local static is initialised once per process. So rq_init(1) runs only in the
        // first SetUp, and later tests reuse the same workers.
        static bool workers = (rq_init(1), true);
        (void)workers;
    }
    void TearDown() override {
        // The tree is unregistered from the queues before the agent address and the tree's wsi are
        // freed. The base TearDown runs last.
        rq_unregister(tree);
        qm7bus_free_address(agent, 1);
        free(tree->wsi);
        // Nulled after the free so that nothing later sees the freed pointer.
        tree->wsi = nullptr;
        fake_engine_reset();
        HttpTest::TearDown();
    }
    // The tests never free the copy. Each one is passed straight to the call that queues the
    // request.
    bus_address *requester() {
        bus_address *copy = nullptr;
        qm7bus_copy_address(agent, 1, &copy);
        return copy;
    }
    // An ASSERT inside a void helper only returns from the helper. The calling test keeps running
    // after a failed save, though the failure is still recorded.
    void set_int(const char *path, int value) { ASSERT_EQ(nodeagent_node_save_int(tree, path, 0, value, nullptr), 0); }
    // Keeps the recorded requests whose path matches exactly, in the order the server recorded
    // them.
    std::vector<mgmtserver::RequestRecord> posts_to(const std::string &path) {
        std::vector<mgmtserver::RequestRecord> out;
        for (auto &r : server->records())
            if (r.path == path)
                out.push_back(r);
        return out;
    }
    // Waits until the sent messages include one of the type (bounded), and returns them all.
    std::vector<rt::sent_message> wait_sent(const std::string &type, size_t count = 1) {
        // take() empties the recording, so every round's messages are accumulated here. The
        // function returns all collected messages, of any type, after the count is reached or
        // after 500 rounds of 10 ms (about 5 s).
        std::vector<rt::sent_message> all;
        for (int i = 0; i < 500; ++i) {
            for (auto &m : rt::recording_transport::take())
                all.push_back(m);
            size_t n = 0;
            for (auto &m : all)
                n += rt::json_at(m.json, "/type") == "\"" + type + "\"";
            if (n >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return all;
    }
    size_t pending(const char *queue) {
        // The index holds one array per queue name. A queue with no member counts as 0 pending,
        // and the loaded index is released before returning.
        json_object *index = load_index(tree), *l = nullptr;
        size_t n = json_object_object_get_ex(index, queue, &l) ? json_object_array_length(l) : 0;
        json_object_put(index);
        return n;
    }
    bool wait_pending_zero(const char *queue) {
        // Bounded at 12000 rounds of 10 ms, about 120 s, so a stuck worker fails the test instead
        // of hanging it.
        for (int i = 0; i < 12000; ++i) {
            if (pending(queue) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(ReportDeliveryTest, ReportsGoInBatchesAndAFailureIsRetried) {
    // A batch limit of 3 with four reports forces at least two batches. A retry delay of 0 lets
    // the retry follow without waiting.
    set_int("./DADiz/Config/MaxReportBatchSize", 3);
    set_int("./DADiz/Config/ReportRetryDelaySec", 0);
    server->set_json_service({.path = kReports, .method = "POST", .fail = 1, .fail_status = 503});
    for (int i = 0; i < 4; ++i)
        rq_submit_report(tree, json_tokener_parse(("{\"n\":" + std::to_string(i) + "}").c_str()));
    // Returns only once every report is out of report_index. The log is printed if that never
    // happens.
    ASSERT_TRUE(wait_pending_zero("report_index")) << log.text();
    auto posts = posts_to(kReports);
    // At least the failed request plus one successful one.
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts[0].status, 503);
    // Whatever the first (failed) request held is sent again; every report arrives once afterwards.
    std::string delivered;
    // Starts at 1 to skip the failed request. For example, if the first batch held reports 0, 1
    // and 2, the later posts carry 0, 1, 2 and then 3, giving "0123".
    for (size_t i = 1; i < posts.size(); ++i) {
        EXPECT_EQ(posts[i].header_values("content-type"), std::vector<std::string>{"application/json; charset=UTF-8"});
        json_object *body = json_tokener_parse(posts[i].body.c_str());
        ASSERT_TRUE(json_object_is_type(body, json_type_array)) << posts[i].body;
        EXPECT_LE(json_object_array_length(body), 3u);
        for (size_t j = 0; j < json_object_array_length(body); ++j)
            delivered += rt::json_at(json_object_to_json_string(json_object_array_get_idx(body, j)), "/n");
        json_object_put(body);
    }
    EXPECT_EQ(delivered, "0123");
    // The worker logged the 503 as a server response, not as a transport failure.
    EXPECT_NE(log.text().find("Server response is 503"), std::string::npos);
}

TEST_F(ReportDeliveryTest, ServerServiceAnswersReachTheAgentWhateverTheirStatus) {
    server->set_json_service({.path = "/svc/a", .method = "POST", .status = 404, .body = R"({"why":"gone"})"});
    // The arguments are the path, the JSON body, a third value, a reply id and the requester. The
    // third value is 0 here; the later call passes 1, and that request is removed as timed out.
    rq_submit_server_service(tree, f_strdup("/svc/a"), json_tokener_parse(R"({"q":1})"), 0, f_strdup("r1"), requester());
    auto sent = wait_sent("orvix.server-service");
    ASSERT_EQ(sent.size(), 1u) << log.text();
    // The relayed answer carries whether HTTP was performed, the status code and the parsed JSON
    // body, even for a 404.
    EXPECT_EQ(rt::json_at(sent[0].json, "/body"), R"({"http-performed":true,"http-code":404,"json-body":{"why":"gone"}})");
    EXPECT_EQ(rt::json_at(sent[0].json, "/reply-to"), "\"r1\"");
    EXPECT_EQ(rt::json_at(posts_to("/svc/a").at(0).body, "/q"), "1");

    // A request whose deadline passed is removed without a request.
    rq_submit_server_service(tree, f_strdup("/svc/a"), nullptr, 1, f_strdup("r2"), requester());
    ASSERT_TRUE(wait_pending_zero("server_service_index"));
    // Still one POST to /svc/a: only the first request was ever sent.
    EXPECT_EQ(posts_to("/svc/a").size(), 1u);
    EXPECT_NE(log.text().find("Removing service request to /svc/a due to timeout"), std::string::npos);
}

// With the server out of reach, a failed exchange waits the retry delay (10 s by default) whatever
// is queued: while the clock stands still, one attempt is made, not a loop. A row queues its work and
// checks what follows once the server answers, if it does.
struct failed_exchange {
    // Printed as the case's name by PrintTo.
    const char *what;
    // Used to build the "Delaying queue <queue> for " prefix searched in the log.
    const char *queue;  // as its log lines name it
    std::function<void(ReportDeliveryTest &)> submit;
    // Optional; when null, the case ends after the delay checks.
    std::function<void(ReportDeliveryTest &, const testsupport::mute_server &)> then;
};

// Lets gtest print a case by its `what` text instead of its raw bytes.
void PrintTo(const failed_exchange &c, std::ostream *os) { *os << c.what; }

struct FailedExchange : ReportDeliveryTest, ::testing::WithParamInterface<failed_exchange> {};

TEST_P(FailedExchange, WaitsTheRetryDelay) {
    // `taken` counts how many exchanges the unreachable server received.
    testsupport::mute_server unreachable(false);  // each exchange fails at once
    ASSERT_NE(unreachable.port, 0);
    // Points the server account at the unreachable port for the rest of the test.
    save_chr("./DMAcc/Vantrelli/AppAddr/srv/Addr", "https://127.0.0.1:" + std::to_string(unreachable.port) + "/dm");
    debug = 1;
    // Freezes both the monotonic and the epoch clock at their current values, so the retry delay
    // can never elapse on its own.
    clock_seam_freeze(timer_millis(), epoch_millis());
    GetParam().submit(*this);
    // The worker either waits for the retry, or (the fault) runs again at once: many attempts then
    // come while the clock stands still. The wait it chose is in milliseconds of the stopped clock.
    const std::string waits = std::string("Delaying queue ") + GetParam().queue + " for ";
    // Stops at the delay log line, at 50 exchanges, or after about 120 s. Whichever comes first,
    // the checks below see the same log text.
    for (int i = 0; i < 12000 && log.text().find(waits) == std::string::npos && unreachable.taken < 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = log.text();
    EXPECT_EQ(unreachable.taken, 1) << text.substr(0, 4000);
    ASSERT_NE(text.find(waits), std::string::npos) << text.substr(0, 4000);
    // atol reads the digits right after the prefix. For example, "...for 10000" reads as 10000 ms,
    // the 10 s default delay.
    EXPECT_EQ(atol(text.c_str() + text.find(waits) + waits.size()), 10000);
    if (GetParam().then)
        GetParam().then(*this, unreachable);
    // Restores the real clocks for the tests that follow.
    clock_seam_reset();
    debug = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Queues, FailedExchange,
    ::testing::Values(
        // Two server-service requests: once the server answers, the first delivery sends the other
        // request at once.
        failed_exchange{"two service requests", "server_service_index",
                        [](ReportDeliveryTest &t) {
                            t.server->set_json_service({.path = "/svc/a", .method = "POST"});
                            t.server->set_json_service({.path = "/svc/b", .method = "POST"});
                            for (const char *path : {"/svc/a", "/svc/b"})
                                rq_submit_server_service(t.tree, f_strdup(path), nullptr, 0, f_strdup("r"), t.requester());
                        },
                        [](ReportDeliveryTest &t, const testsupport::mute_server &unreachable) {
                            // One failed attempt left both requests queued.
                            EXPECT_EQ(t.pending("server_service_index"), 2u);
                            // The retry is due and the server answers: both requests go, one right
                            // after the other. The worker sleeps on the real clock; a run of another
                            // queue wakes it.
                            t.save_chr("./DMAcc/Vantrelli/AppAddr/srv/Addr", t.server->url("/dm"));
                            // Advances both clocks by exactly the 10000 ms delay that was read
                            // from the log.
                            clock_seam_advance(10000, 10000);
                            wakeup_queue(t.tree, &report_queue_descriptor);
                            EXPECT_TRUE(t.wait_pending_zero("server_service_index")) << t.log.text().substr(0, 4000);
                            EXPECT_EQ(t.posts_to("/svc/a").size(), 1u);
                            EXPECT_EQ(t.posts_to("/svc/b").size(), 1u);
                            // The unreachable server saw no further attempt after the retry.
                            EXPECT_EQ(unreachable.taken, 1);
                        }},
        // A campaign checked every second: its interval is no reason to try an unreachable server
        // faster.
        failed_exchange{"campaign checked every second", "campaign_abort_check",
                        [](ReportDeliveryTest &t) { rq_submit_campaign_abort_check(t.tree, "c1", 1); }, nullptr}));

TEST_F(ReportDeliveryTest, TheServersTokenAnswersTheWaitingAgent) {
    server->set_json_service({.path = mgmtserver::json_service_path("security-token"), .method = "GET",
                              .body = R"({"type":"application/jwt","issued":"2026-01-01T00:00:00Z","expires":"2099-01-01T00:00:00Z","token":"aa.bb.cc"})"});
    // The arguments are the reply id, a 0 and the requester.
    get_current_token(tree, f_strdup("r1"), 0, requester());
    auto sent = wait_sent("orvix.auth-token");
    ASSERT_EQ(sent.size(), 1u) << log.text();
    // The issued time comes back with milliseconds added to the server's value.
    EXPECT_EQ(rt::json_at(sent[0].json, "/body/token/issued"), "\"2026-01-01T00:00:00.000Z\"");
    EXPECT_EQ(rt::json_at(sent[0].json, "/body/token/jwt"), "\"aa.bb.cc\"");
    // Sent to the requester's address, whose ua is "/a".
    EXPECT_EQ(rt::json_at(sent[0].destination, "/0/ua"), "\"/a\"");
    // The stored token answers the next request at once.
    get_current_token(tree, f_strdup("r2"), 0, requester());
    EXPECT_EQ(wait_sent("orvix.auth-token").size(), 1u);
    EXPECT_EQ(posts_to("/nodeagent/js/v1/sync/security-token").size(), 1u);
    // The token text never appears in the log.
    EXPECT_EQ(log.text().find("aa.bb.cc"), std::string::npos);
}

TEST_F(ReportDeliveryTest, TrustAnswerAndRecoveryExchange) {
    // The task's payload block is sized for a reply_payload, which carries the reply id and
    // sender.
    task *t = new_task(task_query_trust, tree, "query-trust", sizeof(reply_payload));
    TASK_PAYLOAD(t, reply_payload)->reply_id = f_strdup("r1");
    TASK_PAYLOAD(t, reply_payload)->sender = requester();
    // Runs the task directly on this thread, not through a queue. Its block is then released with
    // free.
    task_query_trust(t);
    free(t);
    auto sent = wait_sent("orvix.query-trust");
    ASSERT_EQ(sent.size(), 1u);
    // The reply has a null package, an empty CRL list and at least one certificate in PEM form.
    EXPECT_EQ(rt::json_at(sent[0].json, "/body/package"), "null");
    EXPECT_EQ(rt::json_at(sent[0].json, "/body/sync/crl"), "[]");
    EXPECT_NE(rt::json_at(sent[0].json, "/body/sync/trust/0").find("BEGIN CERTIFICATE"), std::string::npos);

    // Without a Recovery address the exchange ends after its error line.
    task *reset = new_task(task_reset_auth, tree, "reset-auth", 0);
    task_reset_auth(reset);
    EXPECT_NE(log.text().find("Recovery URL not set! Define the recovery URL before using the auth-reset feature"),
              std::string::npos);
    // With one, the server's commands are applied and nothing is sent back.
    save_chr("./DMAcc/Vantrelli/AppAddr/srv/Recovery", server->url("/recovery/"));
    save_bin("./DMAcc/Vantrelli/AppAuth/srv/OTPKey", "otp-key-bytes",
             NODEAGENT_NODE_ENCRYPTED | NODEAGENT_NODE_SIGNED | NODEAGENT_NODE_SENSITIVE);
    mgmtserver::OmaScript s;
    s.recovery_key = "otp-key-bytes";
    s.recovery_commands = "<Replace><CmdID>2</CmdID><Item><Target><LocURI>./DevInfo/Ext/Reset</LocURI></Target>"
                          "<Meta><Format>chr</Format></Meta><Data>done</Data></Item></Replace>";
    server->set_oma(std::move(s));
    // Cleared so that take() below sees only what the second reset sent.
    rt::recording_transport::clear();
    task_reset_auth(reset);
    free(reset);
    auto recovery = server->recovery_requests();
    ASSERT_EQ(recovery.size(), 1u) << log.text();
    EXPECT_TRUE(recovery[0].second);
    char *value = nodeagent_node_find_chr(tree, "./DevInfo/Ext/Reset", 0);
    EXPECT_STREQ(value, "done");
    free(value);
    EXPECT_EQ(server->oma_messages().size(), 0u);
    // at(0) throws if nothing was recorded, and gtest reports that as a failure.
    EXPECT_NE(rt::json_at(rt::recording_transport::take().at(0).json, "/body/stage"), "");
}

// JSON exchanges are prepared as the OMA-DM ones are: the OMA read time-out applies (so a POST
// announces "short-timeout"), and a service slower than it fails as a transport failure.
TEST_F(ReportDeliveryTest, JsonExchangesTakeTheOmaReadTimeout) {
    server->set_json_service({.path = "/svc/quick", .method = "POST"});
    // The 3000 ms delay is longer than the read time-out set below allows.
    server->set_json_service({.path = "/svc/slow", .method = "GET", .delay_ms = 3000});
    source_data body{};
    body.kind = HTTP_SOURCE_JSON;
    body.handle.json = json_tokener_parse(R"({"q":1})");
    json_object *reply = nullptr;
    // Returns 0 on success. The reply object is released right after.
    ASSERT_EQ(exec_json_service(tree, &body, SU_CUSTOM, "/svc/quick", nullptr, nullptr, &reply, 0), 0) << log.text();
    json_object_put(reply);
    // The single feature header of that POST must mention short-timeout.
    const auto features = posts_to("/svc/quick").at(0).header_values("x-qm7-sota-feature");
    ASSERT_EQ(features.size(), 1u);
    EXPECT_NE(features[0].find("short-timeout"), std::string::npos) << features[0];

    set_int("./DADiz/Config/OMAReadTimeout", 300);
    // Returns 1 with no reply.
    EXPECT_EQ(exec_json_service(tree, nullptr, SU_CUSTOM, "/svc/slow", nullptr, nullptr, &reply, 0), 1);
    EXPECT_EQ(reply, nullptr);
    // Unlike the 503 case above, no "Server response is" line is logged.
    EXPECT_EQ(log.text().find("Server response is"), std::string::npos) << "a time-out is no server answer";
}

struct AlertTest : ReportDeliveryTest {
    package_context package{};
    void SetUp() override {
        ReportDeliveryTest::SetUp();
        package.name = const_cast<char *>("pkg1");
        package.info.tree = tree;
        package.info.package = package.name;
        package.info.correlator = const_cast<char *>("urn:corr:42");
        package.info.target_version = const_cast<char *>("2.0");
        package.info.alert = 451;
        package.info.state = 80;
        package.info.progress = 30;
        package.info.report.message = const_cast<char *>("checksum mismatch");
        mgmtserver::OmaScript s;
        s.path = "/dm/";
        server->set_oma(std::move(s));
    }
    // Reads the undelivered-alert counter under the correlator, with its colons escaped as %3A.
    // Returns -1 when the node is missing.
    int issued() { return nodeagent_node_find_int_wd(tree, "./FUMO/pkg1/Ext/State/urn%3Acorr%3A42/IssuedProgressUpdates", 0, -1); }
};

TEST_F(AlertTest, AGenericAlertGoesInAReportSessionOfItsOwn) {
    // With the third argument 1 and no undelivered count, nothing is sent.
    send_update_alert(&package.info, 1, 1, "progress");
    EXPECT_TRUE(server->oma_messages().empty()) << "a progress-only status with nothing undelivered";
    // With 0, the failure alert goes out.
    send_update_alert(&package.info, 1, 0, "failure");
    auto msgs = server->oma_messages();
    ASSERT_EQ(msgs.size(), 1u) << log.text();
    // The first message of its own session, holding only Alert and Final.
    EXPECT_EQ(msgs[0].msg_id, 1);
    EXPECT_EQ(msgs[0].commands, (std::vector<std::string>{"Alert", "Final"}));
    const std::string &b = msgs[0].body;
    for (const char *part : {"<CmdID>1</CmdID><Data>1226</Data>", "<Item><Data>451</Data><Message>checksum mismatch</Message>",
                             "<Type>org.openmobilealliance.dm.firmwareupdate.downloadandupdate</Type>",
                             "<Source><LocURI>urn:vantrelli:device:unit-1</LocURI></Source>", "</Item><Correlator>urn:corr:42</Correlator>"})
        EXPECT_NE(b.find(part), std::string::npos) << part << "\n" << b;
    // A delivered alert leaves the counter at 0.
    EXPECT_EQ(issued(), 0);
    auto statuses = server->statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].kind, "alert");
    EXPECT_EQ(statuses[0].code, "451");
    EXPECT_EQ(statuses[0].message, "checksum mismatch");
    EXPECT_EQ(statuses[0].correlator, "urn:corr:42");
    EXPECT_NE(log.text().find("<pkg1:2.0#<null>@42> Outgoing alert: 451, 80, 30%, checksum mismatch. Cause: failure. Queue: FALSE"),
              std::string::npos);

    // Undelivered alerts let progress through, without Message.
    set_int("./FUMO/pkg1/Ext/State/urn%3Acorr%3A42/IssuedProgressUpdates", 2);
    send_update_alert(&package.info, 1, 1, "progress");
    msgs = server->oma_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].body.find("<Message>"), std::string::npos);
    EXPECT_EQ(server->duplicate_statuses(), 0u);

    // A critical executing campaign refuses the alert after counting it.
    campaign_context campaign{};
    campaign.campaign = const_cast<char *>("camp");
    // Both flags together make the executing campaign critical.
    campaign.flags = CC_CRITICAL | CC_EXECUTING;
    update_context context{};
    context.executing = &campaign;
    // The context lives on the stack, so it is detached right after the call. Later code and
    // TearDown then never see a dangling pointer.
    tree->update_context = &context;
    send_update_alert(&package.info, 1, 0, "failure");
    tree->update_context = nullptr;
    EXPECT_EQ(server->oma_messages().size(), 2u);
    // The refused alert is counted, so the counter reads 1.
    EXPECT_EQ(issued(), 1);
    EXPECT_NE(log.text().find("Refusing to send update, critical campaign camp present"), std::string::npos);
}

// A tree without a server account keeps the alert counted as not delivered instead of ending the process.
TEST_F(AlertTest, WithoutAServerAccountTheAlertStaysUndelivered) {
    // With the address node removed, the tree has no server account.
    ASSERT_EQ(nodeagent_node_remove_by_path(tree, "./DMAcc/Vantrelli/AppAddr/srv/Addr", 0, nullptr), 0);
    send_update_alert(&package.info, 1, 0, "failure");
    EXPECT_TRUE(server->oma_messages().empty());
    // The alert stays counted as undelivered.
    EXPECT_EQ(issued(), 1);
    EXPECT_NE(log.text().find("<pkg1:2.0#<null>@42> No alert sent: the tree has no server address"), std::string::npos)
        << log.text();
}

TEST_F(AlertTest, WithTimedReportsAStatusRecordIsQueued) {
    // The flag is cleared again once both alerts are issued.
    tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
    server->set_json_service({.path = kReports, .method = "POST"});
    send_update_alert(&package.info, 1, 1, "progress");
    send_update_alert(&package.info, 1, 0, "failure");
    tree_flag_clear(tree, TREE_USE_REPORT_QUEUE);
    EXPECT_TRUE(server->oma_messages().empty());
    // Waits for the report POST, up to 5000.
    ASSERT_TRUE(server->wait_records(1, 5000));
    auto posts = posts_to(kReports);
    ASSERT_EQ(posts.size(), 1u);
    // Only the failure reached the server as a status; the progress-only call added none.
    ASSERT_EQ(server->statuses().size(), 1u);
    EXPECT_EQ(server->statuses()[0].code, "451");
    json_object *body = json_tokener_parse(posts[0].body.c_str());
    ASSERT_EQ(json_object_array_length(body), 1u);
    std::vector<std::string> members;
    // Collects the member names as they appear in the record, so the comparison below checks both
    // the names and their order.
    json_object_object_foreach(json_object_array_get_idx(body, 0), key, value) {
        (void)value;
        members.push_back(key);
    }
    json_object_put(body);
    EXPECT_EQ(members, (std::vector<std::string>{"id", "error", "componentState", "updateState", "downloadPercent",
                                                 "userStatus", "userStatusExpiry", "rollback", "failureCount",
                                                 "reportedVersion", "terminal", "policy", "reported", "aborted",
                                                 "downloaded", "ended", "campaignEnded", "sequence"}));
}

}  // namespace
