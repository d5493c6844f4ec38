// The library's own threads: the runners with their age limit (clock seam), the second queue, start and
// stop; and the version availability check answered from another thread, as the second runner does.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "host_fixture.hpp"

namespace {

using namespace patest;
using namespace std::chrono_literals;

// Milliseconds returned by fake_clock; installed through pa_test_clock, it lets the test set the
// timestamps the queue records.
std::atomic<int64_t> fake_now{0};
int64_t fake_clock() { return fake_now.load(); }

// Checks pred every 2 ms and gives up after limit (60 s by default), so a failed expectation ends
// in an assertion instead of a hang.
template <class P> bool eventually(P pred, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One HMI query on a single QM7 block for signal; its reference comes back in the answer, which is
// how answered_references tells the answers apart.
std::string hmi_query(const std::string &reference, const std::string &signal) {
    return R"({"type":"orvix.hmi-policy-check-query","body":{"package":{"name":"p","version":"1","type":"/ECU/A"},
        "reference":")" + reference + R"(","scope":"campaign","stage":"update","satisfied":false,
        "policies":[{"type":"QM7","blocks":[{"signal":")" + signal + R"(","op":"GE","value":0}]}]}})";
}

struct agent : host {
    policy_agent_handle live{};
    std::string certs, identity;

    void SetUp() override {
        host::SetUp();
        certs = data_dir + "/certs";
        // Makes certificate identity "pa" in group policy-agent; a non-zero exit fails SetUp.
        std::string cmd = std::string(MAKE_BUS_CERT) + " " + certs + " pa --group policy-agent >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        identity = certs + "/pa";
        // live keeps only c_str pointers into these members, so they must not change while the
        // agent runs.
        live.cert_dir = identity.c_str();
        live.broker_url = "tcp://127.0.0.1:1";  // nobody there: sends fail, the observer still sees them
        live.verbosity = 2;
        live.data_dir = data_dir.c_str();
    }
    void TearDown() override {
        // Drops the fake clock before deinit so the next test runs on the real clock.
        pa_test_clock.store(nullptr);
        // Skipped when init failed or the test already deinitialised.
        if (pa_priv(&live))
            policy_agent_deinit(&live);
        host::TearDown();
    }
    // Reference of each HMI answer the observer recorded, in the order they were sent.
    std::vector<std::string> answered_references() {
        std::vector<std::string> refs;
        for (auto &s : of_type("orvix.hmi-policy-check-update"))
            refs.push_back(text_at(s.json, {"body", "reference"}));
        return refs;
    }
};

TEST_F(agent, QueuedMessagesOlderThanTheLimitAreDropped) {
    ASSERT_EQ(policy_agent_init(&live), 0);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // The first query, on BLOCK, parks the runner here until release, so the later queries stay in
    // the queue with the timestamps set below; the 5 s bound keeps a missing release from hanging
    // the test.
    on_request = [&](const policy_request &r) {
        if (strcmp(r.signal, "BLOCK") == 0) {
            std::unique_lock<std::mutex> lk(m);
            cv.wait_for(lk, 5s, [&] { return release; });
        }
    };
    // Both signals have values, so a missing answer can only come from the age check.
    values["BLOCK"] = values["SOC"] = 1;
    fake_now = 1000;
    pa_test_clock.store(fake_clock);
    chain ui(QM7BUS_ADDR_GROUP, "nodeagent-ui");
    auto put = [&](const std::string &text) {
        policy_agent_on_message(&live, text.c_str(), static_cast<uint32_t>(text.size() + 1), ui.head);
    };
    put(hmi_query("1", "BLOCK"));
    // Waits until the runner has taken message 1; otherwise messages 2 and 3 might be taken
    // straight away instead of being queued.
    ASSERT_TRUE(eventually([&] { return !signals.empty(); })) << "the runner took the first message";
    put(hmi_query("2", "SOC"));   // enqueued at 1000
    fake_now = 1001;
    put(hmi_query("3", "SOC"));   // enqueued at 1001
    // Makes message 2 exactly PA_QUEUE_MAX_AGE_MS old and message 3 one millisecond younger when
    // the runner reaches them.
    fake_now = 1000 + PA_QUEUE_MAX_AGE_MS;
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
        cv.notify_all();
    }
    // Only two answers are expected: message 1 and whichever of the queued ones was young enough.
    ASSERT_TRUE(eventually([&] { return answered_references().size() == 2; }));
    EXPECT_EQ(answered_references(), (std::vector<std::string>{"1", "3"}))
        << "waited 30,000,000 ms: dropped; 29,999,999 ms: handled";
    EXPECT_EQ(policy_agent_deinit(&live), 0);
}

TEST_F(agent, VersionAnswersNeedTheSecondRunnerAndDeinitTwice) {
    ASSERT_EQ(policy_agent_init(&live), 0);
    // A second init on the same handle returns -1 and leaves the first agent running.
    EXPECT_EQ(policy_agent_init(&live), -1) << "already initialised";
    testing::internal::CaptureStdout();
    const std::string answer = R"({"type":"orvix.policy-version-check-update","reply-to":"x","body":{}})";
    // An answer with a null sender while version_check is off; the captured output must show it
    // was turned away.
    policy_agent_on_message(&live, answer.c_str(), static_cast<uint32_t>(answer.size() + 1), nullptr);
    EXPECT_EQ(policy_agent_start(&live), 0) << "no pa_updating: nothing to resume";
    EXPECT_EQ(policy_agent_deinit(&live), 0);
    // After the first deinit, the handle and a null handle both give -1.
    EXPECT_EQ(policy_agent_deinit(&live), -1);
    EXPECT_EQ(policy_agent_deinit(nullptr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Version availibility check not enabled"), std::string::npos) << out;
    EXPECT_NE(out.find("No ref found"), std::string::npos) << out;
    EXPECT_NE(out.find("Parameter NULL"), std::string::npos) << out;
    EXPECT_TRUE(lock_calls.empty());
}

// ORVIX_PA_DEBUG, read by init, overrides the host's verbosity (2 here).
TEST_F(agent, DebugSwitchFromTheEnvironment) {
    // Each case inits and deinits with ORVIX_PA_DEBUG set or unset. An unset or empty variable
    // keeps the handle's verbosity 2, "6" and "4" are taken as levels, and "on" and "7" both give
    // 5.
    struct {
        const char *value;
        int highest_enabled;
    } cases[] = {{nullptr, 2}, {"", 2}, {"6", 6}, {"4", 4}, {"on", 5}, {"7", 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("ORVIX_PA_DEBUG", c.value, 1);
        else
            unsetenv("ORVIX_PA_DEBUG");
        testing::internal::CaptureStdout();
        ASSERT_EQ(policy_agent_init(&live), 0);
        // The pair of checks pins the highest enabled level to exactly c.highest_enabled.
        EXPECT_TRUE(pa_log_enabled(c.highest_enabled));
        EXPECT_FALSE(pa_log_enabled(c.highest_enabled + 1));
        EXPECT_EQ(policy_agent_deinit(&live), 0);
        testing::internal::GetCapturedStdout();
    }
    // Restores the environment and level 2, which later tests in the same process rely on.
    unsetenv("ORVIX_PA_DEBUG");
    pa_set_log_level(2);
}

TEST_F(agent, StartResumesTheRecordedUpdateWithoutLockingAgain) {
    mkdir((data_dir + "/misc").c_str(), 0700);
    // A recorded update for campaign 17, which start is expected to resume.
    std::ofstream(data_dir + "/misc/pa_updating") << "17";
    ASSERT_EQ(policy_agent_init(&live), 0);
    // A captureless lambda converts to the plain function pointer the register call takes; it
    // records the action and sets a 1 s interval.
    auto lock = [](int action, void *, int *interval) {
        host::lock_calls.push_back(action);
        *interval = 1;
        return 0;
    };
    ASSERT_EQ(register_vehicle_lock_callback(&live, lock, nullptr), 0);
    // Both registrations use the same function, so only the empty lock_calls below shows that
    // neither one was called.
    ASSERT_EQ(register_vehicle_lock_callback(&live, lock, nullptr), 0) << "a second registration is kept out";
    ASSERT_EQ(policy_agent_start(&live), 0);
    policy_agent_private *p = pa_priv(&live);
    EXPECT_EQ(p->current_campaign_id, 17);
    EXPECT_TRUE(p->campaign_pass_cached);
    EXPECT_TRUE(p->vehicle_locked.load());
    // Update state 2 is the same value the next test stores to stand for a locked campaign.
    EXPECT_EQ(update_state.load(), 2);
    EXPECT_TRUE(lock_calls.empty()) << "the host is not asked to lock again";
    EXPECT_EQ(policy_agent_deinit(&live), 0) << "ends the poll thread";
}

TEST_F(agent, DeinitCutsThePauseAfterTheCampaignsEnd) {
    ASSERT_EQ(policy_agent_init(&live), 0);
    auto lock = [](int action, void *, int *) {
        host::lock_calls.push_back(action);
        return 0;
    };
    ASSERT_EQ(register_vehicle_lock_callback(&live, lock, nullptr), 0);
    policy_agent_private *p = pa_priv(&live);
    {
        // Makes "5" the reply id of the agent's own last poll, so the DM answer below is accepted
        // as the answer to it.
        std::lock_guard<std::mutex> lk(p->poll_lock);
        p->last_poll_reply_id = "5";
    }
    update_state.store(2);
    // Together with the reply id, this stands for an update in progress on campaign 7 with the
    // vehicle locked.
    update_campaign_id.store(7);
    // A pause of a day instead of 10 s: deinit comes back at all only when it cuts the pause short, which
    // no clock has to tell (a deinit that waited would hang the test until its time-out).
    pa_unlock_pause_ms.store(24 * 3600 * 1000);
    chain dm(QM7BUS_ADDR_SPECIAL, nullptr);
    const std::string ended =
        R"({"type":"orvix.query-updates","reply-to":"5","body":{"campaigns":[{"id":"7","executing":false,"targets":[]}]}})";
    // Campaign 7 reported as not executing ends the lock; action 2 is the unlock.
    policy_agent_on_message(&live, ended.c_str(), static_cast<uint32_t>(ended.size() + 1), dm.head);
    ASSERT_TRUE(eventually([&] { return lock_calls.size() == 1; })) << "the campaign ended: unlocked";
    EXPECT_EQ(lock_calls[0], 2);
    EXPECT_EQ(policy_agent_deinit(&live), 0);
}

// The version check on the executor's thread, answered from another thread as the second runner would.
struct version_check : host {
    // Joined in TearDown, so the thread never outlives the fixture's recorded messages.
    std::thread responder;
    void TearDown() override {
        if (responder.joinable())
            responder.join();
        host::TearDown();
    }
    // Answers each version query that arrives with the given body, as the agent that was asked (after a
    // first answer from wrong_ua when given).
    void respond(int count, const std::string &body, const std::string &wrong_ua = "") {
        // For query i it waits until at least i+1 queries were sent, then checks that the query
        // went to the update agent named by its body type and carried a 24-character reply id. An
        // ASSERT failure ends only this thread's lambda.
        responder = std::thread([=, this] {
            for (int i = 0; i < count; ++i) {
                std::vector<sent> queries;
                ASSERT_TRUE(eventually([&] {
                    queries = of_type("orvix.policy-version-check-query");
                    return static_cast<int>(queries.size()) > i;
                }));
                // Queries accumulate over the whole test, so index i is the i-th query sent.
                const sent &q = queries[i];
                EXPECT_EQ(q.name, text_at(q.json, {"body", "type"}));
                EXPECT_EQ(q.kind, QM7BUS_ADDR_UA);
                std::string reply_id = text_at(q.json, {"reply-id"});
                EXPECT_EQ(reply_id.size(), 24u);
                std::string text = R"({"type":"orvix.policy-version-check-update","reply-to":")" + reply_id +
                                   R"(","body":)" + body + "}";
                if (!wrong_ua.empty()) {
                    // The wrong agent answers first with the correct reply id; the handler must
                    // reject it on the sender alone, leaving the query pending for the right
                    // agent.
                    chain other(QM7BUS_ADDR_UA, wrong_ua.c_str());
                    deliver(text, other.head);
                }
                chain agent(QM7BUS_ADDR_UA, q.name.c_str());
                deliver(text, agent.head);
            }
        });
    }
};

// Two targets at the download stage: /ECU/ROM, which the tests exempt, and /ECU/A, which must be
// queried.
const std::string download_query =
    R"({"type":"orvix.policy-check-query","body":{"campaign":{"id":"5","targets":[
        {"package":{"name":"rom","type":"/ECU/ROM"}},{"package":{"name":"a","type":"/ECU/A"}}]},
        "package":{"name":"a","version":"2","type":"/ECU/A"},"reference":"9","scope":"campaign","stage":"download",
        "satisfied":false,"policies":[]}})";

TEST_F(version_check, ConfirmedTargetsAndBypass) {
    handle.version_check = 1;
    // "ROM" matches "/ECU/ROM" by substring.
    bypass_version_check_send_dl_stage(&handle, "ROM");
    respond(1, R"({"confirm-version":true})", "/ECU/B");
    from_dm(download_query);
    // Joining first ensures all answers were delivered before the messages are inspected.
    responder.join();
    auto queries = of_type("orvix.policy-version-check-query");
    ASSERT_EQ(queries.size(), 1u) << "the ROM target is exempt";
    EXPECT_EQ(text_at(queries[0].json, {"body", "name"}), "a");
    auto answers = of_type("orvix.policy-check-update");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(json_object_get_boolean(at(answers[0].json, {"body", "satisfied"})));
    EXPECT_TRUE(json_object_get_boolean(at(answers[0].json, {"body", "vehicle-control"})));
}

TEST_F(version_check, RefusalCarriesTheRefillTime) {
    handle.version_check = 1;
    // Two answers are needed because, with no bypass, both targets are queried.
    respond(2, R"({"confirm-version":false,"version-refill-time":300})");
    from_dm(download_query);
    responder.join();
    auto answers = of_type("orvix.policy-check-update");
    ASSERT_EQ(answers.size(), 1u);
    json_object *body = at(answers[0].json, {"body"});
    EXPECT_FALSE(json_object_get_boolean(at(body, {"satisfied"})));
    EXPECT_FALSE(json_object_get_boolean(at(body, {"vehicle-control"})));
    // A refusal with version-refill-time 300 comes out as an expiry of 300000 ms.
    EXPECT_EQ(json_object_get_int(at(body, {"expires-in", "milliseconds"})), 300000);
    json_object *policies = at(body, {"policies"});
    // One error entry per target; the second belongs to /ECU/A.
    ASSERT_EQ(json_object_array_length(policies), 2u);
    json_object *e = json_object_array_get_idx(policies, 1);
    EXPECT_EQ(text_at(e, {"type"}), "/ECU/A");
    EXPECT_EQ(text_at(e, {"hmiCode"}), "a");
    EXPECT_EQ(text_at(e, {"state"}), "0.000000");
    EXPECT_EQ(text_at(e, {"error"}), "Update Agent doesn't have version details");

    // An answer when none is pending, or with another id, changes nothing.
    chain agent(QM7BUS_ADDR_UA, "/ECU/A");
    // Nothing is pending once the check is done, so this confirmation is logged and ignored.
    deliver(R"({"type":"orvix.policy-version-check-update","reply-to":"x","body":{"confirm-version":true}})", agent.head);
    bypass_version_check_send_dl_stage(nullptr, "x");
    // With version_check off, the bypass call leaves the list untouched.
    handle.version_check = 0;
    bypass_version_check_send_dl_stage(&handle, "A");
    EXPECT_TRUE(priv->version_check_bypass.empty()) << "the check is off";
}

} // namespace
