// Image converters and CRC: Intel HEX and S-record images against objcopy, their chunk and segment
// lists, corrupt images refused without leaving a file, battery-management headers.
#include "image_convert.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

using namespace pkgtest;

namespace {

TEST(Crc, TablesAndKnownValues) {
    EXPECT_EQ(reverse_polinomial[1], 0x77073096u);
    EXPECT_EQ(normal_polinomial[1], 0x06233697u);
    EXPECT_EQ(normal_polinomial[128], 0x04C11DB7u);
    const uint8_t abc[] = {'a', 'b', 'c'};
    // The third argument chooses between the two tables, and the same three bytes give different
    // CRCs.
    EXPECT_EQ(crc_fast_one_time(abc, 3, 1), 0x359A672Fu);
    EXPECT_EQ(crc_fast_one_time(abc, 3, 0), 0xFCE58C51u);
    // An empty input gives 0xFFFFFFFF.
    EXPECT_EQ(crc_fast_one_time(abc, 0, 1), 0xFFFFFFFFu);
    // crc_fast_buffer is fed one byte at a time with the running value, starting from all ones,
    // and the final value is inverted before the check.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : abc)
        crc = crc_fast_buffer(b, 1, crc);
    EXPECT_EQ(~crc, 0x352441C2u);
}

// One converted Intel HEX image with its lists, freed at the end.
struct HexResult {
    // The image is calloc'd, so its chunk list starts out null. The destructor passes the image,
    // the segment count and the segment list to free_intel_hex_buffer, whether or not the
    // conversion succeeded.
    hex_image *image = static_cast<hex_image *>(calloc(1, sizeof(hex_image)));
    uint8_t seg_count = 0;
    hex_segment *segments = nullptr;
    int rc = -1;
    ~HexResult() { free_intel_hex_buffer(image, &seg_count, &segments); }
    // The chunks are collected by following next pointers from image->chunks in list order. The
    // tests rely on that order being ascending by address.
    std::vector<const hex_chunk *> chunks() const {
        std::vector<const hex_chunk *> v;
        for (const hex_chunk *c = image->chunks; c; c = c->next)
            v.push_back(c);
        return v;
    }
    std::vector<std::pair<uint32_t, uint32_t>> segs() const {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (const hex_segment *s = segments; s; s = s->next)
            v.emplace_back(s->start_addr, s->size);
        return v;
    }
    // The chunks laid at their addresses from the lowest one, gaps 0xFF.
    Bytes laid() const {
        std::vector<MemRun> runs;
        for (const hex_chunk *c : chunks())
            runs.push_back({c->start_addr, Bytes(c->data, c->data + c->count)});
        // lay starts the result at the lowest chunk address. It can therefore be compared byte for
        // byte with the .bin file, which starts at the first address too.
        return lay(runs);
    }
};

// Header and footer go in as a size and a pointer; empty vectors pass size 0. The result code is
// kept in r for the caller to check.
void convert(const std::string &path, HexResult &r, const Bytes &header = {}, const Bytes &footer = {}) {
    r.rc = convert_intel_hex_2_binary(path.c_str(), r.image, &r.seg_count, &r.segments, header.size(), header.data(),
                                      footer.size(), footer.data());
}

class IntelHex : public ScratchDir {};

TEST_F(IntelHex, GapBetweenTwoRecordsUnderOneUpperAddress) {
    Bytes a = pattern(16, 1), b = pattern(16, 2);
    // A type-4 record 0x0800 sets the upper 16 address bits. The data at offsets 0 and 0x20
    // therefore lands at 0x08000000 and 0x08000020, with a 16-byte gap between them.
    std::string text = hex_record(4, 0, {0x08, 0x00}) + "\n" + hex_record(0, 0x0000, a) + "\n" +
                       hex_record(0, 0x0020, b) + "\n" + hex_record(1, 0, {}) + "\n";
    HexResult r;
    convert(write("app.hex", text), r);
    ASSERT_EQ(r.rc, 0);
    // The binary's name comes from the input's, app.hex giving app.bin beside it. Its 48 bytes are
    // 16 of data, a 16-byte gap filled with 0xFF, and 16 of data.
    Bytes bin = read_file(path("app.bin"));
    ASSERT_EQ(bin.size(), 48u);
    EXPECT_EQ(Bytes(bin.begin(), bin.begin() + 16), a);
    EXPECT_EQ(Bytes(bin.begin() + 16, bin.begin() + 32), Bytes(16, 0xFF));
    EXPECT_EQ(Bytes(bin.begin() + 32, bin.end()), b);
    EXPECT_EQ(r.image->total, 48u);
    // The two records are not contiguous, so they form two segments, each with its own start
    // address.
    EXPECT_EQ(r.seg_count, 2);
    EXPECT_EQ(r.segs(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x08000000, 16}, {0x08000020, 16}}));
    auto ch = r.chunks();
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[0]->start_addr, 0x08000000u);
    EXPECT_EQ(ch[0]->count, 16u);
    EXPECT_EQ(ch[1]->start_addr, 0x08000020u);
    EXPECT_EQ(ch[1]->count, 16u);
}

TEST_F(IntelHex, LowerUpperAddressComesFirstWhateverTheFileOrder) {
    Bytes hi = pattern(16, 3), lo = pattern(16, 4);
    // The 0x0801 block comes first in the file, yet the chunks come out in ascending address
    // order.
    std::string text = hex_record(4, 0, {0x08, 0x01}) + "\n" + hex_record(0, 0, hi) + "\n" +
                       hex_record(4, 0, {0x08, 0x00}) + "\n" + hex_record(0, 0, lo) + "\n" + hex_record(1, 0, {}) + "\n";
    HexResult r;
    convert(write("order.hex", text), r);
    ASSERT_EQ(r.rc, 0);
    auto ch = r.chunks();
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[0]->start_addr, 0x08000000u);
    EXPECT_EQ(Bytes(ch[0]->data, ch[0]->data + 16), lo);
    EXPECT_EQ(ch[1]->start_addr, 0x08010000u);
    Bytes bin = read_file(path("order.bin"));
    // The binary spans 0x08000000 up to 0x08010010, which is 0x10010 bytes, with the low data at
    // the start and the high data at the end.
    ASSERT_EQ(bin.size(), 0x10010u);
    EXPECT_EQ(Bytes(bin.begin(), bin.begin() + 16), lo);
    EXPECT_EQ(Bytes(bin.end() - 16, bin.end()), hi);
}

TEST_F(IntelHex, ChunksHoldAtMost1024Bytes) {
    struct {
        size_t bytes, record;
        std::vector<uint32_t> chunk_sizes;
    } cases[] = {
        {64 * 16, 16, {1024}},
        {65 * 16, 16, {1024, 16}},
        {8 * 255, 255, {1024, 1016}},  // records that do not divide 1024 are split across chunks
    };
    for (auto &c : cases) {
        Bytes data = pattern(c.bytes, 5);
        HexResult r;
        convert(write("chunks.hex", intel_hex({{0x20000, data}}, c.record)), r);
        ASSERT_EQ(r.rc, 0) << c.bytes;
        std::vector<uint32_t> sizes;
        for (const hex_chunk *ch : r.chunks())
            sizes.push_back(ch->count);
        EXPECT_EQ(sizes, c.chunk_sizes) << c.bytes << " bytes in records of " << c.record;
        EXPECT_EQ(r.laid(), data);
        for (size_t k = 0; k < r.chunks().size(); ++k)
            EXPECT_EQ(r.chunks()[k]->start_addr, 0x20000u + 1024 * k);
    }
}

TEST_F(IntelHex, HeaderAndFooterFrameTheImage) {
    Bytes data = pattern(40, 6), header = {0xA5, 0x5A}, footer = {0xDE, 0xAD, 0xBE};
    HexResult r;
    // A 2-byte header, 40 data bytes and a 3-byte footer should give a 45-byte binary with
    // image->total equal to 45.
    convert(write("framed.hex", intel_hex({{0x1000, data}}, 16)), r, header, footer);
    ASSERT_EQ(r.rc, 0);
    Bytes expected = header;
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), footer.begin(), footer.end());
    EXPECT_EQ(read_file(path("framed.bin")), expected);
    EXPECT_EQ(r.image->total, expected.size());
    EXPECT_EQ(r.laid(), data);  // the chunks hold the image only
}

// Sample images the way tools write them, each converted and compared with objcopy's output.
TEST_F(IntelHex, BinEqualsObjcopyAndChunksLayTheSameBytes) {
    struct {
        const char *name;
        std::vector<MemRun> runs;
        size_t record;
        bool crlf;
    } samples[] = {
        {"one run", {{0x0, pattern(3000, 1)}}, 16, false},
        {"gaps", {{0x100, pattern(100, 2)}, {0x400, pattern(33, 3)}, {0x1000, pattern(700, 4)}}, 32, false},
        {"several linear addresses", {{0x0800FF00, pattern(0x300, 5)}, {0x08030000, pattern(64, 6)}}, 32, true},
        {"255-byte records", {{0x10000, pattern(5000, 7)}, {0x12000, pattern(255, 8)}}, 255, false},
        {"crossing 64 KiB", {{0x3FFF0, pattern(0x40, 9)}}, 16, true},
    };
    for (auto &s : samples) {
        SCOPED_TRACE(s.name);
        std::string hex = write("s.hex", intel_hex(s.runs, s.record, s.crlf));
        HexResult r;
        convert(hex, r);
        ASSERT_EQ(r.rc, 0);
        // The reference binary comes from objcopy with 0xFF gap fill, which matches the gap fill
        // the converter uses. run returns the shell status.
        ASSERT_EQ(run("objcopy -I ihex -O binary --gap-fill 0xFF " + hex + " " + path("objcopy.bin")), 0);
        Bytes reference = read_file(path("objcopy.bin"));
        EXPECT_EQ(read_file(path("s.bin")), reference);
        EXPECT_EQ(r.laid(), reference);
        // total counts the span from the first address to the last, gaps included, as the
        // reference file does.
        EXPECT_EQ(r.image->total, reference.size());
    }
}

TEST_F(IntelHex, OddButValidFilesConvert) {
    Bytes a = pattern(16, 1);
    struct {
        const char *name;
        std::string text;
        uint32_t first_addr;
    } cases[] = {
        {"data before any type-4 record", hex_record(0, 0x10, a) + "\n" + hex_record(1, 0, {}) + "\n", 0x10},
        {"segment base 0", hex_record(2, 0, {0, 0}) + "\n" + hex_record(0, 0x10, a) + "\n" + hex_record(1, 0, {}) + "\n",
         0x10},
        {"last line without line feed", hex_record(4, 0, {0, 1}) + "\n" + hex_record(0, 0, a) + "\n" + hex_record(1, 0, {}),
         0x10000},
        {"start records", hex_record(3, 0, {0, 0, 0, 0}) + "\n" + hex_record(5, 0, {0, 0, 0, 0}) + "\n" +
                              hex_record(0, 0x10, a) + "\n" + hex_record(1, 0, {}) + "\n", 0x10},
    };
    for (auto &c : cases) {
        HexResult r;
        convert(write("odd.hex", c.text), r);
        ASSERT_EQ(r.rc, 0) << c.name;
        ASSERT_EQ(r.chunks().size(), 1u) << c.name;
        EXPECT_EQ(r.chunks()[0]->start_addr, c.first_addr) << c.name;
        // The binary holds only the 16 data bytes, because it starts at the first data address,
        // for example 0x10000 in the case with upper address 1.
        EXPECT_EQ(read_file(path("odd.bin")), a) << c.name;
    }
}

TEST_F(IntelHex, CorruptImagesFailAndLeaveNoFile) {
    Bytes a = pattern(16, 1), b = pattern(16, 2);
    std::string r4 = hex_record(4, 0, {0x08, 0x00}), d1 = hex_record(0, 0, a), d2 = hex_record(0, 0x10, b),
                eof = hex_record(1, 0, {});
    std::string flipped = d1;
    // Index 12 lies in the data field, after the colon, count, address and type, which take 9
    // characters. The line's checksum then no longer matches.
    flipped[12] = flipped[12] == '0' ? '1' : '0';
    std::string count = d1;
    // The second digit of the byte count is changed, so the count disagrees with the number of
    // bytes on the line.
    count[2] = '1' == count[2] ? '2' : '1';  // byte count no longer matches the line
    struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"one flipped digit", r4 + "\n" + flipped + "\n" + eof + "\n"},
        {"wrong byte count", r4 + "\n" + count + "\n" + eof + "\n"},
        {"a cut line", r4 + "\n" + d1.substr(0, 20) + "\n" + eof + "\n"},
        {"missing end record", r4 + "\n" + d1 + "\n" + d2 + "\n"},
        {"empty line before the end record", r4 + "\n" + d1 + "\n\n" + eof + "\n"},
        {"data after the end record, not ended again", r4 + "\n" + d1 + "\n" + eof + "\n" + d2 + "\n"},
        {"joined files over one address", r4 + "\n" + d1 + "\n" + eof + "\n" + r4 + "\n" + d1 + "\n" + eof + "\n"},
        {"non-zero segment base", hex_record(2, 0, {0x10, 0}) + "\n" + d1 + "\n" + eof + "\n"},
        {"type-4 record of one byte", hex_record(4, 0, {0x08}) + "\n" + d1 + "\n" + eof + "\n"},
        {"unknown record type", r4 + "\n" + hex_record(7, 0, {1}) + "\n" + d1 + "\n" + eof + "\n"},
        {"zero-length data record", r4 + "\n" + hex_record(0, 0, {}) + "\n" + d1 + "\n" + eof + "\n"},
        {"overlapping records", r4 + "\n" + d1 + "\n" + hex_record(0, 8, b) + "\n" + eof + "\n"},
        {"no colon", r4 + "\n" + d1.substr(1) + "\n" + eof + "\n"},
        {"not hexadecimal", r4 + "\n:10000000GG" + d1.substr(11) + "\n" + eof + "\n"},
        {"only an end record", eof + "\n"},
        {"empty file", ""},
        {"over-long line", std::string(2000, '0') + "\n" + eof + "\n"},
        {"records beyond the size limit", r4 + "\n" + d1 + "\n" + hex_record(4, 0, {0x18, 0x00}) + "\n" + d2 + "\n" + eof + "\n"},
    };
    for (auto &c : cases) {
        HexResult r;
        convert(write("bad.hex", c.text), r);
        EXPECT_EQ(r.rc, -1) << c.name;
        // After a failure, both lists must be null, so nothing half-built is handed back.
        EXPECT_EQ(r.image->chunks, nullptr) << c.name;
        EXPECT_EQ(r.segments, nullptr) << c.name;
        // Only the input file may remain: a refused image must not leave a partly written .bin
        // behind.
        EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"bad.hex"}) << c.name;
    }
    HexResult r;
    // An input file that does not exist fails with -1 as well.
    convert(path("missing.hex"), r);
    EXPECT_EQ(r.rc, -1);
}

// Reading goes on after an end record: files joined one after the other convert into one image, the
// next file's addresses starting from upper address 0 like any file's. An empty line ends the reading.
TEST_F(IntelHex, JoinedFilesConvertIntoOneImage) {
    Bytes a = pattern(16, 1), b = pattern(16, 2);
    std::string eof = hex_record(1, 0, {}) + "\n";
    auto upper = [](uint8_t hi, uint8_t lo) { return hex_record(4, 0, {hi, lo}) + "\n"; };
    auto data = [](uint16_t offset, const Bytes &bytes) { return hex_record(0, offset, bytes) + "\n"; };
    struct {
        const char *name;
        std::string text;
        std::vector<std::pair<uint32_t, uint32_t>> segments;
    } cases[] = {
        {"each with its type-4 record", upper(8, 1) + data(0, b) + eof + upper(8, 0) + data(0, a) + eof,
         {{0x08000000, 16}, {0x08010000, 16}}},
        {"the second without one", upper(0, 1) + data(0, a) + eof + data(0x10, b) + eof, {{0x10, 16}, {0x10000, 16}}},
        {"end records only between", data(0, a) + eof + eof + data(0x10, b) + eof, {{0, 32}}},
        {"an empty line after the first", upper(8, 0) + data(0, a) + eof + "\n" + data(0x10, b), {{0x08000000, 16}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        HexResult r;
        convert(write("joined.hex", c.text), r);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.segs(), c.segments);
        // The .bin is removed after each case, so every case starts without one from the case
        // before.
        unlink(path("joined.bin").c_str());
    }
}

TEST_F(IntelHex, BinNameReplacesTheLastExtensionOfTheFileName) {
    struct {
        const char *in, *out;
    } cases[] = {{"a/b.c/img.hex", "a/b.c/img.bin"}, {"a/b.c/img", "a/b.c/img.bin"}, {"img.s19.hex", "img.s19.bin"},
                 {"img.bin", "img.bin"}};
    for (auto &c : cases) {
        char out[64];
        ASSERT_EQ(image_bin_path(c.in, out, sizeof out), 0);
        EXPECT_STREQ(out, c.out);
    }
    char tiny[8];
    // An 8-byte buffer cannot hold long-name.bin, which needs 13 characters plus the terminator,
    // so the call returns -1.
    EXPECT_EQ(image_bin_path("long-name.hex", tiny, sizeof tiny), -1);
}

// One S-record conversion, freed at the end.
struct SrecResult {
    // res is zero-initialised, so segments is null unless the conversion sets it. The destructor
    // frees whatever list is there.
    srec_result res{};
    int rc = -1;
    ~SrecResult() { free_srec_segments(res.segments); }
    std::vector<MemRun> runs() const {
        std::vector<MemRun> v;
        for (const srec_segment *s = res.segments; s; s = s->next)
            v.push_back({s->address, Bytes(s->data, s->data + s->length)});
        return v;
    }
};

class Srec : public ScratchDir {};

TEST_F(Srec, SegmentsEqualObjcopyForEachAddressWidth) {
    std::vector<MemRun> runs = {{0x1000, pattern(500, 1)}, {0x1400, pattern(77, 2)}, {0x2000, pattern(1024, 3)}};
    // Kinds 1, 2 and 3 are S1, S2 and S3 records, with 16-, 24- and 32-bit addresses. The runs are
    // shifted above 0x10000 for kind 2 and above 0x80000000 for kind 3, so the wider address field
    // is really used.
    for (int kind : {1, 2, 3}) {
        SCOPED_TRACE(kind);
        std::vector<MemRun> shifted = runs;
        if (kind > 1)
            for (auto &r : shifted)
                r.addr += kind == 2 ? 0x120000 : 0x80000000;
        // S3 records carry 64 data bytes each, the others 32.
        std::string file = write("img.s" + std::to_string(kind), srec(shifted, kind, kind == 3 ? 64 : 32));
        SrecResult r;
        r.rc = convert_motorola_srec_2_binary(file.c_str(), &r.res);
        ASSERT_EQ(r.rc, 0);
        auto got = r.runs();
        ASSERT_EQ(got.size(), 3u);
        // total is the sum of the data lengths, 1601 bytes, not the span with the gaps.
        EXPECT_EQ(r.res.total, 500u + 77 + 1024);
        ASSERT_EQ(run("objcopy -I srec -O binary --gap-fill 0xFF " + file + " " + path("objcopy.bin")), 0);
        EXPECT_EQ(lay(got), read_file(path("objcopy.bin")));
    }
}

TEST_F(Srec, ContiguousRecordsMakeOneSegment) {
    // Two 16-byte S1 records at 0x1000 and 0x1010 touch end to start, so they merge into one
    // 32-byte segment.
    std::string text = srec_record('1', 0x1000, 2, pattern(16, 1)) + "\r\n" + srec_record('1', 0x1010, 2, pattern(16, 2)) +
                       "\r\n" + srec_record('9', 0, 2, {}) + "\r\n";
    SrecResult r;
    r.rc = convert_motorola_srec_2_binary(write("one.s19", text).c_str(), &r.res);
    ASSERT_EQ(r.rc, 0);
    ASSERT_NE(r.res.segments, nullptr);
    EXPECT_EQ(r.res.segments->address, 0x1000u);
    EXPECT_EQ(r.res.segments->length, 32u);
    EXPECT_EQ(r.res.segments->next, nullptr);
    EXPECT_EQ(r.res.total, 32u);
}

TEST_F(Srec, CorruptFilesFail) {
    std::string d1 = srec_record('1', 0x1000, 2, pattern(16, 1)), end = srec_record('9', 0, 2, {});
    std::string flipped = d1;
    // Index 10 lies in the data field, after "S1", the count and a 4-digit address, which take 8
    // characters. The checksum then fails.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    std::string count = d1;
    // The second digit of the count byte is changed, so the count no longer matches the line.
    count[3] = count[3] == '3' ? '4' : '3';
    struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"lower-case s", "s" + d1.substr(1) + "\n" + end + "\n"},
        {"one flipped digit", flipped + "\n" + end + "\n"},
        {"wrong count byte", count + "\n" + end + "\n"},
        {"a cut line", d1.substr(0, 15) + "\n" + end + "\n"},
        {"no termination record", d1 + "\n"},
        {"empty line before the termination", d1 + "\n\n" + end + "\n"},
        {"a bad pair", d1.substr(0, 8) + "ZZ" + d1.substr(10) + "\n" + end + "\n"},
        {"record type 6", srec_record('6', 0, 3, {}) + "\n" + d1 + "\n" + end + "\n"},
        {"unknown record type", "SX" + d1.substr(2) + "\n" + end + "\n"},
        {"count shorter than the address", "S1021000ED\n" + end + "\n"},
    };
    for (auto &c : cases) {
        SrecResult r;
        r.rc = convert_motorola_srec_2_binary(write("bad.s19", c.text).c_str(), &r.res);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_EQ(r.res.segments, nullptr) << c.name;
    }
}

// Files the Intel HEX side would refuse as well: every address programmed once, within the 32-bit
// address space, a count record that counts; empty records are no segments. Files joined after a
// termination record are read on, each its own segments, and must end terminated.
TEST_F(Srec, AmbiguousFilesAreRefusedAndEmptyRecordsIgnored) {
    auto rec = [](uint32_t addr, const Bytes &data) { return srec_record('1', addr, 2, data) + "\n"; };
    auto rec3 = [](uint32_t addr) { return srec_record('3', addr, 4, pattern(16, 4)) + "\n"; };
    // The S5 count record carries the record count in its address field.
    auto count = [](uint32_t n) { return srec_record('5', n, 2, {}) + "\n"; };
    const std::string a = rec(0x1000, pattern(16, 1)), b = rec(0x1010, pattern(16, 2)),
                      end = srec_record('9', 0, 2, {}) + "\n", end7 = srec_record('7', 0, 4, {}) + "\n";
    struct {
        const char *name;
        std::string text;
        std::vector<std::pair<uint32_t, uint32_t>> segments;  // empty: refused
    } cases[] = {
        {"duplicate record", a + a + end, {}},
        {"overlap into the previous segment", a + b + rec(0x1008, pattern(16, 3)) + end, {}},
        {"overlap of a later segment", rec(0x2000, pattern(16, 1)) + a + rec(0x1FF8, pattern(16, 3)) + end, {}},
        {"data after S9, not terminated again", a + end + b, {}},
        {"two files joined", a + count(1) + end + b + count(1) + end, {{0x1000, 16}, {0x1010, 16}}},
        {"S9 twice", a + end + end, {{0x1000, 16}}},
        {"joined files over one address", a + end + a + end, {}},
        {"a joined file's count counts the files before", a + end + b + count(2) + end, {}},
        {"an empty line after S9", a + end + "\n" + b, {{0x1000, 16}}},
        {"up to the top of the address space, then at 0", rec3(0xFFFFFFF0) + rec3(0) + end7, {{0xFFFFFFF0, 16}, {0, 16}}},
        {"at 0 again after the top", rec3(0xFFFFFFF0) + rec3(0) + rec3(0) + end7, {}},
        {"past the top", rec3(0xFFFFFFF8) + end7, {}},
        {"count too small", a + b + count(1) + end, {}},
        {"count too large", a + b + count(3) + end, {}},
        {"right count", a + b + count(2) + end, {{0x1000, 32}}},
        {"empty record first", rec(0x8000, {}) + a + b + end, {{0x1000, 32}}},
        {"empty record between", a + rec(0x5000, {}) + b + end, {{0x1000, 32}}},
        {"empty records are counted", rec(0x8000, {}) + a + count(2) + end, {{0x1000, 16}}},
        {"apart, not overlapping", b + a + end, {{0x1010, 16}, {0x1000, 16}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SrecResult r;
        r.rc = convert_motorola_srec_2_binary(write("case.s19", c.text).c_str(), &r.res);
        // An empty expected list marks a refused file, which must also leave the segment list
        // null.
        if (c.segments.empty()) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.res.segments, nullptr);
            continue;
        }
        ASSERT_EQ(r.rc, 0);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const srec_segment *s = r.res.segments; s; s = s->next)
            got.emplace_back(s->address, s->length);
        EXPECT_EQ(got, c.segments);
    }
}

class Bbms : public ScratchDir {};

Bytes bbms_image(const char *tag, const Bytes &body) {
    // The image is built with the 4-byte tag at 0, the check value at 20, the big-endian body
    // length at 24, the last word at 28 and the body from 32. For example, 3000 is written as 00
    // 00 0B B8.
    Bytes img(32 + body.size(), 0);
    memcpy(img.data(), tag, 4);
    const uint8_t check[] = {0x12, 0x34, 0x56, 0x78}, last[] = {0xCA, 0xFE, 0xBA, 0xBE};
    memcpy(img.data() + 20, check, 4);
    img[24] = static_cast<uint8_t>(body.size() >> 24);
    img[25] = static_cast<uint8_t>(body.size() >> 16);
    img[26] = static_cast<uint8_t>(body.size() >> 8);
    img[27] = static_cast<uint8_t>(body.size());
    memcpy(img.data() + 28, last, 4);
    std::copy(body.begin(), body.end(), img.begin() + 32);
    return img;
}

TEST_F(Bbms, TagMustMatchTheEcuType) {
    struct {
        const char *type, *tag;
        int rc;
        const char *message;
    } cases[] = {
        {"BMS_MAIN", "BOLM", 0, nullptr},
        {"BMS_SAFETY", "BOLS", 0, nullptr},
        {"BMS_SAFETY", "BOLM", -1, "Given image is for MAIN not for SAFETY: BOLM"},
        {"BMS_SAFETY", "XXXX", -1, "Given image is not for SAFETY: XXXX"},
        {"BMS_MAIN", "BOLS", -1, "Given image is for SAFETY not for MAIN: BOLS"},
        {"BMS_MAIN", "BOLX", -1, "Given image is not for MAIN: BOLX"},
        {"BMS", "BOLM", -1, "Type handler doesn't contain MAIN or SAFETY!!"},
    };
    Bytes body = pattern(3000, 9);
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.tag);
        // The messages are cleared so that each case sees only the one it produced.
        custom_messages().clear();
        std::string img = write("bms.img", bbms_image(c.tag, body));
        bbms_result res{};
        // As the cases show, tag BOLM goes with a MAIN type and BOLS with a SAFETY type. A type
        // naming neither is refused before the tag is judged, and each refusal leaves a custom
        // message for package pkg-1.
        ASSERT_EQ(convert_velquora_bbms_2_binary(c.type, img.c_str(), &res, "pkg-1"), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(read_file(path("bms.bin")), body);
            // The output name comes from the input's: bms.img gives bms.bin in the same directory.
            EXPECT_EQ(std::string(res.bin_path), path("bms.bin"));
            EXPECT_EQ(res.image_len, 3000u);
            EXPECT_EQ(Bytes(res.check_value, res.check_value + 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
            EXPECT_EQ(Bytes(res.last_word, res.last_word + 4), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));
            EXPECT_TRUE(custom_messages().empty());
            // The .bin is removed, so a later failure case can check that only bms.img is in the
            // directory.
            std::filesystem::remove(path("bms.bin"));
        } else {
            EXPECT_EQ(custom_messages()["pkg-1"], c.message);
            // A refused image leaves no .bin behind.
            EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"bms.img"});
        }
    }
}

TEST_F(Bbms, ShortOrMissingImagesFail) {
    bbms_result res{};
    // At 31 bytes the file is one byte short of the 32-byte header.
    std::string img = write("short.img", Bytes(31, 'B'));
    EXPECT_EQ(convert_velquora_bbms_2_binary("MAIN", img.c_str(), &res, "p"), -1);
    EXPECT_EQ(convert_velquora_bbms_2_binary("MAIN", path("none.img").c_str(), &res, "p"), -1);
    // Neither failure creates an output file.
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"short.img"});
}

}  // namespace
