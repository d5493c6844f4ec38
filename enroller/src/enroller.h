// The end-of-line provisioning tool: device id, the provisioned check, the two requests to the cloud
// provisioning service, the stored certificates and the boot helper's trigger.
#pragma once

#include <string>
#include <string_view>

namespace enroller {

constexpr const char *kDevicePrefix = "urn:vantrelli:device:";
constexpr size_t kSidMax = 36;           // device id characters written after "SID:"
constexpr size_t kReplyMax = 256 * 1024; // bytes of a service reply; more ends the attempt

// A text that is wiped when it goes away (keys, secrets, tokens, decrypted credentials).
struct Secret {
    std::string value;
    Secret() = default;
    Secret(const Secret &) = default;
    Secret &operator=(const Secret &) = default;
    ~Secret();
    void clear();
    bool empty() const { return value.empty(); }
};

// Values that are settings rather than built into the program: the root-only file
// <home>/etc/config/enroller.conf, lines KEY=VALUE ('#' starts a comment line).
struct Settings {
    std::string check_host;       // check_host: resolved before each attempt (required)
    std::string locality;         // locality: L of the request subject (required)
    Secret cred_key;              // cred_key: 64 hex digits; its first 32 characters are the AES-256 key
    Secret cred_iv;               // cred_iv: handed to the cipher, not used by ECB
    std::string ca_bundle;        // ca_bundle: CA file that verifies the service (else the system's)
    std::string credentials_file; // credentials_file: root-only APIKEY=/SECRET= file
    long retry_pause_ms = 5000;   // retry_pause_ms: pause after a failed attempt
    long http_timeout_s = 60;     // http_timeout_s: limit of one request
    long trigger_wait_s = 120;    // trigger_wait_s: how long the boot helper may take to read its trigger
};

struct Credentials {
    Secret apikey, secret;
    std::string domain;
};

struct Context {
    std::string home = ".";
    std::string data = ".";
    std::string device_id;
    Settings settings;
    Credentials given; // from the command line, the environment or the credentials file
};

// Settings: 0, or -1 (logged) when the file is missing, not private to its owner, or lacks a
// required value.
int load_settings(const std::string &path, Settings &out);

// KEY=VALUE lines: leading '=' characters are skipped, the key ends at the first '=', the value runs
// to the line end. Sets the members whose keys appear ("APIKEY", "SECRET", "DOMAIN").
void parse_credentials(std::string_view text, Credentials &out);

// Decrypts <home>/etc/config/server.conf in memory and takes APIKEY, SECRET and DOMAIN from it.
// 0, or -1 when it cannot be read ("Could not find credential file") or decrypted.
int read_credential_file(const Context &ctx, Credentials &out);

// Reads a root-only plain credentials file (APIKEY/SECRET lines). 0 or -1.
int read_plain_credentials(const std::string &path, Credentials &out);

// Writes content to path through a temporary file, flushed and renamed. True on success.
bool write_file_atomic(const std::string &path, std::string_view content, unsigned mode);

// True when the unit's provisioning files match its tree and boot configuration; otherwise the
// empty file <data>/misc/eol.triggering is created and false returned.
bool is_provisioned(const Context &ctx);

// Sets the string at the key path of the JSON file in to value and writes the result to out (pretty
// layout, temporary file, flushed, renamed). 0, or -1 when in cannot be parsed, a parent of the key is
// missing or out cannot be written.
int update_bootcfg(const std::string &in, const std::string &out, const char *parent, const char *key,
                   const std::string &value);

// Token reply: 0 and the token, or -1 ("Invalid Response", "No 'access_token' found...").
int parse_token_reply(std::string_view body, Secret &token, long long &expires, long long &created);

// Sign reply: stores the certificates, updates the boot configuration and writes the two provisioning
// files. 0, or -1 (logged) when a member is missing or wrong, or a file cannot be written.
int process_sign_reply(const Context &ctx, std::string_view body);

// One provisioning attempt. 0 on success, -1 after a failure (logged).
int provision_once(Context &ctx);

// The device id from the interface's MAC address or the host name; empty when there is none.
std::string device_id(const std::string &iface, bool from_hostname, bool upper);

// Writes the byte 0x01 into the boot helper's trigger FIFO. The FIFO is the boot helper's (it decides
// who may write it) and is never made here: while it is missing or nobody reads it, the pull is tried
// again until wait_s seconds have passed, so that a boot helper started later is still triggered.
// True when the byte was written.
bool pull_trigger(const std::string &data, long wait_s);

// The whole run after option parsing: device id, check, attempts, trigger. The exit status.
int run(Context &ctx, const std::string &iface, bool from_hostname, bool upper);

// Makes a directory and its missing parents (mode 0777 less the umask); errors show at first use.
void make_dirs(const std::string &path);

// Paths below the data and home directories.
std::string certs_dir(const Context &ctx);
std::string settings_path(const std::string &home);

} // namespace enroller
