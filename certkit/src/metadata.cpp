// Signed-package metadata: the 2048-byte header, the package behind it and its signature check.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "certkit.h"
#include "ck_internal.h"

#ifndef CERTKIT_FOTA_PUBKEY_PATH
#error "CERTKIT_FOTA_PUBKEY_PATH must be set by the build"
#endif

using namespace certkit;

namespace {

// Fixed size of the header block; the package bytes start at this offset and every header field
// must lie inside it.
constexpr size_t kHeader = 2048;
const unsigned char kMagic[8] = {0x00, 'K', 'R', '_', 'F', 'O', 'T', 'A'};

// Logs the message and hands a copy to the caller; returns code.
int fail_with(char **err, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats into a 512-byte buffer, so longer messages are cut off. Any earlier message in *err is
// freed and replaced, so the caller frees only the last one. The given code is returned unchanged,
// which lets callers write return fail_with(...).
int fail_with(char **err, int code, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    CK_INFO("%s", buf);
    if (err) {
        free(*err);
        *err = strdup(buf);
    }
    return code;
}

// Big-endian decode: the bytes 00 00 01 00 give 256.
uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads exactly n bytes that lie inside the header; false otherwise.
bool read_in_header(FILE *f, size_t &pos, void *dst, size_t n) {
    // pos counts the header bytes read so far. The test is written as pos > kHeader - n so it
    // cannot overflow. Example: pos 2040 and n 16 gives 2040 > 2032, so the read is refused. pos
    // advances only on success.
    if (n > kHeader || pos > kHeader - n)
        return false;
    // A zero-length read succeeds without touching dst, so empty fields are accepted.
    if (n && fread(dst, 1, n, f) != n)
        return false;
    pos += n;
    return true;
}

// Reads a 4-byte big-endian length field and counts it against the header limit like any other
// field.
bool read_len(FILE *f, size_t &pos, uint32_t &out) {
    unsigned char b[4];
    if (!read_in_header(f, pos, b, 4))
        return false;
    out = be32(b);
    return true;
}

// Reads the header fields in file order: 16 bytes of magic, value and signature length, then
// signature, hash length, hash, hmac length, hmac and iv, each bounded by the header. It then
// copies everything after byte 2048 to the package path. On any nonzero return meta has already
// been released, so the caller frees it only after success.
int parse_meta(const char *path, meta_data *meta, const char *pkg_out, char **err) {
    if (!path || access(path, F_OK) != 0)
        return fail_with(err, -1, "The %s doesn't exist", path ? path : "null");
    if (!meta)
        return fail_with(err, -1, "Invalid meta file");
    // Zeroed first so that release_memory_from sees null pointers for fields that were never
    // allocated when parsing stops early.
    memset(meta, 0, sizeof *meta);
    size_t flen = get_file_length(path);
    if (flen == 0)
        return fail_with(err, -17, "Failed to get file length of %s", path);
    // A file of exactly 2048 bytes has no package behind the header, so it is refused.
    if (flen <= kHeader)
        return fail_with(err, -18, "file length of %s is %d", path, static_cast<int>(flen));
    // raw_data_len is 32 bits, so a package longer than 0xffffffff bytes could not be recorded.
    if (flen - kHeader > 0xffffffffu)
        return fail_with(err, -18, "file length of %s is %zu", path, flen);
    file_ptr f(fopen(path, "rb"));
    if (!f)
        return fail_with(err, -1, "Failed to open meata data file %s", path);
    // The lambda gives a single exit, so the release below runs after every failing step.
    int rc = [&]() -> int {
        size_t pos = 0;
        unsigned char head[16];
        if (!read_in_header(f.get(), pos, head, sizeof head))
            return fail_with(err, -19, "Failed to read data from file or file is invalid");
        if (memcmp(head, kMagic, sizeof kMagic) != 0)
            return fail_with(err, -23, "Failed to identify the magic number in the meta data file");
        memcpy(meta->magic, head, 8);
        meta->value = be32(head + 8);
        meta->sig_len = be32(head + 12);
        // This bound limits the malloc size. read_in_header later rejects a field that does not
        // fit in what is left of the header.
        if (meta->sig_len > kHeader)
            return fail_with(err, -19, "Failed to read signature data from the metadata file");
        // The extra byte means an empty field still gets a real allocation, because malloc(0) may
        // return null and would then read as out of memory.
        if (!(meta->sig = static_cast<uint8_t *>(malloc(meta->sig_len + 1u))))
            return fail_with(err, -2, "%d out of memory", 1);
        if (!read_in_header(f.get(), pos, meta->sig, meta->sig_len))
            return fail_with(err, -19, "Failed to read signature data from the metadata file");
        if (!read_len(f.get(), pos, meta->hash_len))
            return fail_with(err, -19, "Failed to read hash len from the meta data file");
        if (meta->hash_len > kHeader)
            return fail_with(err, -19, "Failed to read hash value from metadata file");
        if (!(meta->hash = static_cast<uint8_t *>(malloc(meta->hash_len + 1u))))
            return fail_with(err, -2, "%d out of memory", 2);
        if (!read_in_header(f.get(), pos, meta->hash, meta->hash_len))
            return fail_with(err, -19, "Failed to read hash value from metadata file");
        if (!read_len(f.get(), pos, meta->hmac_len))
            return fail_with(err, -19, "Failed to read hmac len from meata data file");
        if (meta->hmac_len > kHeader)
            return fail_with(err, -19, "Failed to read hmac data from meta data file");
        if (!(meta->hmac = static_cast<uint8_t *>(malloc(meta->hmac_len + 1u))))
            return fail_with(err, -2, "%d out of memory", 3);
        if (!read_in_header(f.get(), pos, meta->hmac, meta->hmac_len))
            return fail_with(err, -19, "Failed to read hmac data from meta data file");
        // iv is a fixed array read with its own size and is the last header field. Whatever
        // follows it up to byte 2048 is skipped by the seek below.
        if (!read_in_header(f.get(), pos, meta->iv, sizeof meta->iv))
            return fail_with(err, -19, "Failed to read iv data from meta data file");
        // Jumping to byte 2048 ignores any padding after the iv, whatever the field lengths were.
        if (fseek(f.get(), static_cast<long>(kHeader), SEEK_SET) != 0)
            return fail_with(err, -21, "Failed to seek meata data file %s", path);
        meta->raw_data_len = static_cast<uint32_t>(flen - kHeader);
        std::string out;
        if (pkg_out) {
            out = pkg_out;
        } else {
            // Without pkg_out the package is written as dummy.zip beside the metadata file, or
            // under the current directory when no directory name is returned.
            cstr_ptr dir(f_dirname(path));
            out = std::string(dir ? dir.get() : ".") + "/dummy.zip";
        }
        if (!(meta->raw_data_path = dup_cstr(out)))
            return fail_with(err, -2, "%d out of memory", 4);
        // If the output cannot be opened, total stays 0 and the mismatch below is reported.
        file_ptr o(fopen(out.c_str(), "wb"));
        size_t total = 0;
        if (o) {
            char buf[kHeader];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
                if (fwrite(buf, 1, n, o.get()) != n)
                    break;
                total += n;
            }
            // A failed flush counts as nothing written.
            if (fflush(o.get()) != 0)
                total = 0;
        }
        // verify_meta also catches a short copy, because sha256_checksum requires the file to hold
        // exactly raw_data_len bytes.
        if (total != meta->raw_data_len)
            fail_with(err, 0, "total_bytes(%zu) != meta->raw_data_len(%d)", total, static_cast<int>(meta->raw_data_len));
        return 0;
    }();
    CK_INFO("returning err(%d)", rc);
    if (rc != 0)
        release_memory_from(meta);
    return rc;
}

// Every temporary file written here gets mode 0600.
bool write_bytes(const std::string &path, const void *p, size_t n) {
    return write_file_mode(path, std::string_view(static_cast<const char *>(p), n), 0600);
}

// The signature and hash are written to files in workdir because the signature check reads them
// from disk. SHA-256 of the package file must equal the first 32 bytes of the stored hash. Only
// then is the signature over the hash file checked against the public key. Returns 0 only when
// both checks pass.
int verify_meta(meta_data *meta, const char *workdir, const char *pubkey, int use_pubkey, char **err) {
    if (!meta || !workdir || !meta->raw_data_path)
        return fail_with(err, -1, "Invalid meta file");
    std::string w(workdir), sig = w + "/signature.p1", hash = w + "/hash_data.bin";
    if (!write_bytes(sig, meta->sig, meta->sig_len))
        return fail_with(err, -20, "Failed to write data to %s", sig.c_str());
    // The signature file already exists, so it is removed here by hand because the cleanup guard
    // is not yet in place.
    if (!write_bytes(hash, meta->hash, meta->hash_len)) {
        unlink(sig.c_str());
        return fail_with(err, -20, "Failed to write data to %s", hash.c_str());
    }
    // From here on, both temporary files are unlinked on every return.
    struct cleanup {
        std::string a, b;
        ~cleanup() {
            unlink(a.c_str());
            unlink(b.c_str());
        }
    } files{sig, hash};
    std::string key;
    // The caller's key path is used only when use_pubkey is nonzero. Otherwise the key is fetched
    // and written to workdir/pubkey.pem, which the cleanup guard does not remove.
    if (pubkey && use_pubkey) {
        key = pubkey;
    } else {
        char *pem = nullptr;
        size_t len = 0;
        int rc = retreive_public_key_from_tzone(&pem, &len);
        if (rc != 0) {
            // The fetch's own code goes only into the message; the caller receives -22.
            fail_with(err, rc, "Failed to retreive pubkey from tzone, error code: %d", rc);
            return -22;
        }
        key = w + "/pubkey.pem";
        bool ok = write_bytes(key, pem, len);
        free(pem);
        if (!ok)
            return fail_with(err, -20, "Failed to write public key to file %s", key.c_str());
    }
    unsigned char digest[32];
    size_t dlen = sizeof digest;
    // Passing raw_data_len makes this step fail when the package file's size differs from the
    // count taken from the header.
    int rc = sha256_checksum(meta->raw_data_path, meta->raw_data_len, digest, &dlen);
    if (rc != 0)
        return fail_with(err, -24, "Failed to calculate sha256 of the original data %d", rc);
    // Only the first 32 bytes of the stored hash are compared. A stored hash shorter than 32 bytes
    // always fails.
    if (meta->hash_len < 32 || memcmp(digest, meta->hash, 32) != 0)
        return fail_with(err, -25, "SHA256 mismatch between the one in meta file and the one calculated from raw data");
    if (openssl_verify_signature_with_hash_file(hash.c_str(), key.c_str(), sig.c_str()) != 0)
        return fail_with(err, -26, "Failed to verify the signature file");
    return 0;
}

}  // namespace

extern "C" {

// Frees the four heap fields and nulls them, so a second call frees nothing twice. Lengths and iv
// keep their values.
void release_memory_from(meta_data *meta) {
    if (!meta)
        return;
    free(meta->sig);
    free(meta->hash);
    free(meta->hmac);
    free(meta->raw_data_path);
    meta->sig = meta->hash = meta->hmac = nullptr;
    meta->raw_data_path = nullptr;
}

int parse_meta_data_from_file(const char *path, meta_data *meta, const char *pkg_out, char **err) {
    return c_boundary(-1, [&] { return parse_meta(path, meta, pkg_out, err); });
}

int verify_signature(meta_data *meta, const char *workdir, const char *pubkey, int use_pubkey, char **err) {
    return c_boundary(-1, [&] { return verify_meta(meta, workdir, pubkey, use_pubkey, err); });
}

// Parses, verifies and cleans up in one call. The work directory defaults to verified_dir beside
// path and is removed afterwards only in that case. The extracted package is kept only when
// verification passes and the caller named pkg_out.
int verify_signature_from_file(const char *path, const char *workdir, const char *pubkey, int use_pubkey,
                               const char *pkg_out, char **err) {
    return c_boundary(-1, [&]() -> int {
        if (!path)
            return fail_with(err, -1, "The %s doesn't exist", "null");
        std::string work;
        bool by_default = !workdir;
        if (workdir) {
            work = workdir;
        } else {
            cstr_ptr dir(f_dirname(path));
            work = std::string(dir ? dir.get() : ".") + "/verified_dir";
        }
        if (f_is_dir(work.c_str()) != 0 && fs_mkdir_path(work.c_str()) != 0)
            return fail_with(err, -3, "Failed to create directory %s", work.c_str());
        meta_data meta;
        memset(&meta, 0, sizeof meta);
        int rc = parse_meta(path, &meta, pkg_out, err);
        if (rc != 0) {
            CK_INFO("Failed to parse meta data from %s", path);
        } else if (verify_meta(&meta, work.c_str(), pubkey, use_pubkey, err) != 0) {
            CK_INFO("Signature verification Failure for %s", path);
            // Any verification failure is reported as -26, whatever code verify_meta returned. The
            // detailed message is still left in *err.
            rc = -26;
        } else {
            CK_INFO("Signature verification successfully for %s", path);
        }
        // The default dummy.zip is always removed. A package written to pkg_out is removed only on
        // failure.
        if (meta.raw_data_path && (rc != 0 || !pkg_out))
            unlink(meta.raw_data_path);
        if (by_default)
            remove_dir(work.c_str());
        release_memory_from(&meta);
        return rc;
    });
}

// On success *key is a NUL-terminated heap copy that the caller must free, and *len does not count
// the terminator. Only the second key from GetFotaKeys is used; an empty one gives -27.
int retreive_public_key_from_tzone(char **key, size_t *len) {
    if (!key || !len)
        return -2;
    std::string first, second;
    int rc = Kor::CryptoApi::CryptoMgrApi::GetFotaKeys(first, second);
    if (rc != 0)
        return rc;
    if (second.empty())
        return -27;
    char *p = static_cast<char *>(malloc(second.size() + 1));
    if (!p)
        return -2;
    memcpy(p, second.data(), second.size());
    p[second.size()] = '\0';
    *key = p;
    *len = second.size();
    return 0;
}

// Hashes the whole file in 8192-byte chunks. It succeeds only when the byte count equals expected
// and no read error occurred. digest needs room for 32 bytes, and *digest_len is set to the length
// written. Codes: -1 bad arguments, -3 digest setup, -4 file or read problems, -6 finalisation.
int sha256_checksum(const char *path, size_t expected, unsigned char *digest, size_t *digest_len) {
    if (!digest || !digest_len || *digest_len < 32)
        return -1;
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr))
        return -3;
    file_ptr f(path ? fopen(path, "rb") : nullptr);
    if (!f)
        return -4;
    unsigned char buf[8192];
    size_t n, total = 0;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
        if (!EVP_DigestUpdate(ctx.get(), buf, n))
            return -4;
        total += n;
    }
    if (ferror(f.get()) || total != expected)
        return -4;
    unsigned int olen = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), digest, &olen))
        return -6;
    *digest_len = olen;
    return 0;
}

// Same contract as sha256_checksum, applied to a buffer in memory. data may be null only when len
// is 0, which hashes empty input.
int sha256_checksum_buf(const void *data, size_t len, unsigned char *digest, size_t *digest_len) {
    if (!digest || !digest_len || *digest_len < 32 || (!data && len))
        return -1;
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr))
        return -3;
    if (len && !EVP_DigestUpdate(ctx.get(), data, len))
        return -4;
    unsigned int olen = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), digest, &olen))
        return -6;
    *digest_len = olen;
    return 0;
}

}  // extern "C"

// Reads the key file into second and returns 0; the first string is never touched. If the read
// fails, second still receives whatever was read and -1 is returned.
int Kor::CryptoApi::CryptoMgrApi::GetFotaKeys(std::string &, std::string &second) {
    // The package-signing public key comes from an absolute path fixed at build time.
    file_ptr f(fopen(CERTKIT_FOTA_PUBKEY_PATH, "rb"));
    if (!f)
        return -1;
    std::string data;
    if (!read_file(CERTKIT_FOTA_PUBKEY_PATH, data)) {
        second = data;
        return -1;
    }
    second = data;
    return 0;
}
