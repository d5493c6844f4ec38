// The CAN signal decoder: values, the segment table it leaves, and signals outside the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "can_parser.h"

namespace {

struct decode_case {
    const char *what;
    int32_t start_bit;
    bool big_endian;
    uint32_t bit_length;
    double factor;
    int32_t offset;
    std::vector<unsigned char> data;
    int rc;
    double value;
};

can_signal make(const decode_case &c) {
    can_signal s{};
    s.start_bit = c.start_bit;
    s.big_endian = c.big_endian;
    s.bit_length = c.bit_length;
    s.factor = c.factor;
    s.offset = c.offset;
    return s;
}

std::vector<std::string> lines;
void record(int level, const char *, int, const char *fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    lines.push_back(std::to_string(level) + ":" + buf);
}

// Runs each row through can_parse_signal with a fresh segment table, so no row sees state left by
// the row before it.
TEST(CanParser, DecodesAndRefuses) {
    const std::vector<unsigned char> frame8{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Worked rows: "factor and offset" gives 200 × 0.5 − 40 = 60. "32 bits from bit 7" takes bit 7
    // of byte 0, 24 bits from bytes 1 to 3 and the low 7 bits of byte 4, so 1 + 24 + 7 = 32 one
    // bits, which is 4294967295. "no sign extension" reads 0xFF as 255, not −1.
    const decode_case cases[] = {
        {"33 bits", 0, false, 33, 1, 0, frame8, -1, 0},
        {"32 bits little-endian", 0, false, 32, 1, 0, {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}, 0, 0x04030201},
        {"factor and offset", 8, false, 8, 0.5, -40, {0, 200, 0, 0, 0, 0, 0, 0}, 0, 60.0},
        {"big-endian 16 bits", 8, true, 16, 1, 0, {0x12, 0x34, 0, 0, 0, 0, 0, 0}, 0, 0x1234},
        {"length 0 gives the offset", 3, false, 0, 2, 7, frame8, 0, 7},
        {"32 bits from bit 7 touch five bytes", 7, false, 32, 1, 0, {0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0}, 0, 4294967295.0},
        {"last bit of byte 7", 63, false, 1, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}, 0, 1},
        {"past byte 7", 60, false, 8, 1, 0, frame8, -1, 0},
        {"start beyond the frame", 64, false, 1, 1, 0, frame8, -1, 0},
        {"negative start bit", -1, false, 4, 1, 0, frame8, -1, 0},
        {"big-endian below byte 0", 4, true, 12, 1, 0, frame8, -1, 0},
        {"short frame", 8, false, 16, 1, 0, {1, 2}, -1, 0},
        {"no sign extension", 0, false, 8, 1, 0, {0xFF, 0, 0, 0, 0, 0, 0, 0}, 0, 255},
    };
    for (const auto &c : cases) {
        can_signal s = make(c);
        // The sentinel −12345 lets the else branch prove that a refused decode leaves the output
        // untouched.
        double v = -12345;
        int rc = can_parse_signal(&s, c.data.data(), c.data.size(), &v);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (c.rc == 0)
            EXPECT_DOUBLE_EQ(v, c.value) << c.what;
        else
            EXPECT_EQ(v, -12345) << c.what << ": nothing stored";
    }
}

// Little-endian from bit 12 for 10 bits: the top 4 bits of byte 1 (mask 0xF0, shifted right 4),
// then the low 6 bits of byte 2 (mask 0x3F, shifted left 4). A third segment with mask 0 ends the
// table. The value is (0x2F << 4) | 0xC = 0x2FC = 764.
TEST(CanParser, SegmentTableOfTheWorkedExample) {
    const unsigned char data[8] = {0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0};
    can_signal le{};
    le.start_bit = 12;
    le.bit_length = 10;
    le.factor = 1;
    double v;
    ASSERT_EQ(can_parse_signal(&le, data, 8, &v), 0);
    EXPECT_EQ(le.segments[0].byte, 1u);
    EXPECT_EQ(le.segments[0].mask, 0xF0);
    EXPECT_EQ(le.segments[0].right_shift, 4u);
    EXPECT_EQ(le.segments[0].left_shift, 0u);
    EXPECT_EQ(le.segments[1].byte, 2u);
    EXPECT_EQ(le.segments[1].mask, 0x3F);
    EXPECT_EQ(le.segments[1].left_shift, 4u);
    EXPECT_EQ(le.segments[2].mask, 0);
    EXPECT_DOUBLE_EQ(v, ((0xEF & 0x3F) << 4) | (0xCD >> 4));

    // The same bits read big-endian: the second segment moves down to byte 0, so the value becomes
    // (0x2B << 4) | 0xC = 0x2BC = 700.
    can_signal be = le;
    be.big_endian = 1;
    ASSERT_EQ(can_parse_signal(&be, data, 8, &v), 0);
    EXPECT_EQ(be.segments[1].byte, 0u);
    EXPECT_EQ(be.segments[1].mask, 0x3F);
    EXPECT_DOUBLE_EQ(v, ((0xAB & 0x3F) << 4) | (0xCD >> 4));
}

// With threshold 5 the two refused signals log one level-2 line each, and the good decode logs two
// level-5 lines. After the threshold drops to 2, the same decode logs nothing, which leaves
// exactly four lines.
TEST(CanParser, LogsThroughTheCarriersFunction) {
    lines.clear();
    can_parser_set_log(record, 5);
    const unsigned char data[8] = {};
    can_signal s{};
    s.bit_length = 33;
    double v;
    EXPECT_EQ(can_parse_signal(&s, data, 8, &v), -1);
    s.bit_length = 8;
    s.start_bit = 64;
    EXPECT_EQ(can_parse_signal(&s, data, 8, &v), -1);
    s.start_bit = 0;
    EXPECT_EQ(can_parse_signal(&s, data, 8, &v), 0);
    can_parser_set_log(record, 2);
    EXPECT_EQ(can_parse_signal(&s, data, 8, &v), 0);  // debug lines above the threshold
    // Removes the logger again, so later tests do not append to lines.
    can_parser_set_log(nullptr, 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "2:Could not compute BitMask");
    EXPECT_NE(lines[1].find("2:Signal outside the frame"), std::string::npos);
    EXPECT_EQ(lines[2], "5:le, byte 0, bits 7-0 mask ff leftShift 0 rightShift 0");
    EXPECT_EQ(lines[3], "5:val 00000000, 0:00 mask=ff, rightS=0, leftS=0");
}

// The decoder runs one way with its debug lines on and another with them off: both give the same
// result, value and segment table for any signal and frame length.
void quiet(int, const char *, int, const char *, va_list) {}

TEST(CanParser, DebugAndQuietDecodingAgree) {
    // A linear congruential generator with a fixed seed makes every run draw the same 20000
    // signals; next returns the state's upper 24 bits.
    uint32_t x = 2024;
    auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
    std::vector<unsigned char> frame(64);
    for (int round = 0; round < 20000; ++round) {
        // Frame lengths run from 0 to 64 bytes inclusive.
        size_t len = next() % 65;
        for (size_t i = 0; i < len; ++i)
            frame[i] = static_cast<unsigned char>(next());
        can_signal a{};
        // Start bits from −10 to 529 cover negative starts and starts beyond even a 64-byte frame.
        a.start_bit = static_cast<int32_t>(next() % 540) - 10;
        a.big_endian = next() & 1;
        // Lengths from 0 to 33 include 0, which yields the offset, and 33, which is above the
        // 32-bit limit.
        a.bit_length = next() % 34;
        a.factor = 0.5;
        a.offset = -3;
        for (auto &seg : a.segments)
            seg = {9, 9, 9, 9};  // left from an earlier signal
        can_signal b = a;
        // A frame of exactly len bytes, so a read past it is caught.
        std::unique_ptr<unsigned char[]> data(new unsigned char[len ? len : 1]);
        memcpy(data.get(), frame.data(), len);
        double va = -1, vb = -1;
        can_parser_set_log(nullptr, 0);
        // A zero-length frame is passed as a null pointer.
        int ra = can_parse_signal(&a, len ? data.get() : nullptr, len, &va);
        can_parser_set_log(quiet, 5);
        int rb = can_parse_signal(&b, len ? data.get() : nullptr, len, &vb);
        can_parser_set_log(nullptr, 0);
        SCOPED_TRACE("start " + std::to_string(a.start_bit) + " len " + std::to_string(a.bit_length) + " be " +
                     std::to_string(a.big_endian) + " frame " + std::to_string(len));
        ASSERT_EQ(ra, rb);
        ASSERT_EQ(va, vb);
        // The segment tables are compared byte for byte, so refused decodes must leave the stale
        // table in the same state in both modes.
        ASSERT_EQ(memcmp(a.segments, b.segments, sizeof a.segments), 0);
    }
}

} // namespace
