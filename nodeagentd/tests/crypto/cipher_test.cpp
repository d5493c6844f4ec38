// The download cipher against files encrypted by the openssl tool, its refusals, and the random
// and big-number helpers.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <map>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "crypto/nac_cipher.h"
#include "crypto_fixture.hpp"

using namespace crypto_test;

namespace {

struct message_holder {
    update_message_t *m = nullptr;
    ~message_holder() { free_update_message(m); }
    std::string text() const { return m ? m->text : "<none>"; }
};

// Frees the cipher at scope end, also when an assertion returns early.
struct cipher_holder {
    nac_cipher_t *c = nullptr;
    ~cipher_holder() { nac_cipher_free(c); }
};

// Encrypts plain with `openssl enc -aes-N-ctr` and an all-zero IV into path.
void openssl_encrypt(const std::string &dir, const std::string &plain, const std::string &key, const std::string &path) {
    write_file(dir + "/plain", plain);
    // The key length in bytes picks the AES variant: 16, 24 and 32 bytes give aes-128, aes-192 and
    // aes-256 CTR. The key goes on the command line as hex.
    std::string cmd = "openssl enc -aes-" + std::to_string(key.size() * 8) + "-ctr -K " + hex(key) +
                      " -iv 00000000000000000000000000000000 -in " + dir + "/plain -out " + path;
    ASSERT_EQ(sh(cmd), 0) << cmd;
}

int new_cipher(const std::string &method, const std::string &key, cipher_holder &cipher, message_holder &message) {
    // The buffer points into key without copying it, so key must live until nac_cipher_new
    // returns; len and cap both equal the key size.
    nodeagent_buf_t buf = {};
    buf.data = const_cast<char *>(key.data());
    buf.len = buf.cap = uint32_t(key.size());
    return nac_cipher_new(method.c_str(), &buf, &cipher.c, &message.m);
}

// One decryption run: key and plaintext sizes in bytes, and the length declared to
// nac_cipher_decrypt_file.
struct decrypt_case {
    size_t key_size;
    size_t plain_size;
    int64_t length;  // declared length; -1 unknown
};

// A failing case names itself: "key 32, plain 100000, declared 70001".
void PrintTo(const decrypt_case &c, std::ostream *os) {
    *os << "key " << c.key_size << ", plain " << c.plain_size << ", declared ";
    if (c.length < 0)
        *os << "unknown";
    else
        *os << c.length;
}

// Builds the parameter's test name, e.g. key32_plain100000_declared70001 or
// key32_plain100000_declaredUnknown.
std::string case_name(const ::testing::TestParamInfo<decrypt_case> &info) {
    const decrypt_case &c = info.param;
    return "key" + std::to_string(c.key_size) + "_plain" + std::to_string(c.plain_size) + "_declared" +
           (c.length < 0 ? std::string("Unknown") : std::to_string(c.length));
}

class DecryptFile : public ::testing::TestWithParam<decrypt_case> {};

// The file is decrypted in place. Afterwards it must equal the plaintext resized to the declared
// length, while the digest covers only the plaintext bytes that fall within it. Example: plain
// 300, declared 1000 gives 300 plaintext bytes, then 700 zero bytes, with the digest over the 300;
// plain 100000, declared 70001 cuts both the file and the digest to 70001 bytes.
TEST_P(DecryptFile, MatchesOpensslInPlaceWithDigestOfDeclaredLength) {
    const decrypt_case c = GetParam();
    std::string dir = scratch_dir();
    std::string key = random_text(c.key_size);
    std::string plain = random_text(c.plain_size);
    std::string path = dir + "/download";
    openssl_encrypt(dir, plain, key, path);

    cipher_holder cipher;
    message_holder message;
    ASSERT_EQ(new_cipher("AES/CTR/NoPadding", key, cipher, message), 0) << message.text();
    // 32 bytes hold the SHA-256 digest.
    uint8_t digest[32] = {};
    int io_failed = 0;
    ASSERT_EQ(nac_cipher_decrypt_file(cipher.c, digest, path.c_str(), c.length, &io_failed, &message.m), 0)
        << message.text();
    EXPECT_EQ(message.m, nullptr);
    EXPECT_EQ(io_failed, 0);

    std::string expected_file = plain;
    std::string hashed = plain;
    if (c.length >= 0) {
        expected_file.resize(size_t(c.length), '\0');  // cut, or extended with zero bytes
        hashed = plain.substr(0, std::min(plain.size(), size_t(c.length)));
    }
    EXPECT_EQ(read_file(path), expected_file);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(digest), 32)), hex(sha256(hashed)));
}

// The sizes sit on chunk edges (16384 and 16385 around one chunk, as labelled), on zero and one
// byte, and on declared lengths shorter and longer than the plaintext.
INSTANTIATE_TEST_SUITE_P(Files, DecryptFile,
                         ::testing::Values(decrypt_case{32, 100000, 100000},      // several chunks, exact
                                           decrypt_case{32, 100000, 70001},       // plaintext longer than declared
                                           decrypt_case{32, 100000, -1},          // unknown length: no cut
                                           decrypt_case{16, 16384, 16384},        // one whole chunk, AES-128
                                           decrypt_case{24, 16385, 16385},        // AES-192, chunk plus one
                                           decrypt_case{32, 1, 1},
                                           decrypt_case{32, 0, 0},                // empty file
                                           decrypt_case{32, 0, 5},                // empty, declared longer
                                           decrypt_case{32, 300, 1000}),          // extended with zeros
                         case_name);

// With no cipher the file is only hashed: the digest covers all of it for -1 or the first 12345
// bytes otherwise, and the bytes on disk stay as written.
TEST(DecryptFileWithoutCipher, HashesOnlyAndLeavesTheFile) {
    std::string dir = scratch_dir();
    std::string bytes = random_text(40000);
    write_file(dir + "/f", bytes);
    uint8_t digest[32];
    for (int64_t length : {int64_t(-1), int64_t(12345)}) {
        ASSERT_EQ(nac_cipher_decrypt_file(nullptr, digest, (dir + "/f").c_str(), length, nullptr, nullptr), 0);
        std::string hashed = length < 0 ? bytes : bytes.substr(0, size_t(length));
        EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(digest), 32)), hex(sha256(hashed)));
        EXPECT_EQ(read_file(dir + "/f"), bytes);
    }
}

// The declared length is 64-bit: a length past 4 GiB must reach the cut whole, not wrapped to its low
// 32 bits (the file is sparse, so this costs no disk space).
TEST(DecryptFileLength, DeclaredLengthPastFourGibibytesIsNotWrapped) {
    std::string dir = scratch_dir();
    std::string key = random_text(32);
    std::string plain = random_text(300);
    std::string path = dir + "/download";
    openssl_encrypt(dir, plain, key, path);
    cipher_holder cipher;
    message_holder message;
    ASSERT_EQ(new_cipher("AES/CTR/NoPadding", key, cipher, message), 0) << message.text();
    // 2^32 + 300 = 4294967596; wrapped to 32 bits it would be 300, which would leave the file at
    // its plaintext size.
    const int64_t length = (int64_t(1) << 32) + 300;
    uint8_t digest[32] = {};
    ASSERT_EQ(nac_cipher_decrypt_file(cipher.c, digest, path.c_str(), length, nullptr, &message.m), 0) << message.text();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file is extended to the full declared length, while the digest covers only the 300
    // plaintext bytes.
    EXPECT_EQ(int64_t(st.st_size), length);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(digest), 32)), hex(sha256(plain)));
}

// The method must match "AES/CTR/NoPadding" exactly, case included, and the key must be an
// accepted size: 16, 24 and 32 pass in other tests, while 0, 20 and 64 fail. A refusal returns -4,
// leaves no cipher and sets a message with code 54.
TEST(CipherNew, RefusesMethodsAndKeySizes) {
    struct {
        const char *method;
        size_t key_size;
        int result;
        const char *message;
    } cases[] = {
        {"AES/CTR/NoPadding", 32, 0, "<none>"},
        {"aes/ctr/nopadding", 32, -4, "Decryption failed: Invalid encryption method aes/ctr/nopadding"},
        {"AES/CTR/NOPADDING", 16, -4, "Decryption failed: Invalid encryption method AES/CTR/NOPADDING"},
        {"AES/CBC/PKCS5Padding", 16, -4, "Decryption failed: Invalid encryption method AES/CBC/PKCS5Padding"},
        {"", 16, -4, "Decryption failed: Invalid encryption method "},
        {"AES/CTR/NoPadding", 20, -4, "Decryption failed: Invalid key size 20"},
        {"AES/CTR/NoPadding", 0, -4, "Decryption failed: Invalid key size 0"},
        {"AES/CTR/NoPadding", 64, -4, "Decryption failed: Invalid key size 64"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " / " + std::to_string(c.key_size));
        cipher_holder cipher;
        message_holder message;
        EXPECT_EQ(new_cipher(c.method, random_text(c.key_size), cipher, message), c.result);
        EXPECT_EQ(message.text(), c.message);
        EXPECT_EQ(cipher.c != nullptr, c.result == 0);
        if (message.m) {
            EXPECT_EQ(message.m->code, 54);
        }
    }
}

TEST(DecryptFile, MissingFileIsMinusOneWithoutTouchingIoFlag) {
    std::string path = scratch_dir() + "/absent";
    cipher_holder cipher;
    message_holder message;
    ASSERT_EQ(new_cipher("AES/CTR/NoPadding", random_text(32), cipher, message), 0);
    int io_failed = 7;
    // A missing file returns -1 with message code 49 and errno 2 in the text, and io_failed is
    // left at 7, untouched.
    EXPECT_EQ(nac_cipher_decrypt_file(cipher.c, nullptr, path.c_str(), 10, &io_failed, &message.m), -1);
    EXPECT_EQ(io_failed, 7);
    EXPECT_EQ(message.m->code, 49);
    EXPECT_EQ(message.text(), "Failed to read previously saved file " + path + " open() : 2 (No such file or directory)");
}

TEST(DecryptFile, UnopenableFileIsMinusThree) {
    std::string dir = scratch_dir();  // a directory cannot be opened for writing
    cipher_holder cipher;
    message_holder message;
    ASSERT_EQ(new_cipher("AES/CTR/NoPadding", random_text(16), cipher, message), 0);
    // Opening a directory for writing fails with errno 21 and returns -3.
    EXPECT_EQ(nac_cipher_decrypt_file(cipher.c, nullptr, dir.c_str(), -1, nullptr, &message.m), -3);
    EXPECT_EQ(message.text(), "Failed to read previously saved file " + dir + " open() : 21 (Is a directory)");
}

TEST(DecryptFile, WriteFailurePartWayLeavesAnEmptyFile) {
    std::string dir = scratch_dir();
    std::string key = random_text(32);
    std::string path = dir + "/download";
    openssl_encrypt(dir, random_text(50000), key, path);
    cipher_holder cipher;
    message_holder message;
    ASSERT_EQ(new_cipher("AES/CTR/NoPadding", key, cipher, message), 0);

    // Writes beyond 20000 bytes fail (EFBIG): the first chunk is written, the second is not.
    struct rlimit saved;
    // Lowering the soft file-size limit to 20000 makes writes past it fail with EFBIG. SIGXFSZ is
    // ignored so the signal does not kill the process, and both are restored right after the call
    // so a failed assertion cannot leave them lowered.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 20000;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    int io_failed = 0;
    int rc = nac_cipher_decrypt_file(cipher.c, nullptr, path.c_str(), 50000, &io_failed, &message.m);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    // A write failure returns -3, sets io_failed to 1 and reports errno 27, and the file is cut to
    // zero bytes rather than left part decrypted.
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(io_failed, 1);
    EXPECT_EQ(message.text(), "Failed to read previously saved file " + path + " write() : 27 (File too large)");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "no half-decrypted file may stay behind";
}

TEST(CipherData, FinalisesWithZeroLength) {
    std::string key = random_text(32);
    cipher_holder cipher;
    message_holder message;
    ASSERT_EQ(new_cipher("AES/CTR/NoPadding", key, cipher, message), 0);
    // CTR mode reports a block size of 1, so output length equals input length: 5 in, 5 out. A
    // call with null input and length 0 finalises and yields 0 bytes.
    EXPECT_EQ(cipher.c->block_size, 1);
    uint8_t in[5] = {1, 2, 3, 4, 5}, out[6];
    int n = -1;
    EXPECT_EQ(nac_cipher_decrypt_data(cipher.c, out, &n, in, 5, &message.m), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(nac_cipher_decrypt_data(cipher.c, out, &n, nullptr, 0, &message.m), 0);
    EXPECT_EQ(n, 0);
}

TEST(SslErrorText, CarriesAndEmptiesTheQueue) {
    const unsigned char junk[] = {0x30, 0x03, 0x01};
    const unsigned char *p = junk;
    // The malformed DER fails to parse and leaves an error on OpenSSL's queue.
    EXPECT_EQ(d2i_X509(nullptr, &p, sizeof junk), nullptr);
    ASSERT_NE(ERR_peek_error(), 0u);
    // f_asprintf_with_ssl starts with the formatted text and a newline, appends the queued error
    // lines, and empties the queue.
    char *text = f_asprintf_with_ssl("reading %s", "junk");
    std::string s(text);
    free(text);
    EXPECT_EQ(s.rfind("reading junk\n", 0), 0u) << s;
    EXPECT_GT(s.size(), strlen("reading junk\n") + 1) << "the queued error lines follow";
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Digests, SizesAndAuthListObject) {
    EXPECT_EQ(sha256_size, 32);
    EXPECT_EQ(sha512_size, 64);
    // The auth list object is registered: its NID is nonzero and maps back to the dotted OID and
    // long name below.
    ASSERT_NE(nac_auth_list_nid(), 0);
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(nac_auth_list_nid()), 1);
    EXPECT_STREQ(oid, "1.3.6.1.4.1.61827.1.1");
    EXPECT_STREQ(OBJ_nid2ln(nac_auth_list_nid()), "QM7 auth list");
}

TEST(RandomBytes, FillsAndLeavesZeroLengthAlone) {
    uint8_t a[32] = {}, b[32] = {};
    // random_bytes returns 1 on success. Two 32-byte draws must differ, and a zero length writes
    // nothing.
    EXPECT_EQ(random_bytes(a, 32), 1);
    EXPECT_EQ(random_bytes(b, 32), 1);
    EXPECT_NE(memcmp(a, b, 32), 0);
    uint8_t untouched[4] = {9, 9, 9, 9};
    random_bytes(untouched, 0);
    EXPECT_EQ(untouched[0], 9);
}

TEST(RandValue, OneIsAlwaysZero) {
    rand_state_t state = {};
    // With n = 1 the only value in range is 0.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(make_rand_value(&state, 1), 0u);
}

TEST(RandValue, SmallRangeIsUniform) {
    // Chi-square with 6 degrees of freedom: 40 is exceeded with probability below 1e-6.
    constexpr uint32_t n = 7;
    constexpr int draws = 70000;
    rand_state_t state = {};
    std::map<uint32_t, int> seen;
    for (int i = 0; i < draws; i++) {
        uint32_t v = make_rand_value(&state, n);
        ASSERT_LT(v, n);
        seen[v]++;
    }
    // Every one of the 7 values must appear at least once.
    ASSERT_EQ(seen.size(), n);
    // The expected count per value is 70000 / 7 = 10000, and chi sums (count - 10000)^2 / 10000
    // over the 7 values.
    double chi = 0, expected = double(draws) / n;
    for (auto &[v, count] : seen)
        chi += (count - expected) * (count - expected) / expected;
    EXPECT_LT(chi, 40.0);
}

TEST(RandValue, FullAndLargeRanges) {
    rand_state_t state = {};
    bool high = false;
    for (int i = 0; i < 64; i++)
        high |= (make_rand_value(&state, 0) >> 31) != 0;
    EXPECT_TRUE(high) << "n = 0 draws from the whole 32-bit range";
    for (int i = 0; i < 1000; i++)
        ASSERT_LT(make_rand_value(&state, 0x80000001u), 0x80000001u);
}

// make_bn reads a signed value of the given byte width. BN_bn2hex prints whole bytes with a
// leading '-' for negatives, so -1 is "-01" and INT32_MIN is "-80000000".
TEST(MakeBn, SignedWidths) {
    int8_t i8 = -1;
    int16_t i16 = 0x7fff;
    int32_t i32 = INT32_MIN;
    int64_t i64 = INT64_MIN, p64 = 0x123456789abcdefLL;
    struct {
        int width;
        const void *value;
        const char *hex;
    } cases[] = {{1, &i8, "-01"}, {2, &i16, "7FFF"}, {4, &i32, "-80000000"}, {8, &i64, "-8000000000000000"},
                 {8, &p64, "0123456789ABCDEF"}};
    for (const auto &c : cases) {
        BIGNUM *bn = BN_new();
        make_bn(bn, c.width, c.value);
        char *text = BN_bn2hex(bn);
        EXPECT_STREQ(text, c.hex);
        OPENSSL_free(text);
        BN_free(bn);
    }
}

TEST(MakeBnDeathTest, OtherWidthEndsTheProcess) {
    // A width of 3 ends the process with status 4 and a message naming the width.
    int32_t v = 1;
    EXPECT_EXIT(
        {
            BIGNUM *bn = BN_new();
            make_bn(bn, 3, &v);
        },
        ::testing::ExitedWithCode(4), "Request to intake a number 3 bytes wide");
}

TEST(CryptoLocks, InitOnceAndLockModes) {
    // Calling init_cryptos a second time is accepted.
    init_cryptos(0);
    init_cryptos(3);
    // Each call with 1 in its mode is paired with a call with 2 and the same other flag, so no
    // lock stays held. The 4-flagged pair is taken twice before either release.
    nac_locking_callback(1 | 8, 0, __FILE__, __LINE__);
    nac_locking_callback(2 | 8, 0, __FILE__, __LINE__);
    CRYPTO_dynlock_value *lock = nac_dynlock_create(__FILE__, __LINE__);
    nac_dynlock_lock(1 | 4, lock, __FILE__, __LINE__);
    nac_dynlock_lock(1 | 4, lock, __FILE__, __LINE__);  // readers share
    nac_dynlock_lock(2 | 4, lock, __FILE__, __LINE__);
    nac_dynlock_lock(2 | 4, lock, __FILE__, __LINE__);
    nac_dynlock_destroy(lock, __FILE__, __LINE__);
    EXPECT_NE(nac_thread_id(), 0ul);
}

TEST(CryptoLocksDeathTest, InvalidModeEndsTheProcess) {
    init_cryptos(0);
    // Modes 1 and 4 on their own are refused: the process ends with status 4 and names the mode.
    EXPECT_EXIT(nac_locking_callback(1, 0, __FILE__, __LINE__), ::testing::ExitedWithCode(4), "Invalid lock mode 1");
    EXPECT_EXIT(nac_locking_callback(4, 0, __FILE__, __LINE__), ::testing::ExitedWithCode(4), "Invalid lock mode 4");
}

}  // namespace
