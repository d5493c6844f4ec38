// Verification, Base64, ciphers and random data.
#include <openssl/rand.h>

#include "certkit.h"
#include "testutil.h"

using namespace cktest;

namespace {

// Owns a CA key and a self-signed CA certificate written to ca.pem in t, plus two leaf keys. The
// destructor frees only the CA certificate, since leaf frees each certificate it makes right after
// writing it.
struct Pki {
    TempDir t;
    Key ca_key, leaf_key, other_key;
    X509 *ca = nullptr;
    Pki() {
        // The two numbers are the validity offsets make_cert takes. The CA's span, -10 to 3650,
        // encloses every leaf span used below, so only each leaf's own dates decide the date
        // checks.
        ca = make_cert(ca_key, "CA", -10, 3650, true);
        write_cert(ca, t / "ca.pem");
    }
    ~Pki() { X509_free(ca); }
    // With by_ca set, the leaf carries leaf_key and is signed with ca_key; otherwise it is
    // self-signed with other_key, which the CA never saw. The file is named after name, so each
    // call needs a distinct name or it overwrites the earlier file.
    std::string leaf(const std::string &name, long from, long to, bool by_ca = true) {
        X509 *x = by_ca ? make_cert(leaf_key, name, from, to, false, ca, &ca_key)
                        : make_cert(other_key, name, from, to, false);
        write_cert(x, t / (name + ".pem"));
        X509_free(x);
        return t / (name + ".pem");
    }
};

}  // namespace

TEST(Verify, CertificateAgainstCaFile) {
    Pki p;
    std::string ca = p.t / "ca.pem";
    // Each row pairs a leaf with the result expected from the PEM chain check and from the date
    // check. The self-signed leaf passes the date check yet fails the chain with -4, the same code
    // as the future-dated leaf.
    struct {
        std::string cert;
        int pem, date;
    } cases[] = {
        {p.leaf("good", -1, 30), 0, 0},
        {p.leaf("expired", -30, -1), 0, -1},  // the expiry is let through; the date check catches it
        {p.leaf("future", 2, 30), -4, -1},
        {p.leaf("selfsigned", -1, 30, false), -4, 0},  // never issued by the CA
    };
    for (auto &c : cases) {
        // Streaming the certificate path makes a failing row name itself in the test output.
        EXPECT_EQ(openssl_verify_cert_pem_format(c.cert.c_str(), ca.c_str()), c.pem) << c.cert;
        EXPECT_EQ(openssl_validate_date(c.cert.c_str(), nullptr), c.date) << c.cert;
    }
    // Input failures keep distinct codes: a null certificate path gives -2, a missing file -3 and
    // unparsable text -4, while the date check folds garbage and a null path alike into -1.
    EXPECT_EQ(openssl_verify_cert_pem_format(nullptr, ca.c_str()), -2);
    EXPECT_EQ(openssl_verify_cert_pem_format((p.t / "none.pem").c_str(), ca.c_str()), -3);
    spit(p.t / "garbage.pem", "garbage");
    EXPECT_EQ(openssl_verify_cert_pem_format((p.t / "garbage.pem").c_str(), ca.c_str()), -4);
    EXPECT_EQ(openssl_validate_date((p.t / "garbage.pem").c_str(), nullptr), -1);
    EXPECT_EQ(openssl_validate_date(nullptr, nullptr), -1);
}

TEST(Verify, DerFormatLeavesNoTemporaryFiles) {
    Pki p;
    std::string good = p.leaf("good", -1, 30), bad = p.leaf("self", -1, 30, false);
    ASSERT_EQ(openssl_convert_pem_to_der(good.c_str(), (p.t / "good.der").c_str()), 0);
    ASSERT_EQ(openssl_convert_pem_to_der(bad.c_str(), (p.t / "self.der").c_str()), 0);
    ASSERT_EQ(openssl_convert_pem_to_der((p.t / "ca.pem").c_str(), (p.t / "ca.der").c_str()), 0);
    // The count is taken after the three conversions, so the .der files are already in it; any
    // file the DER checks leave in t's directory raises the second count. Only t's own directory
    // is counted.
    size_t before = std::distance(fs::directory_iterator(p.t.path), fs::directory_iterator());
    EXPECT_EQ(openssl_verify_cert_der_format((p.t / "good.der").c_str(), (p.t / "ca.der").c_str()), 0);
    // A leaf not issued by the CA gives -29 in DER form, not the -4 the PEM check returns for the
    // same kind of certificate.
    EXPECT_EQ(openssl_verify_cert_der_format((p.t / "self.der").c_str(), (p.t / "ca.der").c_str()), -29);
    EXPECT_EQ(openssl_verify_cert_der_format(good.c_str(), (p.t / "ca.der").c_str()), -14);  // PEM given as DER
    EXPECT_EQ(std::distance(fs::directory_iterator(p.t.path), fs::directory_iterator()), static_cast<long>(before));
}

TEST(Verify, PrivateKeyBelongsToCertificate) {
    Pki p;
    std::string cert = p.leaf("good", -1, 30);
    p.leaf_key.write(p.t / "leaf.key");
    p.other_key.write(p.t / "other.key");
    EXPECT_EQ(openssl_verify_private_key_with_cert(cert.c_str(), (p.t / "leaf.key").c_str()), 0);
    // A key that does not match and a missing key file both give -1, so the return alone cannot
    // tell them apart.
    EXPECT_EQ(openssl_verify_private_key_with_cert(cert.c_str(), (p.t / "other.key").c_str()), -1);
    EXPECT_EQ(openssl_verify_private_key_with_cert(cert.c_str(), (p.t / "none.key").c_str()), -1);
}

TEST(Verify, SignatureOverHashAndOverFile) {
    TempDir t;
    Key k;
    k.write_public(t / "pub.pem");
    std::string data = "package payload";
    spit(t / "data", data);
    // md is sized for SHA-256's 32-byte digest; the hash file holds these raw bytes, not hex text.
    unsigned char md[32];
    unsigned int mdlen = 0;
    EVP_Digest(data.data(), data.size(), md, &mdlen, EVP_sha256(), nullptr);
    spit(t / "hash", std::string(reinterpret_cast<char *>(md), 32));
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k.k, nullptr);
    EVP_PKEY_sign_init(c);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    size_t siglen = 0;
    // The first call, with a null buffer, only reports the signature size, which then sizes sig
    // for the second call.
    EVP_PKEY_sign(c, nullptr, &siglen, md, 32);
    std::string sig(siglen, '\0');
    EVP_PKEY_sign(c, reinterpret_cast<unsigned char *>(sig.data()), &siglen, md, 32);
    EVP_PKEY_CTX_free(c);
    spit(t / "sig", sig);

    // The hash-file form checks sig against the stored digest, while the original-file form
    // digests data itself; both accept the same signature.
    EXPECT_EQ(openssl_verify_signature_with_hash_file((t / "hash").c_str(), (t / "pub.pem").c_str(), (t / "sig").c_str()), 0);
    EXPECT_EQ(openssl_verify_signature_with_original_file((t / "data").c_str(), (t / "pub.pem").c_str(),
                                                          (t / "sig").c_str()),
              0);
    spit(t / "data2", data + "!");
    // Appending one byte changes the digest, so the check must reject; only a nonzero result is
    // asserted, not a particular code.
    EXPECT_NE(openssl_verify_signature_with_original_file((t / "data2").c_str(), (t / "pub.pem").c_str(),
                                                          (t / "sig").c_str()),
              0);
    std::string h2(reinterpret_cast<char *>(md), 32);
    // Flipping the lowest bit of the first digest byte is the smallest change to the hash. It, a
    // 65-byte hash file and a missing public key all give -31.
    h2[0] ^= 1;
    spit(t / "hash2", h2);
    EXPECT_EQ(openssl_verify_signature_with_hash_file((t / "hash2").c_str(), (t / "pub.pem").c_str(), (t / "sig").c_str()), -31);
    spit(t / "hash65", std::string(65, 'h'));
    EXPECT_EQ(openssl_verify_signature_with_hash_file((t / "hash65").c_str(), (t / "pub.pem").c_str(), (t / "sig").c_str()), -31);
    EXPECT_EQ(openssl_verify_signature_with_hash_file((t / "hash").c_str(), (t / "none.pem").c_str(), (t / "sig").c_str()), -31);
}

TEST(Base64, LongDataWithoutLineBreaks) {
    TempDir t;
    std::string data(20000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(data.data()), static_cast<int>(data.size()));
    spit(t / "in", data);
    ASSERT_EQ(openssl_base64_encode_file((t / "in").c_str(), (t / "b64").c_str()), 0);
    std::string text = slurp(t / "b64");
    // Ceiling division gives the padded length: (20000 + 2) / 3 = 6667 groups, times 4 is 26668
    // characters, which leaves no room for any newline.
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    ASSERT_EQ(openssl_base64_decode_file((t / "b64").c_str(), (t / "out").c_str()), 0);
    EXPECT_EQ(slurp(t / "out"), data);

    char *buf = nullptr;
    // The buffer form allocates buf and must return the same text as the file form; the caller
    // releases it with free.
    ASSERT_EQ(openssl_base64_encode_from_file_to_buffer((t / "in").c_str(), &buf), 0);
    EXPECT_EQ(std::string(buf), text);
    ASSERT_EQ(openssl_base64_decode_from_buffer_to_file(buf, (t / "out2").c_str()), 0);
    EXPECT_EQ(slurp(t / "out2"), data);
    free(buf);
    // A missing input file gives -1.
    EXPECT_EQ(openssl_base64_encode_file((t / "none").c_str(), (t / "x").c_str()), -1);

    // Text that is not Base64 is a failure, not a short file reported as decoded.
    spit(t / "bad64", text.substr(0, 4000) + "!!!!" + text.substr(4000));
    // The "!!!!" goes in at 4000, a multiple of 4, so the Base64 groups before and after it stay
    // aligned and only the inserted characters are invalid.
    EXPECT_EQ(openssl_base64_decode_file((t / "bad64").c_str(), (t / "out3").c_str()), -1);
}

TEST(Base64, BuffersStopAtAnEmbeddedNul) {
    char *enc = nullptr, *dec = nullptr;
    // The buffer forms take NUL-terminated strings and hand back allocated, NUL-terminated results
    // that the caller frees.
    ASSERT_EQ(openssl_base64_encode_buffer("hello world", &enc), 0);
    EXPECT_STREQ(enc, "aGVsbG8gd29ybGQ=");
    ASSERT_EQ(openssl_base64_decode_buffer(enc, &dec), 0);
    EXPECT_STREQ(dec, "hello world");
    free(enc);
    free(dec);
    ASSERT_EQ(openssl_base64_decode_buffer("YWIAY2Q=", &dec), 0);  // "ab\0cd"
    // The decoded buffer has no length out-parameter, so a caller reading it as a C string sees
    // only the bytes before the first zero.
    EXPECT_STREQ(dec, "ab");
    free(dec);
    // Text with characters outside the Base64 alphabet gives -1.
    EXPECT_EQ(openssl_base64_decode_buffer("not base64!", &dec), -1);
}

TEST(Cipher, RoundTripsAndWrongKeys) {
    // The same 32-byte key and 16-byte iv are passed to all three ciphers in the list; wrong
    // differs from key only in its first byte.
    unsigned char key[32], iv[16], wrong[32];
    RAND_bytes(key, sizeof key);
    RAND_bytes(iv, sizeof iv);
    memcpy(wrong, key, sizeof key);
    wrong[0] ^= 0x55;
    // The 42 bytes span two full 16-byte AES blocks plus 10, so CBC pads the last block to give 48
    // bytes of ciphertext.
    std::string plain = "secret text that spans more than one block";
    for (const char *cipher : {"aes-256-cbc", "aes-256-ctr", "aes-128-cbc"}) {
        // b64 selects the Base64 form of the ciphertext; decryption gets the same flag, and n is
        // the length of whichever form encrypt returned.
        for (int b64 : {0, 1}) {
            unsigned char *ct = nullptr, *pt = nullptr;
            int n = openssl_aes_encrypt(reinterpret_cast<const unsigned char *>(plain.data()),
                                        static_cast<int>(plain.size()), key, iv, cipher, &ct, b64);
            ASSERT_GT(n, 0) << cipher;
            // m counts plaintext bytes only, with the padding removed; the STREQ that follows
            // relies on pt being NUL-terminated after those bytes.
            int m = openssl_aes_decrypt(ct, n, key, iv, cipher, &pt, b64);
            EXPECT_EQ(m, static_cast<int>(plain.size())) << cipher;
            EXPECT_STREQ(reinterpret_cast<char *>(pt), plain.c_str()) << cipher;
            free(pt);
            free(ct);
        }
    }
    {
        // The length handed back covers the whole plaintext; the copy reads as text up to the NUL.
        const unsigned char with_nul[] = {'a', 'b', 0, 'c', 'd'};
        unsigned char *ct = nullptr, *pt = nullptr;
        int n = openssl_aes_encrypt(with_nul, sizeof with_nul, key, iv, "aes-256-cbc", &ct, 0);
        ASSERT_GT(n, 0);
        ASSERT_EQ(openssl_aes_decrypt(ct, n, key, iv, "aes-256-cbc", &pt, 0), static_cast<int>(sizeof with_nul));
        EXPECT_STREQ(reinterpret_cast<char *>(pt), "ab");
        // memcmp over all five bytes shows the bytes past the zero were decrypted too.
        EXPECT_EQ(memcmp(pt, with_nul, sizeof with_nul), 0);
        free(pt);
        free(ct);
    }
    unsigned char *ct = nullptr, *pt = nullptr;
    int n = openssl_aes_encrypt(reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()),
                                key, iv, "aes-256-cbc", &ct, 0);
    // A wrong key almost always breaks the padding; with 1 in 256 luck it decodes to garbage.
    int m = openssl_aes_decrypt(ct, n, wrong, iv, "aes-256-cbc", &pt, 0);
    // Only a nonzero result is treated as output to compare; if a wrong key yields one, it must
    // not be the plaintext.
    if (m != 0) {
        EXPECT_STRNE(reinterpret_cast<char *>(pt), plain.c_str());
    }
    free(pt);
    TempDir t;
    // The raw ciphertext is written with its length n, so zero bytes inside it survive into the
    // file.
    spit(t / "enc", std::string(reinterpret_cast<char *>(ct), static_cast<size_t>(n)));
    free(ct);
    ASSERT_EQ(openssl_aes_decrypt_file((t / "enc").c_str(), (t / "dec").c_str(), key, iv, "aes-256-cbc"), 0);
    EXPECT_EQ(slurp(t / "dec"), plain);
    spit(t / "empty", "");
    // An empty encrypted file gives -1 rather than an empty output.
    EXPECT_EQ(openssl_aes_decrypt_file((t / "empty").c_str(), (t / "dec2").c_str(), key, iv, "aes-256-cbc"), -1);
    // An unknown cipher name gives -1.
    EXPECT_EQ(openssl_aes_encrypt(reinterpret_cast<const unsigned char *>("x"), 1, key, iv, "no-such-cipher", &ct, 0), -1);
}

TEST(Random, BytesAndHexText) {
    unsigned char b[16];
    // The 16-byte b is passed even with 4097, so the refusal with -1 must come before any byte is
    // written.
    EXPECT_EQ(openssl_generate_rand(b, 16), 0);
    EXPECT_EQ(openssl_generate_rand(b, 4097), -1);
    char text[9];
    // Filling with 'x' first means strlen can return 8 only if the function wrote a zero at
    // text[8].
    memset(text, 'x', sizeof text);
    // Four random bytes become eight hex digits plus the terminator, which is why text holds 9
    // chars.
    ASSERT_EQ(openssl_generate_rand_string(text, 4), 0);
    EXPECT_EQ(strlen(text), 8u);
    // isxdigit alone would also accept a to f; the second test demands uppercase digits.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(text[i])) && !islower(static_cast<unsigned char>(text[i])));
}

TEST(CertText, PayloadChainAndCommonName) {
    Pki p;
    std::string leaf = slurp(p.leaf("node-7", -1, 30)), ca = slurp(p.t / "ca.pem");
    // The preamble line before the PEM blocks must be skipped, and the chain keeps the order of
    // the text, leaf first and then the CA.
    std::string text = "preamble\n" + leaf + ca;
    char *b64 = nullptr;
    ASSERT_EQ(openssl_base64_encode_buffer(text.c_str(), &b64), 0);
    x509cert *chain = nullptr;
    // The payload is Base64 text given with its length; the parser decodes it and makes one node
    // per PEM certificate, each holding pem and len.
    ASSERT_EQ(x509cert_parse_payload(b64, strlen(b64), &chain), 0);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->next, nullptr);
    EXPECT_EQ(chain->next->next, nullptr);
    EXPECT_EQ(std::string(chain->pem, chain->len), leaf);
    EXPECT_EQ(std::string(chain->next->pem, chain->next->len), ca);
    // The chain is freed through its own function, and the common name through x509cert_mem_free,
    // not free.
    x509cert_free_certs_chain(chain);
    unsigned char *cn = nullptr;
    size_t cnlen = 0;
    // The result is the first certificate's common name, returned with a length that the test uses
    // instead of a terminator.
    ASSERT_EQ(x509cert_parse_sid_from_payload(b64, strlen(b64), &cn, &cnlen), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cn), cnlen), "node-7");
    x509cert_mem_free(cn);
    EXPECT_EQ(x509cert_parse_payload(b64, strlen(b64) - 1, &chain), -1);  // not one Base64 block
    free(b64);
    ASSERT_EQ(openssl_base64_encode_buffer("no certificate in here", &b64), 0);
    // Valid Base64 that holds no PEM certificate also gives -1.
    EXPECT_EQ(x509cert_parse_payload(b64, strlen(b64), &chain), -1);
    free(b64);
    // Plain text given as a certificate gives -1.
    EXPECT_EQ(x509cert_parse_sid_from_cert("garbage", 7, &cn, &cnlen), -1);
}

TEST(CertText, FindsAFileByPattern) {
    TempDir t;
    fs::create_directories(t / "d/cert-dir");
    spit(t / "d/other.txt", "");
    spit(t / "d/node-cert.pem", "");
    // Both cert-dir and node-cert.pem carry the pattern; the result is an allocated full path that
    // the caller frees.
    char *f = get_file((t / "d").c_str(), "cert");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f), t / "d/node-cert.pem");  // the directory of that name is not a file
    free(f);
    EXPECT_EQ(get_file((t / "d").c_str(), "absent"), nullptr);
}
