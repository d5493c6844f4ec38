// Update windows: reading the window, the agents' query-update-window, the association of packages by
// sequence number and the closing of an empty window.
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/windows.h"
#include "tree/tree.h"
#include "windows_fixture.hpp"

namespace {

using wt::member;

// Fixed clock for every model, so each expected expiry, start and session time is an exact offset
// from it.
constexpr int64_t NOW = 1893488400;  // 2030-01-01T09:00:00Z

// Writes one update window into the tree; a negative expiry or sequence leaves that node
// unwritten, so a test can see how a missing node reads.
void window(nodeagent_tree_t *tree, int64_t active, int64_t expiry, int64_t start, int length, int sequence) {
    nodeagent_node_save_time(tree, "./DADiz/UpdateWindow/Active", 0, active, nullptr);
    if (expiry >= 0)
        nodeagent_node_save_time(tree, "./DADiz/UpdateWindow/Expiry", 0, expiry, nullptr);
    nodeagent_node_save_time(tree, "./DADiz/UpdateWindow/Start", 0, start, nullptr);
    nodeagent_node_save_int(tree, "./DADiz/UpdateWindow/Length", 0, length, nullptr);
    if (sequence >= 0)
        nodeagent_node_save_int(tree, "./DADiz/UpdateWindow/Sequence", 0, sequence, nullptr);
}

// Reads a window time node by its leaf name and returns -1 when the node is absent, which lets the
// closure test check that Completed was never written.
int64_t wtime(nodeagent_tree_t *tree, const char *name) {
    return nodeagent_node_find_time_wd(tree, (std::string("./DADiz/UpdateWindow/") + name).c_str(), 0, -1);
}

// Each row writes a window with sequence 4 and checks what read_update_window derives from it.
// Times come back relative to NOW, so Expiry NOW+3600 gives seconds_to_expiry 3600 and Start
// NOW+600 gives seconds_to_start 600.
TEST(UpdateWindow, ReadingTheWindow) {
    struct row {
        int64_t active, expiry, start;
        int length;
        update_window_state want;
    } rows[] = {
        {0, NOW + 60, 0, 0, {0, 0, 4, 0, 0, 0, 0}},                            // no window
        {NOW - 10, NOW - 1, 0, 0, {0, 0, 4, 0, 0, 0, 0}},                      // expired: no window, sequence kept
        {NOW - 10, -1, 0, 0, {0, 0, 4, 0, 0, 0, 0}},                           // no Expiry reads as now
        {NOW - 10, NOW + 3600, 0, 0, {0, 3600, 4, 0, 0, 0, 2}},                // open, no start agreed
        {NOW - 10, NOW + 3600, NOW + 600, 1800, {0, 3600, 4, 600, 1800, 0, 3}},
        {NOW - 10, NOW + 3600, NOW - 600, 300, {0, 3600, 4, 0, 300, 1, 3}},    // started and over: missed
    };
    // In the last row the start NOW-600 with length 300 ends at NOW-300, before NOW, so missed is
    // 1 and seconds_to_start stays 0 rather than going negative.
    for (auto &r : rows) {
        // A new model per row keeps nodes written by one row from affecting the next.
        wt::model m(NOW);
        window(m.tree(), r.active, r.expiry, r.start, r.length, 4);
        update_window_state s;
        read_update_window(m.tree(), &s);
        EXPECT_EQ(s.now, NOW);
        EXPECT_EQ(s.seconds_to_expiry, r.want.seconds_to_expiry);
        EXPECT_EQ(s.sequence, r.want.sequence);
        EXPECT_EQ(s.seconds_to_start, r.want.seconds_to_start);
        EXPECT_EQ(s.length, r.want.length);
        EXPECT_EQ(s.missed, r.want.missed);
        EXPECT_EQ(s.flags, r.want.flags) << r.active << " " << r.start;
    }
}

// A query-update-window request is injected as if from the HMI and the waiting update-window task
// is run. Then the saved window and the single reply are checked. A delay of 600 gives Start
// NOW+600, a negative delay is held at NOW, and a delay near 2^31 is held at INT32_MAX.
TEST(UpdateWindow, AnAgentAgreesTheStart) {
    struct row {
        const char *body;
        bool active;
        int64_t start;  // -1: unchanged (0)
        int length;
        const char *answer_start;
    } rows[] = {
        {R"({"delay-by":600,"length":1800})", true, NOW + 600, 1800, "600"},
        {R"({"delay-by":-5})", true, NOW, 0, "0"},
        // A delay near 2^31 never wraps the start into the past.
        {R"({"delay-by":2147483000})", true, INT32_MAX, 0, nullptr},
        {R"({"delay-by":600,"length":1800})", false, 0, 0, nullptr},  // no window: answered, nothing saved
    };
    for (auto &r : rows) {
        wt::model m(NOW);
        // Expiry INT32_MAX-1 keeps the window open for every delay tried, and Active 0 in the
        // inactive row means no window exists.
        window(m.tree(), r.active ? NOW - 10 : 0, INT32_MAX - 1, 0, 0, 7);
        wt::from_hmi(m.tree(), std::string(R"({"type":"orvix.query-update-window","reply-id":"rq-1","body":)") + r.body + "}");
        // The row stops here if no waiting update-window task ran, since nothing below would have
        // been produced.
        ASSERT_TRUE(wt::run_waiting(m.tree(), "update-window"));
        EXPECT_EQ(wtime(m.tree(), "Start"), r.start) << r.body;
        EXPECT_EQ(nodeagent_node_find_int_wd(m.tree(), "./DADiz/UpdateWindow/Length", 0, -1), r.length) << r.body;
        // The expected session time is the agreed start in seconds times 1000, giving
        // milliseconds, or zero when no window is present.
        EXPECT_EQ(m.tree()->requested_session_time, r.active ? static_cast<uint64_t>(r.start) * 1000 : 0u) << r.body;
        auto sent = m.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(member(sent[0].json, "/type"), "\"orvix.query-update-window\"");
        EXPECT_EQ(member(sent[0].json, "/reply-to"), "\"rq-1\"");
        EXPECT_EQ(member(sent[0].json, "/body/window-present"), r.active ? "true" : "false");
        EXPECT_EQ(sent[0].destination, R"([{"group":"nodeagent-ui"}])");
        // Rows with a null answer_start do not check start or length in the reply.
        if (r.answer_start) {
            EXPECT_EQ(member(sent[0].json, "/body/start"), r.answer_start);
            EXPECT_EQ(member(sent[0].json, "/body/length"), std::to_string(r.length));
        }
    }
}

// Each row compares the package's own UpdateWindow node with window sequence 4. Own 3 returns 1
// and keeps 3. A missing node in an active window returns 2 and stores 4. Own 4 returns 0. Without
// an active window, a missing node returns 2 and nothing is stored.
TEST(UpdateWindow, PackagesAreAssociatedBySequence) {
    struct row {
        bool active;
        int own;  // -1: not associated
        int answer, stored;
    } rows[] = {
        {true, 3, 1, 3}, {true, -1, 2, 4}, {true, 4, 0, 4}, {false, 3, 1, 3}, {false, -1, 2, -1},
    };
    for (auto &r : rows) {
        wt::model m(NOW);
        window(m.tree(), r.active ? NOW - 10 : 0, NOW + 3600, 0, 0, 4);
        // The package's own sequence lives under its device's State node for correlator c1.
        auto *p = m.package(m.campaign("C1"), "ecu-a", "c1");
        const char *own = "./FUMO/ecu-a/Ext/State/c1/UpdateWindow";
        if (r.own >= 0)
            nodeagent_node_save_int(m.tree(), own, 0, r.own, nullptr);
        EXPECT_EQ(check_update_window_sequence(&p->info), r.answer) << r.active << " " << r.own;
        EXPECT_EQ(nodeagent_node_find_int_wd(m.tree(), own, 0, -1), r.stored) << r.active << " " << r.own;
    }
}

// Each row writes a window active since NOW-100, one package c1, and Waiting entries c1 and c2,
// then runs check_update_window_closure. A closed window has Active 0, Completed NOW, Start and
// Length cleared, and requested session time 1. In the agreed-period row the start NOW-60 plus 600
// ends at NOW+540, so the session is requested at (NOW+540)*1000 ms.
TEST(UpdateWindow, ClosingTheEmptyWindow) {
    struct row {
        const char *what;
        int close_now, pending;
        int64_t start, expiry;
        int length;
        bool closes;
        uint64_t session;  // requested session time, ms
    } rows[] = {
        {"closed at once", 1, 0, 0, NOW + 3600, 0, true, 1},
        {"waits for the expiry", 0, 0, 0, NOW + 3600, 0, false, 0},
        {"a pending update keeps it", 1, 1, 0, NOW + 3600, 0, false, 0},
        {"waits for the agreed period", 0, 0, NOW - 60, NOW + 3600, 600, false, (NOW + 540) * 1000},
        {"agreed period over", 0, 0, NOW - 600, NOW + 3600, 60, true, 1},
        {"expired", 0, 0, 0, NOW - 1, 0, true, 1},
    };
    for (auto &r : rows) {
        wt::model m(NOW);
        window(m.tree(), NOW - 100, r.expiry, r.start, r.length, 4);
        auto *c = m.campaign("C1");
        auto *ready = m.package(c, "ecu-a", "c1");
        // Only c1 is recorded as a device correlator, so the Waiting entry c2 matches no package.
        nodeagent_node_save_chr(m.tree(), "./FUMO/ecu-a/Ext/Correlator", 0, "c1", nullptr);
        nodeagent_node_save_bool(m.tree(), "./DADiz/UpdateWindow/Waiting/c1", 0, 0, nullptr);
        nodeagent_node_save_bool(m.tree(), "./DADiz/UpdateWindow/Waiting/c2", 0, 0, nullptr);
        // The last waiting package has left: not ready any more, and not decided in this pass
        // unless an update is pending.
        ready->info.flags2 = r.pending ? 1 : 0;
        if (!r.pending) {
            // The purge is expected to remove the Waiting entry for c2, which the lookup below
            // confirms by returning null.
            EXPECT_EQ(purge_update_window_correlators(m.tree()), 0) << "c1 still waits, c2 is no correlator";
            nodeagent_node_t *c2 = nodeagent_node_find(m.tree(), "./DADiz/UpdateWindow/Waiting/c2", 0);
            EXPECT_EQ(c2, nullptr);
            nodeagent_node_free(c2);
        }
        check_update_window_closure(m.tree(), r.close_now);
        // With an update pending the window must stay active, and no other field is checked for
        // that row.
        if (r.pending) {
            EXPECT_EQ(wtime(m.tree(), "Active"), NOW - 100) << r.what;
            continue;
        }
        EXPECT_EQ(wtime(m.tree(), "Active"), r.closes ? 0 : NOW - 100) << r.what;
        EXPECT_EQ(wtime(m.tree(), "Completed"), r.closes ? NOW : -1) << r.what;
        if (r.closes) {
            EXPECT_EQ(wtime(m.tree(), "Start"), 0);
            EXPECT_EQ(nodeagent_node_find_int_wd(m.tree(), "./DADiz/UpdateWindow/Length", 0, -1), 0);
        }
        EXPECT_EQ(m.tree()->requested_session_time, r.session) << r.what;
    }
    // A ready package still in the window keeps it open and is listed as waiting.
    wt::model m(NOW);
    window(m.tree(), NOW - 100, NOW + 3600, 0, 0, 4);
    auto *p = m.package(m.campaign("C1"), "ecu-a", "c1");
    nodeagent_node_save_chr(m.tree(), "./FUMO/ecu-a/Ext/Correlator", 0, "c1", nullptr);
    p->info.flags |= UI_DOWNLOADS_COMPLETE;
    check_update_window_closure(m.tree(), 1);
    EXPECT_EQ(wtime(m.tree(), "Active"), NOW - 100);
    // The closure pass creates the Waiting entry for c1 and associates the package with the
    // window's sequence 4.
    EXPECT_EQ(nodeagent_node_find_n_bool(m.tree(), "./DADiz/UpdateWindow/Waiting/c1", 0), 2);
    EXPECT_EQ(nodeagent_node_find_int_wd(m.tree(), "./FUMO/ecu-a/Ext/State/c1/UpdateWindow", 0, -1), 4);
}

}  // namespace
