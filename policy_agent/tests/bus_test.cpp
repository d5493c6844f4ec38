// The policy agent end to end: a small host linking librulecheck (callbacks from a table) on the real
// broker, with buscli as the DM client, the HMI and an update agent. Assertions are on what crosses
// the bus and on the files the agent leaves.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "policy_agent.h"
#include "scratch_watch.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns the whole file; the text is empty when the file can't be read, which the port wait reads
// as 0 through atoi.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Like the agent tests' helper, but with a 10 ms step and a limit that must be given.
template <class P> bool eventually(P pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A program in the background, killed and reaped at the end.
struct child {
    // Set in the parent; -1 once wait_exit has reaped the child, so the destructor does not signal
    // a reused pid.
    pid_t pid = -1;
    std::string out, err;
    child(const std::vector<std::string> &argv, const std::string &dir, const std::string &name) {
        out = dir + "/" + name + ".out";
        err = dir + "/" + name + ".err";
        // In the child, stdout and stderr go to the two files before execv; exit 126 means the
        // redirect failed, 127 that execv failed.
        pid = fork();
        if (pid == 0) {
            if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
                _exit(126);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    // Polls waitpid without blocking until limit; -1 on time-out, the exit code on a normal exit,
    // 128 when the child died by a signal.
    int wait_exit(std::chrono::milliseconds limit) {
        int status = 0;
        bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!done)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The host's vehicle: values per signal, and what the library asked of it.
std::mutex host_lock;
// Filled by the test, read by read_value on the library's threads; all of these globals are
// guarded by host_lock.
std::map<std::string, double> vehicle;
std::vector<int> lock_actions;
std::vector<std::string> connected;
std::atomic<int> poll_interval{1};  // seconds, what the lock callback stores

// Returns 1 with the value when the signal is known and 0 otherwise; a null signal is looked up as
// an empty name.
int read_value(policy_request *r) {
    std::lock_guard<std::mutex> lk(host_lock);
    auto it = vehicle.find(r->signal ? r->signal : "");
    if (it == vehicle.end())
        return 0;
    r->value.number = it->second;
    return 1;
}
// Records each action and gives the library the current poll interval in seconds.
int lock_vehicle(int action, void *, int *interval) {
    std::lock_guard<std::mutex> lk(host_lock);
    lock_actions.push_back(action);
    *interval = poll_interval.load();
    return 0;
}
void on_connect(const char *name, void *) {
    std::lock_guard<std::mutex> lk(host_lock);
    connected.push_back(name);
}
int four() { return 4; }

// A temporary directory holds certificates for the broker and five peers, plus a broker started as
// a child on a free port.
struct bus_world : ::testing::Test {
    std::string dir, certs, identity;
    int dir_watch = -1;  // removes dir when the test process ends before TearDown
    std::unique_ptr<child> broker;
    int port = 0;
    policy_agent_handle handle{};
    std::string url;

    void cert(const std::string &name, const std::vector<std::string> &args) {
        std::string cmd = std::string(MAKE_BUS_CERT) + " " + certs + " " + name;
        for (const auto &a : args)
            cmd += " " + a;
        ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << cmd;
    }

    void SetUp() override {
        char tmpl[] = "/tmp/pa-bus-XXXXXX";
        dir = mkdtemp(tmpl);
        dir_watch = scratch::watch(dir);
        certs = dir + "/certs";
        cert("broker", {"--broker"});
        cert("dm", {"--dm-client"});
        cert("pa", {"--group", "policy-agent"});
        cert("ui", {"--group", "nodeagent-ui"});
        // "other" is an update agent for /ECU/X and "agent" one for /ECU/A; the tests use "other"
        // as a sender that is not the DM client.
        cert("other", {"--ua", "/ECU/X"});
        cert("agent", {"--ua", "/ECU/A"});
        std::string port_file = dir + "/port";
        // Listening on port 0 lets the broker choose its port and write it to port_file; the wait
        // below polls that file until it holds a non-zero number.
        broker = std::make_unique<child>(
            std::vector<std::string>{QM7BROKER, "--cert", certs + "/broker/cert.pem", "--key", certs + "/broker/private.pem",
                                     "--ca", certs + "/ca/ca.pem", "--listen", "127.0.0.1:0", "--port-file", port_file,
                                     "--quiet"},
            dir, "broker");
        ASSERT_TRUE(eventually([&] { return (port = atoi(read_file(port_file).c_str())) != 0; }, 120s));
        url = "tcp://127.0.0.1:" + std::to_string(port);
        {
            // These globals outlive each test in the process, so they are emptied here.
            std::lock_guard<std::mutex> lk(host_lock);
            vehicle.clear();
            lock_actions.clear();
            connected.clear();
        }
        poll_interval = 1;
        identity = certs + "/pa";
        handle.verbosity = 2;
        // The handle keeps c_str pointers into url, identity and dir, which must stay unchanged
        // while the agent runs.
        handle.broker_url = url.c_str();
        handle.cert_dir = identity.c_str();
        // Shows up as expires-in of 45000 ms on an unsatisfied update-stage answer.
        handle.campaign_retry_time = 45000;
        handle.precondition_retry_limit = 10;
        handle.request_size = four;
        handle.response_size = four;
        handle.data_dir = dir.c_str();
    }

    void start_agent() {
        ASSERT_EQ(policy_agent_init(&handle), 0);
        ASSERT_EQ(register_policy_callback(&handle, read_value, nullptr, nullptr, "QM7"), 0);
        ASSERT_EQ(register_vehicle_lock_callback(&handle, lock_vehicle, nullptr), 0);
        ASSERT_EQ(register_connection_noitifier(&handle, on_connect, nullptr), 0);
        ASSERT_EQ(policy_agent_start(&handle), 0);
        // The agent counts as up only once the connection notifier has reported the broker.
        ASSERT_TRUE(eventually(
            [] {
                std::lock_guard<std::mutex> lk(host_lock);
                return std::find(connected.begin(), connected.end(), "BROKER") != connected.end();
            },
            120s))
            << "the agent joined the bus";
    }

    void TearDown() override {
        // Runs before the broker is killed, so the agent is gone before its bus is.
        policy_agent_deinit(&handle);
        broker.reset();
        fs::remove_all(dir);
        scratch::release(dir_watch);
    }

    // buscli arguments for the named peer's certificate and key, pointed at this test's broker.
    std::vector<std::string> cli(const std::string &who) {
        return {BUSCLI, "--cert", certs + "/" + who + "/cert.pem", "--key", certs + "/" + who + "/private.pem", "--ca",
                certs + "/ca/ca.pem", "--url", url};
    }
    // A listener in the background for the given seconds (killed at the end of the test); waits until it
    // is on the bus.
    std::unique_ptr<child> listen(const std::string &who, const std::string &seconds) {
        auto a = cli(who);
        a.insert(a.end(), {"listen", "--timeout", seconds});
        auto c = std::make_unique<child>(a, dir, who + "-listen");
        // Waits for buscli's "connected" line on stderr, so no message is sent before the listener
        // can see it.
        EXPECT_TRUE(eventually([&] { return read_file(c->err).find("buscli: connected") != std::string::npos; }, 120s));
        return c;
    }
    // Runs buscli send to completion and returns its exit code, or -1 after 120 s.
    int send(const std::string &who, const std::string &to, const std::string &json) {
        auto a = cli(who);
        a.insert(a.end(), {"send", "--to", to, "--json", json});
        child c(a, dir, who + "-send");
        return c.wait_exit(120s);
    }
    // The data of every message of that type the listener printed.
    std::vector<json_object *> received(const child &c, const std::string &type) {
        // Parses each stdout line of the listener and keeps the data objects of the given type;
        // lines that aren't JSON are skipped. Each kept object holds its own reference, which the
        // caller must release.
        std::vector<json_object *> out;
        std::istringstream lines(read_file(c.out));
        for (std::string line; std::getline(lines, line);) {
            json_object *o = json_tokener_parse(line.c_str());
            json_object *data = nullptr, *t = nullptr;
            if (o && json_object_object_get_ex(o, "data", &data) && json_object_object_get_ex(data, "type", &t) &&
                type == json_object_get_string(t))
                out.push_back(json_object_get(data));
            json_object_put(o);
        }
        return out;
    }
    size_t count(const child &c, const std::string &type) {
        auto v = received(c, type);
        for (auto *o : v)
            json_object_put(o);
        return v.size();
    }
    // The JSON text of body[key], or an empty string when it is missing. Strings keep their
    // quotes, and json-c writes "/" as "\/", as the expected texts show.
    std::string body_text(json_object *data, const char *key) {
        json_object *body = json_object_object_get(data, "body");
        json_object *v = json_object_object_get(body, key);
        return v ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN) : "";
    }
};

// campaign and targets are raw fragments ending in a comma, placed before "package"; the HMI
// queries pass an empty campaign.
std::string query(const std::string &type, const std::string &campaign, const std::string &stage,
                  const std::string &policies, const std::string &targets = "") {
    return R"({"type":")" + type + R"(","body":{)" + campaign + targets +
           R"("package":{"name":"pkg-a","version":"2.0","type":"/ECU/A"},"reference":"41","scope":"campaign","stage":")" +
           stage + R"(","satisfied":false,"policies":)" + policies + "}}";
}
const std::string soc = R"([{"type":"QM7","blocks":[{"signal":"SOC","op":"GE","value":80}]}])";
const std::string campaign7 = R"("campaign":{"id":"7"},)";

TEST_F(bus_world, UpdateStageCheckLocksTheVehicleAndPolls) {
    start_agent();
    auto dm = listen("dm", "600");
    vehicle["SOC"] = 79.9;
    // SOC 79.9 against GE 80 is unsatisfied: the answer carries the retry time and no vehicle
    // control.
    ASSERT_EQ(send("dm", "group:policy-agent", query("orvix.policy-check-query", campaign7, "update", soc)), 0);
    ASSERT_TRUE(eventually([&] { return count(*dm, "orvix.policy-check-update") == 1; }, 120s)) << read_file(dm->out);
    auto answers = received(*dm, "orvix.policy-check-update");
    EXPECT_EQ(body_text(answers[0], "satisfied"), "false");
    EXPECT_EQ(body_text(answers[0], "expires-in"), R"({"milliseconds":45000})");
    EXPECT_EQ(body_text(answers[0], "policies"), R"([{"type":"SOC","state":"79.900000"}])");
    EXPECT_EQ(body_text(answers[0], "vehicle-control"), "false");
    EXPECT_EQ(body_text(answers[0], "package"), R"({"name":"pkg-a","version":"2.0","type":"\/ECU\/A"})");
    json_object_put(answers[0]);

    {
        std::lock_guard<std::mutex> lk(host_lock);
        vehicle["SOC"] = 80.0;
    }
    ASSERT_EQ(send("dm", "group:policy-agent", query("orvix.policy-check-query", campaign7, "update", soc)), 0);
    ASSERT_TRUE(eventually([&] { return count(*dm, "orvix.policy-check-update") == 2; }, 120s));
    answers = received(*dm, "orvix.policy-check-update");
    EXPECT_EQ(body_text(answers[1], "satisfied"), "true");
    // A satisfied update-stage answer expires in 3600000 ms and brings one lock action, 0.
    EXPECT_EQ(body_text(answers[1], "expires-in"), R"({"milliseconds":3600000})");
    EXPECT_EQ(body_text(answers[1], "vehicle-control"), "true");
    for (auto *o : answers)
        json_object_put(o);
    {
        std::lock_guard<std::mutex> lk(host_lock);
        EXPECT_EQ(lock_actions, std::vector<int>{0});
    }
    // The locked campaign's id is written to misc/pa_updating.
    EXPECT_EQ(read_file(dir + "/misc/pa_updating"), "7");
    // The poll runs every second (the interval the lock callback gave).
    EXPECT_TRUE(eventually([&] { return count(*dm, "orvix.query-updates") >= 2; }, 120s)) << read_file(dm->out);
    auto polls = received(*dm, "orvix.query-updates");
    ASSERT_FALSE(polls.empty());
    json_object *reply_id = json_object_object_get(polls[0], "reply-id");
    ASSERT_NE(reply_id, nullptr);
    // The poll's reply id must be at most 15 characters long.
    EXPECT_LE(strlen(json_object_get_string(reply_id)), 15u);
    for (auto *o : polls)
        json_object_put(o);
}

TEST_F(bus_world, HmiQueriesAndRefusedSenders) {
    start_agent();
    auto dm = listen("dm", "600");
    vehicle["SOC"] = 90;
    // A policy-check query from a peer outside the DM client is dropped; so is any text that mentions
    // orvix.sota-report, even in a field.
    ASSERT_EQ(send("other", "group:policy-agent", query("orvix.policy-check-query", campaign7, "update", soc)), 0);
    std::string sota = query("orvix.policy-check-query", campaign7, "update", soc);
    // Puts the refused type into the package name only, to show that a mention anywhere is enough
    // to drop the query.
    sota.replace(sota.find("pkg-a"), 5, "orvix.sota-report");
    ASSERT_EQ(send("dm", "group:policy-agent", sota), 0);
    ASSERT_EQ(send("ui", "group:policy-agent", query("orvix.hmi-policy-check-query", "", "update", soc)), 0);
    ASSERT_TRUE(eventually([&] { return count(*dm, "orvix.hmi-policy-check-update") == 1; }, 120s)) << read_file(dm->out);
    // The HMI query was sent last; once its answer is in, a count of 0 shows both earlier queries
    // were dropped.
    EXPECT_EQ(count(*dm, "orvix.policy-check-update"), 0u);
    auto a = received(*dm, "orvix.hmi-policy-check-update");
    EXPECT_EQ(body_text(a[0], "satisfied"), "true");
    json_object_put(a[0]);
    // Held to the end of the test, so connected and lock_actions are read under the lock.
    std::lock_guard<std::mutex> lk(host_lock);
    EXPECT_TRUE(lock_actions.empty());
    // The connection notifier heard of the peers by their bare names.
    for (const char *name : {"BROKER", "DM-CLIENT", "nodeagent-ui", "/ECU/X"})
        EXPECT_NE(std::find(connected.begin(), connected.end(), name), connected.end()) << name;
}

TEST_F(bus_world, VersionCheckConfirmedAndTimedOut) {
    handle.version_check = 1;
    start_agent();
    auto dm = listen("dm", "600");
    auto agent = listen("agent", "600");
    const std::string targets = R"("campaign":{"id":"7","targets":[{"package":{"name":"pkg-a","type":"/ECU/A"}}]},)";
    ASSERT_EQ(send("dm", "group:policy-agent", query("orvix.policy-check-query", targets, "download", "[]")), 0);
    ASSERT_TRUE(eventually([&] { return count(*agent, "orvix.policy-version-check-query") == 1; }, 120s));
    auto q = received(*agent, "orvix.policy-version-check-query");
    std::string id = json_object_get_string(json_object_object_get(q[0], "reply-id"));
    json_object_put(q[0]);
    EXPECT_EQ(id.size(), 24u);
    // The reply id goes through json-c so it is quoted correctly inside the answer text.
    json_object *quoted = json_object_new_string(id.c_str());
    std::string confirm = R"({"type":"orvix.policy-version-check-update","reply-to":)" +
                          std::string(json_object_to_json_string(quoted)) + R"(,"body":{"confirm-version":true}})";
    json_object_put(quoted);
    // The DM client cannot confirm for the update agent; the agent can.
    ASSERT_EQ(send("dm", "group:policy-agent", confirm), 0);
    // The DM client's copy was rejected on its sender, so the query is still pending when the
    // agent's identical answer arrives.
    ASSERT_EQ(send("agent", "group:policy-agent", confirm), 0);
    ASSERT_TRUE(eventually([&] { return count(*dm, "orvix.policy-check-update") == 1; }, 120s));
    auto a = received(*dm, "orvix.policy-check-update");
    EXPECT_EQ(body_text(a[0], "satisfied"), "true");
    json_object_put(a[0]);

    // Nobody answers: after 10 s the target fails.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(send("dm", "group:policy-agent", query("orvix.policy-check-query", targets, "download", "[]")), 0);
    ASSERT_TRUE(eventually([&] { return count(*dm, "orvix.policy-check-update") == 2; }, 120s));
    // The 10 s wait is checked with a second of slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    a = received(*dm, "orvix.policy-check-update");
    EXPECT_EQ(body_text(a[1], "satisfied"), "false");
    EXPECT_EQ(body_text(a[1], "policies"),
              R"([{"type":"\/ECU\/A","state":"0.000000","hmiCode":"pkg-a","error":"Update Agent doesn't have version details"}])");
    for (auto *o : a)
        json_object_put(o);
}

// The lock cycle on the bus: only the DM client's answer to the agent's own poll ends it; then the
// vehicle is unlocked, the file removed, and after the pause the ended campaign's queries are dropped.
TEST_F(bus_world, PollAnswersEndTheLock) {
    // A 20 s interval lets the test read a poll's reply id and answer it before the next poll
    // replaces it.
    poll_interval = 20;  // room to answer a poll before the next one, also on a busy machine
    start_agent();
    auto dm = listen("dm", "600");
    vehicle["SOC"] = 90;
    ASSERT_EQ(send("dm", "group:policy-agent", query("orvix.policy-check-query", campaign7, "update", soc)), 0);
    // Reply id of the most recent poll seen by the DM listener, or empty before the first poll.
    auto latest_poll = [&] {
        auto polls = received(*dm, "orvix.query-updates");
        std::string id = polls.empty() ? "" : json_object_get_string(json_object_object_get(polls.back(), "reply-id"));
        for (auto *o : polls)
            json_object_put(o);
        return id;
    };
    // The DM client's answer to poll id, reporting campaign 7 as no longer executing.
    auto ended = [&](const std::string &id) {
        return R"({"type":"orvix.query-updates","reply-to":")" + id +
               R"(","body":{"campaigns":[{"id":"7","executing":false,"targets":[{"package":{"name":"pkg-a","update-status":3}}]}]}})";
    };
    auto unlocked = [&] {
        std::lock_guard<std::mutex> lk(host_lock);
        return lock_actions.size() >= 2;
    };
    ASSERT_TRUE(eventually([&] { return !latest_poll().empty(); }, 120s)) << read_file(dm->out);
    // Another sender's answer, and the DM client's answer to another request, change nothing.
    ASSERT_EQ(send("other", "group:policy-agent", ended(latest_poll())), 0);
    ASSERT_EQ(send("dm", "group:policy-agent", ended("1")), 0);
    // Both wrong answers must leave the vehicle locked for the whole 300 ms window.
    EXPECT_FALSE(eventually(unlocked, 300ms));
    // The DM client's answer to the latest poll (asked again should a new poll have crossed it).
    for (int attempt = 0; attempt < 5 && !unlocked(); ++attempt) {
        ASSERT_EQ(send("dm", "group:policy-agent", ended(latest_poll())), 0);
        eventually(unlocked, 30s);
    }
    {
        std::lock_guard<std::mutex> lk(host_lock);
        // One lock and then one unlock, nothing more.
        EXPECT_EQ(lock_actions, (std::vector<int>{0, 2}));
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(dir + "/misc/pa_updating"); }, 120s));
    // After the pause: a query for the ended campaign gets nothing, the HMI's query behind it is answered.
    ASSERT_EQ(send("dm", "group:policy-agent", query("orvix.policy-check-query", campaign7, "update", soc)), 0);
    ASSERT_EQ(send("ui", "group:policy-agent", query("orvix.hmi-policy-check-query", "", "update", soc)), 0);
    ASSERT_TRUE(eventually([&] { return count(*dm, "orvix.hmi-policy-check-update") == 1; }, 120s));
    // Still 1: the new query for ended campaign 7 got no answer, while the HMI query sent after it
    // did.
    EXPECT_EQ(count(*dm, "orvix.policy-check-update"), 1u);
}

// rulesd as the host: values from its file, the lock callback with -M, the wake-up and mode callbacks.
TEST_F(bus_world, RulesdAnswersFromItsValueFile) {
    // rulesd takes its values from the file written above; the remaining flags pass the broker,
    // identity, the -M lock option, the data directory and a 45000 retry time.
    std::ofstream(dir + "/values") << "SOC=85.5\n";
    child rulesd({RULESD, "-u", url, "-k", identity, "-c", dir + "/values", "-M", "-d", dir, "-r", "45000"}, dir,
                 "rulesd");
    // rulesd prints the connected peer's name; the broker's line means it is on the bus.
    ASSERT_TRUE(eventually([&] { return read_file(rulesd.out).find("BROKER\n") != std::string::npos; }, 120s))
        << read_file(rulesd.out);
    auto dm = listen("dm", "600");
    auto agent = listen("agent", "600");
    const std::string soc90 = R"([{"type":"QM7","blocks":[{"stage":"download","signal":"SOC","op":"GE","value":90}]}])";
    const std::string other = R"([{"type":"QM7","blocks":[{"stage":"download","signal":"HV","op":"GE","value":1}]}])";
    ASSERT_EQ(send("dm", "group:policy-agent", query("orvix.policy-check-query", campaign7, "download", soc90)), 0);
    ASSERT_EQ(send("dm", "group:policy-agent", query("orvix.policy-check-query", campaign7, "download", other)), 0);
    ASSERT_TRUE(eventually([&] { return count(*dm, "orvix.policy-check-update") == 2; }, 120s)) << read_file(dm->out);
    auto a = received(*dm, "orvix.policy-check-update");
    EXPECT_EQ(body_text(a[0], "policies"), R"([{"type":"SOC","state":"85.500000"}])");
    // HV is not in the value file, so the second query cannot be satisfied.
    EXPECT_EQ(body_text(a[1], "satisfied"), "false") << "a key the file lacks";
    for (auto *o : a)
        json_object_put(o);

    ASSERT_EQ(send("dm", "group:policy-agent", query("orvix.policy-check-query", campaign7, "update", soc)), 0);
    ASSERT_TRUE(eventually([&] { return count(*dm, "orvix.policy-check-update") == 3; }, 120s));
    a = received(*dm, "orvix.policy-check-update");
    EXPECT_EQ(body_text(a[2], "satisfied"), "true");
    for (auto *o : a)
        json_object_put(o);
    std::string out = read_file(rulesd.out);
    EXPECT_NE(out.find("On before Policy Check\n"), std::string::npos);
    // The lock callback's output must appear in this order.
    EXPECT_NE(out.find("Vehicke Lock API called\nVehicle Locked successfully\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir + "/misc/pa_updating"), "7");

    // The instant time window must reach rulesd's wake-up callback with start 0.
    ASSERT_EQ(send("ui", "group:policy-agent", R"({"type":"orvix.time-window","body":{"instant":true}})"), 0);
    ASSERT_EQ(send("agent", "group:policy-agent",
                   R"({"type":"orvix.diagmode-query","reply-id":"d1","body":{"type":"FOTA_STATE","request-type":"R","timeout":5}})"),
              0);
    ASSERT_TRUE(eventually([&] { return count(*agent, "orvix.diagmode-query") == 1; }, 120s)) << read_file(agent->out);
    auto d = received(*agent, "orvix.diagmode-query");
    // rulesd answers the diagnostic mode query with state NORMAL, and its mode callback logs
    // FOTA_STATE.
    EXPECT_EQ(body_text(d[0], "state"), R"("NORMAL")");
    json_object_put(d[0]);
    out = read_file(rulesd.out);
    EXPECT_NE(out.find("On wake up callback: start: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("On mode Call back: FOTA_STATE\n"), std::string::npos) << out;

    // SIGINT must bring rulesd to a clean exit with status 0.
    kill(rulesd.pid, SIGINT);
    EXPECT_EQ(rulesd.wait_exit(120s), 0);
}

} // namespace
