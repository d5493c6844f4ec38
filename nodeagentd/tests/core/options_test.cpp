/*
 * Checks how the command line sets the daemon's globals and start-up values and how handle_exit
 * ends the process, then runs the built program as a child process to check its banner, exit
 * statuses, error lines, log file and exported symbols. The parse helper builds a real argv and
 * keeps every argument vector alive until the test program ends, because the start-up values keep
 * pointing into those strings. Globals left set by one parse carry over to the next test in the
 * same process, so a test that changes one resets it afterwards. The death tests run their cases
 * in a child, so a debug flag set there does not leak back.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <list>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "support.h"

namespace {

using testsupport::run_program;

// The argv holds the program name, the given strings and a closing null, and argc leaves the null
// out; {"-v"} gives argc 2.
int parse(std::vector<std::string> given, startup_values *values) {
    // The start-up values point into the arguments: keep them for the whole test program.
    static std::list<std::vector<std::string>> kept;
    // A std::list never moves its elements when one is added, so the pointers held by start-up
    // values from earlier calls stay valid.
    auto &args = kept.emplace_back(std::move(given));
    std::vector<char *> argv;
    // Static, so that argv[0] outlives the call as well.
    static std::string prog = "nodeagentd";
    argv.push_back(prog.data());
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return read_command_line(static_cast<int>(argv.size() - 1), argv.data(), values);
}

TEST(CommandLine, SettingsFromOptions) {
    testsupport::log_capture cap;
    startup_values v;
    // An empty argument list must leave every setting at its default.
    ASSERT_EQ(parse({}, &v), 0);
    EXPECT_EQ(ws_timeout_ms, 2000);
    EXPECT_EQ(download_write_buffer, 16384);
    EXPECT_EQ(rq_worker_count, 1);
    EXPECT_STREQ(v.tree_path, "dm_tree");

    // The test expects -u 8 to give 8192 (8 × 1024, as the 16384 default is 16 × 1024), -w 0 to
    // give 1000 ms, -c -5 to give 0 and the repeated -d to give 2.
    ASSERT_EQ(parse({"-w", "0", "-c", "-5", "-d", "-d", "-u", "8", "-m", "3", "-M", "4", "-B", "-e", "7", "-C", "9",
                     "-O", "60", "-t", "a", "-T", "list", "-o", "eth0", "-Z", "z.zip", "-k", "-b", "-R", "-p", "-L",
                     "-s", "-q", "-D", "2", "-r", "5", "-U", "3"},
                    &v),
              0);
    EXPECT_EQ(ws_timeout_ms, 1000);
    EXPECT_EQ(network_timeout, 0);
    EXPECT_EQ(debug, 2);
    EXPECT_EQ(download_write_buffer, 8192);
    EXPECT_EQ(worker_count, 3);
    EXPECT_EQ(rq_worker_count, 4);
    EXPECT_EQ(resume_download_ok, 0);
    EXPECT_EQ(do_force_error, 1);
    EXPECT_EQ(force_error, 7);
    EXPECT_EQ(node_cache_size, 9);
    EXPECT_EQ(session_interval_override, 60);
    EXPECT_STREQ(v.tree_list, "list");
    EXPECT_STREQ(v.default_iface, "eth0");
    EXPECT_STREQ(v.verify_zip, "z.zip");
    // Each of these flags is expected to be 1, so a sum of 7 shows that all were set without tying
    // a letter to a flag.
    EXPECT_EQ(proceed_without_query + request_broken_dl + hurry_ready_update + do_show_perf + log_tree_calls +
                  handle_sigint + no_exit,
              7);
    EXPECT_EQ(task_trace, 2);
    EXPECT_EQ(start_delay, 5);

    // A later parse resets debug rather than adding to it; -M 0 is turned into 1 and leaves an
    // error line in the captured log.
    ASSERT_EQ(parse({"-w", "3", "-M", "0", "-A"}, &v), 0);
    EXPECT_EQ(ws_timeout_ms, 3000);
    EXPECT_EQ(rq_worker_count, 1);
    EXPECT_EQ(debug, 0);
    EXPECT_NE(cap.text().find("ERR! Invalid thread count 0, resetting to 1\n"), std::string::npos);
    // Every count below 1 is corrected the same way, negative ones included.
    for (const char *n : {"-1", "-7"}) {
        ASSERT_EQ(parse({"-M", "4", "-M", n, "-A"}, &v), 0) << n;
        EXPECT_EQ(rq_worker_count, 1) << n;
        EXPECT_NE(cap.text().find(std::string("ERR! Invalid thread count ") + n + ", resetting to 1\n"),
                  std::string::npos)
            << n;
    }
    // Cleared so that later tests in the same program write time stamps again.
    no_time_stamps = 0;
}

// handle_exit gives 0 for 0 and 1 for any other status; with debug set it aborts, unless no_exit
// is also set, in which case it still returns 1.
TEST(CommandLineDeathTest, HandleExit) {
    EXPECT_EQ(handle_exit(0), 0);
    EXPECT_EQ(handle_exit(3), 1);
    EXPECT_EXIT((debug = 1, handle_exit(3)), testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT((debug = 1, no_exit = 1, exit(handle_exit(3))), testing::ExitedWithCode(1), "");
}

// At exit the log output is closed while other threads may still be logging: no line may be
// written through the closed stream (the sanitizers see such a write), later lines go to standard
// error.
TEST(CommandLine, LogOutputClosesWhileOtherThreadsLog) {
    testsupport::temp_dir dir;
    const std::string log = dir.file("x.log");
    close(open(log.c_str(), O_CREAT | O_WRONLY, 0600));
    fflush(stderr);
    // Standard error is pointed at /dev/null while the writers run, because lines written after
    // the close fall back to it; the saved descriptor puts it back at the end.
    int saved_err = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    auto busy = [&] {
        while (!stop) {
            NA_LOG(LOG_INFO, nullptr, "still busy");
            ++lines;
        }
    };
    std::thread writers[] = {std::thread(busy), std::thread(busy)};
    // Waiting for the first line makes sure that the writers are already logging when the opening
    // and closing start.
    while (lines == 0)
        std::this_thread::yield();
    // Many open and close cycles give the writers many chances to write while the stream is being
    // closed.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(setup_output(log.c_str()), 0);
        EXPECT_EQ(handle_exit(0), 0);
    }
    stop = true;
    for (auto &w : writers)
        w.join();
    fflush(stderr);
    dup2(saved_err, 2);
    close(saved_err);
    close(null_fd);
    // After the last handle_exit no output file may be left open.
    EXPECT_EQ(output_file, nullptr);
}

TEST(Program, VersionBanner) {
    testsupport::temp_dir dir;
    // -v ends before the log output is set up, so an unusable -E path does not matter.
    for (auto args : {std::vector<std::string>{"-v"}, std::vector<std::string>{"-E", "/proc/nope/x.log", "-v"}}) {
        auto r = run_program(NODEAGENTD_PATH, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex(R"(I am NodeAgent \S+, qm7bus .+ TZ \S+ offset -?\d+ sec, NET CURL libcurl/\S+ .*OpenSSL/3\.\S+.*\n)")))
            << r.out;
    }
}

TEST(Program, ExitStatuses) {
    testsupport::temp_dir dir;
    // Matches the first line written after parsing, with a time stamp, the options.cpp source and
    // the main thread's name.
    const std::string starting = R"(\d\d-\d\d:\d\d:\d\d:\d\d\.\d\d\d \w+:options\.cpp:\d+ \[main\] Starting agent .*\n)";
    // Extension modules are loaded before the command line is read, and say how many there are.
    const std::string ext = R"((\S+ )?load_extensions:extensions\.cpp:\d+ \[main\] Extension count: 0\n)";
    // Each case gives the arguments, the expected exit status and a regex that must match all of
    // standard error.
    struct {
        std::vector<std::string> args;
        int status;
        std::string err_re;
    } cases[] = {
        {{"-u", "0"}, 34, ext + starting + "options error\n"},
        {{"-u", "-1"}, 34, ext + starting + "options error\n"},
        {{"-w", "-1"}, 34, ext + starting + "options error\n"},
        {{"-m", "-2"}, 34, ext + starting + "options error\n"},
        {{"-U", "-1"}, 34, ext + starting + "options error\n"},
        {{"-X"}, 34, ext + ".*invalid option.*\n" + starting + "options error\n"},
        {{"-S", "x"}, 4, ext + "UA simulator not supported because use of sqlite library is not enabled in config.cmk\n"},
        {{"-I"}, 4, ext + starting + "UA simulator not supported because  use of sqlite lib is not set in config.cmk\n"},
        {{"-u", "0", "-I"}, 34, ext + starting + "options error\n"},
        // The daemon then goes on to its tree, which is missing here.
        {{"-A", "-M", "0", "-t", dir.file("missing")}, 1,
         ext + R"(\w+:options\.cpp:\d+ \[main\] ERR! Invalid thread count 0, resetting to 1\n)"
         R"(\w+:options\.cpp:\d+ \[main\] Starting agent .*\n(.*\n)*.*Failed to initialize tree at .*missing - .*\n)"},
        {{"-A", "-M", "-1", "-t", dir.file("missing")}, 1,
         ext + R"(\w+:options\.cpp:\d+ \[main\] ERR! Invalid thread count -1, resetting to 1\n)"
         R"(\w+:options\.cpp:\d+ \[main\] Starting agent .*\n(.*\n)*.*Failed to initialize tree at .*missing - .*\n)"},
        {{"-E", dir.file("missing/dir/x.log")}, 1,
         ext + ".*ERR! Failed to translate .*missing/dir/x.log to full path, will not create intermediary directories\n"
         ".*ERR! Failed to open output file .*x.log - No such file or directory \\(2\\)\n"},
    };
    for (auto &c : cases) {
        auto r = run_program(NODEAGENTD_PATH, c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err_re))) << testing::PrintToString(c.args) << "\n" << r.err;
    }
}

// Only the line written before -E takes effect stays on standard error; every later line, the
// options error included, goes to the file.
TEST(Program, LogFileTakesLinesAndFatalMessage) {
    testsupport::temp_dir dir;
    std::string log = dir.file("agent.log");
    auto r = run_program(NODEAGENTD_PATH, {"-E", log, "-u", "0"});
    EXPECT_EQ(r.status, 34);
    // The file does not exist yet, in a directory that does: the open makes it, without an error line.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(".*Extension count: 0\n"))) << r.err;
    std::string text = testsupport::read_file(log);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(.* \[main\] Starting agent .*\noptions error\n)"))) << text;
}

// Extension modules see exactly the daemon's exported interface, nothing internal.
TEST(Program, ExportsExactlyTheModuleInterface) {
    std::set<std::string> listed;
    // Each exports entry is read as a line holding a nodeagent_ name followed by a semicolon.
    std::ifstream in(NODEAGENTD_EXPORTS);
    std::string line;
    std::regex entry(R"(^\s*(nodeagent_\w+);)");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, entry))
            listed.insert(m[1]);
    // An empty or unreadable exports file would make the comparison below pass without checking
    // anything.
    ASSERT_FALSE(listed.empty());
    std::set<std::string> exported;
    FILE *p = popen("nm -D --defined-only " NODEAGENTD_PATH, "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    // nm types T, D, B and R are defined code, data, bss and read-only symbols.
    std::regex sym(R"(^\S+ [TDBR] (\S+)\n?$)");
    while (fgets(buf, sizeof buf, p)) {
        std::string l = buf;
        if (std::regex_match(l, m, sym)) {
            std::string name = m[1];
            // Names starting with nodeagent, holding _out, or equal to rats are gathered, so any
            // of these that the list lacks makes the two sets differ.
            if (name.rfind("nodeagent", 0) == 0 || name.find("_out") != std::string::npos || name == "rats")
                exported.insert(name);
        }
    }
    pclose(p);
    EXPECT_EQ(exported, listed);
}

}  // namespace
