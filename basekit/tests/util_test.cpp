/*
 * Checks the basekit utility functions against fixed expected values: bounded string copy and
 * append, time formatting, parsing and clocks, the CRC, recursive folder creation, whole-file zstd
 * compression and the datcmp buffer compressor. The file cases run in bktest::TempDir directories,
 * read what the library prints on failure through StdoutCapture, and check compressed output both
 * with the system zstd tool and with read_zstd.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit_log.h"
#include "basekit_util.h"
#include "test_support.h"

namespace {

TEST(Strings, BoundedCopyAndAppend) {
    // size is the whole buffer, terminator included: a copy keeps at most size - 1 characters, so
    // "abcdef" in 4 gives "abc" and 3; an append counts the text already there, so "abc" + "def"
    // in 5 gives "abcd", and a destination already holding size - 1 characters stays as it is. The
    // result is the length the buffer holds afterwards.
    struct Case {
        const char *dst;
        const char *src;
        size_t size;
        bool append;
        const char *want;
        size_t result;
    } cases[] = {
        {"", "abcdef", 4, false, "abc", 3},   {"", "abcdef", 7, false, "abcdef", 6},
        {"", "abcdef", 6, false, "abcde", 5}, {"abc", "def", 5, true, "abcd", 4},
        {"abcde", "f", 5, true, "abcde", 5},  {"abc", "def", 7, true, "abcdef", 6},
        {"abc", "def", 6, true, "abcde", 5},
    };
    for (const auto &c : cases) {
        char buf[16] = {};
        std::strcpy(buf, c.dst);
        size_t r = c.append ? strcat_s(buf, c.src, c.size) : strcpy_s(buf, c.src, c.size);
        EXPECT_STREQ(buf, c.want) << c.dst << (c.append ? " + " : " <- ") << c.src << " in " << c.size;
        EXPECT_EQ(r, c.result);
    }
    char untouched[4] = "xyz";
    // A size of 0 writes nothing, not even a terminator, and returns 0.
    EXPECT_EQ(strcpy_s(untouched, "abc", 0), 0u);
    EXPECT_STREQ(untouched, "xyz");
    // asprintf_s returns heap memory released with free.
    char *s = asprintf_s("%s-%d", "n", 7);
    EXPECT_STREQ(s, "n-7");
    free(s);
}

TEST(Time, TextsAndClocks) {
    // 31 days put the date at February 1 and 3723 seconds make 01:02:03; the 456789 microseconds
    // show as .456, cut rather than rounded.
    const int64_t us = (int64_t{86400} * 31 + 3723) * 1000000 + 456789; // 02-01 01:02:03.456
    char buf[32];
    // The text is 18 characters, so 17 and 18 bytes leave no room for the terminator and give 0;
    // 19 is the least that works.
    EXPECT_EQ(time_us_format(us, buf, 17), 0);
    EXPECT_EQ(time_us_format(us, buf, 18), 0);
    EXPECT_EQ(time_us_format(us, buf, 19), 18);
    EXPECT_STREQ(buf, "02-01:01:02:03.456");
    EXPECT_EQ(time_us_format(us, buf, sizeof buf), 18);
    EXPECT_STREQ(buf, "02-01:01:02:03.456");

    // Past 2038 the seconds no longer fit 32 bits.
    EXPECT_EQ(time_us_format(int64_t{2208988800} * 1000000 + 7000, buf, sizeof buf), 18);
    // Only month and day appear, so the year is not shown in this format.
    EXPECT_STREQ(buf, "01-01:00:00:00.007");
    EXPECT_EQ(time_s_format(2208988800, buf, sizeof buf), 19);
    EXPECT_STREQ(buf, "2040-01-01T00:00:00");

    // 13 bytes cannot hold the 19-character text, so the call gives 0.
    EXPECT_EQ(time_s_format(86400, buf, 13), 0);
    EXPECT_EQ(time_s_format(86400, buf, sizeof buf), 19);
    EXPECT_STREQ(buf, "1970-01-02T00:00:00");

    int64_t t = -1;
    // utc_parse_s returns a pointer to the parsed value; text not in this form yields 0.
    EXPECT_EQ(*utc_parse_s(&t, "1970-01-02T00:00:00"), 86400);
    EXPECT_EQ(*utc_parse_s(&t, "02/01/1970"), 0);
    // The difference is the first time minus the second, 5 - 7, while elapsed_S takes end minus
    // start in seconds: (3500000 - 1000000) / 1e6 = 2.5.
    EXPECT_EQ(*time_us_diff(&t, 5, 7), -2);
    EXPECT_DOUBLE_EQ(elapsed_S(1000000, 3500000), 2.5);

    int64_t mono1, mono2, utc;
    mono_time_us(&mono1);
    mono_time_us(&mono2);
    EXPECT_GE(mono2, mono1);
    utc_time_s(&utc);
    EXPECT_GT(utc, 1600000000);
    // relative_S of the current time is near zero, with 5 seconds of slack.
    EXPECT_NEAR(relative_S(*utc_time_us(&t)), 0.0, 5.0);
}

TEST(Crc, Check) {
    // crcInit runs before crcFast; a zero length gives 0 whatever the data.
    crcInit();
    EXPECT_EQ(crcFast("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crcFast("123456789", 0), 0u);
    EXPECT_EQ(crcFast("a", 1), 0xE8B7BE43u);
}

TEST(Files, MakeFolder) {
    bktest::TempDir d;
    mkfolder((d / "a/b/c").c_str());
    struct stat st;
    ASSERT_EQ(stat((d / "a/b/c").c_str(), &st), 0);
    // The deepest created folder is expected to have mode 0700 exactly.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A relative path leaves its first component alone.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(d.path().c_str()), 0);
    mkfolder("x/y/z");
    mkfolder("plain");
    // "x/y/z" creates nothing while x is missing and a single-component name is not created at
    // all; once x exists, y and z are made.
    bool x = bktest::exists("x"), plain = bktest::exists("plain");
    mkdir("x", 0700);
    mkfolder("x/y/z");
    bool xyz = bktest::exists("x/y/z");
    // Results are kept in bools and checked only after changing back, so the working directory
    // never stays inside d, which the TempDir destructor removes.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_FALSE(x);
    EXPECT_FALSE(plain);
    EXPECT_TRUE(xyz);
}

TEST(Files, CompressFile) {
    bktest::TempDir d;
    std::string src = d / "data.bin";
    std::string content;
    for (int i = 0; i < 5000; ++i)
        content += "record " + std::to_string(i) + "\n";
    bktest::write_file(src, content);

    // A null destination writes src + ".xst" and returns that name in heap memory; the source
    // stays.
    char *out = compressFile2(src.c_str(), nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), src + ".xst");
    free(out);
    EXPECT_TRUE(bktest::exists(src));
    // The zstd tool reads it back.
    std::string back;
    // run_program gathers the tool's stdout and stderr into back, which is printed if
    // decompression fails.
    EXPECT_EQ(bktest::run_program({"/usr/bin/zstd", "-d", "-q", "-f", src + ".xst", "-o", d / "back"}, "", &back), 0)
        << back;
    EXPECT_EQ(bktest::read_file(d / "back"), content);

    out = compressFile2(src.c_str(), (d / "other.zst").c_str());
    ASSERT_NE(out, nullptr);
    free(out);
    EXPECT_EQ(bktest::read_zstd(d / "other.zst").content, content);

    // compressFile returns 1 on success and removes the source afterwards.
    EXPECT_EQ(compressFile(src.c_str()), 1);
    EXPECT_FALSE(bktest::exists(src));

    // Empty or missing sources fail and leave no destination.
    std::string empty = d / "empty";
    bktest::write_file(empty, "");
    std::string log;
    {
        bktest::StdoutCapture cap;
        EXPECT_EQ(compressFile2(empty.c_str(), nullptr), nullptr);
        EXPECT_EQ(compressFile((d / "missing").c_str()), 0);
        // text() is read inside the block because the capture ends when cap is destroyed.
        log = cap.text();
    }
    EXPECT_NE(log.find("Error File " + empty + " length is 0"), std::string::npos) << log;
    EXPECT_NE(log.find("Error opening file " + d / "missing"), std::string::npos) << log;
    EXPECT_FALSE(bktest::exists(empty + ".xst"));
    EXPECT_FALSE(bktest::exists(d / "missing.xst"));
}

TEST(Datcmp, RoundTripAndRefusals) {
    // A context with neither mode flag is refused.
    EXPECT_EQ(datcmp_init(0, 3), nullptr);
    datcmp_ctx *c = datcmp_init(DATCMP_COMPRESS | DATCMP_UNCOMPRESS, 30);
    ASSERT_NE(c, nullptr);
    std::string text(10000, 'q');
    std::string buf(1024, '\0');
    size_t n = datcmp_compress(c, buf.data(), buf.size(), text.data(), text.size());
    ASSERT_GT(n, 0u);
    void *out = nullptr;
    // datcmp_uncompress allocates the output itself and returns its length; the caller frees it.
    EXPECT_EQ(datcmp_uncompress(c, buf.data(), n, &out), text.size());
    EXPECT_EQ(std::string(static_cast<char *>(out), text.size()), text);
    free(out);
    out = nullptr;
    {
        bktest::StdoutCapture cap;
        // Anything these failures print goes to the capture instead of the test output.
        EXPECT_EQ(datcmp_compress(c, buf.data(), 4, text.data(), text.size()), 0u); // no room
        EXPECT_EQ(datcmp_uncompress(c, "garbage", 7, &out), 0u);
    }
    // The failed call may leave out null, which free accepts.
    free(out);
    datcmp_ctx *only_c = datcmp_init(DATCMP_COMPRESS, 1);
    // A context made only for compression refuses to uncompress and returns 0.
    EXPECT_EQ(datcmp_uncompress(only_c, buf.data(), n, &out), 0u);
    datcmp_free(only_c);
    datcmp_free(c);
    // datcmp_free accepts null.
    datcmp_free(nullptr);
}

} // namespace
