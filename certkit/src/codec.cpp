// Base64 of files and buffers, cipher operations, certificates carried as Base64 text.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "certkit_files.h"
#include "certkit_ossl.h"
#include "ck_internal.h"

using namespace certkit;

namespace {

// Converts between raw bytes and Base64 for files and buffers, encrypts and decrypts with any
// cipher OpenSSL knows by name, and splits Base64-carried PEM chains into x509cert lists. File
// encoding pipes data through a BIO Base64 filter in pump, while file decoding goes through an EVP
// decode context in pump_decode. Buffer conversions use encode_b64 and decode_b64, which work on
// one unbroken Base64 block. Buffers given to callers come from malloc or dup_cstr; chains are
// released with x509cert_free_certs_chain.
constexpr int kBlock = 8192;
// Reads ask for at most kBlock bytes, so the kBufSize buffer never fills past kBlock.
constexpr long kBufSize = 11346;

// On failure this logs the path and errno text, and drops OpenSSL's queued errors so they do not
// appear in a later report.
BIO *open_file_bio(const char *path, const char *mode) {
    BIO *b = BIO_new_file(path, mode);
    if (!b) {
        CK_ERR("%s %s", path, strerror(errno));
        ERR_clear_error();
    }
    return b;
}

// Copies everything from in to out in blocks; the Base64 filter sits on one side or the other.
int pump(BIO *in, BIO *out) {
    char *buf = static_cast<char *>(OPENSSL_malloc(kBufSize));
    if (!buf) {
        CK_ERR("OPENSSL_malloc failure %ld\n", kBufSize);
        return -1;
    }
    int rc = 0;
    for (;;) {
        int n = BIO_read(in, buf, kBlock);
        if (n <= 0)
            break;
        if (BIO_write(out, buf, n) != n) {
            CK_ERR("error writing output file\n");
            rc = -1;
            break;
        }
    }
    // The flush makes the Base64 filter emit its last partial group with padding; without it, the
    // encoded file would end short.
    if (rc == 0 && BIO_flush(out) <= 0) {
        CK_ERR("bad decrypt");
        rc = -1;
    }
    OPENSSL_free(buf);
    return rc;
}

// Decodes Base64 text from in into out in blocks. OpenSSL's Base64 filter ends a read at text that
// is not Base64 just as at the end of the input, so the decoding is done here where it can fail.
int pump_decode(BIO *in, BIO *out) {
    char *buf = static_cast<char *>(OPENSSL_malloc(kBufSize));
    if (!buf) {
        CK_ERR("OPENSSL_malloc failure %ld\n", kBufSize);
        return -1;
    }
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
    std::vector<unsigned char> bytes(kBlock + 128);  // a block's bytes and what the decoder held back
    int rc = ctx ? 0 : -1;
    if (ctx)
        EVP_DecodeInit(ctx.get());
    for (int done = 0; rc == 0 && !done;) {
        int n = BIO_read(in, buf, kBlock);
        // len is reset every round, so a failed step writes nothing.
        int len = 0;
        if (n < 0) {
            rc = -1;
        } else if (n == 0) {
            done = 1;
            // At end of input, DecodeFinal emits any bytes still held and fails when an incomplete
            // group is left over.
            if (EVP_DecodeFinal(ctx.get(), bytes.data(), &len) < 0)
                rc = -1;
        } else if (EVP_DecodeUpdate(ctx.get(), bytes.data(), &len, reinterpret_cast<unsigned char *>(buf), n) < 0) {
            rc = -1;
        }
        if (rc != 0) {
            CK_ERR("error reading Base64 input\n");
        } else if (len > 0 && BIO_write(out, bytes.data(), len) != len) {
            CK_ERR("error writing output file\n");
            rc = -1;
        }
    }
    if (rc == 0 && BIO_flush(out) <= 0) {
        CK_ERR("bad decrypt");
        rc = -1;
    }
    OPENSSL_free(buf);
    return rc;
}

// The no-newline flag makes the encoder write one unbroken line, the same form decode_b64 expects.
BIO *b64_filter() {
    BIO *b = BIO_new(BIO_f_base64());
    if (b)
        BIO_set_flags(b, BIO_FLAGS_BASE64_NO_NL);
    return b;
}

// Base64 of bytes, one line, no line break.
std::string encode_b64(const unsigned char *p, size_t n) {
    // This leaves room for 4 characters per started 3-byte group plus the NUL that EVP_EncodeBlock
    // writes. For n = 5 that is 9, of which 8 are kept.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

// Decodes one Base64 block (length divisible by 4, no line breaks); false when it is not one.
bool decode_b64(const char *text, size_t n, std::string &out) {
    // A complete Base64 block is always a multiple of 4 characters long, so other lengths are
    // refused.
    if (n % 4 != 0)
        return false;
    out.assign(n / 4 * 3 + 1, '\0');
    if (n == 0) {
        out.clear();
        return true;
    }
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(text),
                              static_cast<int>(n));
    // EVP_DecodeBlock counts padding as zero bytes and gives n/4*3, so the '=' characters are
    // subtracted afterwards. For example, "QUI=" decodes to 3 bytes with one pad, leaving "AB".
    if (len < 0 || static_cast<size_t>(len) != n / 4 * 3)
        return false;
    size_t pad = 0;
    if (text[n - 1] == '=')
        ++pad;
    if (n >= 2 && text[n - 2] == '=')
        ++pad;
    out.resize(static_cast<size_t>(len) - pad);
    return true;
}

// Base64 of a file into a file (encode), or back; the filter sits on the output or the input side.
int b64_file(const char *in, const char *out, bool encode) {
    if (!in || !out)
        return -1;
    bio_ptr bin(open_file_bio(in, "rb"));
    if (!bin)
        return -1;
    bio_ptr bout(open_file_bio(out, "wb"));
    if (!bout)
        return -1;
    if (!encode)
        return pump_decode(bin.get(), bout.get());
    BIO *f = b64_filter();
    if (!f)
        return -1;
    // The filter takes ownership of the file BIO, so bout is released into chain, and freeing
    // chain closes both. If the filter cannot be made, bout still closes the file.
    bio_ptr chain(BIO_push(f, bout.release()));
    return pump(bin.get(), chain.get());
}

// Copies only up to the first NUL byte, so decoded bytes that contain a NUL are cut off there.
char *nul_cut_copy(const std::string &s) { return dup_cstr(std::string_view(s.c_str())); }

}  // namespace

extern "C" {

// Writes the Base64 of file in to out as one line. Returns 0 on success and -1 when a file cannot
// be opened or written.
int openssl_base64_encode_file(const char *in, const char *out) { return b64_file(in, out, true); }

int openssl_base64_decode_file(const char *in, const char *out) { return b64_file(in, out, false); }

// Encodes the text of in up to its NUL. *out receives a malloc'ed string and is left untouched on
// failure.
int openssl_base64_encode_buffer(const char *in, char **out) {
    if (!in || !out)
        return -1;
    char *p = dup_cstr(encode_b64(reinterpret_cast<const unsigned char *>(in), strlen(in)));
    if (!p)
        return -1;
    *out = p;
    return 0;
}

// The input must be one unbroken Base64 block, and the decoded text is returned only up to its
// first NUL byte.
int openssl_base64_decode_buffer(const char *in, char **out) {
    if (!in || !out)
        return -1;
    std::string bytes;
    if (!decode_b64(in, strlen(in), bytes))
        return -1;
    char *p = nul_cut_copy(bytes);
    if (!p)
        return -1;
    *out = p;
    return 0;
}

// Reads the whole file, NUL bytes included, and returns its Base64 as one malloc'ed line.
int openssl_base64_encode_from_file_to_buffer(const char *in, char **out) {
    if (!in || !out)
        return -1;
    std::string data;
    if (!read_file(in, data)) {
        CK_ERR("%s %s", in, strerror(errno));
        return -1;
    }
    char *p = dup_cstr(encode_b64(reinterpret_cast<const unsigned char *>(data.data()), data.size()));
    if (!p)
        return -1;
    *out = p;
    return 0;
}

// Unlike openssl_base64_decode_buffer, this writes every decoded byte, NULs included.
int openssl_base64_decode_from_buffer_to_file(const char *in, const char *out) {
    if (!in || !out)
        return -1;
    std::string bytes;
    if (!decode_b64(in, strlen(in), bytes))
        return -1;
    if (write_file(out, bytes.data(), bytes.size()) != 0) {
        CK_ERR("%s %s", out, strerror(errno));
        return -1;
    }
    return 0;
}

// On success, *out holds a malloc'ed result: the raw ciphertext, or its Base64 text when base64 is
// nonzero. The returned count is the raw ciphertext length in both cases, so 16 ciphertext bytes
// given as 24 Base64 characters still return 16.
int openssl_aes_encrypt(const unsigned char *in, int len, const unsigned char *key, const unsigned char *iv,
                        const char *cipher, unsigned char **out, int base64) {
    if ((!in && len) || len < 0 || !key || !cipher || !out)
        return -1;
    const EVP_CIPHER *c = EVP_get_cipherbyname(cipher);
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!c || !ctx)
        return -1;
    // The 1024 spare bytes cover the padding block that EncryptFinal may add for block ciphers.
    std::vector<unsigned char> buf(static_cast<size_t>(len) + 1024);
    int n1 = 0, n2 = 0;
    if (EVP_EncryptInit_ex(ctx.get(), c, nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), buf.data(), &n1, in, len) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), buf.data() + n1, &n2) != 1) {
        ERR_clear_error();
        return -1;
    }
    int total = n1 + n2;
    unsigned char *result;
    if (base64) {
        result = reinterpret_cast<unsigned char *>(dup_cstr(encode_b64(buf.data(), static_cast<size_t>(total))));
    } else {
        result = static_cast<unsigned char *>(malloc(static_cast<size_t>(total) + 1));
        if (result)
            memcpy(result, buf.data(), static_cast<size_t>(total));
    }
    OPENSSL_cleanse(buf.data(), buf.size());
    if (!result)
        return -1;
    *out = result;
    return total;
}

// Returns the plaintext length, or 0 on every failure. When base64 is nonzero, in is read as
// NUL-terminated Base64 text and len is ignored.
int openssl_aes_decrypt(const unsigned char *in, int len, const unsigned char *key, const unsigned char *iv,
                        const char *cipher, unsigned char **out, int base64) {
    if (!in || !key || !cipher || !out)
        return 0;
    std::string input;
    if (base64) {
        const char *text = reinterpret_cast<const char *>(in);
        if (!decode_b64(text, strlen(text), input)) {
            CK_ERR("Wrong read\n");
            return 0;
        }
    } else {
        if (len < 0)
            return 0;
        input.assign(reinterpret_cast<const char *>(in), static_cast<size_t>(len));
    }
    const EVP_CIPHER *c = EVP_get_cipherbyname(cipher);
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!c || !ctx)
        return 0;
    // This is the output room OpenSSL requires for EVP_DecryptUpdate: the input length plus one
    // block.
    std::string buf(input.size() + static_cast<size_t>(EVP_CIPHER_get_block_size(c)) + 1, '\0');
    int n1 = 0, n2 = 0;
    unsigned char *b = reinterpret_cast<unsigned char *>(buf.data());
    if (EVP_DecryptInit_ex(ctx.get(), c, nullptr, key, iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), b, &n1, reinterpret_cast<const unsigned char *>(input.data()),
                          static_cast<int>(input.size())) != 1) {
        ERR_clear_error();
        return 0;
    }
    // DecryptFinal fails when the padding does not check out, which is how a wrong key or IV
    // usually shows. The partial plaintext is wiped before returning.
    if (EVP_DecryptFinal_ex(ctx.get(), b + n1, &n2) != 1) {
        CK_ERR("Failed");
        ERR_clear_error();
        OPENSSL_cleanse(buf.data(), buf.size());
        return 0;
    }
    int total = n1 + n2;
    buf.resize(static_cast<size_t>(total));
    // All total bytes are handed out, so a caller may use the length; as text the copy ends at
    // the first NUL byte.
    char *p = dup_cstr(buf);
    OPENSSL_cleanse(buf.data(), buf.size());
    if (!p)
        return 0;
    *out = reinterpret_cast<unsigned char *>(p);
    return total;
}

// Decrypts the raw contents of file in and writes the plaintext, up to its first NUL byte, to out
// with mode 0600. An empty input file is refused. The plaintext copy is wiped and freed
// afterwards.
int openssl_aes_decrypt_file(const char *in, const char *out, const unsigned char *key, const unsigned char *iv,
                             const char *cipher) {
    if (!in || !out || !key || !iv || !cipher) {
        CK_ERR("Invalid parameter\n");
        return -1;
    }
    std::string data;
    if (!read_file(in, data) || data.empty()) {
        CK_ERR("Invalid file %s\n", in);
        return -1;
    }
    unsigned char *plain = nullptr;
    int n = openssl_aes_decrypt(reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()), key,
                                iv, cipher, &plain, 0);
    if (n <= 0 || !plain) {
        CK_ERR("Decryption failed\n");
        free(plain);
        return -1;
    }
    size_t len = strlen(reinterpret_cast<char *>(plain));
    int rc = write_file_mode(out, std::string_view(reinterpret_cast<char *>(plain), len), 0600) ? 0 : -1;
    if (rc != 0)
        CK_ERR("file write failed\n");
    OPENSSL_cleanse(plain, len);
    free(plain);
    return rc;
}

// Parses the first PEM certificate in the len bytes of pem. Returns the UTF-8 text of the first
// commonName entry of its subject in a malloc'ed buffer of *outlen bytes.
int x509cert_parse_sid_from_cert(const char *pem, size_t len, unsigned char **out, size_t *outlen) {
    if (!pem || !out || !outlen)
        return -1;
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || BIO_write(mem.get(), pem, static_cast<int>(len)) != static_cast<int>(len)) {
        CK_INFO("BIO_write() failed, error: %d", -1);
        return -1;
    }
    x509_ptr x(PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr));
    if (!x) {
        CK_INFO("Failed to parse ");
        ERR_clear_error();
        return -1;
    }
    X509_NAME *subj = X509_get_subject_name(x.get());
    // Starting the search at -1 finds the first CN entry.
    int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
    if (idx < 0) {
        CK_INFO("Failed to get index of the CN");
        return -1;
    }
    X509_NAME_ENTRY *e = X509_NAME_get_entry(subj, idx);
    if (!e) {
        CK_INFO("Failed to get entry of subject from cert");
        return -1;
    }
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(e);
    if (!data) {
        CK_INFO("Failed to get entry data from cert");
        return -1;
    }
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) {
        CK_INFO("Failed to convert the ASN1_STRING to UTF8");
        return -1;
    }
    unsigned char *copy = static_cast<unsigned char *>(malloc(static_cast<size_t>(n) + 1));
    if (copy)
        memcpy(copy, utf8, static_cast<size_t>(n));
    OPENSSL_free(utf8);
    if (!copy)
        return -1;
    *out = copy;
    *outlen = static_cast<size_t>(n);
    return 0;
}

// Decodes Base64 text holding one or more PEM certificates and links them into *chain in the order
// they appear. Each node's pem runs from one BEGIN marker up to the next, so text after an END
// line stays with the certificate before it; text before the first marker is dropped.
int x509cert_parse_payload(const char *b64, size_t len, x509cert **chain) {
    if (!b64 || !chain)
        return -1;
    std::string text;
    if (!decode_b64(b64, len, text)) {
        CK_INFO("Failed to decode base64 of the certificate");
        return -1;
    }
    static const char marker[] = "-----BEGIN CERTIFICATE-----";
    size_t pos = text.find(marker);
    if (pos == std::string::npos) {
        CK_INFO("There is no BEGIN CERTIFICATE in PEM, wrong PEM format");
        return -1;
    }
    // tail points at the next link to fill, so nodes are appended in order without walking the
    // list. On a failed allocation, everything built so far is freed.
    x509cert *head = nullptr, **tail = &head;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips the marker just matched.
        size_t next = text.find(marker, pos + 1);
        std::string piece = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        x509cert *e = static_cast<x509cert *>(calloc(1, sizeof(x509cert)));
        char *p = e ? dup_cstr(piece) : nullptr;
        if (!p) {
            free(e);
            x509cert_free_certs_chain(head);
            return -1;
        }
        e->pem = p;
        e->len = piece.size();
        *tail = e;
        tail = &e->next;
        pos = next;
    }
    *chain = head;
    return 0;
}

// Only the head of the chain, the first certificate in the payload, supplies the SID. A successful
// parse leaves at least one node.
int x509cert_parse_sid_from_payload(const char *b64, size_t len, unsigned char **out, size_t *outlen) {
    x509cert *chain = nullptr;
    if (x509cert_parse_payload(b64, len, &chain) != 0) {
        CK_INFO("Failed to parse payload");
        return -1;
    }
    int rc = x509cert_parse_sid_from_cert(chain->pem, chain->len, out, outlen);
    x509cert_free_certs_chain(chain);
    if (rc != 0)
        CK_INFO("Failed to parse the SID from certificate");
    return rc;
}

// Frees each node and its pem; a null chain is accepted.
void x509cert_free_certs_chain(x509cert *chain) {
    while (chain) {
        x509cert *next = chain->next;
        free(chain->pem);
        free(chain);
        chain = next;
    }
}

// Releases buffers that the functions here hand out through out parameters.
void x509cert_mem_free(void *p) { free(p); }

}  // extern "C"
