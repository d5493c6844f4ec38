// Common utilities of the flashing agent: text checks, bounded copies, line reads, the queue, the log line.
#include "flashagent_common.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// Per these cases, checking ends at the first NUL: bytes after it are ignored ("empty text"
// passes), while a sequence cut short by it fails. Control characters and DEL fail too.
TEST(CheckUtf8, AcceptsTextAndRefusesBadSequences) {
    struct {
        const char *name;
        std::string bytes;
        int expected;
    } cases[] = {
        {"ascii", "V1.2\t\r\n", 1},
        {"empty text", std::string("\0x", 2), 1},
        {"two-byte", "\xC3\xA4", 1},
        {"three-byte", "\xE2\x82\xAC", 1},
        {"four-byte", "\xF0\x9F\x98\x80", 1},
        {"overlong lead C0", "\xC0\x80", 0},
        {"FF", "\xFF", 0},
        {"surrogate", "\xED\xA0\x80", 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"truncated at NUL", std::string("\xE2\x82\0", 3), 0},
        {"control character", "\x01", 0},
        {"DEL", "\x7F", 0},
    };
    for (auto &c : cases) {
        // Each case gets a terminating NUL, and the length passed includes it.
        std::string s = c.bytes + std::string(1, '\0');
        EXPECT_EQ(check_utf8(reinterpret_cast<const unsigned char *>(s.data()), s.size()), c.expected) << c.name;
    }
    // A null pointer and a zero length are both refused.
    EXPECT_EQ(check_utf8(nullptr, 4), 0);
    EXPECT_EQ(check_utf8(reinterpret_cast<const unsigned char *>("a"), 0), 0);
}

// strcpy_s returns the number of characters copied, at most size minus 1. A size of 0 writes
// nothing, so buf[0] keeps 'q'.
TEST(StrcpyS, CopiesAtMostSizeMinusOne) {
    char buf[8];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(strcpy_s(buf, "abcdef", 4), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strcpy_s(buf, "ab", 8), 2u);
    EXPECT_STREQ(buf, "ab");
    buf[0] = 'q';
    EXPECT_EQ(strcpy_s(buf, "abc", 0), 0u);
    EXPECT_EQ(buf[0], 'q');
}

// The third line has 26 characters, more than fit in 16 bytes with a terminator, so it is refused.
// Reading from the closed descriptor reports -1 as an error.
TEST(ReadlineFromFileFd, ReadsLinesAndRefusesOverlongOnes) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const char text[] = "first\n\nsecond line that is long\nlast";
    ASSERT_EQ(write(p[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(p[1]);
    char buf[16];
    EXPECT_EQ(readline_from_file_fd(p[0], buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "first");
    EXPECT_EQ(readline_from_file_fd(p[0], buf, sizeof buf), 0);  // an empty line
    EXPECT_EQ(readline_from_file_fd(p[0], buf, sizeof buf), -1);  // does not fit 16 bytes
    close(p[0]);
    EXPECT_EQ(readline_from_file_fd(p[0], buf, sizeof buf), -1);  // read error
}

// Filling to CIRCULAR_QUEUE_MAX (100) makes the next enqueue fail with an overflow message.
// tail->next pointing to head shows the ring is closed. The dequeue returns the first value, 0,
// and its size.
TEST(CircularQueue, HoldsAtMost100AndKeepsOrder) {
    circular_queue *q = circular_queue_init();
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < CIRCULAR_QUEUE_MAX; ++i)
        ASSERT_EQ(circular_buf_enqueue(q, &i, sizeof i), 0);
    testing::internal::CaptureStdout();
    int extra = 100;
    EXPECT_EQ(circular_buf_enqueue(q, &extra, sizeof extra), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Queue Overflow!!"), std::string::npos);
    EXPECT_EQ(q->count, CIRCULAR_QUEUE_MAX);
    EXPECT_EQ(q->tail->next, q->head);
    int v = -1;
    size_t size = 0;
    ASSERT_EQ(circular_buf_dequeue(q, &v, &size), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(size, sizeof v);
    // Deinit must allocate nothing and free every allocation, which leaves free_cnt equal to
    // malloc_cnt and q nulled.
    long allocs = malloc_cnt;
    EXPECT_EQ(circular_queue_deinit(&q), 0);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(malloc_cnt, allocs);
    EXPECT_EQ(free_cnt, malloc_cnt);
    testing::internal::CaptureStdout();
    // A zero-initialised queue counts as empty, so dequeue fails with an underflow message.
    circular_queue empty{};
    EXPECT_EQ(circular_buf_dequeue(&empty, &v, &size), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Queue Underflow"), std::string::npos);
}

// Level 0 prints as ERR, and only the file's base name is kept before the line number.
TEST(Log, OneLinePerMessageAndLongMessagesEndInDots) {
    testing::internal::CaptureStdout();
    _gua_dbglog(0, "/some/dir/file.cpp", 42, "hello %d\n", 7);
    std::string line = testing::internal::GetCapturedStdout();
    EXPECT_NE(line.find("ERR \x1b[1;0m file.cpp:42 hello 7\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("\n"), line.size() - 1);  // one line end only
    EXPECT_EQ(line[0], '[');

    std::string longtext(1500, 'a');
    testing::internal::CaptureStdout();
    _gua_dbglog(2, "x.cpp", 1, "%s", longtext.c_str());
    line = testing::internal::GetCapturedStdout();
    ASSERT_GT(line.size(), 5u);
    EXPECT_EQ(line.substr(line.size() - 5), "a...\n");
    // The 9 is the length of " x.cpp:1 ", so the count starts at the message text.
    EXPECT_EQ(line.size() - line.find(" x.cpp:1 ") - 9, 1024u);  // 1023 characters and the newline
}

}  // namespace
