// The runner: arrival order, one message at a time, the queue time-out, no queue no delivery.
#include "host.h"

namespace {

using namespace pbtest;

void queue(const std::string &text) { panelbridge::agent_on_message(text.c_str(), static_cast<uint32_t>(text.size() + 1), nullptr); }

// Registers the agent and queues "m1", which the dispatcher holds until released.
void start_holding_m1(Host &host) {
    Dispatched::reset();
    Dispatched::get().hold_first = true;
    panelbridge::set_runner_dispatch(Dispatched::record);
    ASSERT_EQ(agent_register(&host.config), 0);
    queue("m1");
    ASSERT_TRUE(Dispatched::get().wait_for(1));
}

TEST(Runner, ArrivalOrderOneAtATime) {
    Host host;
    ASSERT_NO_FATAL_FAILURE(start_holding_m1(host));
    auto &d = Dispatched::get();
    queue("m2");
    queue("m3");
    EXPECT_EQ(d.size(), 1u); // m1 is still being handled
    d.release();
    ASSERT_TRUE(d.wait_for(3));
    EXPECT_EQ(d.texts, (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(d.max_active.load(), 1);
    agent_unregister();
}

std::atomic<int64_t> g_step{0}, g_calls{0};
int64_t stepping_clock() { return g_calls++ * g_step.load(); }

TEST(Runner, DropsMessagesThatWaitedTooLong) {
    const struct {
        int64_t age;
        bool handled;
    } cases[] = {{29999999, true}, {30000000, false}, {40000000, false}, {0, true}};
    for (const auto &c : cases) {
        Host host;
        LogCapture log;
        Dispatched::reset();
        g_step = c.age;
        g_calls = 0;
        panelbridge::set_runner_clock(stepping_clock); // queued at 0, taken at `age`
        panelbridge::set_runner_dispatch(Dispatched::record);
        ASSERT_EQ(agent_register(&host.config), 0);
        queue("{\"pin\":\"2468\"}");
        ASSERT_TRUE(eventually([&] { return Dispatched::get().size() == 1 || log.has("message timed out: "); }));
        EXPECT_EQ(Dispatched::get().size(), c.handled ? 1u : 0u) << c.age;
        EXPECT_EQ(log.has("message timed out: {\"pin\":\"<redacted>\"}"), !c.handled) << c.age;
        EXPECT_FALSE(log.has("2468"));
        agent_unregister();
    }
}

TEST(Runner, NoQueueNoDelivery) {
    Host host;
    LogCapture log;
    Dispatched::reset();
    panelbridge::set_runner_dispatch(Dispatched::record);
    queue("early");
    EXPECT_TRUE(log.has("Incoming message on non-registered early"));
    ASSERT_EQ(agent_register(&host.config), 0);
    queue("during");
    ASSERT_TRUE(Dispatched::get().wait_for(1));
    EXPECT_EQ(agent_unregister(), 0);
    queue("late");
    EXPECT_TRUE(log.has("Incoming message on non-registered late"));
    EXPECT_EQ(Dispatched::get().texts, std::vector<std::string>{"during"});
    // Unregistering twice still runs the exit step.
    EXPECT_EQ(agent_unregister(), 0);
    EXPECT_EQ(log.count("hmi agent is exited with -1"), 2u);
}

TEST(Runner, StopDropsWhatIsQueued) {
    Host host;
    ASSERT_NO_FATAL_FAILURE(start_holding_m1(host));
    auto &d = Dispatched::get();
    queue("m2");
    LogCapture log;
    std::thread stopper([] { agent_unregister(); });
    // Once a probe finds no queue, the stop is under way; only then may the runner finish m1.
    EXPECT_TRUE(eventually([&] {
        queue("probe");
        return log.has("Incoming message on non-registered probe");
    }));
    d.release();
    stopper.join();
    EXPECT_EQ(d.texts, std::vector<std::string>{"m1"});
}

} // namespace
