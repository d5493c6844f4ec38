// Varint and SHA-256 vectors. Built twice: against the library (hardware path where the machine
// has one) and with the portable compression function alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ovp_sha256.h"

namespace {

// Each byte becomes two lowercase digits, high nibble first, so n bytes give 2n characters; for
// example 0xab gives d>>4 = 10 → 'a' and d&15 = 11 → 'b'.
std::string hex(const uint8_t *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Hashes the whole message in a single update and returns the 64-character hex text, so digests
// compare as strings and a failure prints readable values.
std::string digest_of(const std::string &msg) {
    sha256_state st;
    sha256_init(&st);
    sha256_update(&st, msg.data(), msg.size());
    uint8_t d[32];
    sha256_final(&st, d);
    return hex(d, 32);
}

// The expected bytes are little-endian 7-bit groups with the high bit marking that more follow;
// for example 300 has low seven bits 0x2c, which become 0xac with the flag, then 300>>7 = 2 gives
// 0x02, and 0xffffffff needs five bytes ending in 0x0f because only 32-28 = 4 bits remain.
TEST(Varint, Vectors) {
    struct Case {
        uint32_t value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {{0, {0x00}},
                          {127, {0x7f}},
                          {128, {0x80, 0x01}},
                          {300, {0xac, 0x02}},
                          {16384, {0x80, 0x80, 0x01}},
                          {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}}};
    for (const Case &c : cases) {
        // Five zeroed bytes are enough for any 32-bit value; only the first bytes.size() of them
        // are compared.
        uint8_t out[5] = {};
        ASSERT_EQ(varienc(c.value, out), (int)c.bytes.size()) << c.value;
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes);
        EXPECT_EQ(varidec(c.bytes.data()), c.value);
    }
}

TEST(Varint, SixtyFourBitsAndBeyond) {
    const uint8_t max64[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    // Nine 0xff groups supply 63 bits and the final 0x01 supplies bit 63.
    EXPECT_EQ(varidec(max64), UINT64_MAX);
    // groups past the 64th bit are ignored
    const uint8_t longer[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f};
    // 0x81 sets bit 0 and the ten 0x80 groups add only zero bits, so the trailing 0x7f is the one
    // group whose bits lie past bit 63; a result of 1 shows it was dropped.
    EXPECT_EQ(varidec(longer), 1u);
}

TEST(Sha256, FipsVectors) {
    // The cases cover an empty message, one block, 56 bytes whose padding spills into a second
    // block, and a million bytes.
    EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    sha256_state st;
    sha256_init(&st);
    const std::string a(1000, 'a');
    // A million 'a' fed as 1000 updates of 1000 bytes; since 1000 = 15*64 + 40, most calls leave a
    // partial block buffered for the next one.
    for (int i = 0; i < 1000; ++i)
        sha256_update(&st, a.data(), a.size());
    uint8_t d[32];
    sha256_final(&st, d);
    EXPECT_EQ(hex(d, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, CopiedStateContinuesIndependently) {
    sha256_state st;
    sha256_init(&st);
    sha256_update(&st, "abc", 3);
    // Copying the state by value must give an independent context: finalising the copy leaves st
    // able to continue, and "abc" plus these 53 bytes make the 56-byte vector above.
    sha256_state copy = st;
    uint8_t d[32];
    sha256_final(&copy, d);
    EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha256_update(&st, "dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 53);
    sha256_final(&st, d);
    EXPECT_EQ(hex(d, 32), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Random lengths in random pieces, checked against OpenSSL.
TEST(Sha256, MatchesOpenSslInPieces) {
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 4999, so the empty message is included.
        std::vector<uint8_t> msg(rng() % 5000);
        for (auto &b : msg)
            b = (uint8_t)rng();
        sha256_state st;
        sha256_init(&st);
        for (size_t off = 0; off < msg.size();) {
            // rng() % 200 can be 0, so zero-length updates are exercised too; the min keeps the
            // last piece inside the message.
            size_t n = std::min<size_t>(msg.size() - off, rng() % 200);
            sha256_update(&st, msg.data() + off, n);
            off += n;
        }
        uint8_t ours[32], theirs[32];
        sha256_final(&st, ours);
        unsigned len = 0;
        // OpenSSL's one-shot digest serves as the reference; the returned length is not checked.
        EVP_Digest(msg.data(), msg.size(), theirs, &len, EVP_sha256(), nullptr);
        ASSERT_EQ(hex(ours, 32), hex(theirs, 32)) << "length " << msg.size();
    }
}

}  // namespace
