// Helpers in the manner of OpenSSL's command-line tools: keys, configuration modules, object
// identifiers, name and certificate print options, names, extensions and validity times.
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "certkit_ossl.h"
#include "ck_internal.h"

using namespace certkit;

namespace certkit {

// OpenSSL helpers shared by the signing code, written in the style of the command-line tools. They
// load configurations, PEM certificates and private keys, register the object identifiers a
// configuration declares, parse option lists and slash-separated subject names, copy request
// extensions into a certificate, set validity times and sign. Failures are logged through
// log_ssl_errors, which empties OpenSSL's error queue. Lookups that may properly find nothing
// clear the error they queued, so later logging does not report it. Raw pointers returned here
// belong to the caller, and the owning wrappers free them on early returns. bio_text copies what a
// memory BIO holds, or returns an empty string when it holds nothing.
std::string bio_text(BIO *b) {
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return (n > 0 && data) ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Pops entries until the queue is empty, so a later call reports only newer errors. Extra text is
// printed only when OpenSSL marks it as a string.
void log_ssl_errors() {
    unsigned long e;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    while ((e = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        CK_INFO("%s:%s:%d:%s:%s", buf, file ? file : "", line, func ? func : "",
                (flags & ERR_TXT_STRING) && data ? data : "");
    }
}

// A missing value is normal for callers, so the error NCONF_get_string queues for it is dropped.
const char *conf_str(CONF *conf, const char *section, const char *name) {
    const char *v = NCONF_get_string(conf, section, name);
    if (!v)
        ERR_clear_error();
    return v;
}

// The caller owns the returned CONF. conf_ptr frees it on the failure path, and release hands it
// over only on success.
CONF *load_conf_file(const char *path) {
    conf_ptr conf(NCONF_new(nullptr));
    long errline = -1;
    if (!conf)
        return nullptr;
    if (NCONF_load(conf.get(), path, &errline) <= 0) {
        // errline stays at or below zero when no line is to blame, for example when the file
        // cannot be opened.
        if (errline <= 0)
            CK_INFO("error loading the config file '%s'", path);
        else
            CK_INFO("error on line %ld of config file '%s'", errline, path);
        log_ssl_errors();
        return nullptr;
    }
    return conf.release();
}

bool ext_section_loads(CONF *conf, const char *section) {
    X509V3_CTX ctx;
    // A test context needs no certificate or request, so adding the section's extensions to
    // nothing only checks that the section parses.
    X509V3_set_ctx_test(&ctx);
    X509V3_set_nconf(&ctx, conf);
    if (X509V3_EXT_add_nconf(conf, &ctx, section, nullptr))
        return true;
    log_ssl_errors();
    return false;
}

// The caller owns the returned certificate. parse_fail is logged only when the file opens but
// holds no readable PEM certificate.
X509 *load_pem_cert(const char *path, const char *parse_fail) {
    bio_ptr in(BIO_new(BIO_s_file()));
    if (!in) {
        CK_INFO("Unable to load");
        return nullptr;
    }
    if (BIO_read_filename(in.get(), path) <= 0) {
        CK_INFO("Error opening %s", path);
        // An open failure is logged by name, and the queued OpenSSL error is discarded rather than
        // printed.
        ERR_clear_error();
        return nullptr;
    }
    X509 *x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (!x) {
        CK_INFO("%s", parse_fail);
        log_ssl_errors();
    }
    return x;
}

}  // namespace certkit

namespace {

// flag is set, or cleared for a "-" item. A non-zero mask clears a whole field before that, so one
// choice replaces another in the same field.
struct opt_name {
    const char *name;
    unsigned long flag;
    unsigned long mask;
};

// A mask of all ones makes the option replace every flag, so "oneline" or "RFC2253" fully resets
// the name options.
const opt_name kNameOpts[] = {
    {"compat", XN_FLAG_COMPAT, 0xffffffffL},
    {"esc_2253", ASN1_STRFLGS_ESC_2253, 0},
    {"esc_ctrl", ASN1_STRFLGS_ESC_CTRL, 0},
    {"esc_msb", ASN1_STRFLGS_ESC_MSB, 0},
    {"use_quote", ASN1_STRFLGS_ESC_QUOTE, 0},
    {"utf8", ASN1_STRFLGS_UTF8_CONVERT, 0},
    {"ignore_type", ASN1_STRFLGS_IGNORE_TYPE, 0},
    {"show_type", ASN1_STRFLGS_SHOW_TYPE, 0},
    {"dump_all", ASN1_STRFLGS_DUMP_ALL, 0},
    {"dump_nostr", ASN1_STRFLGS_DUMP_UNKNOWN, 0},
    {"dump_der", ASN1_STRFLGS_DUMP_DER, 0},
    {"compat", XN_FLAG_COMPAT, 0xffffffffL},
    {"sep_comma_plus", XN_FLAG_SEP_COMMA_PLUS, XN_FLAG_SEP_MASK},
    {"sep_comma_plus_space", XN_FLAG_SEP_CPLUS_SPC, XN_FLAG_SEP_MASK},
    {"sep_semi_plus_space", XN_FLAG_SEP_SPLUS_SPC, XN_FLAG_SEP_MASK},
    {"sep_multiline", XN_FLAG_SEP_MULTILINE, XN_FLAG_SEP_MASK},
    {"dn_rev", XN_FLAG_DN_REV, 0},
    {"nofname", XN_FLAG_FN_NONE, XN_FLAG_FN_MASK},
    {"sname", XN_FLAG_FN_SN, XN_FLAG_FN_MASK},
    {"lname", XN_FLAG_FN_LN, XN_FLAG_FN_MASK},
    {"align", XN_FLAG_FN_ALIGN, 0},
    {"oid", XN_FLAG_FN_OID, XN_FLAG_FN_MASK},
    {"space_eq", XN_FLAG_SPC_EQ, 0},
    {"dump_unknown", XN_FLAG_DUMP_UNKNOWN_FIELDS, 0},
    {"RFC2253", XN_FLAG_RFC2253, 0xffffffffL},
    {"oneline", XN_FLAG_ONELINE, 0xffffffffL},
    {"multiline", XN_FLAG_MULTILINE, 0xffffffffL},
    {"ca_default", XN_FLAG_MULTILINE, 0xffffffffL},
};

// What the ca command leaves out of a certificate dump by default.
constexpr unsigned long X509_FLAG_CA = X509_FLAG_NO_ISSUER | X509_FLAG_NO_PUBKEY | X509_FLAG_NO_HEADER | X509_FLAG_NO_VERSION;

// The ext_ rows clear only the unknown-extension bits, so choosing one keeps every other print
// flag.
const opt_name kCertOpts[] = {
    {"compatible", X509_FLAG_COMPAT, 0xffffffffl},
    {"ca_default", X509_FLAG_CA, 0xffffffffl},
    {"no_header", X509_FLAG_NO_HEADER, 0},
    {"no_version", X509_FLAG_NO_VERSION, 0},
    {"no_serial", X509_FLAG_NO_SERIAL, 0},
    {"no_signame", X509_FLAG_NO_SIGNAME, 0},
    {"no_validity", X509_FLAG_NO_VALIDITY, 0},
    {"no_subject", X509_FLAG_NO_SUBJECT, 0},
    {"no_issuer", X509_FLAG_NO_ISSUER, 0},
    {"no_pubkey", X509_FLAG_NO_PUBKEY, 0},
    {"no_extensions", X509_FLAG_NO_EXTENSIONS, 0},
    {"no_sigdump", X509_FLAG_NO_SIGDUMP, 0},
    {"no_aux", X509_FLAG_NO_AUX, 0},
    {"no_attributes", X509_FLAG_NO_ATTRIBUTES, 0},
    {"ext_default", X509V3_EXT_DEFAULT, X509V3_EXT_UNKNOWN_MASK},
    {"ext_error", X509V3_EXT_ERROR_UNKNOWN, X509V3_EXT_UNKNOWN_MASK},
    {"ext_parse", X509V3_EXT_PARSE_UNKNOWN, X509V3_EXT_UNKNOWN_MASK},
    {"ext_dump", X509V3_EXT_DUMP_UNKNOWN, X509V3_EXT_UNKNOWN_MASK},
};

// Parses a comma-separated option list ("a,-b,c"), as the command-line tools do.
bool set_multi_opts(unsigned long *flags, const char *arg, const opt_name *tbl, size_t n) {
    if (!flags || !arg)
        return false;
    std::string all(arg);
    size_t start = 0;
    bool ok = true;
    // The <= bound lets an empty last item be processed: "a," yields "a" and then "". No row is
    // named "", so the call returns false; an empty arg fails the same way.
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(start, end - start);
        start = end + 1;
        bool neg = false;
        std::string nm = item;
        if (!nm.empty() && (nm[0] == '-' || nm[0] == '+')) {
            neg = nm[0] == '-';
            nm.erase(0, 1);
        }
        bool found = false;
        // strcasecmp makes names case-blind, and the first row with a matching name wins.
        for (size_t i = 0; i < n; ++i) {
            if (strcasecmp(nm.c_str(), tbl[i].name) != 0)
                continue;
            // The mask is applied even to a "-" item. With flags 0, "oneline" clears every bit and
            // then sets XN_FLAG_ONELINE, while "-sname" clears the field-name bits and leaves none
            // of them set.
            if (tbl[i].mask)
                *flags &= ~tbl[i].mask;
            if (neg)
                *flags &= ~tbl[i].flag;
            else
                *flags |= tbl[i].flag;
            found = true;
            break;
        }
        // An unknown name does not stop the loop: the items before and after it still change
        // flags, and only the result turns false.
        if (!found)
            ok = false;
    }
    return ok;
}

// Set by app_RAND_load_conf and cleared by app_RAND_write, so each successful load is followed by
// at most one write.
std::string g_rand_file;

}  // namespace

extern "C" {

// The BIO is ignored; errors go to the log like everywhere else in this code.
void certkit_print_errors(BIO *) { log_ssl_errors(); }

// OpenSSL asks for a pass phrase only when the key is encrypted, so an empty pass fails only for
// encrypted keys.
int password_callback(char *buf, int bufsiz, int, void *cb_data) {
    const char *pass = static_cast<const char *>(cb_data);
    if (!buf || bufsiz <= 0 || !pass || !*pass)
        return -1;  // no terminal prompt: no pass phrase is a failure
    int len = static_cast<int>(strlen(pass));
    // Longer pass phrases are cut to bufsiz, and no terminating NUL is written; OpenSSL uses the
    // returned length.
    if (len > bufsiz)
        len = bufsiz;
    memcpy(buf, pass, static_cast<size_t>(len));
    return len;
}

EVP_PKEY *load_key(const char *file, const char *pass, const char *desc) {
    if (!file) {
        CK_INFO("no keyfile specified");
        return nullptr;
    }
    bio_ptr in(BIO_new(BIO_s_file()));
    if (!in) {
        CK_INFO("%d BIO_new failed", __LINE__);
        return nullptr;
    }
    if (BIO_read_filename(in.get(), file) <= 0) {
        CK_INFO("Error opening %s %s", desc ? desc : "key", file);
        log_ssl_errors();
        return nullptr;
    }
    // A null pass becomes "", which password_callback rejects. The caller owns the returned key.
    EVP_PKEY *pkey =
        PEM_read_bio_PrivateKey(in.get(), nullptr, password_callback, const_cast<char *>(pass ? pass : ""));
    if (!pkey) {
        CK_INFO("unable to load %s", desc ? desc : "key");
        log_ssl_errors();
    }
    return pkey;
}

// Always returns 1. *out is md unless the key reports a mandatory default digest of none.
static int sign_md_arg(EVP_PKEY *pkey, const EVP_MD *md, const EVP_MD **out) {
    int nid = 0;
    // A key whose default digest is mandatory and names none (Ed25519 and kin) takes no digest.
    if (EVP_PKEY_get_default_digest_nid(pkey, &nid) == 2 && nid == NID_undef)
        md = nullptr;
    *out = md;
    return 1;
}

// Returns 1 or 0 instead of X509_sign's signature length. sign_md_arg may replace md with null for
// keys that take no digest.
int do_X509_sign(X509 *x, EVP_PKEY *pkey, const EVP_MD *md) {
    if (!x || !pkey)
        return 0;
    const EVP_MD *use = md;
    sign_md_arg(pkey, md, &use);
    return X509_sign(x, pkey, use) > 0 ? 1 : 0;
}

int do_X509_REQ_sign(X509_REQ *x, EVP_PKEY *pkey, const EVP_MD *md) {
    if (!x || !pkey)
        return 0;
    const EVP_MD *use = md;
    sign_md_arg(pkey, md, &use);
    return X509_REQ_sign(x, pkey, use) > 0 ? 1 : 0;
}

int load_config(CONF *conf) {
    if (!conf)
        return 1;
    if (CONF_modules_load(conf, nullptr, 0) <= 0) {
        CK_INFO("Error configuring OpenSSL");
        log_ssl_errors();
        return 0;
    }
    return 1;
}

int add_oid_section(CONF *conf) {
    if (!conf)
        return 0;
    // oid_section is looked up in the default section; its absence is success. In ca.conf it names
    // new_oids.
    const char *p = NCONF_get_string(conf, nullptr, "oid_section");
    if (!p) {
        ERR_clear_error();
        return 1;
    }
    STACK_OF(CONF_VALUE) *sktmp = NCONF_get_section(conf, p);
    // A section name that does not exist in the file is a failure.
    if (!sktmp) {
        CK_INFO("problem loading oid section %s", p);
        return 0;
    }
    for (int i = 0; i < sk_CONF_VALUE_num(sktmp); ++i) {
        CONF_VALUE *cnf = sk_CONF_VALUE_value(sktmp, i);
        if (OBJ_sn2nid(cnf->name) != NID_undef || OBJ_ln2nid(cnf->name) != NID_undef)
            continue;  // registered by an earlier run of this process
        // Each entry's name is used as both the short and the long name. The value is the dotted
        // identifier, for example tsa_policy1 = 1.2.3.4.1.
        if (OBJ_create(cnf->value, cnf->name, cnf->name) == NID_undef) {
            CK_INFO("problem creating object %s=%s", cnf->name, cnf->value);
            return 0;
        }
    }
    return 1;
}

int app_RAND_load_conf(CONF *c, const char *section) {
    // A missing RANDFILE entry, or no configuration at all, counts as success and leaves
    // g_rand_file unchanged.
    const char *randfile = c ? NCONF_get_string(c, section, "RANDFILE") : nullptr;
    if (!randfile) {
        ERR_clear_error();
        return 1;
    }
    // -1 reads the whole file. Only after a successful load is the path remembered for
    // app_RAND_write.
    if (RAND_load_file(randfile, -1) < 0) {
        CK_INFO("Can't load %s into RNG", randfile);
        log_ssl_errors();
        return 0;
    }
    g_rand_file = randfile;
    return 1;
}

void app_RAND_write(void) {
    if (g_rand_file.empty())
        return;
    if (RAND_write_file(g_rand_file.c_str()) == -1) {
        CK_INFO("Cannot write random bytes:");
        log_ssl_errors();
    }
    // Cleared even when the write fails, so the file is written at most once per load.
    g_rand_file.clear();
}

int set_name_ex(unsigned long *flags, const char *arg) {
    if (!set_multi_opts(flags, arg, kNameOpts, sizeof kNameOpts / sizeof kNameOpts[0]))
        return 0;
    // Any choice other than plain compat that names no separator gets comma-plus-space. With flags
    // 0, "esc_2253" ends as ESC_2253 | XN_FLAG_SEP_CPLUS_SPC.
    if (*flags != XN_FLAG_COMPAT && (*flags & XN_FLAG_SEP_MASK) == 0)
        *flags |= XN_FLAG_SEP_CPLUS_SPC;
    return 1;
}

int set_cert_ex(unsigned long *flags, const char *arg) {
    return set_multi_opts(flags, arg, kCertOpts, sizeof kCertOpts / sizeof kCertOpts[0]) ? 1 : 0;
}

// Parses "/type=value/type=value". A backslash takes the next character literally, and with
// canmulti a '+' joins the next pair to the same RDN. "/CN=a+OU=b/O=c" gives the RDNs {CN=a, OU=b}
// and {O=c}. The caller owns the result.
X509_NAME *parse_name(const char *cp, int chtype, int canmulti) {
    if (!cp)
        return nullptr;
    // cp is advanced past the leading slash here, whether or not it matched.
    if (*cp++ != '/') {
        CK_INFO("Subject does not start with '/'.");
        return nullptr;
    }
    name_ptr n(X509_NAME_new());
    std::string work(strlen(cp) + 1, '\0');
    int nextismulti = 0;
    int count = 0;
    while (*cp) {
        ++count;
        int ismulti = nextismulti;
        nextismulti = 0;
        std::string typestr, valstr;
        while (*cp && *cp != '=') {
            if (*cp == '\\' && *++cp == '\0') {
                CK_INFO("escape character at end of string");
                return nullptr;
            }
            typestr += *cp++;
        }
        // A type with no '=' after it reaches the end of the string and fails the whole parse.
        if (*cp == '\0') {
            CK_INFO("end of string encountered while processing type of subject name element #%d", count);
            return nullptr;
        }
        ++cp;
        while (*cp) {
            if (canmulti && *cp == '+') {
                nextismulti = 1;
                break;
            }
            if (*cp == '/')
                break;
            if (*cp == '\\' && *++cp == '\0') {
                CK_INFO("escape character at end of string");
                return nullptr;
            }
            valstr += *cp++;
        }
        // Steps over the '/' or '+' that ended the value.
        if (*cp)
            ++cp;
        int nid = OBJ_txt2nid(typestr.c_str());
        if (nid == NID_undef) {
            CK_INFO("Subject Attribute %s has no known NID, skipped", typestr.c_str());
            // Unknown types and empty values are logged and skipped; they do not fail the parse.
            continue;
        }
        if (valstr.empty()) {
            CK_INFO("No value provided for Subject Attribute %s, skipped", typestr.c_str());
            continue;
        }
        // Set 0 starts a new RDN, while -1 adds the entry to the last one, which gives '+' its
        // joining effect.
        if (!X509_NAME_add_entry_by_NID(n.get(), nid, chtype, reinterpret_cast<const unsigned char *>(valstr.c_str()),
                                        -1, -1, ismulti ? -1 : 0))
            return nullptr;
    }
    return n.release();
}

int copy_extensions(X509 *x, X509_REQ *req, int mode) {
    // mode 0 copies nothing. mode 1 adds only extensions the certificate lacks. Any other mode
    // deletes every copy the certificate already has and then adds the request's.
    if (!x || !req || mode == 0)
        return 1;
    STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req);
    int ret = 1;
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION *ext = sk_X509_EXTENSION_value(exts, i);
        ASN1_OBJECT *obj = X509_EXTENSION_get_object(ext);
        int idx = X509_get_ext_by_OBJ(x, obj, -1);
        if (idx != -1) {
            if (mode == 1)  // copy: keep what the certificate has
                continue;
            do {
                X509_EXTENSION_free(X509_delete_ext(x, idx));
                idx = X509_get_ext_by_OBJ(x, obj, -1);
            } while (idx != -1);
        }
        if (!X509_add_ext(x, ext, -1)) {
            ret = 0;
            break;
        }
    }
    // The stack from X509_REQ_get_extensions belongs to this function; X509_add_ext stores copies,
    // so all of it is freed here.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return ret;
}

int set_cert_times(X509 *x, const char *startdate, const char *enddate, int days) {
    if (!x)
        return 0;
    // A null startdate or "today" means now; any other text must be a valid ASN.1 time.
    if (!startdate || strcmp(startdate, "today") == 0) {
        if (!X509_gmtime_adj(X509_getm_notBefore(x), 0))
            return 0;
    } else if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(x), startdate)) {
        return 0;
    }
    // Without enddate, days count from the current time, not from startdate: days 30 ends thirty
    // days from now.
    if (!enddate) {
        if (!X509_time_adj_ex(X509_getm_notAfter(x), days, 0, nullptr))
            return 0;
    } else if (!ASN1_TIME_set_string_X509(X509_getm_notAfter(x), enddate)) {
        return 0;
    }
    return 1;
}

void print_name(BIO *out, const char *title, const X509_NAME *nm, unsigned long flags) {
    if (!out || !nm)
        return;
    if (title)
        BIO_puts(out, title);
    // With the multiline separator, the name starts on its own line, indented by four spaces.
    if ((flags & XN_FLAG_SEP_MASK) == XN_FLAG_SEP_MULTILINE) {
        BIO_puts(out, "\n");
        X509_NAME_print_ex(out, nm, 4, flags);
    } else {
        X509_NAME_print_ex(out, nm, 0, flags);
    }
    BIO_puts(out, "\n");
}

int pkey_ctrl_string(EVP_PKEY_CTX *ctx, const char *value) {
    if (!ctx || !value)
        return -1;
    std::string v(value);
    size_t colon = v.find(':');
    // "rsa_keygen_bits:2048" passes type "rsa_keygen_bits" and value "2048"; text without a colon
    // passes a null value.
    if (colon == std::string::npos)
        return EVP_PKEY_CTX_ctrl_str(ctx, v.c_str(), nullptr);
    return EVP_PKEY_CTX_ctrl_str(ctx, v.substr(0, colon).c_str(), v.c_str() + colon + 1);
}

EVP_PKEY_CTX *init_gen_str(const char *algname, int do_param) {
    if (!algname) {
        CK_INFO("Algorithm already set!");
        return nullptr;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, algname, nullptr);
    if (!ctx) {
        CK_INFO("Algorithm %s not found", algname);
        return nullptr;
    }
    // do_param chooses parameter generation instead of key generation. On success the caller owns
    // ctx; on failure it is freed here.
    int rc = do_param ? EVP_PKEY_paramgen_init(ctx) : EVP_PKEY_keygen_init(ctx);
    if (rc <= 0) {
        CK_INFO("Error initializing %s context", algname);
        log_ssl_errors();
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // extern "C"
