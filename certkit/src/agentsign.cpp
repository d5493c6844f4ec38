// Signing the certificate request of a bus agent that arrives as a zip archive.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "certkit.h"
#include "ck_internal.h"

using namespace certkit;

namespace {

// Turns a zipped certificate request from a bus agent into a zipped answer that holds the signed
// certificate and the CA certificate. sign_agent first checks the pki directory, the pass phrase
// and the label, and creates a work directory named after the label. extract_request then places
// only csr.req and type_handler in that directory. Each name in type_handler must be granted to
// the label by the allow-list. The granted names become addresses or groups in a freshly written
// ca.conf, which drives signing, verification and the optional DER conversion. Each failing step
// returns its own negative code.
constexpr int kMaxHandlers = 10;
// Read from the pki directory itself, never from the label's work directory, so a request archive
// cannot bring its own grants.
constexpr char kAllowList[] = "agent_allowlist";

// Reads up to 10 lines of type_handler, each stripped of trailing white space; empty lines are skipped.
bool read_type_handler(const std::string &path, std::vector<std::string> &lines) {
    file_ptr f(fopen(path.c_str(), "r"));
    if (!f)
        return false;
    char buf[128];
    // fgets takes at most 127 characters per call. Only kept lines count toward kMaxHandlers, so
    // blank lines use no slot, and any name after the tenth is ignored without notice.
    while (static_cast<int>(lines.size()) < kMaxHandlers && fgets(buf, sizeof buf, f.get())) {
        std::string s(buf);
        bool whole = !s.empty() && s.back() == '\n';
        while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
            s.pop_back();
        if (!whole) {  // a longer line: the rest of it is dropped
            int c;
            while ((c = fgetc(f.get())) != EOF && c != '\n') {
            }
        }
        if (!s.empty())
            lines.push_back(s);
    }
    // False both when the file cannot be opened and when it holds only blank lines; sign_agent
    // treats both cases as a bad request.
    return !lines.empty();
}

// The grants of the allow-list: "<label> <address or group>" per line.
std::set<std::pair<std::string, std::string>> read_allow_list(const std::string &path) {
    std::set<std::pair<std::string, std::string>> grants;
    file_ptr f(fopen(path.c_str(), "r"));
    // A missing allow-list yields no grants, so every handler then fails the check in sign_agent,
    // which returns -30.
    if (!f)
        return grants;
    char buf[512];
    while (fgets(buf, sizeof buf, f.get())) {
        std::string s(buf);
        size_t hash = s.find('#');
        if (hash != std::string::npos)
            s.erase(hash);
        size_t a = s.find_first_not_of(" \t\r\n");
        if (a == std::string::npos)
            continue;
        size_t b = s.find_first_of(" \t", a);
        if (b == std::string::npos)
            continue;
        size_t c = s.find_first_not_of(" \t", b);
        if (c == std::string::npos)
            continue;
        size_t d = s.find_last_not_of(" \t\r\n");
        // The label is the first word. The grant runs from the next word to the last visible
        // character, so inner spaces stay: "  n1  bus/x y  # note" gives (n1, "bus/x y"). Repeated
        // lines collapse in the set.
        grants.emplace(s.substr(a, b - a), s.substr(c, d + 1 - c));
    }
    return grants;
}

// Extracts the archive into a fresh directory beside the CA and moves only the two request files into
// the work directory: the archive can neither overwrite other files of the work directory nor leave
// an earlier request's file standing in for one it lacks.
bool extract_request(const char *archive, const std::string &pki, const std::string &work) {
    // cert.req is only deleted, never taken from the archive. It is written later by the DER
    // conversion, so an old one must not survive.
    const char *inputs[] = {"csr.req", "type_handler", "cert.req"};
    for (const char *f : inputs)
        unlink((work + "/" + f).c_str());
    // mkdtemp replaces the Xs in place, so the template must be writable. Placing it under pki
    // keeps both ends of each rename below pki.
    std::string tmpl = pki + "/.request-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return false;
    bool ok = unzip(archive, tmpl.c_str()) == 0;
    for (int i = 0; ok && i < 2; ++i) {
        std::string from = tmpl + "/" + inputs[i];
        struct stat st;
        // Only regular files are moved; a symlink or directory of that name is deleted along with
        // the temporary directory. A file the archive lacks is not an error here: sign_agent
        // reports a missing csr.req, and read_type_handler fails on a missing type_handler.
        if (lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ok = rename(from.c_str(), (work + "/" + inputs[i]).c_str()) == 0;
    }
    remove_dir(tmpl.c_str());
    return ok;
}

// Steps depend on their order: the work directory exists before extraction, ca.conf exists before
// DER conversion and signing, and the certificate is verified against ca.pem before anything is
// zipped.
int sign_agent(const char *pki, const char *request_zip, const char *pass, int days, const char *answer_zip, int der,
               const char *label) {
    CK_INFO("%s starting ...", "sign_csr_request_for_orvixagent");
    if (!pki || !dir_exist(pki)) {
        CK_INFO("The work dir %s does not exist", pki ? pki : "null");
        return -1;
    }
    if (!pass || !*pass)
        return -1;
    // pass is non-empty here, so strlen(pass) - 1 is a valid index; only a newline in the final
    // position is refused.
    if (pass[strlen(pass) - 1] == '\n') {
        CK_INFO("The ca_password contains the newline character");
        return -1;
    }
    std::string p(pki), capem = p + "/ca/ca.pem";
    if (access(capem.c_str(), F_OK) != 0) {
        CK_INFO("There is no ca.pem under %s/ca/ , check validity of the pki dir", pki);
        return -1;
    }
    // The label names a directory beside the CA's own, which the archive must never reach.
    if (!label || !node_label_ok(label) || !request_zip || !answer_zip) {
        CK_INFO("Invalid label %s", label ? label : "null");
        return -1;
    }
    std::string work = p + "/" + label;
    if (fs_mkdir_path(work.c_str()) != 0) {
        CK_INFO("Failed to create directory %s, error :%s", work.c_str(), strerror(errno));
        return -3;
    }
    if (days <= 0)
        return -2;
    std::string days_text = std::to_string(days);
    if (!extract_request(request_zip, p, work)) {
        CK_INFO("Failed to unzip package %s ", request_zip);
        return -13;
    }
    std::vector<std::string> handlers;
    if (!read_type_handler(work + "/type_handler", handlers)) {
        CK_INFO("Failed to parse the type_handler file");
        return -30;
    }
    bool groups = false;
    // One "update-listener" line turns every name in the list into a group; otherwise all names
    // become agent addresses.
    for (const auto &h : handlers)
        groups = groups || h == "update-listener";
    // Only what the allow-list grants to this label goes into a certificate.
    auto grants = read_allow_list(p + "/" + kAllowList);
    for (const auto &h : handlers) {
        // A grant must match both the label and the name exactly; one missing grant refuses the
        // whole request.
        if (!grants.count({label, h})) {
            CK_INFO("%s %s is not granted to %s", groups ? "Group" : "Address", h.c_str(), label);
            return -30;
        }
    }
    // These pointers point into handlers, which outlives the create_ca_conf_file call. nodeagent
    // and broker are both 0, so no client or broker address is added.
    std::vector<char *> names;
    for (auto &h : handlers)
        names.push_back(h.data());
    std::string conf = work + "/ca.conf";
    int rc = groups ? create_ca_conf_file(conf.c_str(), pki, days_text.c_str(), label, 0, 0, nullptr, 0, names.data(),
                                          static_cast<int>(names.size()))
                    : create_ca_conf_file(conf.c_str(), pki, days_text.c_str(), label, 0, 0, names.data(),
                                          static_cast<int>(names.size()), nullptr, 0);
    if (rc != 0) {
        CK_INFO("Failed to create config file %s", conf.c_str());
        return -4;
    }
    if (check_and_create_output_folder_on_config_file(conf.c_str()) != 0) {
        CK_INFO("Failed to created folders for ca.conf ");
        return -4;
    }
    std::string csr = work + "/csr.req", req = csr;
    if (access(csr.c_str(), F_OK) != 0) {
        CK_INFO("The file %s doesn exit, check the content of %s", csr.c_str(), request_zip);
        return -14;
    }
    // With der set, csr.req holds DER. It is converted to cert.req in PEM, and cert.req becomes
    // the request that is signed.
    if (der) {
        req = work + "/cert.req";
        if (openssl_convert_received_der_to_pem_with_ca_conf(csr.c_str(), req.c_str(), conf.c_str()) != 0) {
            CK_INFO("Failed to conver csr req DER to PEM ");
            return -14;
        }
    }
    std::string cert = work + "/cert.pem";
    if (openssl_sign_cert_request(req.c_str(), conf.c_str(), nullptr, pass, cert.c_str()) != 0) {
        CK_INFO("Failed to sign the certtificate %s", req.c_str());
        return -7;
    }
    if (openssl_verify_cert_pem_format(cert.c_str(), capem.c_str()) != 0) {
        CK_INFO("Failed to verify cert %s againt ca %s", cert.c_str(), capem.c_str());
        return -29;
    }
    // The answer always holds two files, the signed certificate and the CA certificate: both in
    // DER when der is set, both in PEM otherwise.
    std::vector<std::string> files;
    if (der) {
        std::string cder = work + "/cert.der", cader = work + "/ca.der";
        if (openssl_convert_pem_to_der(cert.c_str(), cder.c_str()) != 0) {
            CK_INFO("Failed to convert %s to %s", cert.c_str(), cder.c_str());
            return -15;
        }
        if (openssl_convert_pem_to_der(capem.c_str(), cader.c_str()) != 0) {
            CK_INFO("Failed to convert %s to %s", capem.c_str(), cader.c_str());
            return -15;
        }
        files = {cder, cader};
    } else {
        files = {cert, capem};
    }
    const char *list[] = {files[0].c_str(), files[1].c_str()};
    if (zip_files(answer_zip, list, 2) != 0) {
        CK_INFO("Failed to create archive %s ", answer_zip);
        return -16;
    }
    return 0;
}

}  // namespace

extern "C" int sign_csr_request_for_orvixagent(const char *pki_dir, const char *request_zip, const char *pass, int days,
                                               const char *answer_zip, int der, const char *label) {
    return c_boundary(-1, [&] { return sign_agent(pki_dir, request_zip, pass, days, answer_zip, der, label); });
}
