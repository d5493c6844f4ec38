// The flash sequence runner against an ECU that answers through a fake transport: the wire order of
// transfers, the answer handling and timing, security access and the texts of failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../frame/ua_standin.h"
#include "../package_fixture.h"
#include "fake_ecu.h"
#include "flashecu_internal.h"
#include "seq_parser.h"

using fake_ecu::Bytes;

namespace {

// Unlike the parser tests' helper, this one makes every step a PROGRAMMING step, so it runs on the
// ECU's own connection unless a test writes its own phase.
std::string step(int n, const std::string &request, const std::string &more = "") {
    return "Flash_Seq_Num = " + std::to_string(n) + "\nSeq_Name = step" + std::to_string(n) +
           "\nSeq_Request_Data = " + request + "\nSeq_Prog_Type = PROGRAMMING\n" + more;
}
const std::string kCheck = "Seq_Response_Check_Required = yes\n";

// Builds one heap S-record segment filled with the fixture pattern. capacity is at least 1, so
// even an empty segment has a buffer. The runner releases the segments it sends, as the first test
// checks, so nothing here frees them.
srec_segment *segment(uint32_t addr, size_t len, uint8_t seed) {
    auto *s = static_cast<srec_segment *>(calloc(1, sizeof(srec_segment)));
    s->address = addr;
    s->length = static_cast<uint32_t>(len);
    s->capacity = static_cast<uint32_t>(len ? len : 1);
    s->data = static_cast<uint8_t *>(malloc(s->capacity));
    Bytes p = pkgtest::pattern(len, seed);
    if (len)
        memcpy(s->data, p.data(), len);
    return s;
}

class Sequence : public pkgtest::ScratchDir {
  protected:
    // Each test gets an ECU on connection 1. Its pre- and post-programming request identifiers,
    // 0x700 and 0x701, are what the fake transport records on open.
    void SetUp() override {
        ScratchDir::SetUp();
        ua_standin::reset();
        dbg_level = 3;
        ecu_ = static_cast<ecu_config *>(calloc(1, sizeof(ecu_config)));
        strcpy(ecu_->name, "ecu1");
        strcpy(ecu_->target_version, "2.0");
        ecu_->conn = 1;
        ecu_->pre_req_id = 0x700;
        ecu_->post_req_id = 0x701;
    }
    void TearDown() override {
        fake_ecu::uninstall();
        free_seq_parser(seq_);
        free(ecu_);
        ScratchDir::TearDown();
    }
    // Parses the sequence text and attaches it to the ECU.
    seq_parser *load(const std::string &text) {
        // Parsing runs at debug level 0 and the run at level 3, so the captured log holds only the
        // run's messages.
        dbg_level = 0;
        seq_ = parse_seq_file(write("SeqFileConfiguration", text).c_str(), nullptr);
        dbg_level = 3;
        ecu_->seq_parser = seq_;
        return seq_;
    }
    // Counts from zero and returns null past the end.
    seq_step *nth(int n) {
        seq_step *s = seq_->first;
        while (s && n--)
            s = s->next;
        return s;
    }
    // Installing resets every record of the fake ECU, so each run's requests, waits and pauses
    // start empty. stdout is captured into log_ for logged().
    int run(fake_ecu::Responder r = fake_ecu::positive) {
        fake_ecu::install(std::move(r));
        testing::internal::CaptureStdout();
        int rc = execute_sequence(ecu_, "pkg");
        log_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::vector<Bytes> requests() const {
        std::vector<Bytes> out;
        for (auto &s : fake_ecu::sent())
            out.push_back(s.req);
        return out;
    }
    bool logged(const std::string &text) const { return log_.find(text) != std::string::npos; }
    ecu_config *ecu_ = nullptr;
    seq_parser *seq_ = nullptr;
    std::string log_;
};

// n is clamped to the size, so a short request gives only what it has.
Bytes head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

TEST_F(Sequence, SrecordRecordsGoOutInBlocksWithTheirOwnDownloads) {
    // The answer 74 20 04 02 has length format 0x20: a two-byte maxNumberOfBlockLength of 0x0402 =
    // 1026, which leaves 1026 - 2 = 1024 data bytes per TransferData.
    load(step(1, "0x34 00 44 00 00 10 00 00 00 08 34", kCheck) + step(2, "0x36") + step(3, "0x37"));
    seq_frame *td = &nth(1)->request;
    td->data_format = DATAFORMAT_MOTOROLA;
    // Records of 2000, 0 and 100 bytes. The first is sent as 1024 + 976, the empty one sends
    // nothing, and the last gets a RequestDownload of its own.
    td->srec = segment(0x1000, 2000, 1);
    td->srec->next = segment(0x2000, 0, 2);
    td->srec->next->next = segment(0x3000, 100, 3);
    ecu_->total_bytes = 2100;
    ASSERT_EQ(run([](const Bytes &req) -> std::vector<Bytes> {
                  // The first download is answered pending (7F 34 78) before it is accepted.
                  if (req[0] == 0x34)
                      return {{0x7F, 0x34, 0x78}, {0x74, 0x20, 0x04, 0x02}};
                  return fake_ecu::positive(req);
              }),
              0)
        << log_;
    auto r = requests();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(head(r[1], 2), (Bytes{0x36, 0x01}));
    EXPECT_EQ(r[1].size(), 2u + 1024);
    EXPECT_EQ(head(r[2], 2), (Bytes{0x36, 0x02}));
    EXPECT_EQ(r[2].size(), 2u + 976);
    EXPECT_EQ(r[3], (Bytes{0x37}));
    // The third record's download: address 00 00 30 00 and size 0x64 = 100.
    EXPECT_EQ(r[4], (Bytes{0x34, 0x00, 0x44, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x64}));
    EXPECT_EQ(head(r[5], 2), (Bytes{0x36, 0x01}));
    EXPECT_EQ(r[5].size(), 2u + 100);
    EXPECT_EQ(Bytes(r[5].begin() + 2, r[5].end()), pkgtest::pattern(100, 3));
    EXPECT_EQ(r[6], (Bytes{0x37}));
    EXPECT_EQ(td->srec, nullptr);  // every record released once sent
    // The size is logged in hex: 64 means 0x64 = 100 bytes.
    EXPECT_TRUE(logged("Record Size 64, Record Address: 3000")) << log_;
    // After the pending answer the wait is P2*.
    EXPECT_EQ(fake_ecu::waits()[0], 2000u);
    EXPECT_EQ(fake_ecu::waits()[1], 5000u);
    // Progress only rises, ends at 100 and is reported under the ECU's name.
    auto p = ua_standin::progress();
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(p.back(), 100);
    EXPECT_EQ(ua_standin::progress_names().back(), "ecu1");
}

TEST_F(Sequence, BlockCounterWrapsAndBlocksStayWithinOneMessage) {
    // A file of 300 blocks of 4093 bytes (the largest ISO-TP message holds the service byte, the
    // counter and 4093 data bytes), although the ECU would take blocks of 64 KiB.
    Bytes data = pkgtest::pattern(300 * 4093 + 7, 9);
    std::string file = write("image.bin", data);
    load(step(1, "0x34 00 44 00 00 00 00 00 12 C0 00") + step(2, "0x36") + step(3, "0x37"));
    seq_frame *td = &nth(1)->request;
    td->data_format = DATAFORMAT_BINARY;
    td->data_file_name = strdup(file.c_str());
    td->data_file_owned = 1;
    ecu_->total_bytes = static_cast<uint32_t>(data.size());
    ASSERT_EQ(run([](const Bytes &req) -> std::vector<Bytes> {
                  // Length format 4 gives a block length of 0x00010000, larger than the 4095-byte
                  // message that the runner keeps each block within.
                  if (req[0] == 0x34)
                      return {{0x74, 0x40, 0x00, 0x01, 0x00, 0x00}};
                  return fake_ecu::positive(req);
              }),
              0)
        << log_;
    auto r = requests();
    // 300 full blocks and one of 7 bytes come between the download and the exit.
    ASSERT_EQ(r.size(), 1u + 301 + 1);
    Bytes joined;
    for (size_t i = 1; i <= 301; ++i) {
        // The counter starts at 01 for the first block.
        EXPECT_EQ(r[i][1], static_cast<uint8_t>(i)) << i;
        EXPECT_LE(r[i].size(), 4095u);
        joined.insert(joined.end(), r[i].begin() + 2, r[i].end());
    }
    EXPECT_EQ(r[256][1], 0x00);  // FF, then 00
    EXPECT_EQ(joined, data);
    // For a data file, progress is reported under the package name.
    EXPECT_EQ(ua_standin::progress_names().back(), "pkg");
    EXPECT_EQ(ua_standin::progress().back(), 100);
}

TEST_F(Sequence, IntelHexChunksFollowTheSequenceDownload) {
    // The first chunk goes out under the sequence's own download frame. Every later chunk gets a
    // download of its own, built from its address and count.
    load(step(1, "0x34 00 44 08 00 00 00 00 00 08 00") + step(2, "0x36") + step(3, "0x37"));
    hex_image img{};
    auto *c1 = static_cast<hex_chunk *>(calloc(1, sizeof(hex_chunk)));
    auto *c2 = static_cast<hex_chunk *>(calloc(1, sizeof(hex_chunk)));
    c1->start_addr = 0x08000000;
    c1->count = 1024;
    c2->start_addr = 0x08000400;
    c2->count = 1024;
    c1->next = c2;
    img.chunks = c1;
    seq_frame *td = &nth(1)->request;
    td->data_format = DATAFORMAT_INTEL_HEX;
    td->hex = &img;
    ecu_->total_bytes = 2048;
    EXPECT_EQ(run(), 0) << log_;
    auto r = requests();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(head(r[1], 2), (Bytes{0x36, 0x01}));
    EXPECT_EQ(r[2], (Bytes{0x37}));
    // The second chunk's download: address 08 00 04 00 and size 00 00 04 00.
    EXPECT_EQ(r[3], (Bytes{0x34, 0x00, 0x44, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00}));
    EXPECT_EQ(head(r[4], 2), (Bytes{0x36, 0x01}));
    // Each chunk is half of total_bytes 2048, so progress reads 50, then 100.
    EXPECT_EQ(ua_standin::progress(), (std::vector<int>{50, 100}));
    free(c1);
    free(c2);
}

TEST_F(Sequence, SecurityAccessSendsThePluginsKeyOnTheCurrentConnection) {
    load(step(1, "0x27 01", kCheck) + step(2, "0x27 02"));
    // The send-key step needs the level and the definition; the plugin is loaded from
    // ECUSECALGO_DIR.
    nth(1)->request.security_level = 1;
    strcpy(nth(1)->request.definition, "SIG");
    snprintf(ecu_->sec_lib_path, sizeof ecu_->sec_lib_path, "%s/libecusecalgo.so", ECUSECALGO_DIR);
    ASSERT_EQ(run(), 0) << log_;
    auto r = requests();
    ASSERT_EQ(r.size(), 2u);
    // The request is 27 02 followed by four key bytes computed from the seed 12 34 56 78 that
    // fake_ecu::positive returns.
    EXPECT_EQ(r[1].size(), 6u);
    EXPECT_EQ(head(r[1], 2), (Bytes{0x27, 0x02}));
    // The key itself never reaches the log.
    char key[16];
    // Formats the key as lowercase hex, the form searched for in the log.
    snprintf(key, sizeof key, "%02x%02x%02x%02x", r[1][2], r[1][3], r[1][4], r[1][5]);
    EXPECT_FALSE(logged(key));
}

// One way for step 1 to end the run: its extra lines, the retry count, the answers the ECU gives
// it, the expected custom message and log text, and the number of requests sent in all.
struct Failure {
    const char *name;
    const char *sequence_more;  // added to step 1 (0x10 03)
    int retries;
    std::vector<Bytes> answers;  // to step 1
    const char *message;         // custom message, "" for none
    const char *log;
    size_t sent;                 // requests sent in all
};
void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

class SequenceFailure : public Sequence, public ::testing::WithParamInterface<Failure> {};

TEST_P(SequenceFailure, EndsTheRun) {
    const Failure &f = GetParam();
    // Step 2 is never sent in these cases, as the sent counts show.
    load(step(1, "0x10 03", f.sequence_more) + step(2, "0x3E 00", kCheck));
    ecu_->retry_count = static_cast<uint8_t>(f.retries);
    EXPECT_EQ(run([&](const Bytes &req) -> std::vector<Bytes> {
                  if (req[0] == 0x10)
                      return f.answers;
                  return fake_ecu::positive(req);
              }),
              -1);
    EXPECT_EQ(ua_standin::custom_message("pkg"), f.message);
    EXPECT_TRUE(logged(f.log)) << log_;
    EXPECT_EQ(fake_ecu::sent().size(), f.sent);
}

// NoAnswerTwoRetries sends the request 1 + 2 times before giving up. A lone 7F is logged with its
// two missing bytes shown as 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, SequenceFailure,
    ::testing::Values(
        Failure{"Nrc82", kCheck.c_str(), 0, {{0x7F, 0x10, 0x82}}, "NRC: 0x82: rpmTooLow\n", "NRC: 0x82: rpmTooLow", 1},
        Failure{"UnknownNrc", kCheck.c_str(), 0, {{0x7F, 0x10, 0x55}}, "Error Not recognized\n", "Error Not recognized", 1},
        Failure{"NoAnswerTwoRetries", kCheck.c_str(), 2, {}, "Receiving diagnostic response failed!!",
                "No Response.., Retrying one more time!!", 3},
        Failure{"Garbage", kCheck.c_str(), 0, {{0x55, 0x01, 0x02}}, "", "Invalid Response 55 1 2", 1},
        Failure{"ShortNegative", kCheck.c_str(), 0, {{0x7F}}, "", "Invalid Response 7f 0 0", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Sequence, AnswersThatTheRunPassesOver) {
    // A step that needs no answer goes on without one; 50 03 00 32 01 F4 gives P2* = 5000 ms.
    load(step(1, "0x3E 80") + step(2, "0x10 03", kCheck) + step(3, "0x22 F1 90", kCheck));
    // P2* comes from bytes 4 and 5 of the session answer: 0x01F4 = 500, logged as 500 and waited
    // as 5000 ms.
    EXPECT_EQ(run([](const Bytes &req) -> std::vector<Bytes> {
                  if (req[0] == 0x3E)
                      return {};
                  if (req[0] == 0x10)
                      return {{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}};
                  return {{0x7F, 0x22, 0x78}, {0x62, 0xF1, 0x90}};
              }),
              0)
        << log_;
    EXPECT_TRUE(logged("P2 (*)Server Max Value is : 500")) << log_;
    // The first three waits use the 2000 ms default; only the wait after 7F 22 78 uses P2*.
    EXPECT_EQ(fake_ecu::waits(), (std::vector<uint32_t>{2000, 2000, 2000, 5000}));
    EXPECT_EQ(fake_ecu::pauses(), (std::vector<unsigned>{500}));  // after the session change
}

TEST_F(Sequence, ShortAnswersAreRefusedNotRead) {
    // Each answer stops short of what its service needs: a seed of one byte, a block length
    // missing its last byte, or a four-byte length with only two bytes present.
    struct Case {
        const char *request;
        Bytes answer;
    } cases[] = {{"0x27 01", {0x67, 0x01, 0x12}}, {"0x34 00 44 00 00 00 00 00 00 00 10", {0x74, 0x20, 0x04}},
                 {"0x34 00 44 00 00 00 00 00 00 00 10", {0x74, 0x40, 0x00, 0x01}}};
    for (const auto &c : cases) {
        free_seq_parser(seq_);
        load(step(1, c.request, kCheck));
        Bytes a = c.answer;
        EXPECT_EQ(run([&](const Bytes &) { return std::vector<Bytes>{a}; }), -1) << c.request;
        EXPECT_TRUE(logged("Invalid Response")) << log_;
    }
    free_seq_parser(seq_);
    load(step(1, "0x34 00 44 00 00 00 00 00 00 00 10", kCheck));
    // Length format 0x30 is refused, and the custom message names it.
    EXPECT_EQ(run([](const Bytes &) { return std::vector<Bytes>{{0x74, 0x30, 0x01}}; }), -1);
    EXPECT_EQ(ua_standin::custom_message("pkg"), "Invalid Data Size: 30\n");
}

TEST_F(Sequence, TransferNeedsRoomInTheBlock) {
    // The ECU allows blocks of 0x0002 = 2 bytes, room only for the service byte and the counter,
    // so the transfer is refused before any TransferData is sent.
    load(step(1, "0x34 00 44 00 00 00 00 00 00 00 10", kCheck) + step(2, "0x36"));
    seq_frame *td = &nth(1)->request;
    td->data_format = DATAFORMAT_MOTOROLA;
    td->srec = segment(0x1000, 16, 1);
    EXPECT_EQ(run([](const Bytes &req) -> std::vector<Bytes> {
                  if (req[0] == 0x34)
                      return {{0x74, 0x20, 0x00, 0x02}};
                  return fake_ecu::positive(req);
              }),
              -1);
    EXPECT_NE(ua_standin::custom_message("pkg").find("maxNumberOfBlockLength 2"), std::string::npos);
    EXPECT_EQ(fake_ecu::sent().size(), 1u);
}

TEST_F(Sequence, SendKeyWithoutPluginFailsBeforeSending) {
    // No sec_lib_path is set, so the key step fails with nothing sent.
    load(step(1, "0x27 02"));
    EXPECT_EQ(run(), -1);
    EXPECT_TRUE(logged("No Security Algorithm found!!"));
    EXPECT_TRUE(fake_ecu::sent().empty());
}

TEST_F(Sequence, BatteryImageGeneralRejectSkipsToTheNextDownload) {
    // In the battery-management format, a generalReject (7F 31 10) to a routine skips the
    // following steps up to the next RequestDownload, here past 3E 00.
    load(step(1, "0x31 01 FF 00", kCheck) + step(2, "0x3E 00", kCheck) +
         step(3, "0x34 00 44 00 00 00 00 00 00 00 10", kCheck));
    ecu_->data_format = DATAFORMAT_VELQUORA_BBMS;
    EXPECT_EQ(run([](const Bytes &req) -> std::vector<Bytes> {
                  if (req[0] == 0x31)
                      return {{0x7F, 0x31, 0x10}};
                  return fake_ecu::positive(req);
              }),
              0)
        << log_;
    auto r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1][0], 0x34);
    // Without a later download the run fails.
    free_seq_parser(seq_);
    load(step(1, "0x31 01 FF 00", kCheck) + step(2, "0x3E 00", kCheck));
    EXPECT_EQ(run([](const Bytes &) { return std::vector<Bytes>{{0x7F, 0x31, 0x10}}; }), -1);
}

TEST_F(Sequence, PhasesSwitchConnections) {
    // Steps 1 and 3 are written by hand to set their own phases. Pre-programming opens a
    // connection with 0x700, programming uses the ECU's connection 1, and post-programming opens
    // one with 0x701. The fake numbers the opened connections 10 and 11.
    load("Flash_Seq_Num = 1\nSeq_Request_Data = 0x10 03\nSeq_Prog_Type = PRE_PROGRAMMING\n" + kCheck +
         step(2, "0x10 02", kCheck) +
         "Flash_Seq_Num = 3\nSeq_Request_Data = 0x11 01\nSeq_Prog_Type = POST_PROGRAMMING\n" + kCheck);
    ASSERT_EQ(run(), 0) << log_;
    auto &s = fake_ecu::sent();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].conn, 10);  // pre-programming connection
    EXPECT_EQ(s[1].conn, 1);   // the ECU's own
    EXPECT_EQ(s[2].conn, 11);  // post-programming
    EXPECT_EQ(fake_ecu::opened(), (std::vector<uint32_t>{0x700, 0x701}));
    EXPECT_EQ(fake_ecu::pauses(), (std::vector<unsigned>{500, 3000, 500}));
}

}  // namespace
