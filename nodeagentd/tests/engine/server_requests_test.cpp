// What reaches the management server stand-in: the check-in's common response applied, the ECU report
// delivered to the ecu-info service, download progress through the report queue.
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../runtime/runtime_fixture.hpp"
#include "engine/windows.h"
#include "engine_fixture.h"
#include "windows_fixture.hpp"
#include "core/options.h"
#include "core/alloc.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/update_engine.h"
#include "session/download.h"
#include "tree/tree.h"
#include "session/report_queue.h"

namespace {

// Every route built here answers with a JSON content type.
mgmtserver::Route route(const char *method, const char *path, int status, const char *body) {
    mgmtserver::Route r;
    r.method = method;
    r.path = path;
    r.status = status;
    r.content_type = "application/json";
    r.body = body;
    return r;
}

struct ServerRequests : enginetest::EngineTest {
    // The tests take true to mean that a waiting task of that name was found and run; false means
    // none was queued.
    bool run(const char *name) { return wt::run_waiting(tree, name); }
    // The policy agent's answer to the policy request of that reference: satisfied, no expiry.
    void satisfy_policy(const char *reference) {
        // The task is built by hand and its handler is called directly on this thread, instead of
        // going through a queue; the task block is freed here afterwards.
        task *t = new_task(task_policy_update, tree, "policy-update", sizeof(policy_payload));
        auto *p = TASK_PAYLOAD(t, policy_payload);
        p->reference = f_strdup(reference);
        p->flags = 1;
        p->policies = json_object_new_array();
        task_policy_update(t);
        free(t);
    }
};

// Both packages belong to campaign C1, but the server's pendingAbort list names only ecu-a's
// correlator.
TEST_F(ServerRequests, CheckInAppliesTheServersAbortList) {
    add_package("ecu-a", "C1");
    add_package("ecu-b", "C1");
    server->add_route(route("*", "/nodeagent/js/v1/sync/check-in", 200, R"({"pendingAbort":{"aborted":["urn:corr:ecu-a"]}})"));
    check_in(tree);  // outside a task: the list is applied by a task of its own
    ASSERT_TRUE(run("process-common-response"));
    auto aborted = [&](const char *package) {
        // The default is 0, so a package whose Aborted node was never written counts as not
        // aborted.
        return nodeagent_node_find_n_bool(tree, state(package, "/Aborted").c_str(), 0) == 1;
    };
    EXPECT_TRUE(aborted("ecu-a"));
    EXPECT_FALSE(aborted("ecu-b")) << "not in the list";
    auto names = rt::waiting_task_names(tree);
    // Applying the list also queues an "update" task.
    EXPECT_NE(std::find(names.begin(), names.end(), "update"), names.end()) << "recorded aborted campaigns";

    // A failed check-in leaves the list unread.
    server->clear_routes();
    // With a 500 answer no process-common-response task is queued, so run() reports false.
    server->add_route(route("*", "/nodeagent/js/v1/sync/check-in", 500, "{}"));
    check_in(tree);
    EXPECT_FALSE(run("process-common-response"));
}

TEST_F(ServerRequests, EcuReportReachesTheServer) {
    // The static initializer makes rq_init(1) run only once per test process, however many tests
    // reach this line.
    static bool workers = (rq_init(1), true);
    (void)workers;
    server->add_route(route("POST", "/nodeagent/js/v1/sync/ecu-info", 200, "{}"));
    add_package("ecu-a", "C1");
    save_chr("./FUMO/ecu-a/PkgVersion", "1.0", 0);
    set_bool("./FUMO/ecu-a/Ext/PendingEcuData", true);
    set_json("./FUMO/ecu-a/Ext/EcuData", R"({"hw":"B2"})");
    ASSERT_NE(get_context(tree), nullptr);
    // A zeroed task with only the tree set is enough for task_ecu_report here.
    task t{};
    t.tree = tree;
    task_ecu_report(&t);
    std::string body;
    // The report is sent from the queue's worker thread, so this polls the server's records for up
    // to 500 × 10 ms, about 5 s.
    for (int i = 0; i < 500 && body.empty(); ++i) {
        for (auto &r : server->records())
            if (r.path == "/nodeagent/js/v1/sync/ecu-info")
                body = r.body;
        if (body.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rq_unregister(tree);
    // The expected entry carries the installed PkgVersion, the correlator as installationRecord
    // and the stored EcuData unchanged.
    EXPECT_EQ(rt::json_at(body, "/ecuInfos"),
              R"([{"node":"ecu-a","version":"1.0","installationRecord":"urn:corr:ecu-a","lastUpdated":"1970-01-01T00:00:00.000Z","ecuData":{"hw":"B2"}}])")
        << body;
    // The -1 default tells a missing node apart from a cleared one: the flag must still exist and
    // read 0 after sending.
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./FUMO/ecu-a/Ext/PendingEcuData", 0, -1), 0) << "reported once";
}

// The campaign's policy allows only broadband. An answer offering only expensive wireless makes
// the download wait, and a later report of a wired link retries it.
TEST_F(ServerRequests, ABroadbandOnlyDownloadWaitsForACheapConnection) {
    add_package("p", "C1");
    set_json(campaign("C1", "/Policies"), R"([{"type":"NETWORK_CONNECTION","network_connection":"broadband"}])");
    set_bool("./DADiz/Config/BlanketDownloadConsent", true);
    package_context *p = context_package("p");
    ASSERT_NE(p, nullptr);
    // The download blocks while it waits for the connection-info reply, so the wait is raised to
    // 10 s while the test answers; it is set back to 2000 ms afterwards.
    ws_timeout_ms = 10000;
    std::atomic<int> result{-1};
    std::thread download([&] { result = download_update(p); });
    std::string id;
    // This polls the recorded outgoing messages for the connection query and takes its reply-id,
    // for up to about 5 s.
    for (int i = 0; i < 500 && id.empty(); ++i) {
        for (auto &m : rt::recording_transport::take())
            if (rt::json_at(m.json, "/type") == "\"orvix.query-connection-info\"")
                id = rt::json_at(m.json, "/reply-id");
        if (id.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const char *owner = R"([{"ua":"/NET/conn"},{"group":"connection-info"}])";
    // reply-to carries that id so the answer is matched to the waiting query; the owner names the
    // connection-info group.
    rt::deliver(tree, R"({"type":"orvix.connection-info","reply-to":)" + id +
                          R"(,"body":{"available":["wireless-expensive"]}})", owner);
    download.join();
    ws_timeout_ms = 2000;
    EXPECT_NE(result, 0) << "the download waits";
    EXPECT_EQ(get_int("./DADiz/Connections"), 2);
    EXPECT_TRUE(tree_flag_test(tree, TREE_DOWNLOAD_WAITING_CONNECTION));
    EXPECT_NE(chr(state("p", "/Error/Message")).find("prohibited by connection policy"), std::string::npos)
        << chr(state("p", "/Error/Message"));
    // The owner reports a wired link: the download is tried again at once.
    rt::deliver(tree, R"({"type":"orvix.connection-info","body":{"available":["wired"]}})", owner);
    ASSERT_TRUE(run("conn-info"));
    EXPECT_EQ(get_int("./DADiz/Connections"), 4);
    // The waiting flag is cleared and an "update" task is queued again.
    EXPECT_FALSE(tree_flag_test(tree, TREE_DOWNLOAD_WAITING_CONNECTION));
    auto names = rt::waiting_task_names(tree);
    EXPECT_NE(std::find(names.begin(), names.end(), "update"), names.end());
}

// Through the report queue a status record only queues its report, which a worker sends on its own
// thread: the download's progress goes out while the transfer runs, in steps of ten points or more.
TEST_F(ServerRequests, DownloadProgressGoesOutDuringTheTransferThroughTheReportQueue) {
    static bool workers = (rq_init(1), true);
    (void)workers;
    // The server collects the JSON bodies posted to the reports path; statuses() reads them back
    // below.
    mgmtserver::JsonService reports;
    reports.path = "/nodeagent/js/v1/sync/reports";
    reports.method = "POST";
    server->set_json_service(reports);
    // This writes 300000 bytes that vary from byte to byte, computed the same way on every run.
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(files + "/blob", std::ios::binary) << content;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Length and Sha256 are set from this content, so the integrity check of the transfer matches
    // the served file.
    SHA256(reinterpret_cast<const unsigned char *>(content.data()), content.size(), digest);
    add_package("p");
    set_int64(ver("p", "2.0", "/Length"), static_cast<int64_t>(content.size()));
    save_bin(ver("p", "2.0", "/Sha256"), std::string(reinterpret_cast<char *>(digest), sizeof digest), 0);
    save_chr(ver("p", "2.0", "/URL"), server->url("/dl/blob"), 0);
    set_bool("./DADiz/Config/BlanketDownloadConsent", true);
    // The flag routes status records through the queue. It is cleared again once polling ends,
    // before any assertion can return early.
    tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
    package_context *p = context_package("p");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(tree->update_context->flags & UC_SERVER_DOWNLOAD_REPORT);
    // The transfer runs on this thread while the worker posts the reports, so the results are
    // collected by polling afterwards.
    download_update(p);
    // The percentages of the package's status records of state 30, as they arrived; the failure of the
    // archive check (the binary is no signed archive) comes last.
    std::vector<int> percents;
    bool ended = false;
    // This polls for up to 2000 × 10 ms, about 20 s, until a record with updateState 451 shows up;
    // the list is rebuilt from every status on each pass.
    for (int i = 0; i < 2000 && !ended; ++i) {
        percents.clear();
        for (const auto &st : server->statuses()) {
            if (rt::json_at(st.json, "/componentState") == "30")
                percents.push_back(std::stoi(rt::json_at(st.json, "/downloadPercent")));
            ended = ended || rt::json_at(st.json, "/updateState") == "451";
        }
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tree_flag_clear(tree, TREE_USE_REPORT_QUEUE);
    ASSERT_TRUE(ended);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 0) << "commencing download";
    std::string shown;
    for (int v : percents)
        shown += std::to_string(v) + " ";
    size_t during = 0;
    for (size_t i = 1; i < percents.size(); ++i) {
        // Each record must be at least 10 points above the one before it, for example 0, 10, 23,
        // and never 0, 5.
        EXPECT_GE(percents[i], percents[i - 1] + 10) << shown;
        // Records below 100 after the first one count as made during the transfer; at least five
        // are required.
        during += percents[i] < 100;
    }
    EXPECT_GE(during, 5u) << "records made during the transfer: " << shown;
}

// The HMI's blanket consent lets the download start without asking the user. Withdrawing it sets
// the abort flag, and the next attempt asks for consent again.
TEST_F(ServerRequests, BlanketConsentFromTheHmiAndItsWithdrawal) {
    add_package("p", "C1");
    set_bool("./FUMO/p/Ext/UseUADownload", true);  // the update agent fetches it: no transfer here
    const char *hmi = R"([{"ua":"/HMI/main"},{"group":"nodeagent-ui"}])";
    rt::deliver(tree, R"({"type":"orvix.download-consent","body":{"blanket-consent":true}})", hmi);
    ASSERT_TRUE(run("blanket-consent"));
    package_context *p = context_package("p");
    ASSERT_NE(p, nullptr);
    // The test expects this first call to issue the policy request that satisfy_policy answers
    // under reference "1".
    download_update(p);  // the download stage's policy check is asked for first
    satisfy_policy("1");
    // Messages recorded so far are discarded, so types() sees only what the second call sends.
    rt::recording_transport::clear();
    download_update(p);
    // take() drains the recorded messages, so each call of this lambda sees only what was sent
    // since the previous call.
    auto types = [] {
        std::string t;
        for (auto &m : rt::recording_transport::take())
            t += rt::json_at(m.json, "/type") + " ";
        return t;
    };
    EXPECT_NE(types().find("orvix.start-download"), std::string::npos) << "no question asked";
    EXPECT_EQ(get_int(state("p", "/User")), 6);
    // Withdrawn: a running download stops, and the next attempt asks for consent again.
    rt::deliver(tree, R"({"type":"orvix.download-consent","body":{"blanket-consent":false}})", hmi);
    // The abort flag is already set when the message is delivered, before the blanket-consent task
    // has run.
    EXPECT_TRUE(tree_flag_test(tree, TREE_DOWNLOAD_ABORT_REQUESTED));
    ASSERT_TRUE(run("blanket-consent"));
    download_update(p);
    std::string sent = types();
    EXPECT_NE(sent.find("orvix.ready-download"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("orvix.start-download"), std::string::npos) << sent;
    // The substring "onsent" matches both "Consent" and "consent" in the error text.
    EXPECT_NE(chr(state("p", "/Error/Message")).find("onsent"), std::string::npos) << chr(state("p", "/Error/Message"));
}

}  // namespace
