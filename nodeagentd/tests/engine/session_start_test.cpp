// The start of a management session: the session counter, the provisioning check, the configuration
// request and the exchange the engine prohibits.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "../runtime/runtime_fixture.hpp"
#include "core/alloc.h"
#include "core/options.h"
#include "support/fake_engine.h"
#include "runtime/message_tasks.h"
#include "runtime/update_engine.h"

namespace {

TEST(SessionStart, TheSessionIdIsTheSavedCounterInLowerCaseHexadecimal) {
    rt::test_tree t;
    ASSERT_NE(t.tree, nullptr);
    struct {
        int stored;
        const char *id;
    } rows[] = {{-1, "1"}, {9, "a"}, {254, "ff"}, {4095, "1000"}};
    for (auto &r : rows) {
        if (r.stored >= 0) {
            ASSERT_EQ(nodeagent_node_save_int(t.tree, "./DADiz/SessionID", 0, r.stored, nullptr), 0);
        }
        oma_package *s = make_oma_package(t.tree);
        EXPECT_STREQ(s->session_id, r.id);
        EXPECT_EQ(s->msg_id, 0);
        EXPECT_NE(s->start_ms, 0u);
        EXPECT_EQ(nodeagent_node_find_int_wd(t.tree, "./DADiz/SessionID", 0, 0), r.stored < 0 ? 1 : r.stored + 1);
        free(s->session_id);
        free(s);
    }
}

TEST(SessionStart, WhatHappensBeforeTheFirstTurn) {
    testsupport::log_capture log;
    rt::test_tree t;
    ASSERT_NE(t.tree, nullptr);
    fake_engine_reset();
    // Not provisioned for a server: no session, the agents are still served.
    start_session(t.tree);
    EXPECT_NE(log.text().find("No OMA session: the tree has no server address"), std::string::npos);
    EXPECT_TRUE(rt::waiting_task_names(t.tree).empty());

    // The engine prohibits the exchange: the update task instead.
    fake_engine::answer().skip_oma_exchange = fake_engine::returns(1);
    start_session(t.tree);
    EXPECT_NE(log.text().find("(replacing OMA session with update process)"), std::string::npos);
    EXPECT_EQ(rt::waiting_task_names(t.tree), std::vector<std::string>{"update"});
    rt::drain_tasks(t.tree);

    // With an address: the configuration is asked for first when the tree wants it; no answer is logged.
    fake_engine_reset();
    ASSERT_EQ(nodeagent_node_save_chr_ck(t.tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/ServerID", 0, "srv", nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_chr(t.tree, "./DMAcc/Vantrelli/AppAddr/srv/AddrType", 0, "URI", nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_chr_ck(t.tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/AppAddr/srv/Addr", 0,
                                         "https://127.0.0.1:1/dm", nullptr), 0);
    free(t.tree->device_id);
    t.tree->device_id = f_strdup("urn:vantrelli:device:x");
    ASSERT_EQ(nodeagent_node_save_bool(t.tree, "./DADiz/Config/Request", 0, 1, nullptr), 0);
    start_session(t.tree);
    EXPECT_NE(log.text().find("No response for NodeAgent config request"), std::string::npos);
    EXPECT_EQ(rt::waiting_task_names(t.tree), std::vector<std::string>{"server-talk"});
    EXPECT_EQ(nodeagent_node_find_bool_wd(t.tree, "./DADiz/Config/SuppressIdleQuery", 0, -1), 0) << "made when missing";
    EXPECT_FALSE(fake_engine::calls("free_context").empty());
    rt::drain_tasks(t.tree);  // the session record goes with its task
    fake_engine_reset();
}

}  // namespace
