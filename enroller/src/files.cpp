// Settings, credentials, the provisioned check, boot configuration updates and the trigger.
#include "enroller.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>
#include <openssl/crypto.h>

#include "basekit_log.h"
#include "certkit_files.h"
#include "certkit_ossl.h"

namespace enroller {

namespace {

// Lets json_ptr drop its json-c reference when it leaves scope, so every early return releases the
// parsed tree.
struct json_put {
    void operator()(json_object *o) const noexcept { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// Reads a whole file that only its owner may read or write. False when it cannot be read or is not
// private (logged).
bool read_private_file(const std::string &path, std::string &out) {
    // O_NOFOLLOW makes open fail on a symbolic link, so the owner and mode checks below apply to
    // the file at path itself; a missing file returns false without a log.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The owner must be the effective user and no group or other bit may be set: mode 0600 passes,
    // 0640 fails since 0640 & 077 is 040.
    if (ok && (st.st_uid != geteuid() || (st.st_mode & 077))) {
        dbglog(LOGGIT_ERR, "%s must be private to its owner\n", path.c_str());
        ok = false;
    }
    std::string data;
    char buf[4096];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The size is checked after each read, so a file that grows past 1 MiB fails as a whole
        // instead of being cut short.
        if (n < 0 || data.size() > 1024 * 1024)
            ok = false;
        if (n <= 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    close(fd);
    // After the swap data holds whatever out held before, and that is wiped next; on failure out
    // is left as it was.
    if (ok)
        out.swap(data);
    OPENSSL_cleanse(data.data(), data.size());
    return ok;
}

// Reads the whole file with no ownership check; an empty file still gives true with an empty out.
bool read_text(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// The first line of a file (without its line end); false when the file cannot be read.
bool first_line(const std::string &path, std::string &out) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::getline(in, out);
    return true;
}

json_ptr parse_file(const std::string &path) {
    std::string text;
    if (!read_text(path, text))
        return nullptr;
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return nullptr;
    json_ptr obj(json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size())));
    if (json_tokener_get_error(tok) != json_tokener_success)
        obj.reset();
    json_tokener_free(tok);
    return obj;
}

// Null for a null or non-object obj or an absent key, so lookups can be chained as
// member(member(root, a), b) without checks in between.
json_object *member(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v))
        return nullptr;
    return v;
}

bool string_at(json_object *root, const char *parent, const char *key, std::string &out) {
    json_object *v = member(member(root, parent), key);
    if (!v || !json_object_is_type(v, json_type_string))
        return false;
    out = json_object_get_string(v);
    return true;
}

enum class Rule { Sid, Url };

// Creates or empties <data>/misc/eol.triggering; a failure is only logged, and is_provisioned
// still returns false.
void mark_for_provisioning(const Context &ctx) {
    std::string misc = ctx.data + "/misc";
    make_dirs(misc);
    int fd = open((misc + "/eol.triggering").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        dbglog(LOGGIT_ERR, "eol triggering failed\n");
        return;
    }
    close(fd);
}

// Checks one provisioning file against the tree and the boot configuration.
bool check_file(const Context &ctx, Rule rule) {
    const bool sid = rule == Rule::Sid;
    std::string file = certs_dir(ctx) + (sid ? "/cert_triggered" : "/url_triggered");
    if (access(file.c_str(), F_OK) != 0)
        return false;
    std::string home_cfg = ctx.home + "/etc/eolkeeper.json", data_cfg = ctx.data + "/etc/eolkeeper.json";
    json_ptr home_json = parse_file(home_cfg), data_json = parse_file(data_cfg);
    if (!home_json)
        dbglog(LOGGIT_ERR, "Unable to parse %s\n", home_cfg.c_str());
    if (!data_json)
        dbglog(LOGGIT_ERR, "Unable to parse %s\n", data_cfg.c_str());
    json_object *home_nodes = member(member(home_json.get(), "dm_tree"), "dm_tree_node");
    json_object *data_nodes = member(member(data_json.get(), "dm_tree"), "dm_tree_node");
    std::string expected;
    bool have_expected = false;
    // The node trees of the home and data configurations must serialise to the same text; each
    // string belongs to its own object, so both pointers stay valid for strcmp. A missing or
    // unparsable file leaves have_expected false.
    if (home_nodes && data_nodes &&
        strcmp(json_object_to_json_string(home_nodes), json_object_to_json_string(data_nodes)) == 0) {
        // The expected value comes from the data configuration only: vehicle_status.sn for Sid,
        // dm_tree.production_url for Url.
        have_expected = sid ? string_at(data_json.get(), "vehicle_status", "sn", expected)
                            : string_at(data_json.get(), "dm_tree", "production_url", expected);
        if (!have_expected)
            dbglog(LOGGIT_ERR, sid ? "Could not get SID from the JSON file" : "Could not get URL from the JSON file");
    }
    if (!have_expected) {
        dbglog(LOGGIT_ERR, "metadata not present in ini file, triggering re-provisioning\n");
        return false;
    }
    std::string text;
    if (!read_text(file, text) || text.empty()) {
        dbglog(LOGGIT_ERR, "No meta data found in file, going to provision TBOX Again!!\n");
        return false;
    }
    const std::string tree = ctx.data + "/InVehicle-Certs/dm_tree/";
    std::istringstream lines(text);
    std::string line;
    bool matched = false;
    while (std::getline(lines, line)) {
        // Lines with neither marker, such as the date line, are only logged; a line with either
        // marker is checked whatever the rule.
        if (line.find("SID:") == std::string::npos && line.find("URL:") == std::string::npos) {
            dbglog(LOGGIT_INFO, "%s\n", line.c_str());
            continue;
        }
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        std::string in_tree;
        // Only the first line of the tree file is compared; a tree file that cannot be read counts
        // as an incomplete earlier provisioning.
        if (!first_line(tree + (sid ? "DevInfo/DevId/value" : "DMAcc/Vantrelli/AppAddr/lumivark/Addr/value"),
                        in_tree)) {
            dbglog(LOGGIT_ERR, sid ? "Orvix Client Provision may not happned properly, re provisioning it\n"
                                   : "Orvix Client Provision may not happened properly, re provisioning it\n");
            return false;
        }
        // For Sid both the file's value and the expected one get kDevicePrefix, so with SID:ABC123
        // and sn ABC123 the tree must hold urn:vantrelli:device:ABC123.
        std::string from_file = sid ? kDevicePrefix + value : value;
        std::string wanted = sid ? kDevicePrefix + expected : expected;
        // All three must be equal; one mismatching marker line fails the whole check.
        if (in_tree != from_file || from_file != wanted) {
            dbglog(LOGGIT_ERR, "not matched %s, %s,\n", in_tree.c_str(), from_file.c_str());
            dbglog(LOGGIT_ERR, "Unable to load meta data\n");
            return false;
        }
        dbglog(LOGGIT_INFO, "Matched %s, %s, %s\n", in_tree.c_str(), from_file.c_str(), wanted.c_str());
        matched = true;
    }
    // True only when at least one marker line was found and each one matched; a file holding only
    // the date line fails.
    if (!matched)
        dbglog(LOGGIT_ERR, "Unable to retrieve data\n");
    return matched;
}

} // namespace

Secret::~Secret() { clear(); }

void Secret::clear() {
    OPENSSL_cleanse(value.data(), value.size());
    value.clear();
}

void make_dirs(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

std::string certs_dir(const Context &ctx) { return ctx.data + "/misc/certs_server"; }
std::string settings_path(const std::string &home) { return home + "/etc/config/enroller.conf"; }

// Keys are compared exactly, without trimming, so "check_host = x" sets nothing; the value is all
// text after the first '='. Unknown keys and lines without '=' are skipped, and a repeated key
// keeps its last value.
int load_settings(const std::string &path, Settings &out) {
    Secret text;
    if (!read_private_file(path, text.value)) {
        dbglog(LOGGIT_ERR, "Unable to read settings %s\n", path.c_str());
        return -1;
    }
    std::istringstream lines(text.value);
    std::string line;
    bool bad_number = false;
    // An empty, non-numeric, partly numeric or out-of-range text sets bad_number, which fails the
    // load after all lines are read: "30s" leaves *end at 's', and http_timeout_s=0 is below its
    // minimum of 1.
    const auto number = [&bad_number](const std::string &v, long lo, long hi) {
        char *end = nullptr;
        errno = 0;
        long n = strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || errno || n < lo || n > hi)
            bad_number = true;
        return n;
    };
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "check_host")
            out.check_host = value;
        else if (key == "locality")
            out.locality = value;
        else if (key == "cred_key")
            out.cred_key.value = value;
        else if (key == "cred_iv")
            out.cred_iv.value = value;
        else if (key == "ca_bundle")
            out.ca_bundle = value;
        else if (key == "credentials_file")
            out.credentials_file = value;
        else if (key == "retry_pause_ms")
            out.retry_pause_ms = number(value, 0, 3600 * 1000);
        else if (key == "http_timeout_s")
            out.http_timeout_s = number(value, 1, 3600);
        else if (key == "trigger_wait_s")
            out.trigger_wait_s = number(value, 0, 24 * 3600);
        OPENSSL_cleanse(line.data(), line.size());
        OPENSSL_cleanse(value.data(), value.size());
    }
    if (out.check_host.empty() || out.locality.empty() || bad_number) {
        dbglog(LOGGIT_ERR, "Settings %s need check_host and locality, and numbers in range\n", path.c_str());
        return -1;
    }
    // The locality is written into a line of the OpenSSL request configuration, where a line break
    // would start a new entry and '$' and '\' are interpreted.
    if (out.locality.find_first_of("\n\r$\\") != std::string::npos) {
        dbglog(LOGGIT_ERR, "Invalid locality in %s\n", path.c_str());
        return -1;
    }
    return 0;
}

// No trimming is done, so a line ending in "\r" keeps it in the value. "==APIKEY=ab=c" skips the
// leading "==" and sets apikey to "ab=c"; empty lines, lines of only '=' and lines without a
// further '=' are skipped.
void parse_credentials(std::string_view text, Credentials &out) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline: find gives npos, the whole rest is the line and text
        // becomes empty.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        size_t start = line.find_first_not_of('=');
        if (start == std::string_view::npos)
            continue;
        line.remove_prefix(start);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "APIKEY")
            out.apikey.value.assign(value);
        else if (key == "SECRET")
            out.secret.value.assign(value);
        else if (key == "DOMAIN")
            out.domain.assign(value);
    }
}

// The file is read without the ownership check used for settings. Keys found in the decrypted text
// overwrite those in out; 0 is returned even when none appear, so callers check the members.
int read_credential_file(const Context &ctx, Credentials &out) {
    const std::string path = ctx.home + "/etc/config/server.conf";
    Secret cipher;
    if (!read_text(path, cipher.value)) {
        dbglog(LOGGIT_ERR, "Could not find credential file\n");
        return -1;
    }
    // The key text is used as given: its first 32 characters are the key bytes.
    if (cipher.value.empty() || cipher.value.size() > 64 * 1024 || ctx.settings.cred_key.value.size() < 32)
        return -1;
    std::string iv = ctx.settings.cred_iv.value;
    iv.resize(16, '\0');
    unsigned char *plain = nullptr;
    int n = openssl_aes_decrypt(reinterpret_cast<const unsigned char *>(cipher.value.data()),
                                static_cast<int>(cipher.value.size()),
                                reinterpret_cast<const unsigned char *>(ctx.settings.cred_key.value.data()),
                                reinterpret_cast<const unsigned char *>(iv.data()), "aes-256-ecb", &plain, 0);
    OPENSSL_cleanse(iv.data(), iv.size());
    if (n <= 0 || !plain) {
        free(plain);
        return -1;
    }
    // The text ends at its first NUL byte or after n bytes, whichever comes first.
    size_t len = strnlen(reinterpret_cast<char *>(plain), static_cast<size_t>(n));
    parse_credentials(std::string_view(reinterpret_cast<char *>(plain), len), out);
    OPENSSL_cleanse(plain, len);
    free(plain);
    return 0;
}

// DOMAIN lines here are parsed but not taken; only apikey and secret are copied, and 0 is returned
// even when neither is present.
int read_plain_credentials(const std::string &path, Credentials &out) {
    Secret text;
    if (!read_private_file(path, text.value)) {
        dbglog(LOGGIT_ERR, "Unable to read credentials %s\n", path.c_str());
        return -1;
    }
    Credentials found;
    parse_credentials(text.value, found);
    // Values given on the command line or in the environment come first.
    if (out.apikey.empty())
        out.apikey = found.apikey;
    if (out.secret.empty())
        out.secret = found.secret;
    return 0;
}

// The temporary is path + ".tmp"; a leftover one is removed first, and O_EXCL makes the open fail
// if one appears again in between. fchmod sets mode exactly, whatever the umask.
bool write_file_atomic(const std::string &path, std::string_view content, unsigned mode) {
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, mode) == 0;
    size_t off = 0;
    while (ok && off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            off += static_cast<size_t>(n);
    }
    // fsync comes before rename so the file under path is complete once it appears there; a
    // failing close also fails the call, and any failure removes the temporary.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

// The Url file is checked first; when it fails the Sid file is not checked, and either failure
// creates the trigger mark.
bool is_provisioned(const Context &ctx) {
    if (check_file(ctx, Rule::Url) && check_file(ctx, Rule::Sid))
        return true;
    mark_for_provisioning(ctx);
    return false;
}

// in and out may be one path, as process_sign_reply passes for production_url, since the file is
// parsed whole before the temporary is written. An existing key is replaced, a missing one added,
// the rest kept; an unreadable in fails like a missing parent.
int update_bootcfg(const std::string &in, const std::string &out, const char *parent, const char *key,
                   const std::string &value) {
    json_ptr root = parse_file(in);
    json_object *obj = member(root.get(), parent);
    if (!obj || !json_object_is_type(obj, json_type_object)) {
        dbglog(LOGGIT_ERR, "No %s.%s in %s\n", parent, key, in.c_str());
        return -1;
    }
    json_object_object_add(obj, key, json_object_new_string(value.c_str()));
    const char *text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY);
    make_dirs(out.substr(0, out.rfind('/')));
    if (!text || !write_file_atomic(out, text, 0644)) {
        dbglog(LOGGIT_ERR, "Unable to write %s\n", out.c_str());
        return -1;
    }
    sync();
    return 0;
}

// With from_hostname the id is up to 8 characters from index 6 of the host name:
// "abcdefGHIJKLMNOP" gives "GHIJKLMN", "abcdef12" gives "12", and 6 characters or fewer give an
// empty id.
std::string device_id(const std::string &iface, bool from_hostname, bool upper) {
    std::string id;
    if (from_hostname) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0 && strlen(host) > 6)
            id = std::string(host).substr(6, 8);
        dbglog(LOGGIT_INFO, "%s\n", id.c_str());
    } else {
        dbglog(LOGGIT_INFO, "Getting MAC Address of the %s\n", iface.c_str());
        char *mac = get_mac(iface.c_str());
        if (mac)
            id = mac;
        free(mac);
        dbglog(LOGGIT_INFO, "MAC Address of the %s is %s\n", iface.c_str(), id.empty() ? "null" : id.c_str());
    }
    if (upper)
        for (char &c : id)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
    return id;
}

// Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while no reader has it open, and
// with ENOENT while it does not exist; both are retried every 100 ms, any other errno ends the
// pull.
bool pull_trigger(const std::string &data, long wait_s) {
    const std::string path = data + "/misc/ota_events/eolkeeper";
    dbglog(LOGGIT_INFO, "Triggering eolkeeper\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    for (bool told = false;; told = true) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st;
            const unsigned char byte = 0x01;
            // A path that opens but is not a FIFO is closed without writing; with O_NONBLOCK a
            // full pipe makes write fail instead of wait.
            bool ok = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && write(fd, &byte, 1) == 1;
            if (!ok)
                dbglog(LOGGIT_ERR, "writing failed\n");
            close(fd);
            return ok;
        }
        // No FIFO yet, or nobody reading it: the boot helper has not come that far.
        if (errno != ENOENT && errno != ENXIO) {
            dbglog(LOGGIT_ERR, "Unable to initialize trigger channel %s\n", strerror(errno));
            return false;
        }
        // The deadline is checked only after a failed open, so one open is always tried, even when
        // wait_s is 0.
        if (std::chrono::steady_clock::now() >= end) {
            dbglog(LOGGIT_ERR, "eolkeeper did not read its trigger channel %s within %ld s: not triggered\n",
                   path.c_str(), wait_s);
            return false;
        }
        if (!told)
            dbglog(LOGGIT_WARN, "eolkeeper is not reading its trigger channel %s yet, waiting up to %ld s\n",
                   path.c_str(), wait_s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace enroller
