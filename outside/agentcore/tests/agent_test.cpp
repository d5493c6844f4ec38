// libagentcore against a real broker: a test agent registers its routines, a DM-client peer sends the
// daemon's commands, a member of "update-listener" watches the reports.
#include <atomic>
#include <map>
#include <set>

#include "bus_fixture.hpp"
#include "updateagent.h"

namespace {

using namespace agentcore_test;

// What the test agent's routines do and what they saw.
struct TestAgent {
    // Guards every field of g_agent. The routines run on the library's threads while the test body
    // sets and reads these fields, so each access takes it, and cv is notified after every change
    // a test waits on.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> version; // what get-version reads
    // Owns the bytes whose data() get_version hands out, so that pointer stays valid after the
    // routine returns, until the next read overwrites it.
    std::string version_store;          // [2] points here
    bool fail_read = false;             // get-version sets a custom message and returns -1
    // What install returns. The tests expect 3 to be reported as INSTALL_COMPLETED, 4 as
    // INSTALL_FAILED with the custom message, 2 as INSTALL_IN_PROGRESS alone, and 7 as
    // INSTALL_FAILED with "install failed".
    int install_result = 3;
    std::string install_message;         // set as custom message before a result 4
    std::vector<int> progress;           // percents the install sends under the type's name
    bool hold = false;                   // installs wait until released
    std::string hold_reads;              // get-version of this type waits until cleared
    // running counts the installs inside the routine right now, and most_running keeps its peak,
    // which the flood test compares with the thread bound.
    int running = 0, most_running = 0;
    int reads = 0;
    std::map<std::string, int> reading, most_reading; // get-version calls under way per type
    // One record per install call, with the request's strings copied so the test can check them
    // after the call has returned.
    struct Install {
        std::string type, name, version, file;
        long rollback;
    };
    std::vector<Install> installs;
    std::vector<std::string> confirmed;
    std::vector<int> presence;

    // Called by start_agent before each agent starts, so a test sees only its own calls.
    // version_store is left alone because get_version overwrites it before handing it out.
    void reset() {
        std::lock_guard lk(mu);
        version.reset();
        fail_read = hold = false;
        hold_reads.clear();
        reading.clear();
        most_reading.clear();
        install_result = 3;
        install_message.clear();
        progress.clear();
        running = most_running = reads = 0;
        installs.clear();
        confirmed.clear();
        presence.clear();
    }
} g_agent;

// Waits under mu for pred for up to 120 s. It returns false on timeout, so an ASSERT_TRUE fails
// instead of hanging.
template <class P> bool agent_wait(P pred) {
    std::unique_lock lk(g_agent.mu);
    return g_agent.cv.wait_for(lk, std::chrono::seconds(120), pred);
}

// Counts the read and raises this type's in-flight count and its peak, then blocks while
// hold_reads names this type. The wait lets go of mu, so reads of other types, installs and the
// test body go on meanwhile.
int get_version(void *arg) {
    auto *req = static_cast<ua_request *>(arg);
    std::unique_lock lk(g_agent.mu);
    ++g_agent.reads;
    // A reference into the map: the decrement after the wait reaches the same counter even if
    // reads of other types have added keys meanwhile, because std::map references survive inserts.
    int &now = g_agent.reading[req->type];
    g_agent.most_reading[req->type] = std::max(g_agent.most_reading[req->type], ++now);
    g_agent.cv.notify_all();
    g_agent.cv.wait(lk, [&] { return g_agent.hold_reads != req->type; });
    --now;
    // Checked after the hold, so a test could set fail_read while a read is held and still have it
    // take effect.
    if (g_agent.fail_read) {
        ua_set_custom_message(req->package_name, "Not able to read version from the ECU");
        return -1;
    }
    // With version "2.0" the request gets a pointer to "2.0". With no version set it gets nullptr,
    // which the library answers with "version":null.
    g_agent.version_store = g_agent.version.value_or("");
    req->version = g_agent.version ? g_agent.version_store.data() : nullptr;
    return 0;
}

// Records the version the library asks to be stored. The confirm test expects the package version,
// or its rollback-version when "rollback" is true.
int set_version(void *arg) {
    auto *req = static_cast<ua_request *>(arg);
    std::lock_guard lk(g_agent.mu);
    g_agent.confirmed.push_back(req->version);
    g_agent.cv.notify_all();
    return 0;
}

int install(void *arg) {
    auto *req = static_cast<ua_request *>(arg);
    std::unique_lock lk(g_agent.mu);
    // package_path may be null. It is recorded as "", which the test then sees as the empty "[]".
    g_agent.installs.push_back({req->type, req->package_name, req->version, req->package_path ? req->package_path : "",
                                static_cast<long>(req->rollback)});
    g_agent.most_running = std::max(g_agent.most_running, ++g_agent.running);
    g_agent.cv.notify_all();
    // Held installs stay counted in running, and the wait lets go of mu so further installs can
    // enter and push running up to the thread bound.
    g_agent.cv.wait(lk, [] { return !g_agent.hold; });
    // Every percent is sent, repeats included. The progress test expects the library to drop the
    // repeated 0 (four calls, three reports).
    for (int p : g_agent.progress)
        ua_send_install_progress(req->type, req->version, 0, p);
    if (g_agent.install_result == 4)
        ua_set_custom_message(req->package_name, g_agent.install_message.c_str());
    // Decremented before returning, so running counts only the installs still inside the routine.
    --g_agent.running;
    return g_agent.install_result;
}

// Appends 1 or 0 for each presence change of the DM client. start_agent waits until the last entry
// is 1.
int presence(void *arg) {
    std::lock_guard lk(g_agent.mu);
    g_agent.presence.push_back(static_cast<int>(static_cast<ua_presence *>(arg)->connected));
    g_agent.cv.notify_all();
    return 0;
}

// The slot order is the library's. This table fills get-version, set-version, install and
// presence, and leaves the other slots null.
ua_routine_table g_table = {{get_version, set_version, nullptr, install, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, presence, nullptr, nullptr, nullptr, nullptr}};
// Only the first two routines are given, and aggregate initialization leaves the rest null. A
// ready-update for /ECU/NOINST is therefore answered "install not supported".
ua_routine_table g_no_install = {{get_version, set_version}};
ua_routine_table *table() { return &g_table; }
ua_routine_table *no_install_table() { return &g_no_install; }

// Both types are registered and unregistered together, with a count of 2, by start_agent,
// stop_agent and settle.
ua_handler g_handlers[] = {{"/ECU/T", table, nullptr}, {"/ECU/NOINST", no_install_table, nullptr}};

// Builds an "orvix.<type>" command for package type /ECU/T. extra goes at the top level and
// extra_package inside "package". Example: command("prepare-update", "p", ",\"version\":\"3.0\"")
// gives
// {"type":"orvix.prepare-update","body":{"sequence":1,"package":{"name":"p","type":"/ECU/T","version":"3.0"}}}.
std::string command(const char *type, const std::string &name, const std::string &extra_package = "",
                    const std::string &extra = "") {
    return std::string("{\"type\":\"orvix.") + type + "\"" + extra + ",\"body\":{\"sequence\":1,\"package\":{\"name\":\"" +
           name + "\",\"type\":\"/ECU/T\"" + extra_package + "}}}";
}
// reply-id goes at the top level, next to "type". The agent answers it back as "reply-to".
std::string query(const std::string &name, const std::string &reply_id) {
    return command("query-package", name, "", ",\"reply-id\":\"" + reply_id + "\"");
}
// The version goes inside "package", and `more` (rollback-version, version-list) is appended after
// it.
std::string ready(const std::string &name, const std::string &version, const std::string &more = "") {
    return command("ready-update", name, ",\"version\":\"" + version + "\"" + more);
}

class Agent : public ::testing::Test {
  protected:
    // One broker serves the whole suite. Each test gets a fresh agent and fresh peers.
    static void SetUpTestSuite() { broker_ = new BrokerThread; }
    static void TearDownTestSuite() { delete broker_; }

    void SetUp() override { start_agent(); }
    void TearDown() override { stop_agent(); }

    void start_agent() {
        g_agent.reset();
        cert_dir_ = (Pki::dir() / "agent").string();
        // config_ keeps raw pointers into url_ and cert_dir_. Both are fixture members, so they
        // live until the agent has stopped.
        config_.broker_url = url_.c_str();
        config_.cert_dir = cert_dir_.c_str();
        config_.log_level = 1;
        ASSERT_EQ(ua_init(&config_), 0);
        ua_register(g_handlers, 2);
        dm_ = std::make_unique<Peer>("dm");
        listener_ = std::make_unique<Peer>("listener");
        dm_->start(url_);
        listener_->start(url_);
        // The agent is on the bus once it has seen the DM client.
        ASSERT_TRUE(agent_wait([] { return !g_agent.presence.empty() && g_agent.presence.back() == 1; }));
    }
    // stop_agent clears hold first. Otherwise a routine still waiting in install would keep the
    // command threads that ua_unregister joins from ending.
    void stop_agent() {
        {
            std::lock_guard lk(g_agent.mu);
            g_agent.hold = false;
            g_agent.cv.notify_all();
        }
        ua_unregister(g_handlers, 2);
        ua_stop();
        // The peers are dropped only after the agent has stopped, so no report is still in flight
        // to a peer that is gone.
        dm_.reset();
        listener_.reset();
    }
    // Each round trip asks for package "settle" under a fresh id and calls get_version once. A
    // settle therefore adds two reads, which OnlyTheDmClientIsServed counts.
    void round_trip() {
        std::string id = "settle-" + std::to_string(++settles_);
        dm_->send("ua:/ECU/T", query("settle", id));
        ASSERT_TRUE(dm_->await("/reply-to", id));
    }
    // Everything the agent sent for the commands before has reached the DM client: the agent has taken
    // them (one answer later), its command threads have ended (ua_unregister joins them), and an answer
    // sent after them has arrived.
    void settle() {
        round_trip();
        ua_unregister(g_handlers, 2);
        ua_register(g_handlers, 2);
        round_trip();
    }
    // Lists the package's update-status messages in arrival order as "STATUS" or "STATUS:message",
    // for example "INSTALL_FAILED:install failed".
    std::vector<std::string> statuses(const std::string &package) {
        std::vector<std::string> out;
        for (auto &m : dm_->matching("/body/package/name", package))
            if (at(m, "/type") == "orvix.update-status")
                out.push_back(at(m, "/body/package/status") + (at(m, "/body/package/message").empty() ? "" : ":" + at(m, "/body/package/message")));
        return out;
    }

    static BrokerThread *broker_;
    // Reads broker_, which SetUpTestSuite created before any fixture object is constructed.
    std::string url_ = broker_->url();
    std::string cert_dir_;
    ua_config config_{};
    std::unique_ptr<Peer> dm_, listener_;
    int settles_ = 0;
};
BrokerThread *Agent::broker_ = nullptr;

TEST_F(Agent, QueryPackageIsAnsweredToTheDmClientUnderItsReplyId) {
    struct Case {
        const char *what;
        std::optional<std::string> version;
        bool fail;
        std::string body;
    } cases[] = {
        {"never set", std::nullopt, false, R"({"package":{"name":"rom","type":"\/ECU\/T","version":null}})"},
        {"read", "2.0", false, R"({"package":{"name":"rom","type":"\/ECU\/T","version":"2.0"}})"},
        {"failed", std::nullopt, true, R"({"failure":"Not able to read version from the ECU"})"},
        {"over 255 bytes", std::string(256, '9'), false, R"({"failure":"version read is longer than 255 bytes"})"},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lk(g_agent.mu);
            g_agent.version = c.version;
            g_agent.fail_read = c.fail;
        }
        // A distinct reply id per case, so an answer from an earlier case is never matched.
        std::string id = "abcdefghijklmnopqrstuvw" + std::to_string(n++);
        dm_->send("ua:/ECU/T", query("rom", id));
        ASSERT_TRUE(dm_->await("/reply-to", id));
        auto answer = dm_->matching("/reply-to", id).at(0);
        EXPECT_EQ(at(answer, "/type"), "orvix.query-package");
        // The expected body is parsed and printed again plain by json-c, the same way at() prints
        // the answer's object. json-c escapes "/" by default, which is why the cases write
        // "\/ECU\/T".
        json_object *expected = json_tokener_parse(c.body.c_str());
        EXPECT_EQ(at(answer, "/body"), json_object_to_json_string_ext(expected, JSON_C_TO_STRING_PLAIN));
        json_object_put(expected);
    }
    // Answers go to the one who asked, never to the listening groups.
    EXPECT_TRUE(listener_->matching("/type", "orvix.query-package").empty());
}

TEST_F(Agent, ReadyUpdateRunsTheInstallAndReportsItsResult) {
    struct Case {
        int result;
        std::vector<std::string> statuses;
    } cases[] = {
        {3, {"INSTALL_IN_PROGRESS", "INSTALL_COMPLETED"}},
        {4, {"INSTALL_IN_PROGRESS", "INSTALL_FAILED:flash memory did not erase"}},
        {2, {"INSTALL_IN_PROGRESS"}},
        {7, {"INSTALL_IN_PROGRESS", "INSTALL_FAILED:install failed"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.result);
        // Each case has its own package name (pkg3, pkg4, ...), so statuses from earlier cases
        // don't mix in.
        std::string pkg = "pkg" + std::to_string(c.result);
        {
            std::lock_guard lk(g_agent.mu);
            g_agent.install_result = c.result;
            g_agent.install_message = "flash memory did not erase";
        }
        dm_->send("ua:/ECU/T", ready(pkg, "1.1"));
        // Settling first makes the exact list comparison safe: every status for this case has
        // already arrived.
        settle();
        EXPECT_EQ(statuses(pkg), c.statuses);
        // Every case sends an INSTALL_IN_PROGRESS, so back() belongs to the current case.
        auto progress = dm_->matching("/body/package/status", "INSTALL_IN_PROGRESS");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(at(progress.back(), "/body/package/update-in-progress"), "true");
        // Reports also reach the listening groups, without a sequence number. The listener has its own
        // connection, so its copies may still be on their way after the DM client's round trip.
        EXPECT_TRUE(listener_->await("/body/package/name", pkg, c.statuses.size()));
        EXPECT_EQ(listener_->matching("/body/package/name", pkg).size(), c.statuses.size());
        // A missing "sequence" reads as "", because at() returns "" for an absent pointer.
        EXPECT_EQ(at(progress.back(), "/body/sequence"), "");
    }
}

TEST_F(Agent, ReadyUpdatePassesVersionFileAndRollbackToTheInstall) {
    // For "a" the rollback-version equals the target and its file is listed, so the install gets
    // the file and rollback 1. For "b" the rollback-version 1.9 differs from 2.0, so it gets no
    // file and rollback 0.
    dm_->send("ua:/ECU/T", ready("a", "1.1", R"(,"rollback-version":"1.1","version-list":{"1.1":{"file":"/data/a-1.1.bin"}})"));
    dm_->send("ua:/ECU/T", ready("b", "2.0", R"(,"rollback-version":"1.9","version-list":{"1.9":{"file":"/x"}})"));
    ASSERT_TRUE(dm_->await("/body/package/status", "INSTALL_COMPLETED", 2));
    std::lock_guard lk(g_agent.mu);
    ASSERT_EQ(g_agent.installs.size(), 2u);
    // The two installs may run in either order, so they are sorted by name before comparing.
    std::sort(g_agent.installs.begin(), g_agent.installs.end(), [](auto &x, auto &y) { return x.name < y.name; });
    auto &a = g_agent.installs[0], &b = g_agent.installs[1];
    EXPECT_EQ(a.type + " " + a.version + " " + a.file + " " + std::to_string(a.rollback), "/ECU/T 1.1 /data/a-1.1.bin 1");
    EXPECT_EQ(b.type + " " + b.version + " [" + b.file + "] " + std::to_string(b.rollback), "/ECU/T 2.0 [] 0");
}

// Test knobs: with fake rollback (word 11) a "rollback-version" other than the target is installed and
// reported back; AGENTCORE_FAIL_INSTALL fails a package's installs (not its rollback), ":terminal" as a
// terminal failure, without calling the routine.
TEST_F(Agent, FakeRollbackAndFailingInstalls) {
    // The knobs are set only around start_agent and cleared right after, so they must take effect
    // when the agent starts. The agent is restarted to pick them up.
    stop_agent();
    setenv("AGENTCORE_FAIL_INSTALL", "f,t:terminal", 1);
    config_.fake_rollback_version = 1;
    start_agent();
    unsetenv("AGENTCORE_FAIL_INSTALL");
    config_.fake_rollback_version = 0;
    // Under fake rollback, "r" with rollback-version 1.9 makes the routine install 1.9 with
    // rollback 1, and the report says 2.0 completed with rollback-version 1.9.
    dm_->send("ua:/ECU/T", ready("r", "2.0", R"(,"rollback-version":"1.9","version-list":{"1.9":{"file":"/r-1.9"}})"));
    dm_->send("ua:/ECU/T", ready("f", "2.0"));
    dm_->send("ua:/ECU/T", ready("t", "2.0"));
    // The second "f" carries a rollback-version, so its rollback install still runs despite the
    // failure knob and completes as 2.0 with rollback-version 1.0.
    dm_->send("ua:/ECU/T", ready("f", "2.0", R"(,"rollback-version":"1.0")"));
    // Two failures are awaited, the first "f" and "t", and two completions, "r" and the second
    // "f".
    ASSERT_TRUE(dm_->await("/body/package/status", "INSTALL_FAILED", 2));
    ASSERT_TRUE(dm_->await("/body/package/status", "INSTALL_COMPLETED", 2));
    const auto completed = [&](const std::string &name) {
        for (auto &m : dm_->matching("/body/package/name", name))
            if (at(m, "/body/package/status") == "INSTALL_COMPLETED")
                return at(m, "/body/package/version") + " " + at(m, "/body/package/rollback-version");
        return std::string("none");
    };
    EXPECT_EQ(completed("r"), "2.0 1.9");
    EXPECT_EQ(completed("f"), "2.0 1.0");
    for (const char *name : {"f", "t"}) {
        for (auto &m : dm_->matching("/body/package/name", name)) {
            if (at(m, "/body/package/status") == "INSTALL_FAILED") {
                EXPECT_EQ(at(m, "/body/package/terminal-failure"), std::string(name) == "t" ? "true" : "") << name;
            }
        }
    }
    std::lock_guard lk(g_agent.mu);
    std::vector<std::string> installs;
    for (auto &i : g_agent.installs)
        installs.push_back(i.name + " " + i.version + " " + std::to_string(i.rollback));
    std::sort(installs.begin(), installs.end());
    // Only the two rollback installs reached the routine. The failed ones never called it.
    EXPECT_EQ(installs, (std::vector<std::string>{"f 1.0 1", "r 1.9 1"}));
}

TEST_F(Agent, PrepareUpdateAndTypesWithoutInstall) {
    dm_->send("ua:/ECU/T", command("prepare-update", "p", R"(,"version":"3.0")"));
    ASSERT_TRUE(dm_->await("/body/package/status", "INSTALL_READY"));
    std::string noinst = ready("n", "3.0");
    // Replaces the 6 characters of "/ECU/T", so the package type matches the /ECU/NOINST address.
    noinst.replace(noinst.find("/ECU/T"), 6, "/ECU/NOINST");
    dm_->send("ua:/ECU/NOINST", noinst);
    ASSERT_TRUE(dm_->await("/body/package/status", "INSTALL_FAILED"));
    EXPECT_EQ(statuses("n"), std::vector<std::string>{"INSTALL_FAILED:install not supported"});
    // The INSTALL_READY report carries the version from prepare-update.
    EXPECT_EQ(at(dm_->matching("/body/package/name", "p").at(0), "/body/package/version"), "3.0");
}

TEST_F(Agent, TheVersionLastReadIsCompletedWithoutInstallUnlessAskedTo) {
    {
        std::lock_guard lk(g_agent.mu);
        g_agent.version = "1.0";
    }
    dm_->send("ua:/ECU/T", query("rom", "q1"));
    ASSERT_TRUE(dm_->await("/reply-to", "q1"));
    // The query just read "1.0", so a ready-update to that same version completes at once without
    // calling install.
    dm_->send("ua:/ECU/T", ready("rom", "1.0"));
    ASSERT_TRUE(dm_->await("/body/package/status", "INSTALL_COMPLETED"));
    EXPECT_EQ(statuses("rom"), std::vector<std::string>{"INSTALL_COMPLETED"});
    {
        std::lock_guard lk(g_agent.mu);
        EXPECT_TRUE(g_agent.installs.empty());
    }
    // After this call the same command runs the install, adding IN_PROGRESS and a second
    // COMPLETED.
    ua_call_install_on_same_version();
    dm_->send("ua:/ECU/T", ready("rom", "1.0"));
    ASSERT_TRUE(dm_->await("/body/package/status", "INSTALL_COMPLETED", 2));
    EXPECT_EQ(statuses("rom"), (std::vector<std::string>{"INSTALL_COMPLETED", "INSTALL_IN_PROGRESS", "INSTALL_COMPLETED"}));
}

TEST_F(Agent, ConfirmUpdateStoresTheVersionOrTheRollbackVersion) {
    dm_->send("ua:/ECU/T", command("confirm-update", "rom", R"(,"version":"1.0")"));
    // Written out by hand because "rollback" sits in "body", where command() cannot put it. With
    // it set, 0.9 is stored instead of 1.1.
    dm_->send("ua:/ECU/T", R"({"type":"orvix.confirm-update","body":{"rollback":true,"package":{"name":"rom","type":"/ECU/T","version":"1.1","rollback-version":"0.9"}}})");
    ASSERT_TRUE(agent_wait([] { return g_agent.confirmed.size() == 2; }));
    std::lock_guard lk(g_agent.mu);
    EXPECT_EQ(g_agent.confirmed, (std::vector<std::string>{"1.0", "0.9"}));
}

TEST_F(Agent, PresenceOfTheDmClientReachesTheRoutine) {
    dm_->stop();
    ASSERT_TRUE(agent_wait([] { return g_agent.presence.back() == 0; }));
    dm_ = std::make_unique<Peer>("dm");
    dm_->start(url_);
    ASSERT_TRUE(agent_wait([] { return g_agent.presence.back() == 1; }));
    std::lock_guard lk(g_agent.mu);
    // Connected, gone, connected again: one entry per presence change.
    EXPECT_EQ(g_agent.presence, (std::vector<int>{1, 0, 1}));
}

TEST_F(Agent, ProgressIsSentWhenThePercentChangesUnderThePackageName) {
    {
        std::lock_guard lk(g_agent.mu);
        // The repeated 0 should produce a single report, so four percents give three update-report
        // messages.
        g_agent.progress = {0, 0, 40, 100};
    }
    dm_->send("ua:/ECU/T", ready("rom", "1.1"));
    ASSERT_TRUE(listener_->await("/body/package/status", "INSTALL_COMPLETED"));
    auto reports = listener_->matching("/type", "orvix.update-report");
    ASSERT_EQ(reports.size(), 3u);
    std::string seen;
    for (auto &r : reports)
        seen += at(r, "/body/package/name") + " " + at(r, "/body/package/version") + " " + at(r, "/body/progress") + " " +
                at(r, "/body/stage") + "; ";
    // The reports carry the package name and the ready-update version, although install passes
    // req->type to ua_send_install_progress.
    EXPECT_EQ(seen, "rom 1.1 0 US_INSTALL; rom 1.1 40 US_INSTALL; rom 1.1 100 US_INSTALL; ");
    EXPECT_TRUE(dm_->await("/body/package/status", "INSTALL_COMPLETED"));
    EXPECT_EQ(dm_->matching("/type", "orvix.update-report").size(), 3u);
}

TEST_F(Agent, OnlyTheDmClientIsServed) {
    testing::internal::CaptureStderr();
    // The listener is not the DM client, so the agent must drop its query, answer no one, and log
    // the drop.
    listener_->send("ua:/ECU/T", query("rom", "from-outside"));
    // Waits until the broker has passed the outside query on, so the agent reads it before the DM
    // client's.
    ASSERT_TRUE(listener_->delivered(1)); // so the agent reads it before the DM client's query
    dm_->send("ua:/ECU/T", query("rom", "from-dm"));
    ASSERT_TRUE(dm_->await("/reply-to", "from-dm"));
    settle();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dm_->matching("/reply-to", "from-outside").empty());
    EXPECT_TRUE(listener_->matching("/reply-to", "from-outside").empty());
    EXPECT_NE(log.find(R"(message from [{"group":"update-listener"}] dropped: only the DM client is served)"), std::string::npos) << log;
    std::lock_guard lk(g_agent.mu);
    // The outside query never reached get_version.
    EXPECT_EQ(g_agent.reads, 3); // the DM client's query and the two settling ones
}

TEST_F(Agent, OverlongTextsAreRefused) {
    // f4095 is "/" plus 4094 characters, 4095 bytes in all, and f4096 one byte more. These sit
    // exactly on the logged 4095-byte limit, as n255 and v256 sit on the 255-byte limit.
    std::string n255(255, 'n'), v256(256, 'v'), f4095 = "/" + std::string(4094, 'f'), f4096 = f4095 + "f";
    struct Case {
        std::string message, name;
        bool served;
    } cases[] = {
        {query(n255, "ok-name"), n255, true},
        {query(n255 + "n", "long-name"), n255 + "n", false},
        {query("rom", std::string(256, 'r')), "rom", false},
        {ready("long-version", v256), "long-version", false},
        {ready("file-ok", "1", R"(,"version-list":{"1":{"file":")" + f4095 + "\"}}"), "file-ok", true},
        {ready("file-long", "1", R"(,"version-list":{"1":{"file":")" + f4096 + "\"}}"), "file-long", false},
    };
    testing::internal::CaptureStderr();
    for (auto &c : cases)
        dm_->send("ua:/ECU/T", c.message);
    settle();
    std::string log = testing::internal::GetCapturedStderr();
    for (auto &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 80));
        // A case counts as served when any message naming its package reached the DM client.
        EXPECT_EQ(!dm_->matching("/body/package/name", c.name).empty(), c.served);
    }
    EXPECT_NE(log.find("is longer than 255 bytes"), std::string::npos);
    EXPECT_NE(log.find("is longer than 4095 bytes"), std::string::npos);
}

TEST_F(Agent, RegisteringATypeTheCertificateDoesNotNameIsLogged) {
    // The agent's certificate names only /ECU/T and /ECU/NOINST, so this type is logged at
    // registration.
    ua_handler other{"/ECU/ELSEWHERE", table, nullptr};
    testing::internal::CaptureStderr();
    ua_register(&other, 1);
    std::string log = testing::internal::GetCapturedStderr();
    ua_unregister(&other, 1);
    EXPECT_NE(log.find("type /ECU/ELSEWHERE: the certificate names no update-agent address"), std::string::npos) << log;
}

TEST_F(Agent, AFloodOfInstallsStaysWithinTheThreadBoundWhileQueriesAreAnswered) {
    stop_agent();
    setenv("AGENTCORE_COMMAND_THREADS", "3", 1);
    // With three command threads and all three installs held, the seventeen further ready-updates
    // (3 to 19) must each be answered "update agent busy", while the query is still answered.
    start_agent();
    unsetenv("AGENTCORE_COMMAND_THREADS");
    {
        std::lock_guard lk(g_agent.mu);
        g_agent.hold = true;
    }
    for (int i = 0; i < 3; ++i)
        dm_->send("ua:/ECU/T", ready("busy" + std::to_string(i), "1.0"));
    // Waits until all three threads are inside install before flooding, so the refusals cannot go
    // to installs that would have found a free thread.
    ASSERT_TRUE(agent_wait([] { return g_agent.running == 3; }));
    for (int i = 3; i < 20; ++i)
        dm_->send("ua:/ECU/T", ready("busy" + std::to_string(i), "1.0"));
    dm_->send("ua:/ECU/T", query("rom", "while-busy"));
    ASSERT_TRUE(dm_->await("/reply-to", "while-busy"));
    ASSERT_TRUE(dm_->await("/body/package/message", "update agent busy", 17));
    {
        std::lock_guard lk(g_agent.mu);
        g_agent.hold = false;
        g_agent.cv.notify_all();
    }
    ASSERT_TRUE(dm_->await("/body/package/status", "INSTALL_COMPLETED", 3));
    std::lock_guard lk(g_agent.mu);
    EXPECT_EQ(g_agent.most_running, 3);
    // Only the first three installs ran. The refused ones are not queued and run later.
    EXPECT_EQ(g_agent.installs.size(), 3u);
}

// A version read that takes long holds up neither the bus nor the reads of other types; reads of one
// type still run one at a time, in arrival order.
TEST_F(Agent, ALongReadHoldsUpNeitherTheBusNorOtherTypes) {
    {
        std::lock_guard lk(g_agent.mu);
        // Holds every /ECU/T read inside get_version until cleared.
        g_agent.hold_reads = "/ECU/T";
    }
    dm_->send("ua:/ECU/T", query("slow", "first"));
    // Waits until "first" is inside the routine, so "second" arrives while it is held.
    ASSERT_TRUE(agent_wait([] { return g_agent.reading["/ECU/T"] == 1; }));
    dm_->send("ua:/ECU/T", query("slow", "second"));
    dm_->send("ua:/ECU/T", command("prepare-update", "slow", ",\"version\":\"2.0\""));
    // A prepare-update of the held type is still answered, so the bus thread is not blocked.
    ASSERT_TRUE(dm_->await("/body/package/status", "INSTALL_READY"));
    std::string other = query("other", "other-type");
    other.replace(other.find("/ECU/T"), 6, "/ECU/NOINST");
    dm_->send("ua:/ECU/NOINST", other);
    // A query of the other type is answered while /ECU/T reads are held.
    ASSERT_TRUE(dm_->await("/reply-to", "other-type"));
    EXPECT_TRUE(dm_->matching("/reply-to", "first").empty());
    EXPECT_TRUE(dm_->matching("/reply-to", "second").empty());
    {
        std::lock_guard lk(g_agent.mu);
        g_agent.hold_reads.clear();
        g_agent.cv.notify_all();
    }
    ASSERT_TRUE(dm_->await("/reply-to", "second"));
    ASSERT_TRUE(dm_->await("/reply-to", "first"));
    auto replies = dm_->matching("/type", "orvix.query-package");
    std::vector<std::string> order;
    for (auto &r : replies)
        if (at(r, "/reply-to") != "other-type")
            order.push_back(at(r, "/reply-to"));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    std::lock_guard lk(g_agent.mu);
    // Never more than one /ECU/T read ran at a time.
    EXPECT_EQ(g_agent.most_reading["/ECU/T"], 1);
}

TEST(AgentLibrary, ExportsTheContractAndNothingElse) {
    // nm -D lists the library's defined dynamic symbols, and awk keeps the name column. The sorted
    // list must be exactly these eleven ua_ names.
    std::string cmd = std::string("nm -D --defined-only ") + AGENTCORE_LIB + " | awk '{print $3}' | sort";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string names;
    char line[256];
    while (fgets(line, sizeof line, p))
        names += line;
    // pclose returns the shell's status, which is 0 only when the pipeline's last command, sort,
    // exited 0.
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(names, "ua_call_install_on_same_version\nua_clear_custom_message\nua_config_rollback_with_empty_backup\n"
                     "ua_get_qm7bus_version\nua_get_updateagent_version\nua_init\nua_register\n"
                     "ua_send_install_progress\nua_set_custom_message\nua_stop\nua_unregister\n");
}

// A program that returns from main without ua_stop while an install finishes (flashagent ends so on
// SIGINT): the install's result still reaches the DM client, and the exit does not crash under it.
TEST(AgentExit, AnInstallFinishingAtExitStillReportsItsResult) {
    // Its own broker and DM peer, because the agent here runs in a separate process, not in the
    // fixture.
    BrokerThread broker;
    Peer dm("dm");
    dm.start(broker.url());
    // The pid keeps the file name apart between concurrent runs. The test waits for the file to
    // appear before sending.
    const std::string ready_file = (Pki::dir() / ("exit-agent-ready-" + std::to_string(getpid()))).string();
    const std::string cert_dir = (Pki::dir() / "agent").string();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(EXIT_AGENT, EXIT_AGENT, broker.url().c_str(), cert_dir.c_str(), ready_file.c_str(), nullptr);
        // Reached only if execl fails. _exit ends the child without running the destructors and
        // atexit handlers copied from the test process.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(ready_file); }));
    dm.send("ua:/ECU/T", ready("ending", "2.0"));
    EXPECT_TRUE(dm.await("/body/package/status", "INSTALL_FAILED"));
    const auto failed = dm.matching("/body/package/status", "INSTALL_FAILED");
    EXPECT_EQ(failed.empty() ? "" : at(failed.back(), "/body/package/message"),
              "stopped while the program ended");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A normal exit with status 0 means the process ended without crashing while the install
    // finished.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fs::remove(ready_file);
}

TEST(AgentStart, AnUnreadableIdentityFails) {
    std::string missing = (Pki::dir() / "nobody").string();
    ua_config config{};
    // Nothing listens at port 1. The test expects the failure to come from reading the identity,
    // which the log check confirms.
    config.broker_url = "tcp://127.0.0.1:1";
    config.cert_dir = missing.c_str();
    testing::internal::CaptureStderr();
    EXPECT_NE(ua_init(&config), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cannot read " + missing + "/private.pem"), std::string::npos) << log;
    EXPECT_NE(ua_stop(), 0); // nothing was started
}

} // namespace
