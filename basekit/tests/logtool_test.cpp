// logtool run as a program, with the files it leaves behind checked on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <fcntl.h>
#include <regex>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

using bktest::TempDir;

namespace {

const std::regex kLine(R"(^\[\d\d-\d\d:\d\d:\d\d:\d\d\.\d\d\d\] (FATAL|ERR |WARN|INFO|DBG |D2BG|D3BG) logtool\.cpp:\d+ (.*)$)");

std::string numbered_input(int count) {
    std::string in;
    for (int i = 1; i <= count; ++i)
        in += "line " + std::to_string(i) + "\n";
    return in;
}

std::string config(const std::string &logpath, const std::string &compress_member) {
    return R"({"level": 0, "color": false, "maxsize": 300, "maxfiles": 2, "logpath": ")" + logpath + "\"" +
           compress_member + "}";
}

int logtool(const std::vector<std::string> &args, const std::string &input, std::string *out) {
    std::vector<std::string> argv = {LOGTOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return bktest::run_program(argv, input, out);
}

// The numbered files of name in dir, by number.
std::map<int, std::string> numbered(const std::string &dir, const std::string &name) {
    std::map<int, std::string> files;
    const std::regex re("^" + name + R"(\.(\d+)(\..*)?$)");
    for (const auto &f : bktest::list_dir(dir)) {
        std::smatch m;
        if (std::regex_match(f, m, re))
            files[std::stoi(m[1])] = f;
    }
    return files;
}

// Checks the line form of every line and returns the texts of the lines logged from the input.
std::vector<std::string> input_texts(const std::string &content) {
    std::vector<std::string> texts;
    for (const auto &l : bktest::split_lines(content)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, kLine)) << l;
        if (m.size() > 2 && (m[2].str().rfind("line ", 0) == 0 || m[2].str().rfind("writer ", 0) == 0))
            texts.push_back(m[2]);
    }
    return texts;
}

TEST(Logtool, RotatesAndCompressesWithZstd) {
    TempDir d;
    const std::string log = d / "tool.log";
    bktest::write_file(d / "cfg.json", config(log, R"(, "compress": "zstd")"));
    std::string out;
    ASSERT_EQ(logtool({"-L", d / "cfg.json"}, numbered_input(50), &out), 0);
    EXPECT_EQ(out.rfind("basekit version: ", 0), 0u) << out;

    auto files = numbered(d.path(), "tool.log");
    ASSERT_GE(files.size(), 3u);
    const int newest = files.rbegin()->first;
    // Number 0 stays; of the rest only the two newest remain.
    std::map<int, std::string> want = {{0, "tool.log.0.zst"},
                                       {newest - 1, "tool.log." + std::to_string(newest - 1) + ".zst"},
                                       {newest, "tool.log." + std::to_string(newest) + ".zst"}};
    EXPECT_EQ(files, want);
    EXPECT_EQ(bktest::list_dir(d.path()).size(), 6u); // and cfg.json, the live file and its lock file

    std::vector<std::string> texts;
    for (const auto &[n, name] : files) {
        std::string tool_out;
        EXPECT_EQ(bktest::run_program({"/usr/bin/zstd", "-t", "-q", d / name}, "", &tool_out), 0) << tool_out;
        auto z = bktest::read_zstd(d / name);
        EXPECT_TRUE(z.ok && z.checksum) << name;
        auto t = input_texts(z.content);
        if (n == newest - 1)
            texts.clear(); // the pruned files sat between 0 and here
        texts.insert(texts.end(), t.begin(), t.end());
    }
    auto live = input_texts(bktest::read_file(log));
    texts.insert(texts.end(), live.begin(), live.end());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "line 50");
    int first = std::stoi(texts.front().substr(5));
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], "line " + std::to_string(first + static_cast<int>(i)));

    // A second run keeps the first run's live file.
    const std::string before = bktest::read_file(log);
    ASSERT_EQ(logtool({"-L", d / "cfg.json"}, "again\n", &out), 0);
    EXPECT_EQ(bktest::read_zstd(log + ".prev.zst").content, before);
    EXPECT_FALSE(bktest::exists(log + ".prev"));
}

TEST(Logtool, CompressionMethods) {
    struct Case {
        const char *member;
        const char *suffix;
        const char *output;
    } cases[] = {
        {R"(, "compress": "ZIP")", ".zip", ""},
        {"", "", ""},
        {R"(, "compress": "gzip")", "", "Invalid compress gzip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        TempDir d;
        const std::string log = d / "z.log";
        bktest::write_file(d / "cfg.json", config(log, c.member));
        std::string out;
        ASSERT_EQ(logtool({"-L", d / "cfg.json"}, numbered_input(50), &out), 0);
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
        auto files = numbered(d.path(), "z.log");
        ASSERT_EQ(files.size(), 3u);
        for (const auto &[n, name] : files) {
            const std::string plain = "z.log." + std::to_string(n);
            EXPECT_EQ(name, plain + c.suffix);
            if (std::string(c.suffix) == ".zip") {
                auto z = bktest::read_zip(d / name, plain);
                EXPECT_TRUE(z.ok);
                EXPECT_EQ(z.names, std::vector<std::string>{plain});
                EXPECT_FALSE(input_texts(z.content).empty());
            } else {
                EXPECT_FALSE(input_texts(bktest::read_file(d / name)).empty());
            }
        }
    }
}

// Far more input than the logger's queue holds while the writer rotates and compresses: every line
// arrives, in order.
TEST(Logtool, LosesNoInputLine) {
    TempDir d;
    const std::string log = d / "many.log";
    bktest::write_file(d / "cfg.json", R"({"color": false, "maxsize": 20000, "maxfiles": 1000, "compress": "zstd",
                                           "logpath": ")" + log + "\"}");
    std::string input;
    const std::string pad(80, '.');
    for (int i = 1; i <= 3000; ++i)
        input += "line " + std::to_string(i) + " " + pad + "\n";
    std::string out;
    ASSERT_EQ(logtool({"-L", d / "cfg.json"}, input, &out), 0);
    std::string all;
    auto files = numbered(d.path(), "many.log");
    for (const auto &[n, name] : files)
        all += bktest::read_zstd(d / name).content;
    all += bktest::read_file(log);
    auto texts = input_texts(all);
    ASSERT_EQ(texts.size(), 3000u);
    for (size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ(texts[i], "line " + std::to_string(i + 1) + " " + pad);
}

TEST(Logtool, MissingConfigurationIsReportedAndLoggingGoesOn) {
    TempDir d;
    std::string out;
    ASSERT_EQ(logtool({"-L", d / "nope.json", "-l", d / "t.log"}, "hello\n", &out), 0);
    EXPECT_NE(out.find("Error reading " + d / "nope.json"), std::string::npos) << out;
    auto texts = bktest::split_lines(bktest::read_file(d / "t.log"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(" logtool.cpp:"), std::string::npos);
    EXPECT_NE(texts[0].find(" hello"), std::string::npos);
}

TEST(Logtool, LevelsRawModeUsageAndEmptyInput) {
    TempDir d;
    std::string out;
    // -v -v: lines at INFO.
    ASSERT_EQ(logtool({"-v", "-v", "-l", d / "v.log"}, "x\n", &out), 0);
    EXPECT_NE(bktest::read_file(d / "v.log").find("INFO"), std::string::npos);
    // Raw: the text as it is; -p then -v still raw.
    ASSERT_EQ(logtool({"-p", "-v", "-l", d / "r.log"}, "raw one\nraw two\n", &out), 0);
    // (then, at this level, the closing line)
    EXPECT_EQ(bktest::read_file(d / "r.log").rfind("raw one\nraw two\n[", 0), 0u);
    // Usage.
    EXPECT_EQ(logtool({"-h"}, "", &out), 1);
    EXPECT_NE(out.find("Usage: "), std::string::npos);
    EXPECT_NE(out.find("  -L <json file> : log config file\n"), std::string::npos);
    // Empty input to standard output.
    ASSERT_EQ(logtool({}, "", &out), 0);
    EXPECT_EQ(bktest::split_lines(out).size(), 1u) << out;
}

// A raw line whose text ends at once (a NUL first) gives nothing to log; it must not be offered again
// for ever as if the queue were full.
TEST(Logtool, RawLineStartingWithNulIsSkipped) {
    TempDir d;
    std::string out;
    const std::string input("\0binary\nafter\n", 15);
    ASSERT_EQ(bktest::run_program({"/usr/bin/timeout", "10", LOGTOOL_PATH, "-p", "-l", d / "n.log"}, input, &out), 0)
        << out;
    EXPECT_EQ(bktest::read_file(d / "n.log").rfind("after\n", 0), 0u);
}

TEST(Logtool, InterruptEndsABlockedRead) {
    TempDir d;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[1]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::string log = d / "i.log";
        execl(LOGTOOL_PATH, LOGTOOL_PATH, "-l", log.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    ASSERT_EQ(write(fds[1], "before\n", 7), 7);
    // Wait until the line is on disk: the tool is then in its next read.
    for (int i = 0; i < 500 && bktest::read_file(d / "i.log").empty(); ++i)
        usleep(10000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(bktest::read_file(d / "i.log").find("before"), std::string::npos);
}

} // namespace

// Four logtool processes write to one path at once, with rotations and compression under way: every
// line of every writer is in the live file or a rotated one, whole and exactly once.
TEST(Logtool, WritersOfOnePathLoseNoLine) {
    TempDir d;
    const std::string log = d / "shared.log";
    bktest::write_file(d / "cfg.json", R"({"level": 0, "color": false, "maxsize": 40000, "maxfiles": 1000,
                                           "compress": "zstd", "logpath": ")" + log + "\"}");
    constexpr int kWriters = 4, kLines = 5000;
    // All four must be running at once: a writer that starts after the others have ended begins a run of
    // its own (the live file goes to .prev, numbering starts again), as a single writer always has. So
    // each writer logs one start line, and the lines of all of them wait until every start line is in
    // the live file.
    const std::string gate = d / "gate";
    std::vector<std::thread> writers;
    std::vector<int> status(kWriters, -1);
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            std::string in, out;
            for (int i = 0; i < kLines; ++i)
                in += "writer " + std::to_string(w) + " line " + std::to_string(i) + "\n";
            const std::string input = d / ("input" + std::to_string(w));
            bktest::write_file(input, in);
            const std::string script = "{ echo 'writer " + std::to_string(w) + " started'; while [ ! -e '" + gate +
                                       "' ]; do sleep 0.01; done; cat '" + input + "'; } | '" + LOGTOOL_PATH +
                                       "' -L '" + (d / "cfg.json") + "'";
            status[w] = bktest::run_program({"/bin/sh", "-c", script}, "", &out);
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto all_started = [&] {
        const std::string live = bktest::read_file(log);
        for (int w = 0; w < kWriters; ++w)
            if (live.find("writer " + std::to_string(w) + " started") == std::string::npos)
                return false;
        return true;
    };
    while (!all_started() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(all_started()) << "not every writer started";
    bktest::write_file(gate, "");
    for (auto &t : writers)
        t.join();
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(status[w], 0) << w;

    std::map<std::string, int> seen;
    size_t rotated = 0;
    for (const auto &name : bktest::list_dir(d.path())) {
        std::string content;
        if (name == "shared.log") {
            content = bktest::read_file(d / name);
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zst") == 0) {
            auto z = bktest::read_zstd(d / name);
            EXPECT_TRUE(z.ok) << name;
            content = z.content;
            ++rotated;
        } else {
            EXPECT_TRUE(name == "cfg.json" || name == "shared.log.lock" || name == "gate" || name.rfind("input", 0) == 0)
                << "unexpected file " << name;
            continue;
        }
        for (const auto &text : input_texts(content))
            ++seen[text];
    }
    EXPECT_GE(rotated, 5u) << "the writers did not rotate: the test does not test";
    size_t lines = 0;
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kLines; ++i) {
            const auto it = seen.find("writer " + std::to_string(w) + " line " + std::to_string(i));
            EXPECT_TRUE(it != seen.end() && it->second == 1) << "writer " << w << " line " << i;
            lines += it != seen.end();
        }
    EXPECT_EQ(lines, static_cast<size_t>(kWriters * kLines));
}
