/*
 * Builds signed update archives for tests. signature_text writes the digest OID line, then for
 * each listed entry its name and the base64 of its SHA-512, each followed by the chosen line end,
 * then any extra text. sign has the openssl tool sign a text with a signer of the test PKI, giving
 * DER PKCS#7. build writes the spec's entries plus the text and signature under their fixed names
 * into a new zip in a scratch directory. text, p7 and signed_text, when set, replace the generated
 * parts.
 */
#include "zip_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

namespace crypto_test {

const char *const sha512_oid = "2.16.840.1.101.3.4.2.3";
const std::string manifest = "<manifest><package name=\"ecu-a\" version=\"2.0\"/></manifest>\n";

std::string base64(const std::string &bytes) {
    // For a 64-byte digest: 64*4/3+4 = 89 bytes. EVP_EncodeBlock writes 88 characters and a NUL
    // and returns 88, and the resize drops the NUL.
    std::string out(bytes.size() * 4 / 3 + 4, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

std::string signature_text(const archive_spec &a) {
    std::string text = a.oid + a.eol;
    for (const auto &e : a.listed)
        text += e.name + a.eol + base64(sha512(e.content)) + a.eol;
    return text + a.extra_text;
}

std::string sign(const std::string &dir, const std::string &text, const std::string &signer) {
    write_file(dir + "/to-sign", text);
    // -binary signs the bytes as written, so CR LF texts are not altered.
    std::string cmd = "openssl smime -sign -binary -in " + dir + "/to-sign -signer " + pki_file(signer + ".pem") +
                      " -inkey " + pki_file(signer + ".key") + " -outform DER -out " + dir + "/sig.p7";
    EXPECT_EQ(sh(cmd), 0) << cmd;
    return read_file(dir + "/sig.p7");
}

std::string build(const archive_spec &a) {
    std::string dir = scratch_dir();
    std::string text = a.text ? *a.text : signature_text(a);
    std::string p7 = a.p7 ? *a.p7 : sign(dir, a.signed_text ? *a.signed_text : text, a.signer);
    std::string path = dir + "/update.zip";
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    std::vector<entry> all = a.entries;
    if (a.with_text)
        all.push_back({"qm7-signature.txt", text});
    if (a.with_p7)
        all.push_back({"qm7-signature.p7", p7});
    for (const auto &e : all) {
        // A name ending in '/' becomes a directory entry with no content.
        if (!e.name.empty() && e.name.back() == '/') {
            zip_dir_add(z, e.name.c_str(), 0);
            continue;
        }
        zip_source_t *src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
        EXPECT_GE(zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << e.name;
    }
    EXPECT_EQ(zip_close(z), 0);  // reads the buffers above, which live until here
    return path;
}


}  // namespace crypto_test
