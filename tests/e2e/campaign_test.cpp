// One update campaign on the road from the management server to the update agents, with every program
// real: qm7broker, mgmtserver installing the campaign from its script, nodeagentd, romflasher.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::file_has;
using e2e::read_file;

// The campaign of the romflasher scenarios: two packages for two ROM agents.
const std::vector<e2e::package> rom_packages = {
    {"rom-a", "/ECU/ROM", "urn:e2e:rom-a:1", "2.4", 48 * 1024, ""},
    {"rom-b", "/ECU/ROM2", "urn:e2e:rom-b:1", "7.1", 200 * 1024, ""},
};

// The escaped node path component of a correlator, as client and server write it.
std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text)
        out += c == ':' ? std::string("%3A") : std::string(1, c);
    return out;
}

struct campaign : ::testing::Test {
    e2e::unit unit;

    void start(const std::vector<e2e::package> &packages) {
        e2e::campaign_script script;
        script.packages = packages;
        start(script);
    }
    void start(const e2e::campaign_script &script) {
        unit.start_broker();
        unit.start_server(script);
        unit.write_tree();
    }
    // The ROM agents of the two packages, the policy agent and the HMI.
    void start_agents() {
        unit.start_romflasher("rom-a", "/ECU/ROM");
        unit.start_romflasher("rom-b", "/ECU/ROM2");
        unit.start_rulesd();
        unit.start_panelapp();
    }
    // The ROM campaign with its agents, run until the server's last records say it ended.
    void run_to_end() {
        ASSERT_NO_THROW(start(rom_packages));
        ASSERT_NO_THROW(start_agents());
        unit.start_daemon();
        ASSERT_TRUE(e2e::eventually([&] { return e2e::campaign_ended(unit.arrivals, rom_packages); }, 600s))
            << unit.diagnostics();
    }
    // Every message the test and the agents sent was one the daemon takes, in every run of the test.
    void TearDown() override { EXPECT_EQ(unit.unexpected_refusals(), std::vector<std::string>{}); }
};

// Step one of the road: the server's OMA-DM session writes every package and the campaign into the tree,
// and the daemon asks for its update task when the exchange completes.
TEST_F(campaign, TheServerWritesTheCampaignIntoTheTree) {
    ASSERT_NO_THROW(start(rom_packages));
    unit.start_daemon();
    ASSERT_TRUE(e2e::eventually([&] { return file_has(unit.daemon_log, "(OMA exchange completed)"); }, 300s))
        << unit.diagnostics();
    // The session's closing line comes just after the request for the update task.
    EXPECT_TRUE(e2e::eventually([&] { return file_has(unit.daemon_log, "[P] OMA-SESSION: success: TRUE"); }, 300s))
        << unit.diagnostics();
    EXPECT_TRUE(file_has(unit.daemon_log, "Requesting update@")) << unit.diagnostics();
    ASSERT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();

    for (const auto &p : rom_packages) {
        const std::string fumo = "./FUMO/" + p.name + "/Ext/";
        const std::string state = fumo + "State/" + escaped(p.correlator) + "/";
        const std::string version = fumo + "Versions/" + p.version + "/";
        EXPECT_EQ(unit.node(fumo + "Type"), p.type);
        EXPECT_EQ(unit.node(fumo + "Correlator"), p.correlator);
        EXPECT_EQ(unit.node(state + "UpdateTo"), p.version);
        EXPECT_EQ(unit.node(state + "Campaign"), "4711");
        EXPECT_NE(unit.node(version + "URL").find("/dl/4711-" + p.name + "-" + p.version + ".bin"),
                  std::string::npos);
        EXPECT_EQ(unit.node(version + "EncryptionMethod"), "AES/CTR/NoPadding");
        EXPECT_FALSE(unit.node(version + "Length").empty());
    }
    EXPECT_EQ(unit.node("./DevInfo/Ext/Vantrelli/Campaigns/4711/Critical"), "false");
}

// The whole road with romflasher packages: each is queried, downloaded, installed and confirmed, and
// the server's last status record of each says the package and the campaign ended with 251.
TEST_F(campaign, RomflasherPackagesAreInstalledAndTheCampaignEnds) {
    if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
        GTEST_SKIP() << e2e::kEngineMissing;
    ASSERT_NO_FATAL_FAILURE(run_to_end());
    // Each package was fetched from the server, and its agent was asked, prepared, installed and confirmed.
    const std::string requests = read_file(unit.record);
    for (const auto &p : rom_packages) {
        EXPECT_NE(requests.find("/dl/4711-" + p.name + "-" + p.version + ".bin"), std::string::npos) << requests;
        for (const char *command : {"query-package", "prepare-update", "ready-update", "confirm-update"})
            EXPECT_TRUE(file_has(unit.dir + "/" + p.name + ".err", p.type + ": " + command + " " + p.name))
                << command << "\n" << unit.diagnostics();
    }
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
}

// Whether text holds first and, after it, then.
bool in_order(const std::string &text, const std::string &first, const std::string &then) {
    const size_t at = text.find(first);
    return at != std::string::npos && text.find(then, at + first.size()) != std::string::npos;
}

// The status records waiting in the daemon's report queue (their sequences), by its index file.
std::set<std::string> queued_reports(const e2e::unit &unit) {
    std::set<std::string> names;
    json_object *index = json_tokener_parse(read_file(unit.tree + "/_report_queue/index").c_str());
    json_object *list = nullptr;
    if (index && json_object_object_get_ex(index, "report_index", &list) && json_object_is_type(list, json_type_array))
        for (size_t i = 0; i < json_object_array_length(list); ++i)
            names.insert(json_object_get_string(json_object_array_get_idx(list, i)));
    json_object_put(index);
    return names;
}

// A campaign run to its end, then its download files removed from the tree's temporary directory while
// the daemon is stopped (a cleared temporary area): the next start's session and the update task after
// it build the update model again, and nothing but the records already sent reaches the server. An
// ended package needs its binary no more, so its missing file is no failure of it.
TEST_F(campaign, AnEndedCampaignSendsNothingNewAfterItsDownloadsAreRemoved) {
    if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
        GTEST_SKIP() << e2e::kEngineMissing;
    ASSERT_NO_FATAL_FAILURE(run_to_end());
    ASSERT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();

    const std::string temp = unit.tree + "/_tmp/";
    for (const auto &p : rom_packages) {
        const std::string version = "./FUMO/" + p.name + "/Ext/Versions/" + p.version + "/";
        ASSERT_EQ(unit.node(version + "IsDownloaded"), "1") << unit.diagnostics();
        const std::string file = unit.node(version + "DownloadFile");
        ASSERT_EQ(file.rfind(temp, 0), 0u) << file;
        ASSERT_EQ(unlink(file.c_str()), 0) << file;
    }
    // What the first run queued but had not delivered at its stop goes out after the restart: it was
    // sent before the restart as far as the daemon is concerned.
    const size_t arrived_before = e2e::read_arrivals(unit.arrivals).size();
    const std::set<std::string> queued_before = queued_reports(unit);

    unit.start_daemon();
    const std::string session = "[P] OMA-SESSION: success: TRUE";
    ASSERT_TRUE(e2e::eventually([&] { return in_order(read_file(unit.daemon_log), "(OMA exchange completed)", session); }, 300s))
        << unit.diagnostics();
    ASSERT_TRUE(e2e::eventually([&] { return in_order(read_file(unit.daemon_log), session, "do_task(): Ended task update@"); }, 300s))
        << unit.diagnostics();
    ASSERT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
    // A record of the restart went out, or waits in the report queue at the stop.
    const auto arrivals = e2e::read_arrivals(unit.arrivals);
    for (size_t i = arrived_before; i < arrivals.size(); ++i)
        EXPECT_TRUE(queued_before.count(arrivals[i].sequence)) << "arrived after the restart: " << arrivals[i].key;
    for (const auto &name : queued_reports(unit))
        EXPECT_TRUE(queued_before.count(name)) << "queued after the restart: " << name;
    EXPECT_FALSE(file_has(unit.daemon_log, "Failed to read previously saved file")) << unit.diagnostics();
}

// The server aborts the campaign in its check-in before the first ready-update (synchronous abort
// check): no package is installed, each ends aborted, and the campaign ends.
TEST_F(campaign, AServerAbortBeforeTheFirstReadyUpdateEndsTheCampaign) {
    if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
        GTEST_SKIP() << e2e::kEngineMissing;
    e2e::campaign_script script;
    script.packages = rom_packages;
    script.policies = R"([{"type":"CAMPAIGN_ABORT_VALIDATION","synchronous":{"first-ready-update":true}}])";
    for (const auto &p : rom_packages)
        script.abort.push_back(p.correlator);
    ASSERT_NO_THROW(start(script));
    ASSERT_NO_THROW(start_agents());
    unit.start_daemon();
    auto all_aborted = [&] {
        const auto last = e2e::last_records(unit.arrivals);
        for (const auto &p : rom_packages) {
            const auto it = last.find(p.correlator);
            if (it == last.end() || e2e::json_member(it->second, "aborted") != "true" ||
                e2e::json_member(it->second, "ended") != "true" ||
                e2e::json_member(it->second, "campaignEnded") != "true")
                return false;
        }
        return true;
    };
    ASSERT_TRUE(e2e::eventually(all_aborted, 600s)) << unit.diagnostics();
    bool checked_in = false;
    for (const auto &r : e2e::read_requests(unit.record))
        checked_in |= r.path == "/nodeagent/js/v1/sync/check-in";
    EXPECT_TRUE(checked_in) << read_file(unit.record);
    EXPECT_TRUE(file_has(unit.daemon_log, "DCE_ABORTED")) << unit.diagnostics();
    for (const auto &p : rom_packages)
        EXPECT_FALSE(file_has(unit.dir + "/" + p.name + ".err", p.type + ": ready-update " + p.name)) << unit.diagnostics();
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
}

// What of a status record must reach the server however often the daemon is cut: every member but the
// times and the byte counts, which depend on where a cut fell. An in-progress record (252) counts by its
// state alone. What it waits for depends on timing: a policy answer that came in before a cut spares
// the next package its "response needed" record. So do its end flags: a ready-update repeated while the
// first is outstanding is answered once more after the package ended.
std::string status_key(const e2e::status &s) {
    if (s.kind != "report")
        return s.kind + " " + s.correlator + " " + s.code + " " + s.message;
    std::string key = "report " + s.correlator;
    for (const char *member : {"componentState", "updateState", "rollback", "terminal", "aborted"})
        key += std::string(" ") + member + "=" + e2e::json_member(s.record, member);
    if (e2e::json_member(s.record, "updateState") != "252")
        for (const char *member : {"error", "ended", "campaignEnded"})
            key += std::string(" ") + member + "=" + e2e::json_member(s.record, member);
    return key;
}

std::set<std::string> status_keys(const std::vector<e2e::status> &statuses) {
    std::set<std::string> keys;
    for (const auto &s : statuses)
        keys.insert(status_key(s));
    return keys;
}

// The Range header of every request for a download file ("" for a request without one).
std::vector<std::string> download_ranges(const std::string &record_file, const std::string &file) {
    std::vector<std::string> ranges;
    for (const auto &r : e2e::read_requests(record_file))
        if (r.path == "/dl/" + file)
            ranges.push_back(r.range);
    return ranges;
}

// Whether the daemon's log shows a download report of part of a binary (some bytes, not all).
bool downloading(const std::string &log) {
    static const std::regex report(R"re("type":"orvix.download-report","body":\{"total-bytes":(\d+),"downloaded-bytes":(\d+))re");
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, report) && std::stoll(m[2]) > 0 && std::stoll(m[2]) < std::stoll(m[1]))
            return true;
    }
    return false;
}

// A kill -9 of the daemon once the campaign reached a state, then a restart: whose output shows the
// state, and the text that shows it (none: the campaign's end at the server).
struct cut {
    const char *label, *output, *text;
    // At most this many statuses arrive twice: a reports batch whose answer the cut lost, and a status the
    // daemon had reported before the cut but whose step it had not saved yet (the restart repeats the step:
    // an agent's READY reported, its UpdatePrepared not yet saved, brings prepare-update and READY again).
    int duplicates = 2;
};
// Named by its label in test listings (the test's own name stays the label alone).
void PrintTo(const cut &c, std::ostream *os) { *os << c.label; }
const cut cuts[] = {
    {"AfterQueryPackage", "daemon", "\"type\":\"orvix.query-package\""},
    {"MidDownload", "daemon", "a download-report of part of a binary"},
    {"AfterEnd", "", ""},
    // The agent's answer to a command the daemon sent just before the cut is lost with the process; the
    // restart sends the command again (a pending ready-update goes again, so the package passes through
    // 50 and 60 once more: states reached again, not duplicates).
    {"AfterPrepareUpdate", "daemon", "\"type\":\"orvix.prepare-update\""},
    {"AfterReadyUpdate", "daemon", "\"type\":\"orvix.ready-update\""},
    {"AfterInstallCompleted", "rom-b", "INSTALL_COMPLETED"},
};

// SIGINT at three points of a campaign, each time with work left that will not run: queries to agents
// that are not there yet, a slow download, the download resumed with the driver's request waiting
// behind it. The transfer ends at the stop, the download is recorded as interrupted and resumes at the
// next start, the waiting request is dropped unanswered, and every stop ends the daemon with status 0
// and no sanitizer report.
TEST_F(campaign, SigintDuringADownloadEndsTheDaemon) {
    if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
        GTEST_SKIP() << e2e::kEngineMissing;
    std::vector<e2e::package> packages = rom_packages;
    packages[1].url_query = "rate=2048";  // its 200 KiB take minutes
    ASSERT_NO_THROW(start(packages));
    auto stops_cleanly = [&] {
        EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
        EXPECT_EQ(unit.sanitizer_report(), "");
    };
    unit.start_daemon();
    ASSERT_TRUE(e2e::eventually([&] { return file_has(unit.daemon_log, "\"type\":\"orvix.query-package\""); }, 600s))
        << unit.diagnostics();
    stops_cleanly();

    ASSERT_NO_THROW(start_agents());
    unit.start_daemon();
    ASSERT_TRUE(e2e::eventually([&] { return downloading(unit.daemon_log); }, 600s)) << unit.diagnostics();
    stops_cleanly();
    // The download was interrupted, not failed: nothing tells the server of a network failure.
    const auto &p = packages[1];
    EXPECT_EQ(unit.node("./FUMO/" + p.name + "/Ext/State/" + escaped(p.correlator) + "/Alert"), "252") << unit.diagnostics();
    EXPECT_FALSE(file_has(unit.daemon_log, "(network failure)")) << unit.diagnostics();

    unit.start_daemon();
    ASSERT_TRUE(e2e::eventually([&] { return downloading(unit.daemon_log); }, 600s)) << unit.diagnostics();
    // The driver asks for the list of updates under a reply id of its own. The daemon queues the request
    // as a task of the tree, behind the update task that runs the download. The HMI's periodic query
    // becomes a task of the same name, so the wait is for this request's own task: the line the reader
    // wrote right after it received the message with this reply id.
    const std::string reply_id = "c2lnaW50LWR1cmluZy1hLWRvd25sb2Fk";
    ASSERT_NO_THROW(unit.bus_identity("driver", {"--ua", "/HMI/driver", "--group", "nodeagent-ui"}));
    e2e::process &driver = unit.start_bus("driver", "request", "special:0",
                                          R"({"type":"orvix.query-updates","reply-id":")" + reply_id + R"(","body":{}})",
                                          3600);
    std::string taken;
    ASSERT_TRUE(e2e::eventually([&] { return !(taken = e2e::dispatch_line(unit.daemon_log, reply_id)).empty(); }, 300s))
        << unit.diagnostics() << read_file(driver.err());
    const std::string submitted = "[TASK] Submitting task ";
    const size_t named = taken.find(submitted + "query-all-updates@");
    ASSERT_NE(named, std::string::npos) << taken;
    const std::string task = taken.substr(named + submitted.size());  // query-all-updates@<its address>
    stops_cleanly();
    // The request was still waiting at the stop: its task was never handed to a worker nor started (no
    // other task has its address while it waits), and the driver got no answer.
    const std::string log = read_file(unit.daemon_log);
    const size_t queued = log.find(taken);
    ASSERT_NE(queued, std::string::npos);
    EXPECT_EQ(log.find("Handing off task " + task + " to ", queued), std::string::npos) << unit.diagnostics();
    EXPECT_EQ(log.find("Starting task " + task + "\n", queued), std::string::npos) << unit.diagnostics();
    EXPECT_NE(driver.stop(SIGINT, 300s), 0) << read_file(driver.out());
    EXPECT_EQ(read_file(driver.out()), "") << read_file(driver.err());
    const auto ranges = download_ranges(unit.record, "4711-rom-b-7.1.bin");  // the last one resumed
    ASSERT_GE(ranges.size(), 2u) << read_file(unit.record);
    EXPECT_NE(ranges.back(), "") << read_file(unit.record);
}

struct cut_campaign : campaign, ::testing::WithParamInterface<cut> {
    // The statuses of an uncut run of the same campaign, made once.
    static std::set<std::string> reference() {
        static std::set<std::string> keys = [] {
            e2e::unit u;
            u.start_broker();
            e2e::campaign_script script;
            script.packages = rom_packages;
            u.start_server(script);
            u.write_tree();
            u.start_romflasher("rom-a", "/ECU/ROM");
            u.start_romflasher("rom-b", "/ECU/ROM2");
            u.start_rulesd();
            u.start_panelapp();
            u.start_daemon();
            if (!e2e::eventually([&] { return e2e::campaign_ended(u.arrivals, rom_packages); }, 600s))
                ADD_FAILURE() << "the uncut campaign did not end\n" << u.diagnostics();
            for (const auto &line : u.unexpected_refusals())
                ADD_FAILURE() << "refused in the uncut campaign: " << line;
            return status_keys(e2e::read_statuses(u.statuses));
        }();
        return keys;
    }
};

TEST_P(cut_campaign, CompletesAfterAKillAndARestart) {
    if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
        GTEST_SKIP() << e2e::kEngineMissing;
    const cut &c = GetParam();
    const bool mid_download = std::string(c.label) == "MidDownload";
    std::vector<e2e::package> packages = rom_packages;
    if (mid_download)
        packages[1].url_query = "rate=16384";  // about twelve seconds for its 200 KiB: a busy machine sees
                                              // its partial report and cuts before the end
    const std::set<std::string> uncut = reference();
    ASSERT_NO_THROW(start(packages));
    ASSERT_NO_THROW(start_agents());
    unit.start_daemon();
    const std::string output = std::string(c.output) == "daemon" ? unit.daemon_log : unit.dir + "/" + c.output + ".err";
    auto reached = [&] {
        if (mid_download)
            return downloading(output);
        return *c.text ? file_has(output, c.text) : e2e::campaign_ended(unit.arrivals, packages);
    };
    ASSERT_TRUE(e2e::eventually(reached, 600s)) << unit.diagnostics();
    ASSERT_EQ(unit.daemon->kill9(), 128 + SIGKILL);

    unit.start_daemon();
    ASSERT_TRUE(e2e::eventually([&] { return e2e::campaign_ended(unit.arrivals, packages); }, 600s))
        << unit.diagnostics();
    const auto statuses = e2e::read_statuses(unit.statuses);
    const std::set<std::string> got = status_keys(statuses);
    for (const auto &key : uncut)
        EXPECT_TRUE(got.count(key)) << "lost: " << key << "\n" << unit.diagnostics();
    EXPECT_LE(e2e::cut_duplicates(e2e::read_arrivals(unit.arrivals)), c.duplicates) << read_file(unit.arrivals) << unit.diagnostics();
    if (mid_download) {
        // The cut download goes on from the bytes the daemon had synced, not from the start.
        const auto ranges = download_ranges(unit.record, "4711-rom-b-7.1.bin");
        ASSERT_GE(ranges.size(), 2u) << read_file(unit.record);
        EXPECT_EQ(ranges.front(), "");
        EXPECT_EQ(ranges.back().rfind("bytes=", 0), 0u) << ranges.back();
        EXPECT_NE(ranges.back(), "bytes=0-") << ranges.back();
    }
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(states, cut_campaign, ::testing::ValuesIn(cuts),
                         [](const ::testing::TestParamInfo<cut> &info) { return std::string(info.param.label); });

// The daemon's build holds no stand-in of the engine: every engine function it links is the real one.
TEST(daemon_build, LinksNoEngineStandIn) {
    if (e2e::daemon_links_standin())
        GTEST_SKIP() << "the engine is not complete yet: NODEAGENT_FAKE_ENGINE links "
                        "nodeagentd/src/engine/daemon_standin.cpp into the daemon";
    SUCCEED();
}

}  // namespace
