// Verification of signed update archives: the signature text, its detached PKCS#7 signature,
// the signer's authorisation and the SHA-512 digest of every payload entry.
#include "crypto/zip_verify.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypto/nac_ossl.hpp"
#include "crypto/zip_verify_internal.hpp"

#ifndef NODEAGENT_SIGNING_PERMISSION
#error "NODEAGENT_SIGNING_PERMISSION (the signing-permission text) comes from the build configuration"
#endif
#ifndef NODEAGENT_SIGNER_UNIT
#error "NODEAGENT_SIGNER_UNIT (the signer unit name) comes from the build configuration"
#endif

namespace {

// Entries with these two names carry the signature. check_entries neither hashes them nor looks
// them up in the list.
constexpr const char *signature_text_name = "qm7-signature.txt";
constexpr const char *signature_p7_name = "qm7-signature.p7";
constexpr const char *manifest_name = "manifest.xml";
// The first line of the signature text must equal this digest OID exactly. Any other digest is
// refused.
constexpr const char *sha512_oid = "2.16.840.1.101.3.4.2.3";
// A line longer than this many characters, not counting its CR LF, makes zip_read_string fail with
// code 2.
constexpr int max_line_length = 12000;
// The signature p7 is read whole into memory. Its uncompressed size must lie between 1 and this
// many bytes.
constexpr zip_uint64_t max_p7_size = 1000000;
// Payload entries are hashed in pieces of this size, so a large entry never has to fit in memory.
constexpr size_t piece_size = 16384;
// The manifest is kept whole for the caller, unlike the payload: an XML description of a few kilobytes.
// The bound keeps an archive whose manifest inflates without end from taking the unit's memory.
constexpr zip_uint64_t max_manifest_size = 1048576;

// The texts check_signer and grants_signing compare against. They start as the build values and
// zip_verify_set_signer_policy can replace them for the checks that follow.
std::string signing_permission = NODEAGENT_SIGNING_PERMISSION;
std::string signer_unit = NODEAGENT_SIGNER_UNIT;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *text = f_vasprintf(fmt, args);
    va_end(args);
    std::string s(text);
    free(text);
    return s;
}

std::string with_ssl_errors(const char *what) {
    char *text = f_asprintf_with_ssl("%s", what);
    std::string s(text);
    free(text);
    return s;
}

std::string base64_text(const uint8_t *bytes, size_t n) {
    char *text = base64_encode_s(bytes, int(n));
    std::string s(text);
    free(text);
    return s;
}

// Frees p at scope exit. Setting p to nullptr hands the text to someone else, as
// verify_zip_archive does with a signer check's message.
struct text_ptr {
    char *p = nullptr;
    ~text_ptr() { free(p); }
};

// Maps zip_read_string's codes to a message: 1 is a libzip read failure, read from the file's
// error, and any other code is an over-long line.
const char *reader_failure(zip_file_t *file, int code) {
    return code == 1 ? zip_error_strerror(zip_file_get_error(file)) : "string too long";
}

// Whether the value is one of the texts of a SET OF that says "may sign update packages".
bool grants_signing(const ASN1_TYPE *value) {
    // The comparison is of raw bytes. A BMPSTRING holding the same letters has two bytes per
    // character, so it does not match a permission text written in one-byte characters.
    switch (value->type) {
    case V_ASN1_OCTET_STRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_BMPSTRING: {
        const ASN1_STRING *s = value->value.asn1_string;
        return size_t(ASN1_STRING_length(s)) == signing_permission.size() &&
               memcmp(ASN1_STRING_get0_data(s), signing_permission.data(), signing_permission.size()) == 0;
    }
    default:
        return false;
    }
}

// The built-in signer checks: the authorisation-list extension must grant signing, and the
// first organisational unit must be the signer unit. 0 or -4 with the reason.
int check_signer(X509 *signer, std::string &error) {
    // A certificate with no extensions, or whose count comes back negative, is refused before any
    // search.
    int count = X509_get_ext_count(signer);
    if (count <= 0) {
        error = "No signer certificate extensions";
        return -4;
    }
    bool granted = false;
    // Every extension with the authorisation-list NID is tried, in order, until one of them grants
    // signing.
    for (int i = 0; i < count && !granted; i++) {
        X509_EXTENSION *ext = X509_get_ext(signer, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != nac_auth_list_nid())
            continue;
        const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(ext);
        const unsigned char *p = ASN1_STRING_get0_data(data);
        // The extension value is parsed as a SET OF ANY. One that does not parse is skipped with
        // its errors cleared rather than refusing the signer, so a later extension can still
        // grant.
        ASN1_SEQUENCE_ANY *values = d2i_ASN1_SET_ANY(nullptr, &p, ASN1_STRING_length(data));
        if (!values) {
            ERR_clear_error();
            continue;
        }
        for (int j = 0; j < sk_ASN1_TYPE_num(values) && !granted; j++)
            granted = grants_signing(sk_ASN1_TYPE_value(values, j));
        sk_ASN1_TYPE_pop_free(values, ASN1_TYPE_free);
    }
    if (!granted) {
        error = "Signer has no authorization to sign";
        return -4;
    }
    const X509_NAME *subject = X509_get_subject_name(signer);
    if (!subject) {
        error = "Signer has no subject?";
        return -4;
    }
    // Starting at -1 finds the first OU entry. Only that entry is compared, and any further OU
    // entries are ignored.
    int at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (at < 0) {
        error = "Signer subject has no OU?";
        return -4;
    }
    const ASN1_STRING *unit = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    // The OU's raw bytes must equal signer_unit exactly, with no case folding and no conversion
    // between string types.
    if (size_t(ASN1_STRING_length(unit)) != signer_unit.size() ||
        memcmp(ASN1_STRING_get0_data(unit), signer_unit.data(), signer_unit.size()) != 0) {
        unsigned char *utf8 = nullptr;
        // The conversion to UTF-8 only serves the message. If it fails the message shows "?"
        // instead.
        int n = ASN1_STRING_to_UTF8(&utf8, unit);
        error = format("Signatures from OU %s are not accepted", n >= 0 ? std::string(reinterpret_cast<char *>(utf8), size_t(n)).c_str() : "?");
        OPENSSL_free(utf8);
        return -4;
    }
    return 0;
}

// Reads the whole of "qm7-signature.p7". 0, -2 or -4 with the reason.
int read_signature_p7(zip_t *archive, nac::pkcs7_ptr &p7, std::string &error) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive, signature_p7_name, 0, &st) != 0) {
        error = format("reading signature p7 : %s", zip_strerror(archive));
        return -4;
    }
    // The size checked is the uncompressed size. For example, a p7 that inflates to 1000001 bytes
    // is refused here, before any allocation.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size < 1 || st.size > max_p7_size) {
        error = format("validity flags/size problem on signature p7 : %llx / %llx", (unsigned long long)st.valid,
                       (unsigned long long)st.size);
        return -4;
    }
    nac::zip_file_ptr file(zip_fopen(archive, signature_p7_name, 0));
    if (!file) {
        error = format("failed to open/find %s: %s", signature_p7_name, zip_strerror(archive));
        return -4;
    }
    std::unique_ptr<uint8_t, decltype(&free)> bytes(static_cast<uint8_t *>(malloc(st.size)), &free);
    if (!bytes) {
        NAC_TRACE("Could not allocate %zu more bytes", size_t(st.size));
        return -2;
    }
    zip_uint64_t have = 0;
    // zip_fread may return fewer bytes than asked, so the loop keeps reading until st.size bytes
    // have arrived. A 0 before then means the entry ended early.
    while (have < st.size) {
        zip_int64_t n = zip_fread(file.get(), bytes.get() + have, st.size - have);
        if (n < 0) {
            error = format("error reading %s : %s", signature_p7_name, zip_error_strerror(zip_file_get_error(file.get())));
            return -4;
        }
        if (n == 0) {
            error = format("premature EOF while reading %s, %d bytes left out of %d", signature_p7_name,
                           int(st.size - have), int(st.size));
            return -4;
        }
        have += zip_uint64_t(n);
    }
    // The entry is closed before parsing, since only the bytes are needed from here on.
    file.reset();
    const unsigned char *p = bytes.get();
    p7.reset(d2i_PKCS7(nullptr, &p, long(st.size)));
    if (!p7) {
        error = with_ssl_errors("reading p7");
        return -4;
    }
    return 0;
}

// Checks the signature over the signature text and the signer. 0, or -4, -2, -6 or the signer
// check's result, with the reason in error where there is one.
int check_signature(const nac::signature_list &list, PKCS7 *p7, const certificate_chain_t *trust,
                    zip_signer_check_fn signer_check, void *signer_check_data, std::string &error,
                    text_ptr &check_error) {
    // chain_to_X509's -2 or -6 is passed straight back to the caller, without a message in error.
    STACK_OF(X509) *raw = nullptr;
    int rc = chain_to_X509(trust, &raw);
    if (rc != 0) {
        NAC_TRACE("%s is not OK", "chain_to_X509(trust, &stack)");
        return rc;
    }
    nac::x509_stack_ptr stack(raw);
    nac::x509_store_ptr store(X509_STORE_new());
    if (!store)
        return -2;
    for (int i = 0; i < sk_X509_num(stack.get()); i++) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(stack.get(), i)) != 1) {
            NAC_TRACE("%s is 0", "X509_STORE_add_cert(store, sk_X509_value(stack, i))==1");
            ERR_clear_error();
            break;
        }
    }
    // The text goes in behind a null filter: for a bare memory BIO the library makes a private
    // copy that it leaks when the structure's content cannot be set up.
    nac::bio_ptr memory(BIO_new_mem_buf(list.text->data, int(list.text->len)));
    nac::bio_ptr content(memory ? BIO_new(BIO_f_null()) : nullptr);
    if (!content)
        return -2;
    BIO_push(content.get(), memory.release());  // the chain now owns the memory BIO
    // No extra certificates are passed, so the signer's certificate and any intermediates must
    // come from p7. Flags 0 keeps full chain verification against store, with the signature
    // checked over the detached signature text.
    if (PKCS7_verify(p7, nullptr, store.get(), content.get(), nullptr, 0) != 1) {
        error = with_ssl_errors("PKCS7 signature verification failed");
        return -4;
    }
    // The certificates in this stack belong to p7, so only the stack itself is freed, never its
    // members.
    STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
    if (!signers || sk_X509_num(signers) == 0) {
        sk_X509_free(signers);
        ERR_clear_error();
        error = "Unable to retrieve signers, or 0 signers";
        return -4;
    }
    // Only the first signer is checked, whether by the caller's check or by the built-in one.
    X509 *signer = sk_X509_value(signers, 0);
    // A caller's signer_check replaces the built-in checks entirely. It gets a DER copy of the
    // signer and may return a message through check_error.p, which verify_zip_archive prefers over
    // error.
    if (signer_check) {
        certificate_chain_t *link = nullptr;
        rc = X509_to_cert(signer, &link);
        sk_X509_free(signers);
        if (rc != 0) {
            NAC_TRACE("Could not allocate %zu more bytes", sizeof(certificate_chain_t));
            return rc;
        }
        rc = signer_check(signer_check_data, link, &check_error.p);
        free_certificate_chain(link);
        return rc;
    }
    rc = check_signer(signer, error);
    sk_X509_free(signers);
    return rc;
}

// Hashes every payload entry and compares it with the list; collects the manifest on request.
int check_entries(zip_t *archive, nac::signature_list &list, nodeagent_buf_t *manifest, bool &manifest_seen,
                  std::string &error) {
    // One piece buffer serves every entry. Each entry gets its own digest context, released at the
    // end of its iteration.
    std::unique_ptr<uint8_t[]> piece(new uint8_t[piece_size]);
    zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < entries; i++) {
        nac::md_ctx_ptr md(EVP_MD_CTX_new());
        if (!md) {
            error = "error allocating digest context";
            return -4;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) != 0) {
            error = format("error zip stat idx %d : %s", int(i), zip_strerror(archive));
            return -4;
        }
        if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !st.name) {
            error = format("error stat idx %d : name or size not valid", int(i));
            return -4;
        }
        std::string name(st.name);
        // Directory entries (a name ending in '/') and the two signature entries are skipped.
        // Every other entry must be listed in the signature text.
        if ((!name.empty() && name.back() == '/') || name == signature_text_name || name == signature_p7_name)
            continue;
        // The manifest gets special handling only when the caller asked for it. Otherwise
        // manifest.xml is hashed like any other entry.
        bool is_manifest = manifest && name == manifest_name;
        if (is_manifest && manifest_seen) {
            error = "More than one manifest.xml?";
            return -4;
        }
        // Matched names are erased from the list once checked. A second archive entry with the
        // same name then fails here as "not in signature, or duplicate entry".
        auto listed = list.digests.find(name);
        if (listed == list.digests.end()) {
            error = format("File %s is not in signature, or duplicate entry", name.c_str());
            return -4;
        }
        // The manifest's stated size is checked before any of it is read or kept. For example,
        // 1048577 bytes is refused.
        if (is_manifest && st.size > max_manifest_size) {
            error = format("size problem on %s : %llu bytes, at most %llu", manifest_name, (unsigned long long)st.size,
                           (unsigned long long)max_manifest_size);
            return -4;
        }
        nac::zip_file_ptr file(zip_fopen_index(archive, zip_uint64_t(i), 0));
        if (!file) {
            error = format("failed to open ZIP file %s : %s", name.c_str(), zip_strerror(archive));
            return -4;
        }
        if (EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1) {
            error = with_ssl_errors("digest update");
            return -4;
        }
        if (is_manifest)
            manifest_seen = true;
        // Exactly st.size bytes are read and hashed. A read that returns 0 while bytes are still
        // wanted is a premature end of the entry.
        zip_uint64_t want = st.size;
        while (want > 0) {
            zip_int64_t n = zip_fread(file.get(), piece.get(), std::min<zip_uint64_t>(want, piece_size));
            if (n < 0) {
                error = format("Error reading zipped file %s : %s", name.c_str(),
                               zip_error_strerror(zip_file_get_error(file.get())));
                return -4;
            }
            if (n == 0) {
                error = format("Premature EOF (want %llu more bytes) reading zipped file %s", (unsigned long long)want,
                               name.c_str());
                return -4;
            }
            if (EVP_DigestUpdate(md.get(), piece.get(), size_t(n)) != 1) {
                error = with_ssl_errors("digest update");
                return -4;
            }
            // The manifest is collected as it is hashed. If its digest then does not match,
            // verify_zip_archive frees what was collected.
            if (is_manifest)
                nodeagent_buf_add(manifest, piece.get(), size_t(n));
            want -= zip_uint64_t(n);
        }
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // A digest of any length other than the SHA-512 size is refused as well as a failed
        // finalization.
        if (EVP_DigestFinal_ex(md.get(), digest, &size) != 1 || size != nac::sha512_bytes) {
            error = with_ssl_errors("digest finalization");
            return -4;
        }
        if (memcmp(digest, listed->second.data(), nac::sha512_bytes) != 0) {
            error = format("hash mismatch for file %s, calculated %s, expected %s", name.c_str(),
                           base64_text(digest, size).c_str(), base64_text(listed->second.data(), nac::sha512_bytes).c_str());
            return -4;
        }
        list.digests.erase(listed);
    }
    // Names the text lists but the archive lacks (or holds as a directory or signature entry) are no
    // refusal: every payload entry present has been found in the list and matched above.
    return 0;
}

}  // namespace

namespace nac {

// Reads the signature text: a digest OID line, then pairs of a file-name line and a base64 hash
// line until the end of the text. The state buffer list.text keeps every byte read, so it ends
// holding the whole text that check_signature verifies.
int read_signature_text(zip_t *archive, signature_list &list, std::string &error) {
    zip_file_ptr file(zip_fopen(archive, signature_text_name, 0));
    if (!file) {
        error = format("failed to open/find %s: %s", signature_text_name, zip_strerror(archive));
        return -4;
    }
    int code = 0;
    text_ptr line;
    line.p = zip_read_string(file.get(), max_line_length, &list.text, &code);
    // A null first line with code 0 means the text was empty.
    if (!line.p) {
        error = format("error reading signature line for %s : %s", "digest name",
                       code ? reader_failure(file.get(), code) : "empty signature file");
        return -4;
    }
    // The reader has already removed the LF and any CR before it, so "2.16.840.1.101.3.4.2.3\r\n"
    // still matches exactly.
    if (strcmp(line.p, sha512_oid) != 0) {
        error = format("Digest %s is not supported", line.p);
        return -4;
    }
    for (;;) {
        text_ptr name;
        name.p = zip_read_string(file.get(), max_line_length, &list.text, &code);
        // The end of the text where a file name is expected ends the list cleanly. An empty line
        // there is read as a name "", so a text ending in "hash\n\n" fails with "no hash after the
        // last name".
        if (!name.p) {
            if (code == 0)
                break;
            error = format("error reading signature line for %s : %s", "file name", reader_failure(file.get(), code));
            return -4;
        }
        text_ptr hash;
        hash.p = zip_read_string(file.get(), max_line_length, &list.text, &code);
        if (!hash.p) {
            error = format("error reading signature line for %s : %s", "hash entry",
                           code ? reader_failure(file.get(), code) : "no hash after the last name");
            return -4;
        }
        nodeagent_buf_t *decoded = base64_decode(hash.p);
        uint32_t decoded_length = decoded->len;
        // The decoded hash must be exactly the SHA-512 size. A hash of any other length is refused
        // before it is copied.
        if (decoded_length != uint32_t(sha512_size)) {
            nodeagent_free_buf(decoded);
            error = format("Hash size in signature is %d bytes, I only accept %d bytes", int(decoded_length), sha512_size);
            return -4;
        }
        std::array<uint8_t, sha512_bytes> digest;
        memcpy(digest.data(), decoded->data, sha512_bytes);
        nodeagent_free_buf(decoded);
        // A name that appears twice in the text is refused here. Duplicates in the archive are
        // caught later by check_entries.
        if (!list.digests.emplace(name.p, digest).second) {
            error = format("Entry %s repeats in signature file", name.p);
            return -4;
        }
        list.order.emplace_back(name.p);
    }
    return 0;
}

// Runs four stages in order, each only if the ones before succeeded: read the text, read the p7,
// check the signature and signer, then hash the entries. The manifest is required and returned
// only when manifest_out is given.
int verify_zip_archive(zip_t *archive, const certificate_chain_t *trust, zip_signer_check_fn signer_check,
                       void *signer_check_data, char **manifest_out, char **error_out) {
    std::string error;
    text_ptr check_error;
    nodeagent_buf_t manifest = {};
    bool manifest_seen = false;
    signature_list list;
    pkcs7_ptr p7;
    int rc = read_signature_text(archive, list, error);
    if (rc == 0)
        rc = read_signature_p7(archive, p7, error);
    if (rc == 0)
        rc = check_signature(list, p7.get(), trust, signer_check, signer_check_data, error, check_error);
    if (rc == 0) {
        NAC_TRACE("pkcs7 signature verified OK");
        // A null manifest buffer tells check_entries not to collect or specially check
        // manifest.xml.
        rc = check_entries(archive, list, manifest_out ? &manifest : nullptr, manifest_seen, error);
    }
    // When the caller asked for the manifest, an archive without one is refused even though every
    // entry matched.
    if (rc == 0 && manifest_out) {
        if (!manifest_seen) {
            error = "No manifest.xml in binary?";
            rc = -4;
        } else {
            // The terminator makes the bytes a C string. Clearing data keeps nodeagent_free_buf
            // below from releasing what the caller now owns.
            nodeagent_buf_add_zero(&manifest);
            *manifest_out = reinterpret_cast<char *>(manifest.data);
            manifest.data = nullptr;  // handed to the caller
        }
    }
    nodeagent_free_buf(&manifest);
    char *text = nullptr;
    if (rc != 0) {
        // A signer check's own text wins; a refusal without text (trust chain) stays without.
        text = check_error.p ? check_error.p : !error.empty() ? f_strdup(error.c_str()) : nullptr;
        check_error.p = nullptr;
    }
    // With no error_out the message is freed, so the caller gets only the result code.
    if (error_out)
        *error_out = text;
    else
        free(text);
    return rc;
}

}  // namespace nac

extern "C" {

// Returns the next line of file, without its LF and any CR just before it, as a new string. It
// returns NULL with *error 0 at the end of the text, 1 on a read failure and 2 for an over-long
// line or a buffer that would outgrow 32 bits. The state buffer never drops bytes it has read, and
// only its read offset advances.
char *zip_read_string(zip_file_t *file, int max_length, nodeagent_buf_t **state, int *error) {
    *error = 0;
    if (!*state)
        *state = dbuf_new();
    nodeagent_buf_t *buf = *state;
    // Room for a line of max_length characters and its CR LF.
    const uint32_t window = uint32_t(max_length) + 2;
    for (;;) {
        const uint8_t *unread = buf->data ? reinterpret_cast<const uint8_t *>(buf->data) + buf->read_offset : nullptr;
        uint32_t unread_length = buf->len - uint32_t(buf->read_offset);
        const uint8_t *lf = unread_length ? static_cast<const uint8_t *>(memchr(unread, '\n', unread_length)) : nullptr;
        // For "abc\r\n", lf sits 4 bytes in, so the offset moves past 5 bytes and the CR is
        // removed, giving a 3-character line.
        if (lf) {
            size_t n = size_t(lf - unread);
            buf->read_offset += int32_t(n + 1);
            if (n && unread[n - 1] == '\r')
                n--;
            if (n > size_t(max_length)) {
                *error = 2;
                return nullptr;
            }
            char *line = static_cast<char *>(f_malloc(n + 1));
            memcpy(line, unread, n);
            return line;
        }
        // Once the file has ended, unread bytes without an LF are returned as the last line. With
        // none left the result is NULL with code 0.
        if (buf->flags & NODEAGENT_BUF_AT_END) {
            if (unread_length == 0)
                return nullptr;
            buf->read_offset = int32_t(buf->len);
            char *line = static_cast<char *>(f_malloc(size_t(unread_length) + 1));
            memcpy(line, unread, unread_length);
            return line;
        }
        // A window's worth of unread bytes with no LF in them means the current line is already
        // longer than allowed.
        if (unread_length >= window) {
            *error = 2;
            return nullptr;
        }
        uint32_t room = window - unread_length;
        // The buffer's length and read offset are 32-bit: a text that would outgrow them is refused.
        if (uint64_t(buf->len) + room > uint64_t(INT32_MAX)) {
            *error = 2;
            return nullptr;
        }
        ensure_dbuf(buf, room);
        // Each fill asks for only enough to bring the unread bytes up to one window.
        zip_int64_t got = zip_fread(file, buf->data + buf->len, room);
        if (got < 0) {
            *error = 1;
            return nullptr;
        }
        // A read of 0 marks the end. The next turn of the loop then returns what remains, or NULL.
        if (got == 0)
            buf->flags |= NODEAGENT_BUF_AT_END;
        else
            buf->len += uint32_t(got);
    }
}

// Turns a libzip error code into a new string that the caller frees.
char *get_zip_error(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    char *text = f_strdup(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// Passing NULL for either value restores the build value for it.
void zip_verify_set_signer_policy(const char *permission, const char *unit) {
    signing_permission = permission ? permission : NODEAGENT_SIGNING_PERMISSION;
    signer_unit = unit ? unit : NODEAGENT_SIGNER_UNIT;
}

int verify_zip_file(const char *path, const certificate_chain_t *trust, zip_signer_check_fn signer_check,
                    void *signer_check_data, char **manifest_out, char **error_out) {
    // Both outputs start as NULL, so a caller never finds a stale pointer from an earlier call in
    // them.
    if (manifest_out)
        *manifest_out = nullptr;
    if (error_out)
        *error_out = nullptr;
    try {
        int code = 0;
        // The archive is opened read-only, and the handle discards it on every return from this
        // block.
        nac::zip_ptr archive(zip_open(path, ZIP_RDONLY, &code));
        if (!archive) {
            char *why = get_zip_error(code);
            char *text = f_asprintf("failed to open downloaded file as ZIP %s : %s", path, why);
            free(why);
            if (error_out)
                *error_out = text;
            else
                free(text);
            return -4;
        }
        return nac::verify_zip_archive(archive.get(), trust, signer_check, signer_check_data, manifest_out, error_out);
    } catch (const std::bad_alloc &) {
        // Allocation failures thrown by the std::string, map or new uses in the verification
        // stages end up here.
        rats(15, "out of memory, mallocing %d more!\n", 0);
    }
}

}  // extern "C"
