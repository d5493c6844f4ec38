// The task runtime: order and exclusion per tree, parallel trees, single tasks, the session
// re-request, running without workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/options.h"
#include "core/timeutil.h"
#include "nodeagent_node.h"
#include "support/fake_engine.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "runtime_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// The run loop on a thread of its own with n workers, stopped and joined at the end.
struct loop_runner {
    std::thread thread;
    explicit loop_runner(int workers) {
        keep_running.store(1);
        init_threads(workers);
        thread = std::thread(run_loop);
    }
    ~loop_runner() {
        stop_run_loop();
        thread.join();
        cleanup_threads();
        keep_running.store(1);
    }
};

struct journal {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::tuple<int, uint64_t, uint64_t, pthread_t>> runs;  // id, start, end (us), thread
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, 60s, [&] { return runs.size() >= n; });  // the bound only ends a hang
    }
};

uint64_t now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct probe {
    journal *j;
    int id;
    std::atomic<int> *meet;  // for the parallel case
};

void probe_body(task *t) {
    auto *p = TASK_PAYLOAD(t, probe);
    uint64_t start = now_us();
    if (p->meet) {
        // Each of the two tasks waits (bounded: a minute, however slow a busy machine starts the other
        // worker) until the other one has started too.
        p->meet->fetch_add(1);
        for (int i = 0; i < 6000 && p->meet->load() < 2; ++i)
            std::this_thread::sleep_for(10ms);
    } else {
        std::this_thread::sleep_for(15ms);
    }
    std::lock_guard<std::mutex> g(p->j->mutex);
    p->j->runs.emplace_back(p->id, start, now_us(), pthread_self());
    p->j->cond.notify_all();
}

void submit_probe(nodeagent_tree_t *tree, journal *j, int id, std::atomic<int> *meet = nullptr, uint64_t due = 0) {
    task *t = new_task(probe_body, tree, "probe", sizeof(probe));
    *TASK_PAYLOAD(t, probe) = probe{j, id, meet};
    t->due = due;
    add_task(t);
}

// Sessions far away, so that only the probes run.
void quiet_sessions(nodeagent_tree_t *tree) {
    pthread_mutex_lock(&task_lock);
    tree->last_session_start = timer_millis();
    pthread_mutex_unlock(&task_lock);
}

TEST(TaskRuntime, OneTreesTasksRunInSubmissionOrderWithoutOverlap) {
    rt::test_tree a;
    quiet_sessions(a.tree);
    journal j;
    loop_runner loop(3);
    for (int i = 0; i < 5; ++i)
        submit_probe(a.tree, &j, i);
    ASSERT_TRUE(j.wait_for(5));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(std::get<0>(j.runs[i]), static_cast<int>(i));
        if (i > 0) {
            EXPECT_GE(std::get<1>(j.runs[i]), std::get<2>(j.runs[i - 1])) << "task " << i << " overlapped";
        }
    }
}

TEST(TaskRuntime, TwoTreesRunInParallelOnTwoWorkers) {
    rt::test_tree a, b;
    quiet_sessions(a.tree);
    quiet_sessions(b.tree);
    journal j;
    std::atomic<int> meet{0};
    loop_runner loop(2);
    submit_probe(a.tree, &j, 1, &meet);
    submit_probe(b.tree, &j, 2, &meet);
    ASSERT_TRUE(j.wait_for(2));
    // Both started before either ended.
    EXPECT_LT(std::get<1>(j.runs[1]), std::get<2>(j.runs[0]));
    EXPECT_NE(std::get<3>(j.runs[0]), std::get<3>(j.runs[1]));
}

TEST(TaskRuntime, WithoutWorkersEveryTaskRunsInTheLoopThread) {
    rt::test_tree a, b;
    quiet_sessions(a.tree);
    quiet_sessions(b.tree);
    journal j;
    loop_runner loop(0);
    submit_probe(a.tree, &j, 1);
    submit_probe(b.tree, &j, 2);
    ASSERT_TRUE(j.wait_for(2));
    EXPECT_TRUE(pthread_equal(std::get<3>(j.runs[0]), loop.thread.native_handle()));
    EXPECT_TRUE(pthread_equal(std::get<3>(j.runs[1]), loop.thread.native_handle()));
    EXPECT_GE(std::get<1>(j.runs[1]), std::get<2>(j.runs[0]));
}

TEST(TaskRuntime, DueTimesOrderTheQueueAndEarlierSubmissionsWinTies) {
    rt::test_tree a;
    quiet_sessions(a.tree);
    journal j;
    uint64_t base = timer_millis();
    submit_probe(a.tree, &j, 3, nullptr, base + 300);
    submit_probe(a.tree, &j, 1, nullptr, base + 100);
    submit_probe(a.tree, &j, 2, nullptr, base + 100);
    submit_probe(a.tree, &j, 0, nullptr, 0);
    EXPECT_EQ(rt::waiting_task_names(a.tree).size(), 4u);
    loop_runner loop(1);
    ASSERT_TRUE(j.wait_for(4));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::get<0>(j.runs[static_cast<size_t>(i)]), i);
}

TEST(TaskRuntime, SingleTasksMergeToTheEarliestDueTime) {
    rt::test_tree a;
    quiet_sessions(a.tree);
    uint64_t before = timer_millis();
    request_update_task(a.tree, 5000, 0, "first");
    request_update_task(a.tree, 1000, 0, "second");
    request_update_task(a.tree, 9000, 0, "third");
    request_ecu_info_task(a.tree);
    const uint64_t after = timer_millis();
    pthread_mutex_lock(&task_lock);
    ASSERT_NE(a.tree->update_task, nullptr);
    uint64_t due = a.tree->update_task->due;
    uint64_t ecu_due = a.tree->ecu_report_task ? a.tree->ecu_report_task->due : 0;
    pthread_mutex_unlock(&task_lock);
    // 1000 ms after the second request, read between before and after (however far apart a busy
    // machine put them).
    EXPECT_GE(due, before + 1000);
    EXPECT_LE(due, after + 1000);
    EXPECT_GE(ecu_due, before + 10000);
    auto names = rt::waiting_task_names(a.tree);
    EXPECT_EQ(std::count(names.begin(), names.end(), "update"), 1);
    EXPECT_EQ(names.front(), "update") << "the tree's earliest task stands in the process-wide queue";

    // A target-time request marks the task; a plain one clears the mark again.
    request_update_task_at_target(a.tree, 500);
    pthread_mutex_lock(&task_lock);
    EXPECT_TRUE(a.tree->update_task->flags & TASK_AT_TARGET_TIME);
    pthread_mutex_unlock(&task_lock);
    request_update_task(a.tree, 800, 0, "plain");
    pthread_mutex_lock(&task_lock);
    EXPECT_FALSE(a.tree->update_task->flags & TASK_AT_TARGET_TIME);
    pthread_mutex_unlock(&task_lock);
}

uint64_t session_due(nodeagent_tree_t *tree) {
    pthread_mutex_lock(&task_lock);
    uint64_t due = tree->session_task ? tree->session_task->due : 0;
    bool present = tree->session_task != nullptr;
    pthread_mutex_unlock(&task_lock);
    return present ? due : UINT64_MAX;
}

TEST(TaskRuntime, SessionIsCancelledByOtherTasksAndRequestedAfterThem) {
    for (int override_s : {0, 60}) {
        SCOPED_TRACE(override_s);
        session_interval_override = override_s;
        rt::test_tree a;
        quiet_sessions(a.tree);
        uint64_t lst = a.tree->last_session_start;
        uint64_t interval = override_s ? 60000 : 20000;
        request_session_task0(a.tree, -1);
        EXPECT_EQ(session_due(a.tree), lst + interval);
        if (!override_s) {  // a fresh tree gets the node with 20
            int stored = 0;
            EXPECT_EQ(nodeagent_node_find_int(a.tree, "./DADiz/NextSessionTime", 0, &stored), 0);
            EXPECT_EQ(stored, 20);
        }

        journal j;
        loop_runner loop(1);
        submit_probe(a.tree, &j, 1, nullptr, timer_millis() + 100);
        EXPECT_EQ(session_due(a.tree), UINT64_MAX) << "the ordinary task cancelled the pending session";
        ASSERT_TRUE(j.wait_for(1));
        const auto until = std::chrono::steady_clock::now() + 60s;  // only ends a hang
        while (session_due(a.tree) == UINT64_MAX && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(session_due(a.tree), lst + interval);
    }
    session_interval_override = 0;
}

TEST(TaskRuntime, SessionRequestYieldsToAQueuedTask) {
    rt::test_tree a;
    quiet_sessions(a.tree);
    journal j;
    submit_probe(a.tree, &j, 1, nullptr, timer_millis() + 60000);
    int64_t e_now = epoch_millis();
    request_session_task0(a.tree, 5000);
    const int64_t e_after = epoch_millis();
    pthread_mutex_lock(&task_lock);
    EXPECT_EQ(a.tree->session_task, nullptr);
    uint64_t rqn = a.tree->requested_session_time;
    pthread_mutex_unlock(&task_lock);
    EXPECT_GE(rqn, static_cast<uint64_t>(e_now + 5000));
    EXPECT_LE(rqn, static_cast<uint64_t>(e_after + 5000));
    // An earlier wish is kept, a later one ignored.
    set_session_request_time(a.tree, rqn + 10000);
    EXPECT_EQ(a.tree->requested_session_time, rqn);
    set_session_request_time(a.tree, rqn - 1000);
    EXPECT_EQ(a.tree->requested_session_time, rqn - 1000);
}

// A session asked for at once (the closing of an update window, an agent's session request) and then
// cancelled by another task stays asked for at once: the request after that task does not fall back to
// the next interval.
TEST(TaskRuntime, ASessionAskedForAtOnceSurvivesAnotherTask) {
    rt::test_tree a;
    quiet_sessions(a.tree);
    set_session_request_time(a.tree, 1);
    request_session_task0(a.tree, -1);
    ASSERT_EQ(session_due(a.tree), 0u);
    journal j;
    submit_probe(a.tree, &j, 1, nullptr, timer_millis() + 60000);
    EXPECT_EQ(session_due(a.tree), UINT64_MAX) << "the ordinary task cancelled the pending session";
    request_session_task0(a.tree, -1);  // yields to the queued probe, keeping the time asked for
    const int64_t after = epoch_millis();  // the request may have read the clock a millisecond later
    pthread_mutex_lock(&task_lock);
    const uint64_t rqn = a.tree->requested_session_time;
    pthread_mutex_unlock(&task_lock);
    EXPECT_GT(rqn, 0u);
    EXPECT_LE(rqn, static_cast<uint64_t>(after)) << "the session went back to its interval";
}

// The first session after start: -r puts it off by its own delay, also when by the interval it would
// be due at once (a tree whose last session start is 0, on a machine up longer than the interval).
TEST(TaskRuntime, FirstSessionDelayHoldsWhateverTheInterval) {
    rt::test_tree a;
    uint64_t before = timer_millis();
    request_session_in(a.tree, 5000);
    uint64_t due = session_due(a.tree);
    EXPECT_GE(due, before + 5000);
    EXPECT_LE(due, timer_millis() + 5000);
    request_session_in(a.tree, 0);
    EXPECT_EQ(session_due(a.tree), 0u) << "an earlier request moves the pending session up";
}

// Asks for the tree's session at once and waits (a minute at most) until its task waits for the bus.
bool session_waits_for_the_bus(nodeagent_tree_t *tree) {
    request_session_task0(tree, 0);
    for (int i = 0; i < 12000 && ws_connect_waiters() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    return ws_connect_waiters() == 1;
}

// What the session reports before the tree's bus client has connected is lost: a session that comes
// while the client's first connection attempt runs waits (bounded) until the attempt has ended.
TEST(TaskRuntime, SessionStartsOnlyOnceTheBusClientsFirstAttemptEnded) {
    rt::test_tree a;
    rt::attach_messaging(a.tree);
    EXPECT_EQ(ws_await_first_connect(a.tree, 0), 0) << "a transport that never began an attempt";
    ws_first_connect_begun(a.tree->wsi);
    EXPECT_EQ(ws_await_first_connect(a.tree, 20), 1) << "the bound passes while the attempt runs";

    fake_engine_reset();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    auto note = [&](const char *what) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(what);
        cv.notify_all();
    };
    fake_engine::answer().skip_oma_exchange = [&](nodeagent_tree_t *, int) {
        note("session");
        return 0;
    };
    {
        loop_runner loop(1);
        ASSERT_TRUE(session_waits_for_the_bus(a.tree));
        note("attempt ended");
        ws_first_connect_ended(a.tree->wsi);
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return order.size() == 2; }));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"attempt ended", "session"}));
    EXPECT_EQ(ws_await_first_connect(a.tree, 60000), 0) << "once ended, sessions no longer wait";
    fake_engine_reset();
}

// A stop while the session waits for the bus client ends the wait; the log says so, and the session
// does not begin: nothing asks the engine for it and no server talk is queued for the stop to drop.
TEST(TaskRuntime, AStopEndsTheSessionsWaitForTheBusAndTheSessionDoesNotBegin) {
    testsupport::log_capture log;
    rt::test_tree a;
    rt::attach_messaging(a.tree);
    ws_first_connect_begun(a.tree->wsi);
    fake_engine_reset();
    std::atomic<int> sessions{0};
    fake_engine::answer().skip_oma_exchange = [&](nodeagent_tree_t *, int) { return ++sessions, 0; };
    {
        loop_runner loop(1);
        ASSERT_TRUE(session_waits_for_the_bus(a.tree));
    }  // the stop, and the worker that ran the session task joined
    EXPECT_EQ(sessions.load(), 0);
    for (const auto &name : rt::waiting_task_names(a.tree))
        EXPECT_NE(name, "server-talk");
    const std::string text = log.text();
    EXPECT_NE(text.find("The stop ended the session's wait for the bus client after "), std::string::npos) << text;
    EXPECT_EQ(text.find("Bus client not connected after"), std::string::npos) << text;
    ws_first_connect_ended(a.tree->wsi);
    rt::drain_tasks(a.tree);
    fake_engine_reset();
}

TEST(TaskRuntime, SessionIntervalBelowOneSecondCountsAsOne) {
    rt::test_tree a;
    ASSERT_EQ(nodeagent_node_save_int(a.tree, "./DADiz/NextSessionTime", 0, 0, nullptr), 0);
    quiet_sessions(a.tree);
    request_session_task0(a.tree, -1);
    EXPECT_EQ(session_due(a.tree), a.tree->last_session_start + 1000);
}

}  // namespace

namespace {

struct gated {
    journal *j;
    int id;
    std::atomic<bool> *gate;
};

void gated_body(task *t) {
    auto *p = TASK_PAYLOAD(t, gated);
    for (int i = 0; i < 1000 && !p->gate->load(); ++i)
        std::this_thread::sleep_for(5ms);
    std::lock_guard<std::mutex> g(p->j->mutex);
    p->j->runs.emplace_back(p->id, 0, 0, pthread_self());
    p->j->cond.notify_all();
}

void submit_gated(nodeagent_tree_t *tree, journal *j, int id, std::atomic<bool> *gate) {
    task *t = new_task(gated_body, tree, "gated", sizeof(gated));
    *TASK_PAYLOAD(t, gated) = gated{j, id, gate};
    add_task(t);
}

void never_runs(task *) { ADD_FAILURE() << "a task left at the stop ran"; }

// What still waits when the daemon stops is freed with what its payload holds, whatever its tree and
// its place: the tree's earliest task in the process-wide queue, the others in the tree's queue, and the
// tasks of incoming messages with the sender's chain the reader keeps for them.
TEST(TaskRuntime, TasksLeftAtTheStopAreFreedWithTheirPayloads) {
    rt::test_tree a, b;
    rt::attach_messaging(a.tree);
    json_object *body = json_object_new_object();
    for (auto *t : {&a, &b}) {
        quiet_sessions(t->tree);
        for (uint64_t due : {0, 3600000}) {
            task *left = new_task(never_runs, t->tree, "nodeagent-config", sizeof(config_payload));
            TASK_PAYLOAD(left, config_payload)->body = json_object_get(body);
            left->due = due ? timer_millis() + due : 0;
            add_task(left);
        }
    }
    rt::deliver(a.tree, R"({"type":"orvix.query-trust","reply-id":"cXVlcnktdHJ1c3QtMDAwMDAx","body":{}})",
                R"([{"ua":"/HMI/1"},{"group":"hmi-sim"}])");
    EXPECT_EQ(tree_waiting_tasks(a.tree), 3u);
    EXPECT_EQ(tree_waiting_tasks(b.tree), 2u);

    drop_all_waiting_tasks();
    EXPECT_EQ(tree_waiting_tasks(a.tree), 0u);
    EXPECT_EQ(tree_waiting_tasks(b.tree), 0u);
    EXPECT_EQ(json_object_put(body), 1) << "a payload's reference was not released";
}

// Stopping while an idle worker waits in the free list and two others still run tasks: the one that
// ends while the stop waits for the other must not reach the idle worker the stop already released.
TEST(TaskRuntime, StopWhileWorkersStillRunTheirTasks) {
    rt::test_tree a, b, c;
    for (auto *t : {&a, &b, &c})
        quiet_sessions(t->tree);
    journal j;
    std::atomic<bool> open{true}, long_gate{false}, short_gate{false};
    keep_running.store(1);
    init_threads(3);
    std::thread loop(run_loop);
    submit_gated(a.tree, &j, 0, &open);  // work-0, then idle at the head of the free list
    ASSERT_TRUE(j.wait_for(1));
    submit_gated(b.tree, &j, 1, &long_gate);   // work-1
    submit_gated(c.tree, &j, 2, &short_gate);  // work-2
    std::this_thread::sleep_for(50ms);
    stop_run_loop();
    loop.join();
    std::thread stopper(cleanup_threads);  // releases work-0, then waits for work-1
    std::this_thread::sleep_for(200ms);
    short_gate.store(true);
    EXPECT_TRUE(j.wait_for(2));
    std::this_thread::sleep_for(50ms);
    long_gate.store(true);
    stopper.join();
    EXPECT_EQ(j.runs.size(), 3u);
    keep_running.store(1);
}

}  // namespace

namespace {

void count_body(task *t) { TASK_PAYLOAD(t, std::atomic<int> *)[0]->fetch_add(1); }

// A task handed to a worker just before the stop still runs before the worker is joined.
TEST(TaskRuntime, TaskHandedOffJustBeforeTheStopStillRuns) {
    rt::test_tree a;
    quiet_sessions(a.tree);
    int lost = 0;
    for (int round = 0; round < 200 && !lost; ++round) {
        std::atomic<int> ran{0};
        keep_running.store(1);
        init_threads(1);
        std::thread loop(run_loop);
        task *t = new_task(count_body, a.tree, "count", sizeof(std::atomic<int> *));
        TASK_PAYLOAD(t, std::atomic<int> *)[0] = &ran;
        add_task(t);
        // Stop as soon as the loop has taken the task.
        bool taken = false;
        for (int i = 0; i < 100000 && !taken; ++i) {
            pthread_mutex_lock(&task_lock);
            taken = a.tree->queued_task == t && (t->flags & TASK_RUNNING);
            pthread_mutex_unlock(&task_lock);
        }
        stop_run_loop();
        loop.join();
        cleanup_threads();
        pthread_mutex_lock(&task_lock);
        task *stranded = a.tree->queued_task && (a.tree->queued_task->flags & TASK_RUNNING) ? a.tree->queued_task : nullptr;
        if (stranded) {  // taken, handed, never run: released here so that the tree can be freed
            a.tree->queued_task = nullptr;
            free(stranded);
        }
        pthread_mutex_unlock(&task_lock);
        if (stranded || (taken && ran.load() != 1))
            ++lost;
        rt::drain_tasks(a.tree);
        quiet_sessions(a.tree);
    }
    keep_running.store(1);
    EXPECT_EQ(lost, 0);
}

}  // namespace
