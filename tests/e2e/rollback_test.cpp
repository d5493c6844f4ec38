// An atomic pair of ROM packages where one member's install fails with no retry left: the daemon rolls
// the whole set back, each agent installs its rollback version, and both confirmations say so.
#include <stdlib.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::file_has;
using e2e::read_file;

// A package of the atomic pair: linked to its partner, with a rollback version the server serves too
// (downloaded with the target, so that the agent can go back to it).
e2e::package atomic_member(e2e::campaign_script &script, const std::string &name, const std::string &type,
                           const std::string &version, const std::string &rollback, const std::string &partner) {
    e2e::package p{name, type, "urn:e2e:" + name + ":1", version, 48 * 1024, ""};
    script.versions.push_back({name, type, p.correlator, rollback, 32 * 1024, ""});
    script.nodes[name] = {
        {"Versions/" + version + "/Rollback", "chr", "DOWNLOAD", true},
        {"State/RollbackTo", "chr", "[\"" + rollback + "\"]", true},
        {"State/RetriesLeft", "int", "1", false},  // the first failure is the last
        {"State/Atomic2", "chr", "{\"" + partner + "\":\"urn:e2e:" + partner + ":1\"}", false},
    };
    return p;
}

// The confirm-update the daemon sent for a package (its log line), or "".
std::string confirmation(const std::string &log, const std::string &package) {
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);)
        if (line.find("BUS SND") != std::string::npos && line.find("\"type\":\"orvix.confirm-update\"") != std::string::npos &&
            line.find("\"name\":\"" + package + "\"") != std::string::npos)
            return line;
    return "";
}

TEST(rollback, AnAtomicPairRollsBackWhenOneMemberFailsTerminally) {
    if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
        GTEST_SKIP() << e2e::kEngineMissing;
    e2e::campaign_script script;
    script.packages = {
        atomic_member(script, "rom-a", "/ECU/ROM", "2.4", "2.3", "rom-b"),
        atomic_member(script, "rom-b", "/ECU/ROM2", "7.1", "7.0", "rom-a"),
    };
    e2e::unit unit;
    ASSERT_NO_THROW(unit.start_broker());
    ASSERT_NO_THROW(unit.start_server(script));
    ASSERT_NO_THROW(unit.write_tree());
    // -F: an agent told to roll back installs the rollback version and reports it.
    ASSERT_NO_THROW(unit.start_romflasher("rom-a", "/ECU/ROM", {"-F"}, {}));
    // rom-b's install of 7.1 fails (its rollback install does not); with RetriesLeft 1 that failure is final.
    ASSERT_NO_THROW(unit.start_romflasher("rom-b", "/ECU/ROM2", {"-F"}, {"AGENTCORE_FAIL_INSTALL=rom-b"}));
    ASSERT_NO_THROW(unit.start_rulesd());
    ASSERT_NO_THROW(unit.start_panelapp());
    unit.start_daemon();

    // Each record ends with its package back at the rollback version.
    auto rolled_back = [&] {
        const auto last = e2e::last_records(unit.arrivals);
        for (const auto &[name, version] : {std::pair<std::string, std::string>{"rom-a", "2.3"}, {"rom-b", "7.0"}}) {
            const auto it = last.find("urn:e2e:" + name + ":1");
            if (it == last.end() || e2e::json_member(it->second, "ended") != "true" ||
                e2e::json_member(it->second, "campaignEnded") != "true" ||
                e2e::json_member(it->second, "reportedVersion") != version)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(e2e::eventually(rolled_back, 600s)) << unit.diagnostics();
    // rom-b's failure reached the server, and each last record names the version rolled back to.
    bool failure = false;
    for (const auto &s : e2e::read_statuses(unit.statuses))
        failure |= s.correlator == "urn:e2e:rom-b:1" && s.code == "451" && s.message.find("AGENTCORE_FAIL_INSTALL") != std::string::npos;
    EXPECT_TRUE(failure) << read_file(unit.statuses);
    const auto last = e2e::last_records(unit.arrivals);
    EXPECT_EQ(e2e::json_member(last.at("urn:e2e:rom-a:1"), "rollback"), "2.3");
    EXPECT_EQ(e2e::json_member(last.at("urn:e2e:rom-b:1"), "rollback"), "7.0");
    for (const auto &[name, version] : {std::pair<std::string, std::string>{"rom-a", "2.3"}, {"rom-b", "7.0"}}) {
        SCOPED_TRACE(name);
        const std::string line = confirmation(unit.daemon_log, name);
        EXPECT_NE(line.find("\"rollback\":true"), std::string::npos) << line << "\n" << unit.diagnostics();
        EXPECT_TRUE(std::regex_search(read_file(unit.daemon_log),
                                      std::regex("<" + name + ":[^>]*> .*ROLLBACK-COMPLETED")))
            << unit.diagnostics();
        // The agent installed the rollback version and set it as its version.
        EXPECT_TRUE(file_has(unit.dir + "/" + name + ".err", "confirm-update " + name + " " + version))
            << read_file(unit.dir + "/" + name + ".err");
    }
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
    EXPECT_EQ(unit.unexpected_refusals(), std::vector<std::string>{});
}

}  // namespace
