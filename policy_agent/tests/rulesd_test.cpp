// rulesd: its command line (as a process), the KEY=VALUE reader and the sample callbacks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "rulesd_host.hpp"

namespace {

// status holds the exit code, or -1 when the process did not exit normally.
struct run_result {
    int status;
    std::string out;
};

run_result run(const std::string &args) {
    // Stderr is merged into the output, so expected lines match whichever stream they are written
    // to. RULESD names the binary.
    std::string cmd = std::string(RULESD) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose returns the wait status. A process killed by a signal fails WIFEXITED and yields -1.
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(rulesd, CommandLineRefusals) {
    struct {
        const char *args;
        int status;
        const char *line;
    } cases[] = {
        {"-c values", 1, "Not found qm7bus-broker url (tcp://localhost:9133) or pki data (NULL)\n"},
        {"-k certs", 255, "config file path is NULL\n"},
        {"-k certs -c values -E", 255, "Compile with ENABLE_CERT_PROVISION to enable Provisioning\n"},
        {"-V", 0, "PA: "},
        {"-h", 1, "Usage: "},
        {"-a x", 1, "Usage: "},
        {"-Z", 1, "Usage: "},
        {"-k", 1, "Usage: "},
        {"-k certs -c values -p 12x", 1, "Usage: "},
    };
    // Each case checks the exit code and that the expected text appears anywhere in the output, so
    // a prefix such as "Usage: " is enough.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
    // The usage text prints each option as two spaces, the option, then a space.
    run_result usage = run("-h");
    for (const char *opt : {"-u", "-k", "-v", "-V", "-i", "-c", "-r", "-E"})
        EXPECT_NE(usage.out.find(std::string("  ") + opt + " "), std::string::npos) << opt;
}

TEST(rulesd, ValueFileLines) {
    const std::string long_line = "SOC=" + std::string(300, '7') + "\n";
    struct {
        std::string text;
        std::string key;
        bool found;
        double value;
    } cases[] = {
        {"SOC=85.5\n", "SOC", true, 85.5},
        {"HV=1\nSOC=85.5", "SOC", true, 85.5},
        {"SOC=85.5\n", "SO", false, 0},
        {"SOCX=1\nSOC=2\nSOC=3\n", "SOC", true, 2},
        {"==SOC=4\n", "SOC", true, 4},
        {"SOC 4\nSOC\n", "SOC", false, 0},
        {"=\n==\n=SOC\n", "", false, 0},
        {"SOC=\n", "SOC", true, 0},
        {"SOC=1=2\n", "SOC", true, 1},
        // A line over 255 characters is skipped whole: its tail is no line of its own.
        {long_line, "SOC", false, 0},
        {std::string(256, 'x') + "SOC=9\nSOC=5\n", "SOC", true, 5},
        {std::string(251, 'x') + "=7\n", std::string(251, 'x'), true, 7},
    };
    // Keys match whole lines and the first match wins: "SOCX=1\nSOC=2\nSOC=3" gives 2. Leading '='
    // signs are skipped, so "==SOC=4" gives 4. "SOC=" reads as 0, and "SOC=1=2" stops at the
    // second '=' to give 1. An empty key never matches. A line of 256 x's before SOC=9 is skipped
    // whole, leaving SOC=5.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // v starts at -1 so a found key proves the value was written; it is not checked when the
        // key is missing.
        double v = -1;
        EXPECT_EQ(rulesd::find_value(c.text.data(), c.text.size(), c.key.c_str(), &v), c.found);
        if (c.found) {
            EXPECT_DOUBLE_EQ(v, c.value);
        }
    }
}

// The QM7 sample callback reads KEY=VALUE lines from the file named by r->argument. An absent
// signal, a missing file, the KRCAN source and a null request all return 0.
TEST(rulesd, SampleCallbacks) {
    char tmpl[] = "/tmp/rulesd-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/values";
    std::ofstream(path) << "HV=400\nSOC=85.5\n";
    policy_request r{};
    r.source = "QM7";
    r.signal = "SOC";
    r.argument = const_cast<char *>(path.c_str());
    EXPECT_EQ(rulesd::sample_policy_callback(&r), 1);
    EXPECT_DOUBLE_EQ(r.value.number, 85.5);
    r.signal = "LV_SOC";
    EXPECT_EQ(rulesd::sample_policy_callback(&r), 0);
    r.argument = const_cast<char *>("/nonexistent/values");
    EXPECT_EQ(rulesd::sample_policy_callback(&r), 0);
    r.source = "KRCAN";
    EXPECT_EQ(rulesd::sample_policy_callback(&r), 0);
    EXPECT_EQ(rulesd::sample_policy_callback(nullptr), 0);

    // Action 0 returns 0 and sets interval to 30; actions 2 and 3 return 2 and 1.
    int interval = 0;
    EXPECT_EQ(rulesd::vehicle_lock(0, nullptr, &interval), 0);
    EXPECT_EQ(interval, 30);
    EXPECT_EQ(rulesd::vehicle_lock(2, nullptr, &interval), 2);
    EXPECT_EQ(rulesd::vehicle_lock(3, nullptr, &interval), 1);
    // mode writes a heap string for FOTA_STATE and MODE_RELEASE that the caller frees; any other
    // name returns -1.
    char *value = nullptr;
    EXPECT_EQ(rulesd::mode("FOTA_STATE", "x", &value, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(value, "NORMAL");
    free(value);
    value = nullptr;
    EXPECT_EQ(rulesd::mode("MODE_RELEASE", "x", &value, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(value, "SUCCESS");
    free(value);
    EXPECT_EQ(rulesd::mode("OTHER", "x", &value, nullptr, 0, nullptr), -1);
    // before_check fills status, message, name and value and returns 1; after_check then leaves
    // status null.
    policy_check_hooks_data d{};
    EXPECT_EQ(rulesd::before_check(&d), 1);
    EXPECT_STREQ(d.status, "SUCCESS");
    EXPECT_STREQ(d.message, "NO Error");
    EXPECT_STREQ(d.name, "Sample");
    EXPECT_EQ(d.value, 1.0);
    EXPECT_EQ(rulesd::after_check(&d), 1);
    EXPECT_EQ(d.status, nullptr);
    std::filesystem::remove_all(dir);
}

} // namespace
