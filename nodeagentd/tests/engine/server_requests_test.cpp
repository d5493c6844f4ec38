// What reaches the management server stand-in: the check-in's common response applied, the ECU report
// delivered to the ecu-info service.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../runtime/runtime_fixture.hpp"
#include "engine/windows.h"
#include "engine_fixture.h"
#include "windows_fixture.hpp"
#include "runtime/task.h"
#include "session/report_queue.h"

namespace {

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
    bool run(const char *name) { return wt::run_waiting(tree, name); }
};

TEST_F(ServerRequests, CheckInAppliesTheServersAbortList) {
    server->add_route(route("*", "/nodeagent/js/v1/sync/check-in", 200, R"({"pendingAbort":{"aborted":["urn:corr:ecu-a"]}})"));
    fake_engine::answer().process_aborted = fake_engine::returns(1);
    check_in(tree);  // outside a task: the list is applied by a task of its own
    ASSERT_TRUE(run("process-common-response"));
    auto calls = fake_engine::calls("process_aborted");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message_text, R"(["urn:corr:ecu-a"])");
    auto names = rt::waiting_task_names(tree);
    EXPECT_NE(std::find(names.begin(), names.end(), "update"), names.end()) << "recorded aborted campaigns";

    // A failed check-in leaves the list unread.
    server->clear_routes();
    server->add_route(route("*", "/nodeagent/js/v1/sync/check-in", 500, "{}"));
    check_in(tree);
    EXPECT_FALSE(run("process-common-response"));
}

TEST_F(ServerRequests, EcuReportReachesTheServer) {
    static bool workers = (rq_init(1), true);
    (void)workers;
    server->add_route(route("POST", "/nodeagent/js/v1/sync/ecu-info", 200, "{}"));
    add_package("ecu-a", "C1");
    save_chr("./FUMO/ecu-a/PkgVersion", "1.0", 0);
    set_bool("./FUMO/ecu-a/Ext/PendingEcuData", true);
    set_json("./FUMO/ecu-a/Ext/EcuData", R"({"hw":"B2"})");
    ASSERT_NE(get_context(tree), nullptr);
    task t{};
    t.tree = tree;
    task_ecu_report(&t);
    std::string body;
    for (int i = 0; i < 500 && body.empty(); ++i) {
        for (auto &r : server->records())
            if (r.path == "/nodeagent/js/v1/sync/ecu-info")
                body = r.body;
        if (body.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rq_unregister(tree);
    EXPECT_EQ(rt::json_at(body, "/ecuInfos"),
              R"([{"node":"ecu-a","version":"1.0","installationRecord":"urn:corr:ecu-a","lastUpdated":"1970-01-01T00:00:00.000Z","ecuData":{"hw":"B2"}}])")
        << body;
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./FUMO/ecu-a/Ext/PendingEcuData", 0, -1), 0) << "reported once";
}

}  // namespace
