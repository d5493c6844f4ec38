// Encrypted and signed nodes: the key forms in the descriptor (legacy 32-byte key, RFC 3394 wrap under
// the key-encryption key, wrap by an extension module's secret operations), value and descriptor
// signatures, and the loading of extension modules.
#include <openssl/evp.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/buf.h"
#include "core/util.h"
#include "tree_fixture.h"

using namespace treetest;

namespace {

const std::string xml_head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Returns the text after the first `open` up to the next `close`, or "" when `open` is absent; for
// between("<a>xy</a>", "<a>", "</a>") a goes 0 → 3, the close is found at 5, and substr(3, 2)
// gives "xy".
std::string between(const std::string &s, const std::string &open, const std::string &close) {
    size_t a = s.find(open);
    if (a == std::string::npos)
        return "";
    a += open.size();
    return s.substr(a, s.find(close, a) - a);
}

// Copies exactly b->len bytes rather than stopping at a zero byte, so binary results such as
// wrapped keys and signatures keep their true length for the size checks below.
std::string b64decode(const std::string &text) {
    nodeagent_buf_t *b = base64_decode(text.c_str());
    std::string s(b->data ? b->data : "", b->len);
    nodeagent_free_buf(b);
    return s;
}

// Lowercase hex, high nibble first, two digits per byte (0x5a becomes "5a"), the form the openssl
// tool takes for -K.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Runs the command through popen and gathers only its standard output, appended by byte count so
// binary output such as an unwrapped key survives whole.
std::string shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// AES-256-ECB with EVP's default PKCS padding, so a 6-byte "legacy" becomes one 16-byte block;
// `key` must hold 32 bytes and the 256-byte output buffer limits the plaintext to under 240 bytes.
std::string ecb_encrypt(const std::string &key, const std::string &plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    unsigned char out[256];
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char *>(key.data()), nullptr);
    EVP_EncryptUpdate(ctx, out, &n1, reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n1 + n2));
}

struct CryptoTest : TreeTest {};

// Saves an encrypted, signed text with no extension module, then decodes the stored key and value
// with the openssl command-line tool instead of the library.
TEST_F(CryptoTest, WrappedKeyFormInteroperatesWithTheOpensslTool) {
    ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_ENCRYPTED | NODEAGENT_NODE_SIGNED, "./e", 0,
                                         "0123456789abcdef", nullptr),
              0);
    std::string d = read(file("e/desc.xml"));
    // Without a module there is no <key> or <signature> element; <signed> holds only a
    // placeholder.
    EXPECT_EQ(d.find("<key>"), std::string::npos);
    EXPECT_EQ(d.find("<signature>"), std::string::npos);
    EXPECT_NE(d.find("<sensitive>true</sensitive>"), std::string::npos);
    EXPECT_NE(d.find("<signed>-no-signature-</signed>"), std::string::npos);
    std::string enc = between(d, "<encrypted>", "</encrypted>");
    // 56 base64 characters are 14 groups of 4, i.e. 42 bytes minus padding: 40 bytes, a 32-byte
    // key plus the 8-byte block RFC 3394 wrapping adds.
    EXPECT_EQ(enc.size(), 56u);
    std::string wrapped = b64decode(enc);
    ASSERT_EQ(wrapped.size(), 40u);
    // The 16-character text fills a whole block, so PKCS padding adds a second one: 32 bytes.
    EXPECT_EQ(read(file("e/value")).size(), 32u);

    // A6A6A6A6A6A6A6A6 is the default initial value of RFC 3394, so a successful unwrap proves the
    // descriptor holds a standard wrap under kek.bin.
    write(dir.file("wrapped"), wrapped);
    std::string kek = read(dir.file("kek.bin"));
    std::string node_key = shell("openssl enc -d -id-aes256-wrap -K " + hex(kek) + " -iv A6A6A6A6A6A6A6A6 -in " +
                                 dir.file("wrapped"));
    ASSERT_EQ(node_key.size(), 32u);
    // The unwrapped key then decrypts the value file as plain AES-256-ECB.
    std::string plain = shell("openssl enc -d -aes-256-ecb -K " + hex(node_key) + " -in " + file("e/value"));
    EXPECT_EQ(plain, "0123456789abcdef");

    // After reopening, the library itself must read the same text back.
    reopen();
    char *v = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_ENCRYPTED, "./e", 0);
    EXPECT_STREQ(v, "0123456789abcdef");
    free(v);
}

// Builds by hand the legacy form, whose <encrypted> holds the bare base64 of a 32-byte key, here
// 32 bytes of 0x5a.
TEST_F(CryptoTest, LegacyPlainKeyIsReadAndRewrittenWrapped) {
    std::string key(32, '\x5a');
    ASSERT_EQ(mkdir(file("old").c_str(), 0700), 0);
    // The encoded string is heap memory and is freed once placed in the descriptor.
    char *k64 = base64_encode_s(key.data(), 32);
    write(file("old/desc.xml"), xml_head + "<node><acl><none/></acl><format>chr</format><name>old</name><type/>"
                                             "<encrypted>" + k64 + "</encrypted></node>\n");
    free(k64);
    write(file("old/value"), ecb_encrypt(key, "legacy"));
    nodeagent_node_t *n = nodeagent_node_find(tree, "./old", 0);
    ASSERT_NE(n, nullptr) << log.text();
    EXPECT_STREQ(n->value.chr, "legacy");
    EXPECT_TRUE(n->flags & NODE_SENSITIVE);
    // Forcing the update makes the save write although nothing changed, which turns the key into
    // the 40-byte wrapped form.
    nodeagent_node_force_update(n);
    ASSERT_EQ(nodeagent_node_save(n), 0);
    nodeagent_node_free(n);
    EXPECT_EQ(b64decode(between(read(file("old/desc.xml")), "<encrypted>", "</encrypted>")).size(), 40u);

    // Any other length is refused.
    char *short64 = base64_encode_s(key.data(), 16);
    write(file("old/desc.xml"), xml_head + "<node><format>chr</format><name>old</name><type/><encrypted>" + short64 +
                                             "</encrypted></node>\n");
    free(short64);
    // Flushing drops the cached node so the rewritten descriptor is read again.
    nodeagent_tree_flush(tree);
    EXPECT_EQ(nodeagent_node_find(tree, "./old", 0), nullptr);
    EXPECT_NE(log.text().find("Decrypting node ./old : decoded key is 16 bytes, need 32"), std::string::npos);
}

// Each case points NODEAGENT_KEK_FILE at an unusable file: absent, mode 0644, or 31 bytes.
TEST_F(CryptoTest, UnusableKeyEncryptionKeyFailsEncryptedSavesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing", "No key-encryption key: can not open "},
        {"open", "readable or writable by group or others"},
        {"short", "not exactly 32 bytes long"},
    };
    for (const auto &[kind, line] : cases) {
        std::string path = dir.file("kek-" + kind);
        if (kind == "open")
            write(path, std::string(32, 'k'), 0644);
        if (kind == "short")
            write(path, std::string(31, 'k'), 0600);
        chmod(path.c_str(), kind == "open" ? 0644 : 0600);
        setenv("NODEAGENT_KEK_FILE", path.c_str(), 1);
        // The key-encryption key is held between calls; forgetting it makes the next encrypted
        // save read the file named above.
        kek_forget();
        int changed = 0;
        // An encrypted save returns 1, reports no change and writes neither file, while the log
        // names both the reason and the file.
        EXPECT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_ENCRYPTED, "./s", 0, "x", &changed), 1) << kind;
        EXPECT_EQ(changed, 0);
        EXPECT_FALSE(exists(file("s/desc.xml")));
        EXPECT_FALSE(exists(file("s/value")));
        EXPECT_NE(log.text().find(line), std::string::npos) << kind;
        EXPECT_NE(log.text().find(path), std::string::npos) << kind;
        // Saves of unencrypted nodes go on working; the case name serves as the value.
        EXPECT_EQ(nodeagent_node_save_chr(tree, "./plain", 0, kind.c_str(), nullptr), 0);
    }
    // The loop ends with NODEAGENT_KEK_FILE naming the short file, so a key-encryption key is
    // installed again under the test directory.
    install_kek(dir.path);
}

// An encrypted node without a value file (null, interior) is saved with its wrapped key like any
// encrypted node, and keeps its mark; without a key-encryption key such a save is refused. Neither
// way may a save of that kind bring the process down.
TEST_F(CryptoTest, EncryptedNodesWithoutAValueFile) {
    // Each row saves a node its own way; `format` is the format it must have after a reopen.
    const struct {
        const char *what;
        std::function<int(nodeagent_tree_t *, const char *)> save;
        nodeagent_node_format_t format;
    } rows[] = {
        {"null, saved as such",
         [](nodeagent_tree_t *t, const char *p) { return nodeagent_node_save_null_ck(t, NODEAGENT_NODE_ENCRYPTED, p, 0, nullptr, nullptr); },
         NODE_FORMAT_NULL},
        {"interior, saved as such",
         [](nodeagent_tree_t *t, const char *p) { return nodeagent_node_save_node_ck(t, NODEAGENT_NODE_ENCRYPTED, p, 0, nullptr, nullptr); },
         NODE_FORMAT_NODE},
        {"an encrypted text set to none",
         [](nodeagent_tree_t *t, const char *p) {
             int rc = nodeagent_node_save_chr_ck(t, NODEAGENT_NODE_ENCRYPTED, p, 0, "secret", nullptr);
             // The encrypted text is saved first so that setting it to none afterwards starts from
             // an encrypted node.
             return rc ? rc : nodeagent_node_save_chr_or_null(t, p, 0, nullptr, nullptr);
         },
         NODE_FORMAT_NULL},
        {"made with no format, then null and encrypted (a server's Add)",
         [](nodeagent_tree_t *t, const char *p) {
             // A failed make returns -1 so the row's assertion fails instead of dereferencing
             // null.
             nodeagent_node_t *n = nodeagent_node_make(t, p, NODE_FORMAT_UNKNOWN);
             if (!n)
                 return -1;
             nodeagent_node_set_format(n, NODE_FORMAT_NULL, nullptr);
             nodeagent_node_set_flags(n, NODEAGENT_NODE_ENCRYPTED, nullptr);
             int rc = nodeagent_node_save(n);
             nodeagent_node_free(n);
             return rc;
         },
         NODE_FORMAT_NULL},
    };
    int i = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Rows get their own nodes, E0 to E3, so no row starts from another's state.
        const std::string name = "E" + std::to_string(i++), path = "./" + name;
        ASSERT_EQ(r.save(tree, path.c_str()), 0) << log.text();
        // Even with no value file the descriptor carries the 40-byte wrapped key.
        EXPECT_EQ(b64decode(between(read(file(name + "/desc.xml")), "<encrypted>", "</encrypted>")).size(), 40u);
        EXPECT_FALSE(exists(file(name + "/value")));
        reopen();
        nodeagent_node_t *n = nodeagent_node_find(tree, path.c_str(), 0);
        ASSERT_NE(n, nullptr) << log.text();
        EXPECT_EQ(nodeagent_node_get_format(n), r.format);
        EXPECT_TRUE(nodeagent_node_is_encrypted(n));
        nodeagent_node_free(n);
        // It stays encrypted when it takes a value again.
        if (r.format == NODE_FORMAT_NULL) {
            ASSERT_EQ(nodeagent_node_save_chr(tree, path.c_str(), 0, "again", nullptr), 0);
            // "again" is 5 bytes, padded to one 16-byte block, though it was saved without the
            // encrypted flag.
            EXPECT_EQ(read(file(name + "/value")).size(), 16u);
            char *v = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_ENCRYPTED, path.c_str(), 0);
            EXPECT_STREQ(v, "again");
            free(v);
        }
    }
    // Without a key-encryption key: refused, nothing written.
    setenv("NODEAGENT_KEK_FILE", dir.file("no-kek").c_str(), 1);
    kek_forget();
    // rows[0] is the null save; with no key file it is refused with 1.
    EXPECT_EQ(rows[0].save(tree, "./NoKek"), 1);
    EXPECT_FALSE(exists(file("NoKek/desc.xml")));
    EXPECT_NE(log.text().find("Can not save encrypted node ./NoKek without a key-encryption key"), std::string::npos);
    install_kek(dir.path);
}

// ---- with extension modules, through treeforge ----
struct ModuleTest : TreeTest {
    std::string libdir;
    void SetUp() override {
        TreeTest::SetUp();
        ASSERT_EQ(nodeagent_tree_free(tree, nullptr), 0);
        tree = nullptr;
        libdir = dir.file("ext");
        mkdir(libdir.c_str(), 0700);
    }
    // Slot i is the link orvix-client-ext.i.so; an empty variant leaves its slot without a file,
    // and `count` records how many slots there are.
    void use_modules(const std::vector<std::string> &variants) {
        for (size_t i = 0; i < variants.size(); ++i) {
            std::string link = libdir + "/orvix-client-ext." + std::to_string(i) + ".so";
            unlink(link.c_str());
            if (!variants[i].empty()) {
                std::string target = std::string(EXTMOD_DIR) + "/libextmod_" + variants[i] + ".so";
                ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            }
        }
        count = variants.size();
    }
    size_t count = 0;
    // Runs treeforge on the fixture's root with the module directory on the library path, the slot
    // count, and the fixture's key-encryption key.
    testsupport::run_result forge(const std::vector<std::string> &args) {
        std::vector<std::string> a = {"-t", root};
        a.insert(a.end(), args.begin(), args.end());
        return testsupport::run_program(TREEFORGE_PATH, a,
                            {"LD_LIBRARY_PATH=" + libdir, "ORVIX_CLIENT_EXTENSION_COUNT=" + std::to_string(count),
                             "NODEAGENT_KEK_FILE=" + dir.file("kek.bin")});
    }
};

TEST_F(ModuleTest, SecretOperationsSignEveryDescriptor) {
    use_modules({"wrap"});
    auto r = forge({"-W", "n/enc", "-NVE", "-T", "chr", "-V", "secret"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = forge({"-W", "n/plain", "-T", "chr", "-V", "plain"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = forge({"-W", "n/signed", "-NV", "-T", "chr", "-V", "abc"});
    ASSERT_EQ(r.status, 0) << r.err;

    // With the "wrap" module the encrypted descriptor carries a 40-byte wrapped <key>, a 32-byte
    // value signature in <signed>, and a <signature>.
    std::string enc = read(file("n/enc/desc.xml"));
    EXPECT_NE(enc.find("<encrypted>true</encrypted>"), std::string::npos) << enc;
    EXPECT_EQ(b64decode(between(enc, "<key>", "</key>")).size(), 40u);
    EXPECT_EQ(b64decode(between(enc, "<signed>", "</signed>")).size(), 32u);
    EXPECT_NE(enc.rfind("<signature>"), std::string::npos);
    EXPECT_EQ(read(file("n/enc/value")).size(), 6u);  // CTR: as long as the text
    std::string plain = read(file("n/plain/desc.xml"));
    // The unencrypted node's descriptor is signed and carries a key too, while its value stays in
    // clear.
    EXPECT_NE(plain.find("<key>"), std::string::npos);
    EXPECT_NE(plain.find("<signature>"), std::string::npos);
    EXPECT_EQ(read(file("n/plain/value")), "plain");

    r = forge({"-W", "n/enc", "-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "secret");

    // One changed byte of a descriptor, or of a signed value, and the node does not load.
    std::string tampered = plain;
    tampered[tampered.find("<none/>") + 4] = 'f';  // one byte of an element the reader ignores
    write(file("n/plain/desc.xml"), tampered);
    r = forge({"-W", "n/plain", "-c"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Can't load node ./n/plain due to Signature verification (descriptor)"), std::string::npos)
        << r.err;
    // "abd" keeps the length of "abc" and changes one byte, so only the value signature can catch
    // it.
    write(file("n/signed/value"), "abd");
    r = forge({"-W", "n/signed", "-c"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Computed value signature "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("doesn't match expected"), std::string::npos);

    // A tree written with secret operations needs them.
    use_modules({});
    r = forge({"-W", "n/enc", "-c"});
    EXPECT_NE(r.status, 0);
}

TEST_F(ModuleTest, LoadingChecksVersionsAndAsksModulesInTurn) {
    // Slot 0 has no file, "wrong" and "noversion" fail the version checks, "decline" is asked and
    // declines, and "wrap" supplies the operations.
    use_modules({"", "wrong", "noversion", "decline", "wrap"});
    auto r = forge({"-W", "m", "-T", "int", "-V", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Extensions: orvix-client-ext.0.so can not be loaded: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("API version different from 0x000f0000, disabling"), std::string::npos);
    EXPECT_NE(r.err.find("either API version (0x000f0000) or version ((null)) were not provided by extension"),
              std::string::npos);
    // The declining module was asked first, then the wrapping one supplied the operations.
    EXPECT_NE(read(file("m/desc.xml")).find("<key>"), std::string::npos);

    use_modules({"wrong"});
    r = forge({"-W", "w", "-T", "int", "-V", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A module that fails its version check alone leaves descriptors without a key.
    EXPECT_EQ(read(file("w/desc.xml")).find("<key>"), std::string::npos);  // its hooks are never used
}

TEST_F(ModuleTest, FailingUnwrapEndsTheProcessWithStatus27) {
    // The save succeeds; only reading the node back, which needs the module's unwrap, ends the
    // process with 27 and names the failing call on standard error.
    use_modules({"badunwrap"});
    auto r = forge({"-W", "u", "-T", "chr", "-V", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = forge({"-W", "u", "-c"});
    EXPECT_EQ(r.status, 27);
    EXPECT_NE(r.err.find("encryption_key = sec->decrypt(sec, raw_key)"), std::string::npos) << r.err;
}

}  // namespace
