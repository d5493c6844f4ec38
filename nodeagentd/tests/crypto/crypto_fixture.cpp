/*
 * Supplies the crypto tests' shared helpers: scratch directories removed when the program ends,
 * and a test PKI built by a shell script and cached for a day across test processes. It also wraps
 * shell commands, file reads and writes, random bytes, loopback sockets, certificate conversion,
 * hex and SHA digests. pki() builds the PKI at most once per process, and make_pki builds it in a
 * private directory and renames it into place so concurrent processes never see it half made.
 */
#include "crypto_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace crypto_test {
namespace {

// Every directory made for the tests, removed when the program ends.
struct made_dirs_t {
    // Paths to delete; removal errors are ignored so one failure does not stop the rest.
    std::vector<std::string> dirs;
    ~made_dirs_t() {
        std::error_code ignored;
        for (const auto &d : dirs)
            std::filesystem::remove_all(d, ignored);
    }
};

// A function-local static, made on first use and destroyed at exit, which is when its destructor
// removes the directories.
std::vector<std::string> &made_dirs() {
    static made_dirs_t made;
    return made.dirs;
}

std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nac-crypto-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the created path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    made_dirs().push_back(pattern);
    return pattern;
}

std::string digest(const EVP_MD *md, const std::string &bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // n receives the digest length: 32 for SHA-256 and 64 for SHA-512.
    EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char *>(out), n);
}

// The PKI is shared by every test process of a build directory and made again when older than
// a day (its certificates are valid for three): made in a private directory, then renamed into
// place, so a reader never sees a half-made one.
bool fresh(const std::string &dir) {
    std::error_code ec;
    // A missing "ready" marker sets ec and counts as stale. The marker is written last in
    // make_pki, so its presence means the build finished.
    auto made = std::filesystem::last_write_time(dir + "/ready", ec);
    return !ec && std::filesystem::file_time_type::clock::now() - made < std::chrono::hours(24);
}

std::string make_pki() {
    const std::string cache = CRYPTO_PKI_CACHE;
    if (fresh(cache))
        return cache;
    // The temporary directory sits beside the cache, so the rename below stays within one file
    // system.
    std::string tmp = cache + ".XXXXXX";
    if (!mkdtemp(tmp.data()))
        throw std::runtime_error("mkdtemp failed");
    if (sh(std::string("sh ") + CRYPTO_FIXTURES_SCRIPT + " " + tmp + " '" + SIGNING_PERMISSION + "' '" +
           SIGNER_UNIT + "'") != 0)
        throw std::runtime_error("building the test PKI failed");
    write_file(tmp + "/ready", "");
    // rename fails when cache already exists as a non-empty directory, such as a stale one.
    if (rename(tmp.c_str(), cache.c_str()) == 0)
        return cache;
    if (fresh(cache)) {  // another test process was quicker
        std::filesystem::remove_all(tmp);
        return cache;
    }
    // The stale cache is moved aside under a name unique to this process, deleted, and the rename
    // is tried again.
    std::string old = cache + ".old." + std::to_string(getpid());
    if (rename(cache.c_str(), old.c_str()) == 0)
        std::filesystem::remove_all(old);
    if (rename(tmp.c_str(), cache.c_str()) == 0)
        return cache;
    // If the cache still cannot be replaced, this process uses its own copy and deletes it at
    // exit.
    made_dirs().push_back(tmp);
    return tmp;
}

}  // namespace

const std::string &pki() {
    static std::string dir;
    static std::once_flag once;
    // If make_pki throws, call_once does not count the call, so the next pki() tries again.
    std::call_once(once, [] { dir = make_pki(); });
    return dir;
}

std::string pki_file(const std::string &name) { return pki() + "/" + name; }

std::string scratch_dir() { return make_temp_dir(); }

int sh(const std::string &command) {
    int status = system(command.c_str());
    // A failed system() call or a command ended by a signal gives -1; otherwise the result is the
    // command's exit status.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The stream is checked after writing, so a failed open and a short write both throw.
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string random_text(size_t n) {
    std::string s(n, '\0');
    // RAND_bytes is skipped for n = 0, leaving an empty string.
    if (n)
        RAND_bytes(reinterpret_cast<unsigned char *>(s.data()), int(n));
    return s;
}

int loopback_listener(int &port, bool listening) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || (listening && listen(s, 4) != 0) ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    port = ntohs(a.sin_port);
    return s;
}

std::string cert_der(const std::string &pem_path) {
    FILE *f = fopen(pem_path.c_str(), "r");
    if (!f)
        throw std::runtime_error("cannot open " + pem_path);
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the output, which is then freed by OPENSSL_free; n is its
    // length.
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char *>(der), size_t(n));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// Two lowercase digits per byte, high nibble first: 0xAB gives "ab".
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256(const std::string &bytes) { return digest(EVP_sha256(), bytes); }
std::string sha512(const std::string &bytes) { return digest(EVP_sha512(), bytes); }

}  // namespace crypto_test
