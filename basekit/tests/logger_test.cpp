/*
 * Runs the file logger end to end through its public calls and checks the files it leaves behind.
 * Each test builds a LoggitConfig, mostly from file_cfg, starts the logger with logInitCfg or
 * logInit, logs, and calls logClose before reading any output. kLine splits every logged line into
 * tag, file, line number and text. The fixture's TearDown closes the logger and resets dbg_level,
 * so no test's state reaches the next. Cases cover tags and colours, cutting of long texts,
 * rotation with each compression method, the .prev copy, a JSON configuration file, the
 * standard-output fallback and f_basename.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <regex>
#include <string>

#include "basekit_log.h"
#include "test_support.h"

using bktest::TempDir;

namespace {

// Group 1 is the level tag (which may be empty or carry colour codes), group 2 the file name
// without its directory, group 3 the line number and group 4 the text. The stamp must have the
// form MM-DD:HH:MM:SS.mmm.
const std::regex kLine(R"(^\[\d\d-\d\d:\d\d:\d\d:\d\d\.\d\d\d\] (.*) ([^ :]+):(\d+) (.*)$)");

// Base for file output: no colour, no compression and a maxsize of 1000000, so rotation happens
// only where a test lowers it. logpath points into path's buffer, so path must outlive the
// logger's use of the config.
LoggitConfig file_cfg(const std::string &path) {
    LoggitConfig c = defaultCfg;
    c.level = LOGGIT_WARN; // no closing line
    c.color = false;
    c.logpath = path.c_str();
    c.compress = LOGGIT_COMPRESS_NONE;
    c.maxsize = 1000000;
    c.flushperiod = 20;
    return c;
}

class LoggerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        logClose();
        dbg_level = 0;
    }
    TempDir dir;
};

TEST_F(LoggerTest, LineFormTagsAndColours) {
    struct Case {
        int level;
        bool color;
        const char *tag;
    } cases[] = {
        {-2, false, ""},          {-1, false, "FATAL"},     {0, false, "ERR "},       {1, false, "WARN"},
        {2, false, "INFO"},       {3, false, "DBG "},       {4, false, "D2BG"},       {5, false, "D3BG"},
        {6, false, ""},           {100, false, ""},         {0, true, "\x1b[1;31mERR \x1b[1;0m"},
        {2, true, "\x1b[1;32mINFO\x1b[1;0m"}, {100, true, "\x1b[1;0m\x1b[1;0m"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        // Each case gets its own file, so the file holds exactly the one line checked below.
        std::string path = dir / ("l" + std::to_string(c.level) + (c.color ? "c" : ""));
        LoggitConfig cfg = file_cfg(path);
        cfg.color = c.color;
        logInitCfg(&cfg);
        // _dbglog is given a full path, and the line must show only its last component.
        _dbglog(c.level, "/some/dir/logger_test.cpp", 42, "hello %d\n", 7);
        logClose();
        auto lines = bktest::split_lines(bktest::read_file(path));
        ASSERT_EQ(lines.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
        EXPECT_EQ(m[1], c.tag);
        EXPECT_EQ(m[2], "logger_test.cpp");
        EXPECT_EQ(m[3], "42");
        EXPECT_EQ(m[4], "hello 7");
    }
}

TEST_F(LoggerTest, LongTextsAreCut) {
    // One line per logger run: lines this long fill the 4096-byte queue after three, and a full queue
    // drops what does not fit.
    struct Case {
        bool raw;
        std::string text;
        std::vector<std::string> want; // texts of the lines in the file
    } cases[] = {
        {false, std::string(1017, 'd') + "\n", {std::string(1017, 'd')}},
        {false, std::string(1018, 'a') + "\n", {std::string(1018, 'a'), "..."}},
        {false, std::string(1019, 'b'), {std::string(1019, 'b') + "..."}},
        {false, std::string(2000, 'c'), {std::string(1019, 'c') + "..."}},
        {false, "", {""}},
        {true, std::string(2000, 'r'), {std::string(1019, 'r') + "..."}},
        {true, "raw 1\n", {"raw 1"}},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(i);
        std::string path = dir / ("cut" + std::to_string(i++));
        LoggitConfig cfg = file_cfg(path);
        // Raw output is written because rawlevel 1 is within the configured WARN level. At the end
        // it is raised to 2, and then nothing appears.
        cfg.rawlevel = 1;
        logInitCfg(&cfg);
        if (c.raw)
            lograw("%s", c.text.c_str());
        else
            dbglog(LOGGIT_ERR, "%s", c.text.c_str());
        logClose();
        std::string content = bktest::read_file(path);
        // Every file ends in a newline, even for the empty text and for texts that were cut
        // without one.
        EXPECT_EQ(content.back(), '\n');
        auto lines = bktest::split_lines(content);
        ASSERT_EQ(lines.size(), c.want.size());
        std::smatch m;
        if (c.raw) {
            EXPECT_EQ(lines[0], c.want[0]);
        } else {
            ASSERT_TRUE(std::regex_match(lines[0], m, kLine));
            EXPECT_EQ(m[4], c.want[0]);
            if (c.want.size() > 1) {
                EXPECT_EQ(lines[1], c.want[1]);
            }
        }
    }
    // Below rawlevel nothing is written.
    std::string path = dir / "quiet";
    LoggitConfig cfg = file_cfg(path);
    cfg.rawlevel = 2;
    logInitCfg(&cfg);
    lograw("not written\n");
    logClose();
    EXPECT_EQ(bktest::read_file(path), "");
}
}

namespace {

// Reads a rotated file in whatever form the compression gave it.
std::string read_rotated(const std::string &path, int compress, const std::string &entry) {
    // A zstd file must decode with a valid checksum. A zip archive must hold exactly one entry,
    // named after the plain file.
    if (compress == LOGGIT_COMPRESS_ZSTD) {
        auto z = bktest::read_zstd(path + ".zst");
        EXPECT_TRUE(z.ok) << path;
        EXPECT_TRUE(z.checksum) << path;
        return z.content;
    }
    if (compress == LOGGIT_COMPRESS_ZIP) {
        auto z = bktest::read_zip(path + ".zip", entry);
        EXPECT_TRUE(z.ok) << path;
        EXPECT_EQ(z.names, std::vector<std::string>{entry});
        return z.content;
    }
    return bktest::read_file(path);
}

TEST_F(LoggerTest, RotationKeepsFileZeroAndTheNewestAndCompresses) {
    // A base name full of regular-expression characters, and a neighbour that an unescaped pattern
    // would take for one of its numbered files.
    const std::string base = "a+b(1).log";
    struct Case {
        int compress;
        const char *suffix;
    } cases[] = {{LOGGIT_COMPRESS_NONE, ""}, {LOGGIT_COMPRESS_ZSTD, ".zst"}, {LOGGIT_COMPRESS_ZIP, ".zip"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.compress);
        TempDir d;
        const std::string path = d / base;
        bktest::write_file(d / "aab1.log.1", "neighbour");
        LoggitConfig cfg = file_cfg(path);
        cfg.maxsize = 0; // every line rotates
        cfg.maxfiles = 2;
        cfg.compress = c.compress;
        logInitCfg(&cfg);
        for (int i = 0; i < 6; ++i)
            dbglog(LOGGIT_ERR, "line %d", i);
        logClose();

        // Six lines with maxsize 0 make rotated files 0 to 5. maxfiles 2 keeps number 0 plus the
        // two newest, 4 and 5. The lock file remains beside the live file, and the neighbour must
        // be left alone.
        std::vector<std::string> want = {base, base + ".0" + c.suffix, base + ".4" + c.suffix,
                                         base + ".5" + c.suffix, base + ".lock", "aab1.log.1"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(bktest::list_dir(d.path()), want);
        for (int n : {0, 4, 5}) {
            std::string text = read_rotated(path + "." + std::to_string(n), c.compress, base + "." + std::to_string(n));
            // Each file ends with the one line that filled it; with zip the writer's own note on the
            // previous archive may come first.
            auto lines = bktest::split_lines(text);
            ASSERT_FALSE(lines.empty());
            for (const auto &l : lines)
                EXPECT_TRUE(std::regex_match(l, kLine)) << l;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines.back(), m, kLine));
            EXPECT_EQ(m[4], "line " + std::to_string(n));
        }
        // The live file holds none of the logged lines, because each one was rotated away right
        // after it was written.
        EXPECT_EQ(bktest::read_file(path).find("line "), std::string::npos);
    }
}

TEST_F(LoggerTest, ExistingLogBecomesPrevAndEveryLineArrives) {
    const std::string path = dir / "app.log";
    bktest::write_file(path, "earlier run\n");
    // A stale compressed .prev is placed here to be replaced by the earlier run's file.
    bktest::write_file(dir / "app.log.prev.zst", "stale");
    LoggitConfig cfg = file_cfg(path);
    cfg.compress = LOGGIT_COMPRESS_ZSTD;
    cfg.maxsize = 400;
    cfg.maxfiles = 100;
    cfg.flushperiod = 10000; // only logClose may bring the lines out
    logInitCfg(&cfg);
    for (int i = 0; i < 40; ++i)
        dbglog(LOGGIT_ERR, "%02d", i);
    logClose();
    logClose(); // nothing left to do

    auto prev = bktest::read_zstd(path + ".prev.zst");
    EXPECT_TRUE(prev.ok);
    EXPECT_EQ(prev.content, "earlier run\n");
    // Only the compressed .prev remains; the plain copy must not stay beside it.
    EXPECT_FALSE(bktest::exists(path + ".prev"));

    std::string all;
    // Numbered files are read in order 0, 1, … and the live file last. With maxfiles 100 none of
    // them is pruned, so together they must give all 40 lines in order.
    for (int n = 0; bktest::exists(path + "." + std::to_string(n) + ".zst"); ++n)
        all += bktest::read_zstd(path + "." + std::to_string(n) + ".zst").content;
    all += bktest::read_file(path);
    auto lines = bktest::split_lines(all);
    ASSERT_EQ(lines.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[static_cast<size_t>(i)], m, kLine));
        EXPECT_EQ(m[4], (i < 10 ? "0" : "") + std::to_string(i));
    }
}

TEST_F(LoggerTest, ConfigurationFile) {
    struct Case {
        const char *json;
        int compress;
        const char *output; // expected on standard output at start
    } cases[] = {
        {R"({"compress": "ZIP", "level": 1, "maxsize": 7777})", LOGGIT_COMPRESS_ZIP, ""},
        {R"({"level": 1})", LOGGIT_COMPRESS_NONE, ""},
        {R"({"compress": "gzip"})", LOGGIT_COMPRESS_NONE, "Invalid compress gzip"},
        {R"({"compress": "zstd", )", LOGGIT_COMPRESS_ZSTD, "Error parsing json"},
        {nullptr, LOGGIT_COMPRESS_ZSTD, "Error reading "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json ? c.json : "missing file");
        const std::string cfgfile = dir / "log.json";
        if (c.json)
            bktest::write_file(cfgfile, c.json);
        else
            unlink(cfgfile.c_str());
        const std::string logfile = dir / "from-arg.log";
        std::string out;
        {
            bktest::StdoutCapture cap;
            logInit(cfgfile.c_str(), logfile.c_str(), 1);
            out = cap.text();
        }
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
        std::string report = logReportConfig();
        EXPECT_NE(report.find("compress=" + std::to_string(c.compress) + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("logpath=" + logfile), std::string::npos) << report;
        dbglog(LOGGIT_ERR, "still logging");
        logClose();
        EXPECT_NE(bktest::read_file(logfile).find("still logging"), std::string::npos);
    }
    // The report must show level 4 for the file's 3, rawlvl equal to it, maxfiles 5 because the
    // file names none, and a null logpath because none was passed.
    bktest::write_file(dir / "log.json", R"({"compress": "ZIP", "level": 3, "maxsize": 77, "color": false})");
    logInit((dir / "log.json").c_str(), nullptr, 1);
    EXPECT_STREQ(logReportConfig(),
                 "loggit level=4, rawlvl=4, color=0, logpath=(null), maxsize=77, maxfiles=5 compress=2\n");
    EXPECT_EQ(dbg_level, 4);
}

// With no logger started, _dbglog writes coloured lines straight to standard output. The DBG line
// is not yet visible after its own call, and it shows up, ahead of the INFO line, once the INFO
// line is written.
TEST_F(LoggerTest, WithoutLoggerInfoIsFlushedAtOnceDebugIsNot) {
    bktest::StdoutCapture cap;
    _dbglog(LOGGIT_DBG, "x.cpp", 1, "debug line");
    EXPECT_EQ(cap.raw().find("debug line"), std::string::npos);
    _dbglog(LOGGIT_INFO, "x.cpp", 2, "info line");
    std::string raw = cap.raw();
    EXPECT_NE(raw.find("DBG \x1b[1;0m x.cpp:1 debug line\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("INFO\x1b[1;0m x.cpp:2 info line\n"), std::string::npos) << raw;
}

TEST_F(LoggerTest, UncreatableLogFileFallsBackToStandardOutput) {
    // The directory does not exist, so opening fails with errno 2 and the lines go to standard
    // output instead.
    const std::string path = dir / "missing-dir/app.log";
    LoggitConfig cfg = file_cfg(path);
    bktest::StdoutCapture cap;
    logInitCfg(&cfg);
    dbglog(LOGGIT_ERR, "to stdout");
    logClose();
    std::string out = cap.text();
    EXPECT_NE(out.find("Error opening " + path + " err(2)="), std::string::npos) << out;
    EXPECT_NE(out.find("to stdout"), std::string::npos) << out;
}

// A flush period of 0 flushes after every line; the idle writer must still sleep rather than spin.
TEST_F(LoggerTest, ZeroFlushPeriodDoesNotSpin) {
    const std::string path = dir / "spin.log";
    LoggitConfig cfg = file_cfg(path);
    cfg.flushperiod = 0;
    logInitCfg(&cfg);
    dbglog(LOGGIT_ERR, "one line");
    struct timespec c0, c1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    // The writer has nothing to do during this sleep. Under 0.15 s of process CPU time over 0.3 s
    // shows it is not looping.
    usleep(300000);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.15);
    EXPECT_NE(bktest::read_file(path).find("one line"), std::string::npos);
}

// f_basename returns a newly allocated string, freed here. Trailing and repeated slashes are
// dropped, "/" stays "/", the empty string gives ".", and null gives null.
TEST(BaseName, PosixRules) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"/a/b/", "b"}, {"/a/b", "b"}, {"b", "b"}, {"/", "/"}, {"", "."}, {"//a//", "a"}};
    for (const auto &c : cases) {
        char *b = f_basename(c.in);
        EXPECT_STREQ(b, c.out) << c.in;
        free(b);
    }
    EXPECT_EQ(f_basename(nullptr), nullptr);
}

} // namespace
