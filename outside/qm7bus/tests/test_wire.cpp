// The frame decoder, frame parsing and the certificate extensions (also as make-bus-cert writes them).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>

#include "certext.hpp"
#include "harness.hpp"
#include "tls.hpp"
#include "wire.hpp"

namespace {

using namespace qm7;

// Each int becomes one byte, so values above 0x7f and zero bytes can be written directly; a string
// literal would end at its first NUL.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b)
        s.push_back(static_cast<char>(v));
    return s;
}

// Feeding one byte per call splits every length prefix and body across calls, so the decoder must
// keep partial input between feeds; the inner loop drains each frame that the latest byte
// completes.
TEST(Wire, DecoderReassemblesFramesFedByteByByte) {
    Chain dest{{3, 0, "update-listener"}, {1, 0, {}}, {2, 0, "/ECU/A"}};
    // Three frames back to back in one stream; the expected data below is three bytes, so the NUL
    // after "{}" travels as data.
    std::string stream = make_send(7, dest, "application/json", "{}", 3) + make_ack(7, true) +
                         make_presence({{1, 1, {}}}, {{3, 0, "g"}});
    FrameDecoder dec;
    std::vector<Frame> frames;
    for (char c : stream) {
        dec.feed(&c, 1);
        std::string payload;
        while (dec.next(payload)) {
            auto f = parse_frame(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
            ASSERT_TRUE(f);
            frames.push_back(*f);
        }
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, FrameType::Send);
    EXPECT_EQ(frames[0].seq, 7u);
    EXPECT_EQ(frames[0].chain, dest);
    EXPECT_EQ(frames[0].content_type, "application/json");
    // The explicit length keeps the trailing NUL, which constructing from the plain literal would
    // drop.
    EXPECT_EQ(frames[0].data, std::string("{}\0", 3));
    EXPECT_EQ(frames[1].type, FrameType::Ack);
    EXPECT_TRUE(frames[1].ok);
    // chain2 holds the second list given to make_presence.
    EXPECT_EQ(frames[2].chain2, (Chain{{3, 0, "g"}}));
    // Nothing may remain after the last frame, so no byte was held back or counted twice.
    EXPECT_EQ(dec.buffered(), 0u);
}

// Each prefix is a four-byte length; these must set error() at once rather than wait for a body.
// The first differs from the accepted limit prefix below only in its last byte, and the zero
// length is an empty frame.
TEST(Wire, DecoderRefusesOversizedAndEmptyFrames) {
    for (const auto &prefix : {bytes({0x00, 0x40, 0x00, 0x01}), bytes({0xff, 0xff, 0xff, 0xff}), bytes({0, 0, 0, 0})}) {
        FrameDecoder dec;
        dec.feed(prefix.data(), prefix.size());
        std::string payload;
        EXPECT_FALSE(dec.next(payload));
        EXPECT_TRUE(dec.error());
    }
    // Exactly the limit is allowed (and waits for its bytes).
    FrameDecoder dec;
    // Accepted but incomplete: next() is false only because the body has not arrived, and error()
    // stays false.
    auto limit = bytes({0x00, 0x40, 0x00, 0x00});
    dec.feed(limit.data(), limit.size());
    std::string payload;
    EXPECT_FALSE(dec.next(payload));
    EXPECT_FALSE(dec.error());
}

TEST(Wire, ParseRefusesMalformedPayloads) {
    // substr(4) drops the length prefix, since parse_frame takes the payload the decoder returns,
    // not the framed bytes.
    std::string good = make_ack(1, true).substr(4);
    ASSERT_TRUE(parse_frame(reinterpret_cast<const uint8_t *>(good.data()), good.size()));
    const std::string cases[] = {
        "",
        bytes({9}),                                  // unknown type
        good.substr(0, good.size() - 1),             // truncated
        good + "x",                                  // trailing bytes
        bytes({2, 0, 0, 0, 0, 0, 0, 0, 1, 2}),       // ack flag neither 0 nor 1
        bytes({5, 0, 1, 7}),                         // unknown address kind
        bytes({5, 0, 1, 3, 0, 0}),                   // empty group name
        bytes({5, 0, 1, 3, 0, 3, 'a', 0, 'b'}),      // NUL inside a name
        bytes({5, 0, 2, 1, 0}),                      // chain shorter than its count
        bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}), // data length beyond the payload
    };
    // Every case must be refused as a whole; PrintToString shows the non-printable bytes when one
    // is accepted.
    for (const auto &c : cases)
        EXPECT_FALSE(parse_frame(reinterpret_cast<const uint8_t *>(c.data()), c.size())) << testing::PrintToString(c);
}

// make_deliver signals the overflow with an empty string instead of returning a frame.
TEST(Wire, FrameLimitIsEnforcedWhenBuilding) {
    std::string big(kMaxFrame, 'x');
    EXPECT_TRUE(make_deliver({}, {}, "t", big).empty());
}

// The bus-address extension of the certificate library's example: /ECU/A and /ECU/B.
const std::string kTwoUas = bytes({0x30, 0x2c, 0x30, 0x14, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe3, 0x03, 0x02, 0x03,
                                   0x0c, 0x06, '/', 'E', 'C', 'U', '/', 'A', 0x30, 0x14, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04,
                                   0x01, 0x83, 0xe3, 0x03, 0x02, 0x03, 0x0c, 0x06, '/', 'E', 'C', 'U', '/', 'B'});

TEST(CertExt, ParsesAddressesAndGroups) {
    CertAddresses a;
    // parse_bus_addresses sorts the entries into separate lists of CertAddresses; path entries go
    // to uas in input order.
    ASSERT_TRUE(parse_bus_addresses(reinterpret_cast<const uint8_t *>(kTwoUas.data()), kTwoUas.size(), a));
    EXPECT_EQ(a.uas, (Chain{{2, 0, "/ECU/A"}, {2, 0, "/ECU/B"}}));
    auto special = bytes({0x30, 0x20, 0x30, 0x0e, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe3, 0x03, 0x02, 0x02, 0x05, 0x00,
                          0x30, 0x0e, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe3, 0x03, 0x02, 0x04, 0x05, 0x00});
    // The same object then takes the groups, each parser writing its own field.
    CertAddresses b;
    ASSERT_TRUE(parse_bus_addresses(reinterpret_cast<const uint8_t *>(special.data()), special.size(), b));
    EXPECT_EQ(b.special, (Chain{{1, 0, {}}})); // the DM client; kind .4 gives no address
    auto groups = bytes({0x31, 0x08, 0x0c, 0x01, 'a', 0x0c, 0x03, 'x', 'y', 'z'});
    // Groups come as a SET of text strings, not the SEQUENCE the address parser takes, and keep
    // their input order.
    ASSERT_TRUE(parse_bus_groups(reinterpret_cast<const uint8_t *>(groups.data()), groups.size(), b));
    EXPECT_EQ(b.groups, (Chain{{3, 0, "a"}, {3, 0, "xyz"}}));
}

// Each malformed input gets a fresh CertAddresses, so a partial fill from one case cannot leak
// into the next.
TEST(CertExt, RefusesMalformedDer) {
    const std::string cases[] = {
        kTwoUas.substr(0, kTwoUas.size() - 1),          // truncated
        kTwoUas + bytes({0}),                           // trailing byte
        bytes({0x31, 0x00}),                            // SET where a SEQUENCE belongs
        bytes({0x30, 0x81, 0x02, 0x05, 0x00}),          // long form for a short length
        bytes({0x30, 0x84, 0xff, 0xff, 0xff, 0xff}),    // length beyond the buffer
        bytes({0x30, 0x0e, 0x30, 0x0c, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe3, 0x03, 0x02, 0x03}), // no detail
        bytes({0x30, 0x10, 0x30, 0x0e, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe3, 0x03, 0x02, 0x03, 0x05, 0x00}), // UA without path
        bytes({0x30, 0x11, 0x30, 0x0f, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe3, 0x03, 0x02, 0x02, 0x0c, 0x01, 'x'}), // DM client with a text
    };
    for (const auto &c : cases) {
        CertAddresses a;
        EXPECT_FALSE(parse_bus_addresses(reinterpret_cast<const uint8_t *>(c.data()), c.size(), a)) << testing::PrintToString(c);
    }
    // Against the accepted group example: a name holding a zero byte, an empty name, and a string
    // tag other than the one used there.
    for (const auto &c : {bytes({0x31, 0x03, 0x0c, 0x01, 0x00}), bytes({0x31, 0x02, 0x0c, 0x00}), bytes({0x31, 0x03, 0x13, 0x01, 'a'})}) {
        CertAddresses a;
        EXPECT_FALSE(parse_bus_groups(reinterpret_cast<const uint8_t *>(c.data()), c.size(), a)) << testing::PrintToString(c);
    }
}

// Compares the raw extension values of a certificate made by make_cert byte for byte, then the
// chain cert_chain derives from them.
TEST(CertExt, MakeBusCertWritesTheExactEncoding) {
    qm7test::TempDir dir;
    qm7test::make_cert(dir.path(), "n", {"--dm-client", "--ua", "/ECU/A", "--ua", "/ECU/B", "--group", "zeta", "--group",
                                         "alpha", "--pattern", "^/svc/[a-z]*$"});
    FILE *f = std::fopen((dir.path() / "n" / "cert.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    x509_ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    ASSERT_TRUE(cert);
    // A missing OID later reads as a default value through operator[], so its comparison fails
    // instead of throwing.
    std::map<std::string, std::string> by_oid;
    for (const auto &item : cert_items(cert.get()))
        by_oid[item.oid] = item.value;
    // The DM client first, then the paths; the groups in DER set order.
    auto dm = bytes({0x30, 0x0e, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe3, 0x03, 0x02, 0x02, 0x05, 0x00});
    // The outer header is rebuilt for the longer content: the DM-client element goes first,
    // followed by the two path elements of kTwoUas without kTwoUas's own two-byte header.
    EXPECT_EQ(by_oid[kOidBusAddresses], bytes({0x30, 0x3c}) + dm + kTwoUas.substr(2));
    EXPECT_EQ(by_oid[kOidBusGroups], bytes({0x31, 0x0d, 0x0c, 0x04, 'z', 'e', 't', 'a', 0x0c, 0x05, 'a', 'l', 'p', 'h', 'a'}));
    // The pattern extension holds its text directly as one UTF8String, with no SEQUENCE around it.
    EXPECT_EQ(by_oid["1.3.6.1.4.1.61827.5.1"], bytes({0x0c, 0x0d}) + "^/svc/[a-z]*$");
    // cert_chain orders paths, then groups, then the DM client last, unlike the extension, where
    // the DM client comes first.
    EXPECT_EQ(cert_chain(cert.get()), (Chain{{2, 0, "/ECU/A"}, {2, 0, "/ECU/B"}, {3, 0, "zeta"}, {3, 0, "alpha"}, {1, 0, {}}}));

    // A node with nothing gets the one "no address" entry and no group extension.
    qm7test::make_cert(dir.path(), "plain");
    f = std::fopen((dir.path() / "plain" / "cert.pem").c_str(), "r");
    x509_ptr plain(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    std::map<std::string, std::string> plain_items;
    for (const auto &item : cert_items(plain.get()))
        plain_items[item.oid] = item.value;
    // The single element uses the kind that the earlier test notes gives no address, with no
    // detail.
    EXPECT_EQ(plain_items[kOidBusAddresses],
              bytes({0x30, 0x10, 0x30, 0x0e, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe3, 0x03, 0x02, 0x04, 0x05, 0x00}));
    // count() rather than operator[], which would insert the key and hide its absence.
    EXPECT_EQ(plain_items.count(kOidBusGroups), 0u);
}

} // namespace
