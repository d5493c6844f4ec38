// Bad input from the management server during one campaign, through the real programs: cut and
// stalled downloads, refused alerts and reports, a companion cycle, unknown entries in the abort list,
// malformed policies, a campaign of 10,000 packages. The daemon keeps running through each, and what
// went wrong shows in the status records the server receives.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// The campaign every fault meets: two ROM packages for two agents (rom-b's download is the one broken).
const std::vector<e2e::package> rom_packages = {{"rom-a", "/ECU/ROM", "urn:e2e:rom-a:1", "2.4", 48 * 1024, ""},
                                                {"rom-b", "/ECU/ROM2", "urn:e2e:rom-b:1", "7.1", 96 * 1024, ""}};

// Whether any status the server took (an alert's message or a record's "error") holds text.
bool status_says(const std::string &statuses, const std::string &text) {
    for (const auto &s : e2e::read_statuses(statuses))
        if (s.message.find(text) != std::string::npos || s.record.find(text) != std::string::npos)
            return true;
    return false;
}

// How a campaign under a fault ends: every package installed (251), every package ended with a failure,
// or held (still waiting, the reason in its records).
enum class outcome { installed, failed, held };

// One fault: how it changes the campaign's script and the tree, how the campaign ends, and the update
// message a status of it must carry ("": none asked for).
struct fault {
    const char *label;
    std::function<void(e2e::campaign_script &)> script;
    std::function<void(e2e::unit &)> tree;
    outcome end;
    const char *message;
    // What else must hold once the campaign has ended (nothing: no check).
    std::function<void(e2e::unit &)> after{};
};

// gtest names a case by its label rather than by its bytes.
void PrintTo(const fault &f, std::ostream *os) { *os << f.label; }

const auto no_tree = [](e2e::unit &) {};

const fault faults[] = {
    // The first request of rom-b's download breaks after 20000 bytes; the next one resumes there.
    {"CutDownload", [](e2e::campaign_script &s) { s.packages[1].url_query = "cut=20000&first=1"; }, no_tree,
     outcome::installed, "Network error during download"},
    {"StalledDownload", [](e2e::campaign_script &s) { s.packages[1].url_query = "stall=20000&first=1"; },
     [](e2e::unit &u) { u.write_node("./DADiz/Config/DownloadReadTimeout", "int", "2000"); }, outcome::installed,
     "Network error during download"},
    // A download the server refuses: after its tries the package fails (451), not for good, and waits
    // for a later pass; the other package is installed.
    {"DownloadRefused", [](e2e::campaign_script &s) { s.packages[1].url_query = "status=404"; }, no_tree,
     outcome::held, "Download attempt returned HTTP code 404"},
    // Statuses as Generic Alerts; the first three messages that carry alerts get 500.
    {"AlertsRefused",
     [](e2e::campaign_script &s) {
         s.features = "escaped-node-path,latest-inst";
         s.fail_alerts = 3;
     },
     no_tree, outcome::installed, ""},
    {"ReportsRefused",
     [](e2e::campaign_script &s) { s.json = R"([{"name":"reports","method":"POST","fail":3,"fail_status":500}])"; },
     [](e2e::unit &u) { u.write_node("./DADiz/Config/ReportRetryDelaySec", "int", "1"); }, outcome::installed, ""},
    // Each master claims the other and itself.
    {"CompanionCycle",
     [](e2e::campaign_script &s) {
         s.companions["rom-a"] = R"(["rom-b", "rom-a"])";
         s.companions["rom-b"] = R"(["rom-a", "rom-b"])";
     },
     no_tree, outcome::installed, ""},
    // A companion nobody has, and names that are no text: the claiming master can never go, and the other
    // master, which claims it, neither.
    {"CompanionNobodyHas",
     [](e2e::campaign_script &s) {
         s.companions["rom-a"] = R"(["rom-b"])";
         s.companions["rom-b"] = R"([7, {"x":1}, "nobody"])";
     },
     no_tree, outcome::failed, "Dependency not met : component nobody, version any, pessimistic: TRUE"},
    {"UnknownEntriesInTheAbortList",
     [](e2e::campaign_script &s) { s.abort = {"4712", "urn:e2e:nobody:1", "", "urn:e2e:rom-a:2", "../../x"}; }, no_tree,
     outcome::installed, ""},
    {"PoliciesNotJson", [](e2e::campaign_script &s) { s.policies_text = "[{\"type\":\"TIME_WINDOW\","; }, no_tree,
     outcome::installed, ""},
    {"PoliciesNotAList", [](e2e::campaign_script &s) { s.policies_text = R"({"type":"TIME_WINDOW"})"; }, no_tree,
     outcome::installed, ""},
    // Elements that are no policy: the daemon skips them, the policy agent (handed the list as it
    // stands) declines, and the download waits for a satisfied policy.
    {"PolicyElementsOfTheWrongShape", [](e2e::campaign_script &s) { s.policies_text = R"([7, "x", {"type":9}])"; },
     no_tree, outcome::held, "Download policy response needed"},
    // Targets of 2000 and 10000 components in the package's Replace: refused (404), nothing of them made.
    {"DeepNodePaths",
     [](e2e::campaign_script &s) {
         for (int depth : {2000, 10000}) {
             std::string path = "Evil" + std::to_string(depth);
             for (int i = 1; i < depth; ++i)
                 path += "/d";
             s.nodes["rom-a"].push_back({path, "chr", "x"});
         }
     },
     no_tree, outcome::installed, "",
     [](e2e::unit &u) {
         EXPECT_TRUE(e2e::file_has(u.daemon_log, "has more than 64 components or 2048 bytes"));
         EXPECT_TRUE(e2e::file_has(u.daemon_log, "Failed processing cmd Replace"));
         for (const char *top : {"Evil2000", "Evil10000"})
             EXPECT_NE(access((u.tree + "/FUMO/rom-a/Ext/" + top).c_str(), F_OK), 0) << top;
         // The Status of the package's Replace, as the server got it (the message is kept whole in the record).
         EXPECT_TRUE(e2e::file_has(u.record, "<Data>404</Data>"));
     }},
};

struct faulty_campaign : ::testing::TestWithParam<fault> {
    e2e::unit unit;
    // The faults are the server's: every message of the agents was one the daemon takes.
    void TearDown() override { EXPECT_EQ(unit.unexpected_refusals(), std::vector<std::string>{}); }
};

// Every package's last status record says it ended (and its campaign), with 251 when installed; with
// statuses as Generic Alerts, an alert 251 of every package.
bool ended(const e2e::unit &unit, const std::vector<e2e::package> &packages, bool installed) {
    const auto all = e2e::read_statuses(unit.statuses);
    const auto last = e2e::last_records(unit.arrivals);
    for (const auto &p : packages) {
        bool done = false;
        for (const auto &s : all)
            done |= installed && s.kind == "alert" && s.correlator == p.correlator && s.code == "251";
        const auto it = last.find(p.correlator);
        if (!done && it != last.end())
            done = e2e::json_member(it->second, "ended") == "true" &&
                   e2e::json_member(it->second, "campaignEnded") == "true" &&
                   (!installed || e2e::json_member(it->second, "updateState") == "251");
        if (!done)
            return false;
    }
    return true;
}

TEST_P(faulty_campaign, TheDaemonKeepsRunningAndReportsWhatWentWrong) {
    if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
        GTEST_SKIP() << e2e::kEngineMissing;
    const fault &f = GetParam();
    e2e::campaign_script script;
    script.packages = rom_packages;
    f.script(script);
    ASSERT_NO_THROW(unit.start_broker());
    ASSERT_NO_THROW(unit.start_server(script));
    ASSERT_NO_THROW(unit.write_tree());
    ASSERT_NO_THROW(f.tree(unit));
    ASSERT_NO_THROW(unit.start_romflasher("rom-a", "/ECU/ROM"));
    ASSERT_NO_THROW(unit.start_romflasher("rom-b", "/ECU/ROM2"));
    ASSERT_NO_THROW(unit.start_rulesd());
    ASSERT_NO_THROW(unit.start_panelapp());
    unit.start_daemon();
    if (*f.message) {
        EXPECT_TRUE(e2e::eventually([&] { return status_says(unit.statuses, f.message); }, 300s))
            << f.message << "\n" << unit.diagnostics();
    }
    if (f.end != outcome::held) {
        EXPECT_TRUE(e2e::eventually([&] { return ended(unit, script.packages, f.end == outcome::installed); },
                                    600s))
            << unit.diagnostics();
    } else {
        EXPECT_FALSE(ended(unit, script.packages, false)) << unit.diagnostics();
    }
    if (script.packages[1].url_query.find("=20000&first=1") != std::string::npos) {
        // The broken download went on from the bytes it had, not from the start.
        std::string last_range = "(none)";
        for (const auto &r : e2e::read_requests(unit.record))
            if (r.path == "/dl/4711-rom-b-7.1.bin")
                last_range = r.range;
        EXPECT_EQ(last_range, "bytes=20000-") << e2e::read_file(unit.record);
    }
    if (f.after)
        f.after(unit);
    EXPECT_TRUE(unit.daemon->running()) << unit.diagnostics();
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(server, faulty_campaign, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<fault> &info) { return std::string(info.param.label); });

// A campaign of 10,000 packages in one OMA-DM session (about 19 MB of commands, 80,000 nodes): the
// daemon takes the whole session, keeps running while its update task builds the packages' records,
// and every package is in the tree. The unit lives on tmpfs, where the tree's synchronous saves cost
// no disk writes. The daemon is killed at the end: a Ctrl-C lets the running update task finish first,
// which for 10,000 packages takes minutes.
TEST(huge_campaign, TenThousandPackages) {
    if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
        GTEST_SKIP() << e2e::kEngineMissing;
    e2e::unit unit("/dev/shm");
    e2e::campaign_script script;
    script.sign = false;
    for (int i = 0; i < 10000; ++i) {
        char name[32], correlator[48];
        std::snprintf(name, sizeof name, "pkg-%05d", i);
        std::snprintf(correlator, sizeof correlator, "urn:e2e:pkg-%05d:1", i);
        script.packages.push_back({name, "/ECU/ROM", correlator, "1.0", 64, ""});
    }
    ASSERT_NO_THROW(unit.start_broker());
    ASSERT_NO_THROW(unit.start_server(script));
    ASSERT_NO_THROW(unit.write_tree());
    // Far more commands than the default bound of one message: a product with campaigns this large
    // raises the setting.
    unit.write_node("./DADiz/Config/OMAMaxCommands", "int", "1000000");
    unit.write_node("./DADiz/Config/OMAMaxReplySize", "int", "268435456");
    ASSERT_NO_THROW(unit.start_romflasher("rom", "/ECU/ROM"));
    unit.start_daemon();
    // Minutes under the sanitizers on a busy machine: the bounds only end a hung daemon.
    ASSERT_TRUE(e2e::eventually([&] { return e2e::file_has(unit.daemon_log, "(OMA exchange completed)"); }, 1200s))
        << unit.diagnostics();
    ASSERT_TRUE(e2e::eventually([&] { return e2e::file_has(unit.daemon_log, "Building update context for pkg-"); }, 600s))
        << unit.diagnostics();
    EXPECT_TRUE(unit.daemon->running()) << unit.diagnostics();
    EXPECT_EQ(unit.daemon->kill9(), 128 + SIGKILL);
    for (const char *name : {"pkg-00000", "pkg-04711", "pkg-09999"}) {
        const std::string fumo = std::string("./FUMO/") + name + "/Ext/";
        EXPECT_EQ(unit.node(fumo + "Type"), "/ECU/ROM") << name;
        EXPECT_EQ(unit.node(fumo + "Versions/1.0/EncryptionMethod"), "AES/CTR/NoPadding") << name;
    }
    EXPECT_EQ(unit.unexpected_refusals(), std::vector<std::string>{});
}

}  // namespace
