// signalrelay's command line: usage, a missing certificate directory, and a start that fails.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Holds what the program wrote on standard output and its exit status (-1 when popen failed or the
// child did not exit normally).
struct Outcome {
    std::string out;
    int status;
};

Outcome run(const std::string &args) {
    // Standard error is thrown away, so the cases compare standard output only.
    std::string cmd = std::string(SIGNALRELAY_BIN) + " " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    Outcome r{"", -1};
    if (!p)
        return r;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        r.out += buf;
    int st = pclose(p);
    // WEXITSTATUS keeps only the low eight bits, so a status of -1 in the program reads here as
    // 255, the value the failing cases expect.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Compared with EXPECT_EQ against the whole output, so every character, spelling included, must
// match what the program prints.
const char *const kUsage = "options:\n"
                           "\t-h : This message\n"
                           "\t-k <CerPath>: Orvix Agent Ceritificate Path\n"
                           "\t-u <Broker IP>: default: localhost\n"
                           "\t-b <broker Port>: default: 9133\n"
                           "\t-v : increase verbosity\n";

TEST(CommandLine, UsageAndRefusals) {
    // Each case gives the arguments, the exit status and the full standard output; an unknown
    // option (-x) still gets the usage text with status 0.
    struct Case {
        const char *args;
        int status;
        std::string out;
    } cases[] = {
        {"-h", 0, kUsage},
        {"-x -k dir", 0, kUsage},
        {"", 255, "Invalid Certificate Path\n"},
        {"-v -t node -l text -u localhost", 255, "Invalid Certificate Path\n"},
    };
    // The arguments follow each failed check, naming the case that broke.
    for (const auto &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
}

// It ends rather than trying again for ever (which would end the test at its time-out instead).
TEST(CommandLine, AStartThatFailsEndsAtOnce) {
    // Loopback port 1 and a certificate path that does not exist: the start cannot succeed.
    Outcome r = run("-k /nonexistent/identity -u 127.0.0.1 -b 1");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Signalrelay could not start"), std::string::npos) << r.out;
}

}  // namespace
