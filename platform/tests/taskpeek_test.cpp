// The process lookup and taskpeek against live processes (copies of sleep under chosen names).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "proc_find.h"
#include "sleeper.h"
#include "support.h"

using namespace platform_test;

namespace {

// Runs the built taskpeek with the given options; any sanitizer report on stderr fails the test,
// but the outcome is still returned.
Outcome taskpeek(const std::vector<std::string> &args) {
    std::vector<std::string> argv{TASKPEEK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r = run(argv);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    return r;
}

std::string stat_line(int pid) { return read_file("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace

TEST(ProcFind, FindsProcessesByExactName) {
    TempDir dir;
    // Two sleepers share a name; the long name is cut to 15 characters by the kernel; "a) b" puts
    // a blank and a parenthesis into the name.
    Sleeper a(dir, "tpk-sleeper"), b(dir, "tpk-sleeper"), longer(dir, "tpk-a-very-long-name"), odd(dir, "a) b");
    struct Case {
        const char *name;
        int want;  // 0: none; otherwise the pid of the named sleeper (checked below)
        const Sleeper *who;
    } cases[] = {
        {"tpk-sleeper", 1, &a},                     // the first match (either sleeper)
        {"/usr/bin/tpk-sleeper", 1, &a},            // only the part behind the last '/'
        {"tpk-sleep", 0, nullptr},                  // no prefix match
        {"tpk-sleeper-x", 0, nullptr},
        {"tpk-a-very-long-name", 0, nullptr},       // the kernel keeps 15 characters only
        {"tpk-a-very-long", 1, &longer},
        {"a) b", 1, &odd},                          // blanks and parentheses in the name
        {"a)", 0, nullptr},                         // never the first word of such a name
        {"", 0, nullptr},
    };
    for (const Case &c : cases) {
        int pid = proc_find_pid(c.name, 1, 1);
        if (c.want == 0) {
            EXPECT_EQ(pid, -1) << c.name;
        } else if (c.who == &a) {
            EXPECT_TRUE(pid == a.pid() || pid == b.pid()) << c.name << " gave " << pid;
        } else {
            EXPECT_EQ(pid, c.who->pid()) << c.name;
        }
    }
    EXPECT_EQ(proc_find_pid(nullptr, 0, 1), -1);
}

TEST(ProcFind, PrintsEveryMatchOrTheFirst) {
    TempDir dir;
    Sleeper a(dir, "tpk-twin"), b(dir, "tpk-twin");
    const std::set<std::string> both{std::to_string(a.pid()), std::to_string(b.pid())};

    // Comparing as a set plus checking the count of 2 means each twin is printed exactly once.
    Outcome all = taskpeek({"-a", "tpk-twin"});
    EXPECT_EQ(all.status, 0);
    auto got = lines(all.out);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), both) << all.out;
    EXPECT_EQ(got.size(), 2u);

    // -s prints one pid, and the path is cut down to the part behind the last '/'.
    Outcome first = taskpeek({"-s", "/usr/bin/tpk-twin"});
    EXPECT_EQ(first.status, 0);
    ASSERT_EQ(lines(first.out).size(), 1u) << first.out;
    EXPECT_TRUE(both.count(lines(first.out)[0])) << first.out;

    // No match prints nothing and still exits with 0.
    Outcome none = taskpeek({"-a", "tpk-nobody-has-it"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
}

TEST(ProcStat, ParsesFieldsAfterTheLastParenthesis) {
    // Counting from the state field as 3, utime is field 14 (111), stime 15 (222) and starttime 22
    // (98765).
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 111 222 -3 -4 20 0 1 0 98765 1000 200\n";
    struct Case {
        std::string line;
        int result;
    } cases[] = {
        {"42 (sleep)" + tail, 0},
        {"42 (a) b)" + tail, 0},
        {"42 ((x) ) (y)" + tail, 0},
        {"42 (x)) S 1 2 3", -1},                // cut short
        {"42 (x", -1},                          // no closing parenthesis
        {"", -1},
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11z 222 -3 -4 20 0 1 0 98765", -1},  // not a number
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 111 222 -3 -4 20 0 1 0 99999999999999999999999", -1},
    };
    for (const Case &c : cases) {
        // The 7s show whether a failed parse wrote into the output anyway.
        proc_stat_fields f{7, 7, 7};
        EXPECT_EQ(proc_stat_parse(c.line.data(), c.line.size(), &f), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(f.utime, 111u) << c.line;
            EXPECT_EQ(f.stime, 222u) << c.line;
            EXPECT_EQ(f.start, 98765u) << c.line;
        } else {
            EXPECT_EQ(f.utime, 7u) << "out-parameter written on failure: " << c.line;
        }
    }
}

// Names differ from every other case's: ctest runs the cases as parallel processes, and a lookup by
// name sees every process on the machine.
TEST(ProcStat, ParsesALiveProcessWithBlanksInItsName) {
    TempDir dir;
    Sleeper odd(dir, "c) d");
    std::string line = stat_line(odd.pid());
    ASSERT_NE(line.find("(c) d)"), std::string::npos) << line;
    proc_stat_fields f{};
    ASSERT_EQ(proc_stat_parse(line.data(), line.size(), &f), 0) << line;
    EXPECT_GT(f.start, 0u);
    Outcome cpu = taskpeek({"-c", std::to_string(odd.pid())});
    // A sleep that has just started has no CPU time yet, and at most 2 s elapsed.
    EXPECT_EQ(cpu.out, "00:00:00\n");
    Outcome up = taskpeek({"-e", std::to_string(odd.pid())});
    EXPECT_TRUE(std::regex_match(up.out, std::regex("00:00:0[0-2]\n"))) << up.out;
}

TEST(ProcTimes, DurationFormat) {
    struct Case {
        unsigned seconds;
        const char *text;
    } cases[] = {
        {0, "00:00:00"},         {59, "00:00:59"},          {3599, "00:59:59"},
        {86399, "23:59:59"},     {86400, "1-00:00:00"},     {90061, "1-01:01:01"},
        {4294967295u, "49710-06:28:15"},
    };
    for (const Case &c : cases) {
        char buf[64];
        proc_format_duration(c.seconds, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.seconds;
    }
}

// The elapsed time agrees with ps for a process that has run for a while (the first process).
TEST(ProcTimes, ElapsedTimeAgreesWithPs) {
    // etimes= prints the elapsed seconds with no header; pid 1 has run the longest.
    Outcome ps = run({"/bin/ps", "-o", "etimes=", "-p", "1"});
    ASSERT_EQ(ps.status, 0) << ps.err;
    unsigned want = static_cast<unsigned>(std::stoul(ps.out));
    Outcome e = taskpeek({"-e", "1"});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.out, m, std::regex("(?:([0-9]+)-)?([0-9]{2}):([0-9]{2}):([0-9]{2})\n"))) << e.out;
    // The optional days part counts 86400 s each, and the result must be within 1 s of ps.
    unsigned got = (m[1].matched ? std::stoul(m[1]) * 86400 : 0) + std::stoul(m[2]) * 3600 + std::stoul(m[3]) * 60 +
                   std::stoul(m[4]);
    EXPECT_LE(got > want ? got - want : want - got, 1u) << e.out << " vs ps " << want;
}

TEST(ProcTimes, CpuTimeOfABusyProcess) {
    // This process's own CPU time, read the same way ps does.
    std::string line = stat_line(getpid());
    proc_stat_fields f{};
    ASSERT_EQ(proc_stat_parse(line.data(), line.size(), &f), 0);
    // The ticks of utime plus stime, divided by the clock ticks per second and cut to whole
    // seconds (e.g. 250 ticks at 100 per second give 2, "00:00:02").
    unsigned secs = static_cast<unsigned>((f.utime + f.stime) / static_cast<unsigned long>(sysconf(_SC_CLK_TCK)));
    char want[64];
    proc_format_duration(secs, want, sizeof want);
    Outcome c = taskpeek({"-c", std::to_string(getpid())});
    EXPECT_EQ(c.out, std::string(want) + "\n");
}

TEST(Taskpeek, CommandLine) {
    TempDir dir;
    Sleeper gone(dir, "tpk-gone");
    const int dead_pid = gone.pid();
    const std::string dead = std::to_string(dead_pid);
    // stop() kills and reaps the sleeper, so its pid no longer names a process.
    gone.stop();
    const std::string usage =
        "taskpeek <option>\n\t-a <process_name> print all PIDs with process_name\n"
        "\t-s <process_name> print first PIDs with process_name\n\t-e <pid> print elpased time\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, usage},
        {{"-a"}, usage},
        {{"-a", "x", "y"}, usage},
        {{"a", "tpk-gone"}, ""},            // the option must start with '-'
        {{"-z", "1"}, ""},
        {{"-c", dead}, ""},                 // no such process: nothing
        {{"-e", dead}, ""},
    };
    // Every case exits with 0: a wrong count of arguments prints the usage text, and all the other
    // cases print nothing.
    for (const Case &c : cases) {
        Outcome r = taskpeek(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    // For a missing process, the CPU time lookup gives -1 and the elapsed time gives 0.
    EXPECT_EQ(proc_cpu_time(dead_pid), -1);
    EXPECT_EQ(proc_elapsed_time(dead_pid), 0);
}
