// Certificate checks and the renewal of the local root CA.
#include "certcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/crypto.h>

#include "basekit_log.h"
#include "bootcfg.h"
#include "certkit.h"

namespace eolk {

namespace {

// Passed unchanged as the validity argument of openssl_create_ca_cert when the root CA is renewed;
// it has no other use here.
constexpr int kRenewDays = 10958;

// A result of 0 from openssl_validate_date counts as within validity; any other result counts as
// outside it. Both outcomes are logged with the path.
bool valid_now(const std::string &cert) {
    if (openssl_validate_date(cert.c_str(), nullptr) == 0) {
        dbglog(LOGGIT_INFO, "%s Certificate is valid", cert.c_str());
        return true;
    }
    dbglog(LOGGIT_ERR, "%s Certificate might got expired", cert.c_str());
    return false;
}

// Checks every cert.pem below dir; visits every entry even after a failure.
bool verify_issued(const std::string &dir, const std::string &ca) {
    // A directory that cannot be opened fails the check for that whole subtree. The caller only
    // sees false.
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        // Entries named issued_certs, status and ca are skipped at every depth, so the CA's own
        // directory is never checked as an issued certificate.
        if (!strcmp(n, ".") || !strcmp(n, "..") || !strcmp(n, "issued_certs") || !strcmp(n, "status") ||
            !strcmp(n, "ca"))
            continue;
        std::string path = dir + "/" + n;
        struct stat st;
        // lstat does not follow symbolic links, so a link is neither recursed into nor checked. An
        // entry that cannot be stat'ed is skipped without failing.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!verify_issued(path, ca))
                ok = false;
        } else if (S_ISREG(st.st_mode) && !strcmp(n, "cert.pem")) {
            // The key is looked for as private.pem beside the certificate. check_ca_date is false
            // here, so the CA's dates are not re-checked for each certificate.
            if (check_certificate(path, ca, dir + "/private.pem", false) != 0)
                ok = false;
        }
    }
    closedir(d);
    return ok;
}

}  // namespace

// The checks run in order: certificate date, then the CA date when asked, then chain verification.
// The first failure returns -1.
int check_certificate(const std::string &cert, const std::string &ca, const std::string &key, bool check_ca_date) {
    if (!valid_now(cert))
        return -1;
    if (check_ca_date && !valid_now(ca))
        return -1;
    int rc = openssl_verify_cert_pem_format(cert.c_str(), ca.c_str());
    if (rc != 0) {
        dbglog(LOGGIT_ERR, "%s Certificate validation failed %d", cert.c_str(), rc);
        return -1;
    }
    dbglog(LOGGIT_INFO, "%s Certificate validation successful, ret=%d", cert.c_str(), rc);
    (void)openssl_verify_private_key_with_cert(cert.c_str(), key.c_str());
    return 0;
}

int renew_ca_if_expired(const std::string &data_dir) {
    const std::string certs = join_path({data_dir, "InVehicle-Certs/pki/certs"});
    const std::string ca_dir = certs + "/ca";
    const std::string ca = ca_dir + "/ca.pem";
    // Any non-zero result from the date check starts a renewal, not only an expired date.
    if (openssl_validate_date(ca.c_str(), nullptr) != 0) {
        dbglog(LOGGIT_WARN, "%s got expired, renewing rootCA", ca.c_str());
        // The pass phrase is derived by the certificate library; no clear-text copy is read.
        char *pass = get_ca_password();
        if (!pass) {
            dbglog(LOGGIT_ERR, "Unable to get password");
            return -1;
        }
        // The old CA is moved aside first. If the rename fails, no new certificate is created and
        // rc is -1. On success, ca.pem becomes ca.pem.orig and a new ca.pem is created with
        // ca_private.pem from the same directory.
        int rc = rename(ca.c_str(), (ca + ".orig").c_str()) == 0
                     ? openssl_create_ca_cert(ca.c_str(), (ca_dir + "/ca_private.pem").c_str(), pass, kRenewDays)
                     : -1;
        // The pass phrase is wiped and freed on both the success and the failure path, before rc
        // is looked at.
        OPENSSL_cleanse(pass, strlen(pass));
        free(pass);
        if (rc != 0) {
            dbglog(LOGGIT_ERR, "could not increase validity of %s", ca.c_str());
            return -1;
        }
        dbglog(LOGGIT_INFO, "%s renewed successfully", ca.c_str());
        // Returning 1 rather than 0 tells start_supervisor that the tree's CA copies must be
        // rewritten.
        return 1;
    }
    return 0;
}

int verify_unit_certs(const std::string &data_dir) {
    const std::string certs = join_path({data_dir, "InVehicle-Certs/pki/certs"});
    const std::string ca = certs + "/ca/ca.pem";
    // The whole pki/certs tree is walked. A single bad issued certificate fails the unit without
    // reaching the broker check.
    if (!verify_issued(certs, ca)) {
        dbglog(LOGGIT_ERR, "Unable to verify certs directory");
        return -1;
    }
    const std::string broker = join_path({data_dir, "InVehicle-Certs/dm_tree/DADiz/Broker"});
    // true makes the CA bundle's own validity count as well. All three arguments are the value
    // files of tree nodes.
    if (check_certificate(broker + "/Certificate/value", broker + "/CABundle/value", broker + "/PrivateKey/value",
                          true) != 0) {
        dbglog(LOGGIT_ERR, "Unable to verify broker certificate in dm_tree");
        return -1;
    }
    return 0;
}

}  // namespace eolk
