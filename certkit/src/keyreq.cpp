// Keys, certificate requests, the self-signed root certificate, the CA's serial file, conversions.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "certkit_ossl.h"
#include "ck_internal.h"

#ifndef CERTKIT_LOCALITY
#error "CERTKIT_LOCALITY must be set by the build"
#endif
#ifndef CERTKIT_CA_EMAIL
#error "CERTKIT_CA_EMAIL must be set by the build"
#endif

using namespace certkit;

namespace {

// Creates path anew with the mode as a file BIO. A file already there is removed first rather than
// truncated: it may have a looser mode or owner, or be open elsewhere, and must not get the key.
BIO *open_private_bio(const char *path, mode_t mode) {
    // A missing file is fine. Any other unlink failure, such as no permission on the directory,
    // stops the operation before anything is written.
    if (unlink(path) != 0 && errno != ENOENT)
        return nullptr;
    // O_EXCL and O_NOFOLLOW make the open fail if anything, including a symbolic link, reappears
    // at the path between unlink and open.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return nullptr;
    // The mode given to open is reduced by the umask. fchmod sets the exact requested mode on the
    // descriptor already open.
    if (fchmod(fd, mode) != 0) {
        close(fd);
        return nullptr;
    }
    // BIO_CLOSE makes the BIO own the descriptor. If the BIO cannot be made, the descriptor is
    // closed here, so it never stays open.
    BIO *b = BIO_new_fd(fd, BIO_CLOSE);
    if (!b)
        close(fd);
    return b;
}

const EVP_MD *digest_or_default(const char *name, EVP_PKEY *pkey) {
    // A null name, the name "default" or an unknown name all fall back to the key's default
    // digest.
    if (name && strcmp(name, "default") != 0) {
        if (const EVP_MD *md = EVP_get_digestbyname(name))
            return md;
    }
    char def[80];
    // "UNDEF" means the key type names no default digest. The null result is then passed on to the
    // signing call unchanged.
    if (EVP_PKEY_get_default_digest_name(pkey, def, sizeof def) > 0 && strcmp(def, "UNDEF") != 0)
        return EVP_get_digestbyname(def);
    return nullptr;
}

// Fills the request's subject from the distinguished_name section, prompt off.
void build_subject_from_section(X509_NAME *n, STACK_OF(CONF_VALUE) *dn_sk) {
    for (int i = 0; i < sk_CONF_VALUE_num(dn_sk); ++i) {
        CONF_VALUE *v = sk_CONF_VALUE_value(dn_sk, i);
        const char *type = v->name;
        // Removes a prefix up to the first ':', ',' or '.', so a section key such as
        // "0.organizationName" adds an organizationName entry. That lets one attribute appear more
        // than once in the section. A separator in the last position leaves the name whole.
        for (const char *p = v->name; *p; ++p) {
            if (*p == ':' || *p == ',' || *p == '.') {
                if (p[1])
                    type = p + 1;
                break;
            }
        }
        int mval = 0;
        // A leading '+' sets mval to -1, so the entry joins the previous RDN as a multi-valued
        // part and does not start a new one.
        if (*type == '+') {
            mval = -1;
            ++type;
        }
        // Entries are appended in section order. The first one the library rejects ends the loop,
        // its error is cleared, and all later entries are skipped.
        if (!X509_NAME_add_entry_by_txt(n, type, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(v->value), -1,
                                        -1, mval)) {
            ERR_clear_error();
            break;
        }
    }
}

}  // namespace

extern "C" {

int openssl_generate_private_key(const char *keyfile, int bits) {
    if (!keyfile || bits <= 0)
        return -1;
    // Generates an RSA key of the given size. The key is written unencrypted, in the traditional
    // PEM form.
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) {
        CK_INFO("Could not allocate memory to RSA");
        return -1;
    }
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
        CK_INFO("Could not generate RSA key");
        log_ssl_errors();
        return -1;
    }
    pkey_ptr pkey(raw);
    // The PEM is built in memory first, so the key file is replaced only after generation and
    // encoding have worked.
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || !PEM_write_bio_PrivateKey_traditional(mem.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        CK_INFO("Could not create Private key");
        log_ssl_errors();
        return -1;
    }
    std::string pem = bio_text(mem.get());
    bio_ptr out(open_private_bio(keyfile, 0600));
    bool ok = out && BIO_write(out.get(), pem.data(), static_cast<int>(pem.size())) == static_cast<int>(pem.size()) &&
              BIO_flush(out.get()) > 0;
    out.reset();
    // Wipes the copy of the plaintext key held in the string whether or not the file write
    // succeeded. The BIO is reset first, so the file is closed beforehand.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!ok) {
        CK_INFO("Could not create Private key");
        return -1;
    }
    return 0;
}

int openssl_create_ca_private_key(const char *keyfile, const char *pass) {
    // An empty pass phrase is rejected, since the key is always written encrypted. Most failures
    // return -31, and only a failed write returns -1.
    if (!keyfile || !pass || !*pass) {
        CK_INFO("Invalid parameter passed");
        return -31;
    }
    // init_gen_str and pkey_ctrl_string set up a 2048-bit RSA generation context through their
    // string interface.
    pkey_ctx_ptr ctx(init_gen_str("RSA", 0));
    if (!ctx) {
        CK_INFO("No keytype specified.");
        return -31;
    }
    if (pkey_ctrl_string(ctx.get(), "rsa_keygen_bits:2048") <= 0) {
        CK_INFO("Error setting rsa_keygen_bits:2048 parameter:");
        log_ssl_errors();
        return -31;
    }
    const EVP_CIPHER *cipher = EVP_get_cipherbyname("aes-128-cbc");
    if (!cipher) {
        CK_INFO("Unrecognized flag aes-128-cbc");
        return -31;
    }
    // The key file is recreated before generation, so an existing file at the path is removed even
    // when generation then fails.
    bio_ptr out(open_private_bio(keyfile, 0600));
    if (!out)
        return -31;
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
        CK_INFO("Error generating key");
        log_ssl_errors();
        return -31;
    }
    pkey_ptr pkey(raw);
    // Writes PKCS#8 PEM encrypted with AES-128-CBC under the given pass phrase.
    if (!PEM_write_bio_PKCS8PrivateKey(out.get(), pkey.get(), cipher, const_cast<char *>(pass),
                                       static_cast<int>(strlen(pass)), nullptr, nullptr)) {
        CK_INFO("Error writing key");
        log_ssl_errors();
        return -1;
    }
    return 0;
}

int openssl_generate_cert_signing_request(const char *keyfile, const char *reqfile, const char *conffile, int text,
                                          int format) {
    if (!keyfile || !reqfile || !conffile)
        return -1;
    if (access(keyfile, F_OK) != 0) {
        CK_INFO("Private Key is not present");
        return -1;
    }
    conf_ptr conf(NCONF_new(nullptr));
    long errline = -1;
    // The "req" section must provide string_mask, req_extensions and distinguished_name.
    // x509_extensions and default_md are optional, but a named x509_extensions section must load.
    if (!conf || NCONF_load(conf.get(), conffile, &errline) <= 0) {
        CK_INFO("Unable to load config. returned err = %ld", errline);
        log_ssl_errors();
        return -1;
    }
    if (!load_config(conf.get()))
        return -1;
    const char *sect = "req";
    const char *md_name = conf_str(conf.get(), sect, "default_md");
    const char *extensions = conf_str(conf.get(), sect, "x509_extensions");
    if (extensions && !ext_section_loads(conf.get(), extensions)) {
        CK_INFO("Error Loading extension section %s", extensions);
        return -1;
    }
    const char *mask = conf_str(conf.get(), sect, "string_mask");
    if (!mask) {
        CK_INFO("Unable to get string_mask");
        return -1;
    }
    // Sets the process-wide default mask for string types, which affects every later ASN.1 string
    // this process creates, beyond this request.
    if (!ASN1_STRING_set_default_mask_asc(mask)) {
        CK_INFO("Invalid global string mask setting %s", mask);
        return -1;
    }
    const char *req_exts = conf_str(conf.get(), sect, "req_extensions");
    if (!req_exts) {
        CK_INFO("req_extensions is missing");
        return -1;
    }
    if (!ext_section_loads(conf.get(), req_exts)) {
        CK_INFO("Error Loading request extension section %s", req_exts);
        return -1;
    }
    bio_ptr kin(BIO_new_file(keyfile, "r"));
    if (!kin) {
        CK_INFO("Unable to open private key");
        return -1;
    }
    // password_callback is used when the key file is encrypted.
    pkey_ptr pkey(PEM_read_bio_PrivateKey(kin.get(), nullptr, password_callback, nullptr));
    if (!pkey) {
        CK_INFO("Unable to read private key");
        log_ssl_errors();
        return -1;
    }
    const char *dn_sect = conf_str(conf.get(), sect, "distinguished_name");
    if (!dn_sect) {
        CK_INFO("unable to find 'distinguished_name' in config");
        return -1;
    }
    STACK_OF(CONF_VALUE) *dn_sk = NCONF_get_section(conf.get(), dn_sect);
    if (!dn_sk) {
        CK_INFO("unable to get '%s' section", dn_sect);
        return -1;
    }
    req_ptr req(X509_REQ_new());
    // Version 0 is the only defined version for certificate requests.
    if (!req || !X509_REQ_set_version(req.get(), 0))
        return -1;
    X509_NAME *subj = X509_REQ_get_subject_name(req.get());
    build_subject_from_section(subj, dn_sk);
    // An empty subject is logged only, and the request is still built and signed.
    if (X509_NAME_entry_count(subj) == 0)
        CK_INFO("error, no objects specified in config file");
    if (!X509_REQ_set_pubkey(req.get(), pkey.get()))
        return -1;
    {
        X509V3_CTX ctx;
        // There is no issuer or subject certificate here. The request alone is the context for the
        // extensions that get added to it.
        X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
        X509V3_set_nconf(&ctx, conf.get());
        if (!X509V3_EXT_REQ_add_nconf(conf.get(), &ctx, req_exts, req.get())) {
            CK_INFO("Error Loading extension section %s", req_exts);
            log_ssl_errors();
            return -1;
        }
    }
    if (!do_X509_REQ_sign(req.get(), pkey.get(), digest_or_default(md_name, pkey.get()))) {
        CK_INFO("Unable to sign Cert Req");
        log_ssl_errors();
        return -1;
    }
    bio_ptr out(BIO_new_file(reqfile, "w"));
    if (!out)
        return -1;
    // When text is set, the readable dump is written ahead of the encoded request in the same
    // file.
    if (text)
        X509_REQ_print_ex(out.get(), req.get(), XN_FLAG_MULTILINE, X509_FLAG_COMPAT);
    // format 0 writes PEM and 1 writes DER. Any other value fails after the file has been created
    // and possibly given the text dump.
    if (format == 0) {
        if (!PEM_write_bio_X509_REQ(out.get(), req.get()))
            return -1;
    } else if (format == 1) {
        if (!i2d_X509_REQ_bio(out.get(), req.get()))
            return -1;
    } else {
        CK_INFO("keyType is not supported");
        return -1;
    }
    if (BIO_flush(out.get()) <= 0)
        return -1;
    CK_INFO("Verifying Generated CSR");
    // The signature is checked after the file is written, so a failed check returns -1 but leaves
    // the request file on disk.
    int v = X509_REQ_verify(req.get(), pkey.get());
    if (v < 0) {
        CK_INFO("Something went wrong, could not verify certificate");
        return -1;
    }
    if (v == 0) {
        CK_INFO("verify Cert Failure");
        return -1;
    }
    CK_INFO("Verify Cert OK");
    return 0;
}

int openssl_create_ca_cert(const char *certfile, const char *keyfile, const char *pass, int days) {
    if (!certfile || !keyfile)
        return -1;
    std::string cnf;
    // Config lookup order: two fixed system paths, and only then the OPENSSL_CONF variable. The
    // file is used only for the optional req x509_extensions section.
    if (access("/usr/lib/ssl/openssl.cnf", F_OK) == 0)
        cnf = "/usr/lib/ssl/openssl.cnf";
    else if (access("/usr/lib/ssl-1.1/openssl.cnf.dist", F_OK) == 0)
        cnf = "/usr/lib/ssl-1.1/openssl.cnf.dist";
    else if (const char *env = getenv("OPENSSL_CONF"))
        cnf = env;
    if (cnf.empty()) {
        CK_ERR("opnessl.cnf not found\n");
        return -1;
    }
    CK_INFO("Using configuration from %s", cnf.c_str());
    conf_ptr conf(load_conf_file(cnf.c_str()));
    if (!conf)
        return -1;
    pkey_ptr pkey(load_key(keyfile, pass, "Private Key"));
    if (!pkey)
        return -1;
    // The subject is fixed and set in the build, and it serves as both issuer and subject, so the
    // certificate is self-signed.
    name_ptr subject(parse_name("/C=DE/L=" CERTKIT_LOCALITY "/O=Vantrelli/OU=qm7bus/CN=CA/emailAddress=" CERTKIT_CA_EMAIL,
                                MBSTRING_ASC, 0));
    req_ptr req(X509_REQ_new());
    if (!subject || !req || !X509_REQ_set_subject_name(req.get(), subject.get()) ||
        !X509_REQ_set_pubkey(req.get(), pkey.get())) {
        CK_INFO("problems making Certificate Request");
        return -1;
    }
    x509_ptr x(X509_new());
    bn_ptr serial(BN_new());
    // The 64-bit random serial is written straight into the certificate's own serial field.
    if (!x || !serial || !rand_serial(serial.get(), X509_get_serialNumber(x.get())))
        return -1;
    // Version value 2 means an X.509 v3 certificate, which the extensions need. A days value of 0
    // gives 30 days.
    if (!X509_set_version(x.get(), 2) || !X509_set_issuer_name(x.get(), subject.get()) ||
        !X509_set_subject_name(x.get(), subject.get()) || !set_cert_times(x.get(), nullptr, nullptr, days ? days : 30) ||
        !X509_set_pubkey(x.get(), pkey.get()))
        return -1;
    if (const char *ext = conf_str(conf.get(), "req", "x509_extensions")) {
        X509V3_CTX ctx;
        // The certificate is passed as both issuer and subject, so extensions such as key
        // identifiers refer to itself.
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        X509V3_set_nconf(&ctx, conf.get());
        if (!X509V3_EXT_add_nconf(conf.get(), &ctx, ext, x.get())) {
            CK_INFO("Error Loading extension section %s", ext);
            log_ssl_errors();
            return -1;
        }
    }
    const EVP_MD *md = EVP_get_digestbyname("sha256");
    if (!md) {
        CK_INFO("Unrecognized flag sha256");
        return -1;
    }
    if (!do_X509_sign(x.get(), pkey.get(), md)) {
        log_ssl_errors();
        return -1;
    }
    bio_ptr out(BIO_new_file(certfile, "w"));
    // The file receives a one-line text dump ahead of the PEM block.
    if (!out || X509_print_ex(out.get(), x.get(), XN_FLAG_ONELINE, 0) <= 0 || !PEM_write_bio_X509(out.get(), x.get()) ||
        BIO_flush(out.get()) <= 0) {
        CK_INFO("unable to write X509 certificate");
        log_ssl_errors();
        return -1;
    }
    return 0;
}

int openssl_generate_ca_serial(const char *cacert, const char *serialfile) {
    if (!cacert || !serialfile)
        return -1;
    x509_ptr x(load_pem_cert(cacert, "error"));
    if (!x)
        return -1;
    // Writes the CA certificate's serial as uppercase hex with no trailing newline. For a
    // certificate from openssl_create_ca_cert that is exactly 16 characters, a size at which
    // load_serial deletes the file and starts a random series.
    bn_ptr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
    char *hex = bn ? BN_bn2hex(bn.get()) : nullptr;
    if (!hex)
        return -1;
    std::string text = hex;
    OPENSSL_free(hex);
    if (!write_file_mode(serialfile, text, 0644)) {
        CK_INFO("Unable to open %s file", serialfile);
        return -1;
    }
    return 0;
}

int openssl_convert_der_to_pem(const char *der, const char *pem) {
    if (!der || !pem)
        return -1;
    CK_INFO("Converting %s to PEM from DER", der);
    // Reads one DER certificate and rewrites it as PEM. Each failure returns -1.
    bio_ptr in(BIO_new_file(der, "rb"));
    if (!in) {
        CK_INFO("Could not able to load %s file", der);
        return -1;
    }
    x509_ptr x(d2i_X509_bio(in.get(), nullptr));
    if (!x) {
        CK_INFO("Unable to read DER");
        return -1;
    }
    bio_ptr out(BIO_new_file(pem, "w"));
    if (!out || !PEM_write_bio_X509(out.get(), x.get()) || BIO_flush(out.get()) <= 0) {
        CK_INFO("Could not able to create PEM file");
        return -1;
    }
    return 0;
}

int openssl_convert_pem_to_der(const char *pem, const char *der) {
    if (!pem || !der)
        return -1;
    CK_INFO("Converting %s to DER from PEM", pem);
    bio_ptr in(BIO_new_file(pem, "r"));
    // Only the first PEM certificate in the file is converted.
    x509_ptr x(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!x) {
        CK_INFO("Unable to read PEM file");
        return -1;
    }
    bio_ptr out(BIO_new_file(der, "wb"));
    if (!out || !i2d_X509_bio(out.get(), x.get()) || BIO_flush(out.get()) <= 0) {
        CK_INFO("Could not able to create PEM file");
        return -1;
    }
    return 0;
}

// Converts a DER certificate request, not a certificate, into PEM. The third argument is ignored,
// and every failure returns -31.
int openssl_convert_received_der_to_pem_with_ca_conf(const char *der, const char *pem, const char *) {
    if (!der || !pem)
        return -31;
    bio_ptr in(BIO_new_file(der, "rb"));
    req_ptr req(in ? d2i_X509_REQ_bio(in.get(), nullptr) : nullptr);
    if (!req) {
        CK_INFO("unable to load X509 request");
        return -31;
    }
    bio_ptr out(BIO_new_file(pem, "w"));
    if (!out || !PEM_write_bio_X509_REQ(out.get(), req.get()) || BIO_flush(out.get()) <= 0) {
        CK_INFO("unable to write X509 request");
        return -31;
    }
    return 0;
}

}  // extern "C"
