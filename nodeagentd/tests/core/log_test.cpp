#include <pthread.h>
#include <regex>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/alloc.h"
#include "core/log.h"
#include "core/thread_data.h"
#include "nodeagent_message.h"
#include "support.h"

namespace {

struct hook_record {
    int priority;
    std::string stamp, text;
    bool null_text;
};
std::mutex hook_mutex;
std::vector<hook_record> hook_calls;

void record_hook(int priority, const char *stamp, const char *text) {
    std::lock_guard<std::mutex> g(hook_mutex);
    hook_calls.push_back({priority, stamp ? stamp : "", text ? text : "", text == nullptr});
}

struct LogTest : testing::Test {
    testsupport::log_capture cap;
    void SetUp() override { set_thread_name(f_strdup("main"), nullptr, 0); }
    void TearDown() override {
        nodeagent_set_message_fun(nullptr);
        nodeagent_set_quiet(0);
        show_tree_name = 0;
        no_time_stamps = 0;
        debug = 0;
        hook_calls.clear();
    }
};

TEST_F(LogTest, LineCarriesStampFunctionFileLineThreadAndSeverity) {
    set_thread_name(f_strdup("main"), nullptr, 0);
    unsigned line = __LINE__ + 1;
    NA_LOG(LOG_ERROR, nullptr, "disk %s", "full");
    NA_LOG(LOG_INFO, nullptr, "plain");
    std::string text = cap.text();
    std::string expect_re = R"(^\d\d-\d\d:\d\d:\d\d:\d\d\.\d\d\d TestBody:log_test\.cpp:)" + std::to_string(line) +
                            R"( \[main\] ERR! disk full\n)" + R"(\d\d-\d\d:\d\d:\d\d:\d\d\.\d\d\d TestBody:log_test\.cpp:\d+ \[main\] plain\n$)";
    EXPECT_TRUE(std::regex_match(text, std::regex(expect_re))) << text;
}

TEST_F(LogTest, TreeColumnStampsAndNewlines) {
    no_time_stamps = 1;
    nodeagent_out("fn", "/src/dir/file.c", 7, LOG_INFO, nullptr, "a\n\n\n");
    show_tree_name = 1;
    // Without a tree (or a tree module) the column reads (N); percent signs in names are shown as they are.
    set_thread_name(f_strdup("w%s"), nullptr, 0);
    nodeagent_out("fn", "file.c", 8, LOG_INFO, nullptr, "b");
    EXPECT_EQ(cap.text(), "fn:file.c:7 [main] a\nfn:file.c:8 [w%s][(N)] b\n");
}

TEST_F(LogTest, QuietModeAndHook) {
    EXPECT_EQ(nodeagent_set_quiet(5), 1);
    EXPECT_EQ(nodeagent_is_quiet(), 1);
    NA_LOG(LOG_ERROR, nullptr, "unseen");
    EXPECT_EQ(cap.text(), "");
    nodeagent_set_message_fun(record_hook);
    nodeagent_out("fn", "f.c", 3, LOG_ERROR, nullptr, "seen by hook\n");
    nodeagent_out("fn", "f.c", 4, LOG_INFO, nullptr, "info");
    EXPECT_EQ(cap.text(), "");
    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[0].priority, 300);
    EXPECT_TRUE(std::regex_match(hook_calls[0].stamp, std::regex(R"(\d\d-\d\d:\d\d:\d\d:\d\d\.\d\d\d)")));
    EXPECT_EQ(hook_calls[0].text, "fn:f.c:3 [" + std::string(get_thread_name()) + "] seen by hook");
    EXPECT_EQ(hook_calls[1].priority, 200);
}

TEST_F(LogTest, ModuleEntriesMapPriorities) {
    no_time_stamps = 1;
    nodeagent_message(100, "dropped");
    nodeagent_message(300, "err %d", 1);
    nodeagent_src_message(200, "/m/ext.c", 12, "ext_fn", "info");
    nodeagent_src_message(42, "/m/ext.c", 13, "ext_fn", "other");
    debug = 1;
    nodeagent_message(100, "debug now");
    std::string t = get_thread_name();
    EXPECT_EQ(cap.text(), "?:?:0 [" + t + "] ERR! err 1\next_fn:ext.c:12 [" + t + "] info\next_fn:ext.c:13 [" + t +
                              "] other\n?:?:0 [" + t + "] debug now\n");
}

// A text from a peer or the server makes a line of a bounded length whatever its own length: the
// first 512 bytes (whole characters), "…" and the full length. Every other conversion is printf's own.
TEST_F(LogTest, TextsAreCutInEveryLine) {
    no_time_stamps = 1;
    const std::string vin(120000, 'V');
    // 511 ASCII bytes, then a three-byte character that the bound would split.
    const std::string split = std::string(511, 'a') + "\u20ac" + "tail";
    struct row {
        std::string got, want;
    };
    std::vector<row> rows;
    // The message part of the line that the arguments write.
    auto line = [&](auto &&...args) {
        const size_t from = cap.text().size();
        nodeagent_out("fn", "f.c", 1, LOG_INFO, nullptr, args...);
        std::string t = cap.text().substr(from);
        return t.substr(t.find("] ") + 2);
    };
    rows.push_back({line("System identification changed to ID %s, VIN %s", "unit-7", vin.c_str()),
                    "System identification changed to ID unit-7, VIN " + std::string(512, 'V') +
                        "\u2026 (120000 bytes)\n"});
    rows.push_back({line("Unknown error code %s received", split.c_str()),
                    "Unknown error code " + std::string(511, 'a') + "\u2026 (518 bytes) received\n"});
    rows.push_back({line("[%.*s]", 600, vin.c_str()), "[" + std::string(512, 'V') + "\u2026 (600 bytes)]\n"});
    // A null text prints as "(null)"; read through a volatile, so that an optimising compiler does not
    // see the deliberate null and reject the format.
    const char *volatile no_text = nullptr;
    rows.push_back({line("[%.3s|%-5s|%5s|%s]", "abcdef", "ab", "cd", no_text), "[abc|ab   |   cd|(null)]\n"});
    char want[256];
    snprintf(want, sizeof want, "%d %5.2f %llu %zu %x %c %% %p %-*d|%.*d %lld %hhu %jd %e\n", -3, 3.14159, 1ULL << 40,
             static_cast<size_t>(7), 255, 'z', static_cast<void *>(want), -6, 42, 4, 7, -9LL,
             static_cast<unsigned char>(200), static_cast<intmax_t>(-1), 1e300);
    rows.push_back({line("%d %5.2f %llu %zu %x %c %% %p %-*d|%.*d %lld %hhu %jd %e", -3, 3.14159, 1ULL << 40,
                         static_cast<size_t>(7), 255, 'z', static_cast<void *>(want), -6, 42, 4, 7, -9LL,
                         static_cast<unsigned char>(200), static_cast<intmax_t>(-1), 1e300),
                    want});
    for (const auto &r : rows)
        EXPECT_TRUE(r.got == r.want) << r.got.size() << " bytes: " << r.got.substr(0, 300) << "\nwanted "
                                     << r.want.substr(0, 300);

    // The hook sees the same cut text, and an extension module's texts are cut as well.
    nodeagent_set_message_fun(record_hook);
    nodeagent_src_message(300, "/m/ext.c", 9, "ext_fn", "module got %s", vin.c_str());
    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_LT(hook_calls[0].text.size(), 700u) << hook_calls[0].text.substr(0, 300);
    EXPECT_NE(hook_calls[0].text.find(std::string(512, 'V') + "\u2026 (120000 bytes)"), std::string::npos);
    EXPECT_NE(cap.text().rfind("] ERR! module got " + std::string(512, 'V') + "\u2026 (120000 bytes)\n"),
              std::string::npos);
}

// A control character in a text is shown as an escape, so that a text holding a line feed and a line
// in the log's own form never makes a line of its own. Escapes count toward the 512-byte bound and are
// never split.
TEST_F(LogTest, ControlCharactersInTextsAreEscaped) {
    no_time_stamps = 1;
    auto repeat = [](const std::string &text, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += text;
        return s;
    };
    struct {
        std::string text, shown;
    } const cases[] = {
        {"unit-7\n12-15:00:00:00.000 forged:forged.cpp:1 [main] ERR! FORGED LINE",
         "unit-7\\n12-15:00:00:00.000 forged:forged.cpp:1 [main] ERR! FORGED LINE"},
        {"a\r\tb\x1b[1;31mc\x7f\x01", "a\\r\\tb\\x1b[1;31mc\\x7f\\x01"},
        {"back\\slash \u20ac~ stays", "back\\slash \u20ac~ stays"},
        // Escapes fill the bound as the bytes they take: 256 line feeds show whole, one more does not.
        {std::string(256, '\n'), repeat("\\n", 256)},
        {std::string(257, '\n'), repeat("\\n", 256) + "\u2026 (257 bytes)"},
        // An escape that would end past the bound is left out whole.
        {std::string(510, 'a') + "\x02", std::string(510, 'a') + "\u2026 (511 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown.substr(0, 60));
        const size_t from = cap.text().size();
        nodeagent_out("fn", "f.c", 1, LOG_ERROR, nullptr, "Received %s from peer", c.text.c_str());
        EXPECT_EQ(cap.text().substr(from), "fn:f.c:1 [main] ERR! Received " + c.shown + " from peer\n");
    }
}

// The daemon's own lines are errors, information (also those it writes only with -d) or fatal: a hook
// sees them at 300, 200 and 1000, never at 100.
TEST_F(LogTest, DebugOnlyLinesReachTheHookAsInformation) {
    no_time_stamps = 1;
    nodeagent_set_message_fun(record_hook);
    NA_LOG(LOG_ERROR, nullptr, "error");
    NA_LOG(LOG_INFO, nullptr, "information");
    NA_LOG(LOG_DEBUG, nullptr, "written with -d only");
    ASSERT_EQ(hook_calls.size(), 3u);
    EXPECT_EQ(hook_calls[0].priority, 300);
    EXPECT_EQ(hook_calls[1].priority, 200);
    EXPECT_EQ(hook_calls[2].priority, 200);
    // What is written stays as it was: no severity prefix.
    EXPECT_NE(cap.text().find("] written with -d only\n"), std::string::npos) << cap.text();
}

TEST(LogDeathTest, FatalLevelsEndWithTheirStatus) {
    EXPECT_EXIT(nodeagent_out("fn", "f.c", 1, 44, nullptr, "lock"), testing::ExitedWithCode(11),
                "fn:f\\.c:1 \\[.*\\] FATAL! lock\n$");
    EXPECT_EXIT(nodeagent_out("fn", "f.c", 1, 0, nullptr, "zero"), testing::ExitedWithCode(0), "FATAL! zero");
    EXPECT_EXIT(NA_ASSERT(1 == 2), testing::ExitedWithCode(4), "Assertion 1 == 2 failed");
    EXPECT_EXIT(nodeagent_message(1000, "module gave up"), testing::ExitedWithCode(13), "FATAL! module gave up");
    EXPECT_EXIT((debug = 1, nodeagent_out("fn", "f.c", 1, 16, nullptr, "x")), testing::KilledBySignal(SIGABRT), "FATAL! x");
    // In quiet mode a fatal line still goes out, without time stamp.
    EXPECT_EXIT((nodeagent_set_quiet(1), nodeagent_out("fn", "f.c", 2, 16, nullptr, "q")), testing::ExitedWithCode(4),
                "^fn:f\\.c:2 \\[.*\\] FATAL! q\n$");
}

void stderr_hook(int priority, const char *, const char *text) {
    fprintf(stderr, "<%d|%s>", priority, text ? text : "(null)");
}

TEST(LogDeathTest, FatalHookGetsLineThenEmptyBackTrace) {
    EXPECT_EXIT((nodeagent_set_message_fun(stderr_hook), nodeagent_out("fn", "f.c", 5, 16, nullptr, "dead")),
                testing::ExitedWithCode(4), R"(<1000\|fn:f\.c:5 \[.*\] dead><1000\|\(null\)>.*FATAL! dead)");
}

TEST(ThreadNames, TaskBindingAndLookups) {
    struct task *fake = reinterpret_cast<struct task *>(0x10);
    std::string seen_during, seen_after, other_name;
    pthread_t tid;
    struct ctx {
        std::string *during, *after;
        task *t;
    } c{&seen_during, &seen_after, fake};
    pthread_create(
        &tid, nullptr,
        [](void *p) -> void * {
            auto *c = static_cast<ctx *>(p);
            set_thread_name(f_strdup("work-2"), nullptr, 0);
            set_thread_name(nullptr, c->t, 31);
            *c->during = get_thread_name();
            EXPECT_EQ(get_current_task(), c->t);
            set_thread_name(nullptr, nullptr, 0);
            *c->after = get_thread_name();
            char *any = get_any_thread_name(pthread_self());
            EXPECT_STREQ(any, "work-2");
            free(any);
            return nullptr;
        },
        &c);
    pthread_join(tid, nullptr);
    EXPECT_EQ(seen_during, "work-2/1f");
    EXPECT_EQ(seen_after, "work-2");
    // The record went with the thread.
    char *gone = get_any_thread_name(tid);
    EXPECT_STREQ(gone, "?");
    free(gone);
}

}  // namespace
