// Install description: entries and their field counts, images converted on the spot, sizes summed,
// paths outside the package and corrupt images refused, entities left unexpanded.
#include "file_io.h"
#include "install_desc.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unistd.h>

using namespace pkgtest;

namespace {

// Owns one parsed description and passes it to free_seq_file_parser on scope exit, so each test or
// loop pass releases its description before the next parse. d stays null when a parse was refused.
struct DescPtr {
    install_desc *d;
    ~DescPtr() { free_seq_file_parser(d); }
    install_desc *operator->() const { return d; }
    // Follows next from first. A null d gives an empty vector, so a refused description can still
    // be inspected without a crash.
    std::vector<install_entry *> entries() const {
        std::vector<install_entry *> v;
        for (install_entry *e = d ? d->first : nullptr; e; e = e->next)
            v.push_back(e);
        return v;
    }
};

// Descriptions are written into the scratch directory, which is also the package root that
// FILENAME values are resolved against.
class InstallXml : public ScratchDir {
protected:
    // Prepends the XML declaration, writes the body as install.xml, and parses it for the given
    // install type under package id pkg-7. Each call overwrites the previous install.xml.
    DescPtr parse(const std::string &body, const char *type = "BMS_MAIN") {
        std::string xml = write("install.xml", "<?xml version=\"1.0\"?>\n" + body);
        // The braced temporary is returned as a prvalue, so the description is freed once, by the
        // caller's object.
        return DescPtr{parse_install_xml(type, xml.c_str(), dir_.c_str(), "pkg-7")};
    }
};

TEST_F(InstallXml, FieldCountsAndPlainFileSizes) {
    auto d = parse(R"(<INSTALL>
  <FILE><SOURCE-START-ADDRESS>8000</SOURCE-START-ADDRESS><UNCOMPRESSED-SIZE>4096</UNCOMPRESSED-SIZE>
        <FILENAME>app.bin</FILENAME><COMPRESSED-SIZE>4096</COMPRESSED-SIZE></FILE>
  <FILE><SOURCE-START-ADDRESS>9000</SOURCE-START-ADDRESS><UNCOMPRESSED-SIZE>10</UNCOMPRESSED-SIZE>
        <FILENAME>cal.bin</FILENAME><DATAFORMAT>RAW</DATAFORMAT></FILE>
  <FILE><SOURCE-START-ADDRESS>A000</SOURCE-START-ADDRESS><UNCOMPRESSED-SIZE>10</UNCOMPRESSED-SIZE>
        <FILENAME>x.bin</FILENAME><CHECKSUM>DEADBEEF</CHECKSUM><UNKNOWN>1</UNKNOWN></FILE>
  <file><FILENAME>ignored.bin</FILENAME></file>
  <SECURITY-ACCESS><FW-SIGNATURE>sig-01</FW-SIGNATURE><SECURITY-LEVEL>17</SECURITY-LEVEL></SECURITY-ACCESS>
</INSTALL>)");
    ASSERT_NE(d.d, nullptr);
    auto e = d.entries();
    // The three FILE elements and the SECURITY-ACCESS element make four entries; the lowercase
    // file element is skipped, so element names must match case exactly.
    ASSERT_EQ(e.size(), 4u);
    // The first entry counts all four of its children. The second counts three of four because
    // DATAFORMAT is left out. The third counts four of five because UNKNOWN is left out too.
    EXPECT_EQ(e[0]->field_count, 4);
    EXPECT_EQ(e[1]->field_count, 3);
    // RAW is not a converted format and is read as plain binary.
    EXPECT_EQ(e[1]->data_format, DATAFORMAT_BINARY);
    EXPECT_EQ(e[2]->field_count, 4);
    EXPECT_STREQ(e[2]->checksum, "DEADBEEF");
    // FILENAME is resolved against the package directory into a full path.
    EXPECT_EQ(std::string(e[0]->image_path), path("app.bin"));
    EXPECT_STREQ(e[0]->start_address, "8000");
    EXPECT_EQ(d->total_size, 4096u);  // only the first names a COMPRESSED-SIZE
    EXPECT_EQ(d->data_format, DATAFORMAT_BINARY);
    // SECURITY-ACCESS yields an entry of its own kind, whose values sit in u.sec rather than in
    // the file fields.
    EXPECT_EQ(e[3]->kind, INSTALL_SECURITY_ACCESS);
    EXPECT_STREQ(e[3]->u.sec.fw_signature, "sig-01");
    EXPECT_EQ(e[3]->u.sec.security_level, 17);
}

TEST_F(InstallXml, IntelHexIsConvertedWithItsHeader) {
    Bytes data = pattern(64, 1);
    write("app.hex", intel_hex({{0x08000000, data}}, 16));
    struct {
        const char *header;
        Bytes bytes;
    } cases[] = {{"A55A", {0xA5, 0x5A}}, {"ABC", {0xAB, 0x0C}}, {"", {}}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.header);
        auto d = parse(std::string("<I><FILE><FILENAME>app.hex</FILENAME><DATAFORMAT>intel-hex</DATAFORMAT><HEADER>") +
                       c.header + "</HEADER><SOURCE-START-ADDRESS>08000000</SOURCE-START-ADDRESS></FILE></I>");
        ASSERT_NE(d.d, nullptr);
        auto e = d.entries();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0]->data_format, DATAFORMAT_INTEL_HEX);
        // Only FILENAME and SOURCE-START-ADDRESS are counted; DATAFORMAT and HEADER are not.
        EXPECT_EQ(e[0]->field_count, 2);
        Bytes expected = c.bytes;
        expected.insert(expected.end(), data.begin(), data.end());
        // The conversion writes the header bytes and then the data into a .bin file named after
        // the image's stem, beside it; with A55A that is 2 + 64 = 66 bytes.
        EXPECT_EQ(read_file(path("app.bin")), expected);
        // The entry's size is the converted file, header included.
        EXPECT_EQ(d->total_size, expected.size());
        EXPECT_EQ(d->data_format, DATAFORMAT_INTEL_HEX);
        ASSERT_NE(e[0]->hex, nullptr);
        EXPECT_EQ(e[0]->hex->total, expected.size());
        EXPECT_EQ(d->hex_segment_count, 1);
    }
}

TEST_F(InstallXml, SrecordEntryTakesItsAddressAndSizes) {
    // Records of 32 bytes at 0x8000 and 16 bytes at 0x8020 run on without a gap. The 8 bytes at
    // 0x9000 stand apart, and the S9 record ends the file.
    std::string text = srec_record('1', 0x8000, 2, pattern(32, 1)) + "\n" + srec_record('1', 0x8020, 2, pattern(16, 2)) +
                       "\n" + srec_record('1', 0x9000, 2, pattern(8, 3)) + "\n" + srec_record('9', 0, 2, {}) + "\n";
    write("img.s19", text);
    auto d = parse("<I><FILE><FILENAME>img.s19</FILENAME><DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE>"
                   "<FILE><FILENAME>extra.bin</FILENAME><COMPRESSED-SIZE>100</COMPRESSED-SIZE></FILE></I>");
    ASSERT_NE(d.d, nullptr);
    auto e = d.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_STREQ(e[0]->start_address, "8000");
    // The compressed size counts every data byte, 32 + 16 + 8 = 56. The uncompressed size, 48,
    // covers only the first two records, which are contiguous from 0x8000 to 0x802F.
    EXPECT_STREQ(e[0]->compressed_size, "56");
    EXPECT_STREQ(e[0]->uncompressed_size, "48");
    // The description total adds each entry's compressed size: 56 for the S-record image plus the
    // 100 named outright for extra.bin.
    EXPECT_EQ(d->total_size, 56u + 100);
    EXPECT_EQ(d->data_format, DATAFORMAT_MOTOROLA);
}

TEST_F(InstallXml, BatteryManagementEntryPointsAtTheConvertedFile) {
    // A 32-byte header followed by a 256-byte body.
    Bytes body = pattern(256, 4), img(32 + body.size(), 0);
    memcpy(img.data(), "BOLM", 4);
    // Bytes 20 to 23 hold the start address, read big-endian into the text 0A0B0C0D.
    img[20] = 0x0A, img[21] = 0x0B, img[22] = 0x0C, img[23] = 0x0D;
    // A 1 in byte 26 of the big-endian size is 0x100.
    img[26] = 0x01;  // 256 bytes
    std::copy(body.begin(), body.end(), img.begin() + 32);
    write("bms.img", img);
    auto d = parse("<I><FILE><FILENAME>bms.img</FILENAME><DATAFORMAT>VELQUORA_BBMS_FORMAT</DATAFORMAT></FILE></I>");
    ASSERT_NE(d.d, nullptr);
    auto e = d.entries();
    // The entry now names bms.bin, which holds the body alone without the 32-byte header.
    EXPECT_EQ(std::string(e[0]->image_path), path("bms.bin"));
    EXPECT_STREQ(e[0]->start_address, "0A0B0C0D");
    EXPECT_STREQ(e[0]->compressed_size, "256");
    EXPECT_STREQ(e[0]->uncompressed_size, "256");
    EXPECT_EQ(d->total_size, 256u);
    EXPECT_EQ(read_file(path("bms.bin")), body);

    // The same image parsed for BMS_SAFETY is refused because its header marks it for MAIN, and
    // the reason is recorded under the package id.
    auto safety = parse("<I><FILE><FILENAME>bms.img</FILENAME><DATAFORMAT>VELQUORA_BBMS_FORMAT</DATAFORMAT></FILE></I>",
                        "BMS_SAFETY");
    EXPECT_EQ(safety.d, nullptr);
    EXPECT_EQ(custom_messages()["pkg-7"], "Given image is for MAIN not for SAFETY: BOLM");
}

TEST_F(InstallXml, RefusedDescriptionsGiveNone) {
    Bytes data = pattern(32, 1);
    std::string good = intel_hex({{0x1000, data}}, 16);
    std::string flipped = good;
    // Toggling the low bit of one digit changes the data but leaves the record checksum as it was.
    flipped[good.find('\n') + 12] ^= 1;  // a digit of the first data record
    write("flipped.hex", flipped);
    // Dropping the last 20 characters leaves a truncated record.
    write("cut.hex", good.substr(0, good.size() - 20));
    // Cutting at the last colon removes the end-of-file record.
    write("noend.hex", good.substr(0, good.rfind(':')));
    // A data record with no S9 terminator after it.
    write("noend.s19", srec_record('1', 0x1000, 2, data) + "\n");
    write("good.hex", good);
    auto hex_file = [](const char *name) {
        return std::string("<I><FILE><FILENAME>") + name + "</FILENAME><DATAFORMAT>INTEL-HEX</DATAFORMAT></FILE></I>";
    };
    // Refusals cover FILENAMEs that are absolute or climb out of the package through .., images
    // that fail to convert or are absent, bad HEADER values, and XML that does not parse. 512 A
    // digits make 256 header bytes, one over the 255 allowed.
    struct {
        const char *name;
        std::string body;
    } cases[] = {
        {"absolute FILENAME", "<I><FILE><FILENAME>/etc/passwd</FILENAME></FILE></I>"},
        {"FILENAME going up", "<I><FILE><FILENAME>../outside.bin</FILENAME></FILE></I>"},
        {"FILENAME going up inside", "<I><FILE><FILENAME>a/../../outside.bin</FILENAME></FILE></I>"},
        {"FILENAME ending in ..", "<I><FILE><FILENAME>a/..</FILENAME></FILE></I>"},
        {"one flipped digit", hex_file("flipped.hex")},
        {"a cut line", hex_file("cut.hex")},
        {"a missing end record", hex_file("noend.hex")},
        {"a missing image", hex_file("none.hex")},
        {"a good image, then a corrupt one",
         "<I><FILE><FILENAME>good.hex</FILENAME><DATAFORMAT>INTEL-HEX-FILE</DATAFORMAT></FILE>"
         "<FILE><FILENAME>cut.hex</FILENAME><DATAFORMAT>INTEL-HEX-FILE</DATAFORMAT></FILE></I>"},
        {"S-record without termination",
         "<I><FILE><FILENAME>noend.s19</FILENAME><DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE></I>"},
        {"HEADER not hexadecimal", "<I><FILE><FILENAME>x.bin</FILENAME><HEADER>0G</HEADER></FILE></I>"},
        {"HEADER over 255 bytes", "<I><FILE><FILENAME>x.bin</FILENAME><HEADER>" + std::string(512, 'A') + "</HEADER></FILE></I>"},
        {"not well-formed", "<I><FILE></I>"},
        {"no root element", ""},
    };
    // Every case must give no description, whichever of its entries fails.
    for (auto &c : cases) {
        auto d = parse(c.body);
        EXPECT_EQ(d.d, nullptr) << c.name;
    }
    // Nothing converted is left behind, also by an entry that converted before another failed.
    for (const auto &name : list_dir(dir_))
        EXPECT_EQ(name.find(".bin"), std::string::npos) << name;
    // A description file that does not exist, and a null path, are refused as well.
    EXPECT_EQ(parse_install_xml("MAIN", path("missing.xml").c_str(), dir_.c_str(), "p"), nullptr);
    EXPECT_EQ(parse_install_xml("MAIN", nullptr, dir_.c_str(), "p"), nullptr);
}

TEST_F(InstallXml, EntitiesStayUnexpanded) {
    std::string secret = write("secret.txt", "TOPSECRET");
    // The external entity names a file in the scratch directory. Had it been expanded, that file's
    // text would appear inside HASH-SIGNATURE.
    auto d = parse("<!DOCTYPE I [<!ENTITY ext SYSTEM \"file://" + secret + "\"><!ENTITY in \"inner\">]>\n"
                   "<I><FILE><FILENAME>x.bin</FILENAME><HASH-SIGNATURE>AB&ext;CD</HASH-SIGNATURE>"
                   "<CHECKSUM>&in;</CHECKSUM></FILE></I>");
    ASSERT_NE(d.d, nullptr);
    auto e = d.entries();
    ASSERT_EQ(e.size(), 1u);
    // Only the signature is checked; the CHECKSUM built from the internal entity just has to
    // parse.
    EXPECT_EQ(std::string(e[0]->u.hash_signature).find("TOPSECRET"), std::string::npos) << e[0]->u.hash_signature;
}

TEST_F(InstallXml, LongValuesAreCutToTheirFields) {
    auto d = parse("<I><FILE><FILENAME>x.bin</FILENAME><CHECKSUM>" + std::string(40, '1') + "</CHECKSUM><HASH-SIGNATURE>" +
                   std::string(600, 'F') + "</HASH-SIGNATURE><FILENAME>" + std::string(600, 'n') + "</FILENAME></FILE></I>");
    ASSERT_NE(d.d, nullptr);
    auto e = d.entries();
    // Overlong values are truncated, not refused: 40 digits become 15, and the 600-character
    // signature and path both become 511.
    EXPECT_EQ(strlen(e[0]->checksum), 15u);
    EXPECT_EQ(strlen(e[0]->u.hash_signature), 511u);
    EXPECT_EQ(strlen(e[0]->image_path), 511u);
    EXPECT_EQ(e[0]->field_count, 4);  // a repeated FILENAME counts again
}

// One image named by many entries is converted once: every entry uses that conversion, and the sum
// of the entries' images is bounded (each entry is sent).
TEST_F(InstallXml, AnImageNamedByManyEntriesIsConvertedOnce) {
    // The same 4096 bytes are written 32 per record, as Intel hex at 0x08000000 and as S-records
    // at 0x9000.
    Bytes data = pattern(4096, 3);
    write("app.hex", intel_hex({{0x08000000, data}}, 32));
    write("app.s19", srec({{0x9000, data}}, 1, 32));
    std::string body = "<I>";
    // Fifty pairs make 100 entries. Even positions name app.hex, alternating its two format
    // spellings, and odd positions name app.s19.
    for (int i = 0; i < 50; ++i)
        body += std::string("<FILE><FILENAME>app.hex</FILENAME><DATAFORMAT>") + (i % 2 ? "INTEL-HEX-FILE" : "INTEL-HEX") +
                "</DATAFORMAT></FILE><FILE><FILENAME>app.s19</FILENAME><DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE>";
    body += "</I>";
    {
        auto d = parse(body);
        ASSERT_NE(d.d, nullptr);
        auto e = d.entries();
        ASSERT_EQ(e.size(), 100u);
        for (size_t i = 2; i < e.size(); ++i) {
            // Each later entry points back to the first entry of its image, e[0] for Intel hex and
            // e[1] for S-records, and reuses that entry's converted data.
            EXPECT_EQ(e[i]->image_owner, e[i % 2]);
            if (i % 2 == 0) {
                EXPECT_EQ(e[i]->hex, e[0]->hex);
            } else {
                EXPECT_EQ(e[i]->srec.segments, e[1]->srec.segments);
            }
        }
        EXPECT_TRUE(e[0]->image_shared && e[1]->image_shared);
        EXPECT_STREQ(e[99]->start_address, "9000");
        EXPECT_STREQ(e[99]->uncompressed_size, "4096");
        // Each of the 100 entries is counted even though each image was converted once: 100 × 4096
        // = 409600.
        EXPECT_EQ(d->total_size, 100u * 4096);
        EXPECT_EQ(d->hex_segment_count, 1);
    }
    // The bound counts every entry: one entry more than it allows refuses the description.
    struct Limit {
        // Saves the global limit and restores it on scope exit, so later tests see the default
        // even if an assertion returns early.
        uint64_t saved = flashecu::install_images_limit;
        ~Limit() { flashecu::install_images_limit = saved; }
    } limit;
    // Three entries of 4096 bytes reach the limit exactly and pass, so the bound is inclusive; a
    // fourth makes 16384 and is refused.
    flashecu::install_images_limit = 3 * 4096;
    const std::string entry = "<FILE><FILENAME>app.hex</FILENAME><DATAFORMAT>INTEL-HEX</DATAFORMAT></FILE>";
    EXPECT_NE(parse("<I>" + entry + entry + entry + "</I>").d, nullptr);
    EXPECT_EQ(parse("<I>" + entry + entry + entry + entry + "</I>").d, nullptr);
    EXPECT_NE(access(path("app.bin").c_str(), F_OK), 0);  // a refused description leaves no converted file
}

// Entries are told apart by the files they resolve to, not by how FILENAME spells them: two spellings
// of one image converted the same way share one conversion, and entries whose conversions would write
// one file differently, or overwrite an image another entry sends, are refused before anything is
// written.
TEST_F(InstallXml, EntriesClashingOverOneFileAreRefused) {
    // Two Intel hex images share the stem app with different data, and both would convert to
    // app.bin.
    write("app.hex", intel_hex({{0x08000000, pattern(64, 1)}}, 16));
    write("app.ihx", intel_hex({{0x08000000, pattern(64, 2)}}, 16));
    // Images the package ships, which no conversion may overwrite: a binary and an S-record file.
    const std::map<std::string, Bytes> shipped = {{"ship.bin", pattern(100, 3)}, {"rec.bin", [] {
        // rec.bin holds S-record text despite its name, so converting rec.hex would overwrite an
        // image another entry sends.
        std::string text = srec({{0x3000, pattern(16, 6)}}, 1, 16);
        return Bytes(text.begin(), text.end());
    }()}};
    for (const auto &[name, bytes] : shipped)
        write(name, bytes);
    // ship.hex and rec.hex would convert onto the shipped ship.bin and rec.bin.
    write("ship.hex", intel_hex({{0x1000, pattern(32, 4)}}, 16));
    write("rec.hex", intel_hex({{0x1000, pattern(32, 7)}}, 16));
    Bytes bms(32 + 16, 0);
    memcpy(bms.data(), "BOLM", 4);
    // A 16-byte body behind the 32-byte header; bms.img and bms.hex would both produce bms.bin.
    bms[27] = 16;
    write("bms.img", bms);
    write("bms.hex", intel_hex({{0x2000, pattern(16, 5)}}, 16));
    // Builds one FILE element, with optional extra children such as a HEADER.
    auto entry = [](const std::string &name, const char *format, const std::string &extra = "") {
        return "<FILE><FILENAME>" + name + "</FILENAME><DATAFORMAT>" + format + "</DATAFORMAT>" + extra + "</FILE>";
    };
    const std::string aa = "<HEADER>AA</HEADER>", bb = "<HEADER>BB</HEADER>";
    struct {
        const char *name;
        std::string entries;
        bool accepted;
    } cases[] = {
        {"one image, two spellings, other headers", entry("app.hex", "INTEL-HEX", aa) + entry("./app.hex", "INTEL-HEX", bb), false},
        {"one image, two spellings, one header", entry("app.hex", "INTEL-HEX", aa) + entry(".//app.hex", "INTEL-HEX-FILE", aa), true},
        {"two images of one stem", entry("app.hex", "INTEL-HEX") + entry("app.ihx", "INTEL-HEX"), false},
        {"a converted image over a shipped one", entry("ship.hex", "INTEL-HEX") + entry("ship.bin", "BINARY"), false},
        {"a shipped image, then one converted over it", entry("./ship.bin", "BINARY") + entry("ship.hex", "INTEL-HEX-FILE"), false},
        {"an S-record image a conversion overwrites", entry("rec.bin", "MOTOROLA_FORMAT") + entry("rec.hex", "INTEL-HEX"), false},
        {"two formats into one file", entry("bms.img", "VELQUORA_BBMS_FORMAT") + entry("bms.hex", "INTEL-HEX"), false},
        {"one battery-management image, two spellings", entry("bms.img", "VELQUORA_BBMS_FORMAT") + entry("./bms.img", "VELQUORA_BBMS_FORMAT"), true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope frees the description before the directory is checked.
            auto d = parse("<I>" + c.entries + "</I>");
            EXPECT_EQ(d.d != nullptr, c.accepted);
            if (d.d && c.accepted) {
                auto e = d.entries();
                ASSERT_EQ(e.size(), 2u);
                // An accepted pair is converted once, by its first entry.
                EXPECT_EQ(e[1]->image_owner, e[0]);  // converted once
            }
        }
        // Shipped images must stay byte-for-byte intact whether or not the case was accepted.
        for (const auto &[name, bytes] : shipped)
            EXPECT_EQ(read_file(path(name)), bytes) << name;
        for (const char *converted : {"app.bin", "bms.bin"}) {
            if (!c.accepted) {
                // A refused case must leave no converted file behind, not even one from an entry
                // that came first.
                EXPECT_NE(access(path(converted).c_str(), F_OK), 0) << converted;
            }
            // Removes converted files so the next case starts from the same directory.
            unlink(path(converted).c_str());
        }
    }
    // The shared conversion is the one both entries asked for.
    auto d = parse("<I>" + entry("app.hex", "INTEL-HEX", aa) + entry("./app.hex", "INTEL-HEX", aa) + "</I>");
    ASSERT_NE(d.d, nullptr);
    Bytes expected = {0xAA};
    Bytes data = pattern(64, 1);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(read_file(path("app.bin")), expected);
}

TEST_F(InstallXml, NumbersOutOfRangeAndClashingHeadersAreRefused) {
    write("app.hex", intel_hex({{0x08000000, pattern(64, 1)}}, 16));
    auto sec = [](const std::string &level) {
        return "<I><SECURITY-ACCESS><FW-SIGNATURE>s</FW-SIGNATURE><SECURITY-LEVEL>" + level +
               "</SECURITY-LEVEL></SECURITY-ACCESS></I>";
    };
    auto file = [](const char *element, const std::string &value) {
        return std::string("<I><FILE><FILENAME>a.bin</FILENAME><") + element + ">" + value + "</" + element +
               "></FILE></I>";
    };
    // Left open so each case can append its HEADER or FOOTER before closing the element.
    const std::string hex_entry = "<FILE><FILENAME>app.hex</FILENAME><DATAFORMAT>INTEL-HEX</DATAFORMAT>";
    // SECURITY-LEVEL accepts 0 through 255 with surrounding spaces trimmed. Sizes accept up to
    // 4294967295, the largest 32-bit value. Anything beyond, negative, or with trailing text such
    // as kB is refused.
    struct {
        std::string xml;
        bool accepted;
        int level = -1;  // the security level read, for a SECURITY-ACCESS entry
    } cases[] = {
        {sec("255"), true, 255},
        {sec(" 7 "), true, 7},
        {sec("256"), false},
        {sec("99999999999999999999999"), false},
        {sec("-1"), false},
        {sec("level"), false},
        {file("COMPRESSED-SIZE", "4294967295"), true},
        {file("COMPRESSED-SIZE", "4294967296"), false},
        {file("COMPRESSED-SIZE", "99999999999999999999"), false},
        {file("UNCOMPRESSED-SIZE", "4294967296"), false},
        {file("UNCOMPRESSED-SIZE", "12kB"), false},
        {"<I>" + hex_entry + "<HEADER>AA</HEADER></FILE>" + hex_entry + "<HEADER>AA</HEADER></FILE></I>", true},
        {"<I>" + hex_entry + "<HEADER>AA</HEADER></FILE>" + hex_entry + "<HEADER>BB</HEADER></FILE></I>", false},
        {"<I>" + hex_entry + "</FILE>" + hex_entry + "<FOOTER>01</FOOTER></FILE></I>", false},
    };
    for (auto &c : cases) {
        // Two entries for one image must agree on HEADER and FOOTER; a FOOTER present in one and
        // absent in the other counts as a clash.
        auto d = parse(c.xml);
        EXPECT_EQ(d.d != nullptr, c.accepted) << c.xml;
        if (d.d && c.level >= 0) {
            EXPECT_EQ(d.entries()[0]->u.sec.security_level, c.level) << c.xml;
        }
    }
}

// An empty first record gives no address and no size: the RequestDownload announces the data.
TEST_F(InstallXml, EmptySrecordRecordGivesNoAddress) {
    // The first record, at 0xF000, carries no data; the second brings 32 bytes at 0x8000 before
    // the S9 end.
    write("img.s19", srec_record('1', 0xF000, 2, {}) + "\n" + srec_record('1', 0x8000, 2, pattern(32, 1)) + "\n" +
                         srec_record('9', 0, 2, {}) + "\n");
    auto d = parse("<I><FILE><FILENAME>img.s19</FILENAME><DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE></I>");
    ASSERT_NE(d.d, nullptr);
    // Address and sizes come from the first record that holds data, so 0xF000 is skipped and 32
    // bytes are counted.
    EXPECT_STREQ(d.entries()[0]->start_address, "8000");
    EXPECT_STREQ(d.entries()[0]->uncompressed_size, "32");
    EXPECT_STREQ(d.entries()[0]->compressed_size, "32");
}

}  // namespace
