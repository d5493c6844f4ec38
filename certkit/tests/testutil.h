// Helpers of the certificate library's tests: temp directories, a network namespace with a known
// hardware address, running programs, small certificates made directly with OpenSSL, DER building.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

// The process environment; run copies it into each child ahead of the extra entries.
extern char **environ;

namespace cktest {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error.
inline std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's content, or creates the file. Binary mode writes the bytes unchanged.
inline void spit(const std::string &p, const std::string &data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// A fresh directory under /tmp, removed with its content at the end of the test.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the six X's in place, so the template must be a writable array rather
        // than a literal pointer.
        char tmpl[] = "/tmp/certkit-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing, even when the directory is
        // already gone.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Joins with a slash, e.g. dir / "a.pem" gives "<path>/a.pem".
    std::string operator/(const std::string &rel) const { return path + "/" + rel; }
};

struct RunResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // standard output and standard error together
};

// Runs argv (no shell) with extra environment entries; collects its output.
inline RunResult run(const std::vector<std::string> &args, const std::vector<std::string> &env_extra = {}) {
    // status stays -1 and out stays empty when the pipe or the spawn fails.
    RunResult r;
    int p[2];
    if (pipe(p) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard input is /dev/null, so a program that reads input sees end of file
    // instead of waiting.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Standard output and standard error both go to the pipe's write end, interleaved in the order
    // the child writes them.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<std::string> a = args;
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // The extra entries are appended after the inherited ones. A name already in the environment
    // is not replaced, and both entries are passed.
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e)
        envs.emplace_back(*e);
    for (auto &e : env_extra)
        envs.push_back(e);
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH for argv[0]. When it fails, nothing is read and status stays -1.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must close its write end before reading. Otherwise read would never see end of
    // file, because a writer would still be open.
    close(p[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        // Output is drained before waitpid. A child that fills the pipe would otherwise block
        // forever while the parent waits for it to exit.
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            r.out.append(buf, static_cast<size_t>(n));
        int st = 0;
        waitpid(pid, &st, 0);
        // A child ended by a signal gives -1, not a signal number.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    close(p[0]);
    return r;
}

// Moves the calling thread (and the children it starts) into a new network namespace holding one
// interface with the given hardware address. False when the system does not allow it.
inline bool enter_netns_with_mac(const std::string &mac) {
    // The ip commands below are started after unshare, so they configure the new namespace, not
    // the host's.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    // A veth pair gives an interface whose address can be set. The && chain stops at the first
    // command that fails.
    return run({"ip", "link", "add", "ck0", "type", "veth", "peer", "name", "ck1"}).status == 0 &&
           run({"ip", "link", "set", "ck0", "address", mac}).status == 0 &&
           run({"ip", "addr", "add", "10.77.0.1/24", "dev", "ck0"}).status == 0;
}

inline std::string sha256_hex(const std::string &text) {
    // 32 bytes is the SHA-256 digest size.
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    // Each snprintf writes two hex digits plus a NUL, so the buffer needs 65 bytes. Byte 0x0a
    // becomes "0a".
    char hex[65];
    for (unsigned i = 0; i < n; ++i)
        snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::string(hex, 64);
}

// --- certificates made directly with OpenSSL ---

struct Key {
    // Owned by this Key and freed in the destructor. Copying is deleted so that no two Keys free
    // the same key.
    EVP_PKEY *k = nullptr;
    Key() {
        // Each Key generates a fresh 2048-bit RSA key.
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_CTX_set_rsa_keygen_bits(c, 2048);
        EVP_PKEY_keygen(c, &k);
        EVP_PKEY_CTX_free(c);
    }
    ~Key() { EVP_PKEY_free(k); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    void write(const std::string &path, const char *pass = nullptr) const {
        BIO *b = BIO_new_file(path.c_str(), "w");
        // With a pass, the key is written as PKCS#8 PEM encrypted with AES-128-CBC. Without one,
        // it is written as unencrypted PEM.
        if (pass)
            PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_128_cbc(), const_cast<char *>(pass),
                                          static_cast<int>(strlen(pass)), nullptr, nullptr);
        else
            PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(b);
    }
    void write_public(const std::string &path) const {
        BIO *b = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_PUBKEY(b, k);
        BIO_free(b);
    }
};

// A certificate for key with the common name cn, valid from now+from_days to now+to_days, signed by
// issuer (self-signed when issuer is null).
inline X509 *make_cert(const Key &key, const std::string &cn, long from_days, long to_days, bool ca,
                       X509 *issuer = nullptr, const Key *issuer_key = nullptr) {
    X509 *x = X509_new();
    // The version field is zero-based, so 2 means X.509 v3, which is needed for the extension
    // added below.
    X509_set_version(x, 2);
    // A counter shared by all calls: the first certificate gets serial 1001, the next 1002, and so
    // on.
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_NAME *n = X509_NAME_new();
    // A length of -1 takes the string up to its NUL. A location of -1 appends the entry.
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509_set_subject_name(x, n);
    // For a self-signed certificate, the issuer is its own subject. Both setters copy the name, so
    // n can be freed right after.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n);
    X509_NAME_free(n);
    // Offsets are days from now. For example, from_days -2 and to_days -1 give a certificate that
    // has already expired.
    X509_time_adj_ex(X509_getm_notBefore(x), static_cast<int>(from_days), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(to_days), 0, nullptr);
    X509_set_pubkey(x, key.k);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    // A CA gets a critical CA:TRUE. Any other certificate gets a non-critical CA:FALSE.
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    // The certificate is signed with issuer_key when given, otherwise with its own key. issuer_key
    // must belong to issuer for the chain to verify. The caller frees the result with X509_free.
    X509_sign(x, issuer_key ? issuer_key->k : key.k, EVP_sha256());
    return x;
}

inline void write_cert(X509 *x, const std::string &path) {
    BIO *b = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_X509(b, x);
    BIO_free(b);
}

// Returns null when the file cannot be opened or holds no PEM certificate. The caller owns the
// result.
inline X509 *read_cert(const std::string &path) {
    BIO *b = BIO_new_file(path.c_str(), "r");
    X509 *x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return x;
}

// DER of the value of the extension with the dotted OID, empty when absent.
inline std::string ext_der(X509 *x, const char *oid) {
    // A second argument of 1 accepts only the dotted numeric form, not short or long names.
    ASN1_OBJECT *o = OBJ_txt2obj(oid, 1);
    // Only the first extension with that OID is looked at.
    int i = X509_get_ext_by_OBJ(x, o, -1);
    ASN1_OBJECT_free(o);
    if (i < 0)
        return {};
    // These are the content octets of extnValue, so the extension's own DER is returned without
    // its OCTET STRING wrapper.
    ASN1_OCTET_STRING *d = X509_EXTENSION_get_data(X509_get_ext(x, i));
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(d)), static_cast<size_t>(ASN1_STRING_length(d)));
}

// --- a small DER writer, independent of OpenSSL's configuration-driven generator ---

inline std::string tlv(unsigned char tag, const std::string &content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    // Lengths below 128 use the one-byte short form. Longer ones use 0x80|count followed by
    // big-endian bytes; for example, 300 gives 82 01 2c.
    if (n < 128) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (size_t v = n; v; v >>= 8)
            len.insert(len.begin(), static_cast<char>(v & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + content;
}

inline std::string oid(const std::string &dotted) {
    std::vector<unsigned long> arcs;
    std::stringstream ss(dotted);
    std::string part;
    while (std::getline(ss, part, '.'))
        arcs.push_back(std::stoul(part));
    // The first two arcs share one byte, 40*a+b, so at least two arcs are required. For example,
    // "1.2" gives 0x2a.
    std::string body(1, static_cast<char>(arcs[0] * 40 + arcs[1]));
    for (size_t i = 2; i < arcs.size(); ++i) {
        std::string enc;
        unsigned long v = arcs[i];
        // Each arc is written in base 128 with the low group last. Every earlier group carries the
        // 0x80 continuation bit, so 840 becomes 86 48.
        enc.insert(enc.begin(), static_cast<char>(v & 0x7f));
        for (v >>= 7; v; v >>= 7)
            enc.insert(enc.begin(), static_cast<char>(0x80 | (v & 0x7f)));
        body += enc;
    }
    return tlv(0x06, body);
}

// The literal holds a zero byte, so its length of 2 must be given explicitly.
inline std::string der_null() { return std::string("\x05\x00", 2); }
// A UTF8String whose bytes are taken as given.
inline std::string utf8(const std::string &s) { return tlv(0x0c, s); }
// SEQUENCE keeps the items in the order passed.
inline std::string seq(const std::vector<std::string> &items) {
    std::string c;
    for (auto &i : items)
        c += i;
    return tlv(0x30, c);
}
// SET OF in DER order: the elements sorted by their encodings.
inline std::string set_of(std::vector<std::string> items) {
    std::sort(items.begin(), items.end(), [](const std::string &a, const std::string &b) {
        // Bytes are compared as unsigned. Signed char would put 0x80 and above before small bytes,
        // which breaks DER order.
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });
    std::string c;
    for (auto &i : items)
        c += i;
    return tlv(0x31, c);
}

}  // namespace cktest
