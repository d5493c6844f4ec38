// The PKI directory, the local CA and the node certificates of the certificate configuration files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "certkit.h"
#include "ck_internal.h"

#ifndef CERTKIT_CA_LABEL
#error "CERTKIT_CA_LABEL must be set by the build"
#endif

using namespace certkit;

namespace {

// Validity in days for a CA created from scratch: 36500.
constexpr long kCaDays = 36500;

// Overwrites a secret string with OPENSSL_cleanse before freeing it. The wipe covers bytes up to
// the first NUL only.
struct secret_deleter {
    void operator()(char *p) const noexcept {
        if (p) {
            OPENSSL_cleanse(p, strlen(p));
            free(p);
        }
    }
};
using secret_ptr = std::unique_ptr<char, secret_deleter>;

// Any existing entry counts, whatever its type.
bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// Text after the first "=" (a leading run of "=" skipped first); nullptr when there is none.
const char *line_value(const char *line) {
    // Example: ==KEY="x" skips to KEY="x" and returns "x" with its quotes; a line with no = gives
    // nullptr.
    while (*line == '=')
        ++line;
    const char *eq = strchr(line, '=');
    return eq ? eq + 1 : nullptr;
}

// The value without its first and last character (the quotes); false when there is nothing between.
bool unquote(const char *v, std::string &out) {
    // Example: "ab" with its quotes has length 4 and yields ab, while a bare pair of quotes has
    // length 2 and is refused. The first and last characters are dropped without checking that
    // they are quotes.
    size_t n = v ? strlen(v) : 0;
    if (n < 3)
        return false;
    out.assign(v + 1, n - 2);
    return true;
}

// Names are matched exactly, with their quotes. DUAL_GROUP is tested before the substring test
// because any value ending in GROUP" is otherwise taken as a group; for example "MYGROUP" gives
// CERT_TYPE_GROUP.
CertType cert_type_of(const char *v) {
    if (!strcmp(v, "\"UA\""))
        return CERT_TYPE_UA;
    if (!strcmp(v, "\"NODEAGENT\""))
        return CERT_TYPE_NODEAGENT;
    if (!strcmp(v, "\"BROKER\""))
        return CERT_TYPE_BROKER;
    if (!strcmp(v, "\"THREE_UA_CERT\""))
        return CERT_TYPE_THREE_UA_CERT;
    if (!strcmp(v, "\"DUAL_GROUP\""))
        return CERT_TYPE_DUAL_GROUP;
    if (strstr(v, "GROUP\""))
        return CERT_TYPE_GROUP;
    if (!strcmp(v, "\"DUAL_UA\""))
        return CERT_TYPE_DUAL_UA;
    if (!strcmp(v, "\"UAG_CERT\""))
        return CERT_TYPE_UAG_CERT;
    return CERT_TYPE_NONE;
}

// Copies one file byte for byte; the copy is readable by its owner only, like the rest of the CA.
void copy_ca_file(const std::string &from, const std::string &to) {
    CK_INFO("Src=%s", from.c_str());
    // O_NOFOLLOW makes opening a symbolic link fail, so links are not copied. Failures are only
    // logged, since nothing is returned.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        CK_INFO("Could not open file %s", from.c_str());
        return;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        CK_INFO("Could not open %s", to.c_str());
        close(in);
        return;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        // A short write stops the copy and leaves a partial file at the destination.
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            CK_WARN("Invalid size\n");
            break;
        }
    }
    close(out);
    close(in);
}

// Adopts src/pki/ca into certs/ca; true when a usable CA is in place afterwards.
bool adopt_ca(const std::string &src, const std::string &certs, const char *pass) {
    // The CA files are copied only when certs/ca does not exist yet; an existing directory is kept
    // as it is. In both cases ca.pem's dates are checked afterwards. When they are invalid, a new
    // certificate is made from the existing ca_private.pem, and the old one is kept as
    // ca.pem.orig.
    std::string srcca = src + "/pki/ca";
    DIR *d = opendir(srcca.c_str());
    if (!d) {
        CK_INFO("No CA directory found in %s", src.c_str());
        return false;
    }
    std::string ca = certs + "/ca";
    if (!exists(ca)) {
        if (mkdir(ca.c_str(), 0700) != 0) {
            CK_INFO("Unable to create directory");
            closedir(d);
            return false;
        }
        CK_INFO("%s Directory is created successfully", ca.c_str());
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            std::string from = srcca + "/" + e->d_name;
            struct stat st;
            if (lstat(from.c_str(), &st) != 0)
                continue;
            // Only regular files are copied; subdirectories, links and special files are skipped.
            if (S_ISDIR(st.st_mode)) {
                CK_INFO("Ignoring directory type");
                continue;
            }
            if (!S_ISREG(st.st_mode))
                continue;
            copy_ca_file(from, ca + "/" + e->d_name);
        }
    } else {
        CK_INFO("CA Directory already present");
    }
    closedir(d);
    std::string capem = ca + "/ca.pem";
    if (openssl_validate_date(capem.c_str(), nullptr) == 0)
        return true;
    CK_INFO("%s got expired, renewing rootCA\n", capem.c_str());
    std::string orig = capem + ".orig";
    rename(capem.c_str(), orig.c_str());
    std::string key = ca + "/ca_private.pem";
    if (openssl_create_ca_cert(capem.c_str(), key.c_str(), pass, static_cast<int>(kCertDays)) == 0) {
        CK_INFO("%s renewed successfully", capem.c_str());
        return true;
    }
    CK_INFO("could not renew %s", capem.c_str());
    CK_INFO("unable to validate CA");
    return false;
}

// Creates a single level with mode 0700. An existing path counts as success even if it is not a
// directory.
int make_dir_logged(const std::string &p) {
    if (exists(p))
        return 0;
    if (mkdir(p.c_str(), 0700) != 0) {
        CK_INFO("Unable to create %s directory", p.c_str());
        return -1;
    }
    CK_INFO("%s Directory is created successfully", p.c_str());
    return 0;
}

int create_for_config(const CertConfig &c, const std::string &certs, const char *pass) {
    // validity is clamped so the cast to int cannot turn negative: 4294967295 becomes 2147483647.
    int days = static_cast<int>(c.validity > 0x7fffffffUL ? 0x7fffffffUL : c.validity);
    char **ua = const_cast<char **>(c.ua_addr);
    char **gr = const_cast<char **>(c.groups);
    switch (c.type) {
    // The node agent and broker certificates use fixed labels instead of the configured one. Any
    // type without a case here, such as DUAL_UA, THREE_UA_CERT, DUAL_GROUP or none, gives -1.
    case CERT_TYPE_NODEAGENT:
        return create_nodeagent_cert("nodeagent", certs.c_str(), 1, pass);
    case CERT_TYPE_BROKER:
        return create_broker_cert("broker", certs.c_str(), days, pass);
    case CERT_TYPE_UA:
        return create_agent_cert(c.label, certs.c_str(), days, pass, ua, c.ua_count);
    case CERT_TYPE_GROUP:
        return create_group_cert(c.label, certs.c_str(), days, pass, gr, c.group_count);
    case CERT_TYPE_UAG_CERT:
        return create_ua_group_cert(c.label, certs.c_str(), days, pass, ua, c.ua_count, gr, c.group_count);
    default:
        return -1;
    }
}

}  // namespace

extern "C" {

// Frees every string and resets the struct to its defaults, so it can be reused or freed again.
void certkit_free_cert_config(CertConfig *cfg) {
    if (!cfg)
        return;
    free(cfg->label);
    for (int i = 0; i < cfg->ua_count; ++i)
        free(cfg->ua_addr[i]);
    for (int i = 0; i < cfg->group_count; ++i)
        free(cfg->groups[i]);
    memset(cfg, 0, sizeof *cfg);
    cfg->validity = CERTKIT_DEFAULT_VALIDITY;
}

// Parses KEY="value" lines into cfg, starting from defaults. Lines are matched by substring in the
// order CERT_TYPE, LABEL_NAME, UA_ADDR, GROUP, VALIDITY, so a line that contains both CERT_TYPE
// and GROUP counts as a type line. A rejected value returns -1 with whatever was already stored,
// so the caller must still call certkit_free_cert_config. Unknown types and unknown lines are only
// logged.
int certkit_read_cert_config(const char *path, CertConfig *cfg) {
    if (!path || !cfg)
        return -1;
    memset(cfg, 0, sizeof *cfg);
    cfg->validity = CERTKIT_DEFAULT_VALIDITY;
    file_ptr f(fopen(path, "r"));
    if (!f) {
        CK_INFO("Unable to open %s", path);
        return -1;
    }
    // Lines longer than 127 characters arrive in pieces, and each piece is parsed as a line of its
    // own.
    char line[128];
    while (fgets(line, sizeof line, f.get())) {
        size_t n = strlen(line);
        if (n == 0)
            continue;
        line[n - 1] = '\0';  // the line end, or the last character of a long line's piece
        if (line[0] == '\0' || line[0] == '#')
            continue;
        const char *value = line_value(line);
        std::string v;
        if (strstr(line, "CERT_TYPE")) {
            // An empty value such as CERT_TYPE= is fatal, but an unknown name keeps the previous
            // type.
            if (!value || !*value) {
                CK_INFO("Missing value in %s", line);
                return -1;
            }
            CertType t = cert_type_of(value);
            if (t == CERT_TYPE_NONE)
                CK_INFO("Invalid %s", value);
            else
                cfg->type = t;
        } else if (strstr(line, "LABEL_NAME")) {
            if (!unquote(value, v) || !label_ok(v)) {
                CK_INFO("Invalid label in %s", line);
                return -1;
            }
            // A repeated LABEL_NAME replaces the earlier label.
            free(cfg->label);
            cfg->label = dup_cstr(v);
            if (!cfg->label)
                return -1;
            CK_INFO("Config name: %s", cfg->label);
        } else if (strstr(line, "UA_ADDR")) {
            // Each UA_ADDR line appends one entry. One entry beyond CERTKIT_MAX_UA_ADDR fails the
            // whole read.
            if (!unquote(value, v) || !conf_value_ok(v) || cfg->ua_count >= CERTKIT_MAX_UA_ADDR) {
                CK_INFO("Invalid or one too many UA_ADDR: %s", line);
                return -1;
            }
            if (!(cfg->ua_addr[cfg->ua_count] = dup_cstr(v)))
                return -1;
            ++cfg->ua_count;
            CK_INFO("type_handler: %s", v.c_str());
        } else if (strstr(line, "GROUP")) {
            if (!unquote(value, v) || !conf_value_ok(v) || cfg->group_count >= CERTKIT_MAX_GROUPS) {
                CK_INFO("Invalid or one too many GROUP: %s", line);
                return -1;
            }
            if (!(cfg->groups[cfg->group_count] = dup_cstr(v)))
                return -1;
            ++cfg->group_count;
            CK_INFO("type_handler: %s", v.c_str());
        } else if (strstr(line, "VALIDITY")) {
            if (!value || value[0] != '"' || !isdigit(static_cast<unsigned char>(value[1]))) {
                CK_INFO("Invalid validity in %s", line);
                return -1;
            }
            // Reads the digits after the opening quote: "365" gives 365, because strtoul stops at
            // the closing quote.
            cfg->validity = strtoul(value + 1, nullptr, 10);
            CK_INFO("Certificate Validity: %lu", cfg->validity);
        } else {
            CK_INFO("Invalid Type");
        }
    }
    return 0;
}

// The caller owns the returned string. The callers here hold it in secret_ptr, so it is wiped when
// freed.
char *get_ca_password(void) { return get_encryption_key(CERTKIT_CA_LABEL); }

// Reads a config in which the first line starting with dir gives a base path, and the first later
// line starting with certs gives a subpath after its first slash. It then creates dir/subpath.
// Example: dir = /a/b and certs = $dir/out give /a/b/out. Returns -1 when either line is missing.
int check_and_create_output_folder_on_config_file(const char *conffile) {
    if (!conffile)
        return -1;
    file_ptr f(fopen(conffile, "r"));
    if (!f) {
        CK_INFO("Failed to open file %s", conffile);
        return -1;
    }
    // Drops leading spaces and tabs and cuts at the first whitespace or #, so "  /x  # note"
    // becomes /x.
    auto cut = [](std::string s) {
        size_t b = s.find_first_not_of(" \t");
        s = b == std::string::npos ? "" : s.substr(b);
        size_t e = s.find_first_of(" \t\r\n#");
        return e == std::string::npos ? s : s.substr(0, e);
    };
    char line[256];
    std::string dir;
    bool have_dir = false;
    while (fgets(line, sizeof line, f.get())) {
        if (!have_dir) {
            // A certs line that comes before the dir line is ignored.
            if (strncmp(line, "dir", 3) == 0) {
                const char *eq = strchr(line, '=');
                if (!eq)
                    continue;
                dir = cut(eq + 1);
                have_dir = true;
            }
            continue;
        }
        if (strncmp(line, "certs", 5) == 0) {
            const char *slash = strchr(line, '/');
            if (!slash)
                continue;
            std::string sub = cut(slash + 1);
            std::string full = dir + "/" + sub;
            return fs_mkdir_path(full.c_str());
        }
    }
    return -1;
}

// Creates certs/ca holding a private key protected by pass, a certificate valid for days, empty
// index.txt and index.txt.attr, and a serial file. Each step's failure has its own code, from -3
// to -12.
int create_ca_cert(const char *certs, int days, const char *pass) {
    return c_boundary(-1, [&]() -> int {
        if (!certs || access(certs, F_OK) != 0)
            return -1;
        if (days <= 0) {
            CK_INFO("Invalid validity days");
            return -1;
        }
        if (!pass || !*pass) {
            CK_INFO("Invalid ca password");
            return -1;
        }
        // A password ending in a newline is refused, not stripped.
        if (pass[strlen(pass) - 1] == '\n') {
            CK_INFO("ERROR: the ca_password contains new line character");
            return -1;
        }
        if (!dir_exist(certs)) {
            CK_INFO("The %s doesn't exit, please make sure that dir available", certs);
            return -1;
        }
        std::string ca = std::string(certs) + "/ca";
        // Tries mkdirp first and falls back to fs_mkdir_path.
        if (mkdirp(ca.c_str(), 0770) != 0 && fs_mkdir_path(ca.c_str()) != 0) {
            CK_INFO("Failed to create %s error: %s", ca.c_str(), strerror(errno));
            return -3;
        }
        std::string key = ca + "/ca_private.pem", pem = ca + "/ca.pem";
        if (openssl_create_ca_private_key(key.c_str(), pass) != 0) {
            CK_INFO("Failed to create private ca file");
            return -8;
        }
        if (openssl_create_ca_cert(pem.c_str(), key.c_str(), pass, days) != 0) {
            CK_INFO("Failed to create ca cert %s", pem.c_str());
            return -9;
        }
        std::string index = ca + "/index.txt", attr = ca + "/index.txt.attr";
        if (!write_file_mode(index, "", 0644)) {
            CK_INFO("Failed to open file at %s, error: %s", index.c_str(), strerror(errno));
            return -10;
        }
        if (!write_file_mode(attr, "", 0644)) {
            CK_INFO("Failed to open file at %s, error: %s", attr.c_str(), strerror(errno));
            return -11;
        }
        std::string serial = ca + "/serial";
        if (openssl_generate_ca_serial(pem.c_str(), serial.c_str()) != 0)
            return -12;
        return 0;
    });
}

// Builds a node certificate under certs/label. It writes ca.conf from the flags and name lists,
// creates the output folder that the conf names, generates a 2048-bit key and a request, and signs
// the request with the CA using pass. The request file is deleted whether signing succeeds or not;
// ca.conf, private.pem and cert.pem remain.
int create_certificate(const char *certs, int days, const char *label, int nodeagent, int broker, char **ua_addrs,
                       int ua_count, char **groups, int group_count, const char *pass) {
    return c_boundary(-1, [&]() -> int {
        if (!certs || access(certs, F_OK) != 0)
            return -1;
        if (days < 1) {
            CK_INFO("Invalid validitidays of the certificates, your input: %d", days);
            return -1;
        }
        if (!label || !*label) {
            CK_INFO("Invalid cert_lable, your input: %s", "null");
            return -1;
        }
        // The CA's own directories must never receive a node's files.
        if (!node_label_ok(label)) {
            CK_INFO("Invalid cert_lable, your input: %s", label);
            return -1;
        }
        // A certificate whose addresses or groups the bus refuses would be of no use.
        for (char **names : {ua_addrs, groups}) {
            // The same checks run over both lists. A null list is skipped, whatever its count.
            const int count = names == ua_addrs ? ua_count : group_count;
            for (int i = 0; names && i < count; ++i) {
                if (!names[i] || !*names[i] || strlen(names[i]) > kMaxBusNameBytes) {
                    CK_INFO("Invalid bus address or group: empty or longer than %zu bytes", kMaxBusNameBytes);
                    return -1;
                }
            }
        }
        if (!pass || !*pass) {
            CK_INFO("Invalid ca password, your input: %s", "null");
            return -1;
        }
        if (pass[strlen(pass) - 1] == '\n') {
            CK_INFO("EROR: The ca_password contains the new line character");
            return -1;
        }
        if (!dir_exist(certs)) {
            CK_INFO("The %s doesn't exist", certs);
            return -1;
        }
        std::string dir = std::string(certs) + "/" + label;
        if (fs_mkdir_path(dir.c_str()) != 0) {
            CK_INFO("Failed to create directory %s, error :%s", dir.c_str(), strerror(errno));
            return -3;
        }
        // The days value is written into ca.conf as text.
        std::string days_text = std::to_string(days);
        std::string conf = dir + "/ca.conf", key = dir + "/private.pem", req = dir + "/cert.req",
                    cert = dir + "/cert.pem";
        if (create_ca_conf_file(conf.c_str(), certs, days_text.c_str(), label, nodeagent, broker, ua_addrs, ua_count,
                                groups, group_count) != 0) {
            CK_INFO("Failed to create the ca conf file %s", conf.c_str());
            return -4;
        }
        // Parses the dir and certs lines of the ca.conf just written, so the directory it names
        // exists before signing.
        if (check_and_create_output_folder_on_config_file(conf.c_str()) != 0) {
            CK_INFO("Failed to created folders for ca.conf ");
            return -4;
        }
        if (openssl_generate_private_key(key.c_str(), 2048) != 0) {
            CK_INFO("Failed to create private key %s", key.c_str());
            return -5;
        }
        int rc = 0;
        if (openssl_generate_cert_signing_request(key.c_str(), req.c_str(), conf.c_str(), 1, 0) != 0) {
            CK_INFO("Failed to create the cert %s ", req.c_str());
            rc = -6;
        } else if (openssl_sign_cert_request(req.c_str(), conf.c_str(), nullptr, pass, cert.c_str()) != 0) {
            CK_INFO("Failed to sign cert request ");
            rc = -7;
        }
        unlink(req.c_str());
        return rc;
    });
}

int create_nodeagent_cert(const char *label, const char *certs, int days, const char *pass) {
    return create_certificate(certs, days, label, 1, 0, nullptr, 0, nullptr, 0, pass);
}

int create_broker_cert(const char *label, const char *certs, int days, const char *pass) {
    return create_certificate(certs, days, label, 0, 1, nullptr, 0, nullptr, 0, pass);
}

int create_agent_cert(const char *label, const char *certs, int days, const char *pass, char **addrs, int count) {
    return create_certificate(certs, days, label, 0, 0, addrs, count, nullptr, 0, pass);
}

int create_group_cert(const char *label, const char *certs, int days, const char *pass, char **groups, int count) {
    return create_certificate(certs, days, label, 0, 0, nullptr, 0, groups, count, pass);
}

int create_ua_group_cert(const char *label, const char *certs, int days, const char *pass, char **addrs, int count,
                         char **groups, int group_count) {
    return create_certificate(certs, days, label, 0, 0, addrs, count, groups, group_count, pass);
}

// Returns -1 when any argument is null or zero. node_type must be exactly UA or GROUP. The CA
// password is fetched here and wiped when this call returns.
int generate_node_certifiate(const char *certs, int days, char **names, int count, const char *node_type,
                             const char *label) {
    if (!certs || !days || !names || !count || !node_type || !label) {
        CK_ERR("Invalid parameter passed InvehclePath=%s days=%d type=%p nmemb=%d NodeType=%s label=%s\n",
               certs ? certs : "null", days, static_cast<void *>(names), count, node_type ? node_type : "null",
               label ? label : "null");
        return -1;
    }
    bool ua = strcmp(node_type, "UA") == 0, group = strcmp(node_type, "GROUP") == 0;
    if (!ua && !group) {
        CK_ERR("No Node Type Specified\n");
        return -1;
    }
    secret_ptr pass(get_ca_password());
    if (!pass) {
        CK_ERR("could not get password");
        return -1;
    }
    return ua ? create_agent_cert(label, certs, days, pass.get(), names, count)
              : create_group_cert(label, certs, days, pass.get(), names, count);
}

// Writes ca.conf, private.pem and cert.req into dir, then deletes ca.conf. On success the caller
// owns the two returned path strings and must free them. The key file stays even when the request
// fails. label is checked only when it is given.
int create_csr_request(const char *dir, char **keyout, char **reqout, const char *label) {
    return c_boundary(-1, [&]() -> int {
        if (!dir || !keyout || !reqout || !dir_exist(dir)) {
            CK_INFO("The %s doesn't exist", dir ? dir : "null");
            return -1;
        }
        if (label && !label_ok(label))
            return -1;
        std::string d(dir), conf = d + "/ca.conf", key = d + "/private.pem", req = d + "/cert.req";
        // The conf file needs a validity value even though no certificate is signed here.
        std::string days = "365";
        if (create_ca_conf_file(conf.c_str(), dir, days.c_str(), label, 1, 0, nullptr, 0, nullptr, 0) != 0)
            return -4;
        int rc = 0;
        if (openssl_generate_private_key(key.c_str(), 2048) != 0)
            rc = -5;
        else if (openssl_generate_cert_signing_request(key.c_str(), req.c_str(), conf.c_str(), 1, 0) != 0)
            rc = -6;
        unlink(conf.c_str());
        if (rc != 0)
            return rc;
        char *k = dup_cstr(key), *r = dup_cstr(req);
        if (!k || !r) {
            free(k);
            free(r);
            return -1;
        }
        *keyout = k;
        *reqout = r;
        return 0;
    });
}

// Creates out/pki/certs, adopts or creates the CA, then reads each regular file in conf except
// CA_PWD as a cert config and creates its certificate. It stops at the first failing file with -1,
// and certificates made before it remain. A missing conf directory returns 0 after the CA step.
// readdir order is unspecified, so which files ran before a failure can vary.
int generate_certs_from_config(const char *src, const char *out, const char *conf) {
    return c_boundary(-1, [&]() -> int {
        if (!src || !out || !conf) {
            CK_INFO("Invalid parameter");
            return -1;
        }
        secret_ptr pass(get_ca_password());
        if (!pass) {
            CK_INFO("could not get password");
            return -1;
        }
        std::string o(out), pki = o + "/pki", certs = pki + "/certs";
        if (make_dir_logged(o) != 0 || make_dir_logged(pki) != 0 || make_dir_logged(certs) != 0)
            return -1;
        // A false result means no usable CA is in place, so a fresh one is created with kCaDays.
        if (!adopt_ca(src, certs, pass.get())) {
            CK_INFO("No CA Found, Generating CA");
            int rc = create_ca_cert(certs.c_str(), static_cast<int>(kCaDays), pass.get());
            if (rc < 0) {
                CK_INFO("CA creation failed!! %d", rc);
                return -1;
            }
        }
        DIR *d = opendir(conf);
        if (!d) {
            CK_INFO("Unable to open dir");
            return 0;
        }
        int result = 0;
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, "CA_PWD"))
                continue;
            std::string path = std::string(conf) + "/" + e->d_name;
            struct stat st;
            // stat follows links, so a link to a regular file is read as well.
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            CK_INFO("%s", path.c_str());
            CertConfig cfg;
            int rc = certkit_read_cert_config(path.c_str(), &cfg);
            if (rc == 0)
                rc = create_for_config(cfg, certs, pass.get());
            if (rc != 0) {
                // Chooses the log name by the same rules that create_for_config uses for labels.
                const char *lbl = cfg.type == CERT_TYPE_NODEAGENT ? "nodeagent"
                                  : cfg.type == CERT_TYPE_BROKER  ? "broker"
                                  : cfg.label                     ? cfg.label
                                                                  : "null";
                CK_INFO("%s cert failure", lbl);
                certkit_free_cert_config(&cfg);
                result = -1;
                break;
            }
            certkit_free_cert_config(&cfg);
        }
        closedir(d);
        return result;
    });
}

}  // extern "C"
