// The CA database (index.txt with its attribute file) and the serial-number file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/rand.h>

#include "certkit_ossl.h"
#include "ck_internal.h"

using namespace certkit;

namespace {

// Upper bound on the length of every path save_index and rotate_index build, counted as dbfile
// plus suffix plus the six characters of ".attr.".
constexpr size_t kIndexPathMax = 250;
// Upper bound on the serial path length: dbfile, a dot and the suffix must stay below it in
// save_serial and rotate_serial.
constexpr size_t kSerialPathMax = 255;
// Serial width for rand_serial; with the top bit forced on, every random serial has exactly 64
// bits, which is 16 hex digits.
constexpr int kSerialRandBits = 64;

// Revocation reason names, matched case-insensitively by unpack_revinfo. A name's index is its
// first-pass reason code, so the order of entries must not change.
const char *const crl_reasons[] = {
    "unspecified", "keyCompromise", "CACompromise", "affiliationChanged", "superseded", "cessationOfOperation",
    "certificateHold", "removeFromCRL",
    // extended forms
    "holdInstruction", "keyTime", "CAkeyTime"};
constexpr int kNumReasons = sizeof crl_reasons / sizeof crl_reasons[0];
// Indices of the three extended forms that unpack_revinfo maps to OCSP codes and that require a
// third comma-separated argument.
constexpr int REV_HOLD = 8, REV_KEY_COMPROMISE = 9, REV_CA_COMPROMISE = 10;

// Strips leading zeros but always keeps the last character. For example "000A" gives "A", "00"
// gives "0", and an empty string stays empty.
const char *skip_zeros(const char *n) {
    while (*n == '0' && n[1] != '\0')
        ++n;
    return n;
}

// Hashing and comparing after skip_zeros makes serials such as "01" and "1" the same key, so the
// serial index treats them as duplicates.
unsigned long index_serial_hash(const OPENSSL_CSTRING *a) { return OPENSSL_LH_strhash(skip_zeros(a[DB_serial])); }
int index_serial_cmp(const OPENSSL_CSTRING *a, const OPENSSL_CSTRING *b) {
    return strcmp(skip_zeros(a[DB_serial]), skip_zeros(b[DB_serial]));
}
// Name-index qualifier: only rows whose type field starts with 'V' enter the name index, so
// subject uniqueness is enforced among those rows alone.
int index_name_qual(char **a) { return a[0][0] == 'V'; }
unsigned long index_name_hash(const OPENSSL_CSTRING *a) { return OPENSSL_LH_strhash(a[DB_name]); }

// The void-pointer wrappers below adapt the typed hash and compare functions to the signatures
// TXT_DB_create_index takes.
unsigned long serial_hash_cb(const void *a) { return index_serial_hash(static_cast<const OPENSSL_CSTRING *>(a)); }
int serial_cmp_cb(const void *a, const void *b) {
    return index_serial_cmp(static_cast<const OPENSSL_CSTRING *>(a), static_cast<const OPENSSL_CSTRING *>(b));
}
unsigned long name_hash_cb(const void *a) { return index_name_hash(static_cast<const OPENSSL_CSTRING *>(a)); }
int name_cmp_cb(const void *a, const void *b) {
    return index_name_cmp(static_cast<const OPENSSL_CSTRING *>(a), static_cast<const OPENSSL_CSTRING *>(b));
}

// Renames from to to; a missing source is accepted when optional.
bool rename_step(const std::string &from, const std::string &to, bool optional) {
    // On success the source is gone and the target holds its content. Any existing target is
    // replaced, as POSIX rename does.
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    // Only a missing source is tolerated. Any other errno, such as a permission error, still fails
    // an optional step.
    if (optional && errno == ENOENT)
        return true;
    // errno is saved first because the logging call may overwrite it before strerror reads it.
    int e = errno;
    CK_INFO("unable to rename %s to %s", from.c_str(), to.c_str());
    fprintf(stderr, "reason: %s\n", strerror(e));
    return false;
}

// Runs the renames in order; on a failure undoes the ones already done, newest first.
bool rename_all(const std::vector<std::pair<std::string, std::string>> &steps, const std::vector<bool> &optional) {
    // Records only the steps that actually moved a file, so a rollback never tries to reverse an
    // optional rename whose source did not exist.
    std::vector<size_t> done;
    for (size_t i = 0; i < steps.size(); ++i) {
        struct stat st;
        // Presence is checked before the rename, since afterwards the source path no longer exists
        // either way.
        bool present = stat(steps[i].first.c_str(), &st) == 0;
        if (!rename_step(steps[i].first, steps[i].second, optional[i])) {
            // The rollback is best effort: its own failures are logged, but the function still
            // returns false.
            for (auto it = done.rbegin(); it != done.rend(); ++it)
                rename_step(steps[*it].second, steps[*it].first, false);
            return false;
        }
        if (present)
            done.push_back(i);
    }
    return true;
}

// Frees a row made by parse_db (fields allocated one by one, the pointer after the last is NULL).
void free_row(char **row) {
    // Relies on the row having at least DB_NUMBER slots. A NULL field, as left by a failed strdup
    // in parse_db, is passed to OPENSSL_free.
    for (int i = 0; i < DB_NUMBER; ++i)
        OPENSSL_free(row[i]);
    OPENSSL_free(row);
}

// Reads the database text in the layout TXT_DB_write produces: one row per line, DB_NUMBER fields
// separated by tabs, a tab behind a backslash belonging to the field (any other backslash stays,
// as in the \xHH escapes of subjects), lines starting with '#' ignored. Any other line fails the
// whole database. (TXT_DB_read leaks the rows it has read when a later line is malformed, and
// writes to standard error; this reader does neither.)
TXT_DB *parse_db(const std::string &text) {
    // Reading an empty memory BIO yields a correctly initialised TXT_DB with no rows, which then
    // receives the rows parsed by hand below.
    bio_ptr empty(BIO_new_mem_buf("", 0));
    txtdb_ptr db(empty ? TXT_DB_read(empty.get(), DB_NUMBER) : nullptr);
    if (!db)
        return nullptr;
    // pos always moves one past the newline, so a final newline ends the loop and does not create
    // an extra empty line.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line[0] == '#')
            continue;
        // An embedded NUL would truncate the field silently when copied with strdup, so such a
        // line fails the whole database.
        if (line.find('\0') != std::string::npos)
            return nullptr;
        // Starts with one empty field and opens a new one at every plain tab. For example "a\\\tb"
        // followed by a tab and "c" gives the two fields "a\tb" and "c".
        std::vector<std::string> fields(1);
        for (size_t i = 0; i < line.size(); ++i) {
            // A backslash followed by a tab becomes a literal tab in the field. The backslash is
            // dropped and the tab is consumed so it does not split the field.
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\t')
                fields.back() += line[++i];
            else if (line[i] == '\t')
                fields.emplace_back();
            else
                fields.back() += line[i];
        }
        // A row must have exactly DB_NUMBER fields. A trailing tab adds one empty field, and so
        // counts towards that number.
        if (fields.size() != DB_NUMBER)
            return nullptr;
        // The array is zeroed and has one extra slot, so the pointer after the last field is NULL
        // and free_row can run on a partly filled row.
        char **row = static_cast<char **>(OPENSSL_zalloc(sizeof(char *) * (DB_NUMBER + 1)));
        if (!row)
            return nullptr;
        for (int i = 0; i < DB_NUMBER; ++i) {
            if (!(row[i] = OPENSSL_strdup(fields[static_cast<size_t>(i)].c_str()))) {
                free_row(row);
                return nullptr;
            }
        }
        // Once inserted, the row belongs to the TXT_DB. On every later failure, db's destructor
        // frees the rows already inserted, and only the row that failed insertion is freed here.
        if (!TXT_DB_insert(db.get(), row)) {
            free_row(row);
            return nullptr;
        }
    }
    // The caller takes ownership and must release it with TXT_DB_free, which load_index does
    // through free_index.
    return db.release();
}

}  // namespace

extern "C" {

// Compares whole subject strings. Unlike serials, names get no zero-stripping.
int index_name_cmp(const OPENSSL_CSTRING *a, const OPENSSL_CSTRING *b) { return strcmp(a[DB_name], b[DB_name]); }

// Decides on the first character alone, so "yes", "True" and "1" give 1 and "no", "false" and "0"
// give 0. A null or empty string, or any other first letter, returns def.
int parse_yesno(const char *str, int def) {
    if (str) {
        switch (*str) {
        case 'f': case 'F': case 'n': case 'N': case '0':
            return 0;
        case 't': case 'T': case 'y': case 'Y': case '1':
            return 1;
        }
    }
    return def;
}

CA_DB *load_index(const char *dbfile, DB_ATTR *db_attr) {
    if (!dbfile)
        return nullptr;
    std::string text;
    // The whole file is read and parsed before anything else, so a malformed index is rejected
    // before the attribute file is consulted.
    if (!read_file(dbfile, text)) {
        CK_INFO("unable to open '%s'", dbfile);
        return nullptr;
    }
    txtdb_ptr tmpdb(parse_db(text));
    if (!tmpdb)
        return nullptr;
    std::string attr = std::string(dbfile) + ".attr";
    conf_ptr dbattr_conf;
    {
        // The attribute file is optional: when it cannot be opened, the defaults are used. When it
        // exists but fails to parse, the database is discarded and null is returned.
        bio_ptr ain(BIO_new_file(attr.c_str(), "r"));
        if (ain) {
            dbattr_conf.reset(NCONF_new(nullptr));
            long errline = -1;
            if (!dbattr_conf || NCONF_load_bio(dbattr_conf.get(), ain.get(), &errline) <= 0) {
                CK_INFO("error on line %ld of db attribute file '%s'", errline, attr.c_str());
                ERR_clear_error();
                return nullptr;
            }
        }
        // Clears the error queued by a failed BIO_new_file for a missing attribute file, so it
        // does not show up in later error reports.
        ERR_clear_error();
    }
    CA_DB *db = static_cast<CA_DB *>(OPENSSL_zalloc(sizeof(CA_DB)));
    if (!db) {
        CK_INFO("Out of memory");
        return nullptr;
    }
    db->db = tmpdb.release();
    // Precedence order: a value in the attribute file wins, then the caller's db_attr, then 1. An
    // unrecognised value in the file also falls back to 1.
    db->attributes.unique_subject = db_attr ? db_attr->unique_subject : 1;
    if (dbattr_conf) {
        const char *p = NCONF_get_string(dbattr_conf.get(), nullptr, "unique_subject");
        if (p)
            db->attributes.unique_subject = parse_yesno(p, 1);
        else
            ERR_clear_error();
    }
    return db;
}

int certkit_check_index(CA_DB *db) {
    if (!db || !db->db)
        return -1;
    for (int i = 0; i < sk_OPENSSL_PSTRING_num(db->db->data); ++i) {
        OPENSSL_STRING *pp = sk_OPENSSL_PSTRING_value(db->db->data, i);
        // A revoked row's revocation field must parse fully, including reason and argument.
        // make_revoked with a null target only validates.
        if (pp[DB_type][0] == 'R') {
            if (!make_revoked(nullptr, pp[DB_rev_date])) {
                CK_INFO(" in entry %d", i + 1);
                return -1;
            }
        } else if (pp[DB_rev_date][0] != '\0') {
            CK_INFO("entry %d: not revoked yet, but has a revocation date\n", i + 1);
            return -1;
        }
        if (!ASN1_TIME_set_string(nullptr, pp[DB_exp_date])) {
            CK_INFO("entry %d: invalid expiry date", i + 1);
            return -1;
        }
        // One optional leading minus sign is allowed. What follows must be an even number, at
        // least two, of hex digits. "-0A" passes, while "ABC" (three digits) and "" fail.
        const char *p = pp[DB_serial];
        if (*p == '-')
            ++p;
        size_t j = strlen(p);
        if (j < 2 || (j & 1)) {
            // Entry numbers in messages count from 1, matching the row order in the file.
            CK_INFO("entry %d: bad serial number length (%d)", i + 1, static_cast<int>(j));
            return -1;
        }
        for (size_t k = 0; k < j; ++k) {
            if (!isxdigit(static_cast<unsigned char>(p[k]))) {
                CK_INFO("entry %d: bad serial number characters, char pos %ld, char is '%c'", i + 1,
                        static_cast<long>(k), p[k]);
                return -1;
            }
        }
    }
    return 0;
}

int index_index(CA_DB *db) {
    if (!db || !db->db)
        return 0;
    // The serial index has no qualifier, so it covers all rows. It fails if two rows share a
    // serial after zero-stripping, and the TXT_DB error fields are logged.
    if (!TXT_DB_create_index(db->db, DB_serial, nullptr, serial_hash_cb, serial_cmp_cb)) {
        CK_INFO("error creating serial number index:(%ld,%ld,%ld)", db->db->error, db->db->arg1, db->db->arg2);
        return 0;
    }
    // The name index is built only when subjects must be unique, and it is limited to rows
    // accepted by index_name_qual.
    if (db->attributes.unique_subject &&
        !TXT_DB_create_index(db->db, DB_name, index_name_qual, name_hash_cb, name_cmp_cb)) {
        CK_INFO("error creating name index:(%ld,%ld,%ld)", db->db->error, db->db->arg1, db->db->arg2);
        return 0;
    }
    return 1;
}

int save_index(const char *dbfile, const char *suffix, CA_DB *db) {
    if (!dbfile || !suffix || !db)
        return 0;
    // The six characters cover ".attr.", the longer of the two suffixes added. For example
    // "index.txt" (9 characters) with "new" (3) counts 18, which is well under 250.
    if (strlen(dbfile) + strlen(suffix) + 6 >= kIndexPathMax) {  // ".attr." fits below the limit
        CK_INFO("file name too long");
        return 0;
    }
    // Writes to "<dbfile>.<suffix>" and "<dbfile>.attr.<suffix>", which are separate from the live
    // files that rotate_index later swaps in.
    std::string file = std::string(dbfile) + "." + suffix;
    std::string attr = std::string(dbfile) + ".attr." + suffix;
    bio_ptr out(BIO_new_file(file.c_str(), "w"));
    if (!out) {
        CK_INFO("unable to open '%s'", file.c_str());
        return 0;
    }
    // An empty database writes zero bytes, so a non-positive result counts as failure only when
    // rows exist.
    if (TXT_DB_write(out.get(), db->db) <= 0 && sk_OPENSSL_PSTRING_num(db->db->data) > 0)
        return 0;
    if (BIO_flush(out.get()) <= 0)
        return 0;
    // Resetting the pointer closes the index file before the attribute file is opened. The
    // attribute file holds only the unique_subject setting, written in the form load_index reads
    // back.
    out.reset(BIO_new_file(attr.c_str(), "w"));
    if (!out) {
        CK_INFO("unable to open '%s'", attr.c_str());
        return 0;
    }
    BIO_printf(out.get(), "unique_subject = %s\n", db->attributes.unique_subject ? "yes" : "no");
    return BIO_flush(out.get()) > 0 ? 1 : 0;
}

int rotate_index(const char *dbfile, const char *new_suffix, const char *old_suffix) {
    if (!dbfile || !new_suffix || !old_suffix)
        return 0;
    // The bound uses the longer of the two suffixes, because both are appended to dbfile and to
    // dbfile.attr.
    if (strlen(dbfile) + std::max(strlen(new_suffix), strlen(old_suffix)) + 6 >= kIndexPathMax) {
        CK_INFO("file name too long");
        return 0;
    }
    std::string db(dbfile), attr = db + ".attr";
    // Order: the live file moves to the old suffix (skipped when absent), then the new file
    // becomes live, and the same two steps follow for the attribute file. If a step fails, the
    // earlier steps are undone.
    return rename_all({{db, db + "." + old_suffix},
                       {db + "." + new_suffix, db},
                       {attr, attr + "." + old_suffix},
                       {attr + "." + new_suffix, attr}},
                      {true, false, true, false})
               ? 1
               : 0;
}

void free_index(CA_DB *db) {
    // Frees the TXT_DB with all its rows and then the CA_DB itself. A null pointer is ignored.
    if (db) {
        TXT_DB_free(db->db);
        OPENSSL_free(db);
    }
}

int rand_serial(BIGNUM *b, ASN1_INTEGER *ai) {
    bn_ptr own;
    BIGNUM *btmp = b;
    // Without a caller BIGNUM, a temporary one is used and freed on return, and the value reaches
    // the caller only through ai.
    if (!btmp) {
        own.reset(BN_new());
        btmp = own.get();
    }
    // BN_RAND_TOP_ONE sets the highest bit, so the number never has fewer than 64 bits and never
    // has leading zero digits in hex.
    if (!btmp || !BN_rand(btmp, kSerialRandBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY))
        return 0;
    if (ai && !BN_to_ASN1_INTEGER(btmp, ai))
        return 0;
    return 1;
}

BIGNUM *load_serial(const char *serialfile, int create, ASN1_INTEGER **retai) {
    if (!serialfile)
        return nullptr;
    struct stat st;
    // The CA's own serial is written without a line end: a file that short starts a random series.
    if (stat(serialfile, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 16) {
        CK_INFO("Serial file contains less byte %d", static_cast<int>(st.st_size));
        unlink(serialfile);
    }
    asn1_int_ptr ai(ASN1_INTEGER_new());
    if (!ai)
        return nullptr;
    bn_ptr ret;
    bio_ptr in(BIO_new_file(serialfile, "r"));
    // A missing file is an error unless create is set. With create, the queued open error is
    // cleared and a random serial becomes the starting value.
    if (!in) {
        if (!create) {
            perror(serialfile);
            return nullptr;
        }
        ERR_clear_error();
        ret.reset(BN_new());
        if (!ret || !rand_serial(ret.get(), ai.get()))
            return nullptr;
    } else {
        char buf[1024];
        // Reads the hex number text that save_serial writes. buf is scratch space for each line
        // read.
        if (!a2i_ASN1_INTEGER(in.get(), ai.get(), buf, sizeof buf)) {
            CK_INFO("unable to load number from %s", serialfile);
            return nullptr;
        }
        ret.reset(ASN1_INTEGER_to_BN(ai.get(), nullptr));
        if (!ret) {
            CK_INFO("error converting number from bin to BIGNUM");
            return nullptr;
        }
    }
    // ai is handed over only on success. The caller then owns both the returned BIGNUM and *retai,
    // and every failure path frees both.
    if (retai)
        *retai = ai.release();
    return ret.release();
}

int save_serial(const char *serialfile, const char *suffix, const BIGNUM *serial, ASN1_INTEGER **retai) {
    if (!serialfile || !serial)
        return 0;
    std::string path(serialfile);
    // With no suffix, the live serial file itself is overwritten. With a suffix,
    // "<serialfile>.<suffix>" is written for a later rotate_serial.
    if (suffix)
        path += std::string(".") + suffix;
    if (path.size() >= kSerialPathMax) {
        CK_INFO("file name too long");
        return 0;
    }
    bio_ptr out(BIO_new_file(path.c_str(), "w"));
    if (!out) {
        CK_INFO("unable to open '%s'", path.c_str());
        return 0;
    }
    asn1_int_ptr ai(BN_to_ASN1_INTEGER(serial, nullptr));
    if (!ai) {
        CK_INFO("error converting serial to ASN.1 format");
        return 0;
    }
    // Writes the serial in hex followed by a newline, the form load_serial reads back.
    i2a_ASN1_INTEGER(out.get(), ai.get());
    BIO_puts(out.get(), "\n");
    if (BIO_flush(out.get()) <= 0)
        return 0;
    if (retai)
        *retai = ai.release();
    return 1;
}

int rotate_serial(const char *serialfile, const char *new_suffix, const char *old_suffix) {
    if (!serialfile || !new_suffix || !old_suffix)
        return 0;
    // The 1 counts the dot that joins the file name and the suffix.
    if (strlen(serialfile) + std::max(strlen(new_suffix), strlen(old_suffix)) + 1 >= kSerialPathMax) {
        CK_INFO("file name too long");
        return 0;
    }
    std::string s(serialfile);
    // Same scheme as rotate_index, for the single serial file: the live file moves aside if
    // present, then the new file becomes live.
    return rename_all({{s, s + "." + old_suffix}, {s + "." + new_suffix, s}}, {true, false}) ? 1 : 0;
}

int unpack_revinfo(ASN1_TIME **prevtm, int *preason, ASN1_OBJECT **phold, ASN1_GENERALIZEDTIME **pinvtm,
                   const char *str) {
    if (!str)
        return 0;
    std::string tmp(str);
    // The input has the form "time[,reason[,argument]]". The split uses the first two commas only,
    // so the argument keeps any later commas.
    std::string rtime_str = tmp, reason_str, arg_str;
    bool has_reason = false, has_arg = false;
    size_t c1 = tmp.find(',');
    if (c1 != std::string::npos) {
        rtime_str = tmp.substr(0, c1);
        reason_str = tmp.substr(c1 + 1);
        has_reason = true;
        size_t c2 = reason_str.find(',');
        if (c2 != std::string::npos) {
            arg_str = reason_str.substr(c2 + 1);
            reason_str = reason_str.substr(0, c2);
            has_arg = true;
        }
    }
    // With prevtm set, the caller owns the new time even when parsing fails. Without it, the date
    // is only validated.
    if (prevtm) {
        *prevtm = ASN1_UTCTIME_new();
        if (!*prevtm) {
            CK_INFO("memory allocation failure");
            return 0;
        }
        if (!ASN1_UTCTIME_set_string(*prevtm, rtime_str.c_str())) {
            CK_INFO("invalid revocation date %s", rtime_str.c_str());
            return 0;
        }
    } else if (!ASN1_UTCTIME_set_string(nullptr, rtime_str.c_str())) {
        CK_INFO("invalid revocation date %s", rtime_str.c_str());
        return 0;
    }
    // When no reason is given, the result stays at NOSTATUS, which make_revoked takes to mean "no
    // reason extension".
    int reason_code = OCSP_REVOKED_STATUS_NOSTATUS;
    if (has_reason) {
        int i;
        for (i = 0; i < kNumReasons; ++i)
            if (strcasecmp(reason_str.c_str(), crl_reasons[i]) == 0)
                break;
        if (i == kNumReasons) {
            CK_INFO("invalid reason code %s", reason_str.c_str());
            return 0;
        }
        // The table index is the code for indices 0 to 6. So the plain name "certificateHold"
        // (index 6) needs no argument, unlike the extended "holdInstruction".
        reason_code = i;
        // removeFromCRL sits at table index 7 but is mapped to the OCSP constant, which is used in
        // place of the raw index.
        if (reason_code == 7) {
            reason_code = OCSP_REVOKED_STATUS_REMOVEFROMCRL;
        } else if (reason_code == REV_HOLD) {
            if (!has_arg) {
                CK_INFO("missing hold instruction");
                return 0;
            }
            reason_code = OCSP_REVOKED_STATUS_CERTIFICATEHOLD;
            // The argument must be an object identifier, either a name or dotted form. It is
            // handed to the caller through phold, or freed when phold is null.
            ASN1_OBJECT *hold = OBJ_txt2obj(arg_str.c_str(), 0);
            if (!hold) {
                CK_INFO("invalid object identifier %s", arg_str.c_str());
                return 0;
            }
            if (phold)
                *phold = hold;
            else
                ASN1_OBJECT_free(hold);
        } else if (reason_code == REV_KEY_COMPROMISE || reason_code == REV_CA_COMPROMISE) {
            if (!has_arg) {
                CK_INFO("missing compromised time");
                return 0;
            }
            ASN1_GENERALIZEDTIME *comp_time = ASN1_GENERALIZEDTIME_new();
            if (!comp_time) {
                CK_INFO("memory allocation failure");
                return 0;
            }
            // keyTime and CAkeyTime take a GeneralizedTime argument that becomes the invalidity
            // date. It is returned through pinvtm, or freed when pinvtm is null.
            if (!ASN1_GENERALIZEDTIME_set_string(comp_time, arg_str.c_str())) {
                CK_INFO("invalid compromised time %s", arg_str.c_str());
                ASN1_GENERALIZEDTIME_free(comp_time);
                return 0;
            }
            reason_code = reason_code == REV_KEY_COMPROMISE ? OCSP_REVOKED_STATUS_KEYCOMPROMISE
                                                            : OCSP_REVOKED_STATUS_CACOMPROMISE;
            if (pinvtm)
                *pinvtm = comp_time;
            else
                ASN1_GENERALIZEDTIME_free(comp_time);
        }
    }
    if (preason)
        *preason = reason_code;
    return 1;
}

// With rev null, the string is only validated, as certkit_check_index does. Returns 2 when a
// reason is present, 1 for a date alone, and 0 on any failure.
int make_revoked(X509_REVOKED *rev, const char *str) {
    ASN1_TIME *revtm = nullptr;
    ASN1_OBJECT *hold = nullptr;
    ASN1_GENERALIZEDTIME *comp_time = nullptr;
    int reason_code = -1;
    int ret = 0;
    ASN1_ENUMERATED *rtmp = nullptr;
    if (!unpack_revinfo(&revtm, &reason_code, &hold, &comp_time, str))
        goto end;
    // The revocation date is set on every call that has a target. The reason, invalidity-date and
    // hold extensions are added only when present.
    if (rev && !X509_REVOKED_set_revocationDate(rev, revtm))
        goto end;
    if (rev && reason_code != OCSP_REVOKED_STATUS_NOSTATUS) {
        rtmp = ASN1_ENUMERATED_new();
        if (!rtmp || !ASN1_ENUMERATED_set(rtmp, reason_code))
            goto end;
        // The add1 call encodes the value into the extension without taking ownership, so the
        // local temporaries are still freed below.
        if (X509_REVOKED_add1_ext_i2d(rev, NID_crl_reason, rtmp, 0, 0) <= 0)
            goto end;
    }
    if (rev && comp_time && X509_REVOKED_add1_ext_i2d(rev, NID_invalidity_date, comp_time, 0, 0) <= 0)
        goto end;
    if (rev && hold && X509_REVOKED_add1_ext_i2d(rev, NID_hold_instruction_code, hold, 0, 0) <= 0)
        goto end;
    ret = reason_code != OCSP_REVOKED_STATUS_NOSTATUS ? 2 : 1;
// Every path, on success or failure, frees the four temporaries here. All four start as null, so
// paths that fail early are covered as well.
end:
    ASN1_OBJECT_free(hold);
    ASN1_GENERALIZEDTIME_free(comp_time);
    ASN1_ENUMERATED_free(rtmp);
    ASN1_TIME_free(revtm);
    return ret;
}

}  // extern "C"
