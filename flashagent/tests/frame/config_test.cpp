// The ECU configuration file: fields, cuts and bounds, refused files, the variable expansion and the
// printed list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ecu_config.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory from mkdtemp. parse() writes config.xml there and leaves the
// resulting record list in list_, and TearDown releases that list and deletes the directory.
// dbg_level is held at 3 while a test runs and put back to 0 afterwards; the tests search log_ for
// the lines the parser prints.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ecu-config-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX tail inside tmpl's own buffer and returns that buffer, so
        // tmpl.data() must be the writable buffer, and dir_ takes the name that was made.
        dir_ = mkdtemp(tmpl.data());
        dbg_level = 3;
    }
    void TearDown() override {
        // Releases whatever the last parse left, including the entries a refused file kept before
        // its failure.
        free_config_parser(nullptr, list_);
        fs::remove_all(dir_);
        dbg_level = 0;
    }
    // Parses text as the whole file; the log lines land in log_.
    int parse(const std::string &text) {
        std::string path = (dir_ / "config.xml").string();
        std::ofstream(path) << text;
        // Frees the previous list and nulls list_, so each parse starts empty and a test can parse
        // several texts in turn without reading freed records.
        free_config_parser(nullptr, list_);
        list_ = nullptr;
        // The capture covers the parse alone, so log_ holds only this file's lines.
        testing::internal::CaptureStdout();
        int rc = ParsingXMLFile(path.c_str(), &list_);
        log_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    // One CAN entry with the given elements after mode.
    int parse_entry(const std::string &elements, const std::string &mode = "CAN") {
        // Mode comes first because the other elements of an entry only take effect once a mode has
        // opened it; EntriesAndTheirOrder shows a name before the mode being dropped.
        return parse("<ecus><config><mode>" + mode + "</mode>" + elements + "</config></ecus>");
    }
    int count() const {
        int n = 0;
        // Walks the next links; an empty list counts 0.
        for (auto *e = list_; e; e = e->next)
            ++n;
        return n;
    }
    fs::path dir_;
    ecu_config *list_ = nullptr;
    std::string log_;
};

// One row of FieldsOfOneEntry holds the mode and elements of a single entry and the check run on
// that entry. When log is set, it also holds a text the parse must print.
struct FieldCase {
    const char *what;
    const char *mode;
    const char *elements;
    std::function<void(const ecu_config &)> check;
    const char *log = nullptr;  // a line the parse logs
};

TEST_F(ConfigFile, FieldsOfOneEntry) {
    // Forty characters, longer than the 31 that the name and interface fields keep.
    const std::string forty(40, 'n');
    const FieldCase cases[] = {
        {"hex and decimal numbers", "CAN",
         "<ReqID>7E0</ReqID><RespID>0x7E8</RespID><bsize>20</bsize><stime>0A</stime><VERSION-LENGTH>300</VERSION-LENGTH>"
         "<ROLLBACK-WAIT-TIME>90</ROLLBACK-WAIT-TIME><REQ-RETRY-COUNT>3</REQ-RETRY-COUNT>"
         "<CHECK-VERSION-WAIT_TIME>7</CHECK-VERSION-WAIT_TIME><PRE-PROGRAMMING-REQ-ID>18DA10F1</PRE-PROGRAMMING-REQ-ID>"
         "<POST-PROGRAMMING-RESP-ID>zz</POST-PROGRAMMING-RESP-ID>",
         [](const ecu_config &e) {
             EXPECT_EQ(e.protocol, PROTOCOL_CAN);
             EXPECT_EQ(e.can.req_id, 0x7E0u);
             EXPECT_EQ(e.can.resp_id, 0x7E8u);
             // bsize and stime are read as hex, so "20" gives 32 and "0A" gives 10. ReqID takes
             // "7E0" with or without the 0x prefix.
             EXPECT_EQ(e.can.block_size, 32);
             EXPECT_EQ(e.can.stmin, 10);
             // VERSION-LENGTH is decimal: 300 is 0x12C, and only 0x2C, that is 44, survives.
             EXPECT_EQ(e.version_length, 300 & 0xFF);  // low-order bits kept
             EXPECT_EQ(e.rollback_wait, 90u);
             EXPECT_EQ(e.retry_count, 3);
             EXPECT_EQ(e.check_version_wait, 7);
             EXPECT_EQ(e.pre_req_id, 0x18DA10F1u);
             // Text with no hex digits, here "zz", becomes 0 rather than refusing the file.
             EXPECT_EQ(e.post_resp_id, 0u);
         }},
        {"txdl in CAN FD and in CAN", "CANFD", "<txdl>64</txdl>",
         [](const ecu_config &e) {
             EXPECT_EQ(e.protocol, PROTOCOL_CANFD);
             // tx_dl is taken only in CANFD mode; the next row shows the same element left at 0
             // under CAN.
             EXPECT_EQ(e.can.tx_dl, 64);
         }},
        {"txdl ignored in CAN", "CAN", "<txdl>64</txdl>", [](const ecu_config &e) { EXPECT_EQ(e.can.tx_dl, 0); }},
        {"texts cut to 31 characters", "CAN",
         nullptr, nullptr},  // filled below
        {"blanks kept", "CAN", "<candev> can0 </candev>",
         [](const ecu_config &e) { EXPECT_STREQ(e.can.ifname, " can0 "); }},
        {"check version TRUE", "CAN", "<CHECK-VERSION-POST-INSTALL>TRUE</CHECK-VERSION-POST-INSTALL>",
         [](const ecu_config &e) { EXPECT_EQ(e.check_version, 1); }},
        {"check version yes", "CAN", "<CHECK-VERSION-POST-INSTALL>yes</CHECK-VERSION-POST-INSTALL>",
         [](const ecu_config &e) { EXPECT_EQ(e.check_version, 0); }},
        {"two UDS requests", "CAN", "<GET-VERSION><UDS><SEQ>22F189</SEQ><x/><SEQ>22f18a</SEQ></UDS></GET-VERSION>",
         [](const ecu_config &e) {
             // SEQ texts become request byte strings in file order. Lower-case hex is accepted,
             // and the stray x element between the two SEQs is skipped.
             ASSERT_EQ(e.version_method, VERSION_METHOD_UDS);
             auto *r = static_cast<version_request *>(e.version_source);
             ASSERT_TRUE(r && r->next);
             EXPECT_EQ(r->len, 3);
             EXPECT_EQ(std::string(reinterpret_cast<char *>(r->req), 3), "\x22\xF1\x89");
             EXPECT_EQ(r->next->len, 3);
             EXPECT_EQ(r->next->req[2], 0x8A);
             EXPECT_EQ(r->next->next, nullptr);
         }},
        {"odd digit not counted", "CAN", "<GET-VERSION><UDS><SEQ>22F18</SEQ></UDS></GET-VERSION>",
         [](const ecu_config &e) {
             auto *r = static_cast<version_request *>(e.version_source);
             ASSERT_TRUE(r);
             // "22F18" has five digits; only whole pairs count, which gives 22 F1 and drops the
             // last 8.
             EXPECT_EQ(r->len, 2);
             EXPECT_EQ(r->req[1], 0xF1);
         }},
        {"J1939 positions", "CAN", "<GET-VERSION><J1939><CANID>18FEDA00</CANID><BYTE_NO>0:1::3</BYTE_NO></J1939></GET-VERSION>",
         [](const ecu_config &e) {
             ASSERT_EQ(e.version_method, VERSION_METHOD_J1939);
             auto *j = static_cast<j1939_version *>(e.version_source);
             EXPECT_EQ(j->can_id, 0x18FEDA00u);
             // "0:1::3" has an empty field between the colons, which is skipped, leaving the three
             // positions 0, 1 and 3.
             ASSERT_EQ(j->count, 3);
             EXPECT_EQ(j->byte_no[0], 0);
             EXPECT_EQ(j->byte_no[1], 1);
             EXPECT_EQ(j->byte_no[2], 3);
         }},
        {"NM settings, short frame padded", "CAN",
         "<NM><NM-FRAME>0102</NM-FRAME><TIME-PERIOD>2</TIME-PERIOD><NM-CANID>500</NM-CANID></NM>",
         [](const ecu_config &e) {
             // The hex NM-CANID 500 gives 0x500 and the period is decimal 2. The two-byte frame 01
             // 02 is padded with zeros to eight bytes.
             ASSERT_NE(e.nm, nullptr);
             EXPECT_EQ(e.nm->can_id, 0x500u);
             EXPECT_EQ(e.nm->period, 2u);
             const uint8_t want[8] = {1, 2, 0, 0, 0, 0, 0, 0};
             EXPECT_EQ(memcmp(e.nm->frame, want, 8), 0);
         },
         "NM Frame Required"},
        {"NM NONE", "CAN", "<NM><NM-FRAME>NONE</NM-FRAME><TIME-PERIOD>0</TIME-PERIOD></NM>",
         [](const ecu_config &e) { EXPECT_EQ(e.nm, nullptr); }, "NM Frame not required"},
        {"NM period 0", "CAN", "<NM><NM-FRAME>0102030405060708</NM-FRAME><TIME-PERIOD>0</TIME-PERIOD></NM>",
         [](const ecu_config &e) { EXPECT_EQ(e.nm, nullptr); }, "Time Period must be greater than 0"},
        {"NM identifier 0", "CAN",
         "<NM><NM-FRAME>0102030405060708</NM-FRAME><TIME-PERIOD>1</TIME-PERIOD><NM-CANID>0</NM-CANID></NM>",
         [](const ecu_config &e) { EXPECT_EQ(e.nm, nullptr); }, "Request ID must be greater than 0"},
        {"NM identifier left out", "CAN", "<NM><NM-FRAME>0102030405060708</NM-FRAME><TIME-PERIOD>1</TIME-PERIOD></NM>",
         [](const ecu_config &e) { EXPECT_EQ(e.nm, nullptr); }, "Request ID must be greater than 0"},
        {"paths and groups", "CAN", "<PKG-EXTRACT-PATH>/data/x</PKG-EXTRACT-PATH><ATOMIC-UPDATE>g1</ATOMIC-UPDATE>",
         [](const ecu_config &e) {
             EXPECT_STREQ(e.extract_path, "/data/x");
             EXPECT_STREQ(e.atomic_name, "g1");
         },
         "Atomic Handler: g1"},
        {"empty group clears it", "CAN", "<ATOMIC-UPDATE>g1</ATOMIC-UPDATE><ATOMIC-UPDATE/>",
         [](const ecu_config &e) { EXPECT_EQ(e.atomic_name, nullptr); }, "dont have any handler name"},
        {"empty extract path", "CAN", "<PKG-EXTRACT-PATH></PKG-EXTRACT-PATH>",
         [](const ecu_config &e) { EXPECT_EQ(e.extract_path, nullptr); }, "UA will use default path"},
        {"entities resolved", "CAN", "<name>a&amp;b</name>", [](const ecu_config &e) { EXPECT_STREQ(e.name, "a&b"); }},
    };
    // Each row is copied so the row with null elements can be given its text and check here. That
    // check captures forty by reference, which outlives the loop.
    for (const auto &c0 : cases) {
        FieldCase c = c0;
        std::string elements;
        if (!c.elements) {
            // Both texts are 40 characters long, and each is cut to its first 31.
            elements = "<name>" + forty + "</name><candev>" + forty + "</candev>";
            c.check = [&](const ecu_config &e) {
                EXPECT_EQ(std::string(e.name), forty.substr(0, 31));
                EXPECT_EQ(std::string(e.can.ifname), forty.substr(0, 31));
            };
        } else {
            elements = c.elements;
        }
        SCOPED_TRACE(c.what);
        // ASSERT ends the whole test at the first row that fails to parse; SCOPED_TRACE names that
        // row in the failure.
        ASSERT_EQ(parse_entry(elements, c.mode), 0) << log_;
        ASSERT_EQ(count(), 1);
        c.check(*list_);
        if (c.log) {
            EXPECT_NE(log_.find(c.log), std::string::npos) << log_;
        }
    }
}

// The variable in SEC-LIB-PATH is read from the environment, and the library file name
// libecusecalgo.so is appended to the directory, with the flag set to 1. With the variable unset,
// the path is left empty, the flag stays 0 and the failure is logged, yet the file still parses
// with 0.
TEST_F(ConfigFile, SecurityPluginPathExpandsVariables) {
    setenv("SECDIR", "/opt/sec", 1);
    ASSERT_EQ(parse_entry("<SEC-LIB-PATH>$SECDIR/lib</SEC-LIB-PATH>"), 0);
    EXPECT_STREQ(list_->sec_lib_path, "/opt/sec/lib/libecusecalgo.so");
    EXPECT_EQ(list_->sec_lib_flag, 1);
    unsetenv("SECDIR");
    ASSERT_EQ(parse_entry("<SEC-LIB-PATH>$SECDIR/lib</SEC-LIB-PATH>"), 0);
    EXPECT_STREQ(list_->sec_lib_path, "");
    EXPECT_EQ(list_->sec_lib_flag, 0);
    EXPECT_NE(log_.find("Failed to find env $SECDIR"), std::string::npos) << log_;
}

// expand_values_if_any returns a malloc'd copy in which each $NAME is replaced by its value, the
// name ending at a character such as '-'. It returns nullptr for empty input, for an unset
// variable and for a variable set to the empty string. Longer results are cut to 1023 characters.
TEST(Expand, Variables) {
    setenv("FA_A", "alpha", 1);
    setenv("FA_B", "", 1);
    unsetenv("FA_NONE");
    const struct {
        const char *in, *out;  // out nullptr: none
    } cases[] = {
        {"plain", "plain"},      {"$FA_A", "alpha"},           {"x/$FA_A/y", "x/alpha/y"},
        {"$FA_A$FA_A", "alphaalpha"}, {"$FA_B", nullptr},     {"$FA_NONE/x", nullptr},
        {"", nullptr},           {"$FA_A-", "alpha-"},
    };
    for (auto c : cases) {
        char *got = expand_values_if_any(c.in);
        if (c.out) {
            EXPECT_STREQ(got, c.out) << c.in;
        } else {
            EXPECT_EQ(got, nullptr) << c.in;
        }
        // free(nullptr) does nothing, so every row can free its result.
        free(got);
    }
    std::string longer(3000, 'a');
    char *cut = expand_values_if_any(longer.c_str());
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(strlen(cut), 1023u);
    free(cut);
}

// Each text must fail with -1 and print its reason. Mode is matched case-sensitively, even after a
// valid entry. A document that declares entities is refused, although the predefined &amp; is
// resolved. Nine BYTE_NO positions, or both UDS and J1939 under one GET-VERSION, are refused too.
TEST_F(ConfigFile, RefusedFiles) {
    // 600 hex digits make 300 bytes, past the 255-byte bound on one SEQ.
    const std::string seq300(600, 'A');
    const struct {
        const char *what;
        std::string text;
        const char *log;
    } cases[] = {
        {"mode in lower case, last of several",
         "<r><config><mode>CAN</mode><name>a</name></config><config><mode>can</mode></config></r>", "Invalid Mode type"},
        {"empty mode", "<r><config><mode/></config></r>", "Invalid Mode type"},
        {"not well-formed", "<r><config><mode>CAN</mode></r>", "not well-formed"},
        {"entity declarations", "<!DOCTYPE r [<!ENTITY a \"aa\"><!ENTITY b \"&a;&a;\">]><r><config><mode>CAN</mode>"
                                "<name>&b;</name></config></r>",
         "declares entities"},
        {"SEQ over 255 bytes",
         "<r><config><mode>CAN</mode><name>big</name><GET-VERSION><UDS><SEQ>" + seq300 + "</SEQ></UDS></GET-VERSION></config></r>",
         "ECU big: SEQ longer than 255 bytes"},
        {"nine positions",
         "<r><config><mode>CAN</mode><name>j</name><GET-VERSION><J1939><BYTE_NO>0:1:2:3:4:5:6:7:8</BYTE_NO></J1939>"
         "</GET-VERSION></config></r>",
         "ECU j: BYTE_NO holds more than 8 positions"},
        {"two version sources",
         "<r><config><mode>CAN</mode><name>two</name><GET-VERSION><UDS><SEQ>22F189</SEQ></UDS><J1939/></GET-VERSION>"
         "</config></r>",
         "ECU two: more than one version source"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.text), -1);
        EXPECT_NE(log_.find(c.log), std::string::npos) << log_;
    }
    // Entries before the refused one stay in the list for the caller to release.
    ASSERT_EQ(parse(cases[0].text), -1);
    EXPECT_EQ(count(), 1);

    // Freed by hand because parse() would write a file, and this case needs a path that does not
    // exist.
    free_config_parser(nullptr, list_);
    list_ = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ParsingXMLFile("/nonexistent.xml", &list_), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("/nonexistent.xml not present"), std::string::npos);
}

TEST_F(ConfigFile, EntriesAndTheirOrder) {
    // No config element, or no mode: no records.
    EXPECT_EQ(parse("<r><other/></r>"), 0);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(parse("<r><config><name>x</name></config></r>"), 0);
    EXPECT_EQ(count(), 0);
    // A second mode opens a second entry; what follows it applies to both.
    ASSERT_EQ(parse("<r><!-- c --><config><name>ignored</name><mode>CAN</mode><name>a</name><mode>CANFD</mode>"
                    "<ReqID>7E1</ReqID></config><config><mode>CAN</mode><name>c</name></config></r>"),
              0);
    // The name before the first mode is dropped. The second mode opens a CANFD entry placed after
    // the first one, with an empty name. The ReqID that follows the second mode also lands on the
    // first entry, which keeps the name a.
    ASSERT_EQ(count(), 3);
    EXPECT_STREQ(list_->name, "a");
    EXPECT_EQ(list_->can.req_id, 0x7E1u);
    EXPECT_EQ(list_->next->protocol, PROTOCOL_CANFD);
    EXPECT_STREQ(list_->next->name, "");
    EXPECT_STREQ(list_->next->next->name, "c");

    // With dbg_level 2, the printed list numbers configurations from 1 and prints identifiers in
    // lower-case hex without 0x. It shows Tx DL 0 for an entry given no txdl.
    dbg_level = 2;
    testing::internal::CaptureStdout();
    print_parsed_config(list_);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("**** Configuration 1 *****"), std::string::npos);
    EXPECT_NE(out.find("**** Configuration 3 *****"), std::string::npos);
    EXPECT_NE(out.find("Communication Type: CANFD"), std::string::npos);
    EXPECT_NE(out.find("CAN Request ID: 7e1"), std::string::npos);
    EXPECT_NE(out.find("CAN Tx DL: 0"), std::string::npos);
    EXPECT_NE(out.find("ECU Name: c"), std::string::npos);
}

}  // namespace
