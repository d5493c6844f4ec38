// ODX flash data: the blocks of the active session with their files, sizes by method, and the limits.
#include "odx_parser.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

using namespace pkgtest;

namespace {

// One DATABLOCK as text; index_element lets a case change the element's spelling.
struct Block {
    std::string id, index_element = "LOGICAL-BLOCK-INDEX", index, flash_ref, start, compressed, uncompressed, method, ident;
};
struct Flash {
    std::string id, file;
};

// An ODX-F document: sessions (long name, block references), blocks, flash data.
std::string odx(const std::vector<std::pair<std::string, std::vector<std::string>>> &sessions,
                const std::vector<Block> &blocks, const std::vector<Flash> &flash) {
    // Plain concatenation with no escaping: values land in the XML exactly as given, with
    // sessions, blocks and flash data each in the order passed.
    std::string x = "<?xml version=\"1.0\"?>\n<ODX><FLASH><ECU-MEMS><ECU-MEM><MEM><SESSIONS>";
    for (auto &[name, refs] : sessions) {
        x += "<SESSION><LONG-NAME>" + name + "</LONG-NAME><DATABLOCK-REFS>";
        for (auto &r : refs)
            x += "<DATABLOCK-REF ID-REF=\"" + r + "\"/>";
        x += "</DATABLOCK-REFS></SESSION>";
    }
    x += "</SESSIONS><DATABLOCKS>";
    for (auto &b : blocks) {
        x += "<DATABLOCK ID=\"" + b.id + "\"><" + b.index_element + ">" + b.index + "</" + b.index_element + ">";
        x += "<FLASHDATA-REF ID-REF=\"" + b.flash_ref + "\"/><SEGMENTS><SEGMENT><SOURCE-START-ADDRESS>" + b.start +
             "</SOURCE-START-ADDRESS><COMPRESSED-SIZE>" + b.compressed + "</COMPRESSED-SIZE><UNCOMPRESSED-SIZE>" +
             b.uncompressed + "</UNCOMPRESSED-SIZE><ENCRYPT-COMPRESS-METHOD>" + b.method +
             "</ENCRYPT-COMPRESS-METHOD></SEGMENT></SEGMENTS><OWN-IDENTS><OWN-IDENT><IDENT-VALUE>" + b.ident +
             "</IDENT-VALUE></OWN-IDENT></OWN-IDENTS></DATABLOCK>";
    }
    x += "</DATABLOCKS><FLASHDATAS>";
    for (auto &f : flash)
        x += "<FLASHDATA ID=\"" + f.id + "\"><DATAFILE>" + f.file + "</DATAFILE></FLASHDATA>";
    return x + "</FLASHDATAS></MEM></ECU-MEM></ECU-MEMS></FLASH></ODX>\n";
}

// Owns one parse result and frees it on destruction; a copy would free the same pointer twice, so
// it is only built in place.
struct OdxPtr {
    odx_file *o;
    ~OdxPtr() { free_odx_parser(o); }
};

// A byte comparison with a value-initialized segment shows an entry that the parse left untouched.
bool all_zero(const odx_segment &s) {
    static const odx_segment zero{};
    return memcmp(&s, &zero, sizeof s) == 0;
}

class Odx : public ScratchDir {
protected:
    // Every call overwrites the same f.odx in the test's scratch directory and parses it from
    // there.
    OdxPtr parse(const std::string &text) { return OdxPtr{parse_odx_file(write("f.odx", text).c_str())}; }
};

// Index 0A is 10, start A000 is 0xA000, method 00, and the ident digits become the bytes 1 to 5.
const Block b1{"B1", "LOGICAL-BLOCK-INDEX", "0A", "FD1", "A000", "100", "200", "00", "0102030405"};
// Start 80000000 lies past the largest signed 32-bit value, and the test expects 0x7FFFFFFF for
// it.
const Block b2{"B2", "LOGICAL-BLOCK-INDEX", "0B", "FD2", "80000000", "300", "400", "01", ""};

TEST_F(Odx, ActiveSessionGivesItsBlocksWithTheirFiles) {
    // Only the session named Active counts; its blocks come out in reference order, B1 then B2,
    // although the document lists B2 first.
    auto r = parse(odx({{"Inactive", {"B2"}}, {"Active", {"B1", "B2"}}}, {b2, b1},
                       {{"FD2", "second.bin"}, {"fd1", "first.bin"}}));
    ASSERT_NE(r.o, nullptr);
    ASSERT_EQ(r.o->segment_count, 2);
    const odx_segment &e0 = r.o->odx_data[0], &e1 = r.o->odx_data[1];
    EXPECT_EQ(e0.block_index, 10);
    EXPECT_EQ(e0.start_addr, 0xA000u);
    EXPECT_EQ(e0.method, 0);
    EXPECT_EQ(e0.block_size, 200u);  // method 00: the uncompressed size
    // Each pair of hex digits becomes one byte, and the byte after the last one is zero.
    EXPECT_EQ(Bytes(e0.ident, e0.ident + 6), (Bytes{1, 2, 3, 4, 5, 0}));
    EXPECT_EQ(e1.block_index, 11);
    EXPECT_EQ(e1.start_addr, 0x7FFFFFFFu);  // a signed 32-bit value
    EXPECT_EQ(e1.method, 1);
    EXPECT_EQ(e1.block_size, 300u);  // method 01: the compressed size
    EXPECT_EQ(e0.block_counter, 0u);
    // Each block's own file, whatever the order of the containers' children; IDs match in any case.
    EXPECT_STREQ(e0.data_file, "first.bin");
    EXPECT_STREQ(e1.data_file, "second.bin");
    // With segment_count 2, the third entry stays zeroed.
    EXPECT_TRUE(all_zero(r.o->odx_data[2]));
}

// Each case gives the expected segment_count and an optional check of the first entry; "ACTIVE"
// counts as active just as "Active" does, and "Idle" does not.
TEST_F(Odx, EdgeCases) {
    Block lower = b1;
    lower.index_element = "logical-block-index";
    std::vector<std::string> refs33;
    for (int i = 0; i < 33; ++i)
        refs33.push_back("B" + std::to_string(i));
    Block long_ident = b1;
    long_ident.ident = std::string(50, 'A');
    struct {
        const char *name;
        std::string text;
        int count;
        std::function<void(const odx_file *)> check;
    } cases[] = {
        {"no active session", odx({{"Idle", {"B1"}}}, {b1}, {{"FD1", "a.bin"}}), 0,
         [](const odx_file *o) { EXPECT_TRUE(all_zero(o->odx_data[0])); }},
        {"lower-case value element", odx({{"ACTIVE", {"B1"}}}, {lower}, {{"FD1", "a.bin"}}), 1,
         [](const odx_file *o) {
             // The lower-case index element is not read, so the index stays 0 while the start
             // address is still taken.
             EXPECT_EQ(o->odx_data[0].block_index, 0);
             EXPECT_EQ(o->odx_data[0].start_addr, 0xA000u);
         }},
        {"33 references", odx({{"ACTIVE", refs33}}, {b1}, {{"FD1", "a.bin"}}), 0,
         [](const odx_file *o) { EXPECT_TRUE(all_zero(o->odx_data[0])); }},
        {"ID-REF over 254 characters", odx({{"ACTIVE", {std::string(255, 'B')}}}, {b1}, {}), 0, nullptr},
        {"DATAFILE over 261 characters", odx({{"ACTIVE", {"B1"}}}, {b1}, {{"FD1", std::string(262, 'f')}}), 1,
         [](const odx_file *o) { EXPECT_STREQ(o->odx_data[0].data_file, ""); }},
        {"DATAFILE of 261 characters", odx({{"ACTIVE", {"B1"}}}, {b1}, {{"FD1", std::string(261, 'f')}}), 1,
         [](const odx_file *o) { EXPECT_EQ(strlen(o->odx_data[0].data_file), 261u); }},
        {"IDENT-VALUE over 48 digits", odx({{"ACTIVE", {"B1"}}}, {long_ident}, {}), 1,
         [](const odx_file *o) { EXPECT_EQ(o->odx_data[0].ident[0], 0); }},
        {"reference without block", odx({{"ACTIVE", {"B9"}}}, {b1}, {}), 1,
         [](const odx_file *o) { EXPECT_TRUE(all_zero(o->odx_data[0])); }},
    };
    // More than 32 references or a 255-character ID-REF leave no segments; a DATAFILE over 261
    // characters or an ident over 48 digits is dropped while the block stays; a reference to an
    // absent block still counts as one entry, all zero.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.text);
        ASSERT_NE(r.o, nullptr);
        EXPECT_EQ(r.o->segment_count, c.count);
        if (c.check)
            c.check(r.o);
    }
}

TEST_F(Odx, TooManyReferencesAreReported) {
    std::vector<std::string> refs33;
    for (int i = 0; i < 33; ++i)
        refs33.push_back("B" + std::to_string(i));
    // dbg_level is global, so it is restored afterwards to keep this level out of later tests.
    int saved = dbg_level;
    dbg_level = FA_LOG_ERR;
    testing::internal::CaptureStdout();
    auto r = parse(odx({{"ACTIVE", refs33}}, {b1}, {}));
    std::string out = testing::internal::GetCapturedStdout();
    dbg_level = saved;
    EXPECT_NE(out.find("Error : Readed segmentCount(33) exceeds MAX_SEGMENT_SUPPORT (32)"), std::string::npos) << out;
}

// Truncated XML, a missing file and a null path all give nullptr.
TEST_F(Odx, UnreadableFilesFail) {
    EXPECT_EQ(parse("<ODX><FLASH>").o, nullptr);
    EXPECT_EQ(parse_odx_file(path("missing.odx").c_str()), nullptr);
    EXPECT_EQ(parse_odx_file(nullptr), nullptr);
}

TEST(NullOdx, OneZeroedEntry) {
    // segment_count is 1 although every entry up to MAX_SEGMENT_SUPPORT is zero; free_odx_parser
    // also accepts nullptr.
    OdxPtr r{null_odx_file()};
    ASSERT_NE(r.o, nullptr);
    EXPECT_EQ(r.o->segment_count, 1);
    for (int i = 0; i < MAX_SEGMENT_SUPPORT; ++i)
        EXPECT_TRUE(all_zero(r.o->odx_data[i]));
    free_odx_parser(nullptr);
}

TEST(PrintOdxInfo, EmptyRecordLogsOnlyTheCount) {
    OdxPtr r{null_odx_file()};
    // With no segments, print_odx_info writes only its count line, one newline in all.
    r.o->segment_count = 0;
    int saved = dbg_level;
    dbg_level = FA_LOG_INFO;
    testing::internal::CaptureStdout();
    print_odx_info(r.o);
    std::string out = testing::internal::GetCapturedStdout();
    dbg_level = saved;
    EXPECT_NE(out.find("Files=0"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
