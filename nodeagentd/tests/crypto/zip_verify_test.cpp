// The check of signed update archives (built by zip_fixture.hpp).
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/zip_verify.h"
#include "crypto_fixture.hpp"
#include "zip_fixture.hpp"

using namespace crypto_test;

namespace {

// rc is verify_zip_file's result. manifest is "" when none was returned.
struct result {
    int rc;
    std::string error;  // "<none>" when no text was handed out
    std::string manifest;
};

certificate_chain_t *trust_chain(const char *pem = "ca.pem") {
    certificate_chain_t *chain = nullptr;
    EXPECT_EQ(PEM_to_chain(pki_file(pem).c_str(), &chain), 0);
    return chain;
}

result verify(const std::string &path, bool want_manifest = true, zip_signer_check_fn check = nullptr,
              void *check_data = nullptr, const certificate_chain_t *trust = nullptr) {
    certificate_chain_t *own = trust ? nullptr : trust_chain();
    char *manifest_text = nullptr, *error = nullptr;
    result r;
    r.rc = verify_zip_file(path.c_str(), trust ? trust : own, check, check_data, want_manifest ? &manifest_text : nullptr,
                           &error);
    r.error = error ? error : "<none>";
    r.manifest = manifest_text ? manifest_text : "";
    free(error);
    free(manifest_text);
    free_certificate_chain(own);
    return r;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

TEST(VerifyZip, GoodArchiveGivesTheManifest) {
    for (const char *eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
        archive_spec a;
        a.eol = eol;
        result r = verify(build(a));
        EXPECT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.error, "<none>");
        EXPECT_EQ(r.manifest, manifest);
    }
}

// Without manifest.xml the archive passes when no manifest is asked for, and gives -4 when one is.
TEST(VerifyZip, ManifestIsRequiredOnlyWhenAskedFor) {
    archive_spec a;
    a.entries = {{"payload.bin", "abc"}};
    a.listed = a.entries;
    std::string path = build(a);
    EXPECT_EQ(verify(path, false).rc, 0);
    result r = verify(path, true);
    EXPECT_EQ(r.rc, -4);
    EXPECT_EQ(r.error, "No manifest.xml in binary?");
    EXPECT_EQ(r.manifest, "");
}

// Names the signature text lists beyond the payload entries present are no refusal, whether the
// archive lacks them or holds them as a directory or as the signature text itself.
TEST(VerifyZip, ListedNamesWithoutPayloadEntryAreAccepted) {
    struct {
        const char *what;
        std::vector<entry> more_listed;
    } cases[] = {
        {"absent from the archive", {{"gone.bin", "y"}}},
        {"a directory present", {{"dir/", ""}}},
        {"the signature text", {{"qm7-signature.txt", "whatever"}}},
        {"all of them", {{"dir/", ""}, {"gone.bin", "y"}, {"qm7-signature.txt", ""}, {"qm7-signature.p7", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        archive_spec a;
        // Inserted at position 1, so manifest.xml and payload.bin stay listed.
        a.listed.insert(a.listed.begin() + 1, c.more_listed.begin(), c.more_listed.end());
        result r = verify(build(a));
        EXPECT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.manifest, manifest);
    }
    // Every payload entry present must still be listed, and match.
    archive_spec unlisted;
    // payload.bin is present but not listed, so the listed extra name does not save it.
    unlisted.listed = {unlisted.entries[0], {"gone.bin", "y"}};
    EXPECT_EQ(verify(build(unlisted)).error, "File payload.bin is not in signature, or duplicate entry");
    archive_spec changed;
    // listed holds copies made when the spec was built, so the text keeps the digest of the
    // content before the flip at byte 7.
    changed.listed.push_back({"gone.bin", "y"});
    changed.entries[1].content[7] ^= 1;
    EXPECT_EQ(verify(build(changed)).error.rfind("hash mismatch for file payload.bin, ", 0), 0u);
}

// One refusal per row: how the archive differs from a good one, and the start of the reason.
struct refusal {
    const char *what;
    std::function<void(archive_spec &)> change;
    std::string reason;
    bool whole = true;  // the whole error text, else its start (the library's error lines follow)
};

// A failing case names itself by how its archive differs.
void PrintTo(const refusal &r, std::ostream *os) { *os << r.what; }

class Refusals : public ::testing::TestWithParam<refusal> {};

// Each row changes a default archive. The expected result is -4, the whole reason or its start,
// and no manifest.
TEST_P(Refusals, GiveTheirReason) {
    archive_spec a;
    GetParam().change(a);
    result r = verify(build(a));
    EXPECT_EQ(r.rc, -4);
    if (GetParam().whole)
        EXPECT_EQ(r.error, GetParam().reason);
    else
        EXPECT_TRUE(starts_with(r.error, GetParam().reason)) << r.error;
    EXPECT_EQ(r.manifest, "");
}

std::string long_name(size_t n) { return std::string(n, 'n'); }

// Rows that set p7 keep sign from running: "" means no signature in the "no signature" row, and
// "x" for a missing text. A signature of 1000000 bytes passes the size check and fails as PKCS#7,
// while 1000001 bytes fails the size check.
INSTANTIATE_TEST_SUITE_P(
    Archives, Refusals,
    ::testing::Values(
        refusal{"entry not in the signature text", [](archive_spec &a) { a.entries.push_back({"extra.bin", "x"}); },
                "File extra.bin is not in signature, or duplicate entry"},
        refusal{"entry listed twice", [](archive_spec &a) { a.listed.push_back(a.listed[1]); },
                "Entry payload.bin repeats in signature file"},
        refusal{"SHA-256 digest", [](archive_spec &a) { a.oid = "2.16.840.1.101.3.4.2.1"; },
                "Digest 2.16.840.1.101.3.4.2.1 is not supported"},
        refusal{"hash of the wrong size", [](archive_spec &a) { a.extra_text = "short.bin\n" + base64(std::string(32, 'h')) + "\n"; },
                "Hash size in signature is 32 bytes, I only accept 64 bytes"},
        refusal{"name without hash", [](archive_spec &a) { a.extra_text = "dangling.bin\n"; },
                "error reading signature line for hash entry : no hash after the last name"},
        refusal{"empty signature text", [](archive_spec &a) { a.text = ""; },
                "error reading signature line for digest name : empty signature file"},
        refusal{"line too long", [](archive_spec &a) { a.extra_text = long_name(12001) + "\n"; },
                "error reading signature line for file name : string too long"},
        refusal{"no signature text", [](archive_spec &a) { a.with_text = false; a.p7 = "x"; },
                "failed to open/find qm7-signature.txt: No such file"},
        refusal{"no signature", [](archive_spec &a) { a.with_p7 = false; a.p7 = ""; }, "reading signature p7 : No such file"},
        refusal{"empty signature", [](archive_spec &a) { a.p7 = ""; }, "validity flags/size problem on signature p7 : ",
                false},
        refusal{"oversized signature", [](archive_spec &a) { a.p7 = std::string(1000001, '\x30'); },
                "validity flags/size problem on signature p7 : ", false},
        refusal{"largest signature that is not PKCS#7", [](archive_spec &a) { a.p7 = std::string(1000000, '\x30'); },
                "reading p7\n", false},
        refusal{"signature over another text", [](archive_spec &a) { a.signed_text = signature_text(a) + "x"; },
                "PKCS7 signature verification failed\n", false},
        refusal{"signer of another CA", [](archive_spec &a) { a.signer = "signer-untrusted"; },
                "PKCS7 signature verification failed\n", false},
        refusal{"signer without the authorization list", [](archive_spec &a) { a.signer = "signer-noauth"; },
                "Signer has no authorization to sign"},
        refusal{"signer with another permission", [](archive_spec &a) { a.signer = "signer-otherperm"; },
                "Signer has no authorization to sign"},
        refusal{"signer of a longer unit", [](archive_spec &a) { a.signer = "signer-wrongou"; },
                std::string("Signatures from OU ") + SIGNER_UNIT + "X are not accepted"},
        refusal{"signer without unit", [](archive_spec &a) { a.signer = "signer-noou"; }, "Signer subject has no OU?"}),
    [](const ::testing::TestParamInfo<refusal> &info) {
        // Parameter names may hold only letters, digits and '_', so every other character of
        // `what` becomes '_'.
        std::string name;
        for (const char *p = info.param.what; *p; p++)
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(VerifyZip, ChangedPayloadNamesBothDigests) {
    archive_spec a;
    // Copied before the flip, since the text was signed over this content. The reason names the
    // calculated digest of the changed bytes first, then the expected one.
    std::string signed_content = a.entries[1].content;
    a.entries[1].content[123] ^= 1;
    result r = verify(build(a));
    EXPECT_EQ(r.rc, -4);
    EXPECT_EQ(r.error, "hash mismatch for file payload.bin, calculated " + base64(sha512(a.entries[1].content)) +
                           ", expected " + base64(sha512(signed_content)));
}

TEST(VerifyZip, SignatureSizeLimitsNamedInTheReason) {
    // The reason ends with the size in hex: 1000001 is f4241.
    for (auto [size, shown] : {std::pair{size_t(0), std::string(" / 0")}, std::pair{size_t(1000001), std::string(" / f4241")}}) {
        archive_spec a;
        a.p7 = std::string(size, '\x30');
        result r = verify(build(a));
        EXPECT_EQ(r.rc, -4);
        EXPECT_EQ(r.error.substr(r.error.size() - shown.size()), shown) << r.error;
    }
}

// The peak resident memory of this process (kB), from the mark reset by reset_peak().
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Parses the number after the six-character "VmHWM:" label. stol skips the blanks and stops at "
// kB". Returns -1 when no such line exists.
long peak_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The manifest is kept whole for the caller, so its size is bounded; the payload is not (hashed in
// pieces). A manifest that inflates to 16 MiB is refused before it is read, with memory to spare.
TEST(VerifyZip, ManifestSizeIsBoundedBeforeItIsRead) {
    const size_t bound = 1048576;
    struct Case {
        size_t size;
        bool accepted;
    } cases[] = {{bound, true}, {bound + 1, false}, {size_t(16) << 20, false}};
    for (const Case &k : cases) {
        archive_spec a;
        a.entries[0].content = std::string(k.size, ' ');
        a.listed = {a.entries[0], a.entries[1]};
        const std::string path = build(a);
        a = archive_spec{}; // only the archive on disk is left
        reset_peak();
        const long before = peak_kb();
        result r = verify(path);
        const long grown_kb = peak_kb() - before;
        if (k.accepted) {
            EXPECT_EQ(r.rc, 0) << r.error;
            EXPECT_EQ(r.manifest.size(), k.size);
        } else {
            EXPECT_EQ(r.rc, -4) << k.size;
            EXPECT_EQ(r.error, "size problem on manifest.xml : " + std::to_string(k.size) + " bytes, at most 1048576");
            // Growth under 4 MiB shows the 16 MiB entry was refused on its stated size, without
            // being inflated.
            EXPECT_LT(grown_kb, 4 * 1024) << k.size;
        }
    }
}

TEST(VerifyZip, NotAZipArchive) {
    std::string path = scratch_dir() + "/update.zip";
    write_file(path, "plain text, not an archive");
    result r = verify(path);
    EXPECT_EQ(r.rc, -4);
    EXPECT_EQ(r.error, "failed to open downloaded file as ZIP " + path + " : Not a zip archive");
}

// A one-link chain of four junk bytes gives -6 and no text at all, unlike the -4 refusals.
TEST(VerifyZip, UnusableTrustChainHasNoText) {
    certificate_chain_t bad = {CERTIFICATE_DER, reinterpret_cast<uint8_t *>(const_cast<char *>("junk")), 4, nullptr};
    result r = verify(build(archive_spec{}), true, nullptr, nullptr, &bad);
    EXPECT_EQ(r.rc, -6);
    EXPECT_EQ(r.error, "<none>");
}

// Holds what record_check returns and its optional error text, and records the signer DER it saw
// and how often it was called.
struct check_call {
    int result;
    const char *text;
    std::string seen_der;
    int calls = 0;
};

// The signer arrives as one link holding only the signer's certificate. Text comes from strdup
// because verify releases error with free.
int record_check(void *data, const certificate_chain_t *signer, char **error) {
    auto *c = static_cast<check_call *>(data);
    c->calls++;
    c->seen_der.assign(reinterpret_cast<const char *>(signer->data), signer->length);
    EXPECT_EQ(signer->next, nullptr);
    if (c->text)
        *error = strdup(c->text);
    return c->result;
}

// signer-wrongou, refused by the built-in checks, passes when the check returns 0, which it does
// once with the signer's DER. A nonzero result such as 7 is returned unchanged along with its
// text, and -4 without text gives no error text.
TEST(VerifyZip, SignerCheckReplacesTheBuiltInChecks) {
    archive_spec a;
    a.signer = "signer-wrongou";  // refused by the built-in checks
    std::string path = build(a);

    check_call accept{0, nullptr, {}};
    result r = verify(path, true, record_check, &accept);
    EXPECT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(accept.calls, 1);
    EXPECT_EQ(accept.seen_der, cert_der(pki_file("signer-wrongou.pem")));

    check_call refuse{7, "signer is on the deny list", {}};
    r = verify(path, true, record_check, &refuse);
    EXPECT_EQ(r.rc, 7);
    EXPECT_EQ(r.error, "signer is on the deny list");

    check_call silent{-4, nullptr, {}};
    r = verify(path, true, record_check, &silent);
    EXPECT_EQ(r.rc, -4);
    EXPECT_EQ(r.error, "<none>");
}

TEST(VerifyZip, SignerPolicyComesFromTheSettings) {
    archive_spec other;
    other.signer = "signer-otherperm";  // carries the permission "NOPE"
    std::string other_path = build(other);
    std::string good_path = build(archive_spec{});
    // With permission "NOPE", signer-otherperm passes and signer-good is refused. Null for both
    // settings brings back acceptance of signer-good, which later tests expect.
    zip_verify_set_signer_policy("NOPE", SIGNER_UNIT);
    EXPECT_EQ(verify(other_path).rc, 0);
    EXPECT_EQ(verify(good_path).error, "Signer has no authorization to sign");
    zip_verify_set_signer_policy(nullptr, nullptr);
    EXPECT_EQ(verify(good_path).rc, 0);
}

// Reads "t" of a one-entry archive line by line.
std::vector<std::string> read_lines(const std::string &content, int max_length, int &error, std::string &kept) {
    // Writes content as the single entry "t", reopens it read-only and calls zip_read_string until
    // it returns null. kept is a copy of the state buffer, and zip_discard closes the archive
    // without writing to it.
    std::string dir = scratch_dir();
    int err = 0;
    zip_t *z = zip_open((dir + "/t.zip").c_str(), ZIP_CREATE, &err);
    zip_file_add(z, "t", zip_source_buffer(z, content.data(), content.size(), 0), 0);
    zip_close(z);
    z = zip_open((dir + "/t.zip").c_str(), ZIP_RDONLY, &err);
    zip_file_t *f = zip_fopen(z, "t", 0);
    nodeagent_buf_t *state = nullptr;
    std::vector<std::string> lines;
    while (char *line = zip_read_string(f, max_length, &state, &error)) {
        lines.emplace_back(line);
        free(line);
    }
    kept.assign(reinterpret_cast<char *>(state->data), state->len);
    nodeagent_free_buf(state);
    zip_fclose(f);
    zip_discard(z);
    return lines;
}

TEST(ZipReadString, LinesEndsAndLimits) {
    struct {
        std::string content;
        int max_length;
        std::vector<std::string> lines;
        int error;
    } cases[] = {
        {"a\nbb\r\nccc", 10, {"a", "bb", "ccc"}, 0},
        {"a\r\n\r\nb\n", 10, {"a", "", "b"}, 0},
        {"", 10, {}, 0},
        {"cr\rinside\n", 10, {"cr\rinside"}, 0},
        {"exactly10!\r\nx", 10, {"exactly10!", "x"}, 0},
        {"eleven-char\nx", 10, {}, 2},
        {"ok\n" + std::string(30, 'z'), 10, {"ok"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20));
        int error = -1;
        std::string kept;
        EXPECT_EQ(read_lines(c.content, c.max_length, error, kept), c.lines);
        EXPECT_EQ(error, c.error);
        // On success the state holds every byte read, line ends included, so it must equal the
        // content.
        if (c.error == 0) {
            EXPECT_EQ(kept, c.content) << "the state keeps every byte: the signed content";
        }
    }
}

TEST(GetZipError, NamesTheCode) {
    // Returns a newly allocated text for a libzip code, which the caller frees.
    char *text = get_zip_error(ZIP_ER_NOZIP);
    EXPECT_STREQ(text, "Not a zip archive");
    free(text);
}

}  // namespace
