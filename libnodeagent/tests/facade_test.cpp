// The client library as a host sees it: the seven entry points through nodeagent.h in process, the
// example host (C, linked only with the library) as a child, and the library file itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>

#include "crypto_fixture.hpp"
#include "facade_support.hpp"
#include "mgmtserver/mgmtserver.h"
#include "mgmtserver/rawtls.h"
#include "nodeagent.h"

using namespace facadetest;
using crypto_test::pki_file;
using crypto_test::read_file;
using crypto_test::scratch_dir;
using crypto_test::sh;
using crypto_test::write_file;

namespace {

// Runs cmd through the shell and collects capture group 1 of every output line that pick matches.
// Because the result is a set, duplicates collapse. If the command cannot be started, the set is
// empty, which then fails the callers' comparisons. fgets reads at most 1023 characters at a time,
// so a longer line is matched in separate chunks.
std::set<std::string> command_words(const std::string &cmd, const std::regex &pick) {
    std::set<std::string> words;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return words;
    char line[1024];
    std::smatch m;
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (std::regex_search(l, m, pick))
            words.insert(m[1]);
    }
    pclose(p);
    return words;
}

// ---- The library file ----

TEST(FacadeLibrary, ExportsExactlyItsVersionScript) {
    // The version script lists each exported name as an indented "name;" line. The size floor
    // keeps an unread or wrong file from making the equality below trivially true.
    const auto listed = command_words("cat " + quote(VERSION_SCRIPT), std::regex(R"(^\s+(\w+);)"));
    ASSERT_GT(listed.size(), 100u);
    for (const char *name : {"nodeagent_download", "nodeagent_parse_pkcs12", "canonical_json", "make_bn",
                             "no_abort_exit", "nodeagent_http_header_add", "nodeagent_node_find"})
        EXPECT_TRUE(listed.count(name)) << name;
    // nm -D prints "value type name" for each defined dynamic symbol. Equality means nothing
    // outside the script is exported and nothing the script lists is absent.
    const auto exported = command_words("nm -D --defined-only " + quote(LIBRARY_FILE), std::regex(R"(^\S+ \w (\S+))"));
    EXPECT_EQ(exported, listed);
}

TEST(FacadeLibrary, LinksNeitherTheBusNorTheEngine) {
    // readelf -d shows each NEEDED library in brackets, so group 1 is the library's file name.
    const auto needed = command_words("readelf -d " + quote(LIBRARY_FILE), std::regex(R"(\[(lib[^\]]+)\])"));
    EXPECT_TRUE(needed.count("libcurl.so.4")) << "libcurl is an ordinary dependency";
    for (const auto &n : needed)
        EXPECT_EQ(n.find("qm7bus"), std::string::npos) << n;
    // Neither the runtime, the other session modules nor the engine (or its stand-in) are inside.
    const auto all = command_words("nm " + quote(LIBRARY_FILE), std::regex(R"(^\S*\s+\w (\S+))"));
    ASSERT_TRUE(all.count("exec_http"));
    for (const char *name : {"add_task", "send_ctl_msg", "request_update_task", "fake_engine_reset", "start_session",
                             "qm7bus_version", "get_context"})
        EXPECT_FALSE(all.count(name)) << name;
}

TEST(FacadeLibrary, HostInCLinksOnlyTheLibrary) {
    // The C host may need only the library itself, the C and math runtimes, the sanitizer
    // runtimes, libgcc_s and libstdc++.
    const auto needed = command_words("readelf -d " + quote(HOST_BIN), std::regex(R"(\[(lib[^\]]+)\])"));
    EXPECT_TRUE(needed.count("libnodeagent.so"));
    for (const auto &n : needed) {
        EXPECT_TRUE(std::regex_match(n, std::regex(R"(libnodeagent\.so|lib(c|m|asan|ubsan|gcc_s|stdc\+\+)\.so\.\d+)")))
            << n;
    }
    // run_host starts the host binary; r.out holds its "name=value" lines by name. The same
    // strings must come from the child process and from the in-process calls below.
    auto r = run_host({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out["version"], "tags/release_v1.0-0-gdc1fddf0-dirty");
    EXPECT_EQ(r.out["api_version"], "0x000f0000");
    EXPECT_STREQ(nodeagent_version(), "tags/release_v1.0-0-gdc1fddf0-dirty");
    EXPECT_STREQ(nodeagent_api_version(), "0x000f0000");
}

// ---- nodeagent_decrypt_binary ----

std::string sha256sum(const std::string &path) {
    // The first 64 hex digits of sha256sum's output. The result is empty if the command fails, and
    // an empty string never equals a digest.
    const auto words = command_words("sha256sum " + quote(path), std::regex(R"(^([0-9a-f]{64}))"));
    return words.empty() ? "" : *words.begin();
}

std::string hex(const unsigned char *b, size_t n) {
    return crypto_test::hex(std::string(reinterpret_cast<const char *>(b), n));
}

// One CTR case. key_bytes picks AES-128, -192 or -256. length is passed to the library as an int.
struct ctr_case {
    const char *name;
    size_t key_bytes;
    size_t plain_size;
    long length; // declared length (negative: unknown)
};

class FacadeDecryptCtr : public ::testing::TestWithParam<ctr_case> {};

TEST_P(FacadeDecryptCtr, OpensslCiphertextIsDecryptedInPlaceAndCut) {
    const auto c = GetParam();
    const std::string dir = scratch_dir();
    const std::string plain = dir + "/plain", file = dir + "/binary";
    write_file(plain, crypto_test::random_text(c.plain_size));
    // Key bytes are i*7+1 truncated to a char; for a 16-byte key they run 1, 8, 15, … 106.
    std::string key(c.key_bytes, '\0');
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(i * 7 + 1);
    const std::string key_hex = crypto_test::hex(key);
    // openssl encrypts with the same counter block the library is expected to start from, so a
    // correct in-place decryption reproduces plain byte for byte.
    ASSERT_EQ(sh("openssl enc -aes-" + std::to_string(c.key_bytes * 8) + "-ctr -K " + key_hex +
                 " -iv 00000000000000000000000000000000 -in " + plain + " -out " + file),
              0);
    // The ciphertext may carry bytes beyond the declared length (padding of the transfer).
    if (c.length >= 0 && static_cast<size_t>(c.length) < c.plain_size) {
        ASSERT_EQ(truncate(plain.c_str(), c.length), 0);
    }
    unsigned char sha[32] = {};
    // The library overwrites file in place and writes the SHA-256 of the resulting bytes into the
    // 32-byte buffer.
    ASSERT_EQ(nodeagent_decrypt_binary(file.c_str(), static_cast<int>(c.length), "AES/CTR/NoPadding", key.data(),
                                       static_cast<unsigned>(key.size()), sha),
              0);
    EXPECT_EQ(read_file(file), read_file(plain));
    EXPECT_EQ(hex(sha, 32), sha256sum(plain));
}

// aes256_empty passes a zero-byte file with length 0, and its digest must equal sha256sum's digest
// of an empty file.
INSTANTIATE_TEST_SUITE_P(Keys, FacadeDecryptCtr,
                         ::testing::Values(ctr_case{"aes128_whole", 16, 50000, 50000},
                                           ctr_case{"aes192_unknown_length", 24, 40001, -1},
                                           ctr_case{"aes256_cut", 32, 70000, 65537},
                                           ctr_case{"aes256_empty", 32, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FacadeDecrypt, HostInCMatchesSha256sum) {
    const std::string dir = scratch_dir();
    write_file(dir + "/plain", crypto_test::random_text(100000));
    // 64 'a' digits give the host a 32-byte key of 0xaa bytes, so the host takes the AES-256 path.
    const std::string key_hex(64, 'a');
    ASSERT_EQ(sh("openssl enc -aes-256-ctr -K " + key_hex + " -iv 00000000000000000000000000000000 -in " + dir +
                 "/plain -out " + dir + "/binary"),
              0);
    auto r = run_host({"decrypt", dir + "/binary", "100000", "AES/CTR/NoPadding", key_hex});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out["sha256"], sha256sum(dir + "/plain"));
    EXPECT_EQ(read_file(dir + "/binary"), read_file(dir + "/plain"));
}

TEST(FacadeDecrypt, WithoutMethodTheFileIsOnlyHashed) {
    const std::string dir = scratch_dir();
    const std::string file = dir + "/binary", bytes = crypto_test::random_text(40000);
    write_file(file, bytes);
    unsigned char sha[32] = {};
    // With no method there is no decryption. Length 1000 hashes only the first 1000 bytes and
    // leaves the file whole; -1 hashes the entire file; a missing file gives -1.
    EXPECT_EQ(nodeagent_decrypt_binary(file.c_str(), 1000, nullptr, nullptr, 0, sha), 0);
    EXPECT_EQ(read_file(file), bytes); // neither changed nor cut
    EXPECT_EQ(hex(sha, 32), crypto_test::hex(crypto_test::sha256(bytes.substr(0, 1000))));
    EXPECT_EQ(nodeagent_decrypt_binary(file.c_str(), -1, nullptr, nullptr, 0, sha), 0);
    EXPECT_EQ(hex(sha, 32), sha256sum(file));
    EXPECT_EQ(nodeagent_decrypt_binary((dir + "/missing").c_str(), -1, nullptr, nullptr, 0, sha), -1);
}

TEST(FacadeDecrypt, BadMethodOrKeyIsRefusedBeforeTheFileIsOpened) {
    const std::string missing = scratch_dir() + "/missing"; // opening it would give -1
    const std::string key(32, 'k');
    struct {
        const char *method;
        unsigned key_length;
    } rows[] = {{"AES/CBC/PKCS5Padding", 32}, {"aes/ctr/nopadding", 32}, {"AES/CTR/NoPadding", 10},
                {"AES/CTR/NoPadding", 0}, {"AES/CTR/NoPadding", 31}};
    // Every row is refused with -4 even though the file does not exist. A -1 here would mean the
    // file was opened before the method and key were checked. The rows cover another mode, a
    // lower-case spelling of the accepted one, and key lengths 10, 0 and 31, none of which is an
    // AES size. A null digest buffer is passed because it is never reached.
    for (const auto &row : rows)
        EXPECT_EQ(nodeagent_decrypt_binary(missing.c_str(), 10, row.method, key.data(), row.key_length, nullptr), -4)
            << row.method << " " << row.key_length;
    // 20 hex digits become a 10-byte key, which is refused in the same way.
    auto r = run_host({"decrypt", missing, "10", "AES/CTR/NoPadding", "00112233445566778899"});
    EXPECT_EQ(r.out["result"], "-4");
}

// ---- nodeagent_verify_binary ----

std::string signed_archive(const std::string &signer = "signer-good") {
    const std::string out = scratch_dir() + "/update.zip";
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed build surfaces when the missing archive is verified.
    EXPECT_EQ(sh(quote(MAKE_SIGNED_ARCHIVE) + " " + quote(crypto_test::pki()) + " " + out + " " + signer), 0);
    return out;
}

TEST(FacadeVerify, GoodArchiveGivesItsManifest) {
    const std::string archive = signed_archive();
    char *manifest = nullptr, *error = nullptr;
    // With no signer callback, only the chain to ca.pem decides.
    EXPECT_EQ(nodeagent_verify_binary(archive.c_str(), pki_file("ca.pem").c_str(), nullptr, nullptr, &manifest, &error),
              0);
    ASSERT_NE(manifest, nullptr);
    // In process, the manifest keeps its trailing newline. The host strips trailing newlines
    // before printing, so its value below has none.
    EXPECT_STREQ(manifest, "<manifest><package name=\"ecu-a\" version=\"2.0\"/></manifest>\n");
    EXPECT_EQ(error, nullptr);
    free(manifest);
    // Results not asked for are not required.
    EXPECT_EQ(nodeagent_verify_binary(archive.c_str(), pki_file("ca.pem").c_str(), nullptr, nullptr, nullptr, nullptr),
              0);
    auto r = run_host({"verify", archive, pki_file("ca.pem")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out["manifest"], "<manifest><package name=\"ecu-a\" version=\"2.0\"/></manifest>");
}

TEST(FacadeVerify, MissingInputs) {
    const std::string archive = signed_archive(), dir = scratch_dir();
    char *manifest = nullptr, *error = nullptr;
    // A null archive counts as a bad argument (-4). A missing archive, a missing, null or empty CA
    // bundle each give -1. The two out-pointers must stay null through every failure.
    EXPECT_EQ(nodeagent_verify_binary(nullptr, pki_file("ca.pem").c_str(), nullptr, nullptr, &manifest, &error), -4);
    EXPECT_EQ(nodeagent_verify_binary((dir + "/none.zip").c_str(), pki_file("ca.pem").c_str(), nullptr, nullptr,
                                      &manifest, &error),
              -1);
    EXPECT_EQ(nodeagent_verify_binary(archive.c_str(), (dir + "/none.pem").c_str(), nullptr, nullptr, &manifest, &error),
              -1);
    EXPECT_EQ(nodeagent_verify_binary(archive.c_str(), nullptr, nullptr, nullptr, &manifest, &error), -1);
    EXPECT_EQ(nodeagent_verify_binary(archive.c_str(), pki_file("empty.pem").c_str(), nullptr, nullptr, &manifest,
                                      &error),
              -1);
    EXPECT_EQ(manifest, nullptr);
    EXPECT_EQ(error, nullptr);
}

TEST(FacadeVerify, RefusalsGiveACodeAndAReason) {
    struct {
        const char *name;
        std::string archive;
    } rows[] = {{"changed byte", signed_archive()}, {"signer of another CA", signed_archive("signer-untrusted")}};
    {
        // One payload byte in the middle of the stored archive changed.
        std::string bytes = read_file(rows[0].archive);
        // Flipping bit 0x20 of the middle byte changes the stored payload without changing the
        // archive's size.
        bytes[bytes.size() / 2] ^= 0x20;
        write_file(rows[0].archive, bytes);
    }
    for (const auto &row : rows) {
        char *manifest = nullptr, *error = nullptr;
        // Any negative code counts. Each refusal must leave manifest null and set an error text,
        // which the caller frees with free.
        EXPECT_LT(nodeagent_verify_binary(row.archive.c_str(), pki_file("ca.pem").c_str(), nullptr, nullptr, &manifest,
                                          &error),
                  0)
            << row.name;
        EXPECT_EQ(manifest, nullptr) << row.name;
        EXPECT_NE(error, nullptr) << row.name;
        free(manifest);
        free(error);
    }
}

// Counts its calls through argument. It returns -5 if no signer chain with data arrives; otherwise
// it sets an error text and returns -9. The test expects -9, which proves that the callback got
// the signer and that its code and text pass through unchanged.
int refuse_signer(void *argument, const certificate_chain_t *signer, char **error) {
    ++*static_cast<int *>(argument);
    if (!signer || !signer->data)
        return -5;
    *error = strdup("not our signer");
    return -9;
}

TEST(FacadeVerify, SignerCheckOfTheHostDecides) {
    const std::string archive = signed_archive();
    int calls = 0;
    char *error = nullptr;
    EXPECT_EQ(nodeagent_verify_binary(archive.c_str(), pki_file("ca.pem").c_str(), refuse_signer, &calls, nullptr,
                                      &error),
              -9);
    EXPECT_EQ(calls, 1);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("not our signer"), std::string::npos) << error;
    free(error);
}

// ---- nodeagent_parse_pkcs12 ----

int links(const certificate_chain_t *c) {
    // Number of nodes in the singly linked chain; 0 for null.
    int n = 0;
    for (; c; c = c->next)
        ++n;
    return n;
}

// Owns the bytes that buf points into, so buf stays valid for the object's lifetime. A copy of buf
// would still point into the original's string, so the object is used in place. len and cap both
// equal the size.
struct p12_data {
    std::string bytes;
    nodeagent_buf_t buf{};
    explicit p12_data(const std::string &b) : bytes(b) {
        buf.data = bytes.data();
        buf.len = buf.cap = static_cast<uint32_t>(bytes.size());
    }
};

TEST(FacadePkcs12, RightPasswordGivesAllThree) {
    p12_data p12(read_file(pki_file("client.p12")));
    certificate_chain_t *cert = nullptr, *cas = nullptr;
    crypto_key_t *key = nullptr;
    // client.p12 is expected to hold one leaf certificate, two CA certificates and an RSA key, and
    // the leaf must match client.pem's DER.
    ASSERT_EQ(nodeagent_parse_pkcs12(&p12.buf, "s3cret", &cert, &cas, &key), 0);
    EXPECT_EQ(links(cert), 1);
    EXPECT_EQ(links(cas), 2);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->kind, CRYPTO_KEY_RSA);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cert->data), cert->length),
              crypto_test::cert_der(pki_file("client.pem")));
    free_certificate_chain(cert);
    free_certificate_chain(cas);
    free_crypto_key(key);
}

TEST(FacadePkcs12, FailuresLeaveTheOutPointersAlone) {
    // The sentinels' addresses serve only as markers: if any out-pointer no longer holds its
    // sentinel, the failed parse wrote to it.
    certificate_chain_t sentinel{};
    crypto_key_t sentinel_key{};
    struct {
        const char *name;
        std::string bytes;
        const char *password;
    } rows[] = {{"wrong password", read_file(pki_file("client.p12")), "wrong"},
                {"no password", read_file(pki_file("client.p12")), nullptr},
                {"not PKCS#12", "plainly not DER", "s3cret"},
                {"empty", "", "s3cret"}};
    for (const auto &row : rows) {
        p12_data p12(row.bytes);
        certificate_chain_t *cert = &sentinel, *cas = &sentinel;
        crypto_key_t *key = &sentinel_key;
        EXPECT_EQ(nodeagent_parse_pkcs12(&p12.buf, row.password, &cert, &cas, &key), -4) << row.name;
        EXPECT_TRUE(cert == &sentinel && cas == &sentinel && key == &sentinel_key) << row.name;
    }
    // A null buffer with all outputs null is a bad argument, not a crash.
    EXPECT_EQ(nodeagent_parse_pkcs12(nullptr, "s3cret", nullptr, nullptr, nullptr), -4);
    auto r = run_host({"pkcs12", pki_file("client.p12"), "wrong"});
    EXPECT_EQ(r.out["result"], "-4");
    EXPECT_EQ(r.out["untouched"], "1");
}

TEST(FacadePkcs12, ResultsNotAskedForAreFreed) {
    // The sanitizers' leak check at exit finds anything not freed, here and in the host.
    p12_data p12(read_file(pki_file("client.p12")));
    // With every output null, everything parsed must be freed by the library. The leak check at
    // exit reports anything left.
    EXPECT_EQ(nodeagent_parse_pkcs12(&p12.buf, "s3cret", nullptr, nullptr, nullptr), 0);
    certificate_chain_t *cas = nullptr;
    EXPECT_EQ(nodeagent_parse_pkcs12(&p12.buf, "s3cret", nullptr, &cas, nullptr), 0);
    EXPECT_EQ(links(cas), 2);
    free_certificate_chain(cas);
    auto r = run_host({"pkcs12", pki_file("client.p12"), "s3cret", "--no-outputs"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_host({"pkcs12", pki_file("client.p12"), "s3cret"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out["certificates"], "1");
    EXPECT_EQ(r.out["ca_certificates"], "2");
}

// ---- nodeagent_download against the management server stand-in ----

class FacadeDownload : public ::testing::Test {
protected:
    static constexpr size_t kSize = 300000;
    std::string files, content, ca, etag;
    std::unique_ptr<mgmtserver::Server> server;

    // Starts an HTTPS server over a scratch directory holding one random 300000-byte file. A probe
    // download learns the file's entity tag for the resume tests. The records are then cleared so
    // each test sees only its own requests.
    void SetUp() override {
        files = scratch_dir();
        content = crypto_test::random_text(kSize);
        write_file(files + "/image.bin", content);
        mgmtserver::Config config;
        config.cert_chain_file = server_pki() + "/server-chain.pem";
        config.key_file = server_pki() + "/server.key";
        config.files_dir = files;
        server = std::make_unique<mgmtserver::Server>(config);
        server->start();
        ca = server_pki() + "/trust.pem";
        // The second argument of the download helper selects whether a server check is installed;
        // the probe runs without one.
        download probe(url(), false, ca);
        ASSERT_EQ(probe.run(), 0);
        ASSERT_EQ(probe.handle->result, 0);
        etag = probe.handle->etag ? probe.handle->etag : "";
        ASSERT_FALSE(etag.empty());
        server->clear_records();
    }
    std::string url() const { return server->url("/files/image.bin"); }
    // Each test here makes exactly one request. An empty record list returns a default record
    // instead of indexing an empty vector, after EXPECT has already reported the count.
    mgmtserver::RequestRecord only_record() {
        auto records = server->records();
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? mgmtserver::RequestRecord{} : records[0];
    }
};

TEST_F(FacadeDownload, WholeFileWithItsOutcome) {
    download d(url(), true, ca);
    ASSERT_EQ(d.run(), 0);
    const auto *h = d.handle;
    EXPECT_EQ(h->result, 0);
    EXPECT_EQ(h->http_status, 200);
    EXPECT_EQ(h->received, kSize);
    EXPECT_EQ(h->range_first, 0);
    EXPECT_EQ(h->content_length, static_cast<int64_t>(kSize));
    EXPECT_EQ(std::string(h->etag), etag);
    EXPECT_EQ(h->request, &d.req);
    ASSERT_NE(h->context, nullptr);
    EXPECT_EQ(d.body(), content);
    // The server check runs exactly once, before any body byte reaches on_data. on_data sees the
    // handle's state already filled in.
    EXPECT_EQ(d.checks, 1);
    EXPECT_FALSE(d.data_before_check);
    EXPECT_TRUE(d.data_with_handle_state);
    EXPECT_TRUE(only_record().header_values("range").empty());
}

TEST_F(FacadeDownload, ResumeSendsRangeHeadersOnlyWithOffsetAndTag) {
    struct {
        const char *name;
        bool with_tag;
        uint64_t offset;
        bool ranged;
    } rows[] = {{"offset and tag", true, 4096, true}, {"offset 0", true, 0, false}, {"no tag", false, 4096, false}};
    for (const auto &row : rows) {
        server->clear_records();
        download d(url(), false, ca);
        d.req.resume_etag = row.with_tag ? etag.c_str() : nullptr;
        d.req.resume_offset = row.offset;
        ASSERT_EQ(d.run(), 0) << row.name;
        const auto *h = d.handle;
        EXPECT_EQ(h->result, 0) << row.name;
        const auto rec = only_record();
        if (row.ranged) {
            // Offset 4096 becomes "bytes=4096-" with the tag in If-Range. The 206 answer then
            // carries 300000 - 4096 = 295904 bytes starting at 4096.
            EXPECT_EQ(rec.header_values("range"), std::vector<std::string>{"bytes=4096-"}) << row.name;
            EXPECT_EQ(rec.header_values("if-range"), std::vector<std::string>{etag}) << row.name;
            EXPECT_EQ(h->http_status, 206);
            EXPECT_EQ(h->range_first, 4096);
            EXPECT_EQ(h->received, kSize - 4096);
            EXPECT_EQ(h->content_length, static_cast<int64_t>(kSize - 4096));
            EXPECT_EQ(std::string(h->etag), etag);
            EXPECT_EQ(d.body(), content.substr(4096));
        } else {
            EXPECT_TRUE(rec.header_values("range").empty()) << row.name;
            EXPECT_TRUE(rec.header_values("if-range").empty()) << row.name;
            EXPECT_EQ(h->http_status, 200) << row.name;
            EXPECT_EQ(h->received, kSize) << row.name;
        }
    }
}

TEST_F(FacadeDownload, StaleTagGetsTheWholeFile) {
    // The If-Range tag does not match, so the server sends the whole file with 200, and
    // range_first falls back to 0.
    download d(url(), false, ca);
    d.req.resume_etag = "\"stale\"";
    d.req.resume_offset = 4096;
    ASSERT_EQ(d.run(), 0);
    EXPECT_EQ(d.handle->result, 0);
    EXPECT_EQ(d.handle->http_status, 200);
    EXPECT_EQ(d.handle->range_first, 0);
    EXPECT_EQ(d.body(), content);
}

TEST_F(FacadeDownload, BeforeTransferCancels) {
    download d(url(), true, ca);
    // before_transfer returns 5, which becomes the result. No check, no data and no connection
    // follow.
    d.cancel = 5;
    ASSERT_EQ(d.run(), 0);
    EXPECT_EQ(d.handle->result, 5);
    EXPECT_EQ(d.handle->received, 0u);
    EXPECT_EQ(d.checks, 0);
    EXPECT_TRUE(d.pieces.empty());
    EXPECT_FALSE(server->wait_records(1, 300)) << "no connection reaches the server";
}

TEST_F(FacadeDownload, OnDataStopsTheTransfer) {
    download d(url(), false, ca);
    // on_data refusing the first piece ends the transfer with a nonzero result. received counts
    // only that piece.
    d.stop_after_pieces = 1;
    ASSERT_EQ(d.run(), 0);
    const auto *h = d.handle;
    EXPECT_NE(h->result, 0);
    ASSERT_EQ(d.pieces.size(), 1u);
    EXPECT_EQ(h->received, d.pieces[0].size());
    EXPECT_LT(h->received, kSize);
    EXPECT_EQ(d.body(), content.substr(0, h->received));
}

TEST_F(FacadeDownload, RefusingServerCheckFailsTheExchangeWithItsTextLogged) {
    download d(url(), true, ca);
    // refuse makes the helper's server check fail. The host run then shows that the library logs
    // the check's own text after its fixed prefix on standard error.
    d.refuse = 3;
    ASSERT_EQ(d.run(), 0);
    EXPECT_NE(d.handle->result, 0);
    EXPECT_TRUE(d.pieces.empty());
    EXPECT_EQ(d.handle->received, 0u);
    auto r = run_host({"download", url(), "--ca", ca, "--check-server", "refuse"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out["result"], "0");
    EXPECT_EQ(r.out["pieces"], "0");
    EXPECT_NE(r.err.find("Failed to authenticate server certificate : the host does not know this server"),
              std::string::npos)
        << r.err;
}

TEST_F(FacadeDownload, TrustComesOnlyFromTheBundle) {
    // The server's chain does not lead to the crypto tests' CA: the TLS library refuses the peer.
    download other(url(), false, pki_file("ca.pem"));
    ASSERT_EQ(other.run(), 0);
    EXPECT_NE(other.handle->result, 0);
    EXPECT_TRUE(other.pieces.empty());
    // A bundle that cannot be read fails before any connection (no silent fallback to the system's).
    server->clear_records();
    const std::string missing = scratch_dir() + "/none.pem";
    download none(url(), false, missing);
    ASSERT_EQ(none.run(), 0);
    // An unreadable bundle gives -1, and no request reaches the server.
    EXPECT_EQ(none.handle->result, -1);
    EXPECT_FALSE(server->wait_records(1, 300));
}

TEST_F(FacadeDownload, HostResumesAFileStoppedPartWay) {
    const std::string out = scratch_dir() + "/image.part";
    // The first run stops on purpose, so its exit status is 1 even though nodeagent_download
    // itself returned 0. Whatever was written before the stop, at least 100000 bytes, stays in the
    // file along with FILE.etag.
    auto first = run_host({"download", url(), "--ca", ca, "--out", out, "--stop-after", "100000"});
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.out["return"], "0");
    const auto kept = std::stoull(first.out["received"]);
    EXPECT_GE(kept, 100000u);
    EXPECT_LT(kept, kSize);
    // --resume takes the offset from the file's size and the tag from FILE.etag. A 206 from
    // exactly that offset must complete the file to the server's content.
    auto second = run_host({"download", url(), "--ca", ca, "--out", out, "--resume", "--check-server", "accept"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out["http_status"], "206");
    EXPECT_EQ(second.out["range_first"], std::to_string(kept));
    EXPECT_EQ(second.out["data_before_check"], "0");
    EXPECT_EQ(read_file(out), content);
}

TEST(FacadeDownloadArguments, BadInputAndRelease) {
    // Releasing null must be harmless. A null handle out-pointer is the only case where the call
    // itself returns -4. A null request still yields a handle, which carries -4 as its result.
    nodeagent_download_release(nullptr);
    EXPECT_EQ(nodeagent_download(nullptr, nullptr), -4);
    nodeagent_download_handle *h = nullptr;
    ASSERT_EQ(nodeagent_download(nullptr, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->result, -4);
    nodeagent_download_release(h);
    // A null URL fails in the handle's result. Port 1 on loopback refuses the connection, which
    // must give a nonzero result, not a crash.
    download no_url("");
    no_url.req.url = nullptr;
    ASSERT_EQ(no_url.run(), 0);
    EXPECT_EQ(no_url.handle->result, -4);
    download refused_port("https://127.0.0.1:1/files/x");
    ASSERT_EQ(refused_port.run(), 0);
    EXPECT_NE(refused_port.handle->result, 0);
}

// A host's own back end: answers every request from memory through the context's slots.
int memory_execute(nodeagent_http_context *ctx) {
    // Fills the response through the context's slots: status 200, two headers, then the 11-byte
    // body in pieces of 5 and 6. Any slot reporting failure makes the execution return -3.
    if (ctx->response_status(ctx, 200) != 0)
        return -3;
    nodeagent_http_header_add(ctx->response_headers, "etag", "\"mem-1\"");
    nodeagent_http_header_add(ctx->response_headers, "content-length", "11");
    const char *body = "hello world";
    return ctx->response_body_data(ctx, body, 5) || ctx->response_body_data(ctx, body + 5, 6) ? -3 : 0;
}
char *memory_version() { return strdup("memory/1"); }
// Installs only execute and version; all other members of ops are left as the library passed them.
int memory_ops(http_ops *ops) {
    ops->execute = memory_execute;
    ops->version = memory_version;
    return 0;
}

TEST(FacadeDownloadArguments, HostBackEndIsUsed) {
    // The .invalid host is never resolvable, so success proves the request went through the host's
    // back end and not through the network.
    download d("https://unit.invalid/files/x");
    d.req.http_ops_getter = memory_ops;
    ASSERT_EQ(d.run(), 0);
    EXPECT_EQ(d.handle->result, 0);
    EXPECT_EQ(d.handle->http_status, 200);
    EXPECT_EQ(d.handle->received, 11u);
    EXPECT_EQ(d.handle->content_length, 11);
    EXPECT_STREQ(d.handle->etag, "\"mem-1\"");
    EXPECT_EQ(d.body(), "hello world");
}

// ---- Broken answers of the raw TLS responder ----

struct raw_case {
    // One scripted reply of the raw TLS responder. body_expected marks the replies whose failure
    // comes only after some body bytes.
    const char *name;
    std::string answer;
    bool body_expected; // some body reaches on_data before the failure
};

class FacadeBrokenAnswers : public ::testing::TestWithParam<raw_case> {};

TEST_P(FacadeBrokenAnswers, ResultCarriesTheFailure) {
    const auto c = GetParam();
    mgmtserver::RawTlsResponder raw(server_pki() + "/server-chain.pem", server_pki() + "/server.key");
    raw.set_answer(c.answer);
    raw.start();
    // Each broken reply is tried without and with a server check. Either way the result is
    // nonzero, the check runs at most once and never after data, and received equals the bytes
    // delivered to on_data.
    for (bool check : {false, true}) {
        download d(raw.url("/files/image.bin"), check, server_pki() + "/trust.pem");
        ASSERT_EQ(d.run(), 0);
        EXPECT_NE(d.handle->result, 0) << c.name;
        EXPECT_FALSE(d.data_before_check) << c.name;
        EXPECT_LE(d.checks, 1) << c.name; // not called when nothing of a response came
        EXPECT_EQ(!d.pieces.empty(), c.body_expected) << c.name;
        EXPECT_EQ(d.handle->received, d.body().size()) << c.name;
    }
    raw.stop();
}

// The replies are a folded header line, a four-digit status, lines ending without CR, a body
// shorter than its Content-Length, and a connection closed with nothing sent. Only the short body
// delivers data before failing.
INSTANTIATE_TEST_SUITE_P(
    Raw, FacadeBrokenAnswers,
    ::testing::Values(raw_case{"folded_header", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n folded\r\n\r\nhello", false},
                      raw_case{"four_digit_status", "HTTP/1.1 2000 OK\r\nContent-Length: 5\r\n\r\nhello", false},
                      raw_case{"line_without_cr", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", false},
                      raw_case{"cut_body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a few bytes", true},
                      raw_case{"closed_at_once", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
