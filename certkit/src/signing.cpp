// Signing one certificate request with the local CA, non-interactively, with the database and serial
// store of the CA directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "certkit_ossl.h"
#include "ck_internal.h"

using namespace certkit;

namespace {

// Set after the first successful add_oid_section call, so the configuration's OID section is
// registered only once per process. A later call with a different configuration file does not
// register that file's OIDs.
bool g_oids_registered = false;

struct ca_db_deleter {
    // Lets ca_db_ptr release a loaded index through free_index, so every early return in
    // sign_request after load_index frees the database.
    void operator()(CA_DB *db) const noexcept { free_index(db); }
};
using ca_db_ptr = std::unique_ptr<CA_DB, ca_db_deleter>;

// Cleans up what every signing leaves in OpenSSL's process-wide state.
struct signing_epilogue {
    // sign_request declares this object as its first local, so this destructor runs after all the
    // other locals are destroyed, on success and on every early return.
    ~signing_epilogue() {
        CONF_modules_unload(0);
        app_RAND_write();
    }
};

// ASN.1 string types the ca command refuses in a subject field.
bool check_subject_strings(X509_NAME *name) {
    // Entries are checked in order, and the first offending entry ends the scan with false. An
    // email entry passes only as IA5STRING and skips the checks below.
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY *ne = X509_NAME_get_entry(name, i);
        ASN1_STRING *str = X509_NAME_ENTRY_get_data(ne);
        ASN1_OBJECT *obj = X509_NAME_ENTRY_get_object(ne);
        if (OBJ_obj2nid(obj) == NID_pkcs9_emailAddress) {
            if (ASN1_STRING_type(str) != V_ASN1_IA5STRING) {
                CK_INFO("\nemailAddress type needs to be of type IA5STRING\n");
                return false;
            }
            continue;
        }
        // BMP and UTF8 strings can hold any character, so only the narrower declared types are
        // checked against their content.
        int type = ASN1_STRING_type(str);
        if (type == V_ASN1_BMPSTRING || type == V_ASN1_UTF8STRING)
            continue;
        // ASN1_PRINTABLE_type gives the narrowest of PrintableString, IA5String and T61String that
        // can hold the bytes. A mismatch means the declared type cannot carry the content. For
        // example, a PrintableString containing '@' classifies as IA5 and is refused.
        int j = ASN1_PRINTABLE_type(ASN1_STRING_get0_data(str), ASN1_STRING_length(str));
        if ((j == V_ASN1_T61STRING && type != V_ASN1_T61STRING) ||
            (j == V_ASN1_IA5STRING && type == V_ASN1_PRINTABLESTRING)) {
            CK_INFO("\nThe string contains characters that are illegal for the ASN.1 type");
            return false;
        }
    }
    return true;
}

// Builds the certificate's subject in the order of the policy section.
bool apply_policy(STACK_OF(CONF_VALUE) *policy, X509_NAME *name, X509_NAME *ca_subject, X509_NAME *out) {
    // Each policy line pairs a field name with optional, supplied or match. The output subject is
    // built field by field in policy order, so request fields the policy does not name are left
    // out.
    for (int i = 0; i < sk_CONF_VALUE_num(policy); ++i) {
        CONF_VALUE *cv = sk_CONF_VALUE_value(policy, i);
        int nid = OBJ_txt2nid(cv->name);
        if (nid == NID_undef) {
            CK_INFO("%s:unknown object type in 'policy' configuration", cv->name);
            return false;
        }
        bool optional = strcmp(cv->value, "optional") == 0;
        bool supplied = strcmp(cv->value, "supplied") == 0;
        bool match = strcmp(cv->value, "match") == 0;
        if (!optional && !supplied && !match) {
            CK_INFO("%s:invalid type in 'policy' configuration", cv->value);
            return false;
        }
        // last holds the index of the previous hit, so each lookup continues after it. Every
        // occurrence of the field is copied; a request with two OU entries gives two OU entries in
        // the output.
        int last = -1;
        for (;;) {
            int j = X509_NAME_get_index_by_NID(name, nid, last);
            X509_NAME_ENTRY *push = nullptr;
            // A miss after at least one hit (last != -1) only means all occurrences are done. A
            // miss on the first lookup fails for supplied and match and is skipped for optional.
            if (j < 0) {
                if (last != -1)
                    break;
                if (supplied) {
                    CK_INFO("The %s field needed to be supplied and was missing", cv->name);
                    return false;
                }
                if (match) {
                    CK_INFO("The mandatory %s field was missing", cv->name);
                    return false;
                }
                break;
            }
            X509_NAME_ENTRY *tne = X509_NAME_get_entry(name, j);
            last = j;
            if (match) {
                // Every occurrence in the request is compared with the first occurrence in the CA
                // subject. ASN1_STRING_cmp also compares the string type, so a UTF8String and a
                // PrintableString with the same text count as different.
                int k = X509_NAME_get_index_by_NID(ca_subject, nid, -1);
                if (k < 0) {
                    CK_INFO("The %s field does not exist in the CA certificate, the 'policy' is misconfigured",
                            cv->name);
                    return false;
                }
                X509_NAME_ENTRY *cane = X509_NAME_get_entry(ca_subject, k);
                if (ASN1_STRING_cmp(X509_NAME_ENTRY_get_data(cane), X509_NAME_ENTRY_get_data(tne)) != 0) {
                    CK_INFO("The %s field needed to be the same in the\nCA certificate (%s) and the request (%s)",
                            cv->name, reinterpret_cast<const char *>(ASN1_STRING_get0_data(X509_NAME_ENTRY_get_data(cane))),
                            reinterpret_cast<const char *>(ASN1_STRING_get0_data(X509_NAME_ENTRY_get_data(tne))));
                    return false;
                }
            }
            push = tne;
            // X509_NAME_add_entry stores a copy of the entry, so the request's name keeps
            // ownership of tne. Appending at -1 preserves policy order.
            if (!X509_NAME_add_entry(out, push, -1, 0))
                return false;
        }
    }
    return true;
}

// Gives the uppercase hex used as the database serial column, for example "1000" for 4096. An
// empty or zero serial gives "00". An empty result means the conversion failed, and the caller
// treats that as failure.
std::string serial_hex(const ASN1_INTEGER *serial) {
    if (ASN1_STRING_length(serial) == 0)
        return "00";
    bn_ptr bn(ASN1_INTEGER_to_BN(serial, nullptr));
    char *hex = bn ? BN_bn2hex(bn.get()) : nullptr;
    if (!hex)
        return {};
    std::string s = hex;
    OPENSSL_free(hex);
    if (s == "0")
        s = "00";
    return s;
}

// Logs the database row that clashed. The first letter of the type column picks the label, and any
// absent column prints as "undef". The revocation date is shown only for 'R' rows.
void report_row(char **row) {
    const char *type = "\ninvalid type, Data base error\n";
    if (row[DB_type][0] == 'E')
        type = "Expired";
    else if (row[DB_type][0] == 'R')
        type = "Revoked";
    else if (row[DB_type][0] == 'V')
        type = "Valid";
    auto undef = [](const char *s) { return s ? s : "undef"; };
    CK_INFO("The matching entry has the following details");
    CK_INFO("Type          :%s", type);
    if (row[DB_type][0] == 'R')
        CK_INFO("Was revoked on:%s", undef(row[DB_rev_date]));
    CK_INFO("Expires on    :%s", undef(row[DB_exp_date]));
    CK_INFO("Serial Number :%s", undef(row[DB_serial]));
    CK_INFO("File name     :%s", undef(row[DB_file]));
    CK_INFO("Subject Name  :%s", undef(row[DB_name]));
}

// Removes the output file of a signing that issued nothing.
// Issuing a certificate (next serial, database row, certificate file) is one critical section across
// processes: an exclusive lock on "issue.lock" beside the CA database, held until the guard ends.
class issue_lock {
  public:
    // The lock file sits in the database's directory, or in "." when the path has no slash;
    // "/etc/ca/index.txt" gives "/etc/ca/issue.lock". O_NOFOLLOW refuses a symlink at that path,
    // and mode 0600 applies only when the file is created.
    explicit issue_lock(const std::string &dbfile) {
        const size_t slash = dbfile.rfind('/');
        const std::string path =
            (slash == std::string::npos ? std::string(".") : dbfile.substr(0, slash)) + "/issue.lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            CK_INFO("Unable to open the lock file %s: %s", path.c_str(), strerror(errno));
            return;
        }
        int rc;
        // The wait is restarted when a signal interrupts it. Any other error closes the
        // descriptor, so held() reports false and sign_request stops.
        while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            CK_INFO("Unable to lock %s: %s", path.c_str(), strerror(errno));
            close(fd_);
            fd_ = -1;
        }
    }
    ~issue_lock() {
        if (fd_ >= 0)
            close(fd_);  // releases the lock
    }
    // Copying is deleted, so one descriptor belongs to exactly one guard and is closed exactly
    // once.
    issue_lock(const issue_lock &) = delete;
    issue_lock &operator=(const issue_lock &) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// On destruction, unlinks path unless keep was set. sign_request sets keep only as its final step,
// so every failure after the output file is created leaves no file behind.
struct output_guard {
    std::string path;
    bool keep = false;
    ~output_guard() {
        if (!keep && !path.empty())
            unlink(path.c_str());
    }
};

// Returns 0 once the certificate is written and the serial and database files are rotated, and -1
// otherwise. Configuration, CA key and CA certificate are checked before the lock is taken. The
// database and serial are read only under the lock, so two processes cannot hand out the same
// serial.
int sign_request(const char *reqfile, const char *conffile, const char *cakey, const char *pass, const char *certfile) {
    if (!reqfile || !conffile || !certfile) {
        CK_INFO("Path is NULL");
        return -1;
    }
    signing_epilogue epilogue;
    CK_INFO("Using configuration from %s", conffile);
    conf_ptr conf(load_conf_file(conffile));
    if (!conf)
        return -1;
    if (!load_config(conf.get()))
        return -1;
    if (!g_oids_registered) {
        if (!add_oid_section(conf.get()))
            return -1;
        g_oids_registered = true;
    }
    // All further CA settings come from the section that ca::default_ca names.
    const char *section = conf_str(conf.get(), "ca", "default_ca");
    if (!section) {
        CK_INFO("could not found ca::default_ca");
        return -1;
    }
    app_RAND_load_conf(conf.get(), "ca");
    if (const char *mask = conf_str(conf.get(), section, "string_mask")) {
        if (!ASN1_STRING_set_default_mask_asc(mask)) {
            CK_INFO("Invalid global string mask setting %s", mask);
            return -1;
        }
    }
    // "utf8" only matters for subjects typed in by hand; requests bring their own encodings.
    DB_ATTR db_attr;
    // Subjects count as unique unless the section sets unique_subject, whose parsed value then
    // replaces the default.
    db_attr.unique_subject = 1;
    if (const char *us = conf_str(conf.get(), section, "unique_subject")) {
        db_attr.unique_subject = parse_yesno(us, 1);
        CK_DBG("DEBUG: configured unique_subject is %d", db_attr.unique_subject);
    } else {
        CK_DBG("DEBUG: unique_subject undefined");
    }
    // A key path given by the caller takes precedence over the section's private_key.
    const char *keyfile = cakey ? cakey : conf_str(conf.get(), section, "private_key");
    if (!keyfile) {
        CK_INFO("Unable to find private key");
        return -1;
    }
    pkey_ptr pkey(load_key(keyfile, pass, "CA private key"));
    if (!pkey)
        return -1;
    const char *certpath = conf_str(conf.get(), section, "certificate");
    if (!certpath) {
        CK_INFO("No certificate defined in config file");
        return -1;
    }
    x509_ptr cacert(load_pem_cert(certpath, "Unable to load x509 cert"));
    if (!cacert)
        return -1;
    if (!X509_check_private_key(cacert.get(), pkey.get())) {
        CK_INFO("CA certificate and CA private key do not match");
        // Clears the mismatch errors from the OpenSSL queue so they do not appear in a later error
        // report.
        ERR_clear_error();
        return -1;
    }
    CK_INFO("CA certificate and CA private key matched");
    // When preserve is nonzero, the request subject is copied unchanged instead of being rebuilt
    // through the policy.
    int preserve = parse_yesno(conf_str(conf.get(), section, "preserve"), 0);
    unsigned long nameopt = 0, certopt = 0;
    if (const char *f = conf_str(conf.get(), section, "name_opt")) {
        if (!set_name_ex(&nameopt, f)) {
            CK_INFO("Invalid name options: \"%s\"", f);
            return -1;
        }
    } else {
        nameopt = XN_FLAG_ONELINE;
    }
    if (const char *f = conf_str(conf.get(), section, "cert_opt")) {
        if (!set_cert_ex(&certopt, f)) {
            CK_INFO("Invalid certificate options: \"%s\"", f);
            return -1;
        }
    }
    const char *outdir = conf_str(conf.get(), section, "new_certs_dir");
    if (!outdir) {
        CK_INFO("there needs to be defined a directory for new certificate to be placed in");
        return -1;
    }
    // new_certs_dir must be readable, writable and searchable, although the certificate itself is
    // written to certfile.
    if (access(outdir, R_OK | W_OK | X_OK) != 0) {
        CK_INFO("I am unable to access the %s directory", outdir);
        return -1;
    }
    const char *dbfile = conf_str(conf.get(), section, "database");
    if (!dbfile) {
        CK_INFO("No database found in config file");
        return -1;
    }
    // From here on, nobody else reads or writes the database and the serial until this one is issued.
    issue_lock lock(dbfile);
    if (!lock.held())
        return -1;
    // The index is loaded under the lock, so the in-memory rows match the file that save_index
    // later replaces.
    ca_db_ptr db(load_index(dbfile, &db_attr));
    if (!db) {
        CK_INFO("Database is NULL");
        return -1;
    }
    if (certkit_check_index(db.get()) != 0)
        return -1;
    if (!index_index(db.get())) {
        CK_INFO("Index_index failed");
        return -1;
    }

    // The output file is created now; it is removed again unless a certificate goes into it.
    output_guard guard{certfile};
    bio_ptr out(BIO_new_file(certfile, "w"));
    if (!out)
        return -1;
    const char *md_name = conf_str(conf.get(), section, "default_md");
    if (!md_name) {
        CK_INFO("No default_md in config file");
        return -1;
    }
    const EVP_MD *dgst = nullptr;
    // "default" asks the CA key for its preferred digest, whose name is read into the 80-byte
    // buffer.
    if (strcmp(md_name, "default") == 0) {
        char def[80];
        if (EVP_PKEY_get_default_digest_name(pkey.get(), def, sizeof def) <= 0) {
            CK_INFO("no default digest");
            return -1;
        }
        dgst = EVP_get_digestbyname(def);
    } else {
        dgst = EVP_get_digestbyname(md_name);
    }
    if (!dgst) {
        CK_INFO("%s is an unsupported message digest type", md_name);
        return -1;
    }
    const char *policy = conf_str(conf.get(), section, "policy");
    if (!policy) {
        CK_INFO("Policy Error");
        return -1;
    }
    CK_INFO("policy is %s", policy);
    const char *serialfile = conf_str(conf.get(), section, "serial");
    if (!serialfile) {
        CK_INFO("Error");
        return -1;
    }
    const char *extensions = conf_str(conf.get(), section, "x509_extensions");
    // The extension section is test-loaded here, so a bad section fails before the request is even
    // read.
    if (extensions && !ext_section_loads(conf.get(), extensions)) {
        CK_INFO("Error Loading extension section %s", extensions);
        return -1;
    }
    // This value becomes the certificate's serial. It is incremented and saved only after the
    // database row is in place.
    bn_ptr serial(load_serial(serialfile, 1, nullptr));
    if (!serial) {
        CK_INFO("error while loading serial number");
        return -1;
    }
    // Zero is logged as "00", matching serial_hex, rather than BN_bn2hex's "0".
    if (BN_is_zero(serial.get())) {
        CK_INFO("next serial number is 00");
    } else {
        char *hex = BN_bn2hex(serial.get());
        CK_INFO("next serial number is %s", hex ? hex : "");
        OPENSSL_free(hex);
    }
    STACK_OF(CONF_VALUE) *attribs = NCONF_get_section(conf.get(), policy);
    if (!attribs) {
        CK_INFO("unable to find 'section' for %s", policy);
        return -1;
    }

    bio_ptr rin(BIO_new_file(reqfile, "r"));
    req_ptr req(rin ? PEM_read_bio_X509_REQ(rin.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!req) {
        CK_INFO("Error reading certificate request in %s", reqfile);
        return -1;
    }
    {
        bio_ptr mem(BIO_new(BIO_s_mem()));
        // The parsed request is printed to the log before any check, so the operator sees what is
        // being signed.
        if (mem && X509_REQ_print_ex(mem.get(), req.get(), nameopt, X509_FLAG_COMPAT) > 0)
            CK_INFO("%s", bio_text(mem.get()).c_str());
    }
    auto fail = [] {
        CK_INFO("Unable to certify the certificate");
        return -1;
    };
    CK_INFO("Check that the request matches the signature");
    // The key is owned by req and not freed here; X509_set_pubkey below stores it in the
    // certificate separately.
    EVP_PKEY *reqkey = X509_REQ_get0_pubkey(req.get());
    if (!reqkey) {
        CK_INFO("error unpacking public key");
        return fail();
    }
    // X509_REQ_verify returns 1 for a valid signature, 0 for a mismatch and a negative value for
    // an error.
    int v = X509_REQ_verify(req.get(), reqkey);
    if (v < 0) {
        CK_INFO("Signature verification problems....");
        log_ssl_errors();
        return fail();
    }
    if (v == 0) {
        CK_INFO("Signature did not match the certificate request");
        log_ssl_errors();
        return fail();
    }
    CK_INFO("Signature ok");
    X509_NAME *reqname = X509_REQ_get_subject_name(req.get());
    if (!check_subject_strings(reqname))
        return fail();
    name_ptr subject(X509_NAME_new());
    X509_NAME *casubject = X509_get_subject_name(cacert.get());
    if (preserve) {
        // reset frees the empty name created above. If X509_NAME_dup fails, subject is null and
        // the check below fails the signing.
        subject.reset(X509_NAME_dup(reqname));
    } else if (!subject || !apply_policy(attribs, reqname, casubject, subject.get())) {
        return fail();
    }
    if (!subject)
        return fail();
    CK_INFO("Everything appears to be ok, creating and signing the certificate");
    // The subject goes into the certificate and the database without email addresses.
    for (int i = X509_NAME_entry_count(subject.get()) - 1; i >= 0; --i) {
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject.get(), i))) == NID_pkcs9_emailAddress)
            X509_NAME_ENTRY_free(X509_NAME_delete_entry(subject.get(), i));
    }
    x509_ptr x(X509_new());
    // X.509 version value 2 means a v3 certificate. The issuer is the CA's subject, the validity
    // comes from set_cert_times with kCertDays, and the public key is the request's.
    if (!x || !X509_set_version(x.get(), 2) || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) ||
        !X509_set_issuer_name(x.get(), casubject) || !set_cert_times(x.get(), nullptr, nullptr, static_cast<int>(kCertDays)) ||
        !X509_set_subject_name(x.get(), subject.get()) || !X509_set_pubkey(x.get(), reqkey))
        return fail();
    if (extensions) {
        X509V3_CTX ctx;
        // The context names the CA certificate as issuer, the new certificate as subject and the
        // request as source. X509V3_set_nconf lets extension values refer to other sections of the
        // configuration.
        X509V3_set_ctx(&ctx, cacert.get(), x.get(), req.get(), nullptr, 0);
        X509V3_set_nconf(&ctx, conf.get());
        if (!X509V3_EXT_add_nconf(conf.get(), &ctx, extensions, x.get())) {
            CK_INFO("ERROR: adding extensions in section %s", extensions);
            log_ssl_errors();
            return fail();
        }
        CK_INFO("Successfully added extensions from config");
    }

    CK_INFO("The subject name appears to be ok, checking data base for clashes");
    // There are DB_NUMBER + 1 slots, and the last stays null as the row terminator. row_guard
    // frees whatever strings row still owns at return; pointers moved into the database are nulled
    // first.
    std::vector<char *> row(DB_NUMBER + 1, nullptr);
    struct row_guard {
        std::vector<char *> &r;
        ~row_guard() {
            for (char *p : r)
                OPENSSL_free(p);
        }
    } rg{row};
    {
        char *oneline = X509_NAME_oneline(subject.get(), nullptr, 0);
        std::string sn = serial_hex(X509_get0_serialNumber(x.get()));
        if (!oneline || sn.empty()) {
            OPENSSL_free(oneline);
            return fail();
        }
        // An empty subject uses the serial as its name, so the name column is never empty. For
        // example, an empty subject with serial 1A gives name "1A".
        row[DB_name] = (oneline[0] == '\0') ? OPENSSL_strdup(sn.c_str()) : OPENSSL_strdup(oneline);
        OPENSSL_free(oneline);
        row[DB_serial] = OPENSSL_strdup(sn.c_str());
    }
    if (!row[DB_name] || !row[DB_serial])
        return fail();
    if (db->attributes.unique_subject) {
        // The lookup uses the name index that index_index built. A hit is logged together with the
        // existing row.
        char **rrow = TXT_DB_get_by_index(db->db, DB_name, row.data());
        if (rrow) {
            CK_INFO("ERROR:There is already a certificate for %s", row[DB_name]);
            report_row(rrow);
        }
    }
    if (char **rrow = TXT_DB_get_by_index(db->db, DB_serial, row.data())) {
        // A second certificate with the same serial would make both ambiguous: refuse it.
        CK_INFO("ERROR:Serial number %s has already been issued,", row[DB_serial]);
        CK_INFO("check the database/serial_file for corruption");
        report_row(rrow);
        return fail();
    }
    {
        CK_INFO("Certificate Details:");
        bio_ptr mem(BIO_new(BIO_s_mem()));
        if (mem && X509_print_ex(mem.get(), x.get(), nameopt, certopt) > 0)
            CK_INFO("%s", bio_text(mem.get()).c_str());
        bio_ptr tm(BIO_new(BIO_s_mem()));
        if (tm && ASN1_TIME_print(tm.get(), X509_get0_notAfter(x.get())))
            CK_INFO("Certificate is to be certified until %s (%ld days)", bio_text(tm.get()).c_str(), kCertDays);
    }
    // If the request key lacks domain parameters that the CA key has, they are copied in before
    // signing.
    if (EVP_PKEY_missing_parameters(X509_get0_pubkey(x.get())) && !EVP_PKEY_missing_parameters(pkey.get()))
        EVP_PKEY_copy_parameters(X509_get0_pubkey(x.get()), pkey.get());
    if (!do_X509_sign(x.get(), pkey.get(), dgst)) {
        log_ssl_errors();
        return fail();
    }
    {
        const ASN1_TIME *tm = X509_get0_notAfter(x.get());
        // The expiry column holds the raw text of notAfter; the revocation date stays empty for a
        // valid row, and the file column is "unknown".
        std::string exp(reinterpret_cast<const char *>(ASN1_STRING_get0_data(tm)),
                        static_cast<size_t>(ASN1_STRING_length(tm)));
        row[DB_type] = OPENSSL_strdup("V");
        row[DB_exp_date] = OPENSSL_strdup(exp.c_str());
        row[DB_rev_date] = OPENSSL_strdup("");
        row[DB_file] = OPENSSL_strdup("unknown");
        if (!row[DB_type] || !row[DB_exp_date] || !row[DB_rev_date] || !row[DB_file])
            return fail();
        // The database keeps irow after a successful insert. The strings move out of row first, so
        // row_guard cannot free them. If the insert fails, irow and its strings are freed here.
        char **irow = static_cast<char **>(OPENSSL_malloc(sizeof(char *) * (DB_NUMBER + 1)));
        if (!irow)
            return fail();
        for (int i = 0; i < DB_NUMBER; ++i) {
            irow[i] = row[static_cast<size_t>(i)];
            row[static_cast<size_t>(i)] = nullptr;
        }
        irow[DB_NUMBER] = nullptr;
        if (!TXT_DB_insert(db->db, irow)) {
            CK_INFO("Ignore database error");
            for (int i = 0; i < DB_NUMBER; ++i)
                OPENSSL_free(irow[i]);
            OPENSSL_free(irow);
        }
    }
    // The serial advances only after the row is inserted, so the next run issues the following
    // number.
    if (!BN_add_word(serial.get(), 1))
        return -1;
    CK_INFO("Write out database with %d new entries", 1);
    // The serial and index are first written under the "new" suffix. The live files are replaced
    // by rotation only after the certificate is written.
    if (!save_serial(serialfile, "new", serial.get(), nullptr) || !save_index(dbfile, "new", db.get()))
        return -1;
    CK_INFO("writing new certificates");
    CK_INFO("writing %s", certfile);
    // The flush result is checked so that a failed write is caught before any file is rotated.
    if (!PEM_write_bio_X509(out.get(), x.get()) || BIO_flush(out.get()) <= 0)
        return -1;
    // Closes certfile before rotation. On success guard.keep is set below, so the file stays.
    out.reset();
    if (!rotate_serial(serialfile, "new", "old"))
        return -1;
    if (!rotate_index(dbfile, "new", "old")) {
        rotate_serial(serialfile, "old", "new");  // put the previous serial back beside the old database
        return -1;
    }
    CK_INFO("Data Base Updated");
    guard.keep = true;
    return 0;
}

}  // namespace

extern "C" int openssl_sign_cert_request(const char *reqfile, const char *conffile, const char *cakey, const char *pass,
                                         const char *certfile) {
    // C entry point. Passes through sign_request's result via c_boundary, with -1 as the fallback
    // result.
    return c_boundary(-1, [&] { return sign_request(reqfile, conffile, cakey, pass, certfile); });
}
