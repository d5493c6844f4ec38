// The simulated ECU's UDS answers, request by request.
#include "ecu.h"
#include "ecusecalgo.h"

#include <gtest/gtest.h>

namespace {

using ecusim::Bytes;

// Formats bytes as upper-case two-digit hex with one space between bytes and none in front, so
// {0x50, 0x03} gives "50 03"; an empty vector gives "", which the tables below use for "no
// answer".
std::string hex(const Bytes &b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

// Builds an Ecu from a fixed base script with the test's own lines appended after it, so those
// lines can refer to the base's memory map at 0x1000 (size 0x100) and its DID F190. The maxblock
// 10 line is what the download answers report as 00 0A.
ecusim::Ecu make_ecu(const std::string &extra) {
    std::string error;
    auto s = ecusim::parse_script("ids 7E0 7E8\n"
                                  "did F190 ascii \"V1.2\"\n"
                                  "dtc 123456 2F\n"
                                  "dtc 0ABCDE 01\n"
                                  "memory 1000 100\n"
                                  "maxblock 10\n"
                                  "routine FF01 crc\n"
                                  "routine 0203 ok\n" +
                                      extra,
                                  "test", error);
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void. The parser's message is printed with the failure.
    EXPECT_TRUE(s) << error;
    return ecusim::Ecu(*s);
}

// Each answer of a request as hex, "|" between answers.
std::string ask(ecusim::Ecu &ecu, const Bytes &req, bool functional = false) {
    std::string out;
    // handle returns a list of answers. Their data is joined with " | ", and any delay on them is
    // dropped here, so zero answers give "".
    for (auto &a : ecu.handle(req, functional))
        out += (out.empty() ? "" : " | ") + hex(a.data);
    return out;
}

// All cases run in order against one Ecu, so state carries over between them. After
// ClearDiagnosticInformation (14 FF FF FF), the repeated 19 0A lists no DTC and gives only "59 0A
// FF".
TEST(Ecu, DiagnosticServices) {
    auto ecu = make_ecu("");
    struct {
        Bytes req;
        const char *answer;
    } cases[] = {
        {{0x10, 0x03}, "50 03 00 32 01 F4"},
        {{0x10, 0x05}, "7F 10 12"},
        {{0x22, 0xF1, 0x90}, "62 F1 90 56 31 2E 32"},
        {{0x22, 0xF1, 0x91}, "7F 22 31"},
        {{0x22, 0xF1}, "7F 22 13"},
        {{0x19, 0x02, 0x08}, "59 02 FF 12 34 56 2F"},
        {{0x19, 0x01, 0xFF}, "59 01 FF 01 00 02"},
        {{0x19, 0x0A}, "59 0A FF 12 34 56 2F 0A BC DE 01"},
        {{0x19, 0x42}, "7F 19 12"},
        {{0x3E, 0x00}, "7E 00"},
        {{0x3E, 0x80}, ""},
        {{0x14, 0xFF, 0xFF, 0xFF}, "54"},
        {{0x19, 0x0A}, "59 0A FF"},
        {{0x31, 0x01, 0x02, 0x03}, "71 01 02 03 00"},
        {{0x31, 0x01, 0x99, 0x99}, "7F 31 31"},
        {{0x85, 0x01}, "7F 85 11"},
    };
    for (auto &c : cases)
        EXPECT_EQ(ask(ecu, c.req), c.answer) << hex(c.req);
    // Each request adds one log line, including 3E 80, which gets no answer at all.
    EXPECT_EQ(ecu.log().size(), std::size(cases));
    EXPECT_NE(ecu.log()[0].find("1003 -> 5003003201F4"), std::string::npos) << ecu.log()[0];
    // Case index 10 is 3E 80. A request with no answer is logged as "(none)".
    EXPECT_NE(ecu.log()[10].find("3E80 -> (none)"), std::string::npos) << ecu.log()[10];
}

// The seed comes from the script. The right key is ecusecalgo_key applied to that seed, the
// script's text and its level. A key sent without a prior seed request is refused with 24. Once
// unlocked, the seed request answers all zeros and RequestDownload is accepted instead of refused
// with 33.
TEST(Ecu, SecurityAccessChecksTheKeyWithThePluginsAlgorithm) {
    auto ecu = make_ecu("security 1 \"SIG\"\nseed 11223344\n");
    EXPECT_EQ(ask(ecu, {0x27, 0x01}), "7F 27 7F");  // not in the default session
    EXPECT_EQ(ask(ecu, {0x10, 0x02}).substr(0, 5), "50 02");
    EXPECT_EQ(ask(ecu, {0x27, 0x02, 0, 0, 0, 0}), "7F 27 24");  // no seed asked for
    EXPECT_EQ(ask(ecu, {0x34, 0x00, 0x22, 0x10, 0x00, 0x00, 0x10}), "7F 34 33");
    EXPECT_EQ(ask(ecu, {0x27, 0x01}), "67 01 11 22 33 44");
    uint32_t key = ecusecalgo_key(0x11223344, "SIG", 1);
    // The top byte is the bitwise inverse of the right key's top byte, so this key differs from
    // the right one whatever the key is.
    Bytes wrong{0x27, 0x02, static_cast<uint8_t>(~key >> 24), 0, 0, 0};
    EXPECT_EQ(ask(ecu, wrong), "7F 27 35");
    EXPECT_EQ(ask(ecu, {0x27, 0x01}), "67 01 11 22 33 44");
    // The key is sent big-endian, most significant byte first.
    Bytes right{0x27, 0x02, static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    EXPECT_EQ(ask(ecu, right), "67 02");
    EXPECT_EQ(ask(ecu, {0x27, 0x01}), "67 01 00 00 00 00");  // already unlocked
    EXPECT_EQ(ask(ecu, {0x34, 0x00, 0x22, 0x10, 0x00, 0x00, 0x10}), "74 20 00 0A");

    // A fresh Ecu starts its failed-attempt count from zero.
    auto locked = make_ecu("security 1 \"SIG\"\nseed 11223344\n");
    ask(locked, {0x10, 0x03});
    // Each round asks for a seed first. The third wrong key gives 36 instead of 35, and after that
    // even a seed request is refused with 37.
    for (const char *expected : {"7F 27 35", "7F 27 35", "7F 27 36"}) {
        ask(locked, {0x27, 0x01});
        EXPECT_EQ(ask(locked, wrong), expected);
    }
    EXPECT_EQ(ask(locked, {0x27, 0x01}), "7F 27 37");
}

// Request 34 00 22 10 04 00 0C announces a 2-byte address 0x1004 and a 2-byte length 0x000C, which
// is 12 bytes. The answer 74 20 00 0A gives a 2-byte maxNumberOfBlockLength of 10.
TEST(Ecu, DownloadIntoTheMemoryMapAndCheckItsCrc) {
    auto ecu = make_ecu("");
    EXPECT_EQ(ask(ecu, {0x36, 0x01, 0xAA}), "7F 36 24");  // no download requested
    // 0x10F0 + 0x20 = 0x1110, past the map's end at 0x1000 + 0x100 = 0x1100.
    EXPECT_EQ(ask(ecu, {0x34, 0x00, 0x22, 0x10, 0xF0, 0x00, 0x20}), "7F 34 31");  // passes the map's end
    EXPECT_EQ(ask(ecu, {0x34, 0x00, 0x22, 0x10, 0x04, 0x00, 0x0C}), "74 20 00 0A");
    EXPECT_EQ(ask(ecu, {0x36, 0x02, 1}), "7F 36 73");  // wrong block sequence counter
    // This block is 11 bytes in total (service, counter and 9 data bytes), above the limit of 10.
    // The next block, with 8 data bytes, is exactly 10.
    EXPECT_EQ(ask(ecu, {0x36, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "7F 36 13");  // above maxNumberOfBlockLength
    EXPECT_EQ(ask(ecu, {0x36, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}), "76 01");
    // 8 bytes already written plus 5 makes 13, more than the 12 announced. With 4 bytes the total
    // is exactly 12.
    EXPECT_EQ(ask(ecu, {0x36, 0x02, 9, 10, 11, 12, 13}), "7F 36 71");  // more than announced
    EXPECT_EQ(ask(ecu, {0x36, 0x02, 9, 10, 11, 12}), "76 02");
    EXPECT_EQ(ask(ecu, {0x37}), "77");
    EXPECT_EQ(ask(ecu, {0x37}), "7F 37 24");
    // memory() is indexed from the map's base. Offset 3 (0x1003) lies just before the download and
    // keeps the erased value 0xFF, while offsets 4 to 15 hold the 12 bytes written.
    EXPECT_EQ(ecu.memory()[3], 0xFF);
    EXPECT_EQ(ecu.memory()[4], 1);
    EXPECT_EQ(ecu.memory()[15], 12);
    Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // crc32_update takes and returns the raw register. The standard CRC-32 starts from all ones
    // and inverts at the end, as the check value for "123456789" below confirms.
    uint32_t crc = ~ecusim::crc32_update(0xFFFFFFFFu, data.data(), data.size());
    EXPECT_EQ(ecu.crc(), crc);
    // Routine FF01 compares the 4 big-endian bytes after its identifier with ecu.crc(). A mismatch
    // gives 72; a match gives status 00.
    EXPECT_EQ(ask(ecu, {0x31, 0x01, 0xFF, 0x01, 0, 0, 0, 0}), "7F 31 72");
    EXPECT_EQ(ask(ecu, {0x31, 0x01, 0xFF, 0x01, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                        static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}),
              "71 01 FF 01 00");
    const char check[] = "123456789";
    EXPECT_EQ(~ecusim::crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t *>(check), 9), 0xCBF43926u);
}

// Each injected rule applies to requests starting with its hex. The trailing number limits how
// often nrc and silent apply. The pending rule sends two 78 answers before the real one, and its
// third number is a gap.
TEST(Ecu, InjectedAnswers) {
    auto ecu = make_ecu("nrc 22F190 22 1\npending 1003 2 5\nsilent 3E00 1\ndelay 19 40\n");
    EXPECT_EQ(ask(ecu, {0x22, 0xF1, 0x90}), "7F 22 22");
    EXPECT_EQ(ask(ecu, {0x22, 0xF1, 0x90}), "62 F1 90 56 31 2E 32");  // the rule was used up
    EXPECT_EQ(ask(ecu, {0x10, 0x03}), "7F 10 78 | 7F 10 78 | 50 03 00 32 01 F4");
    EXPECT_EQ(ask(ecu, {0x10, 0x03}), "50 03 00 32 01 F4");
    EXPECT_EQ(ask(ecu, {0x3E, 0x00}), "");
    EXPECT_EQ(ask(ecu, {0x3E, 0x00}), "7E 00");
    // handle is called directly because ask drops delay_ms.
    auto answers = ecu.handle({0x19, 0x0A});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].delay_ms, 40);
    // Sent physically, this unknown DID gives 7F 22 31. As a functional request the refusal
    // produces no answer.
    EXPECT_EQ(ask(ecu, {0x22, 0x12, 0x34}, true), "");  // functional requests stay quiet on refusals
}

// A version DID read from the memory map: the poked content at start, what a download wrote afterwards.
TEST(Ecu, ADidReadFromMemoryShowsWhatWasFlashed) {
    // The poke writes "1.0" at 0x1004 when the Ecu is built. The memory DID then reads 3 bytes
    // from there on each request.
    auto ecu = make_ecu("poke 1004 ascii \"1.0\"\ndid F189 memory 1004 3\n");
    EXPECT_EQ(ask(ecu, {0x22, 0xF1, 0x89}), "62 F1 89 31 2E 30");
    // Two DIDs in one request are answered in request order, each preceded by its own identifier.
    EXPECT_EQ(ask(ecu, {0x22, 0xF1, 0x90, 0xF1, 0x89}), "62 F1 90 56 31 2E 32 F1 89 31 2E 30");
    EXPECT_EQ(ask(ecu, {0x34, 0x00, 0x22, 0x10, 0x04, 0x00, 0x03}), "74 20 00 0A");
    EXPECT_EQ(ask(ecu, {0x36, 0x01, '2', '.', '5'}), "76 01");
    EXPECT_EQ(ask(ecu, {0x37}), "77");
    // The DID now shows the downloaded "2.5", so it is read from memory at request time rather
    // than fixed when the Ecu was built.
    EXPECT_EQ(ask(ecu, {0x22, 0xF1, 0x89}), "62 F1 89 32 2E 35");
    EXPECT_EQ(ecu.memory()[3], 0xFF);  // around the poke the map stays erased
}

}  // namespace
