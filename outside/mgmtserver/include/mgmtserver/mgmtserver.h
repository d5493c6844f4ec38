// Stand-in for the fleet management server: HTTPS on loopback, scriptable for tests.
//
// The server answers from a table of endpoint families (files, scripted answers, and what later
// issues add); each request is recorded so a test can check what reached the wire. One Server is
// one listening socket with its own threads; every method is thread-safe.
#ifndef MGMTSERVER_MGMTSERVER_H
#define MGMTSERVER_MGMTSERVER_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mgmtserver {

// One header line as sent or received (name as written, value after the colon).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A scripted answer: requests whose method and path match get this status, these headers and body.
struct Route {
    std::string method = "GET"; // "*" matches every method
    std::string path;           // exact path (without the query)
    int status = 200;
    HeaderList headers;               // sent as given, in this order
    std::string content_type;         // empty: no Content-Type header
    std::string body;                 // the body; body_file wins when set
    std::string body_file;            // a file whose bytes are the body
    bool gzip = false;                // send the body gzip-compressed with "Content-Encoding: gzip"
    bool chunked = false;             // send the body with chunked transfer coding, in chunk_size pieces
    size_t chunk_size = 1000;
    int remaining = -1;               // answers left; -1 = any number; a spent route no longer matches
};

// One answer of the OMA-DM endpoint: the server message of one turn of a session.
struct OmaTurn {
    int status = 200;
    std::string features = "escaped-node-path,latest-inst"; // x-qm7-sota-feature; empty: no header
    std::optional<std::string> session_id; // the server's own SessionID; unset: the client's
    std::optional<int> msg_id;             // unset: the turn's number, from 1
    std::string commands;                  // SyncBody commands as XML text, sent as written
    std::optional<std::string> raw_body;   // sent instead of a SyncML message (for broken answers)
    bool endless = false; // a 200 whose body (a SyncML start, then padding) has no length and never ends
};

// The OMA-DM endpoint's script: POSTs to path get the turns in order; after the last one a message
// with nothing but the header's Status and Final (which ends a session), or the last turn again
// with repeat_last (a server that never ends).
struct OmaScript {
    std::string path = "/dm/"; // the directory form of a main address ending in /dm
    std::vector<OmaTurn> turns;
    bool repeat_last = false;
    // The recovery endpoint: GET or POST <recovery_path><DevId>/<password>, where the password is the
    // 6-digit RFC 6238 code of recovery_key (HMAC-SHA-512, 30 s steps, one step either way accepted)
    // and DevId equals recovery_device_id (any when empty). A match gets 200 with a SyncML message
    // holding recovery_commands; anything else 401. Empty recovery_key: no recovery endpoint.
    std::string recovery_path = "/recovery/";
    std::string recovery_key; // the key's bytes
    std::string recovery_device_id;
    std::string recovery_commands;
    // Failing alerts: the next fail_alerts client messages that carry a Generic Alert 1226 get
    // fail_alerts_status with an empty body; their alerts are not counted and they use no turn.
    int fail_alerts = 0;
    int fail_alerts_status = 500;
};

// The RFC 6238 code (HMAC-SHA-512, 30 s steps, 6 digits) of key for the step that holds unix_seconds.
std::string recovery_code(const std::string &key, int64_t unix_seconds);

// One JSON service of the server (see json_service_path). Requests whose path and method match get
// the scripted failures first, then the answer.
struct JsonService {
    std::string path;         // the full path of the service
    std::string method = "*"; // "*" matches every method
    int status = 200;         // 204 is sent without a body
    std::string content_type = "application/json"; // empty: no Content-Type header
    std::string body = "{}";  // sent as written: a text that is not JSON makes a broken answer
    int fail = 0;             // the next this many requests get fail_status and fail_body instead
    int fail_status = 503;
    std::string fail_body;
    int delay_ms = 0;         // every answer (failures included) waits this long first
};

// The path of a named service under the JSON prefix "/nodeagent/js/v1/sync/": "reports", "ecu-info",
// "security-token" or "check-in"; a name beginning with "/" is a custom path and stays as it is.
// Throws std::runtime_error for any other name.
std::string json_service_path(const std::string &name);

// One status the server received: a Generic Alert 1226 on the OMA-DM endpoint or a status record
// (a JSON object) in a POST to the reports service. The same status arriving again counts as a
// duplicate: for an alert every field below is equal, for a status record every member but
// "reported" and "sequence" (which a re-sent record may renew).
struct StatusRecord {
    std::string kind;       // "alert" or "report"
    std::string correlator; // the alert's Correlator; the record's "id"
    std::string code;       // the alert's Item Data; the record's "updateState"
    std::string message;    // the alert's Item Message; the record's "error" (empty when null)
    std::string type;       // the alert's Meta Type (empty for a record)
    std::string source;     // the alert's Source LocURI (empty for a record)
    std::string json;       // a record as received (its first arrival); empty for an alert
    int times = 1;          // arrivals; more than 1: duplicates
    int request = 0;        // the number of the request it arrived in (1, 2, ...; arrivals file only)
    std::string sequence;   // a record's "sequence" (arrivals file only)

    // {"kind", "correlator", "code", "message", "type", "source" (alerts) or "record" (the record as
    // JSON), "times"} as one line.
    std::string to_json() const;
};

// A client message the OMA-DM endpoint received, read leniently (a broken message still counts).
struct OmaMessage {
    std::string body;
    bool parsed = false;
    std::string session_id;
    int msg_id = -1;
    std::string source; // the client's Source/LocURI (its device id)
    // The Items of the client's Results and Replace commands: LocURI and Data.
    std::vector<std::pair<std::string, std::string>> results, replaced;
    std::vector<std::string> commands; // element names of the SyncBody, in order
    std::vector<StatusRecord> alerts;  // its Generic Alerts (Alert 1226), one per Item
};

// One package of a campaign script (see docs/mgmtserver.md, "Campaigns").
struct CampaignPackage {
    std::string name;        // ./FUMO/<name>
    std::string type;        // Ext/Type: the update agent's path
    std::string correlator;  // Ext/Correlator, the installation record
    std::string version;     // the target version
    std::string image_file;  // the image the package delivers
    std::string entry;       // its entry name in the signed archive; empty: the image file's name
    std::string manifest_file; // "manifest.xml" of the archive; empty: none
    std::string key_hex;     // the AES-256 key (64 hex digits); empty: a random one
    bool encrypt = true;     // false: served in the clear, without EncryptionMethod and EncryptionKey
    std::string url_query;   // fault knobs of /dl/ appended to the package's URL (e.g. "cut=1000")
    // More nodes the session writes for the package, after the others: path below ./FUMO/<name>/Ext/
    // ("State/..." lies below the package's State/<correlator>), format ("chr", "int", "bool", "json",
    // ...), the value text, and whether it is written as a signed node.
    struct Node {
        std::string path, format, data;
        bool is_signed = false;
    };
    std::vector<Node> nodes;
    // Only the version: its file and Versions/<version> nodes (another version of a package written by
    // an entry before it, such as a rollback image); type, correlator and state are not written.
    bool version_only = false;
    std::vector<std::pair<std::string, std::string>> files; // more archive entries: (entry name, file)
    int retries = -1;        // State/<correlator>/RetriesLeft; negative: not written
    bool user_controlled = false; // Versions/<version>/UserControlled: installed inside an update window
    std::string companions_json; // State/<correlator>/Companions (a JSON text, written as given); empty: none
    bool companion = false;      // State/<correlator>/Companion = true
};

struct Campaign {
    std::string id;            // empty: packages without a campaign
    bool critical = false;
    std::string notes;
    std::string policies_json; // a JSON array; empty: none
    std::vector<std::string> abort; // the check-in's abort list (installation records)
    std::string signer_cert, signer_key; // PEM files; empty: the image is served without an archive
    std::vector<CampaignPackage> packages;
    std::string policies_text; // written as the Policies nodes instead of policies_json, as given (may be no JSON)
};

// What the server made of a campaign: one entry per package, the OMA-DM commands that write it and
// the check-in answer.
struct InstalledPackage {
    std::string name, version;
    std::string file;   // its name in the files directory (the encrypted bytes)
    std::string url;    // where the client fetches it
    std::string key;    // the AES-256 key's bytes (empty when not encrypted)
    std::string sha256; // the SHA-256 bytes of the plaintext (the signed archive, or the image)
    uint64_t length = 0; // the plaintext's length
};
struct InstalledCampaign {
    std::vector<InstalledPackage> packages;
    std::string commands;      // SyncBody commands (Replace), CmdID from 2
    std::string check_in_body; // {"pendingAbort":{"aborted":[...]}}
};

// Builds, signs and encrypts the packages into files_dir and returns what the OMA-DM session writes;
// base_url is "https://host:port" of the server. Throws std::runtime_error with the reason.
InstalledCampaign install_campaign(const Campaign &campaign, const std::string &files_dir, const std::string &base_url);
// The check-in answer of an abort list: {"pendingAbort":{"aborted":[...]}}.
std::string abort_list_body(const std::vector<std::string> &aborted);

struct Config {
    std::string address = "127.0.0.1";
    uint16_t port = 0;           // 0: any free port (see Server::port)
    std::string cert_chain_file; // PEM: the server certificate, then what it shall send of its chain
    std::string key_file;        // PEM private key of the server certificate
    std::string client_ca_file;  // when set, every client must present a certificate from this CA
    std::string files_dir;       // served under /files/ with strong ETags and ranges; empty: none
    std::string record_file;     // when set, every request record is appended as one JSON line
    std::string status_file;     // when set, rewritten whole at every status: one JSON line per status
    std::vector<Route> routes;   // scripted answers (checked before every other family)
    std::optional<OmaScript> oma; // the OMA-DM endpoint; unset: none
    std::vector<JsonService> json_services;
    std::optional<Campaign> campaign; // installed at construction (needs files_dir)
    std::string arrivals_file;   // when set, every status is appended as it arrives, one JSON line each:
                                 // {"request", "kind", "correlator", "sequence", "key"} (key: what makes
                                 // two arrivals the same status)
};

// What the server saw of one request.
struct RequestRecord {
    std::string method;
    std::string path;
    std::string query;   // the text after "?", empty when none
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;    // as delivered to the handler: transfer coding removed, gzip inflated
    std::string client_subject; // the client certificate's subject (one line), empty without one
    int status = 0;             // the answer's status
    std::string family;         // the endpoint family that answered ("none": 404 from no family)
    // Milliseconds from the connection's acceptance (its TLS handshake included; for a later request
    // on a kept connection, from the previous answer) to the answer being ready; -1 when unknown.
    // A streamed body's sending comes after and is not included.
    double millis = -1;

    // All values of a header, in the order the server's parser keeps them.
    std::vector<std::string> header_values(const std::string &name) const;
    std::string to_json() const;
};

class Server {
public:
    // Loads the certificate, key and client CA and binds; throws std::runtime_error on failure.
    explicit Server(Config config);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    void start(); // serves on a thread of its own until stop() or destruction
    void stop();
    uint16_t port() const;
    std::string url(const std::string &path) const; // "https://127.0.0.1:<port><path>"

    // Scripted answers: add one (checked in the order added, before older ones) or drop all.
    void add_route(Route route);
    void clear_routes();

    // The OMA-DM endpoint: a new script restarts the turns and forgets the messages received.
    void set_oma(OmaScript script);
    std::vector<OmaMessage> oma_messages() const;
    // Recovery requests seen: the path each came with and whether it was accepted.
    std::vector<std::pair<std::string, bool>> recovery_requests() const;

    // JSON services: a service replaces the one of the same path and method.
    void set_json_service(JsonService service);
    // Every status received, in order of first arrival, and the number of duplicate arrivals.
    std::vector<StatusRecord> statuses() const;
    size_t duplicate_statuses() const;

    // The campaign installed at construction (empty without one).
    const InstalledCampaign &campaign() const;
    // Check-in answers {"pendingAbort":{"aborted":[...aborted]}} from now on.
    void set_abort_list(const std::vector<std::string> &aborted);

    std::vector<RequestRecord> records() const;
    void clear_records();
    // Waits until at least n records exist, at most timeout_ms; returns whether they do.
    bool wait_records(size_t n, int timeout_ms) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Reads a JSON script ({"routes": [{"method", "path", "status", "headers": [[name, value]...],
// "content_type", "body", "body_file", "gzip", "chunked", "chunk_size", "remaining"}...]}) into
// routes. Throws std::runtime_error with the reason when the text is not such a script.
std::vector<Route> parse_script(const std::string &json_text);

// Reads the "oma" member of a JSON script ({"oma": {"path", "repeat_last", "turns": [{"status",
// "features", "session_id", "msg_id", "commands", "raw_body"}...]}}); nothing when it has none.
// Throws std::runtime_error with the reason when the member is malformed.
std::optional<OmaScript> parse_oma_script(const std::string &json_text);

// Reads the "json" member of a JSON script ({"json": [{"name", "method", "status", "content_type",
// "body", "fail", "fail_status", "fail_body", "delay_ms"}...]}, "name" as for json_service_path;
// "body" may also be any JSON value, sent as its text). Throws std::runtime_error when malformed.
std::vector<JsonService> parse_json_services(const std::string &json_text);

// Reads the "campaign" member of a JSON script; nothing when it has none. Relative file names are
// taken relative to base_dir (the script's directory; empty: as they stand). Throws
// std::runtime_error with the reason when the member is malformed.
std::optional<Campaign> parse_campaign_script(const std::string &json_text, const std::string &base_dir = "");

// Parses a Range header value of one range ("bytes=N-" or "bytes=N-M") for a body of size bytes.
// Returns the first and last byte, or nothing when the value is not such a range or starts at or
// beyond the end of the body.
std::optional<std::pair<uint64_t, uint64_t>> parse_byte_range(const std::string &value, uint64_t size);

} // namespace mgmtserver

#endif
