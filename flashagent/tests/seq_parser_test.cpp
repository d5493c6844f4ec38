// Sequence files: reading and expanding the definitions, and binding them to an install description
// (Intel HEX, S-record and battery-management packages), with every limit of the 512-byte frame.
#include "package_fixture.h"
#include "seq_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>

using namespace pkgtest;

namespace {

// Owns one parse result and releases it with free_seq_parser when it goes out of scope. steps()
// walks the list from first through next and returns an empty vector when the parse gave null, so
// a test can check the count before indexing.
struct SeqPtr {
    seq_parser *p;
    ~SeqPtr() { free_seq_parser(p); }
    std::vector<seq_step *> steps() const {
        std::vector<seq_step *> v;
        for (seq_step *s = p ? p->first : nullptr; s; s = s->next)
            v.push_back(s);
        return v;
    }
};

// frame copies only the bytes counted by length. prefix copies the first n bytes whatever length
// says, which lets a test see bytes that were written before a failure reset the length to 0.
Bytes frame(const seq_frame &f) { return Bytes(f.bytes, f.bytes + f.length); }
Bytes prefix(const seq_frame &f, size_t n) { return Bytes(f.bytes, f.bytes + n); }

// A step of the file: its number and KEY=VALUE lines.
std::string step(int n, const std::string &request, const std::string &more = "") {
    // Each call starts a new step. more is appended as written, so every line in it must end in
    // its own newline, or it runs into the next step's number.
    return "Flash_Seq_Num = " + std::to_string(n) + "\nSeq_Name = step" + std::to_string(n) +
           "\nSeq_Request_Data = " + request + "\n" + more;
}

class SeqFile : public ScratchDir {
protected:
    // Writes the text as SeqFileConfiguration in the scratch directory, keeps the path in file_
    // and parses it, bound to block when one is given. The returned SeqPtr frees the result when
    // the test ends.
    SeqPtr parse(const std::string &text, const odx_segment *block = nullptr) {
        file_ = write("SeqFileConfiguration", text);
        return SeqPtr{parse_seq_file(file_.c_str(), block)};
    }
    std::string file_;
};

TEST_F(SeqFile, DefinitionsExpandIntoFrames) {
    // Keys before the first Flash_Seq_Num line (CommunicationType, BS, SECURITY_LIB) set the
    // communication settings and gSecurity_lib. Text after # or // is dropped from a value.
    auto s = parse("CommunicationType = CAN\nBS = 8\nSECURITY_LIB = libx.so\n" +
                   step(1, "0x22 F1 90   # the VIN", "Seq_Prog_Type = PRE_PROGRAMMING\nBS = 4\n") +
                   step(2, "0x2E F1 A0 $VAR:6", "Seq_Prog_Type = programming\nSeq_Response_Data = 0x6E F1 A0\n") +
                   step(3, "0x27 01", "Seq_Response_Data = 0x6702Seed\nSeq_Prog_Type = PROGRAMMING\n") +
                   step(4, "0x31 01 FF 01:PROG_DEPENDENCY", "SequenceExpectPendingResponse = YES\n") +
                   step(5, "0x22 F1 9", "Seq_Type = MultiFrame\nSeq_Response_Data = 0x62F190$str17VIN:4 // trailing\n") +
                   step(6, "0x10 03", "Seq_Response_Check_Required = yes\nSeq_Response_Check_Required = no\n"));
    ASSERT_NE(s.p, nullptr);
    EXPECT_EQ(s.p->comm->BS, 8);
    EXPECT_STREQ(s.p->comm->CommunicationType, "CAN");
    EXPECT_STREQ(gSecurity_lib, "libx.so");
    auto st = s.steps();
    ASSERT_EQ(st.size(), 6u);
    EXPECT_EQ(s.p->step_count, 6);

    EXPECT_EQ(frame(st[0]->request), (Bytes{0x22, 0xF1, 0x90}));
    EXPECT_EQ(st[0]->prog_type, PRE_PROGRAMMING);
    EXPECT_EQ(st[0]->kind, SEQ_KIND_PLAIN);

    // $VAR:6 reserves six bytes after the three literal ones and fills them with 0xEE. The frame
    // is therefore 3 + 6 = 9 bytes, and the reference records offset 3 and length 6.
    EXPECT_EQ(frame(st[1]->request), (Bytes{0x2E, 0xF1, 0xA0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    ASSERT_NE(st[1]->request.refs, nullptr);
    EXPECT_STREQ(st[1]->request.refs->var->name, "VAR");
    EXPECT_EQ(st[1]->request.refs->offset, 3u);
    EXPECT_EQ(st[1]->request.refs->length, 6u);
    EXPECT_EQ(st[1]->prog_type, SEQ_PHASE_NONE);  // the phase word is case-sensitive

    // Step 3 has no Seq_Response_Check_Required line, yet its answer is to be checked.
    EXPECT_EQ(st[2]->check_response, 1);
    EXPECT_EQ(st[2]->kind, SEQ_KIND_CHECK);
    // The literal 67 02 gives two bytes and Seed, written without a length, takes 32, so 2 + 32 =
    // 34. The reference starts at offset 2.
    EXPECT_EQ(st[2]->response.declared_length, 34);
    EXPECT_EQ(st[2]->response.length, 34u);
    ASSERT_NE(st[2]->response.refs, nullptr);
    EXPECT_STREQ(st[2]->response.refs->var->name, "Seed");
    EXPECT_EQ(st[2]->response.refs->offset, 2u);
    EXPECT_EQ(st[2]->response.refs->length, 32u);

    EXPECT_EQ(prefix(st[3]->request, 4), (Bytes{0x31, 0x01, 0xFF, 0x01}));
    EXPECT_EQ(st[3]->request.length, 0u);  // the marker is not expanded here
    EXPECT_EQ(st[3]->kind, SEQ_KIND_PENDING);

    EXPECT_EQ(st[4]->response_count, 5);  // 17 characters in 4-byte parts
    EXPECT_EQ(st[4]->request.length, 0u);  // a single last digit fails; the bytes before it stay
    EXPECT_EQ(prefix(st[4]->request, 2), (Bytes{0x22, 0xF1}));
    EXPECT_EQ(st[5]->check_response, 1);  // once set it stays

    // Variables are looked up by name among those that the requests and answers declared; a name
    // never declared gives null.
    ASSERT_NE(get_seq_StrVar(s.p, "VAR"), nullptr);
    EXPECT_EQ(get_seq_StrVar(s.p, "nothing"), nullptr);
}

// A second Flash_Seq_Num = 1 throws away the steps and variables read so far. The first pair of
// steps, and OLD with it, is gone, and only the last two steps count.
TEST_F(SeqFile, FlashSeqNumOneStartsTheFileOver) {
    auto s = parse(step(1, "0x10 01 $OLD:2") + step(2, "0x11 01") + step(1, "0x10 03") + step(2, "0x3E 00"));
    auto st = s.steps();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(frame(st[0]->request), (Bytes{0x10, 0x03}));
    EXPECT_EQ(get_seq_StrVar(s.p, "OLD"), nullptr);
    EXPECT_EQ(s.p->step_count, 2);
}

TEST_F(SeqFile, BlockValuesComeFromTheGivenBlock) {
    // Each block keyword is written big-endian from the given block: BLOCKID 0x0A0B as two bytes,
    // BLOCK_StartAddr as four, BLOCK_Size:3 as the low three bytes of 0x1000 (00 10 00),
    // BLOCK_COUNTER:1 as 07 and HASH:3 as the first three ident bytes. That makes 1 + 2 + 4 + 3 +
    // 1 + 3 = 14 bytes in all.
    odx_segment blk{};
    blk.block_index = 0x0A0B;
    strcpy(blk.data_file, "block.bin");
    blk.start_addr = 0x11223344;
    blk.block_size = 0x1000;
    blk.block_counter = 7;
    // Distinct ident values show which positions HASH took.
    for (int i = 0; i < ODX_IDENT_MAX; ++i)
        blk.ident[i] = static_cast<uint8_t>(0xA0 + i);
    auto s = parse(step(1, "0x34 BLOCKID BLOCK_StartAddr BLOCK_Size:3 BLOCK_COUNTER:1 HASH:3") +
                   "Seq_Response_Data = 0x76 Data:2\n" + step(2, "0x36 Data:4"), &blk);
    auto st = s.steps();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(frame(st[0]->request), (Bytes{0x34, 0x0A, 0x0B, 0x11, 0x22, 0x33, 0x44, 0x00, 0x10, 0x00, 0x07, 0xA0,
                                           0xA1, 0xA2}));
    EXPECT_EQ(st[0]->request.block_start_addr, 0x11223344u);
    // Data in an answer, or in a 0x36 request, takes the block's file. The TransferData request
    // keeps only its service byte and carries the file name and the block size instead.
    EXPECT_STREQ(st[0]->response.data_file_name, "block.bin");
    EXPECT_EQ(st[1]->request.data_file_name, blk.data_file);  // refers to the block, not a copy
    EXPECT_EQ(st[1]->request.data_file_size, 0x1000u);
    EXPECT_EQ(st[1]->kind, SEQ_KIND_DATA_FILE);
    EXPECT_EQ(frame(st[1]->request), (Bytes{0x36}));
}

TEST_F(SeqFile, FrameLimitsAndBadLines) {
    std::string many_vars;
    // Nine 64-byte variables after the service byte would need 1 + 9 * 64 = 577 bytes, which is
    // over the 512-byte frame.
    for (int i = 0; i < 9; ++i)
        many_vars += "$V" + std::to_string(i) + ":64+";
    // A 2000-character key, a line without '=', an unknown key and an overlong Seq_Name value are
    // passed over without ending the parse, and the steps after them are still read.
    auto s = parse("BS = 3\n" + std::string(2000, 'x') + "=1\nno equals sign\nUnknownComm = 1\n" +
                   step(1, "0x22 HASH:200", "BS = 9\n") + step(2, "0x2E " + many_vars) +
                   step(3, "0x2E BLOCK_Size:600") + step(4, "0x2E BLOCK_Size:9+01") +
                   step(5, "0x2E $BIG:1000") + "Seq_Name = " + std::string(600, 'n') + "\n" + step(6, "0x3E 00"));
    EXPECT_EQ(s.p->comm->BS, 3);  // a BS line inside a step is an unknown step key
    auto st = s.steps();
    ASSERT_EQ(st.size(), 6u);
    // HASH:200 does not fit, so the whole request drops to length 0. The overflowing variables of
    // step 2 and BLOCK_Size:600 of step 3 drop the same way.
    EXPECT_EQ(st[0]->request.length, 0u);
    EXPECT_EQ(st[1]->request.length, 0u);
    EXPECT_EQ(st[2]->request.length, 0u);
    // An n above 7 moves on without writing.
    EXPECT_EQ(st[3]->request.length, 11u);
    // The service byte plus 9 skipped positions puts the trailing 01 at index 10, for a length of
    // 11.
    EXPECT_EQ(st[3]->request.bytes[10], 0x01);
    // A length above 64 becomes 64.
    EXPECT_EQ(st[4]->request.length, 65u);
    EXPECT_STREQ(st[4]->name, "step5");  // a value of 512 characters or more is ignored
    // After all the bad input, the last step still parses in full.
    EXPECT_EQ(frame(st[5]->request), (Bytes{0x3E, 0x00}));
}

TEST_F(SeqFile, MissingFileGivesAnEmptySequence) {
    // A path that does not exist gives an empty sequence rather than null; only a null path gives
    // null.
    SeqPtr s{parse_seq_file(path("none").c_str(), nullptr)};
    ASSERT_NE(s.p, nullptr);
    EXPECT_EQ(s.p->first, nullptr);
    EXPECT_EQ(parse_seq_file(nullptr, nullptr), nullptr);
}

// Binding to install descriptions of real packages (images converted by the install parser).
class SeqBinding : public SeqFile {
protected:
    // Frees the parsed install description when the test ends. Tests that free it early set d to
    // null so it is not freed twice.
    struct Desc {
        install_desc *d;
        ~Desc() { free_seq_file_parser(d); }
    };
    // Wraps the body in an <I> root element, writes it as install.xml and parses it for BMS_MAIN.
    // File names are resolved against the scratch directory, and pkg is the package name.
    Desc install(const std::string &body) {
        std::string xml = write("install.xml", "<?xml version=\"1.0\"?>\n<I>" + body + "</I>");
        return Desc{parse_install_xml("BMS_MAIN", xml.c_str(), dir_.c_str(), "pkg")};
    }
};

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320, start value 0xFFFFFFFF and a final
// inversion. 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
// polynomial is XORed in only then.
uint32_t crc32_reference(const Bytes &b) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t v : b) {
        c ^= v;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Most significant byte first, the order in which the frames carry values.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

TEST_F(SeqBinding, IntelHexPackage) {
    Bytes data = pattern(200, 3);
    // Writes 200 bytes at 0x08000000 in 16-byte records, which the install parser turns into one
    // chunk.
    write("app.hex", intel_hex({{0x08000000, data}}, 16));
    auto d = install("<SECURITY-ACCESS><FW-SIGNATURE>SIG123</FW-SIGNATURE><SECURITY-LEVEL>5</SECURITY-LEVEL></SECURITY-ACCESS>"
                     "<FILE><SOURCE-START-ADDRESS>08000000</SOURCE-START-ADDRESS><UNCOMPRESSED-SIZE>200</UNCOMPRESSED-SIZE>"
                     "<FILENAME>app.hex</FILENAME><COMPRESSED-SIZE>200</COMPRESSED-SIZE><CHECKSUM>0A0B0C0D</CHECKSUM>"
                     "<HASH-SIGNATURE>11223344</HASH-SIGNATURE><ENCRYPT-COMPRESS-METHOD>0</ENCRYPT-COMPRESS-METHOD>"
                     "<DATAFORMAT>INTEL-HEX</DATAFORMAT></FILE>");
    ASSERT_NE(d.d, nullptr);
    auto s = parse(step(1, "0x10 02") + step(2, "0x27 01") + step(3, "0x27 02 Key") +
                   step(4, "0x31 01 FF 01:PROG_DEPENDENCY") + step(5, "0x34 00 44 ADDRESS SIZE") + step(6, "0x36") +
                   step(7, "0x37") + step(8, "0x31 01 02 02 CRC") + step(9, "0x2E F1 5A Hash:4 + Check32sum:4") +
                   step(10, "0x2E F1 99 DATE YEAR MONTH DAY") + step(11, "0x11 01"));
    ASSERT_EQ(create_seq_from_xml(s.p, d.d), 0);
    auto st = s.steps();
    // The Key step gets the FW-SIGNATURE text and the security level from the SECURITY-ACCESS
    // element.
    EXPECT_STREQ(st[2]->request.definition, "SIG123");
    EXPECT_EQ(st[2]->request.security_level, 5);
    // The PROG_DEPENDENCY step, left at length 0 by the file parser, has its four bytes once it is
    // bound.
    EXPECT_EQ(st[3]->request.length, 4u);
    // ADDRESS and SIZE become the entry's start address 08 00 00 00 and its uncompressed size 200
    // (0xC8), four bytes each.
    EXPECT_EQ(frame(st[4]->request), (Bytes{0x34, 0x00, 0x44, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 200}));
    const seq_frame &td = st[5]->request;
    // The file name is joined to the package directory, and the TransferData step carries the
    // converted chunks.
    EXPECT_EQ(std::string(td.data_file_name), path("app.hex"));
    EXPECT_EQ(td.data_file_size, 200u);
    EXPECT_EQ(td.data_format, DATAFORMAT_INTEL_HEX);
    ASSERT_NE(td.hex, nullptr);
    EXPECT_EQ(td.hex->chunks->count, 200u);
    Bytes crc = be32(crc32_reference(data));
    // CRC becomes the CRC-32 of the 200 image bytes, written big-endian.
    EXPECT_EQ(frame(st[7]->request), (Bytes{0x31, 0x01, 0x02, 0x02, crc[0], crc[1], crc[2], crc[3]}));
    // The expansion stops at "Check32sum"; the hash signature goes from byte 3 on (the length grows by
    // 4 + 4), the checksum after it (by 4). The seven fields of the entry are then used up.
    EXPECT_EQ(frame(st[8]->request), (Bytes{0x2E, 0xF1, 0x5A, 0x11, 0x22, 0x33, 0x44, 0x00, 0x0A, 0x0B, 0x0C, 0x0D}));
    // DATE YEAR MONTH DAY become four BCD bytes of the local date: the century, the year within
    // it, the month and the day. bcd keeps two decimal digits, so 47 becomes (4 << 4) | 7 = 0x47.
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    auto bcd = [](int v) { return static_cast<uint8_t>((v / 10 % 10) << 4 | v % 10); };
    int year = tm.tm_year + 1900;
    EXPECT_EQ(frame(st[9]->request), (Bytes{0x2E, 0xF1, 0x99, bcd(year / 100), bcd(year % 100), bcd(tm.tm_mon + 1),
                                           bcd(tm.tm_mday)}));
    // The chunks outlive the description: the parser keeps them.
    free_seq_file_parser(d.d);
    d.d = nullptr;
    EXPECT_EQ(td.hex->chunks->start_addr, 0x08000000u);
}

TEST_F(SeqBinding, SrecordPackage) {
    Bytes a = pattern(40, 1), b = pattern(24, 2);
    // one.s19 holds 40 bytes at 0x8000 and 24 at 0x9000, and two.s28 holds the same 24 bytes at
    // 0x10000.
    write("one.s19", srec({{0x8000, a}, {0x9000, b}}, 1, 16));
    write("two.s28", srec({{0x10000, b}}, 2, 16));
    auto d = install("<FILE><FILENAME>one.s19</FILENAME><DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE>"
                     "<FILE><FILENAME>two.s28</FILENAME><DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE>");
    ASSERT_NE(d.d, nullptr);
    auto s = parse(step(1, "0x31 01 FF 00 44 ADDRESS") + step(2, "0x34 00 44 ADDRESS") + step(3, "0x36") +
                   step(4, "0x37") + step(5, "0x31 01 02 02 Checksum") + step(6, "0x31 01 02 02 Checksum Normal"));
    ASSERT_EQ(create_seq_from_xml(s.p, d.d), 0);
    auto st = s.steps();
    // In a routine frame, ADDRESS yields the first segment's address and the file's total size: 00
    // 00 80 00, then 40 + 24 = 64.
    EXPECT_EQ(frame(st[0]->request), (Bytes{0x31, 0x01, 0xFF, 0x00, 0x44, 0, 0, 0x80, 0x00, 0, 0, 0, 64}));
    // In RequestDownload the size is that of the first segment only, 40.
    EXPECT_EQ(frame(st[1]->request), (Bytes{0x34, 0x00, 0x44, 0, 0, 0x80, 0x00, 0, 0, 0, 40}));
    EXPECT_EQ(st[2]->request.data_file_size, 64u);
    ASSERT_NE(st[2]->request.srec, nullptr);
    EXPECT_EQ(st[2]->request.srec->next->address, 0x9000u);
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    // Each Checksum step takes the next file. Step 5 gets the value over both segments of one.s19,
    // computed with last argument 1. Step 6, with the extra word Normal, gets the value over the
    // 24 bytes of two.s28, computed with last argument 0.
    Bytes crc1 = be32(crc_fast_one_time(all.data(), all.size(), 1)), crc2 = be32(crc_fast_one_time(b.data(), b.size(), 0));
    EXPECT_EQ(frame(st[4]->request), (Bytes{0x31, 0x01, 0x02, 0x02, crc1[0], crc1[1], crc1[2], crc1[3]}));
    EXPECT_EQ(frame(st[5]->request), (Bytes{0x31, 0x01, 0x02, 0x02, crc2[0], crc2[1], crc2[2], crc2[3]}));
}

// An S-record image two entries name is sent by both TransferData steps: the parser keeps its
// segments, and both steps see all of them.
TEST_F(SeqBinding, SrecordImageNamedTwice) {
    Bytes a = pattern(40, 1), b = pattern(24, 2);
    write("one.s19", srec({{0x8000, a}, {0x9000, b}}, 1, 16));
    const std::string entry = "<FILE><FILENAME>one.s19</FILENAME><DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE>";
    // Two identical entries name the same image.
    auto d = install(entry + entry);
    ASSERT_NE(d.d, nullptr);
    auto s = parse(step(1, "0x34 00 44 ADDRESS") + step(2, "0x36") + step(3, "0x37") + step(4, "0x34 00 44 ADDRESS") +
                   step(5, "0x36") + step(6, "0x37"));
    ASSERT_EQ(create_seq_from_xml(s.p, d.d), 0);
    auto st = s.steps();
    // The description is freed before the checks, so the segment list must outlive it.
    free_seq_file_parser(d.d);
    d.d = nullptr;
    for (int i : {1, 4}) {
        const seq_frame &td = st[i]->request;
        EXPECT_EQ(td.data_file_size, 64u) << i;
        ASSERT_NE(td.srec, nullptr) << i;
        EXPECT_EQ(td.srec->address, 0x8000u);
        ASSERT_NE(td.srec->next, nullptr);
        EXPECT_EQ(Bytes(td.srec->next->data, td.srec->next->data + td.srec->next->length), b);
    }
    EXPECT_EQ(st[1]->request.srec, st[4]->request.srec);
}

TEST_F(SeqBinding, BatteryManagementTransferExit) {
    // A 32-byte header comes before a 16-byte body: BOLM at offset 0, four check bytes at 20, the
    // big-endian length 16 ending at 27, and four more bytes at 28.
    Bytes body = pattern(16, 5), img(32 + body.size(), 0);
    memcpy(img.data(), "BOLM", 4);
    const uint8_t check[] = {0xC1, 0xC2, 0xC3, 0xC4}, last[] = {0x71, 0x72, 0x73, 0x74};
    memcpy(img.data() + 20, check, 4);
    img[27] = 16;
    memcpy(img.data() + 28, last, 4);
    std::copy(body.begin(), body.end(), img.begin() + 32);
    write("bms.img", img);
    auto d = install("<FILE><FILENAME>bms.img</FILENAME><DATAFORMAT>VELQUORA_BBMS_FORMAT</DATAFORMAT></FILE>");
    ASSERT_NE(d.d, nullptr);
    auto s = parse(step(1, "0x34 00 44") + step(2, "0x36") + step(3, "0x37"));
    ASSERT_EQ(create_seq_from_xml(s.p, d.d), 0);
    auto st = s.steps();
    // The body is written out as bms.bin next to the image and sent alone, 16 bytes.
    EXPECT_EQ(std::string(st[1]->request.data_file_name), path("bms.bin"));
    EXPECT_EQ(st[1]->request.data_file_size, 16u);
    // RequestTransferExit carries the header's check bytes, the 32-bit length 16 and the four
    // bytes from offset 28.
    EXPECT_EQ(frame(st[2]->request),
              (Bytes{0x37, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 0, 16, 0x71, 0x72, 0x73, 0x74}));
}

TEST_F(SeqBinding, RefusedBindings) {
    // Each case needs an install entry, or a value, that the binding cannot supply or cannot fit
    // in a frame.
    struct {
        const char *name;
        std::string install, seq;
    } cases[] = {
        {"no entry left", "", step(1, "0x34 00 44")},
        {"no entry for the key", "", step(1, "0x27 02 Key")},
        {"file name over 127 characters",
         "<FILE><FILENAME>" + std::string(130, 'f') + ".bin</FILENAME><COMPRESSED-SIZE>1</COMPRESSED-SIZE></FILE>",
         step(1, "0x36")},
        {"hash count past the frame", "<FILE><FILENAME>x.bin</FILENAME><HASH-SIGNATURE>AA</HASH-SIGNATURE></FILE>",
         step(1, "0x2E Hash:600")},
        {"checksum count past the frame", "<FILE><FILENAME>x.bin</FILENAME><CHECKSUM>AA</CHECKSUM></FILE>",
         step(1, "0x2E Check32sum:9999999999999")},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = install(c.install);
        ASSERT_NE(d.d, nullptr);
        auto s = parse(c.seq);
        // Binding fails with -1, and whatever it wrote before failing still stays within the
        // frame.
        EXPECT_EQ(create_seq_from_xml(s.p, d.d), -1);
        for (seq_step *st : s.steps())
            EXPECT_LE(st->request.length, static_cast<uint32_t>(SEQ_FRAME_SIZE));
    }
}

}  // namespace
