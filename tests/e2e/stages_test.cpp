// The stages where a campaign waits for somebody else on the unit, with every program real: the policy
// agent holding the update stage until a vehicle value changes, the driver postponing and then giving the
// download consent, and the windows in which a user-controlled or a booked installation runs.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::file_has;
using e2e::read_file;

const e2e::package rom = {"rom-a", "/ECU/ROM", "urn:e2e:rom-a:1", "2.4", 48 * 1024, ""};

// Lines of a file that hold text.
int count_of(const std::string &path, const std::string &text) {
    const std::string all = read_file(path);
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++n;
    return n;
}

// Whether the server took a status record of the package whose update message begins with text.
bool recorded(const std::string &statuses, const std::string &correlator, const std::string &text) {
    for (const auto &s : e2e::read_statuses(statuses))
        if (s.kind == "report" && s.correlator == correlator && s.message.rfind(text, 0) == 0)
            return true;
    return false;
}

struct stages : ::testing::Test {
    e2e::unit unit;
    e2e::campaign_script script;

    void SetUp() override {
        if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
            GTEST_SKIP() << e2e::kEngineMissing;
        script.packages = {rom};
    }
    void start() {
        unit.start_broker();
        unit.start_server(script);
        unit.write_tree();
        unit.start_romflasher(rom.name, rom.type);
    }
    bool ended(std::chrono::milliseconds bound = 120s) {
        return e2e::eventually([&] { return e2e::campaign_ended(unit.statuses, script.packages); }, bound);
    }
    std::string agent_log() const { return unit.dir + "/" + rom.name + ".err"; }
    bool agent_got(const char *command) const {
        return file_has(agent_log(), rom.type + ": " + command + " " + rom.name);
    }
};

// The campaign asks for a state of charge of 90 before its update stage; rulesd reads 85 from its QM7
// source and declines, again on every retry, and the package waits before its ready-update. Once the
// value reads 95 the next check passes and the campaign goes on to its end.
TEST_F(stages, ThePolicyAgentHoldsTheUpdateStageUntilItsValueChanges) {
    script.policies = R"([{"type":"QM7","blocks":[{"stage":"update","signal":"SOC","op":"GE","value":90}]}])";
    ASSERT_NO_THROW(start());
    ASSERT_NO_THROW(unit.start_rulesd("SOC=85.5\n", {"-i", "-r", "1000"}));
    ASSERT_NO_THROW(unit.start_panelapp());
    unit.start_daemon();

    const std::string rulesd = unit.dir + "/rulesd.out";
    ASSERT_TRUE(e2e::eventually([&] { return count_of(rulesd, "Policy Failed: 85.500000 GE 90.000000") >= 2; }, 120s))
        << unit.diagnostics() << read_file(rulesd);
    EXPECT_TRUE(file_has(unit.daemon_log, "Update postponed due to campaign policy check")) << unit.diagnostics();
    EXPECT_TRUE(e2e::eventually([&] { return recorded(unit.statuses, rom.correlator, "Update policy response needed"); }, 30s))
        << unit.diagnostics();
    EXPECT_TRUE(agent_got("prepare-update")) << unit.diagnostics();
    EXPECT_FALSE(agent_got("ready-update")) << unit.diagnostics();
    EXPECT_FALSE(e2e::campaign_ended(unit.statuses, script.packages));

    {
        std::ofstream f(unit.rulesd_values, std::ios::trunc);
        f << "SOC=95\n";
    }
    ASSERT_TRUE(ended()) << unit.diagnostics();
    EXPECT_TRUE(agent_got("ready-update")) << unit.diagnostics();
    EXPECT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
}

}  // namespace
