// Incoming messages: what becomes a task, what is answered at once and to whom, who is refused.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/clock_seam.h"
#include "core/log.h"
#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "runtime_fixture.hpp"
#include "support.h"

namespace {

// Senders are JSON arrays of address parts, which the logs join as ua:...,group:.... stranger
// belongs to none of the groups the table checks: it is refused wherever a message needs a group
// and accepted wherever none is needed.
const char *hmi = R"([{"ua":"/HMI/main"},{"group":"nodeagent-ui"}])";
const char *policy = R"([{"ua":"/POL/main"},{"group":"policy-agent"}])";
const char *stranger = R"([{"ua":"/ECU/X"},{"group":"hmi-sim"}])";
const char *conn = R"([{"group":"connection-info"}])";
const char *authorized = R"([{"ua":"/DIAG/1"},{"group":"auth-permission"}])";
// This member is spliced in for @RID@. An answer sent at once must carry this same id back as its
// reply-to.
const char *rid = R"("reply-id":"QUJDREVGR0hJSktMTU5PUFFS")";

// One row of the dispatch table: a message text that may hold @RID@, its sender, and three
// outcomes checked together. They are the single task queued, the code in parentheses on the
// refusal log line, and the body of an immediate answer.
struct dispatch_case {
    const char *json;
    const char *sender;
    const char *task;     // the task queued, or nullptr
    int refusal;          // 0 none
    const char *answer;   // body of the answer sent at once, or nullptr
};

// Each test gets a fresh tree wired to messaging, and the recording transport is emptied, so
// take() returns only what that test's messages caused to be sent.
struct incoming : ::testing::Test {
    rt::test_tree t;
    void SetUp() override {
        ASSERT_NE(t.tree, nullptr);
        rt::attach_messaging(t.tree);
        rt::recording_transport::clear();
        pthread_mutex_lock(&task_lock);
        t.tree->last_session_start = UINT64_MAX / 2;  // no session competes with the tasks looked at
        pthread_mutex_unlock(&task_lock);
    }
};

// Only the first "@RID@" (5 characters) is replaced. A text without the marker comes back
// unchanged, which is how rows test a missing reply-id.
std::string with_reply_id(const char *fmt) {
    std::string s = fmt;
    size_t at = s.find("@RID@");
    if (at != std::string::npos)
        s.replace(at, 5, rid);
    return s;
}

TEST_F(incoming, DispatchTable) {
    // Rows cover each message type with an accepted case and refused ones: missing reply-id, wrong
    // sender, missing or badly typed members. For server-service, a path not starting with / or
    // holding a NUL gives -2, .. segments or percent-encoded dots, slashes or question marks give
    // -3, and a path outside the pattern gives -4. Only these three send an answer with
    // http-performed false. The session request with a reply-id is the only row that both queues a
    // task and answers at once.
    const dispatch_case cases[] = {
        {R"({"type":"orvix.session-request",@RID@,"body":{}})", stranger, "update", 0, "{}"},
        {R"({"type":"orvix.session-request","body":{"server-check":true}})", stranger, "session", 0, nullptr},
        {R"({"type":"orvix.sequence-info",@RID@,"body":{"domain":"policies"}})", stranger, "sequence-info", 0, nullptr},
        {R"({"type":"orvix.sequence-info",@RID@,"body":{"domain":"x"}})", stranger, nullptr, 141, nullptr},
        {R"({"type":"orvix.sequence-info","body":{"domain":"policies"}})", stranger, nullptr, 140, nullptr},
        {R"({"type":"orvix.auth-token",@RID@,"body":{}})", stranger, nullptr, 121, nullptr},
        {R"({"type":"orvix.auth-token",@RID@,"body":{"force":true}})", authorized, nullptr, 0, nullptr},
        {R"({"type":"orvix.server-service",@RID@,"body":{"path":"svc/a"}})", stranger, nullptr, -2,
         R"({"http-performed":false})"},
        {R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc/../a"}})", stranger, nullptr, -3,
         R"({"http-performed":false})"},
        {R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc//../a"}})", stranger, nullptr, -3,
         R"({"http-performed":false})"},
        {R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc/%2e%2e/x"}})", stranger, nullptr, -3,
         R"({"http-performed":false})"},
        {R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc/a%2Fb"}})", stranger, nullptr, -3,
         R"({"http-performed":false})"},
        {R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc/a%3fb"}})", stranger, nullptr, -3,
         R"({"http-performed":false})"},
        {R"({"type":"orvix.server-service",@RID@,"body":{"path":"/other"}})", stranger, nullptr, -4,
         R"({"http-performed":false})"},
        {R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc/a"}})", stranger, nullptr, 0, nullptr},
        {R"({"type":"orvix.server-service","body":{"path":"/svc/a"}})", stranger, nullptr, -1, nullptr},
        {R"({"type":"orvix.connection-info","body":{"available":["wired"]}})", conn, "conn-info", 0, nullptr},
        {R"({"type":"orvix.connection-info","body":{"available":["wired"]}})", stranger, nullptr, 22, nullptr},
        {R"({"type":"orvix.update-status","body":{"package":{"name":"p","version":"1","status":"INSTALL_COMPLETED"}}})",
         R"([{"ua":"/ECU/A"}])", "pkg-info", 0, nullptr},
        {R"({"type":"orvix.update-status","body":{"campaign":{"id":"c","status":"INSTALL_READY"}}})", hmi, "pkg-info", 0,
         nullptr},
        {R"({"type":"orvix.update-status","body":{"package":{"name":"p"}}})", hmi, nullptr, 30, nullptr},
        {R"({"type":"orvix.policy-check-update","body":{"reference":"r1","satisfied":true,"expires-in":{"milliseconds":5}}})",
         policy, "policy-update", 0, nullptr},
        {R"({"type":"orvix.policy-check-update","body":{"reference":"r1","satisfied":true}})", hmi, nullptr, 61, nullptr},
        {R"({"type":"orvix.policy-check-reset","body":{"reference":"r1"}})", hmi, "policy-reset", 0, nullptr},
        {R"({"type":"orvix.policy-check-reset","body":{"reference":"r1"}})", stranger, nullptr, 74, nullptr},
        {R"({"type":"orvix.download-consent","body":{"blanket-consent":false}})", hmi, "blanket-consent", 0, nullptr},
        {R"({"type":"orvix.download-consent","body":{"blanket-consent":true}})", stranger, nullptr, 81, nullptr},
        {R"({"type":"orvix.download-postponed","body":{"duration":60}})", policy, "postpone-all-downloads", 0, nullptr},
        {R"({"type":"orvix.time-window","body":{"campaign":"c","instant":true,"clear":true}})", hmi, nullptr, 92, nullptr},
        {R"({"type":"orvix.time-window","body":{"campaign":"c","start-time":"a","end-time":"b"}})", hmi,
         "time-window-task", 0, nullptr},
        {R"({"type":"orvix.time-window","reply-to":"x","body":{"confirmation":{"confirmed":true}}})", policy,
         "time-window-task", 0, nullptr},
        {R"({"type":"orvix.time-window","body":{"campaign":"c","instant":true}})", stranger, nullptr, 95, nullptr},
        {R"({"type":"orvix.device-info","body":{"vin":"V1"}})", stranger, "set-vin-task", 0, nullptr},
        {R"({"type":"orvix.query-updates",@RID@})", stranger, "query-all-updates", 0, nullptr},
        {R"({"type":"orvix.query-trust",@RID@})", stranger, "query-trust", 0, nullptr},
        {R"({"type":"orvix.query-update-window",@RID@,"body":{"delay-by":-5}})", stranger, "update-window", 0, nullptr},
        {R"({"type":"orvix.nodeagent-config","body":{"a":1}})", stranger, "nodeagent-config", 0, nullptr},
        {R"({"type":"orvix.nodeagent-config","reply-to":"QUJDREVGR0hJSktMTU5PUFFS","body":{"a":1}})", stranger, nullptr, 42,
         nullptr},
        {R"({"type":"orvix.query-package","reply-to":"QUJDREVGR0hJSktMTU5PUFFS","body":{}})", stranger, nullptr, 11,
         nullptr},
        {R"({"type":"orvix.auth-reset"})", stranger, "reset-auth", 0, nullptr},
        {R"({"type":"orvix.nothing","body":{}})", stranger, nullptr, 2, nullptr},
        {R"({"body":{}})", stranger, nullptr, 1, nullptr},
        // A text holding a NUL would be taken cut short, as another name, id or path than the one sent:
        // it counts as a value of the wrong type.
        {R"({"type":"orvix.auth-reset\u0000x"})", stranger, nullptr, 1, nullptr},
        {R"({"type":"orvix.query-updates","reply-id":"QUJD\u0000x"})", stranger, nullptr, 110, nullptr},
        {R"({"type":"orvix.sequence-info",@RID@,"body":{"domain":"policies\u0000x"}})", stranger, nullptr, 141, nullptr},
        {R"({"type":"orvix.update-status","body":{"package":{"name":"p\u0000x","version":"1","status":"INSTALL_COMPLETED"}}})",
         R"([{"ua":"/ECU/A"}])", nullptr, 30, nullptr},
        {R"({"type":"orvix.update-status","body":{"package":{"name":"p","version":"1\u0000x","status":"INSTALL_COMPLETED"}}})",
         R"([{"ua":"/ECU/A"}])", nullptr, 30, nullptr},
        {R"({"type":"orvix.update-status","body":{"package":{"name":"p","version":"1","status":"INSTALL_COMPLETED\u0000x"}}})",
         R"([{"ua":"/ECU/A"}])", nullptr, 30, nullptr},
        {R"({"type":"orvix.policy-check-reset","body":{"reference":"r1\u0000x"}})", hmi, nullptr, 70, nullptr},
        {R"({"type":"orvix.time-window","body":{"campaign":"c\u0000x","start-time":"a","end-time":"b"}})", hmi, nullptr,
         90, nullptr},
        {R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc/a\u0000/x"}})", stranger, nullptr, -2,
         R"({"http-performed":false})"},
    };
    // Each row is checked on its own: a fresh log capture, and at the end the transport record
    // taken and the queue drained, so nothing from one row can satisfy the next.
    for (const auto &c : cases) {
        std::string json = with_reply_id(c.json);
        SCOPED_TRACE(json);
        testsupport::log_capture log;
        report_folded_lines(1);  // each case's refusal line is its sender's first
        // The third argument is the allowed path pattern. "^/svc/[a-z]*$" accepts /svc/a but not
        // /other, and it matters only to the server-service rows.
        rt::deliver(t.tree, json, c.sender, "^/svc/[a-z]*$");
        auto names = rt::waiting_task_names(t.tree);
        if (c.task) {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0], c.task);
        } else {
            EXPECT_TRUE(names.empty());
        }
        // For refusal 0 this only checks that no line carries "(0)". For a nonzero code, the line
        // with that code must be present.
        std::string refusal = "Received unknown W/S message : (" + std::to_string(c.refusal) + ")";
        EXPECT_EQ(log.text().find(refusal) != std::string::npos, c.refusal != 0) << log.text();
        auto sent = rt::recording_transport::take();
        if (c.answer) {
            ASSERT_EQ(sent.size(), 1u);
            // json_at returns the member as JSON text, so a string comes back with its quotes, as
            // the reply-to comparison shows.
            EXPECT_EQ(rt::json_at(sent[0].json, "/body"), c.answer);
            EXPECT_EQ(rt::json_at(sent[0].json, "/reply-to"), "\"QUJDREVGR0hJSktMTU5PUFFS\"");
            // Only the one who asked, never the groups it belongs to.
            EXPECT_EQ(sent[0].destination, R"([{"ua":"/ECU/X"}])");
        } else {
            EXPECT_TRUE(sent.empty());
        }
        // Draining here keeps the next row's waiting_task_names check limited to that row's own
        // task.
        rt::drain_tasks(t.tree);
    }
}

// Without a pattern argument, a server-service path that would otherwise pass is refused with -4.
TEST_F(incoming, ServerServiceWithoutPatternAndBadInput) {
    testsupport::log_capture log;
    rt::deliver(t.tree, with_reply_id(R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc/a"}})"), stranger);
    EXPECT_NE(log.text().find("Received unknown W/S message : (-4)"), std::string::npos);
    // A pattern that does not compile is logged with its own text.
    rt::deliver(t.tree, with_reply_id(R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc/a"}})"), stranger,
                "[unclosed");
    EXPECT_NE(log.text().find("Invalid regex: [unclosed"), std::string::npos);
    rt::deliver(t.tree, "not json at all", stranger);
    // Valid JSON followed by extra text still counts as a parse failure, so this device-info never
    // becomes a task.
    rt::deliver(t.tree, R"({"type":"orvix.device-info","body":{}} trailing)", stranger);
    EXPECT_NE(log.text().find("Failed to parse incoming json"), std::string::npos);
    // Across the four deliveries exactly two answers are sent, and none of them queues a task.
    EXPECT_EQ(rt::recording_transport::take().size(), 2u);
    EXPECT_TRUE(rt::waiting_task_names(t.tree).empty());
}

TEST_F(incoming, AFloodingPeerCannotGrowTheQueueWithoutBound) {
    testsupport::log_capture log;
    // 4200 identical messages from one sender are more than the queue may hold. The copies beyond
    // the limit are dropped, each with a log line naming the task.
    for (int i = 0; i < 4200; ++i)
        rt::deliver(t.tree, R"({"type":"orvix.device-info","body":{"vin":"V"}})", stranger);
    size_t flooded = tree_waiting_tasks(t.tree);
    EXPECT_LE(flooded, 4096u);
    EXPECT_NE(log.text().find("Too many waiting tasks, dropping set-vin-task"), std::string::npos);
    // The other peers are still heard: an update agent's report becomes its task.
    rt::deliver(t.tree,
                R"({"type":"orvix.update-status","body":{"package":{"name":"p","version":"1","status":"INSTALL_COMPLETED"}}})",
                R"([{"ua":"/ECU/A"}])");
    // The update agent's report is queued even though the stranger filled the queue to its limit,
    // so the limit that dropped the stranger's tasks does not shut out another sender.
    EXPECT_EQ(tree_waiting_tasks(t.tree), flooded + 1);
    // Once the flooder's tasks ran (or were dropped), it is heard again.
    rt::drain_tasks(t.tree);
    rt::deliver(t.tree, R"({"type":"orvix.device-info","body":{"vin":"V"}})", stranger);
    // After draining, the flooding sender's next device-info is queued again, and it is the only
    // task waiting.
    EXPECT_EQ(tree_waiting_tasks(t.tree), 1u);
}

// A policy answer's expiry is the wall clock plus "expires-in"; one past the clock's range is the
// latest time there is, never a time that wrapped into the past.
TEST_F(incoming, PolicyExpiryBeyondTheClocksRangeStaysInTheFuture) {
    // The second argument of clock_seam_freeze is the wall clock the expiry is added to. Row one:
    // 5 ms gives 1700000000005. INT64_MAX and INT64_MAX - now both yield INT64_MAX, and the last
    // row exceeds the signed range when added to now.
    const int64_t now = 1700000000000;
    clock_seam_freeze(50000, now);
    const struct {
        const char *milliseconds;
        uint64_t expiration;
    } cases[] = {
        {"5", static_cast<uint64_t>(now) + 5},
        {"9223372036854775807", INT64_MAX},
        {"9223370336854775807", INT64_MAX},  // INT64_MAX - now: lands exactly on it
        {"9223370336854775808", INT64_MAX},  // one past
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.milliseconds);
        rt::deliver(t.tree,
                    std::string(R"({"type":"orvix.policy-check-update","body":{"reference":"r1","satisfied":true,)") +
                        R"("expires-in":{"milliseconds":)" + c.milliseconds + "}}}",
                    policy);
        // Each row must queue exactly one policy-update task. Its payload is then read under
        // task_lock from the task a worker would take first: queued_task if set, else the head of
        // task_queue.
        ASSERT_EQ(rt::waiting_task_names(t.tree), std::vector<std::string>{"policy-update"});
        uint64_t expiration = 0;
        pthread_mutex_lock(&task_lock);
        if (task *q = t.tree->queued_task ? t.tree->queued_task : t.tree->task_queue)
            expiration = TASK_PAYLOAD(q, policy_payload)->expiration;
        pthread_mutex_unlock(&task_lock);
        EXPECT_EQ(expiration, c.expiration);
        rt::drain_tasks(t.tree);
    }
    // Restoring the clocks keeps the frozen time from reaching later tests.
    clock_seam_reset();
}

// Each search restarts one character past the last hit, so overlapping occurrences are counted
// too.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A flooding peer writes at most one line of each kind a second, each carrying at most 512 bytes of
// its message; the lines left out are counted. Other senders keep their own lines.
TEST_F(incoming, RefusalLinesAreShortAndFoldedPerSender) {
    // All 600 deliveries fall into one frozen second. Each kind of refusal from the stranger
    // writes one line and folds the other 299, and the HMI's junk is a separate sender with its
    // own line, hence two "(2) " lines.
    clock_seam_freeze(50000, 1700000000000);
    report_folded_lines(1);
    testsupport::log_capture log;
    // The pin member is here to prove that redaction applies to the folded, truncated line as
    // well.
    const std::string junk = R"({"type":"orvix.junk","body":{"pin":"1234","pad":")" + std::string(64 * 1024, 'x') + "\"}}";
    for (int i = 0; i < 300; ++i) {
        rt::deliver(t.tree, junk, stranger);
        rt::deliver(t.tree, std::string(4096, '{'), stranger);
    }
    rt::deliver(t.tree, junk, hmi);
    std::string text = log.text();
    EXPECT_EQ(count(text, "Received unknown W/S message : (2) "), 2u) << text.substr(0, 3000);
    EXPECT_EQ(count(text, "Failed to parse incoming json"), 1u);
    // The logged message shows the pin as <redacted> and only the start of the pad.
    EXPECT_NE(text.find(R"({"type":"orvix.junk","body":{"pin":"<redacted>","pad":"xxx)"), std::string::npos);
    EXPECT_EQ(text.find("1234"), std::string::npos);
    // The sent text is 49 bytes before the pad, 65536 x's and 3 closing bytes, 65588 in all.
    // Written with "1234" as "<redacted>", which is 6 bytes longer, it is 65594: the count is of
    // the redacted text.
    EXPECT_NE(text.find("\u2026 (65594 bytes)"), std::string::npos);
    std::istringstream lines(text);
    // The bound is the 512 bytes of message plus room for the prefix and the sender.
    for (std::string line; std::getline(lines, line);)
        EXPECT_LT(line.size(), 512u + 200u) << line.substr(0, 200);

    // The next second: the count of the lines left out, then the line itself.
    clock_seam_advance(1000, 0);
    // In the new second, the first junk message first writes the count of the 299 left out, then
    // its own line, which makes three "(2) " lines in all.
    rt::deliver(t.tree, junk, stranger);
    text = log.text();
    EXPECT_NE(text.find("Received unknown W/S message : \u2026 299 more from ua:/ECU/X,group:hmi-sim"), std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_EQ(count(text, "Received unknown W/S message : (2) "), 3u);
    // The reader, when idle, reports what is left once the second has passed.
    rt::deliver(t.tree, junk, stranger);
    report_folded_lines(0);
    EXPECT_EQ(count(log.text(), "\u2026 1 more"), 0u);
    clock_seam_advance(1000, 0);
    report_folded_lines(0);
    text = log.text();
    // Once the second has passed, both pending counts are written: the one junk message, and the
    // 299 parse failures that no later parse failure had flushed.
    EXPECT_NE(text.find("Received unknown W/S message : \u2026 1 more from ua:/ECU/X,group:hmi-sim"), std::string::npos);
    EXPECT_NE(text.find("Failed to parse incoming json \u2026 299 more from ua:/ECU/X,group:hmi-sim"), std::string::npos);
    clock_seam_reset();
}

// The reader sleeps until something happens: a count left by a flood that has ended must still wake it
// and reach the log, without another message from anyone.
TEST_F(incoming, AFoldedCountReachesTheLogWhenItIsDue) {
    clock_seam_freeze(90000, 1700000000000);
    report_folded_lines(1);
    testsupport::log_capture log;
    // Three messages give one line and two folded. The due time is the first clock plus one
    // second, 90000 + 1000 = 91000.
    for (int i = 0; i < 3; ++i)
        rt::deliver(t.tree, R"({"type":"orvix.junk","body":{}})", stranger);
    EXPECT_EQ(folded_lines_due_ms(), 91000u);
    clock_seam_advance(1000, 0);
    const std::string want = "Received unknown W/S message : \u2026 2 more from ua:/ECU/X,group:hmi-sim";
    // The test never reports the folded lines itself after advancing. It polls for up to 120 real
    // seconds for the reader to write the count unaided.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (log.text().find(want) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    // Once the count is written nothing is pending, and the due time reads UINT64_MAX.
    EXPECT_EQ(folded_lines_due_ms(), UINT64_MAX);
    clock_seam_reset();
}

// Refusals name the sender as the broker gave it (its certificate's address chain), so that one peer's
// junk never reads like another's.
TEST_F(incoming, RefusalLinesNameTheirSender) {
    // A sender with both parts is named with the ua first, then the group, joined by a comma.
    const std::string diag = "from ua:/DIAG/1,group:auth-permission\n";
    struct {
        std::string json;
        const char *sender;
        std::string line;  // the end of the line written
    } const cases[] = {
        {R"({"type":"orvix.nothing","body":{}})", stranger,
         R"(Received unknown W/S message : (2) {"type":"orvix.nothing","body":{}} from ua:/ECU/X,group:hmi-sim)"
         "\n"},
        {R"({"type":"orvix.nothing","body":{}})", hmi,
         R"((2) {"type":"orvix.nothing","body":{}} from ua:/HMI/main,group:nodeagent-ui)"
         "\n"},
        {with_reply_id(R"({"type":"orvix.auth-token",@RID@,"body":{}})"), stranger, "from ua:/ECU/X,group:hmi-sim\n"},
        {with_reply_id(R"({"type":"orvix.server-service",@RID@,"body":{"path":"/svc/a"}})"), authorized, diag},
        {"not json", authorized, ": not json " + diag},
        {R"({"type":"orvix.connection-info","body":{"available":["fast",7]}})", conn,
         "Received non-string connection value 7 from group:connection-info\n"},
        {R"({"type":"orvix.connection-info","body":{"available":["fast"]}})", conn,
         "Received unknown connection name : fast from group:connection-info\n"},
    };
    // Each expected text is the end of the logged line, newline included, so the sender must be
    // the last thing written on it. The connection-info rows name only a group because conn has no
    // ua part.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        report_folded_lines(1);
        testsupport::log_capture log;
        rt::deliver(t.tree, c.json, c.sender);
        const std::string text = log.text();
        EXPECT_GE(text.size(), c.line.size());
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        rt::recording_transport::clear();
        rt::drain_tasks(t.tree);
    }
}

// However long a text a peer sends, its lines stay short, and whatever it holds, it makes no line of its
// own. A VIN or device id far beyond any real one (a VIN has 17 characters), or one holding a control
// character (a NUL too, which would save it cut short), is refused rather than saved.
TEST_F(incoming, APeersLongTextsMakeShortLines) {
    // id_128 and vin_128 are the longest lengths the rows accept: an id of 129 is refused with
    // 151, while both at 128 queue set-vin-task. huge far exceeds every limit.
    const std::string huge(120000, 'W'), id_128(128, 'i'), vin_128(128, 'v');
    // Inside the raw literal, \n is a JSON escape, so the parsed vin holds a real newline followed
    // by text shaped like a log line's start.
    const std::string forged = R"(\n12-15:00:00:00.000 forged:forged.cpp:1 [main] ERR! FORGED LINE)";
    auto device_info = [](const std::string &members) {
        return R"({"type":"orvix.device-info","body":{)" + members + "}}";
    };
    // The connection-info rows still queue conn-info: a name holding a NUL is logged escaped as a
    // non-string value, and a huge name is logged cut short.
    struct {
        std::string json;
        const char *sender;
        const char *task;  // the task queued, or nullptr
        const char *line;  // in the log, or nullptr
    } const cases[] = {
        {device_info(R"("id":"unit-7","vin":")" + huge + "\""), stranger, nullptr,
         "Received unknown W/S message : (150) "},
        {device_info(R"("id":")" + id_128 + "i\""), stranger, nullptr, "Received unknown W/S message : (151) "},
        {device_info(R"("id":")" + id_128 + R"(","vin":")" + vin_128 + "\""), stranger, "set-vin-task", nullptr},
        {device_info(R"("id":"unit-7","vin":"WVW)" + forged + "\""), stranger, nullptr,
         "Received unknown W/S message : (150) "},
        {device_info(R"("id":"unit\u001b[2J","vin":"WVW")"), stranger, nullptr, "Received unknown W/S message : (151) "},
        {device_info(R"("id":"unit-7","vin":"WVW\u007f")"), stranger, nullptr, "Received unknown W/S message : (150) "},
        {device_info(R"("id":"unit\t7")"), stranger, nullptr, "Received unknown W/S message : (151) "},
        {device_info(R"("id":"unit-7","vin":"NULVIN\u0000tail")"), stranger, nullptr,
         "Received unknown W/S message : (150) "},
        {device_info(R"("id":"unit\u0000tail","vin":"WVW")"), stranger, nullptr, "Received unknown W/S message : (151) "},
        {R"({"type":"orvix.connection-info","body":{"available":["wired\u0000x"]}})", conn, "conn-info",
         "Received non-string connection value \"wired\\u0000x\""},
        {R"({"type":"orvix.connection-info","body":{"available":[")" + huge + R"("]}})", conn, "conn-info",
         "Received unknown connection name : WWW"},
        {R"({"type":"orvix.junk","body":{"x":")" + huge + "\"}}", stranger, nullptr, "bytes) from ua:/ECU/X,group:hmi-sim\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        report_folded_lines(1);
        testsupport::log_capture log;
        rt::deliver(t.tree, c.json, c.sender);
        auto names = rt::waiting_task_names(t.tree);
        EXPECT_EQ(names.size(), c.task ? 1u : 0u);
        if (c.task && !names.empty()) {
            EXPECT_EQ(names[0], c.task);
        }
        const std::string text = log.text();
        if (c.line) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text.substr(0, 2000);
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // The bound holds even when huge is 120000 bytes, so any peer text in a line must be
            // truncated.
            EXPECT_LT(line.size(), 1200u) << line.substr(0, 200);
            // rfind with position 0 tests only for a prefix: no line may begin with the text
            // smuggled in after the newline.
            EXPECT_NE(line.rfind("12-15:00:00:00.000 forged", 0), 0u) << line;
        }
        rt::drain_tasks(t.tree);
    }
}

// Runs the tree's first waiting task as a worker runs it: its body, then more work of the same run
// (during), the end of its sender's lines, and its removal from the queue.
void run_first(nodeagent_tree_t *tree, const std::function<void()> &during) {
    // The task is picked under task_lock in the order a worker takes it, queued_task first and
    // then the head of task_queue, but it runs without the lock. ASSERT_NE only returns from this
    // function.
    pthread_mutex_lock(&task_lock);
    task *t = tree->queued_task ? tree->queued_task : tree->task_queue;
    pthread_mutex_unlock(&task_lock);
    ASSERT_NE(t, nullptr);
    t->function(t);
    // during runs after the body and before end_peer_lines, so the lines it writes count as part
    // of the same message's work.
    during();
    end_peer_lines();
    pthread_mutex_lock(&task_lock);
    remove_pending_task(t);
    pthread_mutex_unlock(&task_lock);
}

// What folds is a peer's repeated message, not the work one message causes: a message whose work
// writes 20 alike lines (one per member of a campaign) keeps them all, while the same peer's 20 messages
// in one second, each writing that line once, write 16 and a count.
TEST_F(incoming, OneMessagesWorkKeepsItsLinesWhole) {
    // One message's run writes 20 alike lines, and all are kept with no count line. Then 20
    // messages in the same frozen second each write the line once: 16 lines are written and the
    // count line reports the other 4, 16 + 4 = 20.
    clock_seam_freeze(70000, 1700000000000);
    report_folded_lines(1);
    testsupport::log_capture log;
    const std::string message = R"({"type":"orvix.device-info","body":{"vin":"V"}})";
    rt::deliver(t.tree, message, stranger);
    run_first(t.tree, [] {
        for (int member = 0; member < 20; ++member)
            NA_LOG(LOG_INFO, nullptr, "Outgoing alert for member %d", member);
    });
    EXPECT_EQ(testsupport::occurrences(log.text(), "Outgoing alert for member "), 20u) << log.text();
    EXPECT_EQ(log.text().find("more from"), std::string::npos);

    for (int i = 0; i < 20; ++i) {
        rt::deliver(t.tree, message, stranger);
        run_first(t.tree, [] { NA_LOG(LOG_INFO, nullptr, "Vehicle identification %s", "saved"); });
    }
    clock_seam_advance(1000, 0);
    report_folded_lines(0);
    const std::string text = log.text();
    EXPECT_EQ(testsupport::occurrences(text, "Vehicle identification saved"), 16u);
    // The count line carries the format with %s, not the formatted text.
    EXPECT_NE(text.find("Vehicle identification %s \u2026 4 more from ua:/ECU/X,group:hmi-sim"), std::string::npos)
        << text;
    clock_seam_reset();
}

// An extension module may log through the daemon with a format in a buffer of its own that it frees
// afterwards; a count line written a second later still shows the format's text.
TEST_F(incoming, AModulesFormatIsKeptForItsCountLine) {
    // With 18 messages, 16 lines are written and 2 are counted. The count line written a second
    // later must still show the format's text, although the buffer was overwritten and freed right
    // after the call.
    clock_seam_freeze(80000, 1700000000000);
    report_folded_lines(1);
    testsupport::log_capture log;
    for (int i = 0; i < 18; ++i) {
        rt::deliver(t.tree, R"({"type":"orvix.device-info","body":{"vin":"V"}})", stranger);
        run_first(t.tree, [i] {
            char *format = strdup("module saw the identification (%d)");
            nodeagent_src_message(200, "/ext/module.c", 12, "ext_fn", format, i);
            memset(format, 'x', strlen(format));
            free(format);
        });
    }
    clock_seam_advance(1000, 0);
    report_folded_lines(0);
    EXPECT_NE(log.text().find("module saw the identification (%d) \u2026 2 more from ua:/ECU/X,group:hmi-sim"),
              std::string::npos)
        << log.text();
    clock_seam_reset();
}

// The jwt, the pin, the encryption key and the list item must all be gone from the text, while the
// plain name and the token's type stay.
TEST(Redaction, SecretsNeverReachDebugLines) {
    json_object *m = json_tokener_parse(R"({"type":"orvix.auth-token","body":{"token":{"jwt":"eyJhbGciOi.eyJzdWIi.c2ln",
        "type":"application/jwt"},"pin":"1234","version-list":{"1":{"encryption":{"method":"AES","key":"c2VjcmV0"}}},
        "list":["eyJa.b.c"],"name":"keep"}})");
    char *text = redacted_json_text(m);
    std::string s = text;
    free(text);
    json_object_put(m);
    for (const char *secret : {"eyJ", "1234", "c2VjcmV0"})
        EXPECT_EQ(s.find(secret), std::string::npos) << secret << " in " << s;
    EXPECT_NE(s.find("\"keep\""), std::string::npos);
    // json-c writes / as \/ in its default output, hence the escaped slash in the search.
    EXPECT_NE(s.find("application\\/jwt"), std::string::npos) << s;
}

}  // namespace

namespace {

TEST(StatusSenders, PackageAgentOrUserChoicesFromHmiAndPolicy) {
    rt::test_tree t;
    // The package "ecu main" is found under the node ecu+main, which names /ECU/A as its agent.
    ASSERT_EQ(nodeagent_node_save_chr(t.tree, "./FUMO/ecu+main/Ext/Type", 0, "/ECU/A", nullptr), 0);
    struct {
        const char *body;
        const char *sender;
        // The rows show who may report what. INSTALL_COMPLETED is accepted only from the package's
        // own agent, and consent, denial or terminal failure from the HMI or the policy agent. A
        // package without an agent node is refused even from /ECU/A, and a campaign failure is
        // refused from an update agent.
        int allowed;
    } cases[] = {
        {R"({"package":{"name":"ecu main","version":"1","status":"INSTALL_COMPLETED"}})", R"([{"ua":"/ECU/A"}])", 1},
        {R"({"package":{"name":"ecu main","version":"1","status":"INSTALL_COMPLETED"}})", hmi, 0},
        {R"({"package":{"name":"ecu main","version":"1","status":"DOWNLOAD_CONSENT"}})", hmi, 1},
        {R"({"package":{"name":"ecu main","version":"1","status":"DOWNLOAD_DENIED"}})", policy, 1},
        {R"({"package":{"name":"ecu main","version":"1","status":"INSTALL_FAILED","terminal-failure":true}})", hmi, 1},
        {R"({"package":{"name":"ecu main","version":"1","status":"DOWNLOAD_POSTPONED"}})", stranger, 0},
        {R"({"package":{"name":"other","version":"1","status":"INSTALL_COMPLETED"}})", R"([{"ua":"/ECU/A"}])", 0},
        // A campaign-wide failure only from the HMI or the policy agent, never from an update agent.
        {R"({"campaign":{"id":"C1","status":"INSTALL_FAILED"}})", hmi, 1},
        {R"({"campaign":{"id":"C1","status":"INSTALL_FAILED"}})", policy, 1},
        {R"({"campaign":{"id":"C1","name":"ecu main","status":"INSTALL_FAILED"}})", R"([{"ua":"/ECU/A"}])", 0},
    };
    testsupport::log_capture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        json_object *body = json_tokener_parse(c.body);
        qm7_status s;
        int rc = parse_qm7_status(body, &s, 0x106, nullptr);
        // A body rejected as QM7R_NO_PACKAGE is parsed again with 0x500. The campaign rows rely on
        // this retry to reach rc 0.
        if (rc == QM7R_NO_PACKAGE)
            rc = parse_qm7_status(body, &s, 0x500, nullptr);
        ASSERT_EQ(rc, 0);
        bus_address *sender = nullptr;
        qm7bus_json_to_address(c.sender, &sender);
        EXPECT_EQ(status_sender_allowed(t.tree, &s, sender), c.allowed);
        qm7bus_free_address(sender, 1);
        free_qm7_status(&s);
        json_object_put(body);
    }
    // Each refusal names the sender it refused.
    EXPECT_NE(log.text().find("(31) update-status of ecu main from a sender outside its agent "
                              "(ua:/HMI/main,group:nodeagent-ui)"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("(31) update-status of other from a sender outside its agent (ua:/ECU/A)"),
              std::string::npos);
}

}  // namespace
